// The remote client objects of scripts through ZeltanEngine::Run: the constants, the constructors
// and their defaults, bad input answered without a throw, and scripts that drive the clients
// against the real peers on loopback (sshd, s3rver, vsftpd, azurite, the GCS fake, RabbitMQ with
// its AMQP 1.0 plugin).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "cloud/azure.h"
#include "cloud/http.h"
#include "tests/servers/servers.h"
#include "tests/support/command.h"
#include "tests/support/wait.h"
#include "utilz/base64.h"
#include "zeltan/clients/amqpclient/amqp_client.h"
#include "zeltan/clients/azureclient/azure_client.h"
#include "zeltan/clients/gcsclient/gcs_client.h"
#include "zeltan/clients/sftpclient/sftp_client.h"
#include "zeltan/clients/test_logger.h"
#include "zeltan/jsapi/clientobjs/client_objs.h"
#include "zeltan/test_util.h"

namespace vorn::zeltan {
namespace {

using testing::Engine;
using testing::js;
using testing::Tree;
namespace fs = std::filesystem;
namespace ts = testservers;

#define NEED(p, why)                          \
  if (!(p)) {                                 \
    if (ts::PeersRequired()) FAIL() << (why); \
    GTEST_SKIP() << (why);                    \
  }

// linesOf: the run's log lines parsed, those whose fn is fn (all when empty).
std::vector<nlohmann::json> linesOf(Engine& t, const std::string& fn = "") {
  std::vector<nlohmann::json> out;
  for (const auto& l : t.lines()) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (j.is_discarded()) continue;
    if (fn.empty() || j.value("fn", "") == fn) out.push_back(std::move(j));
  }
  return out;
}

std::string unique(const std::string& prefix) {
  static std::atomic<int> n{0};
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// ---- constants and constructors --------------------------------------------------------------

TEST(ClientObjects, ConstantsInOrderWithTheirValuesAndKinds) {
  Engine t;
  EXPECT_SCRIPT_OK(t, R"(
    const want = [['NeverOverwrite', 0], ['AlwaysOverwrite', 1], ['OverwriteIfDiffSize', 2], ['OverwriteIfNewer', 3],
      ['OTFEAlgoAES256GCM', 0], ['OTFEAlgoOpenPGP', 1], ['TLS_MODE_NONE', 0], ['TLS_MODE_EXPLICIT', 1],
      ['TLS_MODE_IMPLICIT', 2], ['FTP_MODE_I', 'I'], ['FTP_MODE_A', 'A'], ['LIST_ALL', 0], ['LIST_FILES', 1],
      ['LIST_DIRS', 2], ['SftpClient'], ['FtpsClient'], ['S3Client'], ['AzureClient'], ['GCSClient'],
      ['AmqpClient091'], ['AmqpClient10']];
    const names = Object.getOwnPropertyNames(globalThis);
    const at = names.indexOf('NeverOverwrite');
    const seen = names.slice(at, at + want.length).join(',');
    if (seen !== want.map(w => w[0]).join(',')) throw Error('order: ' + seen);
    for (const [k, v] of want) {
      if (v === undefined) {
        if (typeof globalThis[k] !== 'function') throw Error(k + ' is no constructor');
      } else if (globalThis[k] !== v || typeof globalThis[k] !== typeof v) {
        throw Error(k + ' is ' + typeof globalThis[k] + ' ' + globalThis[k]);
      }
    }
    // A script may overwrite them for its own run.
    AlwaysOverwrite = 7; FTP_MODE_I = 'X';
    if (AlwaysOverwrite !== 7 || FTP_MODE_I !== 'X') throw Error('not overwritten');
  )");
  EXPECT_SCRIPT_OK(t, "if (AlwaysOverwrite !== 1 || FTP_MODE_I !== 'I') throw Error('a later run saw the change');");
}

TEST(ClientObjects, NewClientsHaveTheDefaultsAndTheirOwnOptions) {
  Engine t;
  EXPECT_SCRIPT_OK(t, R"(
    const defaults = {StopOnTransferError: false, DownloadPolicy: 0, UploadPolicy: 0, OnDownloadGrantTo: '',
      AdjustTimeOnDownload: true, AdjustTimeOnUpload: true, DownloadWithTempName: false, UploadWithTempName: false,
      DeleteSourceAfterDownload: false, DeleteSourceAfterUpload: false, VersionedDownload: false,
      VersionedUpload: false, VersionsToKeepLocal: 3, VersionsToKeepRemote: 3, OTFE: false, OTFEAlgorithm: 0,
      OTFEKey: '', ConnectTimeoutSeconds: 30};
    const fields = {
      SftpClient: {Host: '', User: '', Pass: '', KeyFile: '', KeyFilePass: '', HostID: '', HostKeyMD5: '',
        HostKeySHA1: '', HostKeySHA256: '', InsecureSkipVerify: false, PrivateKeyPEM: ''},
      FtpsClient: {Host: '', User: '', Pass: '', TLSMode: 0, InsecureSkipVerify: false},
      S3Client: {Region: '', AccessKey: '', SecretKey: '', Bucket: '', Endpoint: '', UsePathStyle: false,
        EncryptionPass: ''},
      AzureClient: {AccountName: '', AccountKey: '', Container: '', ContainerPath: '', ServiceURL: '', SASToken: '',
        EncryptionPass: ''},
      GCSClient: {Bucket: '', BucketPath: '', ProjectID: '', CredentialsFile: '', EncryptionPass: ''},
      AmqpClient091: {URL: '', User: '', Pass: ''},
      AmqpClient10: {URL: '', User: '', Pass: ''},
    };
    for (const name in fields) {
      // Arguments of a constructor are ignored.
      const c = new globalThis[name]('host.example:22', 'someone', {Host: 'x'});
      for (const f in fields[name]) if (c[f] !== fields[name][f]) throw Error(name + '.' + f + ' is ' + c[f]);
      if (name.startsWith('Amqp')) {
        if ('Options' in c) throw Error(name + ' has Options');
        continue;
      }
      for (const f in defaults) if (c.Options[f] !== defaults[f]) throw Error(name + '.Options.' + f + ' is ' + c.Options[f]);
      if (Object.keys(c.Options).join(',') !== Object.keys(defaults).join(',')) throw Error('option fields ' + Object.keys(c.Options));
    }

    // Each client has its own record; a change through Options is seen by that client only.
    const a = new SftpClient(), b = new SftpClient();
    a.Options.DownloadPolicy = AlwaysOverwrite;
    a.Options.OTFEKey = 'k';
    if (a.Options.DownloadPolicy !== 1 || b.Options.DownloadPolicy !== NeverOverwrite || b.Options.OTFEKey !== '')
      throw Error('options shared');
    // The record is live: one taken earlier sees later changes, and Configure's payload lands on it.
    const opts = b.Options;
    b.Configure('sftp://u@h', '{"upload_policy": 3, "connect_timeout_seconds": 5}');
    if (opts.UploadPolicy !== 3 || opts.ConnectTimeoutSeconds !== 5) throw Error('not live: ' + opts.UploadPolicy);
    // Assigning another client's Options shares it; anything else leaves the record in place.
    b.Options = a.Options;
    b.Options.VersionsToKeepLocal = 9;
    if (a.Options.VersionsToKeepLocal !== 9) throw Error('not shared');
    b.Options = null; b.Options = {DownloadPolicy: 2};
    if (b.Options.DownloadPolicy !== 1) throw Error('replaced by a plain value');

    // Fields are read and written under their names, and Configure returns the client for chaining.
    const f = new FtpsClient();
    f.Host = 'ftp.example:21'; f.TLSMode = TLS_MODE_EXPLICIT; f.InsecureSkipVerify = 1;
    if (f.Host !== 'ftp.example:21' || f.TLSMode !== 1 || f.InsecureSkipVerify !== true) throw Error('fields');
    const s3 = new S3Client().Configure('s3://bkt?region=eu-west-1&pathStyle=true');
    if (s3.Bucket !== 'bkt' || s3.Region !== 'eu-west-1' || s3.UsePathStyle !== true) throw Error('chain ' + s3.Bucket);
  )");
}

// Every method of an unconnected client answers false, an empty list or null with an error line;
// wrong-typed and missing arguments take the usual conversions and nothing is thrown.
TEST(ClientObjects, BadInputAnswersWithoutThrowing) {
  Engine t;
  EXPECT_SCRIPT_OK(t, R"(
    for (const name of ['SftpClient', 'FtpsClient', 'S3Client', 'AzureClient', 'GCSClient']) {
      const c = new globalThis[name]();
      const empty = ['ListDir', 'ListDirR', 'ListFiles', 'ListFilesR'];
      for (const m of empty) {
        const r = c[m]({}, 'x');
        if (!Array.isArray(r) || r.length !== 0) throw Error(name + '.' + m + ' gave ' + r);
      }
      if (c.Stat() !== null) throw Error(name + '.Stat');
      for (const m of ['MakeDir', 'RenDir', 'DelDir', 'DelTree', 'Rename', 'Delete', 'Download', 'DownloadR',
                       'DownloadWithPath', 'DownloadWithPathR', 'Upload', 'UploadR', 'UploadWithPath', 'UploadWithPathR'])
        if (c[m](null, [1, 2], 'three') !== false) throw Error(name + '.' + m);
      if (c.Close() !== true) throw Error(name + '.Close');
      if (typeof c.Configure(42, 42).Connect !== 'function') throw Error(name + '.Configure');
    }
    if (new FtpsClient().SetMode(FTP_MODE_A) !== false) throw Error('SetMode');
    if (new S3Client().Connect() !== false) throw Error('S3 without bucket');
    if (new GCSClient().Connect() !== false) throw Error('GCS without bucket');
    const g = new GCSClient().Configure('gcs://b', '{"credentials_file": "/nonexistent/key.json"}');
    if (g.CredentialsFile !== '/nonexistent/key.json' || g.Connect() !== false) throw Error('GCS without credentials');
    for (const name of ['AmqpClient091', 'AmqpClient10']) {
      const c = new globalThis[name]();
      if (c.MonitorQueue() !== undefined) throw Error(name + '.MonitorQueue');
      if (c.PostMessage() !== false) throw Error(name + '.PostMessage');
      const m = c.GetMessages();
      if (!Array.isArray(m) || m.length !== 0) throw Error(name + '.GetMessages');
      if (c.Connect() !== false) throw Error(name + '.Connect with no URL');
      if (c.Close() !== true || c.Close() !== true) throw Error(name + '.Close');
    }
    // SetMeta cannot take the client's lines away from the run's log.
    const s = new SftpClient();
    s.SetMeta(null);
    s.SetMeta({Error: () => {}});
    s.Delete('/after-set-meta');
  )");
  for (const char* fn :
       {"SftpClient.ListDir", "FtpsClient.ListFilesR", "S3Client.Download", "S3Client.Connect", "AzureClient.Stat",
        "GCSClient.ListDirR", "GCSClient.Upload", "GCSClient.Connect", "AmqpClient091.PostMessage",
        "AmqpClient10.MonitorQueue", "AmqpClient091.Connect", "AmqpClient10.Connect"}) {
    auto lines = linesOf(t, fn);
    ASSERT_FALSE(lines.empty()) << fn;
    EXPECT_EQ(lines[0]["level"], "error") << fn;
    EXPECT_EQ(lines[0]["subsystem"], "scripting") << fn;
    EXPECT_EQ(lines[0]["scriptId"], "id-1") << fn;
    EXPECT_EQ(lines[0]["scriptName"], "test.js") << fn;
  }
  EXPECT_TRUE(t.has({"\"fn\":\"SftpClient.Delete\"", "\"scriptId\":\"id-1\""}));
  EXPECT_TRUE(t.has({"\"fn\":\"S3Client.Connect\"", "Bucket is empty"}));
  EXPECT_TRUE(t.has({"\"fn\":\"GCSClient.Connect\"", "Bucket is empty"}));
  EXPECT_TRUE(t.has({"\"fn\":\"GCSClient.Connect\"", "NewClient: "}));
}

// Lines of clients in runs that overlap carry their own run's script id and name.
TEST(ClientObjects, ConcurrentRunsLogUnderTheirOwnScript) {
  Engine t;
  const std::string src = R"(
    for (let i = 0; i < 30; i++) { new SftpClient().ListDir('/x', LIST_ALL); new AmqpClient10().PostMessage('q', 'm'); }
  )";
  std::vector<std::thread> runs;
  std::atomic<int> failures{0};
  for (const char* id : {"run-a", "run-b", "run-c"}) {
    runs.emplace_back([&, id] {
      Script s{id, std::string(id) + ".js", src, std::chrono::seconds(20)};
      if (t.eng->Run(Background(), s)) ++failures;
    });
  }
  for (auto& r : runs) r.join();
  t.settle();
  EXPECT_EQ(failures.load(), 0);
  std::map<std::string, int> count;
  for (const auto& l : linesOf(t)) {
    std::string fn = l.value("fn", "");
    if (fn != "SftpClient.ListDir" && fn != "AmqpClient10.PostMessage") continue;
    std::string id = l.value("scriptId", "");
    EXPECT_EQ(l.value("scriptName", ""), id + ".js");
    ++count[id];
  }
  EXPECT_EQ(count, (std::map<std::string, int>{{"run-a", 60}, {"run-b", 60}, {"run-c", 60}}));
}

// ---- against the peers -----------------------------------------------------------------------

// A script lists an sshd folder with SftpClient, downloads it, uploads it to s3rver with S3Client
// and relies on the live Options for the overwrite policy.
TEST(ClientObjectsPeers, SftpListingUploadedToS3) {
  std::string why;
  auto sshd = ts::StartSshd(&why);
  NEED(sshd, "sshd unavailable: " + why);
  auto s3 = ts::StartS3rver({"bkt"}, &why);
  NEED(s3, "s3rver unavailable: " + why);
  const std::string remote = sshd->root + "/objs";
  fs::create_directories(remote + "/sub");
  utilz::testing::WriteFile(remote + "/a.txt", "alpha");
  utilz::testing::WriteFile(remote + "/b.txt", "bravo!");
  testsupport::RunShell("chown -R " + sshd->user + " " + sshd->root);
  const std::string line = sshd->hostKeyPub;
  const size_t sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1);
  const std::string fp =
      sftpclient::FingerprintSHA256(utilz::Base64Decode(line.substr(sp1 + 1, sp2 - sp1 - 1)).value_or(""));
  Tree local;

