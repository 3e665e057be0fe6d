// Pure functions of the script globals: tables of cases.
#include "zeltan/jsapi/misc.h"

#include <gtest/gtest.h>

#include <set>

#include "zeltan/jsapi/encoding.h"
#include "zeltan/jsapi/files.h"

namespace vorn::jsapi {
namespace {

using utilz::PathStyle;

// Every token list is compared whole, so order and count matter as well as text. A quoted piece
// keeps its quotes and its inner blanks, and an opening quote ends the token before it: --opt="a
// b" gives --opt= and "a b" as two tokens. Blanks alone give an empty list.
TEST(CommandLine, TokensQuotesAndStrays) {
  struct Case {
    const char* line;
    std::vector<std::string> tokens;
  } cases[] = {
      {" \t\r\n\f ", {}},
      {"echo a  b", {"echo", "a", "b"}},
      {R"("/opt/my tools/run" x)", {R"("/opt/my tools/run")", "x"}},
      {R"(prog "two words")", {"prog", R"("two words")"}},
      {R"(prog --opt="a b")", {"prog", "--opt=", R"("a b")"}},
      {"prog 'a b'", {"prog", "'a b'"}},
      {R"(prog a"b)", {"prog", "a", "b"}},  // a quote without a partner separates and is dropped
      {R"(prog "unclosed and 'x y')", {"prog", "unclosed", "and", "'x y'"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.tokens) << c.line;
}

// The width counts the sign, so -7 at width 3 gives -07 with a single zero. A negative width pads
// with spaces on the right instead, and a width smaller than the number cuts nothing: 1234 at 2
// stays 1234.
TEST(NumToStrPad, WidthsAndSigns) {
  struct Case {
    int64_t n, w;
    const char* want;
  } cases[] = {{7, 3, "007"},  {-7, 3, "-07"},   {1234, 2, "1234"}, {7, 0, "7"},
               {7, -3, "7  "}, {-7, -4, "-7  "}, {0, 1, "0"}};
  for (const auto& c : cases) EXPECT_EQ(NumToStrPad(c.n, c.w), c.want) << c.n << "/" << c.w;
  // A width of 5,000,000 must give a text of exactly 1,000,000 characters, so a script cannot ask
  // for unbounded memory through the padding.
  EXPECT_EQ(NumToStrPad(1, 5'000'000).size(), 1'000'000u) << "huge widths are capped";
}

// The piece length is the time divided by the number of pieces, rounded down: 999 ms in 4 pieces
// gives 249 ms each, 996 ms in total. Zero and negative times must give no pieces at all.
TEST(Sleep, PiecesOfTheTime) {
  struct Case {
    int64_t ms, pieces, each;
  } cases[] = {{0, 0, 0}, {-5, 0, 0}, {499, 1, 499}, {500, 2, 250}, {999, 4, 249}, {1000, 5, 200}, {600000, 3000, 200}};
  for (const auto& c : cases) {
    SleepPlan p = PlanSleep(c.ms);
    EXPECT_EQ(p.pieces, c.pieces) << c.ms;
    EXPECT_EQ(p.pieceMs, c.each) << c.ms;
  }
}

TEST(Paths, ExtractUnderBothRules) {
  struct Case {
    PathStyle style;
    const char* in;
    const char* path;
    const char* name;
    const char* ext;
  } cases[] = {
      {PathStyle::Windows, "C:/data/in/report.csv", "C:\\data\\in", "report.csv", ".csv"},
      {PathStyle::Windows, "C:\\data\\in\\", "C:\\data\\in", "in", ""},
      {PathStyle::Windows, "C:\\dir.d\\file", "C:\\dir.d", "file", ""},
      {PathStyle::Windows, "archive.tar.gz", ".", "archive.tar.gz", ".gz"},
      {PathStyle::Windows, "", ".", ".", ""},
      {PathStyle::Windows, "\\\\", "\\", "\\", ""},
      {PathStyle::Windows, "name.", ".", "name.", "."},
      {PathStyle::Windows, "\\\\host\\share\\x\\y.txt", "\\\\host\\share\\x", "y.txt", ".txt"},
      {PathStyle::Posix, "/srv/in/report.csv", "/srv/in", "report.csv", ".csv"},
      {PathStyle::Posix, "/srv/dir.d/file", "/srv/dir.d", "file", ""},
      {PathStyle::Posix, "/a", "/", "a", ""},
      {PathStyle::Posix, "/srv//in/../x/", "/srv/x", "x", ""},
      {PathStyle::Posix, "///", "/", "/", ""},
  };
  for (const auto& c : cases) {
    // The input is repeated in each failure message because the three checks share one loop and
    // the style alone would not tell which row failed.
    EXPECT_EQ(ExtractPath(c.in, c.style), c.path) << c.in;
    EXPECT_EQ(ExtractName(c.in, c.style), c.name) << c.in;
    EXPECT_EQ(ExtractExt(c.in, c.style), c.ext) << c.in;
  }
}

// A question mark takes exactly one character, so ?.txt refuses ab.txt, and Posix matching
// respects case. The backslash escapes the star under the Posix rule but not under the Windows
// rule. An unclosed bracket is a broken mask and matches nothing, not even the text "[".
TEST(Masks, BaseNamesUnderBothRules) {
  struct Case {
    PathStyle style;
    const char* mask;
    const char* name;
    bool want;
  } cases[] = {
      {PathStyle::Posix, "*.txt", "a.txt", true},   {PathStyle::Posix, "*.TXT", "a.txt", false},
      {PathStyle::Posix, "?.txt", "ab.txt", false}, {PathStyle::Posix, "[a-c]*", "beta", true},
      {PathStyle::Posix, "[^a-c]*", "beta", false}, {PathStyle::Posix, "[", "[", false},
      {PathStyle::Posix, "\\*", "*", true},         {PathStyle::Windows, "\\*", "*", false},
      {PathStyle::Windows, "*.csv", "r.csv", true}, {PathStyle::Windows, "[", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskMatch(c.mask, c.name, c.style), c.want) << c.mask << " " << c.name;
}

TEST(Identifiers, FormatsAndOrder) {
  // The alphabet rises in ASCII order (digits, capitals, small letters). With a fixed length,
  // comparing two identifiers as text therefore agrees with comparing the numbers they spell,
  // which the order checks below depend on.
  const std::string digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::set<std::string> seen;
  for (int k = 0; k < 100; ++k) {
    std::string s = shortUID();
    ASSERT_EQ(s.size(), 27u);
    EXPECT_EQ(s.find_first_not_of(digits), std::string::npos) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 100u) << "identifiers of one second differ";
  TimePoint t = Clock::now();
  // A later time must sort higher whatever the rest of the identifier holds, so the time has to
  // lead it. The step of one second checks the finest promised order, the year checks that the
  // order holds over a long span.
  EXPECT_LT(shortUIDAt(t), shortUIDAt(t + std::chrono::seconds(1)));
  EXPECT_LT(shortUIDAt(t + std::chrono::seconds(1)), shortUIDAt(t + std::chrono::hours(24 * 365)));

  std::string l = longUID();
  ASSERT_EQ(l.size(), 54u);
  EXPECT_EQ(l.find_first_not_of(digits), std::string::npos);

  // Index 14 holds the version digit and index 19 the variant, whose top bits 10 leave only 8, 9,
  // a or b. A free hex digit would fall in that set one time in four, so a single round would
  // prove little; twenty rounds make a chance pass very unlikely.
  for (int k = 0; k < 20; ++k) {
    std::string u = uuidV4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[13], '-');
    EXPECT_EQ(u[18], '-');
    EXPECT_EQ(u[23], '-');
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
  }
}

// The number goes before the last extension only, so a.tar.gz becomes a.tar_0003.gz, and at the
// end when there is no extension. Four digits are a minimum: 10000 is written in full.
TEST(Chunks, Names) {
  EXPECT_EQ(ChunkName("report.csv", 1), "report_0001.csv");
  EXPECT_EQ(ChunkName("report.csv", 10000), "report_10000.csv");
  EXPECT_EQ(ChunkName("LOG", 2), "LOG_0002");
  EXPECT_EQ(ChunkName("a.tar.gz", 3), "a.tar_0003.gz");
}

TEST(CSV, ReadingAndWriting) {
  struct Case {
    const char* text;
    const char* sep;
    std::vector<CSVRecord> want;
    bool fails;
  } cases[] = {
      {"a,b,c\nd,e\n", "", {{"a", "b", "c"}, {"d", "e"}}, false},
      {"a;b\r\n\r\n\"x\"\"y\";\" z\nw\"\r\n", ";,", {{"a", "b"}, {"x\"y", " z\nw"}}, false},
      {"", "", {}, false},
      {" lead,trail \n", "", {{" lead", "trail "}}, false},
      {"a\"b,c\n", "", {}, true},
      {"\"open,c\n", "", {}, true},
      {"\"q\"x,c\n", "", {}, true},
      {"a,b\n", "\"", {}, true},
  };
  // An empty separator means a comma, and of a longer one only the first character counts, as in
  // ";,". Blank lines yield no record, a doubled quote inside a quoted field reads as one quote,
  // and quoted fields may span lines. A quote in a bare field, an unclosed one, text after a
  // closing one, or a quote as separator makes the whole parse fail.
  for (const auto& c : cases) {
    auto r = ParseCSV(c.text, c.sep);
    EXPECT_EQ(!r, c.fails) << c.text;
    if (r) {
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }

  // The row without a value becomes an empty line. Quotes are added only where needed: around a
  // separator, a quote, a line break or a leading space, while an empty field stays bare.
  std::vector<std::optional<CSVRecord>> rows = {CSVRecord{"a", "b,c"}, CSVRecord{"1", "true", ""}, std::nullopt,
                                                CSVRecord{" x", "q\"t", "l\nf"}};
  EXPECT_EQ(FormatCSV(rows, ""), "a,\"b,c\"\n1,true,\n\n\" x\",\"q\"\"t\",\"l\nf\"\n");
  EXPECT_EQ(FormatCSV(rows, "\""), "");
  EXPECT_EQ(FormatCSV({CSVRecord{"a;b", "c"}}, ";x"), "\"a;b\";c\n");
}

// Siblings of one name are gathered under one entry, so the four elements inside r give three
// children: i with two nodes, then j and c. Prefixes are dropped from names, which is why p:r is
// found as r.
TEST(XML, TreeOfElements) {
  auto doc = ParseXML(R"(<?xml version="1.0" encoding="UTF-8"?>
    <!DOCTYPE r>
    <p:r xmlns:p="urn:x"><!-- note --><i>1</i><i>&lt;2&gt;</i><j p:k="v" k="w"/><c><![CDATA[<raw>]]> tail </c><?pi x?></p:r>)");
  ASSERT_TRUE(doc) << doc.error().Message();
  ASSERT_EQ(doc->children.size(), 1u);
  EXPECT_EQ(doc->children[0].first, "r");
  const XmlNode& r = doc->children[0].second[0];
  EXPECT_EQ(r.attrs.size(), 1u) << "the namespace declaration is an attribute named by its local part";
  EXPECT_TRUE(r.text.empty());
  ASSERT_EQ(r.children.size(), 3u);
  EXPECT_EQ(r.children[0].first, "i");
  ASSERT_EQ(r.children[0].second.size(), 2u);
  EXPECT_EQ(r.children[0].second[1].text, "<2>");
  const XmlNode& j = r.children[1].second[0];
  ASSERT_EQ(j.attrs.size(), 1u) << "a later attribute of the same local name replaces the earlier";
  EXPECT_EQ(j.attrs[0].second, "w");
  // CDATA and plain text join into one value before the outer blanks are trimmed, so the space
  // between the two parts survives and the last one goes.
  EXPECT_EQ(r.children[2].second[0].text, "<raw> tail");

  EXPECT_TRUE(ParseXML("") && ParseXML("")->children.empty());
  EXPECT_FALSE(ParseXML("<r>"));
  EXPECT_FALSE(ParseXML("<r></s>"));
  EXPECT_FALSE(ParseXML(R"(<?xml version="1.0" encoding="ISO-8859-1"?><r/>)"));
}

TEST(Dates, Tokens) {
  // 5 March 2024, 14:07:09 UTC.
  TimePoint t = std::chrono::sys_days(std::chrono::year(2024) / 3 / 5) + std::chrono::hours(14) +
                std::chrono::minutes(7) + std::chrono::seconds(9);
  EXPECT_EQ(FormatDateTime("YYYY-MM-DD HH:mm:ss", t, false, 0), "2024-03-05 14:07:09");
  // Four letters are taken as the year and the fifth is left as a plain character. Likewise YY
  // alone is no token and is copied as it stands in the last check.
  EXPECT_EQ(FormatDateTime("YYYYY", t, false, 0), "2024Y");
  // The last argument is an offset in seconds added to UTC: 7200 turns 14:07 into 16:07.
  EXPECT_EQ(FormatDateTime("HH:mm", t, false, 2 * 3600), "16:07");
  EXPECT_EQ(FormatDateTime("YYMMDDx", t, false, 0), "YY0305x");
}

TEST(FileTypes, MagicNumbers) {
  struct Case {
    // A std::string rather than a C string, because some signatures hold zero bytes and need an
    // explicit length. In the ZIP rows 4 signature bytes and 26 fillers make the 30 bytes of a
    // local header, so the entry name starts at offset 30.
    std::string head;
    const char* want;
  } cases[] = {
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"GIF89a", "image/gif"},
      {"%PDF-1.7", "application/pdf"},
      {std::string("\x1F\x8B\x08\x00", 4), "application/gzip"},
      {std::string("PK\x03\x04", 4) + std::string(26, 'x') + "word/document.xml",
       "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {std::string("PK\x03\x04", 4) + std::string(26, 'x') + "mimetypeapplication/epub+zip", "application/epub+zip"},
      {std::string("PK\x03\x04", 4) + std::string(26, 'x') + "a.txt", "application/zip"},
      {"\x7F"
       "ELF",
       "application/x-executable"},
      {std::string("RIFF\0\0\0\0WAVE", 12), "audio/x-wav"},
      {std::string("\0\0\0\x18"
                   "ftypmp42",
                   12),
       "video/mp4"},
      {"hello, world", ""},
  };
  for (auto& c : cases) {
    std::string head = c.head;
    // Every head is filled up with zeros to 261 bytes, so short samples look like a full read of a
    // file's start.
    head.resize(261, '\0');
    EXPECT_EQ(FileTypeOf(head), c.want) << c.want;
  }
  // The tar mark starts at offset 257, which leaves room for only 261 - 257 = 4 of its letters.
  std::string tar(261, '\0');
  tar.replace(257, 4, "usta");  // the mark "ustar" is cut by the end of the bytes read
  EXPECT_EQ(FileTypeOf(tar), "application/x-tar");
}

}  // namespace
}  // namespace vorn::jsapi
