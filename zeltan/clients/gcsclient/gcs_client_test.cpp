/*
 * Runs GCSClient against a fake store shared by the whole test run. The Configure and failing
 * Connect cases need no fake; the GCS fixture gives each of its tests a bucket of its own, with c
 * as the client under test and raw as a direct storage client that seeds and inspects the same
 * bucket, so stored results are not judged by the code being tested. Log lines are matched too,
 * which makes their wording part of the checked behaviour.
 */
#include "zeltan/clients/gcsclient/gcs_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cloud/gcs.h"
#include "tests/servers/servers.h"
#include "tests/support/temp_dir.h"
#include "utilz/test_util.h"
#include "vfsz/vfsz/helpers.h"
#include "zeltan/clients/azureclient/blob_core_testing.h"
#include "zeltan/clients/test_logger.h"

namespace vorn::gcsclient {
namespace {

namespace fs = std::filesystem;
namespace ts = testservers;
namespace gcs = cloud::gcs;
using azureclient::coretest::Names;
using clients::testing::RecordingLogger;
using utilz::testing::ReadFile;
using utilz::testing::WriteFile;

// Limits how many fixture tests one process can run: each takes a bucket and none is handed back.
constexpr int kBuckets = 12;
ts::GCSFake* gFake = nullptr;
std::string gWhy;
int gNext = 0;

// Starts the fake with buckets b0 to b11 before the first test and owns it. gFake only borrows the
// pointer; it is null when the start failed, and gWhy then carries the reason.
class Peers : public ::testing::Environment {
 public:
  void SetUp() override {
    std::vector<std::string> b;
    for (int i = 0; i < kBuckets; ++i) b.push_back("b" + std::to_string(i));
    fake_ = ts::StartGCSFake(b, &gWhy);
    gFake = fake_.get();
  }
  void TearDown() override { fake_.reset(); }

