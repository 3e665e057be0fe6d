#include "zeltan/clients/sftpclient/sftp_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/servers/servers.h"
#include "tests/support/command.h"
#include "tests/support/temp_dir.h"
#include "utilz/base64.h"
#include "utilz/test_util.h"
#include "zeltan/clients/test_logger.h"

namespace vorn::sftpclient {
namespace {

namespace fs = std::filesystem;
using clients::testing::RecordingLogger;
using testsupport::TempDir;
using utilz::testing::ReadFile;
using utilz::testing::WriteFile;

time_t mtimeSec(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mtime : -1;
}

// Configuration needs no server.
TEST(SftpConfigure, URLAndPayload) {
  struct Row {
    const char* url;
    const char* payload;
    std::function<void(const SftpClient&)> check;
  } rows[] = {
      {"sftp://al%40x:p%3Ass@192.0.2.10/some/path?hostKeySHA256=SHA256%3Aabc%2B%3D", nullptr,
       [](const SftpClient& c) {
         EXPECT_EQ(c.Host, "192.0.2.10:22");
         EXPECT_EQ(c.User, "al@x");
         EXPECT_EQ(c.Pass, "p:ss");
         EXPECT_EQ(c.HostKeySHA256, "SHA256:abc+=");
       }},
      {"SFTP://[2001:db8::1]:2222?hostKeySHA1=SHA1:a+b&keyFile=%2Fk.ppk&keyFilePass=&hostID=h7", nullptr,
       [](const SftpClient& c) {
         EXPECT_EQ(c.Host, "[2001:db8::1]:2222");
         EXPECT_EQ(c.HostKeySHA1, "SHA1:a b");  // a bare "+" reads as a blank
         EXPECT_EQ(c.KeyFile, "/k.ppk");
         EXPECT_EQ(c.KeyFilePass, "");
         EXPECT_EQ(c.HostID, "h7");
       }},
      {"ftp://other:21", nullptr, [](const SftpClient& c) { EXPECT_EQ(c.Host, ""); }},
      {"sftp://h?hostKeyMD5=url-md5",
       R"({"host_key_md5":"payload-md5","private_key":"PEM","private_key_pass":"","upload_policy":2})",
       [](const SftpClient& c) {
         EXPECT_EQ(c.HostKeyMD5, "payload-md5");  // the payload wins
         EXPECT_EQ(c.PrivateKeyPEM, "PEM");
         EXPECT_EQ(c.Options->UploadPolicy, 2);
       }},
      {"%zz", "{not json", [](const SftpClient& c) { EXPECT_EQ(c.Host, ""); }},
  };
  for (const auto& row : rows) {
    SftpClient c(nullptr);
    c.Configure(row.url, row.payload ? std::optional<std::string>(row.payload) : std::nullopt);
    SCOPED_TRACE(row.url);
    row.check(c);
  }
  // A URL alone resets the unconditional options and keeps the counts and the time-out.
  SftpClient c(nullptr);
  c.Options->UploadWithTempName = true;
  c.Options->VersionsToKeepRemote = 9;
  c.Options->ConnectTimeoutSeconds = 5;
  EXPECT_EQ(&c.Configure("sftp://h"), &c);
  EXPECT_FALSE(c.Options->UploadWithTempName);
  EXPECT_EQ(c.Options->VersionsToKeepRemote, 9);
  EXPECT_EQ(c.Options->ConnectTimeoutSeconds, 5);
  c.Host = "192.0.2.10";
  EXPECT_EQ(c.DialAddress(), "192.0.2.10:22");
}

class Sftp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    sshd_ = testservers::StartSshd(&why).release();
    if (!sshd_) why_ = new std::string(why);
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  void SetUp() override {
    if (!sshd_) {
      if (testservers::PeersRequired()) FAIL() << "sshd did not start: " << *why_;
      GTEST_SKIP() << "sshd is not available: " << *why_;
    }
    remote_ = sshd_->root + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(remote_);
    testsupport::RunShell("chown -R vornsftp " + sshd_->root);
  }
  void TearDown() override {
    if (sshd_) fs::remove_all(remote_);
  }
  std::unique_ptr<SftpClient> client(bool connect = true) {
    auto c = std::make_unique<SftpClient>(log_);
    c->Host = "127.0.0.1:" + std::to_string(sshd_->port);
    c->User = sshd_->user;
    c->Pass = sshd_->password;
    c->HostKeySHA256 = FingerprintSHA256(hostBlob());  // padded, unlike ssh-keygen's form
    if (connect) {
      EXPECT_TRUE(c->Connect()) << log_->All();
    }
    return c;
  }
  // The host key's wire encoding, for the other fingerprint forms.
  std::string hostBlob() const {
    std::string line = sshd_->hostKeyPub;
    size_t a = line.find(' '), b = line.find(' ', a + 1);
    return utilz::Base64Decode(line.substr(a + 1, b - a - 1)).value_or("");
  }
  // Remote files are the server's own paths.
  void put(const std::string& rel, std::string_view data) {
    fs::create_directories(fs::path(remote_ + "/" + rel).parent_path());
    WriteFile(remote_ + "/" + rel, data);
    testsupport::RunShell("chown -R vornsftp " + remote_);
  }
  std::string R(const std::string& rel) const { return remote_ + "/" + rel; }

