// node_many_vfs_test.cpp — more VFS definitions than one page of the database's results, against
// the node program itself.
//
// 1,000 definitions that name no head fill the first page of identifiers; the 1,001st ("zz-last",
// last in identifier order) is created over REST and linked to the fake head. After a restart the
// node must still link it, the listing must give every definition (page by page when asked, each
// answer that is not the last saying so), and removing the head's endpoint must reach it too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "orvel/errors.h"
#include "tests/faults/cut_fixture.h"
#include "tests/webserver/node_process.h"
#include "utilz/url.h"
#include "vornd/cfg/remote_endpoint.h"
#include "vornd/cfg/vfs_config.h"

namespace vorn::faults {
namespace {

constexpr int kFillers = 1000;

class NodeManyVFS : public ::testing::Test, protected HeadLink {
 protected:
  void TearDown() override {
    node_.Kill();
    stopHead();
  }

  // rest answers the status, the body and the continuation header of a signed-in GET.
  struct answer {
    int status = 0;
    nlohmann::json body;
    std::string next;
  };
  answer rest(const std::string& path) {
    auto r = api_->cli->Get(path, {{"Authorization", "Bearer " + api_->token}});
    if (!r) return {};
    return {r->status, nlohmann::json::parse(r->body, nullptr, false), r->get_header_value("X-Continuation")};
  }

  webtest::NodeProcess node_;
  std::unique_ptr<webtest::AdminSession> api_;
};

TEST_F(NodeManyVFS, TheDefinitionPastTheFirstThousandIsServedListedAndUpdated) {
  ASSERT_NO_FATAL_FAILURE(startHead());
  Error made;
  Error staged = node_.Stage([&](cfg::SrvConfig& s) { made = s.GenerateIdentityKey(); },
                             [&] {
                               cfg::RemoteEndpoint e;
                               e.ID = "head-1";
                               e.DialAddr = proxyAddress();
                               if (!made) made = e.Save(true);
                               if (!made) made = webtest::NodeProcess::SaveAdmin("admin", "admin-pass-1");
                               for (int i = 0; i < kFillers && !made; ++i) {
                                 cfg::VFSConfig d;
                                 d.ID = Sprintf("filler-%04d", i);
                                 d.Name = d.ID;
                                 d.Target = node_.root() + "/unused";
                                 made = d.Save(true);
                               }
                             });
  ASSERT_FALSE(staged) << staged.Message();
  ASSERT_FALSE(made) << made.Message();
  ASSERT_FALSE(node_.Start());
  api_ = std::make_unique<webtest::AdminSession>(node_);
  ASSERT_TRUE(api_->signIn("admin", "admin-pass-1"));

  const std::string folder = node_.root() + "/last";
  nlohmann::json def = {{"_id", "zz-last"},
                        {"name", "zz-last"},
                        {"type", "Disk"},
                        {"target", folder},
                        {"permissions", {"DirList", "FileGet", "FilePut"}},
                        {"remoteEndpointIDs", {"head-1"}}};
  auto [status, saved] = api_->post("/api/v1/vfsconfigs", def);
  ASSERT_EQ(status, 201) << saved.dump();

  // After a restart the controller loads every definition, the last one among them. (The link
  // made by the save itself is not waited for: the start-up reconciliation of the first run may
  // still be going on.)
  ASSERT_EQ(node_.Stop(), 0) << node_.output();
  forgetTunnels();  // a tunnel of the first run that came in late is dead now
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << "the save built the back end, which makes its folder";
  std::ofstream(folder + "/kept.txt") << "stored before the restart";
  ASSERT_FALSE(node_.Start());
  ASSERT_NO_FATAL_FAILURE(waitTunnel()) << node_.logText();
  EXPECT_TRUE(get("/kept.txt") == "stored before the restart");
  ASSERT_TRUE(api_->signIn("admin", "admin-pass-1"));

  // The whole list in one answer, and page by page: each answer before the last names the next.
  const answer whole = rest("/api/v1/vfsconfigs");
  ASSERT_EQ(whole.status, 200);
  ASSERT_EQ(whole.body.size(), size_t{kFillers + 1});
  EXPECT_EQ(whole.body.back()["_id"], "zz-last");
  EXPECT_EQ(whole.next, "");
  std::vector<std::string> paged;
  std::vector<size_t> sizes;
  std::string next;
  for (int i = 0; i < 5; ++i) {
    const answer a = rest("/api/v1/vfsconfigs?limit=400" +
                          (next.empty() ? std::string() : "&continuation=" + utilz::URIEscape(next)));
    ASSERT_EQ(a.status, 200) << a.body.dump();
    sizes.push_back(a.body.size());
    for (const auto& d : a.body) paged.push_back(d["_id"].get<std::string>());
    next = a.next;
    if (next.empty()) break;
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{400, 400, 201}));
  ASSERT_EQ(paged.size(), size_t{kFillers + 1});
  EXPECT_EQ(std::set<std::string>(paged.begin(), paged.end()).size(), paged.size());
  EXPECT_EQ(paged.back(), "zz-last");
  struct refused {
    std::string query;
    std::string message;
  };
  const refused bad[] = {
      {"?limit=0", "invalid 'limit' value \u2014 must be an integer from 1 to 10000"},
      {"?limit=10001", "invalid 'limit' value \u2014 must be an integer from 1 to 10000"},
      {"?continuation=not-a-token", orvel::ErrContinuationMismatch.Message()},
  };
  for (const auto& b : bad) {
    const answer a = rest("/api/v1/vfsconfigs" + b.query);
    EXPECT_EQ(a.status, 400) << b.query;
    EXPECT_EQ(a.body.value("message", ""), b.message) << b.query;
  }

  // Removing the endpoint takes it out of the last definition too.
  auto [removed, msg] = api_->call("DELETE", "/api/v1/remendpoints/head-1");
  EXPECT_EQ(removed, 200);
  EXPECT_EQ(msg.value("message", ""), "RemoteEndpoint deleted and removed from VFS configurations");
  const answer last = rest("/api/v1/vfsconfigs/zz-last");
  ASSERT_EQ(last.status, 200);
  EXPECT_TRUE(last.body["remoteEndpointIDs"].empty()) << last.body.dump();
  EXPECT_EQ(node_.Stop(), 0) << node_.output();
}

}  // namespace
}  // namespace vorn::faults
