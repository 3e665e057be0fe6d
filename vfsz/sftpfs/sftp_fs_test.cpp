// sftp_fs_test.cpp — the SFTP back end against a real OpenSSH server on loopback, with the cutting
// proxy between them where a connection must break.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "tests/servers/servers.h"
#include "tests/support/command.h"
#include "tests/support/umask.h"
#include "utilz/base64.h"
#include "utilz/test_util.h"
#include "utilz/url.h"
#include "vfsz/localfs/local_fs.h"
#include "vfsz/s3fs/s3_fs.h"
#include "vfsz/sftpfs/sftp_fs_impl.h"
#include "vfsz/vfsz/helpers.h"

namespace vorn::sftpfs {
namespace {

using namespace vfsz;
namespace fs = std::filesystem;

// ---- pure parts ---------------------------------------------------------------------------------

TEST(SftpPayload, FallbackAndRetryInterval) {
  for (const char* text : {"", "not json", "{\"max_retries\":\"x\"}"}) {
    SftpPayload p = ValidSftpPayloadFromString(text);
    EXPECT_EQ(p.MaxRetries, 3) << text;
    EXPECT_EQ(p.RetryInterval, "1s") << text;
    EXPECT_TRUE(p.Username.empty() && p.Password.empty() && p.PrivateKey.empty()) << text;
  }
  SftpPayload p = ValidSftpPayloadFromString(
      R"({"username":"u","password":"p","private_key":"k","private_key_pass":"q","max_retries":0,"retry_interval":"1m30s"})");
  EXPECT_EQ(p.Username, "u");
  EXPECT_EQ(p.MaxRetries, 0);
  EXPECT_EQ(p.RetryIntervalDuration(), std::chrono::seconds(90));
  p.RetryInterval = "soon";
  EXPECT_EQ(p.RetryIntervalDuration(), std::chrono::seconds(1));
  p.RetryInterval = "1.5s";
  EXPECT_EQ(p.RetryIntervalDuration(), std::chrono::milliseconds(1500));
}

TEST(SftpURL, TargetSettingsOverThePayload) {
  struct Case {
    const char* name;
    const char* target;
    std::function<void(sftpFS&)> check;
  };
  const std::vector<Case> cases = {
      {"all parts",
       "SFTP://bob:s%40cret@Files.Example:2222/srv//data/../in/"
       "?hostKeyFingerprint=SHA256:abc&maxRetries=5&retryInterval=2&privateKeyPass=a+b",
       [](sftpFS& f) {
         EXPECT_EQ(f.sftpHost, "Files.Example");
         EXPECT_EQ(f.sftpPort, 2222);
         EXPECT_EQ(f.sftpUser, "bob");
         EXPECT_EQ(f.sftpPassword, "s@cret");
         EXPECT_EQ(f.sftpPath, "/srv/in");
         EXPECT_EQ(f.sftpHostKeyFinger, "SHA256:abc");
         EXPECT_EQ(f.maxRetries, 5);
         EXPECT_EQ(f.retryInterval, std::chrono::seconds(2));
         EXPECT_EQ(f.sftpPrivateKeyPass, "a b");
       }},
      {"ipv6 host in brackets", "sftp://[::1]:2222/",
       [](sftpFS& f) {
         EXPECT_EQ(f.sftpHost, "::1");
         EXPECT_EQ(f.sftpPort, 2222);
         EXPECT_EQ(f.sftpPath, "");
         EXPECT_EQ(f.dialAddr(), "[::1]:2222");
       }},
      {"empty password over the payload's", "sftp://bob:@h",
       [](sftpFS& f) {
         EXPECT_EQ(f.sftpPassword, "");
         EXPECT_EQ(f.sftpUser, "bob");
       }},
      {"empty user keeps the payload's", "sftp://@h/x",
       [](sftpFS& f) {
         EXPECT_EQ(f.sftpUser, "payload-user");
         EXPECT_EQ(f.sftpPassword, "payload-pw");
         EXPECT_EQ(f.sftpPath, "/x");
       }},
      {"unreadable maxRetries sets 3, unreadable retryInterval keeps", "sftp://h?maxRetries=many&retryInterval=soon",
       [](sftpFS& f) {
         EXPECT_EQ(f.maxRetries, 3);
         EXPECT_EQ(f.retryInterval, std::chrono::seconds(7));
       }},
      {"non-numeric port ignores the whole target", "sftp://bob@h:port/x",
       [](sftpFS& f) {
         EXPECT_EQ(f.sftpHost, "");
         EXPECT_EQ(f.sftpUser, "payload-user");
       }},
      {"another scheme changes nothing", "s3://bob@h/x", [](sftpFS& f) { EXPECT_EQ(f.sftpHost, ""); }},
      {"escaped private key arrives whole", "sftp://h?privateKey=a%0Ab%2Bc",
       [](sftpFS& f) { EXPECT_EQ(f.sftpPrivateKey, "a\nb+c"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sftpFS f;
    for (auto& o : {WithSftpUser("payload-user"), WithPassword("payload-pw"), WithMaxRetries(5),
                    WithRetryInterval(std::chrono::seconds(7)), WithURL(c.target)}) {
      o(f);
    }
    c.check(f);
  }
  sftpFS f;
  WithURL("sftp://h")(f);
  EXPECT_EQ(f.dialAddr(), "h:22");  // port 0 dials 22
  EXPECT_EQ(f.localToRemotePath("/a/b"), "/a/b");
  f.sftpPath = "/data";
  EXPECT_EQ(f.localToRemotePath("/a/b"), "/data/a/b");
  EXPECT_EQ(f.localToRemotePath("/"), "/data");
  EXPECT_EQ(f.localToRemotePath("/../.."), "/data");
}

TEST(SftpNew, ValidationComesFirstAndInOrder) {
  auto perms = NewPermissionChecker({{"/", AllPermissions()}});
  struct Case {
    std::vector<Option> opts;
    const Error* want;
  };
  std::vector<Case> cases;
  cases.push_back({{WithURL("sftp://u:p@h")}, &ErrPermCheckerNil});
  cases.push_back({{WithPermissionChecker(perms), WithURL("sftp://u:p@h:nan")}, &ErrSftpHostNotSet});
  cases.push_back({{WithPermissionChecker(perms), WithURL("sftp://h")}, &ErrSftpUserNotSet});
  cases.push_back({{WithPermissionChecker(perms), WithURL("sftp://u@h")}, &ErrNoCredentials});
  for (auto& c : cases) {
    auto fs = New(c.opts);
    ASSERT_FALSE(fs);
    EXPECT_TRUE(Is(fs.error(), *c.want)) << fs.error().Message();
  }
  auto bad = New({WithPermissionChecker(perms), WithURL("sftp://u@127.0.0.1:1"), WithPrivateKey("no key")});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("private key"), std::string::npos) << bad.error().Message();
}

TEST(SftpStatus, ErrorsCarryTheirConditions) {
  EXPECT_TRUE(Is(StatusError(SSH_FX_NO_SUCH_FILE, "No such file"), ErrNotExist));
  EXPECT_TRUE(Is(StatusError(SSH_FX_PERMISSION_DENIED, "Permission denied"), ErrPermission));
  EXPECT_EQ(StatusError(SSH_FX_FAILURE, "Failure").Message(), "sftp: \"Failure\" (SSH_FX_FAILURE)");
  EXPECT_TRUE(isConnLost(Errorf("stat: %w", StatusError(SSH_FX_CONNECTION_LOST, ""))));
  EXPECT_TRUE(isConnLost(StatusError(SSH_FX_NO_CONNECTION, "")));
  EXPECT_FALSE(isConnLost(StatusError(SSH_FX_FAILURE, "")));
  // Each status carries its coarse code; a plain failure carries none.
  const std::pair<uint32_t, ErrorCode> codes[] = {
      {SSH_FX_NO_SUCH_FILE, ErrorCode::NotFound},
      {SSH_FX_PERMISSION_DENIED, ErrorCode::Permission},
      {SSH_FX_CONNECTION_LOST, ErrorCode::Unavailable},
      {SSH_FX_BAD_MESSAGE, ErrorCode::Internal},
      {11, ErrorCode::AlreadyExists},
      {14, ErrorCode::ResourceExhausted},
      {SSH_FX_FAILURE, ErrorCode::Unknown},
  };
  for (const auto& [status, want] : codes) EXPECT_EQ(Code(StatusError(status, "")), want) << status;
  EXPECT_EQ(ModeFromPermissions(0104755), ModeSetuid | 0755u);
  EXPECT_EQ(ModeFromPermissions(0040700), ModeDir | 0700u);
  EXPECT_EQ(ModeFromPermissions(0020600), ModeDevice | ModeCharDevice | 0600u);
  EXPECT_EQ(ModeFromPermissions(0120777), ModeSymlink | 0777u);
}

// ---- against sshd -------------------------------------------------------------------------------

using utilz::testing::ReadFile;

// A log callback that keeps "severity function step" of every line.
struct LogRec {
  std::mutex mu;
  std::vector<std::string> lines;
  LogCB cb() {
    return [this](Severity sev, std::string_view svc, std::string_view fn, std::string_view step, const Error& err,
                  TimePoint, int64_t, int64_t, const LogKVs& kvs) {
      std::string l = std::to_string(sev) + " " + std::string(svc) + " " + std::string(fn) + " " + std::string(step);
      for (const auto& kv : kvs) l += " " + kv.Key + "=" + kv.ValueText();
      if (err) l += " err=" + err.Message();
      std::scoped_lock lk(mu);
      lines.push_back(l);
    };
  }
  size_t count(const std::string& part) {
    std::scoped_lock lk(mu);
    size_t n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
};

class SftpServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    server_ = testservers::StartSshd(&why).release();
    if (!server_) why_ = why;
    if (server_) {
      // The fingerprints as OpenSSH's own tool writes them.
      std::string pub = server_->file("host_ed25519.pub");
      std::string sha = testsupport::RunShell("ssh-keygen -l -E sha256 -f " + pub).out;
      std::string md5 = testsupport::RunShell("ssh-keygen -l -E md5 -f " + pub).out;
      sha256_ = sha.substr(sha.find("SHA256:"), sha.find(' ', sha.find("SHA256:")) - sha.find("SHA256:"));
      md5_ = md5.substr(md5.find("MD5:") + 4, 47);
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) {
      if (testservers::PeersRequired()) FAIL() << "sshd did not start: " << why_;
      GTEST_SKIP() << "sshd is not available: " << why_;
    }
    // One folder per test, owned by the account.
    base_ = server_->root + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(base_);
    ASSERT_EQ(std::system(("chown -R vornsftp " + base_).c_str()), 0);
  }

  std::string target(int port = 0, const std::string& extra = "") const {
    return Sprintf("sftp://%s@127.0.0.1:%d%s?hostKeyFingerprint=%s%s", server_->user, port ? port : server_->port,
                   base_, utilz::URIEscape(sha256_), extra);
  }
  std::vector<Option> opts(PermissionCheckerPtr perms = nullptr) {
    if (!perms) perms = NewPermissionChecker({{"/", AllPermissions()}});
    return {WithPermissionChecker(perms), WithLogCallback(log_.cb()), WithPassword(server_->password),
            WithURL(target())};
  }
  std::shared_ptr<sftpFS> open(std::vector<Option> o) {
    auto r = New(std::move(o));
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      return nullptr;
    }
    return std::static_pointer_cast<sftpFS>(*r);
  }
  void put(const std::string& rel, const std::string& data) {
    fs::create_directories(fs::path(base_ + rel).parent_path());
    std::ofstream(base_ + rel, std::ios::binary) << data;
    ASSERT_EQ(std::system(("chown -R vornsftp " + base_).c_str()), 0);
  }

  static testservers::Sshd* server_;
  static std::string why_, sha256_, md5_;
  std::string base_;
  LogRec log_;
  Context ctx_;
};
testservers::Sshd* SftpServer::server_ = nullptr;
std::string SftpServer::why_, SftpServer::sha256_, SftpServer::md5_;

TEST_F(SftpServer, FingerprintForms) {
  std::string pub = server_->hostKeyPub;
  std::string b64 = pub.substr(pub.find(' ') + 1);
  b64 = b64.substr(0, b64.find(' '));
  auto blob = utilz::Base64Decode(b64);
  ASSERT_TRUE(blob);
  EXPECT_EQ(FingerprintSHA256(*blob), sha256_);
  EXPECT_EQ(FingerprintMD5(*blob), md5_);
  std::string oneCase = sha256_;
  for (size_t i = 7; i < oneCase.size(); ++i) {
    if (std::isalpha(static_cast<unsigned char>(oneCase[i]))) {
      oneCase[i] = static_cast<char>(std::islower(oneCase[i]) ? std::toupper(oneCase[i]) : std::tolower(oneCase[i]));
      break;
    }
  }
  std::string hex32 = md5_;
  hex32.erase(std::remove(hex32.begin(), hex32.end(), ':'), hex32.end());
  std::string upperMD5 = md5_;
  for (char& c : upperMD5) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string fp;
    bool match, known;
  };
  const std::vector<Case> cases = {
      {sha256_, true, true},
      {"sha256:" + sha256_.substr(7), true, true},
      {"  " + sha256_ + "\n", true, true},
      {oneCase, false, true},
      {sha256_ + "A", false, true},
      {"  MD5:" + upperMD5 + " ", true, true},
      {md5_, true, true},
      {hex32, false, false},
      {"ab:cd", false, true},
      {"nonsense", false, false},
  };
  for (const auto& c : cases) {
    auto [m, k] = hostKeyFingerprintMatches(c.fp, *blob);
    EXPECT_EQ(m, c.match) << c.fp;
    EXPECT_EQ(k, c.known) << c.fp;
  }
}

TEST_F(SftpServer, LoginAndHostKeyOutcomes) {
  auto perms = NewPermissionChecker({{"/", AllPermissions()}});
  struct Case {
    const char* name;
    std::vector<Option> opts;
    std::string wantErrPart;  // empty: success
    const Error* wantIs = nullptr;
  };
  const std::string noPin = Sprintf("sftp://%s@127.0.0.1:%d%s", server_->user, server_->port, base_);
  std::vector<Case> cases = {
      {"password", {WithPermissionChecker(perms), WithPassword(server_->password), WithURL(target())}, ""},
      {"key", {WithPermissionChecker(perms), WithPrivateKey(server_->userKey), WithURL(target())}, ""},
      {"key with pass phrase",
       {WithPermissionChecker(perms), WithPrivateKey(server_->userKeyPass), WithPrivateKeyPassphrase(server_->keyPass),
        WithURL(target())},
       ""},
      {"wrong password then a good key",
       {WithPermissionChecker(perms), WithPassword("wrong"), WithPrivateKey(server_->userKey), WithURL(target())},
       ""},
      {"MD5 pin",
       {WithPermissionChecker(perms), WithPassword(server_->password),
        WithURL(noPin + "?hostKeyFingerprint=MD5:" + md5_)},
       ""},
      {"wrong password",
       {WithPermissionChecker(perms), WithPassword("wrong"), WithURL(target())},
       "ssh: unable to authenticate"},
      {"wrong pass phrase",
       {WithPermissionChecker(perms), WithPrivateKey(server_->userKeyPass), WithPrivateKeyPassphrase("nope"),
        WithURL(target())},
       "private key"},
      {"protected key without pass phrase",
       {WithPermissionChecker(perms), WithPrivateKey(server_->userKeyPass), WithURL(target())},
       "private key"},
      {"changed host key",
       {WithPermissionChecker(perms), WithPassword(server_->password),
        WithURL(noPin + "?hostKeyFingerprint=SHA256:AAAAC3NzaC1lZDI1NTE5AAAAIOfakefakefakefakefakefakefake")},
       "ssh: handshake failed",
       &ErrHostKeyMismatch},
      {"unreadable pin",
       {WithPermissionChecker(perms), WithPassword(server_->password), WithURL(noPin + "?hostKeyFingerprint=abc")},
       "ssh: handshake failed",
       &ErrHostKeyFingerprintInvalid},
      {"no pin names the presented key",
       {WithPermissionChecker(perms), WithPassword(server_->password), WithURL(noPin)},
       "no SFTP host key fingerprint configured; the server presents " + sha256_,
       &ErrNoHostKeyFingerprint},
      {"closed port",
       {WithPermissionChecker(perms), WithPassword("x"), WithURL("sftp://u@127.0.0.1:1")},
       "connection refused"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = New(c.opts);
    if (c.wantErrPart.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE((*r)->Stat(ctx_, "/"));
      EXPECT_FALSE((*r)->Detach());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.wantErrPart), std::string::npos) << r.error().Message();
    if (c.wantIs) {
      EXPECT_TRUE(Is(r.error(), *c.wantIs)) << r.error().Message();
    }
  }
}

TEST_F(SftpServer, FolderOperations) {
  auto f = open(opts());
  ASSERT_TRUE(f);
  put("/a/one.txt", "12345");
  put("/a/two.log", "1234567890");
  put("/a/sub/three.txt", "123");

  // Paths never climb above the remote root.
  EXPECT_EQ(*f->AbsPathInTargetFS("/../../x"), "sftp://vornsftp@127.0.0.1" + base_ + "/x");
  auto root = f->Stat(ctx_, "/..");
  ASSERT_TRUE(root);
  EXPECT_EQ((*root)->Name(), fs::path(base_).filename().string());
  EXPECT_TRUE((*root)->IsDir());

  auto st = f->Stat(ctx_, "/a/*.txt");  // the folder of a pattern
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->Name(), "a");
  auto missing = f->Stat(ctx_, "/nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
  EXPECT_EQ(log_.count("2 vfs-sftp Stat resolvePath name=/nope"), 1u);

  auto rd = f->ReadDir(ctx_, "/a/*.txt");
  ASSERT_TRUE(rd) << rd.error().Message();
  auto all = (*rd)->ListAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->Name(), "one.txt");
  EXPECT_EQ(all[0]->Size(), 5);
  EXPECT_EQ(log_.count("ReadDir done name=/a/*.txt count=1"), 1u);
  auto notDir = f->ReadDir(ctx_, "/a/one.txt");
  ASSERT_FALSE(notDir);
  EXPECT_TRUE(Is(notDir.error(), ErrNotDir));

