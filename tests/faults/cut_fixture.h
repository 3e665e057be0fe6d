// cut_fixture.h — what both cut tables share: the storage peers of the program, the fake head
// behind the cutting proxy (and its two ways of ending a link), and the file service calls a head
// makes through a tunnel.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/format.h"
#include "tests/fakehead/fake_head.h"
#include "tests/servers/servers.h"
#include "vfsz/vfsz/perms.h"
#include "vfsz/vfsz/vfs.h"
#include "vorn-lib/proto/status.h"

namespace vorn::faults {

namespace ts = testservers;
namespace vpb = ::com::quorvelle::vorn;

inline std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The storage peers, started once for the program (by the environment of cut_transfers_test).
struct PeerSet {
  std::unique_ptr<ts::S3rver> s3;
  std::unique_ptr<ts::Azurite> azurite;
  std::unique_ptr<ts::GCSFake> gcs;
  std::unique_ptr<ts::Sshd> sshd;
  std::string s3Why, azureWhy, gcsWhy, sshWhy;
};
extern PeerSet* gPeers;

enum Backend { Local, Encrypted, S3, Azure, GCS, SFTP };
enum Direction { Upload, Download };
enum CutBy { ProxyCut, HeadKilled };

inline const char* backendName(Backend b) {
  static const char* names[] = {"Local", "Encrypted", "S3", "Azure", "GCS", "SFTP"};
  return names[b];
}

// Whether a cut write leaves the old file in place (else the bytes written so far stay).
inline bool keepsOldFile(Backend b) { return b != SFTP; }

// storeName: a name for a store (folder, prefix or container) no other row uses.
inline std::string storeName() {
  static int n = 0;
  return Sprintf("c%d-%d", ++n, ::getpid());
}

// The fake head on a port of its own and the cutting proxy in front of it; the node dials the
// proxy. tunnel is the head's newest tunnel from the node.
class HeadLink {
 public:
  // Generous: a sanitizer build on a loaded machine takes long to link again; a working node
  // ends the wait at once.
  static constexpr auto kTunnelWait = std::chrono::seconds(150);

  void startHead() {
    headPort_ = ts::FreeLoopbackPort();
    fakehead::Options ho;
    ho.port = headPort_;
    head_ = fakehead::FakeHead::Start(ho).value();
    std::string why;
    proxy_ = ts::StartCutProxy(headPort_, 0, 0, &why);
    ASSERT_TRUE(proxy_) << why;
  }
  std::string proxyAddress() const { return "127.0.0.1:" + std::to_string(proxy_->port); }
  void waitTunnel() {
    auto t = head_->WaitTunnel(kTunnelWait);
    ASSERT_TRUE(t) << t.error().Message();
    tunnel = *t;
  }
  // cut ends the link's connection (at the proxy, or by a head that dies and a new one that takes
  // its port) and waits for the next tunnel.
  void cut(CutBy by) {
    if (by == ProxyCut) {
      proxy_->CutAll();
    } else {
      head_.reset();
      fakehead::Options ho;
      ho.port = headPort_;
      auto h = fakehead::FakeHead::Start(ho);
      ASSERT_TRUE(h) << h.error().Message();
      head_ = std::move(*h);
    }
    waitTunnel();
  }
  void stopHead() {
    proxy_.reset();
    head_.reset();
  }

  template <class Resp>
  Result<Resp> call(const std::string& method, const google::protobuf::Message& req) {
    return tunnel->UnaryCall<Resp>("/com.quorvelle.vorn.VornService/" + method, req);
  }
  Result<std::string> openFile(const std::string& path) {
    vpb::OpenFileRequest r;
    r.set_path(path);
    r.set_flags(vfsz::OpenWriteOnly | vfsz::OpenCreate | vfsz::OpenTruncate);
    r.set_sess("s1");
    auto h = call<vpb::OpenFileResponse>("OpenFile", r);
    if (!h) return Unexpected(h.error());
    return h->file_handle();
  }
  Result<std::string> open(const std::string& path) {
    vpb::OpenRequest r;
    r.set_path(path);
    r.set_sess("s1");
    auto h = call<vpb::OpenFileResponse>("Open", r);
    if (!h) return Unexpected(h.error());
    return h->file_handle();
  }
  Error write(const std::string& id, const std::string& data) {
    vpb::WriteRequest w;
    w.set_file_handle(id);
    w.set_data(data);
    auto r = call<vpb::WriteResponse>("Write", w);
    return r ? Error() : r.error();
  }
  Result<vpb::ReadResponse> read(const std::string& id, uint32_t size) {
    vpb::ReadRequest r;
    r.set_file_handle(id);
    r.set_size(size);
    return call<vpb::ReadResponse>("Read", r);
  }
  Error close(const std::string& id) {
    vpb::CloseRequest r;
    r.set_file_handle(id);
    auto c = call<vpb::CloseResponse>("Close", r);
    return c ? Error() : c.error();
  }
  // put stores a file through the link.
  void put(const std::string& path, const std::string& data) {
    auto h = openFile(path);
    ASSERT_TRUE(h) << ErrorText(h ? Error() : h.error());
    for (size_t off = 0; off < data.size(); off += 1 << 20) ASSERT_FALSE(write(*h, data.substr(off, 1 << 20)));
    ASSERT_FALSE(close(*h));
  }
  // get reads a whole file through the link; the text of the failure when it cannot.
  std::string get(const std::string& path) {
    auto h = open(path);
    if (!h) return "<" + h.error().Message() + ">";
    std::string out;
    for (;;) {
      auto part = read(*h, 1 << 20);
      if (!part) {
        IgnoreError(close(*h), "the cut may have ended the handle already; the test checks the store");
        return "<" + part.error().Message() + ">";
      }
      out += part->data();
      if (part->eof() || part->data().empty()) break;
    }
    IgnoreError(close(*h), "the cut may have ended the handle already; the test checks the store");
    return out;
  }
  // startUpload opens path for writing and writes the first 2 MiB of data, leaving it open.
  Result<std::string> startUpload(const std::string& path, const std::string& data) {
    auto h = openFile(path);
    if (!h) return h;
    for (size_t off = 0; off < (2u << 20); off += 1 << 20)
      if (Error e = write(*h, data.substr(off, 1 << 20))) return Unexpected(e);
    return h;
  }
  // missing: empty when path does not exist, else what the head learnt instead.
  std::string missing(const std::string& path) {
    vpb::StatRequest st;
    st.set_path(path);
    auto s = call<vpb::StatResponse>("Stat", st);
    if (s) return "a cut upload left a new file";
    if (proto::CodeOf(s.error()) != proto::Code::NotFound) return s.error().Message();
    return "";
  }

  std::shared_ptr<fakehead::Tunnel> tunnel;

 private:
  int headPort_ = 0;
  std::unique_ptr<fakehead::FakeHead> head_;
  std::unique_ptr<ts::CutProxy> proxy_;
};

}  // namespace vorn::faults
