// head_side.h — the head's side of the file service as the benchmarks drive it through a fake
// head's tunnel: a link serving one VFS to a head of its own, opening and closing handles, a
// ReadStream read to its end, and a WriteStream that sends a request byte only when the node's
// receive window covers it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakehead/fake_head.h"
#include "vfsz/vfsz/vfs.h"
#include "vorn-lib/internal/grpctunnel/flow_control.h"
#include "vorn-lib/proto/vorn.pb.h"
#include "vorn-lib/server/metrics.h"
#include "vorn-lib/server/protocol_server.h"

namespace vorn::bench {

inline const std::string kVornMethod = "/com.quorvelle.vorn.VornService/";

// PatternBytes is n bytes of the benchmarks' file pattern (not one repeated byte, so a misplaced
// range shows).
inline std::string PatternBytes(size_t n) {
  std::string d(n, '\0');
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(i * 131 + 7);
  return d;
}

// LinkToHead is a link serving one VFS (as "bench") to a fake head of its own; `tunnel` is the
// reverse tunnel the link opened. With metrics the link also counts its bytes; extra are further
// options of the link.
struct LinkToHead {
  std::unique_ptr<fakehead::FakeHead> head = fakehead::FakeHead::Start().value();
  std::shared_ptr<vornlib::IServer> link;
  std::thread loop;
  std::shared_ptr<fakehead::Tunnel> tunnel;

  explicit LinkToHead(vfsz::VirtualFSPtr vfs, bool metrics = false, std::vector<server::Option> extra = {}) {
    std::vector<server::Option> opts = {server::WithNodeID("bench"), server::WithDialAddr(head->Address()),
                                        server::WithVFS("bench", std::move(vfs)), server::WithIDKey("bench-key")};
    if (metrics) {
      server::InitVornLibMetrics();
      opts.push_back(server::WithMetrics());
    }
    for (auto& o : extra) opts.push_back(std::move(o));
    link = server::New(std::move(opts)).value();
    loop = std::thread([l = link] { l->ReConnectLoop(); });
    tunnel = head->WaitTunnel().value();
  }
  ~LinkToHead() {
    IgnoreError(link->Shutdown(), "benchmark clean-up: nothing is measured after it");
    loop.join();
  }
  LinkToHead(const LinkToHead&) = delete;
  LinkToHead& operator=(const LinkToHead&) = delete;

  // OpenHandle opens path for reading, or for writing (created, truncated), and gives its handle.
  Result<std::string> OpenHandle(const std::string& path, bool write, fakehead::Duration timeout = fakehead::kWait) {
    Result<::com::quorvelle::vorn::OpenFileResponse> h;
    if (write) {
      ::com::quorvelle::vorn::OpenFileRequest r;
      r.set_path(path);
      r.set_flags(vfsz::OpenWriteOnly | vfsz::OpenCreate | vfsz::OpenTruncate);
      h = tunnel->UnaryCall<::com::quorvelle::vorn::OpenFileResponse>(kVornMethod + "OpenFile", r, {}, timeout);
    } else {
      ::com::quorvelle::vorn::OpenRequest r;
      r.set_path(path);
      h = tunnel->UnaryCall<::com::quorvelle::vorn::OpenFileResponse>(kVornMethod + "Open", r, {}, timeout);
    }
    if (!h) return Unexpected(h.error());
    return h->file_handle();
  }
  Error CloseHandle(const std::string& h, fakehead::Duration timeout = fakehead::kWait) {
    ::com::quorvelle::vorn::CloseRequest r;
    r.set_file_handle(h);
    auto c = tunnel->UnaryCall<::com::quorvelle::vorn::CloseResponse>(kVornMethod + "Close", r, {}, timeout);
    return c ? Error() : c.error();
  }
};

// DownloadStream reads a ReadStream of handle h to its end (the head's window as wide as the
// HTTP/2 one); gives the data bytes, 0 when the stream did not end with success.
inline uint64_t DownloadStream(fakehead::Tunnel& t, const std::string& h, const std::string& sess = "") {
  ::com::quorvelle::vorn::ReadStreamRequest r;
  r.set_file_handle(h);
  r.set_sess(sess);
  fakehead::StreamOptions so;
  so.initial_window = fakehead::kHttp2Window;
  auto s = t.OpenStream(kVornMethod + "ReadStream", so);
  IgnoreError(s->SendMessage(r), "a stream that fails to send ends with a status the caller reads");
  IgnoreError(s->HalfClose(), "a stream that fails to send ends with a status the caller reads");
  uint64_t total = 0;
  for (;;) {
    auto m = s->RecvAs<::com::quorvelle::vorn::ReadStreamResponse>(std::chrono::seconds(60));
    if (!m) break;
    total += m->data().size();
  }
  auto closed = s->WaitClosed();
  return closed && closed->status.ok() ? total : 0;
}

// UploadStream sends a WriteStream of total bytes (whole messages of chunk) to handle h; gives
// the node's count, 0 when the stream did not end with success.
inline uint64_t UploadStream(fakehead::Tunnel& t, const std::string& h, const std::string& chunk, size_t total,
                             const std::string& sess = "") {
  auto s = t.OpenStream(kVornMethod + "WriteStream");
  uint64_t sent = 0;
  auto send = [&](const std::string& bytes) {
    const uint64_t need = sent + bytes.size();
    if (need > grpctunnel::kInitialWindowSize &&
        !s->WaitWindowGranted(need - grpctunnel::kInitialWindowSize, std::chrono::seconds(60)))
      return false;
    sent = need;
    return !s->SendBytes(bytes);
  };
  ::com::quorvelle::vorn::WriteStreamRequest m;
  m.set_file_handle(h);
  m.set_sess(sess);
  if (!send(m.SerializeAsString())) return 0;
  auto ready = s->RecvAs<::com::quorvelle::vorn::WriteStreamResponse>();
  if (!ready || !ready->ready()) return 0;
  m.Clear();
  m.set_data(chunk);
  const std::string bytes = m.SerializeAsString();
  for (size_t done = 0; done < total; done += chunk.size())
    if (!send(bytes)) return 0;
  IgnoreError(s->HalfClose(), "a stream that fails to send ends with a status the caller reads");
  auto last = s->RecvAs<::com::quorvelle::vorn::WriteStreamResponse>(std::chrono::seconds(60));
  auto closed = s->WaitClosed();
  return last && closed && closed->status.ok() ? static_cast<uint64_t>(last->bytes_written()) : 0;
}

}  // namespace vorn::bench