  Engine t;
  std::string src = Sprintf(R"(
    const REMOTE = %s, LOCAL = %s;
    const s = new SftpClient();
    s.Host = %s; s.User = %s; s.Pass = %s; s.HostKeySHA256 = %s;
    if (!s.Connect()) throw Error('sftp connect');
    const all = s.ListDir(REMOTE, LIST_ALL).map(i => i.Name + ':' + i.Type + ':' + i.Size).sort().join(',');
    if (!all.startsWith('a.txt:FILE:5,b.txt:FILE:6,sub:DIR:')) throw Error('listing ' + all);
    const files = s.ListDir(REMOTE, LIST_FILES);
    if (files.length !== 2 || !(files[0].TimeStamp instanceof Date)) throw Error('files ' + JSON.stringify(files));
    if (s.Stat(REMOTE + '/missing') !== null) throw Error('stat of a missing file');
    if (s.Stat(REMOTE + '/b.txt').Size !== 6) throw Error('stat');
    if (!s.Download(REMOTE + '/*.txt', LOCAL)) throw Error('sftp download');
    if (!s.Close()) throw Error('sftp close');

    const b = new S3Client().Configure('s3://bkt?pathStyle=true&endpoint=' + %s,
                                       '{"access_key":"S3RVER","access_secret":"S3RVER"}');
    if (!b.Connect()) throw Error('s3 connect');
    if (!b.Upload(LOCAL + '/*.txt', '/up')) throw Error('s3 upload');
    const up = b.ListDir('/up', LIST_ALL).map(i => i.Name + ':' + i.Size).sort().join(',');
    if (up !== 'a.txt:5,b.txt:6') throw Error('uploaded ' + up);
    // NeverOverwrite keeps the object; AlwaysOverwrite through the live Options replaces it.
    WriteTextToFile(LOCAL + '/a.txt', 'alpha, changed');
    b.Upload(LOCAL + '/a.txt', '/up');
    if (b.Stat('/up/a.txt').Size !== 5) throw Error('replaced under NeverOverwrite');
    b.Options.UploadPolicy = AlwaysOverwrite;
    if (!b.Upload(LOCAL + '/a.txt', '/up')) throw Error('second upload');
    if (b.Stat('/up/a.txt').Size !== 14) throw Error('not replaced');
  )",
                            js(remote), js(local.path()), js("127.0.0.1:" + std::to_string(sshd->port)), js(sshd->user),
                            js(sshd->password), js(fp), js(s3->endpoint()));
  EXPECT_SCRIPT_OK(t, src);
  EXPECT_EQ(utilz::testing::ReadFile(local / "b.txt"), "bravo!");
  for (const auto& l : t.lines()) EXPECT_EQ(l.find(sshd->password), std::string::npos) << l;

  // A wrong password fails the connection with a line that does not show it.
  Engine bad;
  EXPECT_SCRIPT_OK(bad, Sprintf("const s = new SftpClient(); s.Host = %s; s.User = %s; s.Pass = 'Wr0ng-sekrit';"
                                "s.InsecureSkipVerify = true; if (s.Connect()) throw Error('connected');",
                                js("127.0.0.1:" + std::to_string(sshd->port)), js(sshd->user)));
  EXPECT_FALSE(linesOf(bad, "SftpClient.Connect").empty());
  for (const auto& l : bad.lines()) EXPECT_EQ(l.find("Wr0ng-sekrit"), std::string::npos) << l;
}

