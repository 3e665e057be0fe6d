#include "utilz/uid.h"

#include <gtest/gtest.h>

#include <set>

namespace vorn::utilz {
namespace {

TEST(UtilzUID, LengthDigitsAndOrder) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = UID();
    ASSERT_EQ(id.size(), 27u);
    for (char c : id) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);

  std::array<uint8_t, 20> raw{};
  EXPECT_EQ(EncodeUID(raw), std::string(27, '0'));
  raw.fill(0xFF);
  EXPECT_EQ(EncodeUID(raw), "aWgEPTl1tmebfsQzFP4bxwgy80V");
  // A later second sorts later whatever the random bytes.
  std::array<uint8_t, 20> early{}, late{};
  early.fill(0xFF);
  early[0] = 0x10, early[1] = 0x00, early[2] = 0x00, early[3] = 0x00;
  late[0] = 0x10, late[3] = 0x01;
  EXPECT_LT(EncodeUID(early), EncodeUID(late));
}

}  // namespace
}  // namespace vorn::utilz