 private:
  std::unique_ptr<ts::GCSFake> fake_;
};
// Registered during static initialization, ahead of the test run; googletest takes ownership of
// the object.
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new Peers);

TEST(GCSConfigure, UrlsAndPayloads) {
  struct Case {
    std::string url, payload, bucket, path;
  };
  // BucketPath is preset to "/kept", so a row expecting "/kept" shows that neither the URL nor the
  // payload supplied a path. Rows with both sources show the payload winning, and the undecodable
  // payload leaves what the URL set.
  for (const auto& c :
       std::vector<Case>{{"gcs://bucket/in", "", "bucket", "/in"},
                         {"gcs://bucket/", "", "bucket", "/kept"},
                         {"GCS://user@bucket/a/../b?x=1#f", "", "bucket", "/b"},
                         {"gs://bucket/in", "", "", "/kept"},
                         {"gs://bucket", R"({"bucket_name":"pb"})", "pb", "/kept"},
                         {"gcs://bucket", R"({"bucket_name":"other","bucket_path":"/bp"})", "other", "/bp"},
                         {"gcs://bucket", R"({"bucket_name":""})", "bucket", "/kept"},
                         {"gcs://bucket", "{not json", "bucket", "/kept"}}) {
    GCSClient g(nullptr);
    g.BucketPath = "/kept";
    g.Configure(c.url, c.payload);
    EXPECT_EQ(g.Bucket, c.bucket) << c.url << " " << c.payload;
    EXPECT_EQ(g.BucketPath, c.path) << c.url << " " << c.payload;
  }
  GCSClient g(nullptr);
  // The "gs" URL contributes nothing, so every value checked below comes from the payload.
  g.Configure("gs://x", R"({"project_id":"p1","credentials_file":"/c.json","encryption_pass":"e",)"
                        R"("upload_concurrency":3,"stop_on_error":true})");
  EXPECT_EQ(g.ProjectID, "p1");
  EXPECT_EQ(g.CredentialsFile, "/c.json");
  EXPECT_EQ(g.EncryptionPass, "e");
  EXPECT_TRUE(g.Options->StopOnTransferError);
  g.Configure("gs://x");  // an empty payload still resets the unconditional options
  EXPECT_FALSE(g.Options->StopOnTransferError);
}

// Walks through Connect's failures in the order it meets them: no bucket, an unreadable
// credentials file, then credentials the storage client refuses. The client therefore stays
// unconnected for the operations that follow.
TEST(GCSConnect, StatesAndTexts) {
  auto log = std::make_shared<RecordingLogger>();
  GCSClient g(log);
  EXPECT_FALSE(g.Connect());
  EXPECT_TRUE(log->Has("error GCSClient.Connect: Bucket is empty"));
  g.Bucket = "b";
  g.CredentialsFile = "/nonexistent/key.json";
  EXPECT_FALSE(g.Connect());
  EXPECT_TRUE(log->Has("error GCSClient.Connect: NewClient: ")) << log->All();
  testsupport::TempDir d;
  // This file can be read, so the failure now comes from creating the storage client and not from
  // loading the file.
  WriteFile(d.path() + "/bad.json", R"({"type":"authorized_user"})");
  g.CredentialsFile = d.path() + "/bad.json";
  EXPECT_FALSE(g.Connect());
  EXPECT_TRUE(log->Has("NewClient: google: unsupported credentials type")) << log->All();
  // Not connected: every operation says so under its own name.
  EXPECT_TRUE(g.ListFilesR("/", "*").empty());
  EXPECT_FALSE(g.RenDir("a", "b"));
  EXPECT_FALSE(g.Download("/x", d.path()));
  EXPECT_FALSE(g.UploadWithPath("/nonexistent", "/", 1));
  // ListFilesR and UploadWithPath are expected under ListDirR and Upload, the names the core logs
  // for them.
  for (const char* fn : {"ListDirR", "RenDir", "Download", "Upload"})
    EXPECT_TRUE(log->Has(std::string("error GCSClient.") + fn + ": not connected")) << fn;
  // With no storage client held, Close has nothing to release and succeeds however often it is
  // called.
  EXPECT_TRUE(g.Close());
  EXPECT_TRUE(g.Close());
}

class GCS : public ::testing::Test {
 protected:
  // Without the fake a test is skipped, unless PeersRequired demands it and turns the absence into
  // a failure. The bucket index is checked before use because the fake has no bucket b12.
  void SetUp() override {
    if (!gFake) {
      if (ts::PeersRequired()) FAIL() << gWhy;
      GTEST_SKIP() << "GCS fake unavailable: " << gWhy;
    }
    ASSERT_LT(gNext, kBuckets) << "more tests than buckets";
    bucket = "b" + std::to_string(gNext++);
    log = std::make_shared<RecordingLogger>();
    c = client(gFake->endpoint());
    // raw gets the credentials as JSON text, whereas c gets a file path, so Connect's reading of
    // the file is exercised as well.
    auto r = gcs::Client::New({gFake->credentialsJSON, gFake->endpoint(), "", {}});
    ASSERT_TRUE(r);
    raw = *r;
  }
  std::unique_ptr<GCSClient> client(const std::string& endpoint) {
    auto g = std::make_unique<GCSClient>(log);
    g->Configure("gcs://" + bucket, R"({"credentials_file":")" + gFake->dir.path() + R"(/credentials.json"})");
    // Must precede Connect, which is where the endpoint is taken over.
    g->SetEndpoint(endpoint);
    EXPECT_TRUE(g->Connect());
    EXPECT_TRUE(log->Has("info GCSClient.Connect: GCS client ready, bucket=" + bucket));
    return g;
  }
  // A failed ASSERT leaves only this helper; the calling test is marked as failed but carries on.
  void put(const std::string& name, const std::string& body) {
    vfsz::StringReader r(body);
    ASSERT_TRUE(raw->Write(Background(), bucket, name, r, {})) << name;
  }
  // "ERR" keeps a missing object apart from an empty one, which reads as "".
  std::string get(const std::string& name) {
    vfsz::StringWriter w;
    auto n = raw->Read(Background(), bucket, name, 0, "", w, nullptr);
    return n ? w.out : "ERR";
  }
  // Follows the page tokens to the end and joins the names with spaces. A listing error returns
  // its text instead, so a comparison with expected names fails and shows the cause.
  std::string objects(const std::string& prefix = "") {
    std::string out;
    gcs::ListQuery q;
    q.prefix = prefix;
    do {
      auto p = raw->List(Background(), bucket, q);
      if (!p) return p.error().Message();
      for (auto& o : p->items) out += (out.empty() ? "" : " ") + o.name;
      q.pageToken = p->nextPageToken;
    } while (!q.pageToken.empty());
    return out;
  }

