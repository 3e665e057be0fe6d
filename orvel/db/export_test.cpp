// Export to JSON lines (plain and zip) and their import.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "orvel/cursor.h"
#include "orvel/db/database_private.h"
#include "orvel/db/db_test_support.h"
#include "orvel/query.h"
#include "orvel/set_options.h"
#include "platform/file_io.h"
#include "tests/servers/peers.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vorn::orvel::db {
namespace {

using testsupport::TempDir;
using testutil::present;
using testutil::TestDB;

// A failed read looks the same as an empty file, so callers have to check the content itself.
std::string readFile(const std::string& path) { return platform::ReadFile(path).value_or(std::string()); }

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// A closing line feed adds no empty entry: "a\nb\n" gives two. The size is therefore the number of
// exported records.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

// Runs through the shell, so quoting and redirection work. The result is compared with zero and
// nothing else, since other values are platform-specific wait statuses.
int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// A zero duration sets no expiry at all. The assertion leaves this helper but not the calling
// test, which goes on with the failure recorded.
void putJSON(Collection& c, const std::string& body, std::chrono::nanoseconds ttl = {}) {
  auto opts = NewSetOptions();
  if (ttl.count() > 0) opts->WithTTL(ttl);
  auto r = c.SetJSON(Context(), opts, body);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
}

// The range is half open: 8 to 11 writes "8", "9" and "10". The id is a string, while n holds the
// same value as a number.
void fill(TestDB& t, const std::string& coll, int from, int to) {
  auto c = t.coll(coll);
  for (int i = from; i < to; ++i)
    putJSON(*c, R"({"_id":")" + std::to_string(i) + R"(","n":)" + std::to_string(i) + "}");
}

// Uses the estimated count; the merge test sets it beside an exact count to show that the two
// agree.
int64_t count(TestDB& t, const std::string& coll) { return *t.coll(coll)->Count(Context(), CountMode::Estimated); }

// Fixes the order of the export: documents of the collections by name, then the collection records
// by name, then the metadata line.
TEST(Export, LinesAndTheirOrder) {
  TempDir out;
  {
    TestDB empty;
    // An Error is true when it holds a failure, so ASSERT_FALSE around a call demands success here
    // and in the tests below.
    ASSERT_FALSE(empty.db->Export(Context(), out.path() + "/e.jsonl", false, ""));
    auto got = lines(readFile(out.path() + "/e.jsonl"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].rfind(R"({"_id":"m\u001fmetadata","doc":{"lastOpened":")", 0), 0u) << got[0];
  }
  TestDB t;
  // "b" is written before "a", so the order expected below cannot come from the order of
  // insertion.
  putJSON(*t.coll("b"), R"({"_id":"1", "s": "<a & b>"})");
  putJSON(*t.coll("a"), R"({"_id":"2"})", std::chrono::hours(1));
  std::string path = out.path() + "/x.jsonl";
  ASSERT_FALSE(t.db->Export(Context(), path, false, ""));
  std::string text = readFile(path);
  // Checked on the raw text, because lines() gives the same entries with or without the last line
  // feed.
  ASSERT_EQ(text.back(), '\n');
  auto got = lines(text);
  // Two documents, two collection records and the metadata make five; the expiry of "2" gets no
  // line of its own but appears as exp within its document's line.
  ASSERT_EQ(got.size(), 5u) << text;
  EXPECT_EQ(got[0].rfind(R"({"_id":"d\u001fa\u001f2","doc":{"meta":{"ts":)", 0), 0u) << got[0];
  EXPECT_NE(got[0].find(R"(,"exp":)"), std::string::npos);
  EXPECT_EQ(got[1].rfind(R"({"_id":"d\u001fb\u001f1","doc":{"meta":{"ts":)", 0), 0u) << got[1];
  EXPECT_NE(got[1].find(R"("doc":{"_id":"1","s":"\u003ca \u0026 b\u003e"}}})"), std::string::npos) << got[1];
  EXPECT_EQ(got[2].rfind(R"({"_id":"c\u001fa","doc":{"name":"a","created":")", 0), 0u) << got[2];
  EXPECT_EQ(got[3].rfind(R"({"_id":"c\u001fb","doc":{"name":"b","created":")", 0), 0u) << got[3];
  EXPECT_EQ(got[4].rfind(R"({"_id":"m\u001fmetadata",)", 0), 0u) << got[4];

  // Named collections, one of them twice: only theirs, each once, and the metadata last.
  ASSERT_FALSE(t.db->Export(Context(), path, false, "", {"b", "b"}));
  got = lines(readFile(path));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].rfind(R"({"_id":"d\u001fb\u001f1")", 0), 0u);
  EXPECT_EQ(got[1].rfind(R"({"_id":"c\u001fb")", 0), 0u);

  // A destination that cannot be created fails and leaves nothing behind.
  Error e = t.db->Export(Context(), out.path() + "/no/such/folder/x.jsonl", false, "");
  ASSERT_TRUE(e);
  EXPECT_EQ(ErrorMessage(e), "failed to create destination file");
}

TEST(Export, ZipWithPassword) {
  // Without the outside tools the test is skipped, unless the environment requires them; then
  // their absence is a failure, so the check cannot drop out unnoticed.
  if (run("command -v 7z >/dev/null && command -v zipinfo >/dev/null") != 0) {
    if (vorn::testservers::PeersRequired()) FAIL() << "7z and zipinfo are needed (p7zip-full, unzip)";
    GTEST_SKIP() << "7z or zipinfo is not installed";
  }
  TempDir out;
  TestDB t;
  fill(t, "c", 0, 50);
  std::string plain = out.path() + "/p.jsonl", zip = out.path() + "/p.zip";
  ASSERT_FALSE(t.db->Export(Context(), plain, false, ""));
  Error ze = t.db->Export(Context(), zip, true, "s3cret pw");
  ASSERT_FALSE(ze) << ze.Message();

  // 7z opens it with the password and finds the plain export's lines.
  std::string x = out.path() + "/x";
  // The single quotes keep the space inside the password, -y answers prompts so the run cannot
  // hang, and -ox unpacks into the folder x.
  ASSERT_EQ(run("cd " + out.path() + " && 7z x -y -p's3cret pw' -ox p.zip >/dev/null"), 0);
  // The files must match byte for byte, so the database must not be changed between the two
  // exports.
  EXPECT_EQ(readFile(x + "/export.jsonl"), readFile(plain));
  EXPECT_NE(run("cd " + out.path() + " && 7z t -p'wrong' p.zip >/dev/null 2>&1"), 0);

  // One entry, WinZip AES: the extra field 0x9901 says AE-2, 256 bits, Deflate.
  ASSERT_EQ(run("zipinfo -v " + zip + " > " + out.path() + "/info.txt"), 0);
  std::string info = readFile(out.path() + "/info.txt");
  EXPECT_NE(info.find("0x9901"), std::string::npos) << info;
  EXPECT_NE(info.find("export.jsonl"), std::string::npos);
  std::string bytes = readFile(zip);
  ASSERT_EQ(bytes.rfind("PK\x03\x04", 0), 0u);
  // In a ZIP local header the name length is at bytes 26 and 27 and the extra length at 28 and 29,
  // low byte first. The casts stop bytes from 0x80 up turning negative. "export.jsonl" has 12
  // characters, so the extra field starts at 30 + 12 = 42.
  size_t nameLen = static_cast<unsigned char>(bytes[26]) | (static_cast<unsigned char>(bytes[27]) << 8);
  size_t extraLen = static_cast<unsigned char>(bytes[28]) | (static_cast<unsigned char>(bytes[29]) << 8);
  EXPECT_EQ(bytes.substr(30, nameLen), "export.jsonl");
  EXPECT_EQ(bytes[8], 99);  // method: AES
  std::string extra = bytes.substr(30 + nameLen, extraLen);
  // Tag 0x9901 and data size 7, both low byte first. The explicit length 4 is needed because the
  // last byte is zero, where a plain C string would end.
  size_t at = extra.find(std::string("\x01\x99\x07\x00", 4));
  ASSERT_NE(at, std::string::npos);
  // The data follows the 4-byte tag and size: version 2, the letters AE, strength 3 for 256 bits,
  // and method 8 for Deflate. The literal is split because A and E are hex digits and would be
  // drawn into the \x00 escape.
  EXPECT_EQ(extra.substr(at + 4, 7), std::string("\x02\x00"
                                                 "AE\x03\x08\x00",
                                                 7));

  // Back into an empty database with the password; refused without it or with a wrong one.
  TestDB dst;
  // Both refusals come before the good import into the same database, so they must not hinder it
  // either.
  for (std::string pw : {"", "wrong"}) {
    Error e = dst.db->Import(Context(), zip, pw, false);
    ASSERT_TRUE(e);
    EXPECT_EQ(ErrorMessage(e), "failed to open export.jsonl from ZIP");
  }
  ASSERT_FALSE(dst.db->Import(Context(), zip, "s3cret pw", false));
  EXPECT_EQ(count(dst, "c"), 50);
}

TEST(Import, MergeAndReplace) {
  TempDir out;
  TestDB src;
  fill(src, "c", 8, 11);  // 8, 9, 10
  fill(src, "other", 0, 2);
  std::string path = out.path() + "/three.jsonl";
  ASSERT_FALSE(src.db->Export(Context(), path, false, "", {"c"}));

  TestDB merged;
  fill(merged, "c", 0, 10);  // 8 and 9 are in the file too
  ASSERT_FALSE(merged.db->Import(Context(), path, "", false));
  // Ten documents plus three from the file, less the two ids found in both, make 11. Counting
  // overwritten documents as new would give 13.
  EXPECT_EQ(count(merged, "c"), 11);
  EXPECT_EQ(*merged.coll("c")->Count(Context(), CountMode::Exact), 11);

  TestDB replaced;
  fill(replaced, "c", 0, 10);
  fill(replaced, "keep", 0, 4);
  ASSERT_FALSE(replaced.db->Import(Context(), path, "", true));
  // Replacing clears the collections found in the file: "c" shrinks from ten documents to the
  // file's three, while "keep", which the file lacks, stays whole.
  EXPECT_EQ(count(replaced, "c"), 3);
  EXPECT_FALSE(present(*replaced.coll("c"), "0"));
  EXPECT_TRUE(present(*replaced.coll("c"), "10"));
  EXPECT_EQ(count(replaced, "keep"), 4);
  replaced.reopen();  // the counters were stored, not only counted in memory
  EXPECT_EQ(count(replaced, "c"), 3);
  // The literal is broken after \x1f because the letter c is a hex digit and would otherwise
  // become part of the escape. The other key literals here are split for the same reason.
  EXPECT_EQ(replaced
                .keys("c\x1f"
                      "c")
                .size(),
            1u);  // the collection record came back with the file

  // A filter keeps the metadata line and the named collection's lines only.
  std::string all = out.path() + "/all.jsonl";
  ASSERT_FALSE(src.db->Export(Context(), all, false, ""));
  TestDB filtered;
  ASSERT_FALSE(filtered.db->Import(Context(), all, "", false, {"other"}));
  EXPECT_EQ(count(filtered, "other"), 2);
  EXPECT_TRUE(filtered
                  .keys("d\x1f"
                        "c\x1f")
                  .empty());
}

// Each refused input must give its exact message and leave the target's documents as they were, in
// merge and in replace mode.
TEST(Import, RefusedInputs) {
  TempDir out;
  TestDB src;
  fill(src, "c", 0, 3);
  std::string good = out.path() + "/good.jsonl";
  ASSERT_FALSE(src.db->Export(Context(), good, false, ""));
  std::string goodZip = out.path() + "/good.zip";
  ASSERT_FALSE(src.db->Export(Context(), goodZip, true, ""));

  auto goodLines = lines(readFile(good));
  std::string badLine7;
  // The good export has five lines (three documents, a collection record, the metadata), so the
  // sixth wraps round to the first. The broken line is then the seventh, with valid lines before
  // it that must not stay in the database.
  for (int i = 0; i < 6; ++i) badLine7 += goodLines[i % goodLines.size()] + "\n";
  badLine7 += "{not json\n" + goodLines[0] + "\n";
  writeFile(out.path() + "/bad7.jsonl", badLine7);
  writeFile(out.path() + "/short", "ab");
  // Builds a well-formed archive whose one entry has another name, so the refusal comes from the
  // missing entry and not from a damaged file.
  ASSERT_EQ(run("/usr/bin/python3 -c \"import zipfile; z = zipfile.ZipFile('" + out.path() +
                "/other.zip', 'w'); z.writestr('other.jsonl', '{}'); z.close()\""),
            0);

  struct Case {
    std::string file, password, message;
  };
  std::vector<Case> cases = {
      {"/missing", "", "failed to open source file"},
      {"/short", "", "failed to read file header"},
      {"/other.zip", "", "no export.jsonl found in ZIP file"},
      {"/good.zip", "pw", "failed to open export.jsonl from ZIP"},  // a password for a plain entry
      {"/bad7.jsonl", "", "failed to parse JSON at line 7"},
  };
  TestDB dst;
  // Ids 100 to 109 do not overlap the source's 0 to 2. A document left over from a failed import
  // would raise the count, and a collection cleared too early would lower it.
  fill(dst, "c", 100, 110);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    for (bool replace : {false, true}) {
      Error e = dst.db->Import(Context(), out.path() + c.file, c.password, replace);
      ASSERT_TRUE(e);
      EXPECT_EQ(ErrorMessage(e), c.message);
      EXPECT_EQ(count(dst, "c"), 10);
      // Looks at the stored document keys as well, so a counter that is right by itself cannot
      // hide lost or added documents.
      EXPECT_EQ(dst.keys("d\x1f"
                         "c\x1f")
                    .size(),
                10u);
    }
  }
  // ErrorMessage gave the bare text above; the full Message goes on after a colon with the cause.
  Error e = dst.db->Import(Context(), out.path() + "/bad7.jsonl", "", false);
  EXPECT_NE(e.Message().find("failed to parse JSON at line 7: "), std::string::npos) << e.Message();
}

TEST(Import, ExpiryTravelsWithTheDocuments) {
  TempDir out;
  TestDB src;
  auto c = src.coll("c");
  putJSON(*c, R"({"_id":"short"})", std::chrono::milliseconds(300));
  putJSON(*c, R"({"_id":"long"})", std::chrono::hours(1));
  putJSON(*c, R"({"_id":"none"})");
  std::string path = out.path() + "/ttl.jsonl";
  ASSERT_FALSE(src.db->Export(Context(), path, false, ""));
  // Expiry keys are not exported as lines, so the import has to build them again from the
  // documents.
  for (const auto& l : lines(readFile(path))) EXPECT_EQ(l.find(R"({"_id":"t\u001f)"), std::string::npos);

  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replace" : "merge");
    // A short cleanup interval lets expired documents vanish within the test's waiting time.
    TestDB dst({[](Options& o) { o.cleanupInterval = std::chrono::milliseconds(40); }});
    auto dc = dst.coll("c");
    // An older copy of "short" without expiry, and of "long" with a near one.
    putJSON(*dc, R"({"_id":"short","old":true})");
    putJSON(*dc, R"({"_id":"long","old":true})", std::chrono::milliseconds(200));
    ASSERT_FALSE(dst.db->Import(Context(), path, "", replace));
    EXPECT_EQ(count(dst, "c"), 3);
    // One expiry key each for "short" and "long", and none for "none". A third would be the key of
    // the overwritten "long", still pointing at its near expiry.
    EXPECT_EQ(dst.keys("t\x1f").size(), 2u);
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
          return dst
              .keys(std::string("d\x1f"
                                "c\x1f"
                                "short"))
              .empty();
        },
        "the imported short expiry removed the document"));
    // Longer than the old 200 ms expiry and several 40 ms cleanup rounds, so a leftover expiry key
    // would have removed "long" by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(present(*dc, "long"));  // the old near expiry went with the old copy
    EXPECT_TRUE(present(*dc, "none"));
    EXPECT_EQ(count(dst, "c"), 2);
  }
}

