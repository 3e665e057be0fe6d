/*
 * Checks AzureClient in two ways: its configuration and connection states without the test server,
 * and its file operations against one Azurite server started for the whole run. Each server test
 * gets a fresh container, which it seeds and inspects mostly through a plain container client, so
 * the client under test is seldom the judge of its own results. Log lines are compared as text,
 * which makes level, method name and wording part of the tested behaviour. When the server cannot
 * be started, the tests that need it fail if peers are required and are skipped otherwise.
 */
#include "zeltan/clients/azureclient/azure_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cloud/azure.h"
#include "cloud/http.h"
#include "tests/servers/servers.h"
#include "tests/support/temp_dir.h"
#include "utilz/test_util.h"
#include "vfsz/vfsz/helpers.h"
#include "zeltan/clients/azureclient/blob_core_testing.h"
#include "zeltan/clients/test_logger.h"

namespace vorn::azureclient {
namespace {

namespace fs = std::filesystem;
namespace ts = testservers;
namespace azure = cloud::azure;
using clients::testing::RecordingLogger;
using coretest::Names;
using utilz::testing::ReadFile;
using utilz::testing::WriteFile;

// Borrowed from the Peers environment, which owns the server. Null means that the start failed,
// and gWhy then holds the reason that the fixture reports.
ts::Azurite* gAz = nullptr;
std::string gWhy;
// Numbers the containers, so that no test in a run sees the blobs of another.
int gNext = 0;

// Ties the server's lifetime to the test run: GoogleTest calls SetUp before the first test and
// TearDown after the last one. A failed start is not reported here; it only leaves gAz null, so
// the tests that need no server still run.
class Peers : public ::testing::Environment {
 public:
  void SetUp() override {
    az_ = ts::StartAzurite(&gWhy);
    gAz = az_.get();
  }
  void TearDown() override { az_.reset(); }

