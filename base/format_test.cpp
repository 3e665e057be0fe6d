#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace vorn {
namespace {

TEST(Format, ErrorfWithQuotesNumbersAndWrappedCause) {
  Error cause = Error::Sentinel("disk full");
  Error e = Errorf("a %q b %d: %w", "x\"y", 5, cause);
  EXPECT_EQ(e.Message(), "a \"x\\\"y\" b 5: disk full");
  EXPECT_TRUE(Is(e, cause));
}

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  std::string s = "txt";
  Case cases[] = {
      {Sprintf("%s|%v|%d", s, std::string_view("v"), -42), "txt|v|-42"},
      {Sprintf("%v %v %t", true, false, true), "true false true"},
      {Sprintf("%v %v %v %v", 2.0, 0.5, 1e21, 1e-7), "2 0.5 1e+21 1e-07"},
      {Sprintf("%v %v", 123456.0, 1234567.0), "123456 1.234567e+06"},
      {Sprintf("%.2f %5.1f %e", 3.14159, 2.25, 1500.0), "3.14   2.2 1.500000e+03"},
      {Sprintf("%x %X %#x %o %b", 255, 255, 255, 8, 5), "ff FF 0xff 10 101"},
      {Sprintf("%5d|%-5d|%05d|%+d", 42, 42, -42, 7), "   42|42   |-0042|+7"},
      {Sprintf("%q", "tab\there\n\x01\xff\u00e9"), "\"tab\\there\\n\\x01\\xff\u00e9\""},
      {Sprintf("%q %c", 'a', 65), "'a' A"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v", Error{}), "<nil>"},
      {Sprintf("%v", std::chrono::milliseconds(1500)), "1.5s"},
      {Sprintf("%d", std::chrono::milliseconds(2)), "2000000"},
      {Sprintf("%v", static_cast<const char*>(nullptr) == nullptr), "true"},
      {Sprintf("%v %v", std::nan(""), -INFINITY), "NaN -Inf"},
      {Sprintf("%u", 3u), std::string("%!u(uint=3)")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, MismatchesNeverCrash) {
  EXPECT_EQ(Sprintf("%d and %s", 1), "1 and %!s(MISSING)");
  EXPECT_EQ(Sprintf("x", 1, "y"), "x%!(EXTRA int=1, string=y)");
  EXPECT_EQ(Sprintf("%z", 5), "%!z(int=5)");
  EXPECT_EQ(Sprintf("%d", "str"), "%!d(string=str)");
  EXPECT_EQ(Sprintf("%s", 5), "%!s(int=5)");
  EXPECT_EQ(Sprintf("trailing %"), "trailing %!(NOVERB)");
  EXPECT_EQ(Sprintf("%w", "not an error"), "%!w(string=not an error)");
  EXPECT_EQ(Errorf("%w", "not an error").Unwrap(), Error{});
}

}  // namespace
}  // namespace vorn
