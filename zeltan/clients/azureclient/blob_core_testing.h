// blob_core_testing.h — checks that the tests of the object-store clients (S3, Azure Blob, GCS)
// run alike against their own peers: the listing form, download shapes as a table, on-the-fly
// encryption both ways and a cut download. Each takes a connected client and what its fixture
// gives (a reader of stored objects, the log); the texts that differ come in as arguments.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/servers/servers.h"
#include "tests/support/temp_dir.h"
#include "utilz/test_util.h"
#include "zeltan/clients/azureclient/blob_core.h"
#include "zeltan/clients/test_logger.h"

namespace vorn::azureclient::coretest {

using clients::testing::RecordingLogger;

// Names: a listing as its names in order, folders with a trailing "/".
inline std::string Names(const std::vector<DirListItem>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : " ") + i.Name + (i.Type == "DIR" ? "/" : "");
  return out;
}

// FilesIn: the regular files below folder, as sorted relative paths.
inline std::vector<std::string> FilesIn(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> got;
  for (auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) got.push_back(fs::relative(e.path(), folder).string());
  std::sort(got.begin(), got.end());
  return got;
}

// A download shape: pattern, recursive, strip, keep path, and the files that arrive.
struct DownloadShape {
  std::string pattern;
  bool recursive;
  int64_t strip;
  bool keep;
  std::vector<std::string> files;
};

// CheckDownloadShapes runs each shape with its download method into a fresh folder. With
// quietWhenEmpty, a shape that brings nothing must log nothing either.
inline void CheckDownloadShapes(BlobCore& c, RecordingLogger& log, const std::vector<DownloadShape>& shapes,
                                bool quietWhenEmpty) {
  for (const auto& t : shapes) {
    testsupport::TempDir d;
    log.Clear();
    bool ok = t.keep ? (t.recursive ? c.DownloadWithPathR(t.pattern, d.path(), t.strip)
                                    : c.DownloadWithPath(t.pattern, d.path(), t.strip))
                     : (t.recursive ? c.DownloadR(t.pattern, d.path()) : c.Download(t.pattern, d.path()));
    EXPECT_TRUE(ok) << t.pattern << "\n" << log.All();
    EXPECT_EQ(FilesIn(d.path()), t.files) << t.pattern << " strip " << t.strip;
    if (quietWhenEmpty && t.files.empty()) {
      EXPECT_EQ(log.All(), "") << t.pattern;
    }
  }
}

// CheckListingsAndMarkers: the listings of a store holding a/ (a marker), a/x, a/.ver/x.1,
// b/d.csv, top.csv and sub/b.csv (put writes one; files hold "12345"), with folders before files
// within a page; then Stat of a file, of a folder without marker (only the trace line
// "<client>.Stat: <statText><name>: ") and of a marker.
inline void CheckListingsAndMarkers(BlobCore& c, RecordingLogger& log,
                                    const std::function<void(const std::string&, const std::string&)>& put,
                                    const std::string& client, const std::string& statText) {
  for (const char* k : {"a/", "a/x", "a/.ver/x.1", "b/d.csv", "top.csv", "sub/b.csv"})
    put(k, std::string_view(k).ends_with("/") ? "" : "12345");
  for (const char* root : {"", "/", "//"}) EXPECT_EQ(Names(c.ListDir(root, 0)), "a/ b/ sub/ top.csv") << root;
  for (const char* a : {"a", "/a", "a/"}) EXPECT_EQ(Names(c.ListDir(a, 0)), "x") << a;  // no marker, no .ver
  EXPECT_EQ(Names(c.ListDir("/", clients::LIST_DIRS)), "a/ b/ sub/");
  EXPECT_EQ(Names(c.ListDir("/", clients::LIST_FILES)), "top.csv");
  auto x = c.ListDir("a", 0);
  ASSERT_EQ(x.size(), 1u);
  EXPECT_EQ(x[0].Size, 5);
  EXPECT_NE(x[0].TimeStamp, TimePoint{});
  // Recursive: folders only where a marker exists; the versions folder is listed like the rest.
  EXPECT_EQ(Names(c.ListDirR("/", 0)), "a/ a/.ver/x.1 a/x b/d.csv sub/b.csv top.csv");
  EXPECT_EQ(Names(c.ListDirR("b", clients::LIST_DIRS)), "");
  EXPECT_EQ(Names(c.ListFiles("/", "")), "top.csv");
  EXPECT_EQ(Names(c.ListFiles("/", "*")), "top.csv");
  EXPECT_EQ(Names(c.ListFiles("/", "[")), "");
  EXPECT_EQ(Names(c.ListFilesR("/", "*.csv")), "b/d.csv sub/b.csv top.csv");
  // Stat: always a file; nothing for a folder without marker, with only a trace line.
  auto st = c.Stat("/a/x");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Name, "x");
  EXPECT_EQ(st->Type, "FILE");
  EXPECT_EQ(st->Size, 5);
  EXPECT_FALSE(c.Stat("b"));
  EXPECT_TRUE(log.Has("trace " + client + ".Stat: " + statText + "b: ")) << log.All();
  auto marker = c.Stat("a/");
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->Name, "a");
  EXPECT_EQ(marker->Size, 0);
  EXPECT_EQ(log.All().find("error"), std::string::npos) << log.All();
}