  // Mkdir: an existing folder is success without a request; a file is refused with its own value.
  EXPECT_FALSE(f->Mkdir(ctx_, "/a"));
  Error e = f->Mkdir(ctx_, "/a/one.txt");
  EXPECT_TRUE(Is(e, ErrObjectNotDir));
  EXPECT_FALSE(Is(e, ErrMkdirNotDir));
  EXPECT_FALSE(f->MkdirAll(ctx_, "/m/n/o"));
  EXPECT_TRUE(fs::is_directory(base_ + "/m/n/o"));
  EXPECT_TRUE(Is(f->MkdirAll(ctx_, "/a/one.txt"), ErrObjectNotDir));

  // Removal kinds.
  EXPECT_TRUE(Is(f->Remove(ctx_, "/a/sub"), ErrNotFile));
  EXPECT_TRUE(Is(f->Rmdir(ctx_, "/a/one.txt"), ErrNotDir));
  EXPECT_TRUE(Is(f->Remove(ctx_, "/gone"), ErrNotExist));
  EXPECT_FALSE(f->Rmdir(ctx_, "/gone"));
  EXPECT_FALSE(f->RemoveAll(ctx_, "/gone"));
  Error notEmpty = f->Rmdir(ctx_, "/a/sub");  // the server's answer
  EXPECT_GE(StatusCodeOf(notEmpty), 0) << notEmpty.Message();

