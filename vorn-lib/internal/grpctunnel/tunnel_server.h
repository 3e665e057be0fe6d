// tunnel_server.h — one carrier stream of the reverse tunnel: the receive loop that creates
// tunnelled streams and routes frames to them, and the stream object of one tunnelled call.
// Internal to the tunnel; the RPC runtime stays behind the Carrier interface.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "grpctunnel/v1/tunnel.pb.h"
#include "vorn-lib/internal/grpctunnel/flow_control.h"
#include "vorn-lib/internal/grpctunnel/limits.h"
#include "vorn-lib/proto/service.h"
#include "vorn-lib/proto/status.h"

namespace vorn::grpctunnel {

class FrameSink;

// Carrier is the opened OpenReverseTunnel stream as the tunnel uses it. Send is safe from any
// thread; frames go out in the order their sends were made, and a frame may still be on its way
// when Send returns (a send from a worker waits while too much is on its way, one from the
// carrier's own threads never does; once the carrier has failed, it gives ErrEOF).
//
// Frames come in as the receive side asks for them: Start names the sink, and each Read hands
// the next frame to the sink's OnFrame, on a thread of the carrier's, or ends the carrier with
// OnEnd (ErrEOF at its normal end). At most one Read is outstanding; OnFrame asks for the next
// one itself when it wants it.
class Carrier {
 public:
  virtual ~Carrier() = default;
  virtual Error Send(const tpb::ServerToClient& frame) = 0;
  // SendHeld sends a frame that another follows at once: the carrier may keep it and write it
  // together with the next one.
  virtual Error SendHeld(const tpb::ServerToClient& frame) { return Send(frame); }
  // SendData sends one data frame of a response message on stream id: the first chunk as
  // response_message with the message's total size, a later one as more_response_data. A carrier
  // may send the chunk's bytes from where they are; owner (may be null: copy them) keeps them
  // alive as long as it needs. hold as for SendHeld. By default the frame is built and sent.
  virtual Error SendData(int64_t id, std::string_view chunk, uint32_t total, bool first, bool hold,
                         const std::shared_ptr<const void>& owner);
  virtual void Start(std::shared_ptr<FrameSink> sink) = 0;
  virtual void Read() = 0;
  // Abort ends the carrier from this side (a tunnel error), in place of the next Read; OnEnd
  // follows.
  virtual void Abort() = 0;
};

// FrameSink is the receive side of a carrier: the tunnel's routing of frames.
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void OnFrame(tpb::ClientToServer frame) = 0;
  // OnEnd: the carrier ended (ErrEOF: normally); no frame comes any more.
  virtual void OnEnd(Error err) = 0;
};

// DataFrameHead gives a data frame (ServerToClient with response_message or more_response_data)
// serialized as the protobuf encoder writes it, up to the chunk's bytes, which follow it.
[[nodiscard]] std::string DataFrameHead(int64_t id, size_t chunkSize, uint32_t total, bool first);

// The served services: full service name → description and implementation.
struct ServiceEntry {
  const proto::ServiceDesc* desc = nullptr;
  std::shared_ptr<void> impl;
};
using ServiceMap = std::map<std::string, ServiceEntry, std::less<>>;

class TunnelServerStream;

// TunnelServer runs one carrier stream.
class TunnelServer : public FrameSink, public std::enable_shared_from_this<TunnelServer> {
 public:
  TunnelServer(std::shared_ptr<Carrier> carrier, std::shared_ptr<const ServiceMap> services, bool sendSettings,
               std::function<bool()> isClosing, TunnelLimits limits = {})
      : carrier_(std::move(carrier)),
        services_(std::move(services)),
        sendSettings_(sendSettings),
        isClosing_(std::move(isClosing)),
        limits_(limits) {}

  // Serve routes the carrier's frames until the carrier ends (no error) or fails or a tunnel error
  // occurs (that error). Its end cancels every stream of the tunnel. Frames are routed on the
  // carrier's threads, each read asked for as the one before it was routed: a unary call whose
  // request is complete is answered on the thread that read its last frame when its service says
  // it answers at once, and on a worker otherwise; streams run on workers.
  Error Serve(const vorn::Context& carrierCtx);

