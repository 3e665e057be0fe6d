// probe_test.cpp — the prober's rules over constructed errors and over errors of real peers (sshd,
// s3rver, azurite, a 403 stub, a TLS listener with a self-signed certificate, a silenced proxy),
// the secrets it blanks out, and one probe's result.
#include "vornd/vfsprobe/probe.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include "base/format.h"
#include "cloud/gcs.h"
#include "cloud/http.h"
#include "cloud/s3.h"
#include "platform/sys_error.h"
#include "tests/servers/servers.h"
#include "tests/support/temp_dir.h"
#include "utilz/base64.h"
#include "utilz/test_util.h"
#include "utilz/url.h"
#include "vfsz/azurefs/azure_fs.h"
#include "vfsz/localfs/local_fs.h"
#include "vfsz/s3fs/s3_fs.h"
#include "vfsz/sftpfs/sftp_fs.h"
#include "vfsz/vfsz/perms.h"

namespace vorn::vfsprobe {
namespace {

namespace ts = testservers;
using vfsz::AllPermissions;
using Definition = cfg::VFSConfig;

// makeDef: a definition with the four fields the prober reads.
Definition makeDef(std::string id, std::string type, std::string target, std::string payload) {
  Definition d;
  d.ID = std::move(id);
  d.Type = std::move(type);
  d.Target = std::move(target);
  d.TargetPayload = std::move(payload);
  return d;
}
using vfsz::NewPermissionChecker;

// phaseOf: the phase a table row names by its text ("open_root"); None for "".
Phase phaseOf(const std::string& text) {
  for (Phase p : {Phase::Load, Phase::Build, Phase::Connect, Phase::Authenticate, Phase::OpenRoot, Phase::Server}) {
    if (PhaseText(p) == text) return p;
  }
  return Phase::None;
}

Error httpErr(std::string service, int status, std::string code, std::string msg = "msg") {
  return cloud::MakeHTTPError(service, cloud::HTTPError{status, std::move(code), std::move(msg), "GET", "http://x/b"});
}

// A builder in the construction order of the node: the permission checker first, the payload's
// options next, the target last (and, for SFTP, the remote root made when missing).
class testBuilder final : public Builder {
 public:
  vorn::Result<vfsz::VirtualFSPtr> BuildVFS(const cfg::VFSConfig& def) override {
    auto perms = NewPermissionChecker({{"/", AllPermissions()}});
    if (def.Type == "SFTP") {
      auto p = sftpfs::ValidSftpPayloadFromString(def.TargetPayload);
      std::vector<sftpfs::Option> o = {sftpfs::WithPermissionChecker(perms)};
      if (!p.Username.empty()) o.push_back(sftpfs::WithSftpUser(p.Username));
      if (!p.Password.empty()) o.push_back(sftpfs::WithPassword(p.Password));
      if (!p.PrivateKey.empty()) o.push_back(sftpfs::WithPrivateKey(p.PrivateKey));
      if (!p.PrivateKeyPass.empty()) o.push_back(sftpfs::WithPrivateKeyPassphrase(p.PrivateKeyPass));
      if (p.MaxRetries != 0) o.push_back(sftpfs::WithMaxRetries(p.MaxRetries));
      o.push_back(sftpfs::WithRetryInterval(p.RetryIntervalDuration()));
      o.push_back(sftpfs::WithURL(def.Target));
      o.push_back(sftpfs::WithAutoCreateRemotePath(true));
      o.push_back(sftpfs::WithSleep([](std::chrono::seconds) {}));
      return sftpfs::New(o);
    }
    if (def.Type == "Disk") {
      return localfs::New({localfs::WithRoot(def.Target), localfs::WithPermissionChecker(perms)});
    }
    if (def.Type == "S3") {
      auto p = s3fs::ValidS3PayloadFromString(def.TargetPayload);
      std::vector<s3fs::Option> o = {s3fs::WithPermissionChecker(perms)};
      if (!p.AccessKey.empty()) o.push_back(s3fs::WithAccessKey(p.AccessKey));
      if (!p.AccessSecret.empty()) o.push_back(s3fs::WithAccessSecret(p.AccessSecret));
      if (!p.Region.empty()) o.push_back(s3fs::WithRegion(p.Region));
      if (!p.Endpoint.empty()) o.push_back(s3fs::WithEndpoint(p.Endpoint));
      o.push_back(s3fs::WithLegacyPathStyle(p.LegacyPathStyle));
      o.push_back(s3fs::WithURL(def.Target));
      return s3fs::New(o);
    }
    if (def.Type == "Azure") {
      auto p = azurefs::ValidAzurePayloadFromString(def.TargetPayload);
      std::vector<azurefs::Option> o = {azurefs::WithPermissionChecker(perms), azurefs::WithAccountName(p.AccountName),
                                        azurefs::WithAccountKey(p.AccountKey), azurefs::WithCABundle(caBundle)};
      o.push_back(azurefs::WithURL(def.Target));
      return azurefs::New(o);
    }
    return vfsz::VirtualFSPtr{};  // a type this builder does not know
  }
  std::string caBundle;
};

// ---- the rule table -----------------------------------------------------------------------------

TEST(Classify, RuleTable) {
  struct Row {
    const char* name;
    Error err;
    std::string stage;
    std::string phase;
    std::string reason;  // exact, or a prefix when it ends with "*"
  };
  const std::string T403 = "s3 GET http://x/b: 403";
  const std::vector<Row> rows = {
      {"deadline", Errorf("listing: %w", ErrDeadlineExceeded), "open_root", "connect",
       "the storage backend did not answer within the time limit"},
      {"s3 access denied", httpErr("s3", 403, "AccessDenied"), "open_root", "open_root",
       "the bucket refused the request: the S3 endpoint answered AccessDenied: msg"},
      {"s3 no bucket", httpErr("s3", 404, "NoSuchBucket"), "open_root", "open_root",
       "the bucket does not exist: the S3 endpoint answered NoSuchBucket: msg"},
      {"s3 redirect", httpErr("s3", 301, "PermanentRedirect"), "open_root", "open_root",
       "the bucket lives in another region or endpoint: *"},
      {"s3 signature", httpErr("s3", 403, "SignatureDoesNotMatch"), "open_root", "authenticate",
       "the S3 endpoint answered SignatureDoesNotMatch: msg"},
      {"s3 other code keeps the stage", httpErr("s3", 400, "SlowDown"), "server", "server",
       "the S3 endpoint answered SlowDown: msg"},
      {"s3 403 without body", httpErr("s3", 403, ""), "open_root", "authenticate", "the S3 endpoint answered HTTP 403"},
      {"s3 404 without body", httpErr("s3", 404, ""), "open_root", "open_root",
       "the bucket refused the request: the S3 endpoint answered HTTP 404"},
      {"s3 409 without body", httpErr("s3", 409, ""), "build", "build", "the S3 endpoint answered HTTP 409"},
      {"s3 503 without body", httpErr("s3", 503, ""), "open_root", "connect",
       "the storage backend is failing: the S3 endpoint answered HTTP 503"},
      {"azure container", httpErr("azure", 404, "ContainerNotFound"), "open_root", "open_root",
       "the container does not exist: azure storage answered HTTP 404 ContainerNotFound"},
      {"azure auth", httpErr("azure", 403, "AuthenticationFailed"), "open_root", "authenticate",
       "azure storage answered HTTP 403 AuthenticationFailed"},
      {"azure not allowed", httpErr("azure", 403, "AuthorizationPermissionMismatch"), "open_root", "open_root",
       "the credential is valid but not allowed to list this container: *"},
      {"azure 403 unlisted", httpErr("azure", 403, "Odd"), "open_root", "authenticate",
       "azure storage answered HTTP 403 Odd"},
      {"azure 404 unlisted", httpErr("azure", 404, "Odd"), "open_root", "open_root",
       "the container refused the request: *"},
      {"azure 500", httpErr("azure", 500, "Odd"), "open_root", "connect", "the storage backend is failing: *"},
      {"gcs 401", httpErr("googleapi:", 401, ""), "open_root", "authenticate",
       "google cloud storage answered HTTP 401: msg"},
      {"gcs 403", httpErr("googleapi:", 403, ""), "open_root", "open_root",
       "the service account is not allowed to list this bucket: *"},
      {"gcs 404", httpErr("googleapi:", 404, ""), "open_root", "open_root", "the bucket does not exist: google*"},
      {"gcs token", httpErr("google: token request", 400, ""), "build", "authenticate",
       "the service account credentials were refused: *"},
      {"gcs bucket", Errorf("x: %w", cloud::gcs::ErrBucketNotExist), "open_root", "open_root",
       "the bucket does not exist"},
      {"sftp 2", sftpfs::StatusError(2, "No such file"), "open_root", "open_root",
       "the remote path does not exist: sftp: \"No such file\" (SSH_FX_NO_SUCH_FILE)"},
      {"sftp 3", sftpfs::StatusError(3, "Permission denied"), "open_root", "open_root",
       "the SFTP server denies access to the remote path: *"},
      {"sftp 4", sftpfs::StatusError(4, "Failure"), "open_root", "open_root",
       "the SFTP server refused the remote path: *"},
      {"host key", Errorf("ssh: handshake failed: %w", sftpfs::ErrHostKeyMismatch), "build", "connect",
       "host key check failed: ssh: handshake failed: SFTP server host key does not match the expected fingerprint"},
      {"retries", sftpfs::ErrMaxRetries, "open_root", "connect", sftpfs::ErrMaxRetries.Message()},
      {"connection lost", sftpfs::StatusError(7, "connection lost"), "open_root", "connect",
       "sftp: \"connection lost\" (SSH_FX_CONNECTION_LOST)"},
      {"endpoint guard", Errorf("stat: %w", vfsz::ErrStorageEndpointUnavailable), "open_root", "connect",
       "stat: storage endpoint unavailable"},
      {"ssh auth text", Error::New("ssh: handshake failed: ssh: unable to authenticate, attempted methods [password]"),
       "build", "authenticate", "ssh: handshake failed: *"},
      {"ssh handshake text", Error::New("ssh: handshake failed: key exchange: reset"), "build", "connect",
       "ssh: handshake failed: key exchange: reset"},
      {"dns", Error::Typed(sftpfs::DNSFailure{"no.such.host"}, "dial tcp: lookup no.such.host: no such host"), "build",
       "connect", "host \"no.such.host\" could not be resolved"},
      {"curl dns", Error::Typed(cloud::TransportError{6, "nohost.example"}, "GET x: Could not resolve host"),
       "open_root", "connect", "host \"nohost.example\" could not be resolved"},
      {"net timeout", Error::Typed(sftpfs::NetOpFailure{"dial", "h:22", true}, "dial tcp h:22: i/o timeout"), "build",
       "connect", "timed out: dial tcp h:22: i/o timeout"},
      {"curl tls", Error::Typed(cloud::TransportError{60, "h"}, "GET x: SSL certificate problem"), "open_root",
       "connect", "TLS failed: GET x: SSL certificate problem"},
      {"curl refused", Error::Typed(cloud::TransportError{7, "h"}, "GET x: Failed to connect"), "open_root", "connect",
       "GET x: Failed to connect"},
      {"not a directory", Errorf("probe: %w", vfsz::ErrNotDir), "open_root", "open_root",
       "the root path is not a directory: probe: target file-system object is not a directory"},
      {"ENOTDIR", platform::SysError("open", "/a/b", ENOTDIR), "open_root", "open_root",
       "the root path is not a directory: *"},
      {"ENOENT", platform::SysError("stat", "/a", ENOENT), "open_root", "open_root",
       "the root path does not exist: stat /a: no such file or directory"},
      {"EACCES", platform::SysError("open", "/a", EACCES), "open_root", "open_root", "the root path denies access: *"},
      {"EPERM", platform::SysError("open", "/a", EPERM), "open_root", "open_root", "the root path denies access: *"},
      {"base64 at build", Error::New("illegal BASE64 data"), "build", "authenticate",
       "the account key is not valid base64: illegal BASE64 data"},
      {"credential chain", Error::New("Failed to retrieve credentials"), "build", "authenticate",
       "Failed to retrieve credentials"},
      {"private key at build", Error::New("ssh: the private key could not be read"), "build", "authenticate",
       "the credentials could not be read: ssh: the private key could not be read"},
      {"private key not at build", Error::New("ssh: the private key could not be read"), "open_root", "open_root",
       "ssh: the private key could not be read"},
      {"anything else", sftpfs::ErrSftpHostNotSet, "build", "build", "SFTP host not set"},
  };
  for (const auto& r : rows) {
    auto [phase, reason] = Describe(MakeFailure(phaseOf(r.stage), r.err), nullptr);
    EXPECT_EQ(PhaseText(phase), r.phase) << r.name;
    if (!r.reason.empty() && r.reason.back() == '*') {
      EXPECT_EQ(reason.rfind(r.reason.substr(0, r.reason.size() - 1), 0), 0u) << r.name << ": " << reason;
    } else {
      EXPECT_EQ(reason, r.reason) << r.name;
    }
  }
}

TEST(Describe, StagesLinesAndEmptyTexts) {
  EXPECT_EQ(Describe({}, nullptr), (std::pair<Phase, std::string>{}));
  // A plain error and a Failure without stage are explained as "open_root".
  EXPECT_EQ(Describe(Error::New("odd"), nullptr).first, Phase::OpenRoot);
  EXPECT_EQ(Describe(MakeFailure(Phase::None, Error::New("odd")), nullptr).first, Phase::OpenRoot);
  Error f = MakeFailure(Phase::Server, Error::New("inner"));
  EXPECT_EQ(f.Message(), "inner");
  EXPECT_EQ(Describe(Errorf("outer: %w", f), nullptr).first, Phase::Server);
  EXPECT_EQ(Describe(MakeFailure(Phase::Build, Error::New("  \t\n")), nullptr).second,
            "the storage backend refused without an explanation");
  std::string longText;
  for (int i = 0; i < 10; ++i) longText += std::string(150, 'x') + "\n";
  auto [p, reason] = Describe(Error::New(longText), nullptr);
  EXPECT_EQ(reason.size(), 400u);
  EXPECT_EQ(reason.find('\n'), std::string::npos);
}

TEST(SecretsOf, EveryFormIsBlankedOut) {
  Definition d;
  d.Type = "SFTP";
  d.Target = " sftp://bob:p%40ss%20word@host/x ";
  d.TargetPayload =
      R"({"password":"s3cr et&x","private_key":"-----BEGIN KEY-----\nAAAAline1\nBBBBline2\n-----END KEY-----","private_key_pass":"abc"})";
  d.PassPhrase = cfg::Secret{"Plain", "?tok=val%2Bue&other=zzzz"};
  auto s = SecretsOf(&d);
  auto has = [&](const std::string& v) { return std::find(s.begin(), s.end(), v) != s.end(); };
  for (const char* want : {"?tok=val%2Bue&other=zzzz", "val%2Bue", "val+ue", "zzzz", "s3cr et&x", "s3cr+et%26x",
                           "s3cr%20et&x", "AAAAline1", "BBBBline2", "p@ss word", "p%40ss%20word"}) {
    EXPECT_TRUE(has(want)) << want;
  }
  EXPECT_FALSE(has("abc"));  // fewer than four characters
  EXPECT_FALSE(has("-----END KEY-----"));
  EXPECT_EQ(std::count(s.begin(), s.end(), "zzzz"), 1);

  Error err = Error::New("auth failed for s3cr et&x (s3cr+et%26x) at sftp://bob:p%40ss%20word@host with abc");
  auto [phase, reason] = Describe(err, &d);
  EXPECT_EQ(reason, "auth failed for [redacted] ([redacted]) at sftp://bob:[redacted]@host with abc");

  Definition j;
  j.Type = "GCP";
  j.TargetPayload =
      R"({"credentials_json":"{\"private_key\":\"-----BEGIN-----\\nKEYDATA1\\n-----END-----\",\"type\":\"svc\"}"})";
  auto g = SecretsOf(&j);
  EXPECT_NE(std::find(g.begin(), g.end(), "KEYDATA1"), g.end());
  EXPECT_EQ(std::find(g.begin(), g.end(), "svc"), g.end());  // shorter than eight characters
  Definition a;
  a.Type = "Azure";
  a.TargetPayload = R"({"account_key":"a2V5a2V5","sas_token":"sv=2021&sig=abcd%2Fef"})";
  auto az = SecretsOf(&a);
  EXPECT_NE(std::find(az.begin(), az.end(), "abcd/ef"), az.end());
  Definition s3;
  s3.Type = "S3";
  s3.TargetPayload = R"({"access_secret":"wJalrXUtnFEMI","encryption_pass":"pp pp"})";
  auto s3s = SecretsOf(&s3);
  EXPECT_NE(std::find(s3s.begin(), s3s.end(), "wJalrXUtnFEMI"), s3s.end());
  EXPECT_NE(std::find(s3s.begin(), s3s.end(), "pp+pp"), s3s.end());
  EXPECT_TRUE(SecretsOf(nullptr).empty());
}

TEST(Runner, ResultDurationAndUnknownTypes) {
  auto b = std::make_shared<testBuilder>();
  int calls = 0;
  auto clock = [&] {
    // 1.9 ms between the two readings.
    return TimePoint(std::chrono::seconds(1700000000)) + std::chrono::microseconds(calls++ ? 1900 : 0);
  };
  Runner r(b, nullptr, std::chrono::seconds(5), clock);
  testsupport::TempDir dir;
  Definition disk = makeDef("v1", "Disk", dir.path(), "");
  auto ok = r.Probe(Background(), disk);
  EXPECT_TRUE(ok.OK);
  EXPECT_EQ(ok.DurationMs, 1);
  EXPECT_EQ(ok.JSON(), R"({"ok":true,"checkedAt":"2023-11-14T22:13:20Z","durationMs":1})");
  calls = 0;
  Definition missing = makeDef("v2", "Disk", dir.path() + "/nope", "");
  auto bad = r.Probe(Background(), missing);
  EXPECT_FALSE(bad.OK);
  EXPECT_EQ(bad.Phase, Phase::OpenRoot);
  EXPECT_EQ(bad.Reason.rfind("the root path does not exist: ", 0), 0u) << bad.Reason;
  Definition unknown = makeDef("v3", "Tape", "", "");
  auto u = r.Probe(Background(), unknown);
  EXPECT_FALSE(u.OK);
  EXPECT_EQ(u.Phase, Phase::Build);
  EXPECT_EQ(u.Reason, "no storage backend is known for the type \"Tape\"");
}

// A type no back end is registered for fails the build before the builder is asked, whatever
// the builder would have made of it.
TEST(Runner, UnknownTypesAreRefusedBeforeTheBuild) {
  struct countingBuilder final : Builder {
    int calls = 0;
    vorn::Result<vfsz::VirtualFSPtr> BuildVFS(const cfg::VFSConfig& def) override {
      ++calls;
      return localfs::New({localfs::WithRoot(def.Target), localfs::WithPermissionChecker(NewPermissionChecker({}))});
    }
  };
  auto b = std::make_shared<countingBuilder>();
  Runner r(b, nullptr, std::chrono::seconds(5));
  testsupport::TempDir dir;
  for (const char* type : {"disk", "DISK", "s3", "GCS", "VORN", ""}) {
    auto res = r.Probe(Background(), makeDef("v", type, dir.path(), ""));
    EXPECT_FALSE(res.OK) << type;
    EXPECT_EQ(res.Phase, Phase::Build) << type;
    EXPECT_EQ(res.Reason, Sprintf("no storage backend is known for the type %q", type));
  }
  EXPECT_EQ(b->calls, 0);
  EXPECT_TRUE(r.Probe(Background(), makeDef("v", "Disk", dir.path(), "")).OK);
  EXPECT_EQ(b->calls, 1);
}

// ---- real peers ---------------------------------------------------------------------------------

void skipOrFail(const std::string& what, const std::string& why) {
  if (ts::PeersRequired()) FAIL() << what << " did not start: " << why;
  GTEST_SKIP() << what << " is not available: " << why;
}

TEST(RealPeers, SftpRefusals) {
  std::string why;
  auto sshd = ts::StartSshd(&why);
  if (!sshd) return skipOrFail("sshd", why);
  std::string pub = utilz::testing::ReadFile(sshd->file("host_ed25519.pub"));
  std::string b64 = pub.substr(pub.find(' ') + 1);
  auto blob = utilz::Base64Decode(b64.substr(0, b64.find(' ')));
  ASSERT_TRUE(blob);
  const std::string fp = utilz::URIEscape(sftpfs::FingerprintSHA256(*blob));
  auto target = [&](int port, const std::string& path, const std::string& pin) {
    return Sprintf("sftp://%s@127.0.0.1:%d%s?hostKeyFingerprint=%s", sshd->user, port, path, pin);
  };
  auto payload = [&](const std::string& pw) { return Sprintf(R"({"password":"%s"})", pw); };
  auto b = std::make_shared<testBuilder>();
  Runner r(b, loglib::NewDiscard(), std::chrono::seconds(20));
  struct Case {
    const char* name;
    Definition def;
    std::string phase;
    std::string reasonPrefix;
  };
  const std::vector<Case> cases = {
      {"reachable", makeDef("s1", "SFTP", target(sshd->port, sshd->root + "/probe", fp), payload(sshd->password)), "",
       ""},
      {"wrong password", makeDef("s2", "SFTP", target(sshd->port, sshd->root, fp), payload("wrong-password-here")),
       "authenticate", "ssh: handshake failed: ssh: unable to authenticate"},
      {"changed host key",
       makeDef("s3", "SFTP", target(sshd->port, sshd->root, "SHA256:bm90IHRoZSBrZXkgdGhhdCB0aGUgc2VydmVyIGhvbGRz"),
               payload(sshd->password)),
       "connect", "host key check failed: "},
      {"root the account may not make",
       makeDef("s4", "SFTP", target(sshd->port, "/root/vorn-probe", fp), payload(sshd->password)), "open_root",
       "the SFTP server denies access to the remote path: "},
  };
  for (const auto& c : cases) {
    auto res = r.Probe(Background(), c.def);
    EXPECT_EQ(res.OK, c.phase.empty()) << c.name << ": " << res.Reason;
    EXPECT_EQ(PhaseText(res.Phase), c.phase) << c.name << ": " << res.Reason;
    EXPECT_EQ(res.Reason.rfind(c.reasonPrefix, 0), 0u) << c.name << ": " << res.Reason;
    EXPECT_EQ(res.Reason.find("wrong-password-here"), std::string::npos);
  }

  // A server that stops answering after the build: the probe ends at its time limit.
  auto proxy = ts::StartCutProxy(sshd->port, 0, 0, &why);
  ASSERT_TRUE(proxy) << why;
  Definition viaProxy = makeDef("s5", "SFTP", target(proxy->port, sshd->root, fp), payload(sshd->password));
  auto built = b->BuildVFS(viaProxy);
  ASSERT_TRUE(built) << built.error().Message();
  proxy->Pause();
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(1));
  Error pe = ProbeFS(ctx, nullptr, **built);
  proxy->Resume();
  cancel();
  auto [phase, reason] = Describe(MakeFailure(Phase::OpenRoot, pe), &viaProxy);
  EXPECT_EQ(phase, Phase::Connect) << (pe ? pe.Message() : std::string("the probe succeeded"));
  EXPECT_EQ(reason, "the storage backend did not answer within the time limit");
  IgnoreError((*built)->Detach(), "the test is over; a failed detach of the probed store changes no result");
}

