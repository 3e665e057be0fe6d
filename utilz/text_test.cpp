/*
 * Pins the results and error texts of the text functions, along with LowerText and AtomicTriBool.
 * Most tests run a table of cases through one loop and stream the input into the failure message,
 * so a failing row can be found. Messages are largely compared word for word, so a change of
 * wording has to be made here too. The tests share no state and can run in any order.
 */
#include "utilz/text.h"

#include <gtest/gtest.h>

#include <optional>

#include "utilz/tribool.h"
#include "utilz/utf8.h"

namespace vorn::utilz {
namespace {

TEST(Secrets, RedactAndScrub) {
  EXPECT_EQ(RedactSecret(""), "(empty)");
  // These are the first four bytes of the SHA-256 of "abc".
  EXPECT_EQ(RedactSecret("abc"), "fp:ba7816bf");

  struct Case {
    std::string text, mask;
    std::vector<std::string> secrets;
    std::string want;
  };
  // The first row lists the shorter secret first, to prove the sorting: in the given order the
  // result would be "x[x]cx". In the "pw1" row the first pass gives "key=pw-hidden pw"; the second
  // then replaces "pw" inside that mask as well as the last word.
  std::vector<Case> cases = {
      {"xabcx", "[x]", {"ab", "abc"}, "x[x]x"},
      {"xabcx", "[x]", {"", ""}, "xabcx"},
      {"", "[x]", {"a"}, ""},
      {"aaaa", "*", {"aa"}, "**"},
      {"key=pw1 pw", "pw-hidden", {"pw1", "pw"}, "key=pw-hidden-hidden pw-hidden"},  // the mask is scrubbed too
      {"tok tok", "[redacted]", {}, "tok tok"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubSubstrings(c.text, c.mask, c.secrets), c.want) << c.text;
}

TEST(Percent, EncodeKeepsOnlyTheGivenMarks) {
  struct Case {
    std::string_view text, keep;
    bool plus;
    std::string want;
  };
  // The row with a zero byte passes its length, 4, because a view made from the bare literal would
  // end at that byte.
  const Case cases[] = {
      {"aZ09-_.~", kURIUnreserved, false, "aZ09-_.~"},
      {"a b/c?d#e%f+g", kURIUnreserved, false, "a%20b%2Fc%3Fd%23e%25f%2Bg"},
      {"a b/c", "-_.~/", false, "a%20b/c"},
      {"a b+c", kURIUnreserved, true, "a+b%2Bc"},  // a literal "+" is escaped so it cannot read as a blank
      {"$&+,;=:@ ", "-_.~$&+,;=:@", false, "$&+,;=:@%20"},
      {std::string_view("\xc3\xbc\x00\xff", 4), kURIUnreserved, false, "%C3%BC%00%FF"},
      {"", kURIUnreserved, true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.text, c.keep, c.plus), c.want) << c.text;
}

TEST(Percent, DecodeRoundTripsAndNamesTheBadEscape) {
  // All 256 byte values, among them zero, "%" and "+", so the round trip covers text that isn't
  // valid UTF-8.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(PercentDecode(PercentEncode(all, kURIUnreserved)), all);
  // Both sides must use the same plus setting. A blank travels as "+" and a plus sign as "%2B";
  // without the decoder's flag the blank would come back as "+".
  EXPECT_EQ(PercentDecode(PercentEncode(all, kURIUnreserved, true), true), all);
  EXPECT_EQ(PercentDecode("a+b%2b%2F"), "a+b+/");
  EXPECT_EQ(PercentDecode("a+b%2b", true), "a b+");
  // The first two end before both digits are there; the others have a bad first and a bad second
  // digit.
  for (std::string_view bad : {"%", "a%2", "%zz1", "%2g"}) {
    auto r = PercentDecode(bad);
    ASSERT_FALSE(r) << bad;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.error().Message().rfind("invalid URL escape \"%", 0), 0u) << r.error().Message();
  }
  // The quoted piece stops after three bytes: the "x" before it and the "1" behind it are left
  // out.
  EXPECT_EQ(PercentDecode("x%zz1").error().Message(), "invalid URL escape \"%zz\"");
}

TEST(ParseInt64, WholeTextOnly) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> want;
  };
  // Both ends of the 64-bit range parse and the next value beyond each fails. The remaining
  // failures show that blanks, a second sign, trailing letters, hex, exponents and fractions are
  // refused instead of cut off.
  const Case cases[] = {
      {"0", 0},
      {"+17", 17},
      {"-17", -17},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12abc", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ParseInt64(c.text);
    if (c.want) {
      EXPECT_EQ(r, *c.want) << c.text;
    } else {
      EXPECT_FALSE(r) << c.text;
    }
  }
  // Bad syntax and a value out of range have different messages, and both quote the whole input.
  EXPECT_EQ(ParseInt64("1x").error().Message(), "strconv.ParseInt: parsing \"1x\": invalid syntax");
  EXPECT_EQ(ParseInt64("-9223372036854775809").error().Message(),
            "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range");
}