  // Links: the target must exist, the name must be free; RemoveAll of a link keeps the folder.
  EXPECT_TRUE(Is(f->Symlink(ctx_, "/none", "/l"), ErrSymlinkTargetMissing));
  EXPECT_FALSE(f->Symlink(ctx_, "/a/sub", "/link"));
  EXPECT_TRUE(Is(f->Symlink(ctx_, "/a/sub", "/link"), ErrSymlinkNameExists));
  EXPECT_EQ(fs::read_symlink(base_ + "/link").string(), base_ + "/a/sub");
  auto ls = f->Lstat(ctx_, "/link");
  ASSERT_TRUE(ls);
  EXPECT_TRUE(((*ls)->Mode() & ModeSymlink) != 0);
  EXPECT_FALSE(f->RemoveAll(ctx_, "/link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(base_ + "/link")));
  EXPECT_TRUE(fs::exists(base_ + "/a/sub/three.txt"));

  // Tree size counts files below, links by their own size.
  auto ts = f->TreeSize(ctx_, "/a");
  ASSERT_TRUE(ts);
  EXPECT_EQ(*ts, 18);
  EXPECT_TRUE(Is(f->TreeSize(ctx_, "/a/one.txt").error(), ErrNotDir));
  EXPECT_FALSE(f->Mkdir(ctx_, "/empty"));
  EXPECT_EQ(*f->TreeSize(ctx_, "/empty"), 0);

  // Rename onto a free name and a missing source.
  EXPECT_FALSE(f->Rename(ctx_, "/a/two.log", "/a/sub/two.log"));
  EXPECT_TRUE(fs::exists(base_ + "/a/sub/two.log"));
  EXPECT_TRUE(Is(f->Rename(ctx_, "/nope", "/x"), ErrNotExist));
  EXPECT_EQ(log_.count("Rename resolvePath source=/nope"), 1u);

  // Metadata.
  EXPECT_FALSE(f->Chmod(ctx_, "/a/one.txt", ModeSetuid | 0755));
  struct stat sb {};
  ASSERT_EQ(::stat((base_ + "/a/one.txt").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 04755u);
  TimePoint t(std::chrono::seconds(1600000000) + std::chrono::milliseconds(900));
  EXPECT_FALSE(f->Chtimes(ctx_, "/a/one.txt", t, t));
  auto after = f->Stat(ctx_, "/a/one.txt");
  EXPECT_EQ((*after)->ModTime(), TimePoint(std::chrono::seconds(1600000000)));
  EXPECT_FALSE(f->Truncate(ctx_, "/a/one.txt", 2));
  EXPECT_EQ(ReadFile(base_ + "/a/one.txt"), "12");
  EXPECT_TRUE(Is(f->Truncate(ctx_, "/a", 0), ErrNotFile));
  EXPECT_TRUE(Is(f->Hash(ctx_, "/a/one.txt", "md5", 0, 0).error(), ErrVfsNotSupported));

  // Free space in bytes: the server's f_bavail times f_frsize.
  auto rec = f->StatVFS(ctx_, "/");
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_GT(rec->Frsize, 0u);
  auto free = f->GetFreeSpace(ctx_, "/");
  ASSERT_TRUE(free);
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(base_.c_str(), &sv), 0);
  const double local = static_cast<double>(sv.f_bavail) * static_cast<double>(sv.f_frsize);
  EXPECT_NEAR(static_cast<double>(*free), local, local * 0.05 + 1e8);
  EXPECT_EQ(*free % static_cast<int64_t>(rec->Frsize), 0);
}

TEST_F(SftpServer, PermissionsAreAskedWhereTheyBelong) {
  auto perms = NewPermissionChecker({{"/", {DirList, FileGet}}, {"/w", AllPermissions()}});
  auto f = open(opts(perms));
  ASSERT_TRUE(f);
  put("/r.txt", "data");
  put("/w/x.txt", "data");
  struct Case {
    const char* name;
    std::function<Error()> op;
    const Error* want;
  };
  const std::vector<Case> cases = {
      {"read-only open asks FileGet", [&] { return f->OpenFile(ctx_, "/w/none", OpenReadOnly).error(); }, &ErrNotExist},
      {"write-only create truncate asks FilePut alone",
       [&] { return f->OpenFile(ctx_, "/r.txt", OpenCopyTarget).error(); }, &ErrPermFilePut},
      {"read-write asks FileGet then FilePut", [&] { return f->OpenFile(ctx_, "/r.txt", OpenReadWrite).error(); },
       &ErrPermFilePut},
      {"mkdir asks DirMake on the folder", [&] { return f->Mkdir(ctx_, "/new"); }, &ErrPermDirMake},
      {"remove asks FileDelete on the folder", [&] { return f->Remove(ctx_, "/r.txt"); }, &ErrPermFileDelete},
      {"rename asks the code on the target's folder too", [&] { return f->Rename(ctx_, "/w/x.txt", "/x.txt"); },
       &ErrPermFileRename},
      {"import asks FilePut on the file",
       [&] {
         StringReader in("x");
         return f->ImportFromReader(ctx_, in, "/w/../deep/er/f.txt");
       },
       &ErrPermFilePut},
  };
  for (const auto& c : cases) {
    Error err = c.op();
    EXPECT_TRUE(Is(err, *c.want)) << c.name << ": " << err.Message();
  }
  // DirMake refused on a folder the import would create.
  auto p2 = NewPermissionChecker({{"/", {DirList, FileGet, FilePut}}});
  auto g = open(opts(p2));
  StringReader in("x");
  EXPECT_TRUE(Is(g->ImportFromReader(ctx_, in, "/deep/f.txt"), ErrPermDirMake));
  EXPECT_FALSE(fs::exists(base_ + "/deep"));
  StringReader in2("x");
  EXPECT_FALSE(g->ImportFromReader(ctx_, in2, "/flat.txt"));
}

TEST_F(SftpServer, FileContents) {
  auto f = open(opts());
  ASSERT_TRUE(f);
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 11));
  put("/k.bin", std::string(1000, 'a').replace(100, 1, "Z"));