  static testservers::Sshd* sshd_;
  static std::string* why_;
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
  std::string remote_;
  TempDir local_;
};
testservers::Sshd* Sftp::sshd_ = nullptr;
std::string* Sftp::why_ = nullptr;

TEST_F(Sftp, HostKeyKinds) {
  const std::string blob = hostBlob();
  ASSERT_FALSE(blob.empty());
  ASSERT_EQ(FingerprintSHA256(blob).substr(0, sshd_->hostKeySHA256.size()), sshd_->hostKeySHA256);
  std::string md5 = FingerprintMD5(blob), upperBare;
  for (char ch : md5)
    if (ch != ':') upperBare += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string sha256 = FingerprintSHA256(blob), sha1 = FingerprintSHA1(blob);
  EXPECT_EQ(sha256.back(), '=');
  EXPECT_EQ(sha1.size(), 5u + 28u);
  struct Row {
    const char* name;
    std::function<void(SftpClient&)> set;
    bool ok;
    std::string logged;
  } rows[] = {
      {"SHA256 with padding", [&](SftpClient& c) { c.HostKeySHA256 = sha256; }, true, "connected to "},
      {"SHA256 without its =", [&](SftpClient& c) { c.HostKeySHA256 = sha256.substr(0, sha256.size() - 1); }, false,
       "SSH dial failed: ssh: handshake failed: host key SHA256 mismatch: got " + sha256},
      {"MD5 upper case without colons", [&](SftpClient& c) { c.HostKeySHA256 = "", c.HostKeyMD5 = upperBare; }, true,
       ""},
      {"MD5 with a prefix", [&](SftpClient& c) { c.HostKeySHA256 = "", c.HostKeyMD5 = "MD5:" + md5; }, false,
       "host key MD5 mismatch: got " + md5 + " want MD5:" + md5},
      {"only MD5 is compared", [&](SftpClient& c) { c.HostKeyMD5 = "00:11", c.HostKeySHA256 = sha256; }, false,
       "host key MD5 mismatch"},
      {"SHA1", [&](SftpClient& c) { c.HostKeySHA256 = "", c.HostKeySHA1 = sha1; }, true, ""},
      {"SHA1 in lower case", [&](SftpClient& c) { c.HostKeySHA256 = "", c.HostKeySHA1 = "sha1:" + sha1.substr(5); },
       false, "host key SHA1 mismatch"},
      {"none configured", [&](SftpClient& c) { c.HostKeySHA256 = ""; }, false,
       "no host key fingerprint configured; refusing connection to 127.0.0.1:" + std::to_string(sshd_->port)},
      {"skip verification", [&](SftpClient& c) { c.HostKeySHA256 = "", c.InsecureSkipVerify = true; }, true, ""},
  };
  for (const auto& row : rows) {
    log_->Clear();
    auto c = client(false);
    row.set(*c);
    EXPECT_EQ(c->Connect(), row.ok) << row.name << "\n" << log_->All();
    if (!row.logged.empty()) {
      EXPECT_TRUE(log_->Has(row.logged)) << row.name << "\n" << log_->All();
    }
    EXPECT_TRUE(c->Close());
  }
}

TEST_F(Sftp, LoginMethodsAndFailures) {
  TempDir keys;
  WriteFile(keys / "ed", sshd_->userKey);
  WriteFile(keys / "edpass", sshd_->userKeyPass);
  int rc = 0;
  rc = testsupport::RunShell("puttygen " + sshd_->userRSAKeyFile + " -O private -o " + keys / "rsa.PPK" +
                             " --ppk-param version=3 " + "--new-passphrase " + sshd_->dir.path() + "/key_pass 2>&1")
           .code;
  ASSERT_EQ(rc, 0) << "puttygen";
  struct Row {
    const char* name;
    std::function<void(SftpClient&)> set;
    bool ok;
    const char* logged;
  } rows[] = {
      {"password", [](SftpClient&) {}, true, "banner: Vorn test server: authorised use only."},
      {"wrong password", [](SftpClient& c) { c.Pass = "nope"; }, false, "SSH dial failed: "},
      {"key file", [&](SftpClient& c) { c.Pass = "", c.KeyFile = keys / "ed"; }, true, "connected to "},
      {"key file with pass phrase",
       [&](SftpClient& c) { c.Pass = "", c.KeyFile = keys / "edpass", c.KeyFilePass = sshd_->keyPass; }, true,
       "connected to "},
      {"PuTTY RSA key v3",
       [&](SftpClient& c) { c.Pass = "", c.KeyFile = keys / "rsa.PPK", c.KeyFilePass = sshd_->keyPass; }, true,
       "connected to "},
      {"inline key wins over the key file",
       [&](SftpClient& c) { c.Pass = "", c.PrivateKeyPEM = sshd_->userKey, c.KeyFile = "/nonexistent"; }, true,
       "connected to "},
      {"bad inline key falls back to password", [&](SftpClient& c) { c.PrivateKeyPEM = "junk"; }, true,
       "failed to parse inline private key: "},
      {"unreadable key file falls back to password", [&](SftpClient& c) { c.KeyFile = keys / "missing"; }, true,
       "failed to load key file: open "},
      {"key only: the password is not tried",
       [&](SftpClient& c) { c.KeyFile = keys / "edpass", c.KeyFilePass = "wrong"; }, true, "failed to load key file: "},
      {"empty host", [](SftpClient& c) { c.Host = ""; }, false, "Host is empty"},
      {"closed port", [](SftpClient& c) { c.Host = "127.0.0.1:1"; }, false,
       "SSH dial failed: dial tcp 127.0.0.1:1: connect: "},
  };
  for (const auto& row : rows) {
    log_->Clear();
    auto c = client(false);
    row.set(*c);
    EXPECT_EQ(c->Connect(), row.ok) << row.name << "\n" << log_->All();
    EXPECT_TRUE(log_->Has(row.logged)) << row.name << "\n" << log_->All();
    EXPECT_FALSE(log_->Has(sshd_->password)) << row.name;
    EXPECT_FALSE(log_->Has(sshd_->keyPass)) << row.name;
  }
  SftpClient never(log_);
  EXPECT_TRUE(never.Close());
  EXPECT_TRUE(never.ListDir("/", 0).empty());
  EXPECT_FALSE(never.Download("/x", local_.path()));
  EXPECT_TRUE(log_->Has("error SftpClient.ListDir: not connected"));
  EXPECT_TRUE(log_->Has("error SftpClient.Download: not connected"));
}

TEST_F(Sftp, ListingsAndFolderOperations) {
  put("a.txt", "aa");
  put("b.csv", "bbb");
  put("sub/c.txt", "c");
  put("sub/deep/d.txt", "dddd");
  ASSERT_EQ(::symlink((remote_ + "/a.txt").c_str(), (remote_ + "/link").c_str()), 0);
  auto c = client();
  auto names = [](const std::vector<DirListItem>& l) {
    std::vector<std::string> n;
    for (const auto& i : l) n.push_back(i.Name + ":" + i.Type);
    std::sort(n.begin(), n.end());
    return n;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(c->ListDir(remote_, clients::LIST_ALL)), (V{"a.txt:FILE", "b.csv:FILE", "link:FILE", "sub:DIR"}));
  EXPECT_EQ(names(c->ListDir(remote_, clients::LIST_FILES)), (V{"a.txt:FILE", "b.csv:FILE", "link:FILE"}));
  EXPECT_EQ(names(c->ListDir(remote_, clients::LIST_DIRS)), (V{"sub:DIR"}));
  EXPECT_EQ(names(c->ListDir(remote_, 7)).size(), 4u);
  EXPECT_EQ(names(c->ListDirR(remote_, clients::LIST_FILES)),
            (V{"a.txt:FILE", "b.csv:FILE", "link:FILE", "sub/c.txt:FILE", "sub/deep/d.txt:FILE"}));
  EXPECT_EQ(names(c->ListDirR(remote_, clients::LIST_DIRS)), (V{"sub/deep:DIR", "sub:DIR"}));
  EXPECT_EQ(names(c->ListFiles(remote_, "*.txt")), (V{"a.txt:FILE"}));
  EXPECT_EQ(names(c->ListFiles(remote_, "[")), V{});
  EXPECT_EQ(names(c->ListFilesR(remote_, "?.txt")), (V{"a.txt:FILE", "sub/c.txt:FILE", "sub/deep/d.txt:FILE"}));
  auto items = c->ListDir(remote_ + "/sub/deep", 0);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Size, 4);

