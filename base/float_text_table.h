// float_text_table.h — the float texts that stored JSON and log lines must give, shared by the
// tests of the JSON layer and of the log line (each text must also read back to its value).
#pragma once

#include <string_view>

namespace vorn::testing {

struct FloatText {
  double value;
  std::string_view text;
};

inline constexpr FloatText kFloatTexts[] = {
    {0.1, "0.1"},
    {1e20, "100000000000000000000"},
    {1e21, "1e+21"},
    {1e-6, "0.000001"},
    {1e-7, "1e-7"},
    {9007199254740992.0, "9007199254740992"},  // 2^53
    {9007199254740994.0, "9007199254740994"},  // 2^53 + 2
    {12345678901234567890.0, "12345678901234567000"},
    {-0.0, "-0"},
    {5e-324, "5e-324"},
    {1.7976931348623157e308, "1.7976931348623157e+308"},
    {-123.456, "-123.456"},
    {2.5e-5, "0.000025"},
};

}  // namespace vorn::testing