TEST(ClientObjectsPeers, FtpClientWithTransferType) {
  std::string why;
  auto ftp = ts::StartFtpServer("plain", &why);
  NEED(ftp, "vsftpd unavailable: " + why);
  Tree local;
  local.write("up/n.txt", "numbers 123");
  Engine t;
  EXPECT_SCRIPT_OK(t, Sprintf(R"(
    const f = new FtpsClient().Configure(%s);
    if (f.TLSMode !== TLS_MODE_NONE || f.User !== %s) throw Error('configured ' + f.TLSMode + ' ' + f.User);
    if (!f.Connect()) throw Error('ftp connect');
    if (!f.SetMode(FTP_MODE_A) || !f.SetMode(FTP_MODE_I)) throw Error('SetMode');
    if (f.SetMode('Q')) throw Error('an unknown type was taken');
    if (!f.MakeDir('/objs') || !f.Upload(%s, '/objs')) throw Error('upload');
    const l = f.ListFiles('/objs', '*.txt');
    if (l.length !== 1 || l[0].Name !== 'n.txt' || l[0].Size !== 11) throw Error('listed ' + JSON.stringify(l));
    f.Close();
  )",
                              js(Sprintf("ftp://%s:%s@127.0.0.1:%d", ftp->user, ftp->password, ftp->port)),
                              js(ftp->user), js(local / "up/n.txt")));
  EXPECT_TRUE(t.has({"\"fn\":\"FtpsClient.SetMode\"", "TYPE Q"}));
  for (const auto& l : t.lines()) EXPECT_EQ(l.find(ftp->password), std::string::npos) << l;
}