  std::string bucket;
  std::shared_ptr<RecordingLogger> log;
  std::unique_ptr<GCSClient> c;
  std::shared_ptr<gcs::Client> raw;
  testsupport::TempDir local;
};

TEST_F(GCS, ListingsOrderAndFolders) {
  for (const char* k : {"f/", "f/b", "f/c", "f/a/x", "f/.ver/b.1", "top.csv"})
    put(k, std::string_view(k).ends_with("/") ? "" : "123");
  // Within a page the files come before the folders.
  EXPECT_EQ(Names(c->ListDir("f", 0)), "b c a/");
  EXPECT_EQ(Names(c->ListDir("/", 0)), "top.csv f/");
  EXPECT_EQ(Names(c->ListDir("f", clients::LIST_DIRS)), "a/");
  // The recursive listing includes the .ver entry that the one-level listing leaves out; the
  // folder marker "f/" appears in neither.
  EXPECT_EQ(Names(c->ListDirR("f", 0)), ".ver/b.1 a/x b c");
  EXPECT_EQ(Names(c->ListFilesR("/", "[bc]")), "f/b f/c");
  auto st = c->Stat("/f/b");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Size, 3);
  EXPECT_NE(st->TimeStamp, TimePoint{});
  // "f/a" is only a prefix of "f/a/x"; no object has that name, so there are no attributes to
  // return.
  EXPECT_FALSE(c->Stat("f/a"));
  EXPECT_TRUE(log->Has("trace GCSClient.Stat: Attrs f/a: ")) << log->All();
  // Folder and object operations.
  EXPECT_TRUE(c->MakeDir("/"));
  EXPECT_TRUE(c->MakeDir("m/n"));
  // MakeDir stores an empty object named "m/n/"; if it were missing, this would read "ERR". DelDir
  // removes it, which is why the second DelDir fails.
  EXPECT_EQ(get("m/n/"), "");
  EXPECT_TRUE(c->DelDir("m/n"));
  EXPECT_FALSE(c->DelDir("m/n"));
  EXPECT_TRUE(log->Has("error GCSClient.DelDir: Delete m/n/: ")) << log->All();
  EXPECT_TRUE(c->Rename("top.csv", "f/top.csv"));
  EXPECT_FALSE(c->Rename("top.csv", "x"));
  EXPECT_TRUE(log->Has("error GCSClient.Rename: copy top.csv -> x failed"));
  EXPECT_TRUE(c->RenDir("f", "g/f"));
  // The folder marker and the .ver entry move along with the files. Names come in byte order, so
  // ".ver" precedes "a".
  EXPECT_EQ(objects(), "g/f/ g/f/.ver/b.1 g/f/a/x g/f/b g/f/c g/f/top.csv");
  EXPECT_EQ(get("g/f/b"), "123");
  EXPECT_TRUE(c->DelTree("/"));
  EXPECT_EQ(objects(), "");
}

TEST_F(GCS, DownloadShapesAndLogLines) {
  // Each body is the object's own key, so the content of a copy tells which object it came from.
  for (const char* k : {"in/", "in/a.csv", "in/sub/b.csv", "in/sub/c.txt", "x.csv"}) put(k, k);
  azureclient::coretest::CheckDownloadShapes(*c, *log,
                                             {{"*.csv", false, 0, false, {}},
                                              {"/*.csv", false, 0, false, {"x.csv"}},
                                              {"/in/*.csv", false, 0, false, {"a.csv"}},
                                              {"/in/*.csv", true, 0, false, {"a.csv", "b.csv"}},
                                              {"/in/*", true, 0, true, {"a.csv", "sub/b.csv", "sub/c.txt"}},
                                              {"/in/*", true, 1, true, {"a.csv", "b.csv", "c.txt"}}},
                                             true);
  const std::string L = local.path();
  EXPECT_TRUE(c->Download("/in/a.csv", L));
  EXPECT_TRUE(log->Has("debug GCSClient.doActualDownload: downloaded gs://" + bucket + "/in/a.csv -> " + L + "/a.csv"))
      << log->All();
  EXPECT_TRUE(c->Upload(L + "/a.csv", "/in/up"));
  EXPECT_TRUE(log->Has("debug GCSClient.doActualUpload: uploaded " + L + "/a.csv -> gs://" + bucket + "/in/up/a.csv"))
      << log->All();
  // The body still names "in/a.csv", proving that the upload sent the file downloaded just before.
  EXPECT_EQ(get("in/up/a.csv"), "in/a.csv");
}