  void OnFrame(tpb::ClientToServer frame) override;
  void OnEnd(Error err) override;

  void RemoveStream(int64_t id);
  // Buffered: the request bytes the tunnel's streams hold now (see TunnelLimits::bufferBudget).
  uint64_t Buffered() const { return buffered_.load(); }
  const TunnelLimits& limits() const { return limits_; }
  Carrier& carrier() { return *carrier_; }
  std::shared_ptr<Carrier> carrierPtr() { return carrier_; }
  // ResumeReading asks for the next frame after a hand-over that held the reading back.
  void ResumeReading();

 private:
  // Creation gives a tunnel error (the loop ends) or a refusal (a status sent back) or neither.
  struct CreateResult {
    Error tunnelErr;
    Error refusal;
  };
  CreateResult createStream(const vorn::Context& tunnelCtx, int64_t id, const tpb::NewStream& ns);
  std::shared_ptr<TunnelServerStream> getStream(int64_t id, bool* seen);
  // What routing one frame of a stream leaves to do.
  enum class Next {
    kRead,     // read the next frame
    kRunHere,  // read the next frame, then run the stream's handler on this thread
    kHeld,     // read nothing until the stream's receiver resumes the reading
  };
  Next acceptFrame(TunnelServerStream& s, tpb::ClientToServer frame);
  // fail ends the tunnel with a tunnel error.
  void fail(Error err);
  // The request deadline's sweep: every quarter of requestIdle it finishes the streams whose
  // request in progress waited longer than that for a frame. armSweep sets the next one (not
  // once the tunnel ended).
  void armSweep();
  void sweep();

  std::shared_ptr<Carrier> carrier_;
  std::shared_ptr<const ServiceMap> services_;
  bool sendSettings_;
  std::function<bool()> isClosing_;
  const TunnelLimits limits_;
  std::atomic<uint64_t> buffered_{0};  // request bytes held by the streams (TunnelServerStream::hold)
  std::shared_mutex mu_;
  std::map<int64_t, std::shared_ptr<TunnelServerStream>> streams_;
  int64_t lastSeen_ = -1;

  vorn::Context tunnelCtx_;  // set before the first read
  CancelFunc cancelTunnel_;
  std::mutex loopMu_;  // guards the fields below
  std::condition_variable loopCv_;
  bool loopEnded_ = false;
  Error tunnelErr_;  // the tunnel error that ended the loop, if any
  Error loopResult_;
  // While a hand-over holds the reading back (more holds than resumptions: either may come first),
  // no stream's frames come in, so none is overdue; the time of the last resumption counts as
  // each stream's latest frame.
  std::atomic<int64_t> holds_{0};
  std::atomic<int64_t> resumedNs_{0};
  std::mutex sweepMu_;  // guards the three below
  bool sweepEnded_ = false;
  std::pair<vorn::Context, CancelFunc> sweepTimer_;
  std::optional<std::stop_callback<std::function<void()>>> sweepWatch_;
  // Calls being answered on the thread that read them. The gRPC carrier reads with one thread of
  // its own, which answers one call at a time and reads on only once it has answered, so there the
  // count never passes 1 and the bound costs nothing. It holds for a carrier that routes frames on
  // several threads at once: while kMaxAnsweringHere calls are answered on them, further ones go to
  // workers, so a burst of calls on a slow disk neither waits for such a thread nor stops them all.
  static constexpr int kMaxAnsweringHere = 2;
  std::atomic<int> answeringHere_{0};
  friend class TunnelServerStream;
};

// TunnelServerStream is one call of the head carried in the tunnel.
class TunnelServerStream final : public proto::ServerStream, public std::enable_shared_from_this<TunnelServerStream> {
 public:
  TunnelServerStream(std::shared_ptr<TunnelServer> svr, int64_t id, std::string method, bool clientStream,
                     bool serverStream);
  ~TunnelServerStream() override;