 private:
  std::unique_ptr<ts::Azurite> az_;
};
// GoogleTest takes ownership of the registered environment and deletes it, so nothing here may
// free it. Registration happens during static initialisation, before the tests run.
const auto* gEnv = ::testing::AddGlobalTestEnvironment(new Peers);

// Holds credentials only. Container and service must therefore come from the URL given to
// Configure, which is how the fixture's client() exercises the "container@host" form.
const std::string kKeyPayload =
    std::string(R"({"account_name":")") + ts::AzuriteAccount + R"(","account_key":")" + ts::AzuriteKey + R"("})";

TEST(AzureConfigure, UrlsAndPayloads) {
  struct Case {
    std::string url, payload, container, service, path;
  };
  // The rows fix who wins. A non-empty container_name in the payload beats the URL, an empty one
  // does not, and malformed JSON leaves the URL's values standing. With "@", the part before it is
  // the container and the part after it the service. The path is cleaned, so "/in/../out/" becomes
  // "/out". A foreign scheme contributes neither container nor path, and a port that is not a
  // number makes the whole URL count for nothing.
  for (const auto& c : std::vector<Case>{
           {"azblob://box/in", "", "box", "", "/in"},
           {"AZBLOB://box", "", "box", "", ""},
           {"azblob://box@svc:10000/in/../out/", "", "box", "svc:10000", "/out"},
           {"azblob://box?insecure=true", R"({"container_name":"other"})", "other", "", ""},
           {"azblob://box", R"({"container_name":"","endpoint":"https://e.example"})", "box", "https://e.example", ""},
           {"azblob://box", "{not json", "box", "", ""},
           {"s3://box/in", R"({"container_name":"pc"})", "pc", "", ""},
           {"azblob://h:port/x", "", "", "", ""}}) {
    // A new client for each row, because Configure keeps some earlier values and one row would
    // otherwise leak into the next.
    AzureClient a(nullptr);
    a.Configure(c.url, c.payload);
    EXPECT_EQ(a.Container, c.container) << c.url << " " << c.payload;
    EXPECT_EQ(a.ServiceURL, c.service) << c.url;
    EXPECT_EQ(a.ContainerPath, c.path) << c.url;
  }
  AzureClient a(nullptr);
  // One payload fills both the credentials on the client and the transfer switches in Options; the
  // number 2 for download_policy must come out as OverwriteIfDiffSize.
  a.Configure("azblob://box", R"({"account_name":"acct","account_key":"KEY","sas_token":"sv=1&sig=x",)"
                              R"("encryption_pass":"p","insecure":true,"upload_concurrency":9,"stop_on_error":true,)"
                              R"("download_policy":2})");
  EXPECT_EQ(a.AccountName, "acct");
  EXPECT_EQ(a.AccountKey, "KEY");
  EXPECT_EQ(a.SASToken, "sv=1&sig=x");
  EXPECT_EQ(a.EncryptionPass, "p");
  EXPECT_TRUE(a.Options->StopOnTransferError);
  EXPECT_EQ(a.Options->DownloadPolicy, clients::OverwriteIfDiffSize);
  // A URL alone applies an empty payload: the unconditional options go back.
  a.Configure("azblob://box");
  EXPECT_FALSE(a.Options->StopOnTransferError);
  EXPECT_EQ(a.Options->DownloadPolicy, clients::NeverOverwrite);
  // The credential survives the same call that reset the options: a payload without a key leaves
  // the earlier key in place.
  EXPECT_EQ(a.AccountKey, "KEY");
  // The service URL: the public endpoint by default, "https://" before an endpoint without scheme.
  EXPECT_EQ(a.EffectiveServiceURL(), "https://acct.blob.core.windows.net");
  a.ServiceURL = "svc:10000";
  EXPECT_EQ(a.EffectiveServiceURL(), "https://svc:10000");
  // An endpoint that already has a scheme is used unchanged, including plain http and the account
  // in its path.
  a.ServiceURL = "http://127.0.0.1:10000/acct";
  EXPECT_EQ(a.EffectiveServiceURL(), "http://127.0.0.1:10000/acct");
}

// Walks Connect through its checks in order, repairing one input at a time so that the next check
// is the one that fails: account name, container, key, then service URL.
TEST(AzureConnect, StatesAndTexts) {
  auto log = std::make_shared<RecordingLogger>();
  AzureClient a(log);
  a.ServiceURL = "https://127.0.0.1:1";
  // The container is empty as well at this point, but the account name is checked first and is the
  // one reported.
  EXPECT_FALSE(a.Connect());
  EXPECT_TRUE(log->Has("error AzureClient.Connect: AccountName is empty")) << log->All();
  a.AccountName = "acct";
  EXPECT_FALSE(a.Connect());
  EXPECT_TRUE(log->Has("error AzureClient.Connect: Container is empty"));
  a.Container = "box";
  // The asterisk is outside the base64 alphabet, so the key cannot be decoded. Its readable tail
  // is searched for in the log at the end of the test.
  a.AccountKey = "not*base64-TOPSECRET";
  EXPECT_FALSE(a.Connect());
  EXPECT_TRUE(log->Has("error AzureClient.Connect: NewSharedKeyCredential: ")) << log->All();
  a.ServiceURL = "ftp://host";
  // With the key emptied, the credential step no longer fails and the unsupported scheme is
  // reached.
  a.AccountKey = "";
  EXPECT_FALSE(a.Connect());
  EXPECT_TRUE(log->Has("error AzureClient.Connect: create client: ")) << log->All();
  // Nothing is connected: every operation says so and fails.
  EXPECT_TRUE(a.ListFiles("/", "*").empty());
  EXPECT_FALSE(a.MakeDir("a"));
  EXPECT_FALSE(a.Stat("a"));
  EXPECT_FALSE(a.DownloadWithPathR("/x", "/tmp", 1));
  EXPECT_FALSE(a.UploadR("/nonexistent", "/"));
  // The names are those of the methods that do the work, not of the ones called: ListFiles reports
  // as ListDir, DownloadWithPathR as Download and UploadR as Upload.
  for (const char* fn : {"ListDir", "MakeDir", "Stat", "Download", "Upload"})
    EXPECT_TRUE(log->Has(std::string("error AzureClient.") + fn + ": not connected")) << fn;
  // Connect sends no request: without a key and with an unreachable endpoint it still connects.
  a.ServiceURL = "127.0.0.1:1";
  EXPECT_TRUE(a.Connect());
  EXPECT_TRUE(log->Has("info AzureClient.Connect: Azure Blob client ready, container=box"));
  // The first real request goes out here, so the unreachable endpoint shows up in MakeDir rather
  // than in Connect. The logged name has the trailing slash of a folder marker.
  EXPECT_FALSE(a.MakeDir("a"));
  EXPECT_TRUE(log->Has("error AzureClient.MakeDir: create dir marker a/: ")) << log->All();
  // Close may be repeated and still answers true; afterwards the client is back in the unconnected
  // state.
  EXPECT_TRUE(a.Close());
  EXPECT_TRUE(a.Close());
  EXPECT_FALSE(a.Delete("a"));
  EXPECT_TRUE(log->Has("error AzureClient.Delete: not connected"));
  // Covers all of the log, including the message about the undecodable key, which must not quote
  // it.
  EXPECT_EQ(log->All().find("TOPSECRET"), std::string::npos);
}

// Gives each test its own container with two ways in: raw, which seeds and inspects blobs
// directly, and c, the client under test. Both talk to the same server, and c writes to the
// recording logger that the tests search.
class Azure : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gAz) {
      // FAIL and GTEST_SKIP both return from SetUp, so the lines below can rely on gAz. A fatal
      // failure or a skip here also keeps the test body from running.
      if (ts::PeersRequired()) FAIL() << gWhy;
      GTEST_SKIP() << "azurite unavailable: " << gWhy;
    }
    container = "cont" + std::to_string(gNext++);
    // The account is the first label of the host name, so URLs carry only the container and the
    // blob name in their path.
    host = std::string(ts::AzuriteAccount) + "." + gAz->endpoint();
    cloud::Settings hs;
    hs.caBundle = gAz->caFile;
    http = cloud::SharedClient(hs);
    auto r = azure::ContainerClient::NewWithSharedKey("https://" + host + "/" + container, ts::AzuriteAccount,
                                                      ts::AzuriteKey, http);
    ASSERT_TRUE(r);
    raw = *r;
    // The container has to be made here, because Connect sends no request and so cannot create it.
    Error ce = raw->CreateContainer(Background());
    ASSERT_FALSE(ce) << ce.Message();
    log = std::make_shared<RecordingLogger>();
    // Comes after the logger is made, because client() hands log to the new client.
    c = client(host);
  }
  // client: a connected client of the test's container; the service URL comes from the URL's host
  // part, without a scheme.
  std::unique_ptr<AzureClient> client(const std::string& serviceHost) {
    auto a = std::make_unique<AzureClient>(log);
    a->Configure("azblob://" + container + "@" + serviceHost + "/", kKeyPayload);
    a->SetCABundle(gAz->caFile);
    EXPECT_TRUE(a->Connect());
    return a;
  }
  // ASSERT_FALSE leaves only this helper when the write fails; the test is marked as failed but
  // its body goes on.
  void put(const std::string& name, const std::string& body) {
    ASSERT_FALSE(raw->PutBlob(Background(), name, body, {})) << name;
  }
  // Returns the blob's body, or "ERR" when it cannot be read, so a missing blob shows up as a
  // plain mismatch in the comparison.
  std::string get(const std::string& name) {
    vfsz::StringWriter w;
    auto n = raw->Download(Background(), name, 0, {}, w);
    return n ? w.out : "ERR";
  }
  // Joins the names below prefix with single spaces, for example "g n/d/ n/d/1", following the
  // marker until the last page. An empty result means no blobs, and a failed listing returns its
  // error text, which then fails the comparison visibly.
  std::string blobs(const std::string& prefix = "") {
    std::string out;
    azure::ListOptions o;
    o.prefix = prefix;
    do {
      auto p = raw->ListBlobs(Background(), o);
      if (!p) return p.error().Message();
      for (auto& b : p->blobs) out += (out.empty() ? "" : " ") + b.name;
      o.marker = p->nextMarker;
    } while (!o.marker.empty());
    return out;
  }