  for (int64_t off : {100, 0, -5}) {
    auto o = f->Open(ctx_, "/k.bin", off);
    ASSERT_TRUE(o);
    char c = 0;
    auto r = (*o)->Read(std::span<char>(&c, 1));
    EXPECT_EQ(r.n, 1);
    EXPECT_EQ(c, off == 100 ? 'Z' : 'a') << off;
    EXPECT_FALSE((*o)->Close());
    EXPECT_TRUE(Is((*o)->Close(), platform::ErrClosed));
  }
  EXPECT_TRUE(Is(f->Open(ctx_, "/", 0).error(), ErrNotFile));

  // Write through OpenFile, read back at offsets and through the position.
  auto w = f->OpenFile(ctx_, "/d/big.bin", OpenCopyTarget);
  EXPECT_FALSE(w);  // the folder is missing: the server's answer
  ASSERT_FALSE(f->Mkdir(ctx_, "/d"));
  w = f->OpenFile(ctx_, "/d/big.bin", OpenCopyTarget);
  ASSERT_TRUE(w) << w.error().Message();
  auto wr = (*w)->Write(big);
  EXPECT_EQ(wr.n, static_cast<int64_t>(big.size()));
  EXPECT_FALSE(wr.err);
  EXPECT_FALSE((*w)->Close());
  EXPECT_TRUE(ReadFile(base_ + "/d/big.bin") == big);
  auto r = f->OpenFile(ctx_, "/d/big.bin", OpenReadOnly);
  ASSERT_TRUE(r);
  std::string part(1 << 20, '\0');
  auto ra = (*r)->ReadAt(part, 1234567);
  EXPECT_EQ(ra.n, static_cast<int64_t>(part.size()));
  EXPECT_EQ(part, big.substr(1234567, part.size()));
  ra = (*r)->ReadAt(part, static_cast<int64_t>(big.size()) - 10);
  EXPECT_EQ(ra.n, 10);
  EXPECT_TRUE(Is(ra.err, ErrEOF));
  EXPECT_EQ(*(*r)->Seek(-7, 2), static_cast<int64_t>(big.size()) - 7);
  EXPECT_FALSE((*r)->Seek(-1, 0));
  auto info = (*r)->Stat();
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)->Name(), "big.bin");
  EXPECT_EQ((*info)->Size(), static_cast<int64_t>(big.size()));
  EXPECT_FALSE((*r)->Close());

  // Export and import round trip; the local file appears only whole.
  const std::string local =
      base_ + "/../" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-local/out.bin";
  Error exported = f->ExportFile(ctx_, "/d/big.bin", local);
  EXPECT_FALSE(exported) << exported.Message();
  EXPECT_TRUE(ReadFile(local) == big);
  // The file gets 0666 less the process's umask, which the export leaves as it is.
  EXPECT_EQ(std::filesystem::status(local).permissions(), std::filesystem::perms(0666 & ~testsupport::CurrentUmask()));
  EXPECT_TRUE(Is(f->ExportFile(ctx_, "/d/none.bin", local + ".2"), ErrNotExist));
  EXPECT_FALSE(fs::exists(local + ".2"));
  EXPECT_FALSE(f->ImportFile(ctx_, local, "/e/f/copy.bin"));
  EXPECT_TRUE(ReadFile(base_ + "/e/f/copy.bin") == big);
  EXPECT_TRUE(Is(f->ImportFile(ctx_, fs::path(local).parent_path().string(), "/x"), ErrNotFile));
  StringReader in("x");
  EXPECT_TRUE(Is(f->ImportFromReader(ctx_, in, "/"), ErrNotFile));
  EXPECT_EQ(log_.count("ImportFromReader info.IsDir"), 1u);

  // Copies and moves to another VFS; a move whose source stays reports it.
  auto localFS = localfs::New({localfs::WithRoot(fs::path(local).parent_path().string()),
                               localfs::WithPermissionChecker(NewPermissionChecker({{"/", AllPermissions()}}))});
  ASSERT_TRUE(localFS) << localFS.error().Message();
  EXPECT_FALSE(f->CopyToVFS(ctx_, "/d/big.bin", **localFS, "/c/copied.bin"));
  EXPECT_TRUE(ReadFile(fs::path(local).parent_path().string() + "/c/copied.bin") == big);
  EXPECT_FALSE(f->MoveToVFS(ctx_, "/e/f/copy.bin", **localFS, "/moved.bin"));
  EXPECT_FALSE(fs::exists(base_ + "/e/f/copy.bin"));
  EXPECT_TRUE(Is(f->CopyToVFS(ctx_, "/d/big.bin", *f, "/d/../d/big.bin"), ErrSameFile));
  EXPECT_EQ(fs::file_size(base_ + "/d/big.bin"), big.size());
  auto noDelete = open(opts(NewPermissionChecker({{"/", {DirList, FileGet, FilePut}}})));
  Error mv = noDelete->MoveToVFS(ctx_, "/d/big.bin", **localFS, "/m2.bin");
  EXPECT_TRUE(Is(mv, ErrPermFileDelete)) << mv.Message();
  EXPECT_TRUE(fs::exists(base_ + "/d/big.bin"));

  // Once the context has ended the copies stop with its error: an import keeps the old file and
  // leaves no temporary one, an export makes no local file.
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  StringReader in3("new");
  EXPECT_TRUE(Is(f->ImportFromReader(ended, in3, "/d/big.bin"), ErrCanceled));
  EXPECT_TRUE(ReadFile(base_ + "/d/big.bin") == big);
  for (const auto& e : fs::directory_iterator(base_ + "/d"))
    EXPECT_EQ(e.path().filename().string().find(".vorn-"), std::string::npos) << e.path();
  EXPECT_TRUE(Is(f->ExportFile(ended, "/d/big.bin", local + ".3"), ErrCanceled));
  EXPECT_FALSE(fs::exists(local + ".3"));
}