  // Init finishes construction: the context (with this stream as its transport view) and the
  // flow-control pair of the revision.
  void Init(const vorn::Context& ctx, CancelFunc cancel, bool windowed, uint32_t sendWindow);

  // Start runs a stream's handler on a worker. A unary handler waits for its request: it starts
  // once the request is complete and the head has half-closed (TakeDeferredStart), or on a worker
  // at once when anything else comes first (NoteDataFrame, the context's end). atOnce (may be
  // null) tells whether a unary call answers without blocking, given its request.
  void Start(const proto::MethodDesc* method, const proto::StreamDesc* stream, std::shared_ptr<void> impl,
             proto::AtOnceFunc atOnce, proto::CallRunnerFunc runnerFor = nullptr);
  // TakeDeferredStart claims a waiting unary handler for the caller to run (RunHandler).
  bool TakeDeferredStart();
  // NoteDataFrame (receive loop, before the frame is queued) starts a waiting handler on its own
  // task unless the frame is the first request message and complete: then the handler can still
  // wait for the half-close without holding back window grants or the one-slot hand-over.
  void NoteDataFrame(const tpb::ClientToServer& frame);
  // RunHandler runs the handler to its end and finishes the stream. here: the caller is a thread
  // of the carrier; a unary call whose service does not answer it at once moves to a worker once
  // its request is decoded.
  void RunHandler(bool here = false);

  // hold counts n request bytes taken in by the receive loop into the tunnel's budget; false when
  // they do not fit (the caller finishes the stream). release gives back n bytes that a reader
  // took out as a whole message (or dropped), releaseAll the rest once the stream ends.
  bool hold(uint64_t n);
  void release(uint64_t n);
  void releaseAll();
  // NoteProgress (receive loop) records a frame of the stream for the request deadline; Overdue
  // tells whether a request in progress has waited longer than idle for its next frame.
  void NoteProgress(const tpb::ClientToServer& frame);
  bool Overdue(int64_t sinceNs, std::chrono::nanoseconds idle);

  // HalfClose records the reason (none: end of stream) once and closes the receiver.
  void HalfClose(Error reason);
  // Finish ends the stream once with err's status; the closing frames go out from the caller.
  void Finish(Error err);

  Sender& sender() { return *sender_; }
  Receiver& receiver() { return *receiver_; }

  // ServerStream
  const vorn::Context& Ctx() const override { return ctx_; }
  Error SetHeader(const Metadata& md) override;
  Error SendHeader(const Metadata& md) override;
  void SetTrailer(const Metadata& md) override {
    IgnoreError(setTrailer(md), "the handler's interface has no error to give; a late trailer is dropped");
  }
  Error SendMsg(const proto::Message& msg) override;
  Error RecvMsg(proto::Message& msg) override;

  const std::string& method() const { return method_; }

 private:
  // The transport-stream view that the call's context carries.
  class TransportView final : public proto::ServerTransportStream {
   public:
    explicit TransportView(TunnelServerStream* s) : s_(s) {}
    std::string Method() const override { return s_->method_; }
    Error SetHeader(const Metadata& md) override { return s_->SetHeader(md); }
    Error SendHeader(const Metadata& md) override { return s_->SendHeader(md); }
    Error SetTrailer(const Metadata& md) override { return s_->setTrailer(md); }
    bool AfterAnswer(std::function<void()> fn) override { return s_->afterAnswer(std::move(fn)); }

   private:
    TunnelServerStream* s_;
  };