TEST(ParseInt64, LeadingIntegerOfALenientText) {
  const struct {
    std::string_view text;
    int64_t want;
  } cases[] = {
      {"42", 42},
      {" \t-7", -7},
      {"+3", 3},
      {"12abc", 12},
      {"03:04PM", 3},
      {"1 2", 1},
      {"", -1},
      {"abc", -1},
      {"-", -1},
      {" ", -1},
      {"x12", -1},
      {"- 1", -1},
      {"99999999999999999999", -1},  // beyond 64 bits: not a number worth keeping
  };
  // The second argument is what comes back when no number can be read. A fallback of -1 keeps the
  // failing rows apart from a parsed 0; the call below shows that the default is 0.
  for (const auto& c : cases) EXPECT_EQ(ParseLeadingInt64(c.text, -1), c.want) << c.text;
  EXPECT_EQ(ParseLeadingInt64("junk"), 0);
}

TEST(SingleLineField, FoldsAndCuts) {
  struct Case {
    std::string in;
    int max;
    std::string want;
  };
  // In the first row the line feed and the tab become one space each and U+200B vanishes, hence
  // two blanks. U+2028 inside a text is kept. Its literals are split because "b" is a hex digit
  // and would otherwise be read as part of the escape before it.
  std::vector<Case> cases = {
      {"one\n\t\xE2\x80\x8Btwo", 0, "one  two"},
      {"abcdefg", 5, "abcde"},
      {"abcd efg", 5, "abcd"},
      {"  \r\nx\x01y\x7F\xC2\x85z \xC2\xAD ", 0, "xyz"},
      {"a\xE2\x80\xA8"
       "b",
       0,
       "a\xE2\x80\xA8"
       "b"},
      {"bad\xFFutf", 0, "bad\xEF\xBF\xBDutf"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(SingleLineField(c.in, c.max), c.want) << c.in;
}

TEST(CheckSecureURL, Messages) {
  const std::string n = "update base url";
  struct Case {
    std::string url, want;  // want empty: accepted
  };
  std::vector<Case> cases = {
      {"https://updates.example.com/x", ""},
      {"HTTPS://Example.com", ""},
      {"http://LOCALHOST:8080/x", ""},
      {"http://localhost", ""},
      {"http://127.0.0.1/feed", ""},
      {"http://[::1]:8443/", ""},
      {"   ", n + " cannot be empty"},
      {"ftp://example.com/x", n + " must use https, not \"ftp\""},
      {"http://example.com", n + " must use https (only a loopback host may use http)"},
      {"http://localhost.example", n + " must use https (only a loopback host may use http)"},
      {"https://user@example.com", n + " must not carry a username or password in the URL itself; a credential in "
                                       "a URL is a credential in every log it reaches"},
      {"example.com/path", n + " must be an absolute URL, for example https://updates.example.com"},
      {"https://", n + " must be an absolute URL, for example https://updates.example.com"},
      {"://x", n + " is not a valid URL: parse \"://x\": missing protocol scheme"},
      {"https://host:port/",
       n + " is not a valid URL: parse \"https://host:port/\": invalid port \":port\" after host"},
      {"http://%zz", n + " is not a valid URL: parse \"http://%zz\": invalid URL escape \"%zz\""},
  };
  // An accepted URL gives an Error with an empty message, so one comparison serves both outcomes.
  for (const auto& c : cases) EXPECT_EQ(CheckSecureURL(n, c.url).Message(), c.want) << c.url;
}

TEST(Versions, LessAndConstraints) {
  struct Less {
    std::string a, b;
    bool want;
  };
  // "1.2.0" before "1.10" shows that parts compare as numbers, 2 < 10, and not as text. Rows with
  // want false include equal versions: build metadata is ignored, and a missing patch counts as 0.
  std::vector<Less> less = {
      {"1.2.0", "1.10", true},
      {"v1.2.0", "v1.10", true},
      {"1.0.0-rc.1", "1.0.0", true},
      {"1.0.0+b2", "1.0.0+b1", false},
      {"1.0.0-alpha", "1.0.0-alpha.1", true},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", true},
      {"1.0.0-beta.2", "1.0.0-beta.11", true},
      {"1.0.0-rc.1", "1.0.0-beta", false},
      {"2", "1.9.9", false},
      {"1.0", "1.0.0", false},
  };
  for (const auto& c : less) {
    auto r = VersionLess(c.a, c.b);
    // ASSERT leaves the test on failure, which keeps the next line from reading a value that isn't
    // there.
    ASSERT_TRUE(r) << c.a << " " << c.b;
    EXPECT_EQ(*r, c.want) << c.a << " < " << c.b;
  }
  EXPECT_EQ(VersionLess("", "1.0").error().Message(), "both versions are required to compare them");
  // Only the prefix is checked, so the wording of the wrapped parse error stays free to change.
  EXPECT_EQ(VersionLess("1.0.0.0", "1.0").error().Message().rfind("parse version \"1.0.0.0\": ", 0), 0u);
  EXPECT_EQ(VersionLess("1.0", "x").error().Message().rfind("parse version \"x\": ", 0), 0u);

  struct Cmp {
    std::string v, op, other;
    bool want;
  };
  // 3.2.0-beta.1 fails against 3.1.2 because the constraint has no pre-release, while 3.2.0-rc.2
  // passes against 3.2.0-rc.1. "~" with "1" reaches up to 2.0.0, so 1.9.0 fits. The last three
  // rows cover an empty version, an empty operator and an unknown one.
  std::vector<Cmp> cmps = {
      {"3.2.0-beta.1", ">", "3.1.2", false},
      {"3.2.0", ">", "3.1.2", true},
      {"3.2.0", ">", "garbage", false},
      {"3.1.2", ">", "3.1.2", false},
      {"3.1.2", ">=", "3.1.2", true},
      {"3.1.2", "=>", "3.1.2", true},
      {"3.1.2", "=<", "3.1.2", true},
      {"3.1.1", "<", "3.1.2", true},
      {"3.1.2", "=", "v3.1.2", true},
      {"3.1.2-rc.1", "!=", "3.1.2", true},
      {"3.1.2", "!=", "3.1.2", false},
      {"3.2.0-rc.2", ">", "3.2.0-rc.1", true},
      {"1.2.9", "~", "1.2.3", true},
      {"1.3.0", "~>", "1.2.3", false},
      {"1.9.0", "~", "1", true},
      {"1.9.0", "^", "1.2.3", true},
      {"2.0.0", "^", "1.2.3", false},
      {"0.2.9", "^", "0.2.3", true},
      {"0.3.0", "^", "0.2.3", false},
      {"0.0.4", "^", "0.0.3", false},
      {"", ">", "1.0", false},
      {"1.0", "", "1.0", false},
      {"1.0", "?", "1.0", false},
  };
  for (const auto& c : cmps) EXPECT_EQ(CompareVersions(c.v, c.op, c.other), c.want) << c.v << c.op << c.other;
}

TEST(Lists, SplitMembershipTrimDedupe) {
  EXPECT_EQ(GetSliceFromCommaDelimited("a, ,\"b\",'c'"), (std::vector<std::string>{"a", "b", "c"}));
  // The blanks within the quotes stay, and the '' piece is empty once stripped, so it is dropped.
  EXPECT_EQ(GetSliceFromCommaDelimited("\" x \" , ''"), (std::vector<std::string>{" x "}));
  EXPECT_TRUE(GetSliceFromCommaDelimited("").empty());
  EXPECT_TRUE(IsStringInSlice("a", {"b", "a"}));
  EXPECT_FALSE(IsStringInSlice("A", {"a"}));
  EXPECT_FALSE(IsStringInSlice("a ", {"a"}));
  // Unlike the comma split, this keeps the empty entry.
  EXPECT_EQ(TrimAllStrings({" a ", "\tb", ""}), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(RemoveDuplicates(std::vector<int>{6, 5, 6}), (std::vector<int>{6, 5}));
  EXPECT_EQ(RemoveDuplicates(std::vector<std::string>{"x", "y", "x"}), (std::vector<std::string>{"x", "y"}));
}

TEST(ByteSizes, SIAndIECUnits) {
  struct Case {
    const char* text;
    uint64_t want;
    const char* err;  // nullptr: parses
  } cases[] = {
      {"10 MB", 10000000, nullptr},
      {"1.5 GiB", 1610612736, nullptr},
      {"1.5gib", 1610612736, nullptr},
      {"42", 42, nullptr},
      {"42B", 42, nullptr},
      {"1,000 kb", 1000000, nullptr},
      {"2 Ki", 2048, nullptr},
      {"1 EiB", 1152921504606846976ull, nullptr},
      {"0.7 B", 0, nullptr},  // cut to whole bytes
      {"ten", 0, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {" 10MB", 0, "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"1.2.3 MB", 0, "strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {"10 MX", 0, "unhandled size name: mx"},
      {"20 EiB", 0, "too large: 20 EiB"},
  };
  // In rows with an error text, want is not looked at.
  for (const auto& c : cases) {
    auto got = ParseByteSize(c.text);
    if (c.err == nullptr) {
      // The streamed part is evaluated only on failure, so error() is not called on a result that
      // holds a value.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Message(), c.err) << c.text;
    }
  }
}

TEST(LowerText, PerCharacterUnicode) {
  EXPECT_EQ(LowerText("AdMiN"), "admin");
  EXPECT_EQ(LowerText("\xC3\x84RGER \xCE\xA3\xCE\xA3"), "\xC3\xA4rger \xCF\x83\xCF\x83");  // no final-sigma rule
  // The three-byte Kelvin sign becomes a one-byte "k", so the result can be shorter than the
  // input.
  EXPECT_EQ(LowerText("\xE2\x84\xAA"), "k");                                               // Kelvin sign
  // The literals are split because "B" would otherwise be read as part of the hex escape.
  EXPECT_EQ(LowerText("A\xFF"
                      "B"),
            "a\xFF"
            "b");  // an invalid byte is kept
}

// The steps build on each other on one object, so their order matters.
TEST(AtomicTriBool, States) {
  AtomicTriBool t;
  EXPECT_TRUE(t.IsUnknown());
  t.SetBool(true);
  EXPECT_TRUE(t.IsTrue());
  EXPECT_TRUE(t.Store(1).ok());
  EXPECT_TRUE(t.IsFalse());
  EXPECT_EQ(t.Store(3).Message(), "value must be 0 (unknown), 1 (false), or 2 (true)");
  // The refused Store(3) has left the earlier value 1 in place.
  EXPECT_EQ(t.Load(), 1u);
  EXPECT_TRUE(t.Store(0).ok());
  EXPECT_TRUE(t.IsUnknown());
}

}  // namespace
}  // namespace vorn::utilz
