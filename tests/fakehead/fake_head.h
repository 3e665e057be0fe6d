// fake_head.h — a fake head for tests: a real gRPC server on 127.0.0.1 (a free port) that serves
// LinkService and TunnelService.OpenReverseTunnel, and acts as the tunnel client inside every
// reverse tunnel a node opens: it opens tunnelled streams, sends requests in chunks, half-closes,
// cancels, grants windows and reads the node's answers frame by frame.
//
//   auto head = FakeHead::Start().value();
//   ... the node dials head->Address(), calls Link, opens the reverse tunnel ...
//   auto tunnel = head->WaitTunnel().value();
//   auto s = tunnel->OpenStream("/com.quorvelle.vorn.VornService/Stat");
//   s->SendMessage(req); s->HalfClose();
//   auto resp = s->RecvAs<StatResponse>();  auto closed = s->WaitClosed();
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "grpctunnel/v1/tunnel.pb.h"
#include "vorn-lib/proto/status.h"
#include "vorn-lib/proto/vorn.pb.h"

namespace vorn::fakehead {

namespace tpb = ::grpctunnel::v1;
namespace vpb = ::com::quorvelle::vorn;
using Duration = std::chrono::milliseconds;
inline constexpr Duration kWait{10000};

// How a tunnelled stream ended, as the node's close_stream frame says.
struct Closed {
  proto::Status status;  // OK when the frame carried no status
  bool has_status = false;
  Metadata trailers;
  bool has_trailers = false;
};

class Tunnel;

// One tunnelled stream opened by the fake head.
class Stream {
 public:
  int64_t id() const { return id_; }

  // SendMessage sends one request message: a request_message with the total size and the first
  // chunk, then more_request_data frames; chunk 0 sends it whole in one frame.
  Error SendMessage(const google::protobuf::Message& msg, size_t chunk = 0);
  Error SendBytes(const std::string& bytes, size_t chunk = 0);
  // SendInWindow sends one request message in frames of chunk bytes, each only once the node's
  // receive window (its initial 4 MiB and its grants so far, less what SendInWindow sent before)
  // covers it, as a head that honours the window does.
  Error SendInWindow(const google::protobuf::Message& msg, size_t chunk = 262144, Duration timeout = kWait);
  // SendFrame sends any frame on this stream (its stream id is set here).
  Error SendFrame(tpb::ClientToServer frame);
  Error HalfClose();
  Error Cancel();
  Error GrantWindow(uint32_t n);
  // With auto-grant (the default for REVISION_ONE) the response data is granted back in bulk, once
  // what arrived since the last grant reaches half the stream's window; without it the node's
  // sender stops once the window it was given is used up.
  void SetAutoGrant(bool on);

  // The node's response headers (waits for the frame).
  Result<Metadata> Headers(Duration timeout = kWait);
  // Recv gives the next complete response message; ErrEOF after close_stream.
  Result<std::string> Recv(Duration timeout = kWait);
  template <class T>
  Result<T> RecvAs(Duration timeout = kWait) {
    auto bytes = Recv(timeout);
    if (!bytes) return Unexpected(bytes.error());
    T m;
    if (!m.ParseFromString(*bytes)) return Unexpected(Error::New("fake head: response does not decode"));
    return m;
  }
  // WaitClosed waits for the node's close_stream frame.
  Result<Closed> WaitClosed(Duration timeout = kWait);
  // WaitDataBytes waits until at least n bytes of response data have arrived.
  bool WaitDataBytes(uint64_t n, Duration timeout = kWait);
  // WaitWindowGranted waits until the node's window updates on this stream add up to at least n
  // bytes (or the stream closed): a head that honours the node's receive window sends a request
  // byte only once the node's initial window and its grants so far cover it.
  bool WaitWindowGranted(uint64_t n, Duration timeout = kWait);

  // What the node sent on this stream so far.
  std::vector<uint32_t> WindowUpdates() const;                     // window_update counts
  std::vector<size_t> DataFrameSizes() const;                      // data bytes of each response data frame
  std::vector<tpb::ServerToClient::FrameCase> FrameKinds() const;  // every frame, in order
  uint64_t DataBytes() const;

  struct State;
  Stream(std::shared_ptr<Tunnel> t, int64_t id, std::shared_ptr<State> st)
      : tunnel_(std::move(t)), id_(id), st_(std::move(st)) {}

 private:
  Error sendChunks(const std::string& bytes, size_t chunk, bool inWindow, Duration timeout);

  std::shared_ptr<Tunnel> tunnel_;
  int64_t id_;
  std::shared_ptr<State> st_;
};

// Options of one tunnelled stream.
struct StreamOptions {
  Metadata headers;
  bool omit_headers = false;  // send NewStream without request_headers
  int revision = tpb::REVISION_ONE;
  uint32_t initial_window = 4194304;  // the head's receive window for the node's responses
  int64_t id = 0;                     // 0: the next free id
  // Wake a waiter only when the stream closes, not at its headers and each message: for a caller
  // that waits for the close alone (benchmarks), so it is woken once a call.
  bool wake_at_close_only = false;
};

// One reverse tunnel that a node opened.
class Tunnel : public std::enable_shared_from_this<Tunnel> {
 public:
  // The node's request headers on OpenReverseTunnel.
  Metadata RequestHeaders() const;
  // The settings frame, if the node sent one.
  std::optional<tpb::Settings> WaitSettings(Duration timeout = kWait);
  // Every frame with a stream id that was never opened here (the settings frame excluded).
  std::vector<tpb::ServerToClient> StrayFrames() const;