// A script moves files through an azurite container with AzureClient; the emulator's certificate
// is made for the run and reaches the client through a host extension.
TEST(ClientObjectsPeers, AzureContainerRoundTrip) {
  std::string why;
  auto az = ts::StartAzurite(&why);
  NEED(az, "azurite unavailable: " + why);
  const std::string host = std::string(ts::AzuriteAccount) + "." + az->endpoint();
  {
    cloud::Settings hs;
    hs.caBundle = az->caFile;
    auto raw = cloud::azure::ContainerClient::NewWithSharedKey("https://" + host + "/objs", ts::AzuriteAccount,
                                                               ts::AzuriteKey, cloud::SharedClient(hs));
    ASSERT_TRUE(raw);
    ASSERT_FALSE((*raw)->CreateContainer(Background()));
  }
  Tree local;
  local.write("in/a.txt", "azure a");
  local.write("in/deep/b.txt", "azure bb");
  fs::create_directories(local / "out");
  Engine t;
  const std::string ca = az->caFile;
  t.eng->AddExtension([ca](Runtime& rt) {
    rt.SetFunction("TrustTestPeer", [ca](zeltan::Args& a) -> zeltan::Value {
      auto* c = jsapi::clientobjs::AzureClientOf(a.RecordOf(0));
      if (c) c->SetCABundle(ca);
      return c != nullptr;
    });
  });
  EXPECT_SCRIPT_OK(
      t, Sprintf(R"(
    const a = new AzureClient().Configure(%s, %s);
    if (a.Container !== 'objs' || !TrustTestPeer(a)) throw Error('configured ' + a.Container);
    if (!a.Connect()) throw Error('connect');
    if (!a.UploadR(%s, '/up')) throw Error('upload');
    const l = a.ListDirR('/up', LIST_FILES).map(i => i.Name + ':' + i.Size).sort().join(',');
    if (l !== 'a.txt:7,b.txt:8') throw Error('listed ' + l);  // UploadR keeps no folders
    if (a.Stat('/up/none') !== null) throw Error('stat of a missing blob');
    if (!a.Download('/up/a.txt', %s)) throw Error('download');
    if (!a.Close()) throw Error('close');
  )",
                 js("azblob://objs@" + host + "/"),
                 js(Sprintf(R"({"account_name":"%s","account_key":"%s"})", ts::AzuriteAccount, ts::AzuriteKey)),
                 js(local / "in/*"), js(local / "out")));
  EXPECT_EQ(utilz::testing::ReadFile(local / "out/a.txt"), "azure a") << [&] {
    std::string o;
    for (const auto& l : t.lines()) o += l + "\n";
    return o;
  }();
  for (const auto& l : t.lines()) EXPECT_EQ(l.find(ts::AzuriteKey), std::string::npos) << l;
}

