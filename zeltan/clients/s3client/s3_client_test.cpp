/*
 * Runs the S3 client against a local s3rver, with a cutting proxy and a recording server for cases
 * that s3rver cannot show. One server is started for the whole run with a fixed set of buckets,
 * and each fixture test takes the next bucket, so tests do not see each other's objects. The
 * fixture holds the client under test and a second, lower-level client that seeds and inspects the
 * store without going through the code being tested. Checks shared with the other object stores
 * come from coretest.
 */
#include "zeltan/clients/s3client/s3_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cloud/s3.h"
#include "tests/servers/servers.h"
#include "tests/support/temp_dir.h"
#include "utilz/test_util.h"
#include "vfsz/vfsz/helpers.h"
#include "zeltan/clients/azureclient/blob_core_testing.h"
#include "zeltan/clients/test_logger.h"

namespace vorn::s3client {
namespace {

namespace fs = std::filesystem;
namespace ts = testservers;
using azureclient::coretest::Names;
using clients::testing::RecordingLogger;
using utilz::testing::ReadFile;
using utilz::testing::WriteFile;

// Buckets are created when the server starts, so this must be at least the number of tests that
// use the S3 fixture; SetUp checks it.
constexpr int kBuckets = 16;
// Borrowed from Peers, which owns the server. It stays null when the server could not be started,
// and gWhy then holds the reason.
ts::S3rver* gS3 = nullptr;
std::string gWhy;
// Index of the next unused bucket. It only grows, so a bucket is not handed out twice in one run.
int gNext = 0;

// Starts the server before the first test and stops it after the last, which saves a start for
// each test.
class Peers : public ::testing::Environment {
 public:
  void SetUp() override {
    std::vector<std::string> b;
    for (int i = 0; i < kBuckets; ++i) b.push_back("b" + std::to_string(i));
    s3_ = ts::StartS3rver(b, &gWhy);
    gS3 = s3_.get();
  }
  void TearDown() override { s3_.reset(); }