// The export carries no list markers; the import derives them from the documents again, so a
// bounded walk of an index after a round trip still finds a list whose elements lie on both sides
// of the window, through a single-field and a compound index alike.
TEST(Import, ListValuesStayFoundThroughIndices) {
  TempDir out;
  TestDB src;
  auto c = src.coll("c");
  // One index holds a alone, the other b and then a, so the compound query can fix b and walk a
  // range of a.
  ASSERT_TRUE(c->EnsureIndices({{"byA", "a", {}, IndexType::General},
                                {"byBA", "", {{"b", SortAscending}, {"a", SortAscending}}, IndexType::General}}));
  // The window is above 1 and below 5. The list [0,10] matches because 10 meets the first bound
  // and 0 the second, though neither lies inside; 3 matches by itself, and 7 fails the upper
  // bound.
  for (const char* body :
       {R"({"_id":"list","a":[0,10],"b":1})", R"({"_id":"in","a":3,"b":1})", R"({"_id":"out","a":7,"b":1})"})
    ASSERT_TRUE(c->InsertJSON(Context(), body));
  std::string path = out.path() + "/lists.jsonl";
  ASSERT_FALSE(src.db->Export(Context(), path, false, ""));
  for (const auto& l : lines(readFile(path))) EXPECT_EQ(l.find(R"({"_id":"il\u001f)"), std::string::npos) << l;

  // Both forms expect the same ids, since b is 1 in each document. A failed query is recorded and
  // gives an empty list instead of using a null cursor; sorting makes the comparison independent
  // of the order of the walk.
  auto query = [](Collection& coll, bool compound) {
    auto q = coll.Find();
    if (compound)
      q->Where("b", OpEq, 1).And("a", OpGt, 1).And("a", OpLt, 5);
    else
      q->Where("a", OpGt, 1).And("a", OpLt, 5);
    auto r = q->Run(Context());
    EXPECT_FALSE(r.Err) << ErrorText(r.Err);
    if (!r.Cursor) return std::vector<std::string>{};
    auto ids = *r.Cursor->AllIDs();
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const std::vector<std::string> want{"in", "list"};
  // The source is checked first, so a later mismatch points to the export or import and not to the
  // query.
  EXPECT_EQ(query(*c, false), want);
  EXPECT_EQ(query(*c, true), want);
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace ? "replace" : "merge");
    TestDB dst;
    ASSERT_FALSE(dst.db->Import(Context(), path, "", replace));
    // The source holds one document with a list and two indices, and two marker keys are expected
    // after the import.
    EXPECT_EQ(dst.keys("il\x1f").size(), 2u);
    EXPECT_EQ(query(*dst.coll("c"), false), want);
    EXPECT_EQ(query(*dst.coll("c"), true), want);
    dst.reopen();  // stored, not only set in memory
    EXPECT_EQ(query(*dst.coll("c"), false), want);
  }
  // A collection without lists gets no marker.
  TestDB plain;
  // Has an index and a document but a single number in the field, so a marker found after the
  // import could not come from a list.
  ASSERT_TRUE(plain.coll("p")->EnsureIndices({{"byA", "a", {}, IndexType::General}}));
  ASSERT_TRUE(plain.coll("p")->InsertJSON(Context(), R"({"_id":"x","a":2})"));
  std::string plainPath = out.path() + "/plain.jsonl";
  ASSERT_FALSE(plain.db->Export(Context(), plainPath, false, ""));
  TestDB dst;
  ASSERT_FALSE(dst.db->Import(Context(), plainPath, "", true));
  EXPECT_TRUE(dst.keys("il\x1f").empty());
}

}  // namespace
}  // namespace vorn::orvel::db
