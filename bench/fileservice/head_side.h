// head_side.h — the head's side of the file service's two data streams, as the benchmarks drive
// them through a fake head's tunnel: a ReadStream read to its end, and a WriteStream that sends a
// request byte only when the node's receive window covers it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/fakehead/fake_head.h"
#include "vorn-lib/internal/grpctunnel/flow_control.h"
#include "vorn-lib/proto/vorn.pb.h"

namespace vorn::bench {

inline const std::string kVornMethod = "/com.quorvelle.vorn.VornService/";

// PatternBytes is n bytes of the benchmarks' file pattern (not one repeated byte, so a misplaced
// range shows).
inline std::string PatternBytes(size_t n) {
  std::string d(n, '\0');
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(i * 131 + 7);
  return d;
}

// DownloadStream reads a ReadStream of handle h to its end (the head's window as wide as the
// HTTP/2 one); gives the data bytes, 0 when the stream did not end with success.
inline uint64_t DownloadStream(fakehead::Tunnel& t, const std::string& h, const std::string& sess = "") {
  ::com::quorvelle::vorn::ReadStreamRequest r;
  r.set_file_handle(h);
  r.set_sess(sess);
  fakehead::StreamOptions so;
  so.initial_window = fakehead::kHttp2Window;
  auto s = t.OpenStream(kVornMethod + "ReadStream", so);
  (void)s->SendMessage(r);
  (void)s->HalfClose();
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
  (void)s->HalfClose();
  auto last = s->RecvAs<::com::quorvelle::vorn::WriteStreamResponse>(std::chrono::seconds(60));
  auto closed = s->WaitClosed();
  return last && closed && closed->status.ok() ? static_cast<uint64_t>(last->bytes_written()) : 0;
}

}  // namespace vorn::bench