 private:
  std::unique_ptr<ts::S3rver> s3_;
};
// Runs during static initialization, so the environment is registered before the tests start.
// GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new Peers);

// Fixes how paths become keys. An object key loses its leading slashes and a folder key also ends
// in a slash, except for the root, which is empty.
TEST(S3Keys, Forms) {
  struct Case {
    std::string in, obj, dir, parent;
  };
  // Object and folder keys keep ".." as it stands, but the parent is worked out on the cleaned
  // path: "a/../b" cleans to "b", whose parent is ".". A trailing slash counts as a level, so the
  // parent of "a/b/" is "a/b".
  for (const auto& c : std::vector<Case>{{"", "", "", "."},
                                         {"/", "", "", "/"},
                                         {"//", "", "", "/"},
                                         {"/a/b", "a/b", "a/b/", "/a"},
                                         {"a/b/", "a/b/", "a/b/", "a/b"},
                                         {".", ".", "./", "."},
                                         {"a/../b", "a/../b", "a/../b/", "."}}) {
    EXPECT_EQ(ObjKey(c.in), c.obj) << c.in;
    EXPECT_EQ(DirKey(c.in), c.dir) << c.in;
    EXPECT_EQ(ParentKey(c.in), c.parent) << c.in;
  }
  EXPECT_EQ(JoinKey({"/in", "x.csv"}), "in/x.csv");
  EXPECT_EQ(JoinKey({"", "x.csv"}), "x.csv");
  EXPECT_EQ(JoinKey({"in/", "/x.csv"}), "in/x.csv");
  // The dot is kept, so the versions of a key at the root lie under "./.ver"; the recorder test at
  // the end relies on this form.
  EXPECT_EQ(JoinKey({".", ".ver"}), "./.ver");
}

// Checks which source wins for each setting and that bad input leaves the rest of the settings
// usable.
TEST(S3Configure, UrlsAndPayloads) {
  struct Case {
    std::string url, payload, bucket, region, endpoint;
    bool pathStyle;
  };
  // The second row shows that the scheme is matched in any case, the user part is dropped, the
  // port stays in the bucket name and "TRUE" does not switch path style on. In the azblob row the
  // URL is ignored, yet its payload still sets the endpoint.
  for (const auto& c : std::vector<Case>{
           {"s3://bkt?region=eu-west-1&endpoint=http://h:1&pathStyle=true", "", "bkt", "eu-west-1", "http://h:1", true},
           {"S3://user@bkt:9000/path?pathStyle=TRUE", "", "bkt:9000", "", "", false},
           {"s3://bkt?region=eu-west-1", R"({"region":"us-west-2"})", "bkt", "us-west-2", "", false},
           {"s3://bkt?region=eu-west-1", R"({"region":""})", "bkt", "eu-west-1", "", false},
           {"s3://bkt?region=eu-west-1", "{not json", "bkt", "eu-west-1", "", false},
           {"azblob://other?region=x", R"({"endpoint":"http://e"})", "", "", "http://e", false},
           {"::bad", "", "", "", "", false}}) {
    // Configure writes no log line, so a null logger is enough here.
    S3Client s(nullptr);
    s.Configure(c.url, c.payload);
    EXPECT_EQ(s.Bucket, c.bucket) << c.url;
    EXPECT_EQ(s.Region, c.region) << c.url << " " << c.payload;
    EXPECT_EQ(s.Endpoint, c.endpoint) << c.url;
    EXPECT_EQ(s.UsePathStyle, c.pathStyle) << c.url;
  }
  S3Client s(nullptr);
  // The payload mixes S3 keys with shared ones, to show that both decoders read their part of the
  // same text and are not disturbed by the other's keys.
  s.Configure("s3://b", R"({"access_key":"AK","access_secret":"SK","encryption_pass":"p","insecure":true,)"
                        R"("upload_concurrency":9,"stop_on_error":true,"versions_to_keep_remote":7})");
  EXPECT_EQ(s.AccessKey, "AK");
  EXPECT_EQ(s.SecretKey, "SK");
  EXPECT_EQ(s.EncryptionPass, "p");
  EXPECT_TRUE(s.Options->StopOnTransferError);
  EXPECT_EQ(s.Options->VersionsToKeepRemote, 7);
  // A URL alone applies an empty payload: the unconditional options go back.
  s.Configure("s3://b");
  EXPECT_FALSE(s.Options->StopOnTransferError);
  // Credentials behave differently from options: a missing key leaves the earlier value in place.
  EXPECT_EQ(s.AccessKey, "AK");
}

// Walks one object through its states: not configured, connected to an address that does not
// answer, and closed.
TEST(S3Connect, StatesAndTexts) {
  auto log = std::make_shared<RecordingLogger>();
  S3Client s(log);
  EXPECT_FALSE(s.Connect());
  EXPECT_TRUE(log->Has("error S3Client.Connect: Bucket is empty")) << log->All();
  // Nothing is connected: every operation says so and fails.
  EXPECT_TRUE(s.ListDir("/", 0).empty());
  EXPECT_FALSE(s.MakeDir("a"));
  EXPECT_FALSE(s.Stat("a"));
  EXPECT_FALSE(s.Download("/x", "/tmp"));
  EXPECT_FALSE(s.Upload("/nonexistent", "/"));
  for (const char* fn : {"ListDir", "MakeDir", "Stat", "Download", "Upload"})
    EXPECT_TRUE(log->Has(std::string("error S3Client.") + fn + ": not connected")) << fn;
  // Connect sends no request: an unreachable endpoint and wrong keys still connect.
  s.Configure("s3://bkt?endpoint=http://127.0.0.1:1&pathStyle=true",
              R"({"access_key":"AK","access_secret":"TOPSECRET"})");
  // Port 1 is expected to refuse connections, so the failure must wait for the first request, made
  // by MakeDir below.
  EXPECT_TRUE(s.Connect());
  EXPECT_TRUE(log->Has("info S3Client.Connect: S3 client ready, bucket=bkt"));
  EXPECT_FALSE(s.MakeDir("a"));
  EXPECT_TRUE(log->Has("error S3Client.MakeDir: PutObject a/: ")) << log->All();
  EXPECT_TRUE(s.Close());
  // The second Close finds no client and must still succeed.
  EXPECT_TRUE(s.Close());
  EXPECT_FALSE(s.Delete("a"));
  // Checked last, so that the lines of the failed request and of the call after Close are covered
  // too.
  EXPECT_EQ(log->All().find("TOPSECRET"), std::string::npos);
}

// Base of the tests that need the real server: c is the client under test, raw talks to the same
// bucket directly, and log records what c reports.
class S3 : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing server skips the test, unless the environment requires the peers; then it is a
    // failure that gives the reason.
    if (!gS3) {
      if (ts::PeersRequired()) FAIL() << gWhy;
      GTEST_SKIP() << "s3rver unavailable: " << gWhy;
    }
    ASSERT_LT(gNext, kBuckets) << "more tests than buckets";
    // A fresh bucket for each test starts empty, so no test has to clean up.
    bucket = "b" + std::to_string(gNext++);
    log = std::make_shared<RecordingLogger>();
    c = client(gS3->endpoint());
    cloud::s3::Config cfg;
    cfg.endpoint = gS3->endpoint();
    cfg.pathStyle = true;
    cfg.creds = {"S3RVER", "S3RVER", ""};
    raw = std::make_unique<cloud::s3::S3Client>(cfg, cloud::SharedClient({}));
  }
  // The endpoint is a parameter so that a test can reach the same bucket through a proxy.
  std::unique_ptr<S3Client> client(const std::string& endpoint) {
    auto s = std::make_unique<S3Client>(log);
    s->Configure("s3://" + bucket + "?pathStyle=true&endpoint=" + endpoint,
                 R"({"access_key":"S3RVER","access_secret":"S3RVER"})");
    EXPECT_TRUE(s->Connect());
    return s;
  }
  // The Error converts to true on failure, hence ASSERT_FALSE. A failed assertion leaves only this
  // helper; the calling test goes on, marked as failed.
  void put(const std::string& key, const std::string& body) {
    ASSERT_FALSE(raw->PutObject(Background(), bucket, key, body, {})) << key;
  }
  // Gives "ERR" when the object cannot be read, so a missing object differs from an empty one.
  std::string get(const std::string& key) {
    vfsz::StringWriter w;
    auto n = raw->GetObject(Background(), bucket, key, 0, -1, {}, w);
    return n ? w.out : "ERR";
  }
  // Follows the page tokens until an empty one comes back and joins the keys with spaces, in the
  // order of the store. An error comes back as its text, which then shows in the failed
  // comparison.
  std::string keys(const std::string& prefix = "") {
    std::string out, token;
    do {
      auto p = raw->ListObjectsV2(Background(), bucket, prefix, "", 0, token);
      if (!p) return p.error().Message();
      for (auto& o : p->contents) out += (out.empty() ? "" : " ") + o.key;
      token = p->nextToken;
    } while (!token.empty());
    return out;
  }

