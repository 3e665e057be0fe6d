/*
 * Checks the client in two ways: settings and listing lines are tested without a server, and the
 * other tests drive FtpsClient against FTP servers started once per kind. The fixture Ftp gives
 * each test a folder of its own and reaches it both through the client (R) and directly on disk
 * (F), so results are checked from the far side too. SetUp must run before client(), since the
 * port, the login and the trusted certificate file come from there. FtpPeers and FtpAbort inherit
 * the fixture to run with their own server kinds.
 */
#include "zeltan/clients/ftpsclient/ftps_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>

#include "tests/servers/servers.h"
#include "tests/support/command.h"
#include "tests/support/temp_dir.h"
#include "utilz/test_util.h"
#include "zeltan/clients/ftpsclient/ftp_conn.h"
#include "zeltan/clients/test_logger.h"

namespace vorn::ftpsclient {
namespace {

namespace fs = std::filesystem;
using clients::testing::RecordingLogger;
using testsupport::TempDir;
using utilz::testing::ReadFile;
using utilz::testing::WriteFile;

// Each row pairs a URL with the Host and TLSMode it must leave behind: default ports by scheme, an
// upper-case scheme, an IPv6 address that keeps its brackets, a scheme that is not FTP, and text
// that does not parse.
TEST(FtpsConfigure, URLAndPayload) {
  struct Row {
    const char* url;
    std::string host;
    int64_t tls;
  } rows[] = {{"ftps://h", "h:990", 2},       {"ftpes://u:p%40ss@h", "h:21", 1}, {"FTP://h:2121", "h:2121", 0},
              {"ftp://[::1]", "[::1]:21", 0}, {"sftp://h:22", "h:22", 7},        {"%zz", "", 7}};
  for (const auto& row : rows) {
    FtpsClient c(nullptr);
    // 7 is no mode that Configure sets, so a row that still shows it proves TLSMode was left
    // alone.
    c.TLSMode = 7;
    c.Configure(row.url);
    EXPECT_EQ(c.Host, row.host) << row.url;
    EXPECT_EQ(c.TLSMode, row.tls) << row.url;
  }
  FtpsClient c(nullptr);
  c.Configure("ftpes://al:p%40ss@h");
  EXPECT_EQ(c.User, "al");
  EXPECT_EQ(c.Pass, "p@ss");
  c.Configure("ftp://h?insecure=TRUE");
  EXPECT_FALSE(c.InsecureSkipVerify);
  c.Configure("ftp://h?insecure=true");
  EXPECT_TRUE(c.InsecureSkipVerify);
  c.Configure("ftp://h?insecure=false");
  EXPECT_TRUE(c.InsecureSkipVerify);  // never set back
  // Configure without a payload still applies default payload values: the policy goes back to 0,
  // while the other two settings stay.
  c.Options->UploadPolicy = 3;
  c.Options->VersionsToKeepRemote = 8;
  c.Options->ConnectTimeoutSeconds = 4;
  c.Configure("ftp://h");
  EXPECT_EQ(c.Options->UploadPolicy, 0);
  EXPECT_EQ(c.Options->VersionsToKeepRemote, 8);
  EXPECT_EQ(c.Options->ConnectTimeoutSeconds, 4);
  // The version count has the wrong type, yet the policy beside it is still taken over.
  c.Configure("ftp://h", R"({"upload_policy":2,"versions_to_keep_remote":"x"})");
  EXPECT_EQ(c.Options->UploadPolicy, 2);
}

TEST(FtpListing, LineForms) {
  // A fixed now makes the choice of year repeatable, as LIST lines with a time of day carry no
  // year.
  TimePoint now = Clock::from_time_t(1773584730);  // 2026-03-15
  struct Row {
    const char* line;
    const char* name;
    bool dir, link;
    int64_t size;
    const char* mlsd;  // nullptr: a LIST line
  } rows[] = {
      {"-rw-r--r--    1 1001     1001           12 Mar 01 10:20 a file.txt", "a file.txt", false, false, 12, nullptr},
      {"drwxr-xr-x    2 ftp      ftp          4096 Jan 02  2020 sub", "sub", true, false, 4096, nullptr},
      {"lrwxrwxrwx    1 ftp      ftp             5 Mar 01 10:20 ln -> a.txt", "ln", false, true, 5, nullptr},
      {"-rw-r--r-- 1 owner 77 Mar 01 10:20 nogroup.bin", "nogroup.bin", false, false, 77, nullptr},
      {"03-01-26  10:20AM       <DIR>          Dos Dir", "Dos Dir", true, false, 0, nullptr},
      {"03-01-26  01:05PM                 1234 dos.txt", "dos.txt", false, false, 1234, nullptr},
      {nullptr, "m.txt", false, false, 9, "type=file;size=9;modify=20260301102000; m.txt"},
      {nullptr, "md", true, false, 0, "type=dir;modify=20260301102000; md"},
      {nullptr, "ml", false, true, 3, "type=OS.unix=slink:/x;size=3; ml"},
  };
  // A row with mlsd set goes to the MLSD parser, the others to the LIST parser. The link row shows
  // that the target after the arrow is cut from the name.
  for (const auto& row : rows) {
    clients::StoreEntry e;
    bool ok = row.mlsd ? ParseMLSDLine(row.mlsd, e) : ParseListLine(row.line, e, now);
    ASSERT_TRUE(ok) << row.name;
    EXPECT_EQ(e.Name, row.name);
    EXPECT_EQ(e.IsDir, row.dir) << row.name;
    EXPECT_EQ(e.IsLink, row.link) << row.name;
    EXPECT_EQ(e.Size, row.size) << row.name;
  }
  clients::StoreEntry e;
  ASSERT_TRUE(ParseListLine("-rw-r--r-- 1 a b 1 Mar 01 10:20 t", e, now));
  EXPECT_EQ(Clock::to_time_t(e.ModTime), 1772360400);  // 2026-03-01 10:20 UTC
  // December 24 of 2026 would lie nine months after now, so the parser must choose 2025.
  ASSERT_TRUE(ParseListLine("-rw-r--r-- 1 a b 1 Dec 24 10:20 t", e, now));
  EXPECT_EQ(Clock::to_time_t(e.ModTime), 1766571600);  // last December, not a future one
  EXPECT_FALSE(ParseListLine("total 12", e, now));
}

// One server per kind for the whole program.
class Servers {
 public:
  // A failed start is stored as a null pointer too, so the next test of that kind finds it and
  // skips without trying again. The map owns the servers to the end of the program; callers borrow
  // the pointer.
  static testservers::FtpServer* Get(const std::string& kind) {
    static std::map<std::string, std::unique_ptr<testservers::FtpServer>> servers;
    static std::map<std::string, std::string> whys;
    auto it = servers.find(kind);
    if (it != servers.end()) return it->second.get();
    std::string why;
    auto s = testservers::StartFtpServer(kind, &why);
    whys[kind] = why;
    last_ = why;
    return (servers[kind] = std::move(s)).get();
  }
  static std::string last_;
};
std::string Servers::last_;

class Ftp : public ::testing::TestWithParam<std::string> {
 protected:
  testservers::FtpServer* server(const std::string& kind) {
    auto* s = Servers::Get(kind);
    if (!s) {
      if (testservers::PeersRequired()) ADD_FAILURE() << kind << " did not start: " << Servers::last_;
    }
    return s;
  }
  void SetUp() override {
    s_ = server(GetParam());
    if (!s_) GTEST_SKIP() << GetParam() << " is not available: " << Servers::last_;
    if (const char* v = std::getenv("SSL_CERT_FILE")) savedCertFile_ = v;
    if (!s_->caFile.empty()) ::setenv("SSL_CERT_FILE", s_->caFile.c_str(), 1);
    base_ = std::string("/") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The names of parameterised tests hold a slash, as in Transfers/1. Replacing all but the
    // leading one turns /Transfers/1 into /Transfers_1, a single folder directly below the root.
    for (char& c : base_)
      if (c == '/' && &c != &base_[0]) c = '_';
    fs::remove_all(s_->root + base_);
    fs::create_directories(s_->root + base_);
    own();
  }
  // The trust setting is the process's: give back what was there.
  void TearDown() override {
    if (savedCertFile_) {
      ::setenv("SSL_CERT_FILE", savedCertFile_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  std::optional<std::string> savedCertFile_;
  // Gives the server root to the user vornftp after the test process has written there. The
  // outcome is ignored, so the tests go on where that change is not possible.
  void own() { testsupport::RunShell("chown -R vornftp " + s_->root + " 2>/dev/null"); }
  int64_t tls() const {
    const std::string& k = GetParam();
    return k == "explicit" ? TLS_MODE_EXPLICIT : (k == "implicit" ? TLS_MODE_IMPLICIT : TLS_MODE_NONE);
  }
  // With connect false the caller can alter settings before calling Connect itself. EXPECT is used
  // because ASSERT needs a function that returns void.
  std::unique_ptr<FtpsClient> client(bool connect = true) {
    auto c = std::make_unique<FtpsClient>(log_);
    c->Host = "127.0.0.1:" + std::to_string(s_->port);
    c->User = s_->user;
    c->Pass = s_->password;
    c->TLSMode = tls();
    if (connect) {
      EXPECT_TRUE(c->Connect()) << log_->All();
    }
    return c;
  }
  // Server paths: the client sees base_ (below the login folder), the test the real folder.
  std::string R(const std::string& rel) const { return base_ + "/" + rel; }
  std::string F(const std::string& rel) const { return s_->root + base_ + "/" + rel; }
  void put(const std::string& rel, std::string_view data) {
    fs::create_directories(fs::path(F(rel)).parent_path());
    WriteFile(F(rel), data);
    own();
  }
  static std::vector<std::string> names(const std::vector<DirListItem>& l) {
    std::vector<std::string> n;
    for (const auto& i : l) n.push_back(i.Name + ":" + i.Type);
    std::sort(n.begin(), n.end());
    return n;
  }

  testservers::FtpServer* s_ = nullptr;
  // Shared with the clients that client() makes, so their log lines can be searched here; lines
  // pile up until Clear is called.
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
  std::string base_;
  TempDir local_;
};

// Builds a small tree on disk, reads it through the listings, then takes it apart through the
// client. Later steps depend on earlier ones: sub must still be full when DelDir is expected to
// fail.
TEST_P(Ftp, ListingsAndFolderOperations) {
  put("a.txt", "aa");
  put("b.csv", "bbb");
  put("sub/c.txt", "c");
  put("sub/deep/d.txt", "dddd");
  ASSERT_EQ(::symlink("a.txt", F("link").c_str()), 0);
  auto c = client();
  using V = std::vector<std::string>;
  EXPECT_EQ(names(c->ListDir(R(""), clients::LIST_ALL)), (V{"a.txt:FILE", "b.csv:FILE", "link:FILE", "sub:DIR"}));
  EXPECT_EQ(names(c->ListDir(base_, clients::LIST_FILES)), (V{"a.txt:FILE", "b.csv:FILE", "link:FILE"})) << log_->All();
  EXPECT_EQ(names(c->ListDir(base_, clients::LIST_DIRS)), (V{"sub:DIR"}));
  // In the expected order sub/deep/d.txt precedes sub/deep:DIR because a slash sorts before a
  // colon.
  EXPECT_EQ(names(c->ListDirR(base_, clients::LIST_ALL)), (V{"a.txt:FILE", "b.csv:FILE", "link:FILE", "sub/c.txt:FILE",
                                                             "sub/deep/d.txt:FILE", "sub/deep:DIR", "sub:DIR"}));
  // Links are no plain files; pyftpdlib's MLSD reports a link as the file it points to.
  if (GetParam().rfind("py-", 0) == 0) {
    EXPECT_EQ(names(c->ListFiles(base_, "*")), (V{"a.txt:FILE", "b.csv:FILE", "link:FILE"}));
  } else {
    EXPECT_EQ(names(c->ListFiles(base_, "*")), (V{"a.txt:FILE", "b.csv:FILE"}));
  }
  EXPECT_EQ(names(c->ListFilesR(base_, "?.txt")), (V{"a.txt:FILE", "sub/c.txt:FILE", "sub/deep/d.txt:FILE"}));
  EXPECT_TRUE(c->ListFiles(base_, "[").empty());
  auto st = c->Stat(R("sub/deep/d.txt"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Size, 4);
  EXPECT_EQ(st->Type, "FILE");
  log_->Clear();
  EXPECT_FALSE(c->Stat("/"));
  EXPECT_FALSE(c->Stat(R("missing")));
  EXPECT_EQ(log_->All(), "");
  EXPECT_TRUE(c->ListDir(R("missing"), 0).empty());
  if (GetParam().rfind("py-", 0) == 0) {  // vsftpd lists a missing folder as an empty one
    EXPECT_TRUE(log_->Has("error FtpsClient.ListDir: List " + R("missing") + ": 5")) << log_->All();
  }

  EXPECT_TRUE(c->MakeDir(R("m")));
  EXPECT_FALSE(c->MakeDir(R("x/y")));  // one level only
  EXPECT_TRUE(log_->Has("error FtpsClient.MakeDir: MakeDir " + R("x/y") + ": "));
  EXPECT_TRUE(c->RenDir(R("m"), R("m2")));
  EXPECT_TRUE(fs::is_directory(F("m2")));
  EXPECT_FALSE(c->Rename(R("nope"), R("n2")));
  EXPECT_TRUE(log_->Has("error FtpsClient.Rename: rename " + R("nope") + " -> " + R("n2") + ": "));
  EXPECT_TRUE(c->DelDir(R("m2")));
  EXPECT_FALSE(c->DelDir(R("sub")));
  EXPECT_TRUE(c->Delete(R("b.csv")));
  EXPECT_FALSE(c->Delete(R("b.csv")));
  EXPECT_TRUE(log_->Has("error FtpsClient.Delete: delete " + R("b.csv") + ": 550"));
  EXPECT_TRUE(c->DelTree(R("sub")));
  EXPECT_FALSE(fs::exists(F("sub")));
  // a.txt and link are still there, so this covers a file, a link and the top folder itself.
  EXPECT_TRUE(c->DelTree(base_));
  EXPECT_FALSE(fs::exists(F("")));
  EXPECT_TRUE(c->SetMode(FTP_MODE_A));
  EXPECT_FALSE(c->SetMode("Q"));
  EXPECT_TRUE(log_->Has("error FtpsClient.SetMode: TYPE Q: 5"));
}

TEST_P(Ftp, Transfers) {
  put("in/a.csv", "a");
  put("in/b.txt", "b");
  put("in/sub/c.csv", "c");
  // A folder whose name matches the mask: the recursive calls must enter it, giving inner.csv, and
  // not fetch it as a file.
  put("in/x.csv/inner.csv", "inner");
  const std::string L = local_.path();
  auto c = client();
  EXPECT_TRUE(c->Download(R("in/*.none"), L));
  EXPECT_TRUE(c->DownloadR(R("in/*.csv"), L + "/flat"));
  using V = std::vector<std::string>;
  V got;
  for (const auto& e : fs::directory_iterator(L + "/flat")) got.push_back(e.path().filename().string());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (V{"a.csv", "c.csv", "inner.csv"}));
  // One element is to be stripped, but a.csv has no folder part, and the file name itself stays.
  EXPECT_TRUE(c->DownloadWithPath(R("in/*.csv"), L + "/p1", 1));
  EXPECT_EQ(ReadFile(L + "/p1/a.csv"), "a");
  EXPECT_TRUE(c->DownloadWithPathR(R("in/*.csv"), L + "/p0", 0));
  EXPECT_EQ(ReadFile(L + "/p0/sub/c.csv"), "c");
  EXPECT_TRUE(c->DownloadWithPathR(R("in/*.csv"), L + "/p1r", 1));
  EXPECT_EQ(ReadFile(L + "/p1r/c.csv"), "c");

  // Uploads: no remote folders are made.
  fs::create_directories(L + "/up/s");
  WriteFile(L + "/up/u.txt", "u");
  WriteFile(L + "/up/s/v.txt", "v");
  log_->Clear();
  EXPECT_FALSE(c->Upload(L + "/up/u.txt", R("nofolder")));
  EXPECT_TRUE(log_->Has("error FtpsClient.doActualUpload: Stor " + R("nofolder/u.txt") + ": 55")) << log_->All();
  // The local folder's own name is kept, so the files belong in in/up. The same call succeeds
  // below, once both levels exist.
  EXPECT_FALSE(c->UploadWithPathR(L + "/up", R("in"), 0));  // in/up does not exist
  ASSERT_TRUE(c->MakeDir(R("in/up")));
  ASSERT_TRUE(c->MakeDir(R("in/up/s")));
  EXPECT_TRUE(c->UploadWithPathR(L + "/up", R("in"), 0)) << log_->All();
  EXPECT_EQ(ReadFile(F("in/up/s/v.txt")), "v");

  // Temporary name, versions and policies.
  auto& o = *c->Options;
  o.UploadWithTempName = true;
  o.VersionedUpload = true;
  o.UploadPolicy = clients::AlwaysOverwrite;
  o.VersionsToKeepRemote = 2;
  // Four rounds write u0 to u3. Each overwrite sets the former file aside, making versions u0, u1
  // and u2; with two to keep, u0 goes, and u1 and u2 remain beside the current u3.
  for (int i = 0; i < 4; ++i) {
    WriteFile(L + "/up/u.txt", "u" + std::to_string(i));
    ASSERT_TRUE(c->Upload(L + "/up/u.txt", base_)) << log_->All();
    // More than a second, so that no two rounds fall within the same clock second.
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  }
  EXPECT_EQ(ReadFile(F("u.txt")), "u3");
  V vers;
  for (const auto& e : fs::directory_iterator(F(".ver"))) vers.push_back(ReadFile(e.path()));
  std::sort(vers.begin(), vers.end());
  EXPECT_EQ(vers, (V{"u1", "u2"}));
  EXPECT_FALSE(fs::exists(F("u.txt.tempfile")));
  // A failed rename of the temporary file: "DELE" removes it.
  o.VersionedUpload = false;
  // A folder with contents stands under the target name, so the upload to the temporary name
  // succeeds and the rename fails.
  fs::create_directories(F("d.txt/inside"));
  own();
  WriteFile(L + "/up/d.txt", "d");
  log_->Clear();
  EXPECT_FALSE(c->Upload(L + "/up/d.txt", base_));
  EXPECT_TRUE(log_->Has("error FtpsClient.doActualUpload: rename temp " + R("d.txt.tempfile") + ": 5")) << log_->All();
  EXPECT_FALSE(fs::exists(F("d.txt.tempfile")));
  o.UploadPolicy = clients::NeverOverwrite;
  log_->Clear();
  EXPECT_TRUE(c->Upload(L + "/up/u.txt", base_));
  EXPECT_TRUE(log_->Has("debug FtpsClient.doActualUpload: skip (overwrite policy): " + R("u.txt")));

  // On-the-fly encryption both ways.
  o = clients::ClientOptions{};
  o.OTFE = true;
  o.OTFEKey = "ftp otfe key";
  std::string plain(200000, 'q');
  WriteFile(L + "/secret.bin", plain);
  for (int64_t algo : {clients::OTFEAlgoAES256GCM, clients::OTFEAlgoOpenPGP}) {
    o.OTFEAlgorithm = algo;
    // The second round uploads and downloads over the files of the first, which the policies must
    // allow.
    o.UploadPolicy = o.DownloadPolicy = clients::AlwaysOverwrite;
    ASSERT_TRUE(c->Upload(L + "/secret.bin", base_)) << log_->All();
    // The stored file must differ from the plain text, or a client that skipped encryption would
    // pass the round trip.
    EXPECT_NE(ReadFile(F("secret.bin")), plain);
    ASSERT_TRUE(c->Download(R("secret.bin"), L + "/dec")) << log_->All();
    EXPECT_EQ(ReadFile(L + "/dec/secret.bin"), plain);
  }
  (void)c->Close();
  EXPECT_FALSE(c->Connected());
}

INSTANTIATE_TEST_SUITE_P(Servers, Ftp, ::testing::Values("plain", "explicit", "implicit", "py-plain"));

class FtpPeers : public Ftp {};

// The explicit kind runs a table of certificate and login cases and returns; the other kinds test
// Close, a refused dial and calls without a connection.
TEST_P(FtpPeers, ConnectAndClose) {
  if (GetParam() == "explicit") {
    // The set function alters a client before Connect. ServerName is taken from Host, so dialling
    // localhost reaches the same server but asks the certificate for a different name.
    struct Row {
      const char* name;
      std::function<void(FtpsClient&)> set;
      bool ok;
      const char* logged;
    } rows[] = {
        {"trusted certificate", [](FtpsClient&) {}, true, "info FtpsClient.Connect: connected to 127.0.0.1:"},
        {"untrusted certificate", [](FtpsClient&) { ::setenv("SSL_CERT_FILE", "/nonexistent", 1); }, false,
         "tls handshake: certificate verify failed"},
        {"untrusted but skipped",
         [](FtpsClient& c) { ::setenv("SSL_CERT_FILE", "/nonexistent", 1), c.InsecureSkipVerify = true; }, true, ""},
        {"name mismatch", [this](FtpsClient& c) { c.Host = "localhost:" + std::to_string(s_->port); }, false,
         "certificate verify failed"},
        {"wrong password", [](FtpsClient& c) { c.Pass = "nope"; }, false,
         "error FtpsClient.Connect: login failed: 530"},
        {"plain to a TLS-only server", [](FtpsClient& c) { c.TLSMode = TLS_MODE_NONE; }, false, "login failed: 530"},
    };
    // The certificate file is set again for each row, because some rows point it at a path that
    // does not exist.
    for (const auto& row : rows) {
      ::setenv("SSL_CERT_FILE", s_->caFile.c_str(), 1);
      log_->Clear();
      auto c = client(false);
      row.set(*c);
      EXPECT_EQ(c->Connect(), row.ok) << row.name << "\n" << log_->All();
      EXPECT_TRUE(log_->Has(row.logged)) << row.name << "\n" << log_->All();
      EXPECT_FALSE(log_->Has(s_->password));
      // vsftpd does not know REIN: Close answers false after a clean quit.
      if (row.ok) {
        EXPECT_FALSE(c->Close());
        EXPECT_TRUE(log_->Has("error FtpsClient.Close: logout: 5")) << log_->All();
        EXPECT_FALSE(c->Connected());
      }
    }
    return;
  }
  // pyftpdlib answers REIN with 230, and the other peer does not know it: Close answers false
  // after a clean quit either way.
  auto c = client();
  EXPECT_FALSE(c->Close()) << log_->All();
  EXPECT_TRUE(log_->Has(GetParam() == "py-norein" ? "error FtpsClient.Close: logout: 500"
                                                  : "error FtpsClient.Close: logout: 230"))
      << log_->All();
  EXPECT_FALSE(log_->Has("quit: "));
  // The first Close dropped the connection although it answered false, so the second has nothing
  // to end and answers true.
  EXPECT_TRUE(c->Close());
  FtpsClient e(log_);
  EXPECT_FALSE(e.Connect());
  EXPECT_TRUE(log_->Has("Host is empty"));
  e.Host = "127.0.0.1:1";
  // Zero selects the 30 second default rather than an instant timeout; the dial to port 1 is
  // expected to fail by itself.
  e.Options->ConnectTimeoutSeconds = 0;
  EXPECT_FALSE(e.Connect());
  EXPECT_TRUE(log_->Has("error FtpsClient.Connect: dial 127.0.0.1:1: dial tcp 127.0.0.1:1: connect: "));
  EXPECT_FALSE(e.Delete("/x"));
  EXPECT_TRUE(log_->Has("error FtpsClient.Delete: not connected"));
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpPeers, ::testing::Values("explicit", "py-plain", "py-norein"));

class FtpAbort : public Ftp {};

// A transfer the server ends with 426 fails the file, and a failed download keeps the old file.
TEST_P(FtpAbort, ClosingReplyFailsTheFile) {
  // The server is expected to end the transfers of abort.bin and abort.txt with 426, while
  // fine.bin goes through on the same connection.
  put("abort.bin", std::string(100000, 'n'));
  put("fine.bin", "fine");
  const std::string L = local_.path();
  WriteFile(L + "/abort.bin", "old local");
  auto c = client();
  c->Options->DownloadPolicy = clients::AlwaysOverwrite;
  EXPECT_FALSE(c->Download(R("abort.bin"), L));
  EXPECT_TRUE(log_->Has("error FtpsClient.doActualDownload: transfer " + R("abort.bin") + " -> ")) << log_->All();
  EXPECT_TRUE(log_->Has("426"));
  EXPECT_EQ(ReadFile(L + "/abort.bin"), "old local");
  // One entry means the failed download left no partial file beside the old one.
  EXPECT_EQ(std::distance(fs::directory_iterator(L), fs::directory_iterator()), 1);
  EXPECT_TRUE(c->Download(R("fine.bin"), L));
  log_->Clear();
  WriteFile(L + "/up/abort.txt", "");
  fs::create_directories(L + "/up");
  WriteFile(L + "/up/abort.txt", "up");
  EXPECT_FALSE(c->Upload(L + "/up/abort.txt", base_));
  EXPECT_TRUE(log_->Has("error FtpsClient.doActualUpload: Stor " + R("abort.txt") + ": 426")) << log_->All();

  // A CR or LF in an argument sends nothing.
  put("victim.txt", "v");
  log_->Clear();
  // The second line would delete victim.txt if it reached the server as a command. The three calls
  // cover a plain command, the transfer type and a folder to list; the file on disk shows that
  // nothing was carried out.
  EXPECT_FALSE(c->Delete(R("none") + "\r\nDELE " + R("victim.txt")));
  EXPECT_FALSE(c->SetMode(std::string("I\nDELE ") + R("victim.txt")));
  EXPECT_FALSE(c->Download(R("x\r\nDELE victim.txt/*"), L));
  EXPECT_TRUE(fs::exists(F("victim.txt")));
  EXPECT_TRUE(log_->Has("ftp: an argument holds CR, LF or NUL")) << log_->All();
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpAbort, ::testing::Values("py-abort"));

}  // namespace
}  // namespace vorn::ftpsclient
