// archive_resources_test.cpp — the backup, snapshot and node identity resources
// of nodes run as `vornd serve` (node core and web server) on loopback: export, inspect, preview
// and confirmed import between two nodes, snapshots taken, restored and deleted, the identity
// handed from one node to another.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "tests/support/command.h"
#include "tests/support/wait.h"
#include "tests/webserver/launcher.h"
#include "tests/webserver/node_process.h"
#include "utilz/base64.h"
#include "vornd/cfg/remote_endpoint.h"

namespace vorn::webtest {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kPass = "correct horse battery";

std::string messageOf(const json& j) { return j.is_object() ? j.value("message", "") : ""; }

// failedUnlockCounts: the "failedAttemptsSinceStart" values of the node's warn lines of fn.
std::vector<int> failedUnlockCounts(const NodeProcess& n, const std::string& fn) {
  std::vector<int> out;
  std::istringstream in(n.logText());
  for (std::string line; std::getline(in, line);) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("fn", "") == fn && j.contains("failedAttemptsSinceStart"))
      out.push_back(j["failedAttemptsSinceStart"]);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------

TEST(Backup, ExportPreviewAndImportBetweenTwoNodes) {
  NodeProcess a, b;
  ASSERT_FALSE(a.Stage());
  ASSERT_FALSE(b.Stage());
  ASSERT_FALSE(a.Start());
  ASSERT_FALSE(b.Start());
  AdminSession A(a), B(b);
  ASSERT_TRUE(A.setUp("alice", "alice-pass-1"));
  ASSERT_TRUE(B.setUp("bob", "bob-pass-123"));

  // Export refusals and the component rules.
  struct exportCase {
    const char* name;
    std::string body;
    int status;
    std::string message;
  };
  const exportCase refusals[] = {
      {"not JSON", "{", 400, "could not read the export request"},
      {"no pass phrase", json{{"passphrase", ""}}.dump(), 400, "a passphrase is required"},
      {"11 characters", json{{"passphrase", "eleven-char"}}.dump(), 400,
       "the passphrase must be at least 12 characters long"},
  };
  for (const auto& r : refusals) {
    auto [status, body] = A.call("POST", "/api/v1/backup/export", r.body);
    EXPECT_EQ(status, r.status) << r.name;
    EXPECT_EQ(messageOf(body), r.message) << r.name;
  }
  // Twelve characters outside ASCII are enough; "identity" and unknown names export nothing.
  auto [wideStatus, wide] =
      A.post("/api/v1/backup/export", {{"passphrase", "ääääääääääää"}, {"components", {"identity", "bogus"}}});
  ASSERT_EQ(wideStatus, 200) << wide.dump();
  EXPECT_FALSE(wide["header"].contains("components"));

  auto [st, exported] = A.post("/api/v1/backup/export", {{"passphrase", kPass}, {"note", "for bob"}});
  ASSERT_EQ(st, 200) << exported.dump();
  EXPECT_EQ(exported["header"]["kind"], "export");
  EXPECT_EQ(exported["header"]["note"], "for bob");
  EXPECT_NE(exported.value("fileName", "").find(".vornx"), std::string::npos);
  const std::string archive = exported["contentBase64"];
  // The archive exists only in the answer: no export file was written on the node.
  for (const auto& f : std::filesystem::recursive_directory_iterator(a.root()))
    EXPECT_NE(f.path().extension(), ".vornx") << f.path();
  auto [inspectStatus, header] = B.post("/api/v1/backup/inspect", {{"contentBase64", archive}});
  ASSERT_EQ(inspectStatus, 200);
  EXPECT_EQ(header["note"], "for bob");

  // Archive text and pass phrase refusals on preview and import.
  const exportCase bad[] = {
      {"white space only", json{{"contentBase64", " \n "}, {"passphrase", kPass}}.dump(), 400,
       "no archive was supplied"},
      {"outside base64", json{{"contentBase64", "@@@@"}, {"passphrase", kPass}}.dump(), 400,
       "the archive could not be decoded"},
      // NOLINTNEXTLINE(bugprone-string-constructor): the body must be larger than the node takes
      {"too large", json{{"contentBase64", std::string(92274689, 'A')}, {"passphrase", kPass}}.dump(), 413,
       "that archive is larger than this node will process"},
      {"not JSON", "[", 400, "could not read the import request"},
      {"wrong pass phrase", json{{"contentBase64", archive}, {"passphrase", "wrong horse battery"}}.dump(), 401,
       "could not open the archive: wrong passphrase, or the file is damaged"},
  };
  for (const char* route : {"/api/v1/backup/preview", "/api/v1/backup/import"})
    for (const auto& r : bad) {
      // The size limit is one check of the shared decoding: shown once, as its body is large.
      if (r.status == 413 && std::string(route) == "/api/v1/backup/import") continue;
      auto [status, body] = B.call("POST", route, r.body);
      EXPECT_EQ(status, r.status) << route << " " << r.name;
      EXPECT_EQ(messageOf(body), r.message) << route << " " << r.name;
    }
  // Each wrong pass phrase was counted once, in order, by the handler that saw it.
  EXPECT_TRUE(testsupport::WaitFor([&] { return failedUnlockCounts(b, "postImport") == std::vector<int>{2}; }));
  EXPECT_EQ(failedUnlockCounts(b, "postImportPreview"), std::vector<int>{1});

  // The import needs the token of a preview of the same archive, mode and selection.
  auto [pvStatus, preview] =
      B.post("/api/v1/backup/preview", {{"contentBase64", archive}, {"passphrase", kPass}, {"mode", "merge"}});
  ASSERT_EQ(pvStatus, 200) << preview.dump();
  ASSERT_FALSE(preview.value("confirmToken", "").empty());
  EXPECT_EQ(preview["applied"], false);
  struct importCase {
    const char* name;
    json body;
  };
  const importCase unconfirmed[] = {
      {"no token", {{"contentBase64", archive}, {"passphrase", kPass}, {"mode", "merge"}}},
      {"token of another mode",
       {{"contentBase64", archive},
        {"passphrase", kPass},
        {"mode", "replace"},
        {"confirmToken", preview["confirmToken"]}}},
  };
  for (const auto& r : unconfirmed) {
    auto [status, body] = B.post("/api/v1/backup/import", r.body);
    EXPECT_EQ(status, 409) << r.name;
    EXPECT_EQ(body.value("applied", true), false) << r.name;
  }
  EXPECT_TRUE(AdminSession(b).signIn("bob", "bob-pass-123"));  // nothing changed
  auto [imStatus, imported] = B.post("/api/v1/backup/import", {{"contentBase64", archive},
                                                               {"passphrase", kPass},
                                                               {"mode", "merge"},
                                                               {"confirmToken", preview["confirmToken"]}});
  ASSERT_EQ(imStatus, 200) << imported.dump();
  EXPECT_EQ(imported["applied"], true);
  const std::string undo = imported.value("safetySnapshotId", "");
  EXPECT_NE(undo.find("-preimport"), std::string::npos);
  auto [lsStatus, snaps] = B.call("GET", "/api/v1/snapshots");
  ASSERT_EQ(lsStatus, 200);
  ASSERT_TRUE(snaps.is_array());
  EXPECT_TRUE(std::any_of(snaps.begin(), snaps.end(),
                          [&](const json& s) { return s["id"] == undo && s["reason"] == "preimport"; }));
  // Merged: alice's account now signs in on B, and bob's is still there.
  EXPECT_TRUE(AdminSession(b).signIn("alice", "alice-pass-1"));
  EXPECT_TRUE(AdminSession(b).signIn("bob", "bob-pass-123"));
  EXPECT_TRUE(b.waitLog("a configuration import was applied"));

  // An identity envelope is not something to import.
  auto [trStatus, envelope] = A.post("/api/v1/identity/transfer", {{"passphrase", kPass}});
  ASSERT_EQ(trStatus, 200) << envelope.dump();
  auto [wrongKind, wk] =
      B.post("/api/v1/backup/preview", {{"contentBase64", envelope["contentBase64"]}, {"passphrase", kPass}});
  EXPECT_EQ(wrongKind, 400);
  EXPECT_EQ(messageOf(wk), "this archive is not the kind of file this operation expects");
  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(b.Stop(), 0);
}

TEST(Snapshots, TakeListRestoreAndDelete) {
  NodeProcess n;
  ASSERT_FALSE(n.Stage());
  ASSERT_FALSE(n.Start());
  AdminSession api(n);
  ASSERT_TRUE(api.setUp("admin", "admin-pass-1"));

  auto [made, snap] = api.call("POST", "/api/v1/snapshots");
  ASSERT_EQ(made, 201) << snap.dump();
  EXPECT_EQ(snap["note"], "manual copy");
  EXPECT_EQ(snap["reason"], "manual");
  const std::string id = snap["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("snap-[0-9A-Za-z]{1,40}-manual")));
  auto [madeNote, named] = api.post("/api/v1/snapshots", {{"note", "before the change"}});
  ASSERT_EQ(madeNote, 201);
  EXPECT_EQ(named["note"], "before the change");
  EXPECT_EQ(api.call("POST", "/api/v1/snapshots", "{").first, 400);

  // Identifiers are checked by form before anything is looked up.
  struct idCase {
    std::string id;
    int status;
    std::string message;
  };
  const idCase ids[] = {
      {"snap-abc-MANUAL", 400, "that is not a valid snapshot identifier"},
      {"snap-a.b-manual", 400, "that is not a valid snapshot identifier"},
      {"snap-abc-manual", 404, "no such snapshot"},
  };
  for (const auto& c : ids) {
    for (const char* method : {"POST", "DELETE"}) {
      const std::string path = "/api/v1/snapshots/" + c.id + (std::string(method) == "POST" ? "/restore" : "");
      auto [status, body] = api.call(method, path);
      EXPECT_EQ(status, c.status) << method << " " << c.id;
      EXPECT_EQ(messageOf(body), c.message) << method << " " << c.id;
    }
  }

  // A restore answers the report whose safety snapshot undoes it.
  auto [restored, report] = api.call("POST", "/api/v1/snapshots/" + id + "/restore");
  ASSERT_EQ(restored, 200) << report.dump();
  EXPECT_EQ(report["applied"], true);
  const std::string undo = report["safetySnapshotId"];
  auto [listed, list] = api.call("GET", "/api/v1/snapshots");
  ASSERT_EQ(listed, 200);
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 3u) << list.dump();
  EXPECT_EQ(list[0]["id"], undo);  // newest first
  EXPECT_EQ(list[0]["reason"], "prerestore");
  // The restored copy kept the administrator, and the token still works.
  EXPECT_EQ(api.call("GET", "/api/v1/system/info").first, 200);
  EXPECT_TRUE(AdminSession(n).signIn("admin", "admin-pass-1"));
  EXPECT_TRUE(n.waitLog("a configuration snapshot was written", 2));
  EXPECT_TRUE(n.waitLog("a configuration snapshot was restored"));

  auto [deleted, gone] = api.call("DELETE", "/api/v1/snapshots/" + id);
  EXPECT_EQ(deleted, 200);
  EXPECT_EQ(gone, json({{"message", "snapshot deleted"}, {"type", "info"}}));
  EXPECT_EQ(api.call("DELETE", "/api/v1/snapshots/" + id).first, 404);
  EXPECT_EQ(api.call("GET", "/api/v1/snapshots").second.size(), 2u);

  // A request without "Content-Length" or "Transfer-Encoding" (curl -X POST) has an empty body:
  // it reaches its handler rather than being refused by the listener.
  struct bareCase {
    const char* method;
    const char* path;
    int status;
    const char* key;
    const char* value;
  };
  const bareCase bare[] = {
      {"POST", "/api/v1/snapshots", 201, "note", "manual copy"},
      {"PUT", "/api/v1/eventhandlers/none", 404, "message", "event handler not found"},
  };
  for (const auto& b : bare) {
    const std::string out = testsupport::RunShell(std::string("curl -s -w '\\n%{http_code}' -X ") + b.method +
                                                  " -H 'Authorization: Bearer " + api.token +
                                                  "' http://127.0.0.1:" + std::to_string(n.port()) + b.path)
                                .line();
    const size_t nl = out.rfind('\n');
    EXPECT_EQ(std::atoi(out.substr(nl + 1).c_str()), b.status) << b.method << " " << b.path << ": " << out;
    const json body = json::parse(out.substr(0, nl), nullptr, false);
    EXPECT_EQ(body.is_object() ? body.value(b.key, "") : "", b.value) << b.method << " " << b.path;
  }
  EXPECT_EQ(n.Stop(), 0);
}

// A transfer whose caller is gone before the answer: the node gave its identity up, and the
// envelope it sealed can still be collected (GET) until it is confirmed (DELETE); it opens on
// another node.
TEST(Identity, ATransferWhoseAnswerIsLostCanBeCollectedUntilConfirmed) {
  NodeProcess a, b;
  ASSERT_FALSE(a.Stage());
  ASSERT_FALSE(b.Stage());
  ASSERT_FALSE(a.Start());
  ASSERT_FALSE(b.Start());
  AdminSession A(a), B(b);
  ASSERT_TRUE(A.setUp("admin", "admin-pass-1"));
  ASSERT_TRUE(B.setUp("admin", "admin-pass-1"));
  const std::string fingerprint = A.call("GET", "/api/v1/identity/status").second.value("fingerprint", "");
  ASSERT_FALSE(fingerprint.empty());
  EXPECT_EQ(A.call("GET", "/api/v1/identity/transfer").first, 404);

  // The request is sent whole and the connection closed at once, before any answer is read.
  const std::string body = json{{"passphrase", kPass}}.dump();
  const std::string request = "POST /api/v1/identity/transfer HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              A.token +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\nConnection: close\r\n\r\n" + body;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(a.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // Closed at once (a reset would throw the unread request away on the node's side too): the
    // answer finds no reader.
    ::close(fd);
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return A.call("GET", "/api/v1/identity/status").second["retired"] == true; }));
  auto status = A.call("GET", "/api/v1/identity/status").second;
  EXPECT_EQ(status["hasIdentity"], false);
  EXPECT_EQ(status["envelopePending"], true);

  // Collected as often as asked, the same envelope each time; a second transfer is still refused.
  auto [g1, pending] = A.call("GET", "/api/v1/identity/transfer");
  ASSERT_EQ(g1, 200) << pending.dump();
  EXPECT_EQ(pending["fingerprint"], fingerprint);
  EXPECT_NE(pending.value("safetySnapshotId", "").find("-pretransfer"), std::string::npos);
  EXPECT_TRUE(pending.value("fileName", "").ends_with(".vornid"));
  EXPECT_EQ(A.call("GET", "/api/v1/identity/transfer").second["contentBase64"], pending["contentBase64"]);
  EXPECT_EQ(A.post("/api/v1/identity/transfer", {{"passphrase", kPass}}).first, 409);

  // It carries the identity to another node.
  auto [a1, accepted] =
      B.post("/api/v1/identity/accept", {{"contentBase64", pending["contentBase64"]}, {"passphrase", kPass}});
  ASSERT_EQ(a1, 200) << accepted.dump();
  EXPECT_EQ(accepted["fingerprint"], fingerprint);

  // Confirmed, it is no longer kept.
  auto [d1, confirmed] = A.call("DELETE", "/api/v1/identity/transfer");
  EXPECT_EQ(d1, 200) << confirmed.dump();
  EXPECT_EQ(A.call("GET", "/api/v1/identity/transfer").first, 404);
  EXPECT_EQ(A.call("DELETE", "/api/v1/identity/transfer").first, 404);
  EXPECT_EQ(A.call("GET", "/api/v1/identity/status").second["envelopePending"], false);
}