  std::string bucket;
  std::shared_ptr<RecordingLogger> log;
  std::unique_ptr<S3Client> c;
  std::unique_ptr<cloud::s3::S3Client> raw;
  testsupport::TempDir local;
};

TEST_F(S3, ListingsAndMarkers) {
  // The check is shared between the stores, so seeding is passed in as a callback, along with the
  // client name and the request text expected in the log.
  azureclient::coretest::CheckListingsAndMarkers(
      *c, *log, [&](const std::string& k, const std::string& b) { put(k, b); }, "S3Client", "HeadObject ");
}

// Follows one bucket through a series of operations; each step builds on the keys that the one
// before left.
TEST_F(S3, FolderAndObjectOperations) {
  // The root needs no marker: the call succeeds, but the listing below shows just the marker of
  // a/b.
  EXPECT_TRUE(c->MakeDir("/"));
  EXPECT_TRUE(c->MakeDir("a/b"));
  EXPECT_EQ(keys(), "a/b/");
  put("a/b/f", "1");
  // DelDir removes the marker and not the contents, so a/b/f stays and the folder is still visible
  // through it. A missing folder counts as deleted.
  EXPECT_TRUE(c->DelDir("a/b"));
  EXPECT_TRUE(c->DelDir("missing"));
  EXPECT_EQ(Names(c->ListDir("a", 0)), "b/");  // still listed through its object
  EXPECT_TRUE(c->Rename("a/b/f", "g"));
  EXPECT_EQ(keys(), "g");
  // Deleting a missing object succeeds, as S3 deletes do. Renaming one has to fail, since the copy
  // finds no source.
  EXPECT_TRUE(c->Delete("never"));
  EXPECT_FALSE(c->Rename("never", "x"));
  EXPECT_TRUE(log->Has("error S3Client.Rename: CopyObject never -> x: ")) << log->All();
  for (const char* k : {"d/", "d/1", "d/e/2"}) put(k, "z");
  EXPECT_TRUE(c->RenDir("/d", "n/d"));
  EXPECT_EQ(keys(), "g n/d/ n/d/1 n/d/e/2");
  // A destination inside the source moves each object once.
  EXPECT_TRUE(c->RenDir("n", "n/inner"));
  // The new keys begin with "n/" as well, so a move that met its own results would give
  // n/inner/inner. n/d/1 must end as n/inner/d/1.
  EXPECT_EQ(keys(), "g n/inner/d/ n/inner/d/1 n/inner/d/e/2");
  EXPECT_TRUE(c->DelTree("n/inner/d"));
  EXPECT_EQ(keys(), "g");
  // The root as a tree stands for the whole bucket, including the object g that lies in no folder.
  EXPECT_TRUE(c->DelTree("/"));
  EXPECT_EQ(keys(), "");
}

// A download shape: pattern, recursive, strip, keep path, and the files that arrive.
TEST_F(S3, DownloadShapes) {
  // The body of each object is its own key, so a downloaded file shows which object it came from.
  // The two keys that end in a slash are folder markers and must not arrive as files.
  for (const char* k : {"in/", "in/a.csv", "in/a/b/c.txt", "in/a/d.csv", "x.csv", "in/a/b/"}) put(k, k);
  // Without its leading slash, "x.csv" matches nothing. Stripping counts folders below the fixed
  // part of the pattern: a/b/c.txt with 1 becomes b/c.txt, while 3 is more than its depth and
  // leaves the path whole.
  azureclient::coretest::CheckDownloadShapes(*c, *log,
                                             {{"x.csv", false, 0, false, {}},
                                              {"/x.csv", false, 0, false, {"x.csv"}},
                                              {"/in/*.csv", false, 0, false, {"a.csv"}},
                                              {"/in/*.csv", true, 0, false, {"a.csv", "d.csv"}},
                                              {"/in/*", true, 1, true, {"a.csv", "b/c.txt", "d.csv"}},
                                              {"/in/*", true, 3, true, {"a.csv", "a/b/c.txt", "a/d.csv"}},
                                              {"/in/*", false, 0, true, {"a.csv"}},
                                              {"/none*", true, 0, false, {}}},
                                             true);
  testsupport::TempDir d;
  // The recursive form without paths puts files from different folders side by side in the target.
  EXPECT_TRUE(c->DownloadR("/in/*.csv", d.path()));
  EXPECT_EQ(ReadFile(d.path() + "/a.csv"), "in/a.csv");
  EXPECT_TRUE(
      log->Has("debug S3Client.doActualDownload: downloaded s3://" + bucket + "/in/a.csv -> " + d.path() + "/a.csv"))
      << log->All();
}

TEST_F(S3, DownloadPoliciesTempNameAndOutsideKeys) {
  put("in/f.txt", "remote");
  // The backslashes are ordinary characters in a key, but the client must treat them as separators
  // when it judges where the file would land.
  put("in/..\\..\\evil.txt", "evil");
  const std::string L = local.path() + "/dl";
  fs::create_directories(L);
  WriteFile(L + "/f.txt", "local!");  // same size
  // "remote" and "local!" both have 6 bytes, so a policy that compares sizes skips the download,
  // and the unchanged text proves it.
  c->Options->DownloadPolicy = clients::OverwriteIfDiffSize;
  EXPECT_TRUE(c->Download("/in/f.txt", L));
  EXPECT_EQ(ReadFile(L + "/f.txt"), "local!");
  EXPECT_TRUE(log->Has("skip (overwrite policy): " + L + "/f.txt"));
  c->Options->DownloadPolicy = clients::AlwaysOverwrite;
  // The options are switched on together, because they have to work in order within one download:
  // temporary file, backup of the old file, rename, then removal of the source.
  c->Options->DownloadWithTempName = true;
  c->Options->VersionedDownload = true;
  c->Options->DeleteSourceAfterDownload = true;
  c->Options->AdjustTimeOnDownload = true;
  EXPECT_TRUE(c->Download("/in/f.txt", L));
  EXPECT_EQ(ReadFile(L + "/f.txt"), "remote");
  EXPECT_FALSE(fs::exists(L + "/f.txt.tempfile"));
  // The one backup is the "local!" file that the download replaced.
  EXPECT_EQ(std::distance(fs::directory_iterator(L + "/.ver"), fs::directory_iterator{}), 1);
  EXPECT_EQ(keys("in/f"), "");  // the source went
  // The store's time is given to the file (the store gives whole seconds).
  struct stat st {};
  ASSERT_EQ(::stat((L + "/f.txt").c_str(), &st), 0);
  EXPECT_LT(std::abs(static_cast<long>(st.st_mtime - ::time(nullptr))), 600);
  // A key leading outside the local folder is not downloaded and fails the call.
  EXPECT_FALSE(c->DownloadWithPath("/in/*", L, 0));
  // The download above removed in/f.txt from the store, so the key with the backslashes is the one
  // object left to match, and the failure comes from it.
  EXPECT_TRUE(log->Has("target outside the local folder")) << log->All();
  EXPECT_FALSE(fs::exists(local.path() + "/evil.txt"));
}

// Checks where files land for the different upload calls, then the order of backup, replacement
// and pruning when versions are on.
TEST_F(S3, UploadShapesVersionsAndTempName) {
  const std::string L = local.path();
  fs::create_directories(L + "/data/sub/x");
  WriteFile(L + "/data/sub/x/y.txt", "y");
  WriteFile(L + "/a.txt", "v1");
  EXPECT_TRUE(c->Upload(L + "/a.txt", "/"));
  // The form with paths keeps the name of the uploaded folder, giving out/sub/x/y.txt. The plain
  // recursive form below drops the folders and puts y.txt at the root.
  EXPECT_TRUE(c->UploadWithPathR(L + "/data/sub", "out", 0));
  EXPECT_TRUE(c->UploadR(L + "/data/sub", ""));
  EXPECT_TRUE(c->Upload(L + "/data/sub", "skipped"));  // folders are skipped without recursion
  EXPECT_EQ(keys(), "a.txt out/sub/x/y.txt y.txt");
  EXPECT_TRUE(log->Has("debug S3Client.doActualUpload: uploaded " + L + "/a.txt -> s3://" + bucket + "/a.txt"))
      << log->All();
  // A pattern without matches is not a failure; it is reported at info level.
  EXPECT_TRUE(c->Upload(L + "/nothing*", "/"));
  EXPECT_TRUE(log->Has("info S3Client.Upload: no local files matched: "));

  // Versions: with four present and three kept, the oldest goes; the temporary object is gone.
  c->Options->UploadPolicy = clients::AlwaysOverwrite;
  c->Options->VersionedUpload = true;
  c->Options->UploadWithTempName = true;
  // The first upload finds nothing to back up, and uploads 2 to 5 store v1 to v4 as versions. The
  // last one makes four, so v1 is removed and v2 to v4 remain.
  for (int i = 1; i <= 5; ++i) {
    WriteFile(L + "/a.txt", "v" + std::to_string(i));
    ASSERT_TRUE(c->Upload(L + "/a.txt", "in")) << log->All();
    if (i < 5) ::sleep(1);  // distinct stamps and store times
  }
  EXPECT_EQ(get("in/a.txt"), "v5");
  EXPECT_EQ(keys().find(".tempfile"), std::string::npos) << keys();
  std::vector<std::string> kept;
  // The listing gives names relative to the folder, so the prefix is put back to read each
  // version. Its order is expected to run from oldest to newest.
  for (auto& k : c->ListDirR("in/.ver", 0)) kept.push_back(get("in/.ver/" + k.Name));
  EXPECT_EQ(kept, (std::vector<std::string>{"v2", "v3", "v4"})) << keys();  // v1 pruned
  // A key in a folder backs up beside it.
  WriteFile(L + "/data/sub/x/y.txt", "y2");
  // Versioning is still on from above and out/sub/x/y.txt exists from the earlier upload, so this
  // call has something to back up.
  EXPECT_TRUE(c->UploadWithPathR(L + "/data/sub", "out", 0));
  EXPECT_NE(keys("out/sub/x/.ver/y.txt."), "") << keys();
  // Delete-source removes the local file after the upload.
  c->Options->DeleteSourceAfterUpload = true;
  WriteFile(L + "/gone.txt", "g");
  EXPECT_TRUE(c->Upload(L + "/gone.txt", "in"));
  EXPECT_FALSE(fs::exists(L + "/gone.txt"));
  EXPECT_EQ(get("in/gone.txt"), "g");
}

TEST_F(S3, EncryptionBothWaysAndMultipart) {
  const std::string L = local.path();
  // 20 MiB lies above the 16 MiB from which uploads are sent in parts, so this file takes the
  // multipart path.
  std::string big(20 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  WriteFile(L + "/big.bin", big);
  EXPECT_TRUE(c->Upload(L + "/big.bin", "mp")) << log->All();
  // Read back with one plain request of the raw client first, so a fault in the upload is told
  // apart from one in the download that follows.
  EXPECT_EQ(get("mp/big.bin"), big);
  testsupport::TempDir d;
  EXPECT_TRUE(c->Download("/mp/big.bin", d.path())) << log->All();
  EXPECT_EQ(ReadFile(d.path() + "/big.bin"), big);

  azureclient::coretest::CheckEncryptionBothWays(
      *c, *log, L, d.path(), "plain.txt", [&](const std::string& k) { return get(k); }, "S3Client");
}

TEST_F(S3, CutDownloadKeepsTheOldFile) {
  // The object is seeded directly, not through the proxy. Its 12 MiB are well above the 2 MiB
  // given to the proxy, so the transfer breaks before the object is complete.
  put("big.bin", std::string(12 << 20, 'b'));
  std::string why;
  auto proxy = ts::StartCutProxy(gS3->port, 2 << 20, 0, &why);
  if (!proxy) {
    if (ts::PeersRequired()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  // Uses the same bucket and log as c and differs only in its endpoint.
  auto cut = client("http://127.0.0.1:" + std::to_string(proxy->port));
  azureclient::coretest::CheckCutDownloadKeepsTheOldFile(*cut, *log, local.path(), "S3Client");
}

// Needs a store that refuses to delete one object, which the recording server does for nodel.txt.
TEST(S3Recorded, RenDirFailsWhenASourceStays) {
  std::string why;
  // The recorder is given the secret so that it can check the signature of the requests it
  // receives.
  auto rec = ts::StartS3Recorder("RSECRET", &why);
  if (!rec) {
    if (ts::PeersRequired()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  auto log = std::make_shared<RecordingLogger>();
  S3Client c(log);
  c.Configure("s3://rb?pathStyle=true&endpoint=" + rec->endpoint(), R"({"access_key":"AK","access_secret":"RSECRET"})");
  ASSERT_TRUE(c.Connect());
  testsupport::TempDir d;
  WriteFile(d.path() + "/nodel.txt", "x");
  WriteFile(d.path() + "/ok.txt", "y");
  ASSERT_TRUE(c.Upload(d.path() + "/*.txt", "src")) << log->All();
  // The copy of nodel.txt works but its delete does not, so the object exists in both places and
  // the call must report failure. ok.txt is still moved: one failed delete does not stop the rest.
  EXPECT_FALSE(c.RenDir("src", "dst"));
  EXPECT_TRUE(log->Has("error S3Client.RenDir: DeleteObject src/nodel.txt: ")) << log->All();
  EXPECT_EQ(Names(c.ListDirR("dst", 0)), "nodel.txt ok.txt");
  EXPECT_EQ(Names(c.ListDirR("src", 0)), "nodel.txt");
  // A root key keeps its versions under "./.ver" (this peer keeps keys exactly as sent).
  c.Options->UploadPolicy = clients::AlwaysOverwrite;
  c.Options->VersionedUpload = true;
  WriteFile(d.path() + "/a.txt", "v1");
  ASSERT_TRUE(c.Upload(d.path() + "/a.txt", "/"));
  EXPECT_EQ(Names(c.ListDirR("./.ver", 0)), "");  // nothing to back up yet
  WriteFile(d.path() + "/a.txt", "v2");
  ASSERT_TRUE(c.Upload(d.path() + "/a.txt", "/"));
  // The second upload finds the first a.txt in place and stores it as a version, so exactly one
  // must be listed.
  auto vers = c.ListDirR("./.ver", 0);
  ASSERT_EQ(vers.size(), 1u) << log->All();
  EXPECT_TRUE(clients::IsBackupName(vers[0].Name, "a.txt")) << vers[0].Name;
  // Every request was signed with the configured keys; the secret shows nowhere.
  EXPECT_EQ(rec->Requests().find("\"sigOK\": false"), std::string::npos);
  // The secret was used for signing throughout, and the failed delete above wrote an error line,
  // so this covers error texts too.
  EXPECT_EQ(log->All().find("RSECRET"), std::string::npos);
}

}  // namespace
}  // namespace vorn::s3client