// A script moves files through a bucket of the GCS fake with GCSClient, configured by URL and
// payload (the fake's service-account key file); the fake's address reaches the client through a
// host extension.
TEST(ClientObjectsPeers, GCSBucketRoundTrip) {
  std::string why;
  auto gf = ts::StartGCSFake({"objs"}, &why);
  NEED(gf, "GCS fake unavailable: " + why);
  Tree local;
  local.write("in/a.txt", "gcs a");
  local.write("in/deep/b.txt", "gcs bb");
  fs::create_directories(local / "out");
  Engine t;
  const std::string endpoint = gf->endpoint();
  t.eng->AddExtension([endpoint](Runtime& rt) {
    rt.SetFunction("UseTestPeer", [endpoint](zeltan::Args& a) -> zeltan::Value {
      auto* c = jsapi::clientobjs::GCSClientOf(a.RecordOf(0));
      if (c) c->SetEndpoint(endpoint);
      return c != nullptr;
    });
  });
  EXPECT_SCRIPT_OK(
      t, Sprintf(R"(
    if (UseTestPeer(new AzureClient())) throw Error('an Azure object taken for a GCS one');
    const g = new GCSClient().Configure('gcs://objs/in', %s);
    if (g.Bucket !== 'objs' || g.BucketPath !== '/in' || g.ProjectID !== 'p-1') throw Error('configured ' + g.Bucket);
    if (!UseTestPeer(g) || !g.Connect()) throw Error('connect');
    // Names are taken from the bucket's root, whatever BucketPath says.
    if (!g.MakeDir('/up/sub') || !g.UploadR(%s, '/up')) throw Error('upload');
    const l = g.ListDir('/up', LIST_ALL).map(i => i.Name + ':' + i.Type + ':' + i.Size).join(',');
    if (l !== 'a.txt:FILE:5,b.txt:FILE:6,sub:DIR:0') throw Error('listed ' + l);  // a page's files first
    const st = g.Stat('/up/b.txt');
    if (st === null || st.Size !== 6 || !(st.TimeStamp instanceof Date)) throw Error('stat ' + JSON.stringify(st));
    if (g.Stat('/up/none') !== null) throw Error('stat of a missing object');
    if (!g.Rename('/up/b.txt', '/up/sub/b.txt')) throw Error('rename');
    if (!g.DownloadR('/up/*.txt', %s)) throw Error('download');
    if (!g.Close() || !g.Close()) throw Error('close');
    if (g.ListDir('/up', LIST_ALL).length !== 0) throw Error('listed after Close');
  )",
                 js(Sprintf(R"({"credentials_file":"%s/credentials.json","project_id":"p-1"})", gf->dir.path())),
                 js(local / "in/*"), js(local / "out")));
  const auto dump = [&] {
    std::string o;
    for (const auto& l : t.lines()) o += l + "\n";
    return o;
  };
  EXPECT_EQ(utilz::testing::ReadFile(local / "out/a.txt"), "gcs a") << dump();
  EXPECT_EQ(utilz::testing::ReadFile(local / "out/b.txt"), "gcs bb") << dump();
  EXPECT_TRUE(t.has({"\"fn\":\"GCSClient.doActualUpload\"", "-> gs://objs/up/a.txt"})) << dump();
  EXPECT_TRUE(t.has({"\"fn\":\"GCSClient.doActualDownload\"", "downloaded gs://objs/up/sub/b.txt -> "})) << dump();
  EXPECT_TRUE(t.has({"\"fn\":\"GCSClient.ListDir\"", "not connected"})) << dump();
  // The key file's private key reaches no line.
  auto key = nlohmann::json::parse(gf->credentialsJSON, nullptr, false);
  ASSERT_TRUE(key.is_object() && key.contains("private_key"));
  const std::string pem = key["private_key"];
  const std::string body = pem.substr(pem.find('\n') + 1, 40);
  for (const auto& l : t.lines()) EXPECT_EQ(l.find(body), std::string::npos) << l;
}

