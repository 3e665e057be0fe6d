/*
 * Checks the text forms of durations and times against fixed strings, and checks that reading and
 * writing agree. Two tests walk tables of durations, one for formatting and one for parsing, and
 * the parsing test also feeds FormatDuration's output back to ParseDuration. The other two cover
 * RFC 3339 times: round trips out to the ends of the clock's range, and texts that must be
 * refused. The tests share no state and can run in any order.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include "base/timecalc.h"

namespace vorn {
namespace {

using namespace std::chrono;

TEST(TimeFormat, Durations) {
  // The unit follows the size of the value: 999999999ns is one short of a second and so stays in
  // milliseconds, while 3723500ms splits into 3600 s + 120 s + 3.5 s, "1h2m3.5s".
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},    {1ns, "1ns"},   {1500ns, "1.5\xC2\xB5s"}, {100ms, "100ms"},   {1500ms, "1.5s"},
      {2min, "2m0s"}, {1h, "1h0m0s"}, {3723500ms, "1h2m3.5s"},  {-1500ms, "-1.5s"}, {999999999ns, "999.999999ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(TimeFormat, ParseDurationTexts) {
  struct Case {
    const char* text;
    nanoseconds want;
    const char* err;  // nullptr: parses
  } cases[] = {
      {"15m", 15min, nullptr},
      {"1h30m", 90min, nullptr},
      {"0", 0ns, nullptr},
      {"-0", 0ns, nullptr},
      {"+2s", 2s, nullptr},
      {"-1.5s", -1500ms, nullptr},
      {".5ms", 500us, nullptr},
      {"1.5\xC2\xB5s", 1500ns, nullptr},
      {"2us3ns", 2003ns, nullptr},
      {"1h2m3.5s", 3723500ms, nullptr},
      {"999.999999ms", 999999999ns, nullptr},
      {"", 0ns, "time: invalid duration \"\""},
      {"15", 0ns, "time: missing unit in duration \"15\""},
      {"15x", 0ns, "time: unknown unit \"x\" in duration \"15x\""},
      {"m", 0ns, "time: invalid duration \"m\""},
      {".s", 0ns, "time: invalid duration \".s\""},
      {" 1s", 0ns, "time: invalid duration \" 1s\""},
      {"1s ", 0ns, "time: unknown unit \"s \" in duration \"1s \""},
      {"9999999999h", 0ns, "time: invalid duration \"9999999999h\""},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    if (c.err == nullptr) {
      // ASSERT rather than EXPECT, because the next line dereferences the result; error() is read
      // just when the assertion fails.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      // The whole message is compared, so a change of wording or quoting in the parser fails here.
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  // Every text FormatDuration writes reads back to the same duration.
  for (nanoseconds d :
       std::initializer_list<nanoseconds>{1ns, 1500ns, 100ms, 3723500ms, -1500ms, 999999999ns, 2562047h})
    EXPECT_EQ(*ParseDuration(FormatDuration(d)), d) << FormatDuration(d);
}

TEST(TimeFormat, RFC3339RoundTrip) {
  TimePoint t = TimePoint(seconds(1797360595)) + duration_cast<Clock::duration>(500ms);
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-12-15T18:49:55.5Z");
  EXPECT_EQ(FormatRFC3339(t), "2026-12-15T18:49:55Z");
  EXPECT_EQ(FormatRFC3339Nano(TimePoint(seconds(0))), "1970-01-01T00:00:00Z");
  // One second before the epoch must fall on the previous day, so the split into days has to round
  // down and not toward zero.
  EXPECT_EQ(FormatRFC3339Nano(TimePoint(seconds(-1))), "1969-12-31T23:59:59Z");

  // 20:49:55 at +02:00 is 18:49:55 UTC, the same instant as t; the zeros after the 5 must not
  // change the value.
  auto parsed = ParseRFC3339("2026-12-15T20:49:55.500000000+02:00");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, t);
  auto nanos = ParseRFC3339("2000-02-29T00:00:00.123456789Z");
  ASSERT_TRUE(nanos.has_value());
  EXPECT_EQ(FormatRFC3339Nano(*nanos), "2000-02-29T00:00:00.123456789Z");
  // The ends of what a time point holds still read back.
  for (const char* edge : {"1677-09-22T00:00:00Z", "2262-04-11T00:00:00.999999999Z"}) {
    // With 64-bit nanoseconds the range runs from within 1677-09-21 to within 2262-04-11, so the
    // first date is the earliest full day and the second lies inside the last, partial one.
    auto r = ParseRFC3339(edge);
    ASSERT_TRUE(r.has_value()) << edge;
    EXPECT_EQ(FormatRFC3339Nano(*r), edge);
  }
}

TEST(TimeFormat, RFC3339Rejects) {
  for (const char* bad :
       {"", "2026-12-15", "2026-12-15T18:49:55", "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z",
        "2026-12-15T18:49:55.Z", "2026-12-15T18:49:55Zjunk", "2026-12-15 18:49:55Z",
        // years a time point cannot hold (they used to overflow)
        "0001-01-01T00:00:00-23:59", "1012-03-04T05:06:07.089Z", "2262-04-12T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    auto r = ParseRFC3339(bad);
    EXPECT_FALSE(r.has_value()) << bad;
    // EXPECT_FALSE lets the test go on after a failure, so error() is read only when there is one.
    if (!r) {
      EXPECT_NE(r.error().Message().find("RFC 3339"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vorn
