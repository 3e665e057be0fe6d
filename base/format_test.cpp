/*
 * Pins the exact text Sprintf and Errorf give for verbs, flags, widths, type names and arguments
 * that do not fit their verb. Most tests are tables whose got strings are formatted while the
 * table is built, then compared with want. The float test walks a shared table and parses each
 * text back.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "base/float_text_table.h"
#include "base/timefmt.h"

namespace vorn {
namespace {

TEST(Format, ErrorfWithQuotesNumbersAndWrappedCause) {
  Error cause = Error::Sentinel("disk full");
  Error e = Errorf("a %q b %d: %w", "x\"y", 5, cause);
  EXPECT_EQ(e.Message(), "a \"x\\\"y\" b 5: disk full");
  // The message would match even if %w only printed its operand; this shows the cause can be found
  // too.
  EXPECT_TRUE(Is(e, cause));
}

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  std::string s = "txt";
  // 2.25 is exact in binary, so %5.1f meets a true tie and takes the even digit, 2.2. %d of a
  // duration prints nanoseconds: 2 ms is 2000000. The nullptr row compares before the call, so
  // Sprintf is handed a bool.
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

struct Case {
  std::string got, want;
};

// A failure is reported at this line, not at the row, so the message adds the row's index from 0.
void checkTable(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "row " << i;
}

// Each * takes an argument ahead of the operand; a bad one leaves a mark and the operand still
// prints. %08.3d makes 5 into 005, then adds five spaces. Zero at precision 0 has no digits.
TEST(Format, WidthsAndPrecisions) {
  checkTable({
      {Sprintf("[%*s]", -6, "ab"), "[ab    ]"},  // a negative * width aligns left
      {Sprintf("[%0*d]", -6, 42), "[42    ]"},   // and zero padding never goes right
      {Sprintf("[%*s]", 6, "ab"), "[    ab]"},
      {Sprintf("[%-*d]", 3, 7), "[7  ]"},
      {Sprintf("[%-06d]", 42), "[42    ]"},
      {Sprintf("[%0*d]", 6, 42), "[000042]"},
      {Sprintf("[%.*s]", 2, "abc"), "[ab]"},
      {Sprintf("[%.*d]", -1, 5), "[5]"},  // a negative precision means none
      {Sprintf("[%*d]", "x", 5), "[%!(BADWIDTH)5]"},
      {Sprintf("[%.*d]", 2.5, 5), "[%!(BADPREC)5]"},
      {Sprintf("[%*d]", 2000000, 5), "[%!(BADWIDTH)5]"},
      {Sprintf("[%08.3d]", 5), "[     005]"},  // an explicit precision turns zero padding off
      {Sprintf("[%.0d]", 0), "[]"},
      {Sprintf("[%3.0d]", 0), "[   ]"},
      {Sprintf("[%.0d]", 7), "[7]"},
      {Sprintf("[%.0x]", 0u), "[]"},
  });
}

// With %#08x the zeros fill eight digits and 0x comes on top, ten characters in all. The octal
// prefix and a minus sign count inside the width: 00000010, -00000ff. NaN and Inf are padded with
// spaces.
TEST(Format, IntegerPrefixesAndZeroPadding) {
  checkTable({
      {Sprintf("%#08x", 48879), "0x0000beef"},
      {Sprintf("%#08X", 48879), "0X0000BEEF"},
      {Sprintf("%#010b", 5), "0b0000000101"},
      {Sprintf("%#o %#08o", 8, 8), "010 00000010"},
      {Sprintf("%#x %#X", 0, 255), "0x0 0XFF"},
      {Sprintf("%08x", -255), "-00000ff"},
      {Sprintf("%+06d|% 05d", 42, 42), "+00042| 0042"},
      {Sprintf("%#-8x|", 255), "0xff    |"},
      {Sprintf("%08.3f|%-08.1f|", -3.14159, 2.5), "-003.142|2.5     |"},
      {Sprintf("%06v|%06v", std::nan(""), -INFINITY), "   NaN|  -Inf"},
      {Sprintf("%d %d", INT64_MIN, UINT64_MAX), "-9223372036854775808 18446744073709551615"},
  });
}

// Surrogates and values outside Unicode become U+FFFD under %c. %5q counts the quotes, so three
// characters leave two spaces. The split literal keeps abc out of the \xfe escape, since those
// letters are hex digits too.
TEST(Format, CharactersAndStrings) {
  checkTable({
      {Sprintf("%c", 0x2028), "\xE2\x80\xA8"},
      {Sprintf("%c%c%c", 'A', 0xE9, 0x1F600), "A\u00e9\U0001F600"},
      {Sprintf("%c|%c|%c", 0xD800, -1, 0x110000), "\uFFFD|\uFFFD|\uFFFD"},
      {Sprintf("%q %q %q", 0x2028, '\n', '\''), "'\\u2028' '\\n' '\\''"},
      {Sprintf("%-5s|", "\u00e9"), "\u00e9    |"},  // width counts characters
      {Sprintf("%5s|", "\u00e9"), "    \u00e9|"},
      {Sprintf("%.1s", "\u00e9a"), "\u00e9"},  // so does precision
      {Sprintf("%.1q", "\u00e9a"), "\"\u00e9\""},
      {Sprintf("%5q|", "\u00e9"), "  \"\u00e9\"|"},
      {Sprintf("%.2s",
               "\xff\xfe"
               "abc"),
       "\xff\xfe"},  // an invalid byte is one character
      {Sprintf("%q", "a\u200bb"), "\"a\\u200bb\""},
      {Sprintf("%q", "na\u00efve \u65e5\u672c e\u0301"), "\"na\u00efve \u65e5\u672c e\u0301\""},
      {Sprintf("%q", "\u00a0\u0378\U000E0001\u2029"), "\"\\u00a0\\u0378\\U000e0001\\u2029\""},
      {Sprintf("%q", "\x7f\x01"), "\"\\x7f\\x01\""},
  });
}

// A type the formatter has no text for: %v gives a mark, while %T still prints what TypeName
// gives.
struct Record {
  int a = 0;
};

TEST(Format, TypeNames) {
  int64_t i64 = 1;
  checkTable({
      {Sprintf("%T %T %T %T", 5, i64, uint8_t{1}, 'c'), "int int64 uint8 uint8"},
      {Sprintf("%T %T %T", int16_t{1}, 7u, uint64_t{1}), "int16 uint uint64"},
      {Sprintf("%T %T %T", 1.5, 1.5f, true), "float64 float32 bool"},
      {Sprintf("%T %T %T", "s", std::string("s"), std::string_view("s")), "string string string"},
      {Sprintf("%T %T", &i64, std::make_shared<int>(1)), "*int64 *int"},
      {Sprintf("%T %T", std::vector<std::string>{}, std::map<std::string, int64_t>{}), "[]string map[string]int64"},
      {Sprintf("%T %T %T", TimePoint{}, std::chrono::seconds(1), Error::New("x")), "time.Time time.Duration error"},
      {Sprintf("%T", nullptr), "<nil>"},
      {Sprintf("%8T|%-8T|", 5, true), "     int|bool    |"},
      {Sprintf("got %T", Record{}), "got " + TypeName<Record>()},
  });
}

// Elements are joined by spaces without quotes, so "a b" and "c" read like three items. Map keys
// follow std::map's order.
TEST(Format, ListsMapsAndValuesWithoutText) {
  checkTable({
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%v", std::vector<std::string>{"a b", "c"}), "[a b c]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%s", TimePoint(std::chrono::seconds(1765824595))), "2025-12-15T18:49:55Z"},
      {Sprintf("%v", Record{}), "%!v(" + TypeName<Record>() + ")"},
      {Sprintf("%d", std::vector<int>{1}), "%!d([]int=[1])"},
  });
}

TEST(Format, ShortestFloatTexts) {
  for (const auto& c : testing::kFloatTexts) {
    std::string got;
    AppendShortestFloat(got, c.value);
    EXPECT_EQ(got, c.text);
    double back = std::strtod(got.c_str(), nullptr);
    EXPECT_EQ(back, c.value) << got;
    // -0.0 == 0.0 holds, so the comparison above would miss a lost sign.
    EXPECT_EQ(std::signbit(back), std::signbit(c.value)) << got;
  }
  std::string f32;
  // The true argument asks for the shortest text that identifies a float; 0.1f taken as a double
  // needs more digits.
  AppendShortestFloat(f32, 16777217.0f, true);  // the float nearest 2^24 + 1
  AppendShortestFloat(f32 += ' ', 1e-7f, true);
  AppendShortestFloat(f32 += ' ', 0.1f, true);
  EXPECT_EQ(f32, "16777216 1e-7 0.1");
}

TEST(Format, MismatchesNeverCrash) {
  EXPECT_EQ(Sprintf("%d and %s", 1), "1 and %!s(MISSING)");
  EXPECT_EQ(Sprintf("x", 1, "y"), "x%!(EXTRA int=1, string=y)");
  EXPECT_EQ(Sprintf("%z", 5), "%!z(int=5)");
  EXPECT_EQ(Sprintf("%d", "str"), "%!d(string=str)");
  EXPECT_EQ(Sprintf("%s", 5), "%!s(int=5)");
  EXPECT_EQ(Sprintf("trailing %"), "trailing %!(NOVERB)");
  EXPECT_EQ(Sprintf("%w", "not an error"), "%!w(string=not an error)");
  // An operand that is no error is printed as a mark and wrapped as nothing.
  EXPECT_EQ(Errorf("%w", "not an error").Unwrap(), Error{});
  EXPECT_EQ(Sprintf("%w", Error{}), "%!w(<nil>)");  // like any verb given a nil operand
  EXPECT_EQ(Errorf("a: %w", Error{}).Unwrap(), Error{});
  EXPECT_EQ(Sprintf("%d|%v", nullptr, nullptr), "%!d(<nil>)|<nil>");
  // The cast keeps the argument a const char*; a null one prints as nil, not as a mark.
  EXPECT_EQ(Sprintf("%s", static_cast<const char*>(nullptr)), "<nil>");
}

}  // namespace
}  // namespace vorn
