// node_scripts_test.cpp — event-handler scripts of `vornd serve` as a head meets them.
//
// One local folder linked to the fake head, a before-upload handler bound through the admin API. A
// handler with a time-out of 2 s whose script waits on a peer that never answers (an SFTP server
// that takes the connection and never greets, a port whose accept queue is full) refuses the upload
// with the time-out error long before the head itself would give up on the call. And a handler's
// script changed through the admin API is the one the next upload meets; the script cannot be
// removed while the handler names it, so its veto holds until the handler is gone.
#include <gmock/gmock.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "tests/faults/node_fixture.h"
#include "tests/servers/servers.h"
#include "vorn-lib/proto/status.h"

namespace vorn::faults {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* kAdmin = "admin";
constexpr const char* kAdminPass = "admin-pass-1";

class NodeScripts : public ::testing::Test, protected LinkedNode {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(startNode(Local, [] { return webtest::NodeProcess::SaveAdmin(kAdmin, kAdminPass); }));
    api_ = std::make_unique<webtest::AdminSession>(node_);
    ASSERT_TRUE(api_->signIn(kAdmin, kAdminPass));
  }
  void TearDown() override { stopNode(); }

  // bindUpload stores a script of this code and binds a before-upload handler with the time-out to
  // it; the script's id.
  std::string bindUpload(const std::string& code, int timeoutSecs) {
    auto s = api_->post("/api/v1/scripts", json{{"name", "upload check"}, {"code", code}});
    EXPECT_EQ(s.first, 201) << s.second.dump();
    const std::string id = s.second.value("_id", "");
    auto h = api_->post(
        "/api/v1/eventhandlers",
        json{{"event", "BeforeUpload"}, {"script", id}, {"execTimeoutSecs", timeoutSecs}, {"enabled", true}});
    EXPECT_EQ(h.first, 201) << h.second.dump();
    return id;
  }
  void setCode(const std::string& id, const std::string& code) {
    auto r = api_->cli->Put("/api/v1/scripts/" + id, {{"Authorization", "Bearer " + api_->token}},
                            json{{"name", "upload check"}, {"code", code}}.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  // upload stores a small file through the link; the head's refusal, empty when it was stored.
  std::string upload(const std::string& path) {
    auto h = openFile(path);
    if (!h) return proto::StatusOf(h.error()).message;
    if (Error e = write(*h, "payload")) return "<write: " + e.Message() + ">";
    if (Error e = close(*h)) return "<close: " + e.Message() + ">";
    return "";
  }

  std::unique_ptr<webtest::AdminSession> api_;
};

TEST_F(NodeScripts, AHandlerWaitingOnAPeerThatNeverAnswersRefusesTheUploadAtItsTimeOut) {
  testservers::SilentListener silent;
  testservers::FullAcceptQueue full;
  struct Row {
    const char* what;
    std::string code;
  };
  const Row rows[] = {
      {"SFTP connect to a server that never greets",
       Sprintf("var c = new SftpClient(); c.Host = '127.0.0.1:%d'; c.User = 'u'; c.Pass = 'p';"
               " c.InsecureSkipVerify = true; c.Connect();",
               silent.port)},
      {"TcpConnect to a full accept queue", Sprintf("TcpConnect('127.0.0.1', %d, 60000);", full.port)},
  };
  const std::string id = bindUpload(";", 2);
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_NO_FATAL_FAILURE(setCode(id, r.code));
    const std::string path = "/waited-" + std::to_string(++n) + ".bin";
    const auto begin = std::chrono::steady_clock::now();
    auto h = openFile(path);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ASSERT_FALSE(h.has_value()) << "the upload went ahead";
    const auto st = proto::StatusOf(h.error());
    EXPECT_EQ(st.code, proto::Code::PermissionDenied) << st.message;
    EXPECT_EQ(st.message, "script execution timed out: run loop halted");
    // The head answers at 30 s; only a handler that outlives its own time-out reaches this bound.
    EXPECT_LT(took, 10.0) << "the refusal came after " << took << " s";
    std::printf("%s: refused after %.2f s\n", r.what, took);
    EXPECT_EQ(missing(path), "");
  }
}

TEST_F(NodeScripts, AScriptChangedOrRemovedThroughTheApiIsTheOneTheNextUploadMeets) {
  const std::string id = bindUpload("throw new Error('first version');", 10);
  for (const char* path : {"/a.txt", "/b.txt"}) EXPECT_THAT(upload(path), ::testing::HasSubstr("first version"));
  ASSERT_NO_FATAL_FAILURE(setCode(id, "if (Session.GetRelPath() !== '/c.txt') throw new Error('second version');"));
  EXPECT_EQ(upload("/c.txt"), "");
  EXPECT_THAT(upload("/d.txt"), ::testing::HasSubstr("second version"));
  // A script that the handler names is not deleted, so its veto holds; once the handler is gone
  // the script is deleted and the upload goes ahead.
  auto del = api_->call("DELETE", "/api/v1/scripts/" + id);
  ASSERT_EQ(del.first, 409) << del.second.dump();
  ASSERT_EQ(del.second["handlers"].size(), 1u) << del.second.dump();
  EXPECT_THAT(upload("/d.txt"), ::testing::HasSubstr("second version"));
  const std::string handler = del.second["handlers"][0].value("_id", "");
  ASSERT_EQ(api_->call("DELETE", "/api/v1/eventhandlers/" + handler).first, 200);
  del = api_->call("DELETE", "/api/v1/scripts/" + id);
  ASSERT_EQ(del.first, 200) << del.second.dump();
  EXPECT_EQ(upload("/d.txt"), "");
  EXPECT_EQ(get("/d.txt"), "payload");
}

}  // namespace
}  // namespace vorn::faults