// Reads in order go out ahead of the caller: buffers of any size, a seek back, and writes through
// the same handle must still give the file's bytes as they are at the time of each read.
TEST_F(SftpServer, ReadsSentAheadGiveTheBytesOfTheirTime) {
  auto f = open(opts());
  ASSERT_TRUE(f);
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 11));
  put("/r.bin", big);

  auto readAll = [](File& file, const std::vector<size_t>& sizes) {
    std::string got;
    for (size_t i = 0;; ++i) {
      std::string b(sizes[i % sizes.size()], '\0');
      auto r = file.Read(b);
      got.append(b.data(), static_cast<size_t>(r.n));
      if (r.err) {
        EXPECT_TRUE(Is(r.err, ErrEOF)) << r.err.Message();
        return got;
      }
    }
  };
  // Buffer sizes: whole requests, a spill past the caller's buffer, tiny and odd reads.
  for (const auto& sizes :
       std::vector<std::vector<size_t>>{{1 << 20}, {100, 1 << 20, 7, 70000}, {32768, 32769}, {5 << 20}}) {
    auto o = f->Open(ctx_, "/r.bin", 0);
    ASSERT_TRUE(o);
    EXPECT_TRUE(readAll(**o, sizes) == big) << sizes.size() << " sizes from " << sizes[0];
    EXPECT_EQ(*(*o)->Seek(10, 0), 10);
    EXPECT_TRUE(readAll(**o, sizes) == big.substr(10));
    EXPECT_FALSE((*o)->Close());
  }

  auto rw = f->OpenFile(ctx_, "/r.bin", OpenReadWrite);
  ASSERT_TRUE(rw);
  std::string b(1 << 20, '\0');
  ASSERT_EQ((*rw)->Read(b).n, static_cast<int64_t>(b.size()));  // the next MiB is asked for now
  const std::string fresh(4096, 'W');
  ASSERT_EQ((*rw)->WriteAt(fresh, (1 << 20) + 10).n, static_cast<int64_t>(fresh.size()));
  big.replace((1 << 20) + 10, fresh.size(), fresh);
  ASSERT_EQ((*rw)->Read(b).n, static_cast<int64_t>(b.size()));
  EXPECT_TRUE(b == big.substr(1 << 20, b.size()));
  ASSERT_EQ((*rw)->Write(fresh).n, static_cast<int64_t>(fresh.size()));  // at 2 MiB
  big.replace(2 << 20, fresh.size(), fresh);
  EXPECT_EQ(*(*rw)->Seek(2 << 20, 0), 2 << 20);
  std::string rest(1 << 20, '\0');
  ASSERT_EQ((*rw)->Read(rest).n, static_cast<int64_t>(rest.size()));
  EXPECT_TRUE(rest == big.substr(2 << 20, rest.size()));
  EXPECT_FALSE((*rw)->Close());
  EXPECT_TRUE(ReadFile(base_ + "/r.bin") == big);
}

