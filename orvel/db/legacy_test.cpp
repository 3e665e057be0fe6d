// Import of legacy archives, built here with Python's zipfile (and 7z for AES entries).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/hex.h"
#include "orvel/db/database_private.h"
#include "orvel/db/db_test_support.h"
#include "orvel/set_options.h"
#include "tests/servers/peers.h"
#include "tests/support/temp_dir.h"

namespace vorn::orvel::db {
namespace {

using testsupport::TempDir;
using testutil::present;
using testutil::TestDB;

using Entries = std::vector<std::pair<std::string, std::string>>;

// makeArchive writes a zip archive of the entries, in that order, with Python's zipfile.
void makeArchive(const std::string& path, const Entries& entries) {
  // Names and contents go into the script as hex, so quotes, backslashes and newlines in the JSON
  // need no escaping in Python.
  std::string spec = path + ".py";
  std::ofstream py(spec);
  py << "import zipfile\nz = zipfile.ZipFile(" << '"' << path << '"' << ", 'w', zipfile.ZIP_DEFLATED)\n";
  for (const auto& [name, data] : entries) {
    py << "z.writestr(bytes.fromhex('";
    py << HexEncode(name);
    py << "').decode(), bytes.fromhex('";
    py << HexEncode(data);
    py << "'))\n";
  }
  py << "z.close()\n";
  // The script must be closed, and so flushed, before Python reads it; otherwise it could run a
  // cut-off file.
  py.close();
  // ASSERT_EQ works only in a function returning void, and a failure here ends this helper, not
  // the test that called it.
  ASSERT_EQ(std::system(("/usr/bin/python3 " + spec).c_str()), 0);
}

// Only the layout version varies. The half second in lastOpened lets the import test see that
// fractions survive, as that time is expected back as Created.
std::string meta(const std::string& version) {
  return R"({"lastOpened":"2024-03-01T10:00:00.5Z","lastClosed":"2024-03-02T11:00:00Z","lastMetaMod":"2024-03-01T10:00:00Z","dataLayoutVersion":")" +
         version + R"("})";
}
// fields is raw JSON for an array of names; when empty, indexedFields is left out altogether. The
// safeName "x" matches no entry name, so an import that looked for its data under safeName would
// find nothing.
std::string cmeta(const std::string& name, const std::string& fields = "") {
  return R"({"name":")" + name + R"(","safeName":"x")" + (fields.empty() ? "" : R"(,"indexedFields":)" + fields) + "}";
}
// Builds one record of a CDATA entry. doc is put in as it is, so a test can pass something that is
// not an object, and the closing newline matters because records are told apart, and errors
// numbered, by line.
std::string line(const std::string& doc, const std::string& exp = "") {
  std::string m = R"({"ts":"2024-03-01T10:00:00Z")";
  if (!exp.empty()) m += R"(,"exp":")" + exp + R"(")";
  return R"({"meta":)" + m + R"(},"doc":)" + doc + "}\n";
}

// An archive that must import. Of the lines for users only u1, u2 and u3 become documents: the
// blank line, the document without an _id and the one whose _id is a number are passed over
// without failing the import. u2 expired in 2001 and u3 expires in 2200, which the cleanup check
// relies on.
Entries goodArchive() {
  return {{"METADATA", meta("5.1.3")},
          {"CMETA_users", cmeta("users", R"(["name"])")},
          {"CDATA_users", line(R"({"_id":"u1", "name": "Ann"})") + line(R"({"_id":"u2"})", "2001-01-01T00:00:00Z") +
                              "\n" + line(R"({"name":"no id"})") + line(R"({"_id":7})") +
                              line(R"({"_id":"u3"})", "2200-01-01T00:00:00Z")},
          {"CMETA_empty", cmeta("empty")},
          {"CDATA_empty", ""},
          {"notes.txt", "ignored"}};
}

// Snapshots the import's working folders in the system temp directory. Comparing the sets from
// before and after an import shows whether it removed its own, without being upset by folders that
// were already there.
std::set<std::string> importFolders() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
    if (e.path().filename().string().rfind("orveldb_v5import_", 0) == 0) out.insert(e.path().string());
  return out;
}