TEST(Identity, TransferAcceptAndGenerate) {
  NodeProcess a, b;
  ASSERT_FALSE(a.Stage({}, [] {
    cfg::RemoteEndpoint e;
    e.ID = "head-1";
    e.DialAddr = "127.0.0.1:1";
    ASSERT_FALSE(e.Save(true));
  }));
  ASSERT_FALSE(b.Stage());
  ASSERT_FALSE(a.Start());
  ASSERT_FALSE(b.Start());
  AdminSession A(a), B(b);
  ASSERT_TRUE(A.setUp("admin", "admin-pass-1"));
  ASSERT_TRUE(B.setUp("admin", "admin-pass-1"));

  auto [s0, status] = A.call("GET", "/api/v1/identity/status");
  ASSERT_EQ(s0, 200);
  EXPECT_EQ(status["hasIdentity"], true);
  EXPECT_EQ(status["retired"], false);
  EXPECT_FALSE(status.contains("retiredAt"));
  const std::string keyA = status.value("identityKey", "");
  EXPECT_TRUE(std::regex_match(keyA, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(status["endpoints"], json::parse(R"([{"id":"head-1","dialAddr":"127.0.0.1:1"}])"));
  const std::string fingerprint = status["fingerprint"];

  EXPECT_EQ(A.post("/api/v1/identity/transfer", {{"passphrase", "too short"}}).first, 400);
  EXPECT_EQ(A.call("POST", "/api/v1/identity/transfer", "{").first, 400);
  auto [t1, envelope] = A.post("/api/v1/identity/transfer", {{"passphrase", kPass}, {"expiresInHours", 0}});
  ASSERT_EQ(t1, 200) << envelope.dump();
  EXPECT_EQ(envelope["fingerprint"], fingerprint);
  EXPECT_NE(envelope.value("safetySnapshotId", "").find("-pretransfer"), std::string::npos);
  auto [h1, header] = A.post("/api/v1/backup/inspect", {{"contentBase64", envelope["contentBase64"]}});
  ASSERT_EQ(h1, 200);
  EXPECT_EQ(header["kind"], "identity");
  EXPECT_EQ(header["expiresAt"], envelope["expiresAt"]);
  auto hoursBetween = [](const std::string& from, const std::string& to) {
    auto t = [](const std::string& s) {
      std::tm tm{};
      strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
      return timegm(&tm);
    };
    return static_cast<double>(t(to) - t(from)) / 3600.0;
  };
  EXPECT_NEAR(hoursBetween(header["createdAt"], header["expiresAt"]), 72.0, 0.01);
  // The source gave its identity away.
  auto [t2, again] = A.post("/api/v1/identity/transfer", {{"passphrase", kPass}});
  EXPECT_EQ(t2, 409);
  EXPECT_EQ(messageOf(again), "this node already transferred its identity");
  auto retired = A.call("GET", "/api/v1/identity/status").second;
  EXPECT_EQ(retired["retired"], true);
  EXPECT_EQ(retired["hasIdentity"], false);
  EXPECT_FALSE(retired.contains("identityKey"));
  EXPECT_TRUE(retired.contains("retiredAt"));

  // The target takes it once; a wrong pass phrase is counted.
  const json accept = {{"contentBase64", envelope["contentBase64"]}, {"passphrase", kPass}};
  auto [w, wrong] = B.post("/api/v1/identity/accept",
                           {{"contentBase64", envelope["contentBase64"]}, {"passphrase", "wrong horse battery"}});
  EXPECT_EQ(w, 401);
  EXPECT_TRUE(testsupport::WaitFor([&] { return failedUnlockCounts(b, "postIdentityAccept") == std::vector<int>{1}; }));
  auto [a1, accepted] = B.post("/api/v1/identity/accept", accept);
  ASSERT_EQ(a1, 200) << accepted.dump();
  EXPECT_EQ(accepted["fingerprint"], fingerprint);
  EXPECT_EQ(accepted["replacedIdentity"], true);
  EXPECT_EQ(B.call("GET", "/api/v1/identity/status").second.value("identityKey", ""), keyA);
  auto [a2, replay] = B.post("/api/v1/identity/accept", accept);
  EXPECT_EQ(a2, 409);
  EXPECT_EQ(messageOf(replay), "this identity envelope has already been accepted by this node");
  // The longest envelope lasts 720 hours.
  auto [t3, longOne] = B.post("/api/v1/identity/transfer", {{"passphrase", kPass}, {"expiresInHours", 10000}});
  ASSERT_EQ(t3, 200);
  auto h3 = B.post("/api/v1/backup/inspect", {{"contentBase64", longOne["contentBase64"]}}).second;
  EXPECT_NEAR(hoursBetween(h3["createdAt"], h3["expiresAt"]), 720.0, 0.01);

  // A retired node can be given a brand-new key.
  auto [g, generated] = A.call("POST", "/api/v1/identity/generate");
  ASSERT_EQ(g, 200);
  const std::string newKey = generated.value("identityKey", "");
  EXPECT_TRUE(std::regex_match(newKey, std::regex("[0-9a-f]{64}")));
  auto now = A.call("GET", "/api/v1/identity/status").second;
  EXPECT_EQ(now["retired"], false);
  EXPECT_EQ(now["identityKey"], newKey);
  EXPECT_NE(now["fingerprint"], fingerprint);
  EXPECT_TRUE(a.waitLog("this node gave up its identity and will not connect anywhere until it is given a new one"));
  EXPECT_TRUE(a.waitLog("this node was given a brand new identity key"));
  EXPECT_TRUE(b.waitLog("this node took on the identity of another node"));
  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(b.Stop(), 0);
}

}  // namespace
}  // namespace vorn::webtest