// ---- brokers ---------------------------------------------------------------------------------

ts::RabbitMQ* Broker(std::string* why) {
  static std::string reason;
  static std::unique_ptr<ts::RabbitMQ> broker = ts::StartRabbitMQ(&reason);
  *why = reason;
  return broker.get();
}

struct BrokerCase {
  std::string ctor;  // the script constructor
  std::string url;
};

std::vector<BrokerCase> brokerCases(const ts::RabbitMQ& mq) {
  return {{"AmqpClient091", "amqp://127.0.0.1:" + std::to_string(mq.port) + "/"},
          {"AmqpClient10", "amqp://127.0.0.1:" + std::to_string(mq.port)}};
}

// Post then watch, the messages as records with a Date, GetMessages twice, Close twice.
TEST(ClientObjectsBrokers, PostMonitorAndCollect) {
  std::string why;
  auto* mq = Broker(&why);
  NEED(mq, "the test broker did not start: " + why);
  for (const auto& c : brokerCases(*mq)) {
    Engine t;
    const std::string q = unique("objs");
    EXPECT_SCRIPT_OK(t, Sprintf(R"(
      const c = new %s();
      c.URL = %s; c.User = %s; c.Pass = %s;
      if (!c.Connect()) throw Error('connect');
      const before = Date.now();
      c.MonitorQueue(%s);
      if (!c.PostMessage(%s, 'first') || !c.PostMessage(%s, 'second')) throw Error('post');
      let got = [];
      for (let i = 0; i < 400 && got.length < 2; i++) { got = got.concat(c.GetMessages()); if (got.length < 2) Sleep(25); }
      if (got.map(m => m.Message).join(',') !== 'first,second') throw Error('got ' + JSON.stringify(got));
      for (const m of got) {
        if (!(m.ReceivedAt instanceof Date) || m.ReceivedAt.getTime() < before - 1000) throw Error('time ' + m.ReceivedAt);
        if (m.Queue !== %s) throw Error('queue ' + m.Queue);
      }
      if (c.GetMessages().length !== 0) throw Error('second GetMessages not empty');
      if (!c.Close() || !c.Close()) throw Error('close');
    )",
                                c.ctor, js(c.url), js(mq->user), js(mq->password), js(q), js(q), js(q), js(q)));
    EXPECT_FALSE(linesOf(t, c.ctor + ".Connect").empty()) << c.ctor;
    for (const auto& l : t.lines()) EXPECT_EQ(l.find(mq->password), std::string::npos) << l;
  }
}