  Error setTrailer(const Metadata& md);
  bool afterAnswer(std::function<void()> fn);
  // runAfterAnswer runs the functions kept by afterAnswer, each once.
  void runAfterAnswer();
  // sendHeadersLocked sends the pending headers; hold when a frame follows them at once.
  Error sendHeadersLocked(bool hold = false);
  // sendMsg is SendMsg; moreFollows when the stream's closing frames follow the message at once.
  Error sendMsg(const proto::Message& msg, bool moreFollows);
  // One request message as its frames brought it: the data of each, in order.
  using MsgParts = std::vector<std::string>;
  // readMsgLocked reads one message; *violation tells whether the head broke the message rules.
  Result<MsgParts> readMsgLocked(bool* violation);
  Result<MsgParts> readOneLocked(bool* violation);
  void sendClosing(bool sendHeaders, Metadata headers, Metadata trailers, proto::Status st);

  std::shared_ptr<TunnelServer> svr_;
  // The carrier that the stream's sender and window grants write to (set by Init): held here so
  // that those functions capture only the stream and need no allocation of their own.
  std::shared_ptr<Carrier> carrier_;
  const int64_t id_;
  const std::string method_;
  const bool isClientStream_, isServerStream_;
  TransportView view_{this};
  vorn::Context ctx_;
  CancelFunc cancel_;
  std::unique_ptr<Sender> sender_;
  std::unique_ptr<Receiver> receiver_;

  const proto::MethodDesc* methodDesc_ = nullptr;
  const proto::StreamDesc* streamDesc_ = nullptr;
  std::shared_ptr<void> impl_;
  proto::AtOnceFunc atOnce_ = nullptr;
  proto::CallRunnerFunc runnerFor_ = nullptr;
  const proto::CallRunner* runner_ = nullptr;  // the service's runner of this call, found with its request
  bool tryHere_ = false;                       // RunHandler(true) is deciding where the call runs
  std::unique_ptr<proto::Message> decoded_;    // the request of a call moved to a worker
  std::atomic<bool> started_{false};           // the handler's run is claimed
  int framesSeen_ = 0;                         // data frames seen by the receive loop before the start
  bool windowed_ = false;                      // REVISION_ONE: the pair with windows
  uint64_t firstSize_ = 0, firstHave_ = 0;     // the unary request's announced size and bytes seen so far
  // Starts a waiting unary handler when the context ends first.
  std::optional<std::stop_callback<std::function<void()>>> startOnEnd_;

  // The request bytes this stream holds of the tunnel's budget; heldEnded_ once releaseAll ran.
  std::mutex heldMu_;
  uint64_t held_ = 0;
  bool heldEnded_ = false;

  // The request deadline: a request is in progress while requestOpen_; lastFrameNs_ is the
  // steady-clock time of its last frame. msgLeft_ (receive loop only) is what the message of a
  // client-streaming call still lacks.
  std::atomic<bool> requestOpen_{false};
  std::atomic<int64_t> lastFrameNs_{0};
  uint64_t msgLeft_ = 0;

  std::mutex hcMu_;
  std::optional<Error> halfClosed_;
  std::atomic<bool> hasHalfClosed_{false};

  std::mutex grantMu_;  // held while a window update is sent; guards grantsEnded_
  bool grantsEnded_ = false;

  std::mutex readMu_;
  Error readErr_;

  std::atomic<bool> finishing_{false};
  std::mutex writeMu_;
  uint32_t numSent_ = 0;
  std::string msgBuf_;                    // a small serialized message being sent
  std::shared_ptr<const void> msgOwner_;  // owns a large one, handed to the carrier with its chunks
  Metadata headers_, trailers_;
  bool sentHeaders_ = false;
  bool closed_ = false;  // the status is decided: no message goes out any more

  std::mutex afterMu_;  // guards afterAnswer_ and answered_
  std::vector<std::function<void()>> afterAnswer_;
  bool answered_ = false;
};

// Conversions between call metadata and the tunnel's metadata message.
void ToWire(const Metadata& md, tpb::Metadata* out);
[[nodiscard]] Metadata FromWire(const tpb::Metadata& md);

// The deadline rule of "grpc-timeout": its last value, digits then a unit (H M S m u n).
[[nodiscard]] std::optional<std::chrono::nanoseconds> TimeoutFromHeaders(const tpb::Metadata& md);

}  // namespace vorn::grpctunnel
