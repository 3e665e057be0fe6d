// node_durability_test.cpp — what `vornd serve` acknowledges to a head is on the disk first.
//
// The node runs with a preloaded library (sync_shim.c) that appends a line to a log for every
// flush, rename, removal and folder creation it makes, once the call returned. The test drives the
// head's calls through the link and, on each answer, appends a marker line to the same log: every
// line before a marker was done before that answer. For each acknowledged call the lines between
// the previous answer and its own must show, in order, the change and the flush of what it
// changed: the file's data and its rename over the name for a Close, the folder (both folders
// for a rename) for Mkdir, Rename, Remove and Rmdir; and for `DELETE /api/v1/snapshots/:id`,
// the removal and the flush of the snapshots folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/faults/node_fixture.h"

#ifndef VORN_SYNC_SHIM
#error "VORN_SYNC_SHIM names the preloaded library"
#endif

namespace vorn::faults {
namespace {

class NodeDurability : public ::testing::TestWithParam<Backend>, protected LinkedNode {
 protected:
  void SetUp() override {
    log_ = node_.root() + "/sync.log";
    std::string asan = "verify_asan_link_order=0";
    if (const char* a = std::getenv("ASAN_OPTIONS")) asan = std::string(a) + ":" + asan;
    node_.extraEnv = {std::string("LD_PRELOAD=") + VORN_SYNC_SHIM, "VORN_SYNC_LOG=" + log_, "ASAN_OPTIONS=" + asan};
    startNode(GetParam());
    char real[PATH_MAX];
    ASSERT_NE(::realpath((node_.root() + "/files").c_str(), real), nullptr);
    folder_ = real;
  }
  void TearDown() override { stopNode(); }

  // answered appends the marker of an answer the test has just heard.
  void answered(const std::string& what) { std::ofstream(log_, std::ios::app) << "answer " << what << "\n"; }

  // The log's lines after the marker of `after` (from the start when empty) up to `what`'s.
  std::vector<std::string> window(const std::string& after, const std::string& what) {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    bool open = after.empty();
    for (std::string l; std::getline(in, l);) {
      if (l == "answer " + what) return lines;
      if (!after.empty() && l == "answer " + after) {
        open = true;
        lines.clear();
        continue;
      }
      if (open) lines.push_back(l);
    }
    ADD_FAILURE() << "no answer marker " << what;
    return {};
  }