TEST(LegacyImport, MapsCollectionsDocumentsExpiryAndMetadata) {
  TempDir dir;
  std::string zip = dir.path() + "/old.zip";
  makeArchive(zip, goodArchive());
  TestDB t;
  auto before = importFolders();
  // This collection is not in the archive, so its disappearance shows that an import replaces the
  // contents of the database and does not merge into them.
  auto prior = t.coll("prior");
  ASSERT_TRUE(prior->SetJSON(Context(), NewSetOptions(), R"({"_id":"p"})").has_value());

  Error err = t.db->ImportOldV5(Context(), zip, "");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(importFolders(), before);

  auto names = t.db->ListCollections();
  EXPECT_EQ(*names, (std::vector<std::string>{"empty", "users"}));
  // The keys are looked up as well, because a collection could vanish from the list and still
  // leave its records in the engine.
  EXPECT_TRUE(t.keys("d\x1fprior").empty());
  EXPECT_TRUE(t.keys("cc\x1fprior").empty());
  auto users = t.coll("users");
  // u2 is counted although its expiry has long passed: expired documents stay until a cleanup
  // removes them.
  EXPECT_EQ(*users->Count(Context(), CountMode::Estimated), 3);
  EXPECT_EQ(*t.coll("empty")->Count(Context(), CountMode::Estimated), 0);
  auto eng = *t.db->EngineOf();
  // Times are stored as nanoseconds since 1970: 2024-03-01T10:00:00Z is 1709287200 seconds,
  // followed by nine zeros. The document is stored compactly, so the space after "name": in the
  // archive is gone.
  EXPECT_EQ(*eng->Get(Context(), std::string("d\x1fusers\x1fu1")),
            R"({"meta":{"ts":1709287200000000000},"doc":{"_id":"u1","name":"Ann"}})");
  EXPECT_EQ(*eng->Get(Context(), std::string("d\x1fusers\x1fu2")),
            R"({"meta":{"ts":1709287200000000000,"exp":978307200000000000},"doc":{"_id":"u2"}})");
  EXPECT_EQ(t.keys("t\x1f").size(), 2u);
  EXPECT_EQ(t.keys("im\x1f"), std::vector<std::string>{std::string("im\x1fusers\x1fidx_name\x1fname")});
  // The index on "name" covers the imported documents that have the field.
  auto ix = t.keys("ix\x1fusers\x1fname\x1f");
  // The entry is recognised by its last three bytes, the separator and "u1", so the test needs no
  // knowledge of how the value before them is encoded. The size check keeps size() - 3 from
  // wrapping around.
  EXPECT_TRUE(
      std::any_of(ix.begin(), ix.end(),
                  [](const std::string& k) { return k.size() > 3 && k.compare(k.size() - 3, 3, "\x1fu1") == 0; }))
      << ix.size() << " entries";
  EXPECT_EQ(t.keys("z\x1f").size(), 2u);

  auto m = t.db->Metadata();
  ASSERT_TRUE(m.has_value());
  // The database reports its own layout version after the import, not the 5.1.3 of the archive.
  EXPECT_EQ(m->DataLayoutVersion, "6.0.0");
  EXPECT_EQ(FormatRFC3339Nano(*m->Created), "2024-03-01T10:00:00.5Z");
  EXPECT_EQ(*m->Created, *m->LastOpened);

  // The document that expired in 2001 goes at the next cleanup, with its counter.
  dynamic_cast<DatabaseImpl&>(*t.db).cleanupExpiredDocumentsPaced(100, {});
  EXPECT_FALSE(present(*users, "u2"));
  EXPECT_TRUE(present(*users, "u3"));
  // The estimated count must follow the cleanup, from 3 down to 2.
  EXPECT_EQ(*users->Count(Context(), CountMode::Estimated), 2);
}