TEST_F(SftpServer, MoveToAnS3VFS) {
  std::string why;
  auto s3 = testservers::StartS3rver({"bkt"}, &why);
  if (!s3) {
    if (testservers::PeersRequired()) FAIL() << "s3rver did not start: " << why;
    GTEST_SKIP() << "s3rver is not available: " << why;
  }
  auto perms = NewPermissionChecker({{"/", AllPermissions()}});
  auto target =
      s3fs::New({s3fs::WithPermissionChecker(perms), s3fs::WithAccessKey("S3RVER"), s3fs::WithAccessSecret("S3RVER"),
                 s3fs::WithEndpoint(s3->endpoint()), s3fs::WithLegacyPathStyle(true), s3fs::WithURL("s3://bkt/in")});
  ASSERT_TRUE(target) << target.error().Message();
  auto f = open(opts());
  ASSERT_TRUE(f);
  std::string data(3 << 20, 'm');
  put("/src/m.bin", data);
  EXPECT_FALSE(f->MoveToVFS(ctx_, "/src/m.bin", **target, "/deep/m.bin"));
  EXPECT_FALSE(fs::exists(base_ + "/src/m.bin"));
  StringWriter got;
  EXPECT_FALSE((*target)->ExportToWriter(ctx_, "/deep/m.bin", got));
  EXPECT_TRUE(got.out == data);
}

