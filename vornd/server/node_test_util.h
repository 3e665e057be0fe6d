// node_test_util.h — fixtures of the node core's tests: a configuration opened through cfg::Open
// in a temporary folder, fake heads on loopback that keep every tunnel a node opened, and the
// head's side of file operations through a tunnel.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakehead/fake_head.h"
#include "tests/support/wait.h"
#include "vfsz/vfsz/vfs.h"
#include "vornd/cfg/cfg_test_util.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/open.h"
#include "vornd/cfg/remote_endpoint.h"
#include "vornd/cfg/srv_config.h"
#include "vornd/cfg/state.h"
#include "vornd/cfg/vfs_config.h"

namespace vorn::node::testing {

using namespace std::chrono_literals;
namespace vpb = ::com::quorvelle::vorn;
inline const std::string kSvc = "/com.quorvelle.vorn.VornService/";
using testsupport::WaitFor;

// closeConfig closes the package and clears what a test left in its state.
inline void closeConfig() {
  IgnoreError(cfg::Close(), "clean-up between tests; a close failure is seen by the next test's open");
  cfg::SetLogger(nullptr);
  cfg::detail::state().entropy.store(nullptr);
  cfg::detail::state().settings.store(nullptr);
}

// setIdentityKey gives the stored settings a fresh identity key (or blanks it) and refreshes the
// in-memory copy.
inline void setIdentityKey(bool on) {
  auto s = cfg::LoadStoredConfig();
  ASSERT_TRUE(s.has_value());
  if (on) {
    ASSERT_FALSE(s->GenerateIdentityKey());
  } else {
    s->vornIdKey.BlankOut();
  }
  ASSERT_FALSE(s->write());
  (void)cfg::RefreshAndGetAtomicConfig();
}

// ConfigEnv: a configuration folder of its own, opened, with an identity key.
class ConfigEnv {
 public:
  explicit ConfigEnv(bool identityKey = true) {
    EXPECT_FALSE(cfg::Open());
    if (identityKey) setIdentityKey(true);
  }
  ~ConfigEnv() { closeConfig(); }
  std::string path(const std::string& name) const { return folder.root() + "/" + name; }
  cfg::testutil::TestFolder folder;
};

inline void saveEndpoint(const std::string& id, const std::string& addr) {
  cfg::RemoteEndpoint e;
  e.ID = id;
  e.DialAddr = addr;
  ASSERT_FALSE(e.Save(false));
}

inline cfg::VFSConfig diskVFS(const std::string& id, const std::string& root, std::vector<std::string> endpoints,
                              int64_t links = 1) {
  cfg::VFSConfig d;
  d.ID = id;
  d.Name = "name of " + id;
  d.Type = "Disk";
  d.Target = root;
  d.Permissions = {"DirList", "DirMake",    "DirRename",  "DirDelete", "FileGet",
                   "FilePut", "FileModify", "FileRename", "FileDelete"};
  d.RemoteEndpointIDs = std::move(endpoints);
  d.ParallelLinks = links;
  return d;
}

inline void saveVFS(cfg::VFSConfig d) { ASSERT_FALSE(d.Save(false)); }

// storeRaw stores a definition as it stands, past the model's cleaning (stored data that
// bypassed the checks).
inline void storeRaw(const cfg::VFSConfig& d) {
  auto coll = cfg::detail::mainCollection(cfg::VfsConfigsCollection);
  ASSERT_TRUE(coll.has_value());
  ASSERT_TRUE((*coll)->Upsert(Context(), d).has_value());
}

// Head: a fake head that keeps every tunnel opened to it.
class Head {
 public:
  Head() {
    auto h = fakehead::FakeHead::Start();
    EXPECT_TRUE(h.has_value());
    head = std::move(*h);
    // A head with room for every parallel link a VFS may ask for.
    head->OnLink([](const vpb::LinkRequest&, const Metadata&, Metadata&) -> Result<vpb::LinkResponse> {
      vpb::LinkResponse r;
      r.set_max_parallel_links(8);
      return r;
    });
    collector_ = std::thread([this] {
      while (!stop_.load()) {
        auto t = head->WaitTunnel(50ms);
        if (!t) continue;
        std::scoped_lock lk(mu_);
        tunnels_.push_back(*t);
      }
    });
  }
  ~Head() {
    stop_ = true;
    collector_.join();
  }
  std::string addr() const { return head->Address(); }