  // expectInOrder: lines holds a subsequence matching the patterns in order. "$F" stands for the
  // served folder, "$T" for a temporary name of ours.
  void expectInOrder(const std::string& after, const std::string& what, std::vector<std::string> patterns) {
    SCOPED_TRACE(what);
    const auto lines = window(after, what);
    size_t at = 0;
    for (auto& p : patterns) {
      std::string re;
      for (size_t i = 0; i < p.size(); ++i) {
        if (p.compare(i, 2, "$F") == 0) {
          re += std::regex_replace(folder_, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
          ++i;
        } else if (p.compare(i, 2, "$T") == 0) {
          re += R"(\.[^/ ]+\.vorn-[0-9a-f]{16})";
          ++i;
        } else if (std::string(".+*?()[]{}|^\\").find(p[i]) != std::string::npos) {
          re += std::string("\\") + p[i];
        } else {
          re += p[i];
        }
      }
      const std::regex rx(re);
      while (at < lines.size() && !std::regex_match(lines[at], rx)) ++at;
      if (at == lines.size()) {
        std::string all;
        for (const auto& l : lines) all += "  " + l + "\n";
        ADD_FAILURE() << "not done before the answer, in this order: " << p << "\nthe lines:\n" << all;
        return;
      }
      ++at;
    }
  }

  template <class Req>
  Req withSession(Req r) {
    r.set_sess("s1");
    return r;
  }

  std::string log_, folder_;
};

TEST_P(NodeDurability, EveryAcknowledgedChangeIsFlushedBeforeItsAnswer) {
  vpb::MakeDirRequest mk;
  mk.set_path("/d");
  ASSERT_TRUE(call<vpb::MakeDirResponse>("Mkdir", withSession(mk)));
  answered("mkdir");
  expectInOrder("", "mkdir", {"mkdir $F/d", "fsync $F"});

  // A new file, then its replacement: the data, the rename over the name (a plain folder writes a
  // new file under its own name), the folder.
  std::string prev = "mkdir";
  for (const std::string round : {"new", "replaced"}) {
    auto h = openFile("/d/a.bin");
    ASSERT_TRUE(h) << h.error().Message();
    ASSERT_FALSE(write(*h, pattern(100000, 7)));
    ASSERT_FALSE(close(*h));
    answered(round);
    if (GetParam() == Local && round == "new") {
      expectInOrder(prev, round, {"fdatasync $F/d/a.bin", "fsync $F/d"});
    } else {
      expectInOrder(prev, round, {"fdatasync $F/d/$T", "rename $F/d/$T $F/d/a.bin", "fsync $F/d"});
    }
    prev = round;
  }
  EXPECT_TRUE(get("/d/a.bin") == pattern(100000, 7));
  answered("read");

  if (GetParam() == Local) {
    // A write in place (appending): the data is flushed before the Close answers.
    vpb::OpenFileRequest r;
    r.set_path("/d/a.bin");
    r.set_flags(vfsz::OpenWriteOnly | vfsz::OpenAppend);
    auto h = call<vpb::OpenFileResponse>("OpenFile", withSession(r));
    ASSERT_TRUE(h) << h.error().Message();
    ASSERT_FALSE(write(h->file_handle(), "tail"));
    ASSERT_FALSE(close(h->file_handle()));
    answered("append");
    expectInOrder("read", "append", {"fdatasync $F/d/a.bin"});
  } else {
    answered("append");
  }

  vpb::RenameRequest mv;
  mv.set_old_path("/d/a.bin");
  mv.set_new_path("/b.bin");
  ASSERT_TRUE(call<vpb::RenameResponse>("Rename", withSession(mv)));
  answered("rename");
  // Both folders, in either order, after the rename.
  const auto lines = window("append", "rename");
  bool renamed = false, rootSynced = false, dSynced = false;
  for (const auto& l : lines) {
    if (l == "rename " + folder_ + "/d/a.bin " + folder_ + "/b.bin") renamed = true;
    if (renamed && l == "fsync " + folder_) rootSynced = true;
    if (renamed && l == "fsync " + folder_ + "/d") dSynced = true;
  }
  EXPECT_TRUE(renamed && rootSynced && dSynced) << "rename " << renamed << ", folders " << rootSynced << dSynced;

  vpb::RemoveRequest rm;
  rm.set_path("/b.bin");
  ASSERT_TRUE(call<vpb::RemoveResponse>("Remove", withSession(rm)));
  answered("remove");
  expectInOrder("rename", "remove", {"unlink $F/b.bin", "fsync $F"});

  vpb::RemoveRequest rd;
  rd.set_path("/d");
  ASSERT_TRUE(call<vpb::RemoveResponse>("Rmdir", withSession(rd)));
  answered("rmdir");
  expectInOrder("remove", "rmdir", {"unlink $F/d", "fsync $F"});

  // A snapshot deleted through the REST API is gone from its folder on the disk first.
  webtest::AdminSession admin(node_);
  ASSERT_TRUE(admin.setUp("admin", "durable pass 1"));
  auto [made, snap] = admin.call("POST", "/api/v1/snapshots", R"({"note":"to delete"})");
  ASSERT_TRUE(made == 200 || made == 201) << made << " " << snap.dump();
  const std::string id = snap.value("id", "");
  ASSERT_FALSE(id.empty()) << snap.dump();
  answered("snapshot");
  auto [gone, body] = admin.call("DELETE", "/api/v1/snapshots/" + id);
  ASSERT_TRUE(gone == 200 || gone == 204) << gone << " " << body.dump();
  answered("snapshot deleted");
  const auto after = window("snapshot", "snapshot deleted");
  std::string dir;
  for (const auto& l : after) {
    if (dir.empty() && l.starts_with("unlink ") && l.find(id) != std::string::npos)
      dir = l.substr(7, l.find_last_of('/') - 7);
    else if (!dir.empty() && l == "fsync " + dir)
      dir = "synced";
  }
  EXPECT_EQ(dir, "synced") << "the snapshot's removal was not flushed before the answer";
}

INSTANTIATE_TEST_SUITE_P(Node, NodeDurability, ::testing::Values(Local, Encrypted),
                         [](const auto& p) { return std::string(backendName(p.param)); });

}  // namespace
}  // namespace vorn::faults