TEST_F(GCS, TransfersWithVersionsTempNamesAndEncryption) {
  const std::string L = local.path();
  c->Options->UploadPolicy = clients::AlwaysOverwrite;
  c->Options->VersionedUpload = true;
  c->Options->UploadWithTempName = true;
  c->Options->VersionsToKeepRemote = 2;
  // Uploads v1 to v4 under one name. Each upload after the first turns the previous content into a
  // version, and with two to keep, v1 is dropped while v2 and v3 remain beside the current v4.
  for (int i = 1; i <= 4; ++i) {
    if (i > 1) ::sleep(1);  // distinct stamps and store times
    WriteFile(L + "/a.txt", "v" + std::to_string(i));
    ASSERT_TRUE(c->Upload(L + "/a.txt", "")) << log->All();
  }
  // A root key keeps its versions under "./.ver"; the two newest are kept.
  EXPECT_EQ(get("a.txt"), "v4");
  std::vector<std::string> kept;
  // The "./" belongs to the key itself, since object keys are not resolved like paths.
  for (auto& k : c->ListDirR("./.ver", 0)) kept.push_back(get("./.ver/" + k.Name));
  EXPECT_EQ(kept, (std::vector<std::string>{"v2", "v3"})) << objects();
  // No temporary upload name may be left in the bucket.
  EXPECT_EQ(objects().find(".tempfile"), std::string::npos);

  // On-the-fly encryption both ways; a wrong key leaves the local file as it was.
  testsupport::TempDir d;
  c->Options->DownloadWithTempName = true;
  azureclient::coretest::CheckEncryptionBothWays(
      *c, *log, L, d.path(), "p.txt", [&](const std::string& k) { return get(k); }, "GCSClient");
  EXPECT_EQ(log->All().find("PRIVATE KEY"), std::string::npos);
  // Delete-source after a download removes the object.
  c->Options->OTFE = false;
  c->Options->DeleteSourceAfterDownload = true;
  EXPECT_TRUE(c->Download("/a.txt", d.path()));
  EXPECT_EQ(ReadFile(d.path() + "/a.txt"), "v4");
  // "ERR" means the source object is gone, after the line above confirmed that its content arrived
  // locally.
  EXPECT_EQ(get("a.txt"), "ERR");
}

TEST_F(GCS, CutDownloadKeepsTheOldFile) {
  // 6 MiB, well above the 1 MiB given to the proxy below. It is stored through raw, which talks to
  // the fake directly, so only the download passes through the proxy.
  put("big.bin", std::string(6 << 20, 'g'));
  std::string why;
  auto proxy = ts::StartCutProxy(gFake->port, 1 << 20, 0, &why);
  if (!proxy) {
    if (ts::PeersRequired()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  auto cut = client("http://127.0.0.1:" + std::to_string(proxy->port));
  azureclient::coretest::CheckCutDownloadKeepsTheOldFile(*cut, *log, local.path(), "GCSClient");
}

// The fake refuses to delete "nodel.txt" objects. RenDir has copied both files by then, so the
// refused one ends up under src and dst while ok.txt has moved completely.
TEST_F(GCS, RenDirFailsWhenASourceStays) {
  put("src/nodel.txt", "x");
  put("src/ok.txt", "y");
  EXPECT_FALSE(c->RenDir("src", "dst"));
  EXPECT_TRUE(log->Has("error GCSClient.RenDir: delete src/nodel.txt: ")) << log->All();
  EXPECT_EQ(objects(), "dst/nodel.txt dst/ok.txt src/nodel.txt");
  // DelTree goes on after a failed delete and answers false.
  EXPECT_FALSE(c->DelTree("/"));
  EXPECT_TRUE(log->Has("error GCSClient.DelTree: Delete dst/nodel.txt: ")) << log->All();
  // dst/ok.txt is gone although the delete of dst/nodel.txt before it failed.
  EXPECT_EQ(objects(), "dst/nodel.txt src/nodel.txt");
}

}  // namespace
}  // namespace vorn::gcsclient