TEST(SftpPlainServer, NoStatvfsExtension) {
  std::string why;
  auto srv = testservers::StartPlainSftp(&why);
  if (!srv) {
    if (testservers::PeersRequired()) FAIL() << "the SFTP server did not start: " << why;
    GTEST_SKIP() << "paramiko is not available: " << why;
  }
  LogRec log;
  auto r = New({WithPermissionChecker(NewPermissionChecker({{"/", AllPermissions()}})), WithLogCallback(log.cb()),
                WithPassword(srv->password),
                WithURL(Sprintf("sftp://u@127.0.0.1:%d/tmp?hostKeyFingerprint=%s", srv->port,
                                utilz::URIEscape(srv->fingerprint)))});
  ASSERT_TRUE(r) << r.error().Message();
  Context ctx;
  EXPECT_TRUE((*r)->Stat(ctx, "/"));
  auto v = (*r)->StatVFS(ctx, "/");
  ASSERT_FALSE(v);
  EXPECT_EQ(StatusCodeOf(v.error()), SSH_FX_OP_UNSUPPORTED) << v.error().Message();
  auto free = (*r)->GetFreeSpace(ctx, "/");
  ASSERT_FALSE(free);
  EXPECT_EQ(log.count("StatVFS cli.StatVFS"), 1u);
  EXPECT_EQ(log.count("5 vfs-sftp StatVFS"), 0u);  // no failure line of its own
  EXPECT_EQ(log.count("5 vfs-sftp GetFreeSpace"), 0u);
  EXPECT_FALSE((*r)->Detach());
}

TEST_F(SftpServer, ReconnectLoopAgainstAServerThatKeepsDropping) {
  struct Case {
    int64_t maxRetries;
    std::vector<int64_t> waits;
  };
  for (const Case& c : std::vector<Case>{{3, {0, 1, 2, 3}}, {0, {0}}, {-1, {}}}) {
    SCOPED_TRACE(c.maxRetries);
    std::vector<int64_t> waits;
    auto f =
        open({WithPermissionChecker(NewPermissionChecker({{"/", AllPermissions()}})), WithPassword(server_->password),
              WithLogCallback(log_.cb()),
              WithURL(Sprintf("sftp://%s@127.0.0.1:%d/?hostKeyFingerprint=%s", server_->dropUser, server_->port,
                              utilz::URIEscape(sha256_))),
              WithMaxRetries(c.maxRetries), WithSleep([&](std::chrono::seconds s) { waits.push_back(s.count()); })});
    ASSERT_TRUE(f);
    auto st = f->Stat(ctx_, "/");
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), ErrMaxRetries)) << st.error().Message();
    EXPECT_EQ(waits, c.waits);
  }
  // A negative bound refuses at the first failure of any kind, a missing path included.
  auto f = open(opts());
  f->maxRetries = -1;
  EXPECT_TRUE(Is(f->Stat(ctx_, "/missing").error(), ErrMaxRetries));
  f->maxRetries = 3;
  auto miss = f->resolvePath("/missing");
  EXPECT_TRUE(Is(miss.err, ErrNotExist));
  EXPECT_EQ(miss.remote, base_ + "/missing");
}

TEST_F(SftpServer, RecoveryThroughTheProxyAndDetach) {
  std::string why;
  auto proxy = testservers::StartCutProxy(server_->port, 0, 0, &why);
  ASSERT_TRUE(proxy) << why;
  auto o = opts();
  o.push_back(WithURL(target(proxy->port)));
  o.push_back(WithSleep([](std::chrono::seconds) {}));
  auto f = open(o);
  ASSERT_TRUE(f);
  put("/x.txt", "x");

  // Two tasks lose the connection together: one reconnects, the other retries on its pair.
  proxy->CutAll();
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] { ok += static_cast<bool>(f->Stat(ctx_, "/x.txt")); });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(log_.count("reconnect success"), 1u);

  // An open file stays on its own connection: after a cut its reads fail, never as the end.
  auto file = f->Open(ctx_, "/x.txt", 0);
  ASSERT_TRUE(file);
  proxy->CutAll();
  char buf[4];
  auto r = (*file)->Read(buf);
  EXPECT_TRUE(isConnLost(r.err)) << r.err.Message();
  EXPECT_FALSE(Is(r.err, ErrEOF));

  // A server that stops answering: Probe honours the deadline.
  ASSERT_TRUE(f->Stat(ctx_, "/x.txt"));
  proxy->Pause();
  auto [pctx, cancel] = WithTimeout(Background(), std::chrono::seconds(1));
  Error pe = f->Probe(pctx);
  proxy->Resume();
  cancel();
  EXPECT_TRUE(Is(pe, ErrDeadlineExceeded)) << pe.Message();

  EXPECT_FALSE(f->Detach());
  EXPECT_FALSE(f->Detach());
  auto after = f->Stat(ctx_, "/x.txt");
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrDetached)) << after.error().Message();
}