  // tunnel: the newest live tunnel of a VFS's link toward this head (waits for one).
  std::shared_ptr<fakehead::Tunnel> tunnel(const std::string& vfs, int link = 0, const std::string& node = "") {
    std::shared_ptr<fakehead::Tunnel> found;
    (void)WaitFor([&] {
      std::scoped_lock lk(mu_);
      for (auto it = tunnels_.rbegin(); it != tunnels_.rend(); ++it) {
        if ((*it)->Done()) continue;
        const auto md = (*it)->RequestHeaders();
        if (value(md, "vfs_name") != vfs || value(md, "link_id") != (link ? std::to_string(link) : "")) continue;
        if (!node.empty() && value(md, "node_id") != node) continue;
        found = *it;
        return true;
      }
      return false;
    });
    return found;
  }
  // linkCalls counts the Link calls that named the VFS (and, when given, the node id).
  size_t linkCalls(const std::string& vfs, const std::string& node = "") const {
    size_t n = 0;
    for (const auto& c : head->Calls()) {
      if (c.method != "Link" || value(c.metadata, "vfs_name") != vfs) continue;
      if (!node.empty() && value(c.metadata, "node_id") != node) continue;
      ++n;
    }
    return n;
  }
  // reports: the health reports received, oldest first.
  std::vector<vpb::ReportVFSHealthRequest> reports() const {
    std::vector<vpb::ReportVFSHealthRequest> out;
    for (const auto& c : head->Calls()) {
      if (c.method != "ReportVFSHealth") continue;
      vpb::ReportVFSHealthRequest r;
      if (r.ParseFromString(c.request)) out.push_back(r);
    }
    return out;
  }
  static std::string value(const Metadata& md, const std::string& key) {
    auto it = md.find(key);
    return it == md.end() ? "" : it->second;
  }

  std::unique_ptr<fakehead::FakeHead> head;

 private:
  std::atomic<bool> stop_{false};
  std::thread collector_;
  mutable std::mutex mu_;  // guards tunnels_
  std::vector<std::shared_ptr<fakehead::Tunnel>> tunnels_;
};

// ---- the head's side of file operations -------------------------------------------------------

template <class Resp>
Result<Resp> call(const std::shared_ptr<fakehead::Tunnel>& t, const std::string& method,
                  const google::protobuf::Message& req) {
  if (!t) return Unexpected(Error::New("no tunnel"));
  return t->UnaryCall<Resp>(kSvc + method, req);
}

inline Result<std::vector<std::string>> listNames(const std::shared_ptr<fakehead::Tunnel>& t, const std::string& path) {
  vpb::ReadDirRequest r;
  r.set_path(path);
  auto resp = call<vpb::ReadDirResponse>(t, "ReadDir", r);
  if (!resp) return Unexpected(resp.error());
  std::vector<std::string> names;
  for (const auto& e : resp->entries()) names.push_back(e.name());
  std::sort(names.begin(), names.end());
  return names;
}

inline Result<std::string> openForWrite(const std::shared_ptr<fakehead::Tunnel>& t, const std::string& path) {
  vpb::OpenFileRequest r;
  r.set_path(path);
  r.set_flags(vfsz::OpenWriteOnly | vfsz::OpenCreate | vfsz::OpenTruncate);
  r.set_sess("sess-1");
  r.set_user("user-1");
  auto h = call<vpb::OpenFileResponse>(t, "OpenFile", r);
  if (!h) return Unexpected(h.error());
  return h->file_handle();
}

inline Error closeHandle(const std::shared_ptr<fakehead::Tunnel>& t, const std::string& handle) {
  vpb::CloseRequest r;
  r.set_file_handle(handle);
  auto c = call<vpb::CloseResponse>(t, "Close", r);
  return c ? Error() : c.error();
}

inline Error upload(const std::shared_ptr<fakehead::Tunnel>& t, const std::string& path, const std::string& data) {
  auto h = openForWrite(t, path);
  if (!h) return h.error();
  vpb::WriteRequest w;
  w.set_file_handle(*h);
  w.set_data(data);
  auto wr = call<vpb::WriteResponse>(t, "Write", w);
  if (!wr) return wr.error();
  return closeHandle(t, *h);
}

inline Result<std::string> download(const std::shared_ptr<fakehead::Tunnel>& t, const std::string& path) {
  vpb::OpenRequest o;
  o.set_path(path);
  auto h = call<vpb::OpenFileResponse>(t, "Open", o);
  if (!h) return Unexpected(h.error());
  std::string out;
  for (;;) {
    vpb::ReadRequest r;
    r.set_file_handle(h->file_handle());
    r.set_size(1 << 20);
    auto d = call<vpb::ReadResponse>(t, "Read", r);
    if (!d) return Unexpected(d.error());
    out += d->data();
    if (d->eof() || d->data().empty()) break;
  }
  if (Error err = closeHandle(t, h->file_handle())) return Unexpected(err);
  return out;
}

}  // namespace vorn::node::testing