// A wrong password and a closed port fail with a line; neither Pass nor a URL password shows.
TEST(ClientObjectsBrokers, FailedConnectionsHideTheirPasswords) {
  std::string why;
  auto* mq = Broker(&why);
  NEED(mq, "the test broker did not start: " + why);
  for (const auto& c : brokerCases(*mq)) {
    for (const std::string& url : {c.url, std::string("amqp://vorn:Url-sekrit@127.0.0.1:1/")}) {
      Engine t;
      EXPECT_SCRIPT_OK(t, Sprintf(R"(
        const c = new %s();
        c.URL = %s; c.User = 'vorn'; c.Pass = 'Pass-sekrit';
        if (c.Connect()) throw Error('connected');
        if (c.PostMessage('q', 'x')) throw Error('posted');
        if (c.GetMessages().length !== 0) throw Error('messages');
      )",
                                  c.ctor, js(url)));
      auto lines = linesOf(t, c.ctor + ".Connect");
      ASSERT_FALSE(lines.empty()) << c.ctor << " " << url;
      EXPECT_EQ(lines[0]["level"], "error");
      for (const auto& l : t.lines()) {
        EXPECT_EQ(l.find("Pass-sekrit"), std::string::npos) << l;
        EXPECT_EQ(l.find("Url-sekrit"), std::string::npos) << l;
      }
    }
  }
}

// A run that leaves a watched queue open closes it when it ends: the watching task is gone (a
// message posted afterwards stays in the queue for another client) and its lines carry the run.
TEST(ClientObjectsBrokers, RunEndClosesWhatTheScriptLeftOpen) {
  std::string why;
  auto* mq = Broker(&why);
  NEED(mq, "the test broker did not start: " + why);
  for (const auto& c : brokerCases(*mq)) {
    const std::string q = unique("left");
    Engine t;
    EXPECT_SCRIPT_OK(t, Sprintf(R"(
      const c = new %s();
      c.URL = %s; c.User = %s; c.Pass = %s;
      if (!c.Connect()) throw Error('connect');
      c.MonitorQueue(%s);
    )",
                                c.ctor, js(c.url), js(mq->user), js(mq->password), js(q)));
    auto closed = linesOf(t, c.ctor + ".Close");
    ASSERT_EQ(closed.size(), 1u) << c.ctor;
    EXPECT_EQ(closed[0]["comment"], "connection closed");
    EXPECT_EQ(closed[0]["scriptId"], "id-1");

    auto log = std::make_shared<clients::testing::RecordingLogger>();
    std::unique_ptr<amqpclient::amqpBase> after;
    auto post = [&](auto& cl) {
      cl.URL = c.url;
      cl.User = mq->user;
      cl.Pass = mq->password;
      ASSERT_TRUE(cl.Connect()) << log->All();
      ASSERT_TRUE(cl.PostMessage(q, "after the run"));
      cl.MonitorQueue(q);
      std::vector<amqpclient::Msg> got;
      (void)testsupport::WaitFor([&] { return !(got = cl.GetMessages()).empty(); });
      ASSERT_EQ(got.size(), 1u) << c.ctor << ": the run's watcher took it";
      EXPECT_EQ(got[0].Message, "after the run");
      EXPECT_TRUE(cl.Close());
    };
    if (c.ctor == "AmqpClient091") {
      amqpclient::Client091 cl(log);
      post(cl);
    } else {
      amqpclient::Client10 cl(log);
      post(cl);
    }
  }
}

// ---- argument conversions --------------------------------------------------------------------