TEST(LegacyImport, RefusedArchivesLeaveTheDatabase) {
  TempDir dir;
  // Takes the entries by value, so each case edits its own copy. An entry that exists keeps its
  // place and gets new data; a new name goes to the end.
  auto with = [](Entries e, const std::string& name, const std::string& data) {
    bool found = false;
    for (auto& [n, d] : e)
      if (n == name) {
        d = data;
        found = true;
      }
    if (!found) e.emplace_back(name, data);
    return e;
  };
  auto without = [](Entries e, const std::string& name) {
    std::erase_if(e, [&](const auto& p) { return p.first == name; });
    return e;
  };
  struct Case {
    std::string name;
    Entries entries;
    std::string message;
  };
  // Each case spoils one thing in the good archive. "4.0" is refused like 3.9.0, so a two-part
  // version does not pass for 4.0.0. In "bad line" the first line is valid, which checks both the
  // line number and that nothing of it is kept. The long line holds 1 << 20 = 1048576 letters plus
  // its JSON wrapping, and must fail as a read error, not a parse error.
  std::vector<Case> cases = {
      {"3.9.0", with(goodArchive(), "METADATA", meta("3.9.0")),
       "unsupported data layout version: 3.9.0 (must be >= 4.0.0)"},
      {"4.0", with(goodArchive(), "METADATA", meta("4.0")), "unsupported data layout version: 4.0 (must be >= 4.0.0)"},
      {"no METADATA", without(goodArchive(), "METADATA"), "failed to read METADATA file"},
      {"no CDATA", without(goodArchive(), "CDATA_users"), "missing CDATA file for collection users"},
      {"mismatch", with(goodArchive(), "CMETA_users", cmeta("Users")), "collection name mismatch: Users vs users"},
      {"bad line", with(goodArchive(), "CDATA_users", line(R"({"_id":"a"})") + "{oops\n"),
       "failed to parse document at line 2 for collection users"},
      {"doc not an object", with(goodArchive(), "CDATA_users", line("[1]")),
       "failed to parse document JSON at line 1 for collection users"},
      {"long line",
       with(goodArchive(), "CDATA_users", line(R"({"_id":"a","s":")" + std::string(1 << 20, 'x') + R"("})")),
       "error reading data file for collection users"},
  };
  // All cases share one database, so damage done by any refused import would also show in the
  // cases after it.
  TestDB t;
  auto prior = t.coll("prior");
  ASSERT_TRUE(prior->SetJSON(Context(), NewSetOptions(), R"({"_id":"p"})").has_value());
  auto before = importFolders();
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string zip = dir.path() + "/bad" + std::to_string(i) + ".zip";
    makeArchive(zip, c.entries);
    Error err = t.db->ImportOldV5(Context(), zip, "");
    EXPECT_TRUE(err);
    EXPECT_EQ(ErrorMessage(err), c.message);
    EXPECT_TRUE(present(*prior, "p"));
    EXPECT_EQ(*prior->Count(Context(), CountMode::Estimated), 1);
    EXPECT_EQ(*t.db->ListCollections(), std::vector<std::string>{"prior"});
  }
  // Refused imports must remove their working folders too.
  EXPECT_EQ(importFolders(), before);

  Error err = t.db->ImportOldV5(Context(), dir.path() + "/none.zip", "");
  EXPECT_TRUE(err);
  EXPECT_EQ(ErrorMessage(err), "failed to open ZIP file");
}

TEST(LegacyImport, EntriesNeverLandOutsideTheFolder) {
  TempDir dir;
  // The process id keeps a file left by another run from being mistaken for one written here.
  std::string marker = "orvel-escape-" + std::to_string(::getpid());
  auto tmp = std::filesystem::temp_directory_path();
  Entries e = goodArchive();
  // Three ways out of the folder: straight up, down and then up twice, and an absolute name. From
  // a working folder directly under the temp directory, the first two would land in the temp
  // directory itself, which is where they are looked for below.
  e.emplace_back("../" + marker, "x");
  e.emplace_back("sub/../../" + marker + "-2", "x");
  e.emplace_back("/" + dir.path() + "/abs-" + marker, "x");
  std::string zip = dir.path() + "/escape.zip";
  makeArchive(zip, e);
  TestDB t;
  // The import still has to succeed: such names do not make it refuse the archive.
  Error err = t.db->ImportOldV5(Context(), zip, "");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(std::filesystem::exists(tmp / marker));
  EXPECT_FALSE(std::filesystem::exists(tmp / (marker + "-2")));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/abs-" + marker));
}

TEST(LegacyImport, EncryptedEntries) {
  // Python's zipfile cannot write encrypted entries, so this test needs 7z. A missing tool fails
  // the test only where the peers are required, and skips it elsewhere.
  if (std::system("command -v 7z >/dev/null") != 0) {
    if (vorn::testservers::PeersRequired()) FAIL() << "7z is needed (p7zip-full)";
    GTEST_SKIP() << "7z is not installed";
  }
  TempDir dir;
  std::string src = dir.path() + "/files";
  std::filesystem::create_directories(src);
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before 7z reads them.
  for (const auto& [name, data] : goodArchive()) std::ofstream(src + "/" + name, std::ios::binary) << data;
  std::string zip = dir.path() + "/aes.zip";
  // Running inside src keeps that folder's path out of the entry names, so METADATA sits at the
  // top of the archive. The inner quotes keep the password, which has a space, as one argument.
  ASSERT_EQ(std::system(("cd " + src + " && 7z a -tzip -mem=AES256 -p'pass word' " + zip + " . >/dev/null").c_str()),
            0);

  TestDB t;
  // An Error is true when it holds a failure, so without the password the import must fail; the
  // same database then has to accept the right one.
  EXPECT_TRUE(t.db->ImportOldV5(Context(), zip, ""));
  Error err = t.db->ImportOldV5(Context(), zip, "pass word");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(*t.coll("users")->Count(Context(), CountMode::Estimated), 3);
}

}  // namespace
}  // namespace vorn::orvel::db