  log_->Clear();
  EXPECT_TRUE(c->ListDirR(R("missing"), 0).empty());
  EXPECT_EQ(log_->All(), "");
  EXPECT_TRUE(c->ListDir(R("missing"), 0).empty());
  EXPECT_TRUE(log_->Has("error SftpClient.ListDir: ReadDir " + R("missing") + ": "));

  auto st = c->Stat(R("sub/deep/d.txt"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Name, "d.txt");
  EXPECT_EQ(st->Size, 4);
  EXPECT_EQ(c->Stat(R("sub"))->Type, "DIR");
  log_->Clear();
  EXPECT_FALSE(c->Stat(R("nothing")));
  EXPECT_TRUE(log_->Has("trace SftpClient.Stat: stat " + R("nothing") + ": "));
  EXPECT_FALSE(log_->Has("error"));

  EXPECT_TRUE(c->MakeDir(R("m/n/o")));
  EXPECT_TRUE(c->MakeDir(R("m/n/o")));
  EXPECT_TRUE(fs::is_directory(R("m/n/o")));
  EXPECT_FALSE(c->MakeDir(R("a.txt/x")));
  EXPECT_TRUE(c->RenDir(R("m"), R("m2")));
  EXPECT_FALSE(c->Rename(R("nope"), R("nope2")));
  EXPECT_TRUE(log_->Has("error SftpClient.Rename: rename " + R("nope") + " -> " + R("nope2") + ": "));
  EXPECT_FALSE(c->DelDir(R("m2")));
  EXPECT_TRUE(log_->Has("RemoveDirectory " + R("m2") + ": "));
  EXPECT_TRUE(c->Delete(R("m2/n/o")));  // an empty folder
  EXPECT_TRUE(c->Delete(R("b.csv")));
  EXPECT_FALSE(c->Delete(R("b.csv")));
  EXPECT_TRUE(c->DelTree(R("missing")));
  EXPECT_TRUE(c->DelTree(R("a.txt")));
  EXPECT_FALSE(fs::exists(R("a.txt")));
  EXPECT_TRUE(c->DelTree(R("sub")));
  EXPECT_FALSE(fs::exists(R("sub")));
}

TEST_F(Sftp, DownloadShapesAndPolicies) {
  put("in/a/x.txt", "from a");
  put("in/b/x.txt", "from b longer");
  put("in/top.csv", "csv");
  put("in/other.txt", "o");
  auto c = client();
  const std::string L = local_.path();
  log_->Clear();
  EXPECT_TRUE(c->Download(R("in/*.none"), L));
  EXPECT_TRUE(log_->Has("info SftpClient.Download: no remote files matched: " + R("in/*.none")));
  EXPECT_TRUE(c->Download(R("in"), L));  // a folder without recursion is skipped
  EXPECT_TRUE(fs::is_empty(L));

  // Flat: the first x.txt (in the server's order) creates the file, the second is skipped by the
  // default policy; with OverwriteIfDiffSize the other one then replaces it.
  EXPECT_TRUE(c->DownloadR(R("in"), L + "/flat"));
  std::string first = ReadFile(L + "/flat/x.txt");
  EXPECT_TRUE(first == "from a" || first == "from b longer") << first;
  EXPECT_TRUE(log_->Has("debug SftpClient.doActualDownload: skip (overwrite policy): " + L + "/flat/x.txt"));
  c->Options->DownloadPolicy = clients::OverwriteIfDiffSize;
  EXPECT_TRUE(c->DownloadR(R("in"), L + "/flat"));
  EXPECT_NE(ReadFile(L + "/flat/x.txt"), first);

  struct Row {
    int64_t strip;
    const char* want;
  } rows[] = {{0, "in/a/x.txt"}, {1, "a/x.txt"}, {3, "in/a/x.txt"}, {7, "in/a/x.txt"}};
  for (const auto& row : rows) {
    std::string dst = L + "/keep" + std::to_string(row.strip);
    EXPECT_TRUE(c->DownloadWithPathR(R("in"), dst, row.strip));
    EXPECT_EQ(ReadFile(dst + "/" + row.want), "from a") << row.strip;
  }
  EXPECT_TRUE(c->DownloadWithPath(R("in/*.csv"), L + "/single", 1));
  EXPECT_EQ(ReadFile(L + "/single/top.csv"), "csv");
  // A wildcard in the folder part: each matched folder's files land inside the local folder.
  EXPECT_TRUE(c->DownloadWithPath(R("in/*/x.txt"), L + "/wild", 0));
  EXPECT_EQ(ReadFile(L + "/wild/x.txt"), "from a");

  // Times follow the remote file; OverwriteIfNewer compares them.
  testsupport::RunShell("touch -d '2020-02-03 04:05:06' " + R("in/top.csv"));
  c->Options->DownloadPolicy = clients::AlwaysOverwrite;
  EXPECT_TRUE(c->Download(R("in/top.csv"), L + "/single"));
  EXPECT_EQ(mtimeSec(L + "/single/top.csv"), mtimeSec(R("in/top.csv")));
  c->Options->DownloadPolicy = clients::OverwriteIfNewer;
  WriteFile(L + "/single/top.csv", "local newer");
  EXPECT_TRUE(c->Download(R("in/top.csv"), L + "/single"));
  EXPECT_EQ(ReadFile(L + "/single/top.csv"), "local newer");

  EXPECT_FALSE(c->Download(R("in/[x"), L));
  EXPECT_TRUE(log_->Has("error SftpClient.Download: remote glob error: "));
}

TEST_F(Sftp, DownloadOptions) {
  put("x.txt", "version 1");
  auto c = client();
  const std::string L = local_.path();
  auto& o = *c->Options;
  o.DownloadPolicy = clients::AlwaysOverwrite;
  o.VersionedDownload = true;
  o.VersionsToKeepLocal = 2;
  o.DownloadWithTempName = true;
  fs::create_directories(L + "/.ver");
  WriteFile(L + "/.ver/x.txt.old.20200101-000000-000", "other name");
  for (int i = 1; i <= 4; ++i) {
    put("x.txt", "version " + std::to_string(i));
    ASSERT_TRUE(c->Download(R("x.txt"), L)) << log_->All();
    // distinct backup names and times
    fs::last_write_time(L + "/x.txt", fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  }
  EXPECT_EQ(ReadFile(L + "/x.txt"), "version 4");
  std::vector<std::string> backups;
  for (const auto& e : fs::directory_iterator(L + "/.ver")) backups.push_back(ReadFile(e.path()));
  std::sort(backups.begin(), backups.end());
  EXPECT_EQ(backups, (std::vector<std::string>{"other name", "version 2", "version 3"}));
  EXPECT_FALSE(fs::exists(L + "/x.txt.tempfile"));

  // Delete-source and its failure.
  o = clients::ClientOptions{};
  o.DeleteSourceAfterDownload = true;
  put("gone.txt", "g");
  EXPECT_TRUE(c->Download(R("gone.txt"), L));
  EXPECT_FALSE(fs::exists(R("gone.txt")));
  put("ro/kept.txt", "k");
  testsupport::RunShell("chown root " + R("ro") + " && chmod 755 " + R("ro"));
  EXPECT_TRUE(c->Download(R("ro/kept.txt"), L));
  EXPECT_TRUE(log_->Has("error SftpClient.doActualDownload: delete remote source " + R("ro/kept.txt") + ": "));
}

TEST_F(Sftp, UploadShapesOptionsAndStop) {
  const std::string L = local_.path();
  fs::create_directories(L + "/up/a/b");
  WriteFile(L + "/up/one.txt", "1");
  WriteFile(L + "/up/a/two.txt", "22");
  WriteFile(L + "/up/a/b/three.txt", "333");
  auto c = client();
  log_->Clear();
  EXPECT_TRUE(c->Upload(L + "/up/*.none", R("dst")));
  EXPECT_TRUE(log_->Has("info SftpClient.Upload: no local files matched: "));
  EXPECT_TRUE(c->UploadR(L + "\\up", R("flat")));
  EXPECT_EQ(ReadFile(R("flat/three.txt")), "333");
  EXPECT_TRUE(c->UploadWithPathR(L + "/up", R("kp"), 1));
  EXPECT_EQ(ReadFile(R("kp/a/b/three.txt")), "333");
  EXPECT_TRUE(c->UploadWithPathR(L + "/up", R("kp0"), 0));
  EXPECT_EQ(ReadFile(R("kp0/up/a/two.txt")), "22");
  // The remote file gets the local time.
  EXPECT_EQ(mtimeSec(R("kp0/up/one.txt")), mtimeSec(L + "/up/one.txt"));

  // Temp name, versions, and a remote target that stays when the policy says no.
  auto& o = *c->Options;
  o.UploadWithTempName = true;
  o.VersionedUpload = true;
  o.UploadPolicy = clients::AlwaysOverwrite;
  o.VersionsToKeepRemote = 1;
  EXPECT_TRUE(c->Upload(L + "/up/one.txt", R("flat")));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE(c->Upload(L + "/up/one.txt", R("flat")));
  int n = 0;
  for (const auto& e : fs::directory_iterator(R("flat/.ver")))
    n += e.path().filename().string().rfind("one.txt.", 0) == 0;
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(fs::exists(R("flat/one.txt.tempfile")));

  // Stop on error: a failing file inside a walked folder ends that folder's walk, the next match
  // still goes, the answer is false.
  o = clients::ClientOptions{};
  o.StopOnTransferError = true;
  fs::create_directories(L + "/s1");
  fs::create_directories(L + "/s2");
  WriteFile(L + "/s1/a.txt", "a");
  WriteFile(L + "/s1/b.txt", "b");
  WriteFile(L + "/s2/c.txt", "c");
  fs::create_directories(R("stop/a.txt"));  // a folder where a.txt should go
  testsupport::RunShell("chown -R vornsftp " + R("stop"));
  o.UploadPolicy = clients::AlwaysOverwrite;
  log_->Clear();
  EXPECT_FALSE(c->UploadR(L + "/s*", R("stop")));
  EXPECT_FALSE(fs::exists(R("stop/b.txt")));
  EXPECT_EQ(ReadFile(R("stop/c.txt")), "c");
  EXPECT_TRUE(log_->Has("error SftpClient.doActualUpload: create remote " + R("stop/a.txt") + ": "));

  // Delete-source.
  o = clients::ClientOptions{};
  o.DeleteSourceAfterUpload = true;
  EXPECT_TRUE(c->Upload(L + "/s2/c.txt", R("moved")));
  EXPECT_FALSE(fs::exists(L + "/s2/c.txt"));
  EXPECT_EQ(ReadFile(R("moved/c.txt")), "c");
}

TEST_F(Sftp, OnTheFlyEncryptionBothWays) {
  const std::string L = local_.path();
  std::string plain(300000, 'p');
  WriteFile(L + "/plain.bin", plain);
  auto c = client();
  auto& o = *c->Options;
  o.OTFE = true;
  o.OTFEKey = "otfe secret";
  for (int64_t algo : {clients::OTFEAlgoAES256GCM, clients::OTFEAlgoOpenPGP}) {
    o.OTFEAlgorithm = algo;
    std::string dir = "enc" + std::to_string(algo);
    ASSERT_TRUE(c->Upload(L + "/plain.bin", R(dir))) << log_->All();
    std::string stored = ReadFile(R(dir + "/plain.bin"));
    EXPECT_NE(stored, plain);
    if (algo == clients::OTFEAlgoAES256GCM) {
      EXPECT_EQ(stored.size(), plain.size() + 44);
    }
    ASSERT_TRUE(c->Download(R(dir + "/plain.bin"), L + "/" + dir)) << log_->All();
    EXPECT_EQ(ReadFile(L + "/" + dir + "/plain.bin"), plain);
  }
  // A wrong key: the file fails, nothing is left at the write path, the old file stays.
  o.OTFEAlgorithm = clients::OTFEAlgoAES256GCM;
  o.OTFEKey = "wrong";
  o.DownloadPolicy = clients::AlwaysOverwrite;
  WriteFile(L + "/enc0/plain.bin", "old content");
  log_->Clear();
  EXPECT_FALSE(c->Download(R("enc0/plain.bin"), L + "/enc0"));
  EXPECT_TRUE(log_->Has(": otfe aes decrypt: open: ")) << log_->All();
  EXPECT_EQ(ReadFile(L + "/enc0/plain.bin"), "old content");
  EXPECT_FALSE(log_->Has("wrong"));
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(L + "/enc0")) ++files;
  EXPECT_EQ(files, 1u);
  // OTFE without a key moves files as they are.
  o.OTFEKey = "";
  ASSERT_TRUE(c->Upload(L + "/plain.bin", R("clear")));
  EXPECT_EQ(ReadFile(R("clear/plain.bin")), plain);
}

// A download cut part-way fails the file and leaves the old local file as it was.
TEST_F(Sftp, CutDownloadKeepsTheOldFile) {
  std::string why;
  auto proxy = testservers::StartCutProxy(sshd_->port, 400000, 0, &why);
  if (!proxy) {
    if (testservers::PeersRequired()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  put("big.bin", std::string(3 << 20, 'b'));
  const std::string L = local_.path();
  WriteFile(L + "/big.bin", "the old file");
  auto c = client(false);
  c->Host = "127.0.0.1:" + std::to_string(proxy->port);
  ASSERT_TRUE(c->Connect()) << log_->All();
  c->Options->DownloadPolicy = clients::AlwaysOverwrite;
  EXPECT_FALSE(c->Download(R("big.bin"), L));
  EXPECT_TRUE(log_->Has("error SftpClient.doActualDownload: transfer " + R("big.bin") + " -> ")) << log_->All();
  EXPECT_EQ(ReadFile(L + "/big.bin"), "the old file");
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(L)) ++files;
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace vorn::sftpclient