// The conversion table of the script globals, continued on the client objects against their real
// peers: an argument that cannot be converted ends a method before the client acts. The script
// gets the conversion's exception, nothing changes in the served folders, the bucket or the local
// folder, no message reaches the watched queue and the method writes none of its lines.
TEST(ClientObjectsPeers, AFailedConversionEndsTheMethodBeforeItReachesOut) {
  std::string why;
  auto sshd = ts::StartSshd(&why);
  NEED(sshd, "sshd unavailable: " + why);
  auto ftp = ts::StartFtpServer("plain", &why);
  NEED(ftp, "vsftpd unavailable: " + why);
  auto s3 = ts::StartS3rver({"bkt"}, &why);
  NEED(s3, "s3rver unavailable: " + why);
  auto* mq = Broker(&why);
  NEED(mq, "the test broker did not start: " + why);
  const std::string remote = sshd->root + "/objs";
  fs::create_directories(remote);
  utilz::testing::WriteFile(remote + "/a.txt", "alpha");
  testsupport::RunShell("chown -R " + sshd->user + " " + sshd->root);
  Tree local;
  const std::string lf = js(local.write("up/n.txt", "numbers 123"));
  const std::string q = unique("conv");

  const std::string sftp = Sprintf(
      "const c = new SftpClient(); c.Host = %s; c.User = %s; c.Pass = %s;"
      "c.InsecureSkipVerify = true; if (!c.Connect()) throw Error('connect');\n",
      js("127.0.0.1:" + std::to_string(sshd->port)), js(sshd->user), js(sshd->password));
  const std::string ftps =
      Sprintf("const c = new FtpsClient().Configure(%s); if (!c.Connect()) throw Error('connect');\n",
              js(Sprintf("ftp://%s:%s@127.0.0.1:%d", ftp->user, ftp->password, ftp->port)));
  const std::string bucket = Sprintf(
      "const c = new S3Client().Configure(%s, '{\"access_key\":\"S3RVER\",\"access_secret\":\"S3RVER\"}');"
      "if (!c.Connect()) throw Error('connect');\n",
      js("s3://bkt?pathStyle=true&endpoint=" + s3->endpoint()));
  auto broker = [&](const BrokerCase& b) {
    return Sprintf(
        "const c = new %s(); c.URL = %s; c.User = %s; c.Pass = %s; if (!c.Connect()) throw Error('connect');"
        "c.MonitorQueue(%s);\n",
        b.ctor, js(b.url), js(mq->user), js(mq->password), js(q));
  };
  // A message that went out reaches the run's own watcher within the wait.
  const std::string nothingPosted =
      "Sleep(300); if (c.GetMessages().length !== 0) throw Error('a message went out');\n";
  const auto brokers = brokerCases(*mq);
  enum Kind { kText, kInt };
  struct Row {
    std::string setup, call;  // @ is the argument
    Kind kind;
    std::string fn;     // the method whose lines tell that it acted
    std::string after;  // checks after the call
  } rows[] = {
      {sftp, "c.Upload(" + lf + ", @)", kText, "SftpClient.Upload", ""},
      {sftp, "c.UploadWithPath(" + lf + ", " + js(remote) + ", @)", kInt, "SftpClient.UploadWithPath", ""},
      {sftp, "c.Rename(" + js(remote + "/a.txt") + ", @)", kText, "SftpClient.Rename", ""},
      {sftp, "c.Download(" + js(remote + "/a.txt") + ", @)", kText, "SftpClient.Download", ""},
      {sftp, "c.MakeDir(@)", kText, "SftpClient.MakeDir", ""},
      {ftps, "c.Upload(" + lf + ", @)", kText, "FtpsClient.Upload", ""},
      {ftps, "c.UploadWithPath(" + lf + ", '/', @)", kInt, "FtpsClient.UploadWithPath", ""},
      {ftps, "c.SetMode(@)", kText, "FtpsClient.SetMode", ""},
      {bucket, "c.Upload(" + lf + ", @)", kText, "S3Client.Upload", ""},
      {bucket, "c.UploadWithPath(" + lf + ", '/up', @)", kInt, "S3Client.UploadWithPath", ""},
      {broker(brokers[0]), "c.PostMessage(" + js(q) + ", @)", kText, "AmqpClient091.PostMessage", nothingPosted},
      {broker(brokers[1]), "c.PostMessage(" + js(q) + ", @)", kText, "AmqpClient10.PostMessage", nothingPosted},
  };
  const std::string s3data = s3->dir.path() + "/data";
  const auto before = std::vector{testing::Snapshot(sshd->root), testing::Snapshot(ftp->root),
                                  testing::Snapshot(s3data), testing::Snapshot(local.path())};
  for (const auto& r : rows) {
    for (const auto& bad : r.kind == kText ? testing::kBadTexts : testing::kBadIntegers) {
      const std::string call = r.call + " with " + bad;
      Engine t;
      Error err = t.run(r.setup + testing::ConversionCall(r.call, bad) + r.after);
      EXPECT_FALSE(err) << call << ": " << ErrorText(err);
      const auto now = std::vector{testing::Snapshot(sshd->root), testing::Snapshot(ftp->root),
                                   testing::Snapshot(s3data), testing::Snapshot(local.path())};
      EXPECT_EQ(now, before) << call;
      EXPECT_TRUE(linesOf(t, r.fn).empty()) << call << ": " << linesOf(t, r.fn)[0].dump();
    }
  }
}

}  // namespace
}  // namespace vorn::zeltan