TEST(RealPeers, ObjectStoreAndTLSRefusals) {
  std::string why;
  auto s3 = ts::StartS3rver({"bkt"}, &why);
  if (!s3) return skipOrFail("s3rver", why);
  auto stub = ts::StartHTTPStub(403, false, &why);
  ASSERT_TRUE(stub) << why;
  auto tls = ts::StartHTTPStub(200, true, &why);
  ASSERT_TRUE(tls) << why;
  auto list = [](const std::string& endpoint, const std::string& bucket) {
    cloud::s3::Config cfg;
    cfg.endpoint = endpoint;
    cfg.pathStyle = true;
    cfg.creds = {"S3RVER", "S3RVER", ""};
    return cloud::s3::S3Client(cfg, cloud::SharedClient({}))
        .ListObjectsV2(Background(), bucket, "", "/", 1, "")
        .error();
  };
  struct Case {
    const char* name;
    Error err;
    std::string phase, reasonPrefix;
  };
  const std::vector<Case> cases = {
      {"missing bucket", list(s3->endpoint(), "nobucket"), "open_root", "the bucket does not exist: "},
      {"403 without body", list(stub->endpoint(false), "bkt"), "authenticate", "the S3 endpoint answered HTTP 403"},
      {"self-signed certificate", list(tls->endpoint(true), "bkt"), "connect", "TLS failed: "},
      {"refused port", list("http://127.0.0.1:1", "bkt"), "connect", "GET "},
  };
  for (const auto& c : cases) {
    auto [phase, reason] = Describe(MakeFailure(Phase::OpenRoot, c.err), nullptr);
    EXPECT_EQ(PhaseText(phase), c.phase) << c.name << ": " << c.err.Message();
    EXPECT_EQ(reason.rfind(c.reasonPrefix, 0), 0u) << c.name << ": " << reason;
  }

  // Whole probes of S3 definitions: reachable, a missing bucket, no bucket at all.
  auto s3b = std::make_shared<testBuilder>();
  Runner s3r(s3b, nullptr, std::chrono::seconds(20));
  const std::string s3pay = Sprintf(
      R"({"access_key":"S3RVER","access_secret":"S3RVER","endpoint":"%s","legacy_path_style":true})", s3->endpoint());
  struct S3Case {
    const char* name;
    std::string target;
    std::string phase, reasonPrefix;
  };
  for (const auto& c :
       std::vector<S3Case>{{"reachable", "s3://bkt/", "", ""},
                           {"missing bucket", "s3://nobucket/", "open_root", "the bucket does not exist: "},
                           {"no bucket", "s3:///x", "build", "bucket name cannot be empty"}}) {
    auto res = s3r.Probe(Background(), makeDef("b1", "S3", c.target, s3pay));
    EXPECT_EQ(res.OK, c.phase.empty()) << c.name << ": " << res.Reason;
    EXPECT_EQ(PhaseText(res.Phase), c.phase) << c.name;
    EXPECT_EQ(res.Reason.rfind(c.reasonPrefix, 0), 0u) << c.name << ": " << res.Reason;
  }

  auto azurite = ts::StartAzurite(&why);
  if (!azurite) return skipOrFail("azurite", why);
  auto b = std::make_shared<testBuilder>();
  b->caBundle = azurite->caFile;
  Runner r(b, nullptr, std::chrono::seconds(20));
  const std::string wrongKey = utilz::Base64Encode("not the account key at all");
  Definition az = makeDef("a1", "Azure", "azblob://probe@" + azurite->endpoint() + "/",
                          Sprintf(R"({"account_name":"%s","account_key":"%s"})", ts::AzuriteAccount, wrongKey));
  auto res = r.Probe(Background(), az);
  EXPECT_FALSE(res.OK);
  // Azurite answers a wrong key with the code AuthorizationFailure.
  EXPECT_EQ(res.Phase, Phase::OpenRoot) << res.Reason;
  EXPECT_EQ(res.Reason.rfind("the credential is valid but not allowed to list this container: ", 0), 0u) << res.Reason;
  EXPECT_EQ(res.Reason.find(wrongKey), std::string::npos);
}

}  // namespace
}  // namespace vorn::vfsprobe