// CheckEncryptionBothWays: with each algorithm, local/<name> goes up to enc/<name> sealed (get
// reads what the store holds) and comes back clear into down; a wrong key fails the download,
// logs "<client>.doActualDownload: download enc/<name> -> " and leaves the file as it was (and no
// ".tempfile" beside it). The key never reaches the log.
inline void CheckEncryptionBothWays(BlobCore& c, RecordingLogger& log, const std::string& local,
                                    const std::string& down, const std::string& name,
                                    const std::function<std::string(const std::string&)>& get,
                                    const std::string& client) {
  using utilz::testing::ReadFile;
  for (int64_t algo : {clients::OTFEAlgoAES256GCM, clients::OTFEAlgoOpenPGP}) {
    c.Options->OTFE = true;
    c.Options->OTFEAlgorithm = algo;
    c.Options->OTFEKey = "otfe-key-SECRET";
    c.Options->UploadPolicy = clients::AlwaysOverwrite;
    c.Options->DownloadPolicy = clients::AlwaysOverwrite;
    utilz::testing::WriteFile(local + "/" + name, "clear text");
    EXPECT_TRUE(c.Upload(local + "/" + name, "enc")) << log.All();
    EXPECT_NE(get("enc/" + name), "clear text");
    EXPECT_TRUE(c.Download("/enc/" + name, down)) << log.All();
    EXPECT_EQ(ReadFile(down + "/" + name), "clear text") << algo;
    // A wrong key fails the download and leaves the file as it was.
    c.Options->OTFEKey = "wrong";
    EXPECT_FALSE(c.Download("/enc/" + name, down));
    EXPECT_EQ(ReadFile(down + "/" + name), "clear text");
    EXPECT_FALSE(std::filesystem::exists(down + "/" + name + ".tempfile"));
    EXPECT_TRUE(log.Has("error " + client + ".doActualDownload: download enc/" + name + " -> ")) << log.All();
  }
  EXPECT_EQ(log.All().find("SECRET"), std::string::npos);
}

// CheckCutDownloadKeepsTheOldFile: a download of /big.bin through cut (a client whose connection
// the peer's proxy cuts part-way) fails, logs "<client>.doActualDownload: download big.bin -> ",
// and leaves local/big.bin as it was with nothing beside it.
inline void CheckCutDownloadKeepsTheOldFile(BlobCore& cut, RecordingLogger& log, const std::string& local,
                                            const std::string& client) {
  using utilz::testing::ReadFile;
  namespace fs = std::filesystem;
  utilz::testing::WriteFile(local + "/big.bin", "the old file");
  cut.Options->DownloadPolicy = clients::AlwaysOverwrite;
  EXPECT_FALSE(cut.Download("/big.bin", local));
  EXPECT_EQ(ReadFile(local + "/big.bin"), "the old file");
  EXPECT_TRUE(log.Has("error " + client + ".doActualDownload: download big.bin -> ")) << log.All();
  EXPECT_EQ(std::distance(fs::directory_iterator(local), fs::directory_iterator{}), 1);  // nothing beside it
}

}  // namespace vorn::azureclient::coretest