  std::string container, host;
  cloud::ClientPtr http;
  std::shared_ptr<azure::ContainerClient> raw;
  std::shared_ptr<RecordingLogger> log;
  std::unique_ptr<AzureClient> c;
  // GoogleTest builds a new fixture object for each test, so each one starts with its own local
  // folder.
  testsupport::TempDir local;
};

TEST_F(Azure, ListingsAndMarkers) {
  // The shared check seeds through put, so the blobs it lists were not written by the client being
  // checked.
  coretest::CheckListingsAndMarkers(
      *c, *log, [&](const std::string& k, const std::string& b) { put(k, b); }, "AzureClient", "GetProperties ");
}

TEST_F(Azure, FolderAndObjectOperations) {
  // The root has an empty key, so there is no marker to write and the call succeeds without
  // leaving a blob.
  EXPECT_TRUE(c->MakeDir("/"));
  EXPECT_EQ(blobs(), "");
  // Only the named folder gets a marker; the parent "a/" exists merely as part of the name.
  EXPECT_TRUE(c->MakeDir("a/b"));
  EXPECT_EQ(blobs(), "a/b/");
  put("a/b/f", "1");
  // Removes just the marker "a/b/" and leaves "a/b/f" alone, which is why the folder still shows
  // in the next listing.
  EXPECT_TRUE(c->DelDir("a/b"));
  EXPECT_EQ(Names(c->ListDir("a", 0)), "b/");  // still listed through its blob
  EXPECT_FALSE(c->DelDir("missing"));
  EXPECT_TRUE(log->Has("error AzureClient.DelDir: Delete missing/: ")) << log->All();
  EXPECT_TRUE(c->Rename("a/b/f", "g"));
  EXPECT_EQ(blobs(), "g");
  EXPECT_EQ(get("g"), "1");
  // A failed copy ends the rename before any delete. For this client the line ends in "failed"
  // instead of the service's message.
  EXPECT_FALSE(c->Rename("never", "x"));
  EXPECT_TRUE(log->Has("error AzureClient.Rename: copy never -> x failed")) << log->All();
  EXPECT_FALSE(c->Delete("never"));
  EXPECT_TRUE(log->Has("error AzureClient.Delete: Delete never: "));
  for (const char* k : {"d/", "d/1", "d/e/2"}) put(k, "z");
  // The marker moves with the content: "d/" becomes "n/d/" and "d/e/2" becomes "n/d/e/2".
  EXPECT_TRUE(c->RenDir("/d", "n/d"));
  EXPECT_EQ(blobs(), "g n/d/ n/d/1 n/d/e/2");
  // A target inside the source moves each blob once.
  EXPECT_TRUE(c->RenDir("n", "n/inner"));
  EXPECT_EQ(blobs(), "g n/inner/d/ n/inner/d/1 n/inner/d/e/2");
  EXPECT_TRUE(c->DelTree("n/inner/d"));
  EXPECT_EQ(blobs(), "g");
  // For the root the prefix is empty, so each blob in the container matches, "g" included.
  EXPECT_TRUE(c->DelTree("/"));
  EXPECT_EQ(blobs(), "");
}

// A download shape: pattern, recursive, strip, keep path, and the files that arrive.
TEST_F(Azure, DownloadShapes) {
  // Each body equals its blob's name, so the content of a downloaded file tells which blob it came
  // from. The two names ending in "/" are markers and must not arrive as files.
  for (const char* k : {"in/", "in/a.csv", "in/a/b/c.txt", "in/a/d.csv", "x.csv", "in/a/b/"}) put(k, k);
  coretest::CheckDownloadShapes(*c, *log,
                                {{"x.csv", false, 0, false, {}},
                                 {"/*.csv", false, 0, false, {"x.csv"}},
                                 {"/in/*.csv", false, 0, false, {"a.csv"}},
                                 {"/in/*.csv", true, 0, false, {"a.csv", "d.csv"}},
                                 {"/in/*", true, 0, true, {"a.csv", "a/b/c.txt", "a/d.csv"}},
                                 {"/*.csv", true, 1, true, {"a.csv", "a/d.csv", "x.csv"}},
                                 {"/in/*", false, 1, true, {"a.csv"}},
                                 {"/none*", true, 0, false, {}}},
                                true);
  testsupport::TempDir d;
  EXPECT_TRUE(c->DownloadR("/in/*.csv", d.path()));
  EXPECT_EQ(ReadFile(d.path() + "/a.csv"), "in/a.csv");
  EXPECT_TRUE(log->Has("debug AzureClient.doActualDownload: downloaded in/a.csv -> " + d.path() + "/a.csv"))
      << log->All();
}

TEST_F(Azure, DownloadPoliciesTempNameAndOutsideNames) {
  put("in/f.txt", "remote");
  put("in/..\\..\\evil.txt", "evil");  // the service turns each backslash into "/"
  const std::string L = local.path() + "/dl";
  fs::create_directories(L);
  // Both bodies are six bytes long, so a policy that compares sizes sees no difference and keeps
  // the local text. The skipped file still makes the call succeed.
  WriteFile(L + "/f.txt", "local!");  // same size
  c->Options->DownloadPolicy = clients::OverwriteIfDiffSize;
  EXPECT_TRUE(c->Download("/in/f.txt", L));
  EXPECT_EQ(ReadFile(L + "/f.txt"), "local!");
  EXPECT_TRUE(log->Has("debug AzureClient.doActualDownload: skip (overwrite policy): " + L + "/f.txt"));
  // Options can be changed between calls on a connected client, because each transfer reads them
  // afresh.
  c->Options->DownloadPolicy = clients::AlwaysOverwrite;
  c->Options->DownloadWithTempName = true;
  c->Options->VersionedDownload = true;
  c->Options->DeleteSourceAfterDownload = true;
  EXPECT_TRUE(c->Download("/in/f.txt", L));
  EXPECT_EQ(ReadFile(L + "/f.txt"), "remote");
  EXPECT_FALSE(fs::exists(L + "/f.txt.tempfile"));
  // Exactly one version is expected: the local file that the download replaced.
  EXPECT_EQ(std::distance(fs::directory_iterator(L + "/.ver"), fs::directory_iterator{}), 1);
  EXPECT_EQ(blobs("in/f"), "");  // the source went
  // A name leading outside the local folder is not downloaded and fails the call.
  EXPECT_FALSE(c->DownloadWithPathR("/in/*", L, 0));
  EXPECT_TRUE(log->Has("target outside the local folder")) << log->All();
  EXPECT_FALSE(fs::exists(local.path() + "/evil.txt"));
}

TEST_F(Azure, UploadShapesVersionsAndTempName) {
  const std::string L = local.path();
  fs::create_directories(L + "/data/sub/x");
  WriteFile(L + "/data/sub/x/y.txt", "y");
  WriteFile(L + "/a.txt", "v1");
  EXPECT_TRUE(c->Upload(L + "/a.txt", "/in"));
  // With strip 0 the kept path starts at the folder named by the pattern, giving
  // "out/sub/x/y.txt"; UploadR on the next line keeps no path, so the same file becomes "y.txt" in
  // the root.
  EXPECT_TRUE(c->UploadWithPathR(L + "/data/sub", "out/", 0));
  EXPECT_TRUE(c->UploadR(L + "/data/sub", ""));
  EXPECT_TRUE(c->Upload(L + "/data/sub", "skipped"));    // folders are skipped without recursion
  EXPECT_EQ(blobs(), "in/a.txt out/sub/x/y.txt y.txt");  // no markers for the folders
  EXPECT_EQ(Names(c->ListDir("out", 0)), "sub/");
  EXPECT_TRUE(log->Has("debug AzureClient.doActualUpload: uploaded " + L + "/a.txt -> in/a.txt")) << log->All();
  // Finding nothing to upload is a success with an info line, not an error.
  EXPECT_TRUE(c->Upload(L + "/nothing*", "/"));
  EXPECT_TRUE(log->Has("info AzureClient.Upload: no local files matched: "));
  // The default policy never overwrites.
  WriteFile(L + "/a.txt", "v1-changed");
  EXPECT_TRUE(c->Upload(L + "/a.txt", "in"));
  EXPECT_EQ(get("in/a.txt"), "v1");

  // Versions: with four present and three kept, the oldest goes; the temporary blob is gone.
  c->Options->UploadPolicy = clients::AlwaysOverwrite;
  c->Options->VersionedUpload = true;
  c->Options->UploadWithTempName = true;
  // Each round saves the blob it replaces: round 2 saves v1, round 3 saves v2, round 4 saves v3
  // and round 5 saves v4. That last save makes four versions and triggers the pruning of v1.
  for (int i = 2; i <= 5; ++i) {
    if (i > 2) ::sleep(1);  // distinct stamps and store times
    WriteFile(L + "/a.txt", "v" + std::to_string(i));
    ASSERT_TRUE(c->Upload(L + "/a.txt", "in")) << log->All();
  }
  EXPECT_EQ(get("in/a.txt"), "v5");
  EXPECT_EQ(blobs().find(".tempfile"), std::string::npos) << blobs();
  std::vector<std::string> kept;
  // Version names contain a stamp that the test cannot predict, so the versions are told apart by
  // their content. The expected order relies on the listing returning older stamps first.
  for (auto& k : c->ListDirR("in/.ver", 0)) kept.push_back(get("in/.ver/" + k.Name));
  EXPECT_EQ(kept, (std::vector<std::string>{"v2", "v3", "v4"})) << blobs();  // v1 pruned
  // A root key keeps its versions under "./.ver", listed as a folder named ".".
  WriteFile(L + "/r.txt", "r1");
  ASSERT_TRUE(c->Upload(L + "/r.txt", "/"));
  WriteFile(L + "/r.txt", "r2");
  ASSERT_TRUE(c->Upload(L + "/r.txt", "/"));
  auto vers = c->ListDirR("./.ver", 0);
  // One version only: the first upload of r.txt had nothing to replace, the second saved "r1".
  ASSERT_EQ(vers.size(), 1u) << blobs();
  EXPECT_TRUE(clients::IsBackupName(vers[0].Name, "r.txt")) << vers[0].Name;
  EXPECT_EQ(get("./.ver/" + vers[0].Name), "r1");
  EXPECT_NE(Names(c->ListDir("/", 0)).find("./"), std::string::npos);
  // Delete-source removes the local file after the upload.
  c->Options->DeleteSourceAfterUpload = true;
  WriteFile(L + "/gone.txt", "g");
  EXPECT_TRUE(c->Upload(L + "/gone.txt", "in"));
  EXPECT_FALSE(fs::exists(L + "/gone.txt"));
  EXPECT_EQ(get("in/gone.txt"), "g");
}

TEST_F(Azure, EncryptionBothWaysAndBlocks) {
  const std::string L = local.path();
  // Several blocks on the way up, streamed on the way down.
  std::string big(5 << 20, '\0');
  // Fills the 5,242,880 bytes with varying values, so the comparisons check content and not just
  // length.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  WriteFile(L + "/big.bin", big);
  EXPECT_TRUE(c->Upload(L + "/big.bin", "mp")) << log->All();
  EXPECT_EQ(get("mp/big.bin"), big);
  testsupport::TempDir d;
  EXPECT_TRUE(c->Download("/mp/big.bin", d.path())) << log->All();
  EXPECT_EQ(ReadFile(d.path() + "/big.bin"), big);

  coretest::CheckEncryptionBothWays(
      *c, *log, L, d.path(), "plain.txt", [&](const std::string& k) { return get(k); }, "AzureClient");
  // After uploads and downloads with encryption, the account key must not appear anywhere in the
  // log.
  EXPECT_EQ(log->All().find(ts::AzuriteKey), std::string::npos);
}

TEST_F(Azure, CutDownloadKeepsTheOldFile) {
  // The body is 12 MiB, well beyond the 2 MiB given to the proxy below.
  put("big.bin", std::string(12 << 20, 'b'));
  std::string why;
  auto proxy = ts::StartCutProxy(gAz->port, 2 << 20, 0, &why);
  if (!proxy) {
    if (ts::PeersRequired()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  // A second client on the same container that reaches the server by way of the proxy's port. The
  // account stays the first label of the host, as in the direct address.
  auto cut = client(std::string(ts::AzuriteAccount) + ".blob.localhost:" + std::to_string(proxy->port));
  coretest::CheckCutDownloadKeepsTheOldFile(*cut, *log, local.path(), "AzureClient");
}

// A leased blob can be copied but not deleted: RenDir then answers false and names it.
TEST_F(Azure, RenDirFailsWhenASourceStays) {
  put("src/held.txt", "h");
  put("src/free.txt", "f");
  auto sas = azure::ServiceSAS(ts::AzuriteAccount, ts::AzuriteKey, container, "", "racwdl",
                               Clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(sas);
  // The lease is taken with a hand-made request, authorised by the signature in its query string
  // instead of by the client under test.
  cloud::Request lease;
  lease.method = "PUT";
  lease.url = "https://" + host + "/" + container + "/src/held.txt?comp=lease&" + *sas;
  lease.headers = {{"x-ms-version", std::string(azure::APIVersion)},
                   {"x-ms-lease-action", "acquire"},
                   {"x-ms-lease-duration", "-1"}};
  auto r = http->Do(Background(), lease);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  EXPECT_FALSE(c->RenDir("src", "dst"));
  EXPECT_TRUE(log->Has("error AzureClient.RenDir: delete src/held.txt: ")) << log->All();
  // The held blob is now present on both sides, while the free one has moved completely: one
  // failed delete does not undo the rest.
  EXPECT_EQ(blobs(), "dst/free.txt dst/held.txt src/held.txt");
}

// The read signature that copies put on their source URL is one the service accepts: the blob can
// be read with it and nothing else, and a changed signature is refused.
TEST_F(Azure, CopySourceSignature) {
  // The space matters: the signature is made over the plain name, while the request URL has to
  // spell it "%20".
  put("in/a b.txt", "signed");
  auto sas = azure::ServiceSAS(ts::AzuriteAccount, ts::AzuriteKey, container, "in/a b.txt", "r",
                               Clock::now() + std::chrono::minutes(5));
  ASSERT_TRUE(sas);
  // Sends a bare GET whose only authorisation is the query. A transport failure gives -1, which
  // cannot be mistaken for an HTTP status.
  auto fetch = [&](const std::string& query) {
    cloud::Request g;
    g.url = c->EffectiveServiceURL() + "/" + container + "/in/a%20b.txt?" + query;
    g.headers = {{"x-ms-version", std::string(azure::APIVersion)}};
    auto r = http->Do(Background(), g);
    return r ? r->status : -1;
  };
  EXPECT_EQ(fetch(*sas), 200);
  std::string bad = *sas;
  bad.replace(bad.find("sig=") + 4, 2, "AA");
  EXPECT_EQ(fetch(bad), 403);
  // A key that is not base64 must give an error rather than a signature made from something else.
  EXPECT_FALSE(azure::ServiceSAS("a", "not base64!", "c", "b", "r", Clock::now()));
}

}  // namespace
}  // namespace vorn::azureclient
