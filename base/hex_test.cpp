/*
 * Checks the hex helpers against fixed digits at chosen offsets, a round trip of all 256 byte
 * values, and a table of texts the decoder must refuse.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(Hex, EncodeBothCasesEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const std::string lower = HexEncode(all), upper = HexEncode(all, HexUpper);
  ASSERT_EQ(lower.size(), 512u);
  EXPECT_EQ(lower.substr(0, 8), "00010203");
  // Byte i has its digits at offset 2 * i, so six digits from 0x9f on cover 9f, a0 and a1.
  EXPECT_EQ(lower.substr(2 * 0x9f, 6), "9fa0a1");
  EXPECT_EQ(lower.substr(508), "feff");
  EXPECT_EQ(upper.substr(2 * 0x9f, 6), "9FA0A1");
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexDecode(lower), all);
  EXPECT_EQ(HexDecode(upper), all);

  std::string out = "x=";
  AppendHex(out, "\x01\xab");
  EXPECT_EQ(out, "x=01ab");
  EXPECT_EQ(HexDigit(0x1c), 'c');  // only the low four bits count
  EXPECT_EQ(HexDigit(0xc, HexUpper), 'C');
}

TEST(Hex, DecodeRejectsWhatIsNotHex) {
  struct Case {
    std::string_view text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", std::string()},
      {"aB", std::string("\xab")},
      {"abc", std::nullopt},  // odd length
      {"0g", std::nullopt},
      {"g0", std::nullopt},
      {" 0", std::nullopt},
      {"0x10", std::nullopt},
      {std::string_view("0\0", 2), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(HexDecode(c.text), c.want) << c.text;
  // '/' and ':' are the ASCII neighbours of '0' and '9', so a range check off by one shows here.
  EXPECT_EQ(HexValue('/'), -1);
  EXPECT_EQ(HexValue(':'), -1);
  EXPECT_EQ(HexValue('F'), 15);
}

}  // namespace
}  // namespace vorn