TEST_F(SftpServer, TransfersCutPartWayAreNeverComplete) {
  std::string why;
  auto proxy = testservers::StartCutProxy(server_->port, 2 << 20, 2 << 20, &why);
  ASSERT_TRUE(proxy) << why;
  std::string big(8 << 20, 'q');
  put("/big.bin", big);
  auto o = opts();
  o.push_back(WithURL(target(proxy->port)));
  o.push_back(WithSleep([](std::chrono::seconds) {}));
  auto f = open(o);
  ASSERT_TRUE(f);
  StringWriter sink;
  Error down = f->ExportToWriter(ctx_, "/big.bin", sink);
  EXPECT_TRUE(down) << "a cut download reported success";
  EXPECT_LT(sink.out.size(), big.size());
  put("/up.bin", "the old content");
  StringReader src(big);
  Error up = f->ImportFromReader(ctx_, src, "/up.bin");
  EXPECT_TRUE(up) << "a cut upload reported success";
  EXPECT_EQ(ReadFile(base_ + "/up.bin"), "the old content");
}

// A path the server does not have is the node's does-not-exist condition in every operation that
// names one, with the server's status still reachable; an import replaces an existing file whole.
TEST_F(SftpServer, MissingPathsAndImportsOverAFile) {
  auto f = open(opts());
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->Mkdir(ctx_, "/d"));
  const std::vector<std::pair<const char*, std::function<Error()>>> cases = {
      {"Stat", [&] { return f->Stat(ctx_, "/none").error(); }},
      {"Lstat", [&] { return f->Lstat(ctx_, "/none").error(); }},
      {"Open", [&] { return f->Open(ctx_, "/none", 0).error(); }},
      {"OpenFile without create", [&] { return f->OpenFile(ctx_, "/none", OpenWriteOnly).error(); }},
      {"OpenFile in a missing folder", [&] { return f->OpenFile(ctx_, "/nodir/x", OpenCopyTarget).error(); }},
      {"Remove", [&] { return f->Remove(ctx_, "/none"); }},
      {"Rename", [&] { return f->Rename(ctx_, "/none", "/d/x"); }},
      {"ReadDir", [&] { return f->ReadDir(ctx_, "/none").error(); }},
      {"ReadDir with a pattern", [&] { return f->ReadDir(ctx_, "/none/*.txt").error(); }},
  };
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(name);
    Error err = run();
    EXPECT_EQ(err.Message(), "file does not exist");
    EXPECT_TRUE(Is(err, ErrNotExist));
    const auto* sys = As<platform::SysErrno>(err);
    ASSERT_NE(sys, nullptr);
    EXPECT_EQ(sys->winCode, platform::ErrorFileNotFound);
    EXPECT_EQ(StatusCodeOf(err), SSH_FX_NO_SUCH_FILE);
  }
  for (const char* content : {"first", "second, longer than the first"}) {
    StringReader in(content);
    ASSERT_FALSE(f->ImportFromReader(ctx_, in, "/d/imp.txt"));
    EXPECT_EQ(ReadFile(base_ + "/d/imp.txt"), content);
  }
  for (const auto& e : fs::directory_iterator(base_ + "/d")) {
    EXPECT_EQ(e.path().filename().string().find(".vorn-"), std::string::npos) << e.path();
  }
}

TEST_F(SftpServer, ProbeAndAutoCreate) {
  put("/file", "x");
  auto o = opts();
  o.push_back(WithURL(target(0).replace(target(0).find(base_), base_.size(), base_ + "/file")));
  auto f = open(o);
  ASSERT_TRUE(f);
  EXPECT_TRUE(Is(f->Probe(ctx_), ErrNotDir));

  auto o2 = opts();
  o2.push_back(WithURL(target(0).replace(target(0).find(base_), base_.size(), base_ + "/made/here")));
  auto noCreate = New(o2);
  ASSERT_TRUE(noCreate);
  EXPECT_TRUE(Is(std::static_pointer_cast<sftpFS>(*noCreate)->Probe(ctx_), ErrNotExist));
  o2.push_back(WithAutoCreateRemotePath(true));
  auto created = open(o2);
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->Probe(ctx_));
  EXPECT_TRUE(fs::is_directory(base_ + "/made/here"));
}

// The temporary files of imports: those an earlier process left (written before this process
// started) are swept at any depth when the back end is built; a newer one is kept; neither is
// listed; a name that only looks alike is the owner's file.
TEST_F(SftpServer, OwnTemporaryFilesAreSweptAndNeverListed) {
  const std::vector<std::string> stale = {"/.a.txt.vorn-0123456789ab", "/sub/.b.vorn-0123456789abcdef"};
  const std::string fresh = "/.c.vorn-ba9876543210", alike = "/.d.vorn-nothex012345";
  for (const auto& n : stale) put(n, "left by a killed process");
  put(fresh, "being written");
  put(alike, "the owner's");
  const auto before = std::chrono::system_clock::to_time_t(ProcessStart()) - 3600;
  const struct timespec old[2] = {{before, 0}, {before, 0}};
  for (const auto& n : {stale[0], stale[1], alike}) ASSERT_EQ(::utimensat(AT_FDCWD, (base_ + n).c_str(), old, 0), 0);
  auto f = open(opts());
  ASSERT_TRUE(f);
  for (const auto& n : stale) EXPECT_FALSE(fs::exists(base_ + n)) << n;
  EXPECT_TRUE(fs::exists(base_ + fresh));
  EXPECT_TRUE(fs::exists(base_ + alike));
  std::set<std::string> got;
  auto l = f->ReadDir(ctx_, "/");
  ASSERT_TRUE(l) << ErrorText(l.error());
  for (const auto& e : (*l)->ListAll()) got.insert(e->Name());
  EXPECT_EQ(got, (std::set<std::string>{"sub", alike.substr(1)}));
}

}  // namespace
}  // namespace vorn::sftpfs