  // OpenStream sends new_stream for method and returns the stream.
  std::shared_ptr<Stream> OpenStream(const std::string& method, StreamOptions opts = {});
  // Call opens a stream, sends the one request whole and half-closes it, the three frames queued
  // at once so that a small call leaves in one transport write, as a head that batches its frames
  // does. (Any frames that wait behind a write in progress leave together the same way.)
  std::shared_ptr<Stream> Call(const std::string& method, const google::protobuf::Message& request,
                               StreamOptions opts = {});

  // UnaryCall makes one unary call through Call and gives the node's answer, or its status as a
  // status error.
  template <class Resp>
  Result<Resp> UnaryCall(const std::string& method, const google::protobuf::Message& req, StreamOptions opts = {},
                         Duration timeout = kWait) {
    auto bytes = callBytes(method, req, std::move(opts), timeout);
    if (!bytes) return Unexpected(bytes.error());
    Resp m;
    if (!m.ParseFromString(*bytes)) return Unexpected(Error::New("fake head: response does not decode"));
    return m;
  }
  Result<std::string> callBytes(const std::string& method, const google::protobuf::Message& req, StreamOptions opts,
                                Duration timeout);
  // SendFrame sends any frame as it is.
  Error SendFrame(tpb::ClientToServer frame);

  // End ends the tunnel from the head's side (after the frames already queued) with st.
  void End(proto::Status st = {});
  // WaitSent waits until every frame sent so far was written to the transport (or the tunnel is
  // over): a test that sends much data paces itself with it, so the head holds little of it.
  bool WaitSent(Duration timeout = kWait);
  // WaitDone waits until the tunnel call is over (ended by either side).
  bool WaitDone(Duration timeout = kWait);
  bool Done() const;
  // True when the node ended its sending side or cancelled the call.
  bool NodeEnded() const;

  struct Impl;
  explicit Tunnel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  Impl& impl() { return *impl_; }

 private:
  // open sends new_stream for a new stream, with the frames after it in the same batch.
  std::shared_ptr<Stream> open(const std::string& method, const StreamOptions& opts,
                               std::vector<tpb::ClientToServer> after);
  std::shared_ptr<Impl> impl_;
};

// One call the fake head's LinkService received.
struct LinkCall {
  std::string method;  // "Link", "ReportVFSHealth", ...
  Metadata metadata;
  std::string request;  // serialized request
};

// A LinkService answer: the handler gets the request and its metadata, may add response headers,
// and returns the response or a status error.
template <class Req, class Resp>
using LinkHandler = std::function<Result<Resp>(const Req& req, const Metadata& md, Metadata& responseHeaders)>;

// The HTTP/2 receive window of the head's connection: fixed (not probed) and room for four full
// tunnel stream windows, so the tunnel's own windows decide how much is in flight. gRPC's window
// probing keeps the carrier's window far below that on loopback and halves a large stream's speed.
inline constexpr int kHttp2Window = 16 << 20;

struct Options {
  bool echo_negotiate = true;  // answer "grpctunnel-negotiate" = "on" on OpenReverseTunnel
  int port = 0;                // 0: a free port
  // With both set the head serves TLS with this certificate (chain) and key, and asks for a
  // client certificate without requiring one.
  std::string tls_cert_pem{};
  std::string tls_key_pem{};
};

// The events a WatchTransfer answer streams, then the status it ends with (none: OK).
struct WatchAnswer {
  std::vector<vpb::TransferJobEvent> events;
  Error end;
};
using WatchHandler = std::function<WatchAnswer(const vpb::WatchTransferRequest& req, const Metadata& md)>;

class FakeHead {
 public:
  static Result<std::unique_ptr<FakeHead>> Start(Options opts = {});
  ~FakeHead();

  // "127.0.0.1:<port>"
  std::string Address() const;

  // WaitTunnel gives the next reverse tunnel a node opened.
  Result<std::shared_ptr<Tunnel>> WaitTunnel(Duration timeout = kWait);

  // LinkService. Without a handler, Link answers an empty LinkResponse and ReportVFSHealth an
  // empty response; the other methods answer status 12.
  void OnLink(LinkHandler<vpb::LinkRequest, vpb::LinkResponse> h);
  void OnReportVFSHealth(LinkHandler<vpb::ReportVFSHealthRequest, vpb::ReportVFSHealthResponse> h);
  void OnProbeAdmission(LinkHandler<vpb::ProbeAdmissionRequest, vpb::ProbeAdmissionResponse> h);
  void OnSubmitTransfer(LinkHandler<vpb::SubmitTransferRequest, vpb::SubmitTransferResponse> h);
  void OnCancelTransfer(LinkHandler<vpb::CancelTransferRequest, vpb::CancelTransferResponse> h);
  void OnWatchTransfer(WatchHandler h);
  std::vector<LinkCall> Calls() const;

  // The channel-binding texts this head computes for an id-key over its own TLS key (TLS mode
  // only): the "id-key-binding" value it expects and the "id-key-binding-confirm" it answers.
  std::string BindingFor(const std::string& idKey) const;
  std::string ConfirmFor(const std::string& idKey) const;

  struct Impl;

 private:
  explicit FakeHead(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn::fakehead
