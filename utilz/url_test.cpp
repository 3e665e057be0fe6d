// url_test.cpp — the target URL reader and the setting rules, as tables.
#include "utilz/url.h"

#include <gtest/gtest.h>

namespace vorn::utilz {
namespace {

// Rows with ok false check only that the text is refused; their other columns are fillers.
TEST(ParseURL, Parts) {
  struct Row {
    const char* text;
    bool ok;
    const char* scheme;
    bool hasUser;
    const char* user;
    bool hasPassword;
    const char* password;
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
  };
  // "us%40er:pa%3Ass@" shows that the split comes before the decoding, as the escaped "@" and ":"
  // end up inside the user name and password. "user:@h" and "@bucket" tell an empty part from an
  // absent one by the flags.
  const Row rows[] = {
      {"S3://Bucket/a/b", true, "s3", false, "", false, "", "Bucket", "Bucket", "", "/a/b"},
      {"azblob://cont@host.example:10000/p%20q", true, "azblob", true, "cont", false, "", "host.example:10000",
       "host.example", "10000", "/p q"},
      {"sftp://us%40er:pa%3Ass@[::1]:2222/root", true, "sftp", true, "us@er", true, "pa:ss", "[::1]:2222", "::1",
       "2222", "/root"},
      {"sftp://user:@h", true, "sftp", true, "user", true, "", "h", "h", "", ""},
      {"gs://@bucket", true, "gs", true, "", false, "", "bucket", "bucket", "", ""},
      {"sftp://h:port/x", false, "", false, "", false, "", "", "", "", ""},
      {"s3://b/%zz", false, "", false, "", false, "", "", "", "", ""},
      {"s3://%zz/x", false, "", false, "", false, "", "", "", "", ""},
      {"s3://b/a\n", false, "", false, "", false, "", "", "", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto u = ParseURL(r.text);
    // Must stop the test on a mismatch, since the lines below read the URL through u.
    ASSERT_EQ(u.has_value(), r.ok);
    if (!r.ok) continue;
    EXPECT_EQ(u->scheme, r.scheme);
    EXPECT_EQ(u->hasUser, r.hasUser);
    EXPECT_EQ(u->user, r.user);
    EXPECT_EQ(u->hasPassword, r.hasPassword);
    EXPECT_EQ(u->password, r.password);
    EXPECT_EQ(u->host, r.host);
    EXPECT_EQ(u->hostname, r.hostname);
    EXPECT_EQ(u->port, r.port);
    EXPECT_EQ(u->path, r.path);
  }
}

TEST(ParseURL, QueryFirstValueWinsEmptyIsAbsent) {
  // "bad=%z" holds a broken escape, which drops that pair alone and leaves the URL readable.
  // "%2Bx" gives "+x", because a plus that comes out of an escape is not turned into a space.
  auto u = ParseURL("s3://b/?region=eu+west&region=us&insecure=&k=%2Bx&bad=%z");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->QueryValue("region"), "eu west");
  EXPECT_EQ(u->QueryValue("insecure"), std::nullopt);
  EXPECT_EQ(u->QueryValue("k"), "+x");
  EXPECT_EQ(u->QueryValue("bad"), std::nullopt);
  EXPECT_EQ(u->QueryValue("missing"), std::nullopt);
}

TEST(URLSettings, PrefixPathIntAndFlag) {
  const std::pair<const char*, std::optional<std::string>> paths[] = {
      {"", std::nullopt}, {"/..", ""}, {"/", ""}, {"/./", ""}, {"/a//b/../c/", "/a/c"}, {"a/b", "/a/b"},
  };
  // Comparing optionals keeps nullopt (leave the setting) apart from "" (clear it).
  for (const auto& [in, want] : paths) EXPECT_EQ(URLPrefixPath(in), want) << in;
  EXPECT_EQ(URLInt("-12"), -12);
  EXPECT_EQ(URLInt("+7"), 7);
  EXPECT_EQ(URLInt("x"), std::nullopt);
  EXPECT_EQ(URLInt("1.5"), std::nullopt);
  // Twenty digits, beyond the largest int64_t, 9223372036854775807.
  EXPECT_EQ(URLInt("99999999999999999999"), std::nullopt);
  EXPECT_TRUE(URLFlag("true"));
  for (const char* no : {"TRUE", "1", "yes", ""}) EXPECT_FALSE(URLFlag(no)) << no;
}

TEST(URIEscape, KeysAndSlashes) {
  // Escaping works byte by byte: "ü" is two bytes in UTF-8 and gives "%C3%BC". A "%" in the input
  // is itself escaped, so decoding gives back the same text.
  EXPECT_EQ(URIEscape("a b/%+ü", true), "a%20b/%25%2B%C3%BC");
  EXPECT_EQ(URIEscape("a/b"), "a%2Fb");
}

}  // namespace
}  // namespace vorn::utilz
