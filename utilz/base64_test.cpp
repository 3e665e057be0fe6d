/*
 * Pins base64 output against known pairs, in both directions for the padded form and encoding only
 * for the URL form, and checks inputs the decoder must refuse.
 */
#include "utilz/base64.h"

#include <gtest/gtest.h>

namespace vorn::utilz {
namespace {

TEST(Base64, RoundTripAndErrors) {
  // The explicit length keeps the zero byte, where a plain C string would end.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\x00", 2), "/wA="}};
  for (const auto& [plain, enc] : cases) {
    EXPECT_EQ(Base64Encode(plain), enc);
    auto dec = Base64Decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, plain);
  }
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYg=="), "foob");
  // The refusals cover unfinished groups, a lone digit before padding, a foreign character, data
  // after padding and leading padding.
  for (std::string bad : {"Zg", "Zg=", "Z===", "Zm9v!", "Zg==Zg==", "=Zg="}) EXPECT_FALSE(Base64Decode(bad)) << bad;
  EXPECT_EQ(Base64Decode("Zm9v!").error().Message(), "illegal base64 data at input byte 4");
}

TEST(Base64, RawURLHasNoPaddingAndTheURLDigits) {
  std::vector<std::pair<std::string, std::string>> cases = {{"", ""},
                                                            {"f", "Zg"},
                                                            {"fo", "Zm8"},
                                                            {"foo", "Zm9v"},
                                                            {std::string("\xfb\xff\xfe", 3), "-__-"},
                                                            {std::string("\xff\x00", 2), "_wA"}};
  for (const auto& [plain, enc] : cases) EXPECT_EQ(Base64RawURLEncode(plain), enc);
  // 32 bytes encode to 44 characters with one '=', which the raw form drops.
  EXPECT_EQ(Base64RawURLEncode(std::string(32, '\xff')).size(), 43u);
}

}  // namespace
}  // namespace vorn::utilz
