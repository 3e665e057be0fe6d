#include "vorn-lib/internal/grpctunnel/reverse_tunnel_server.h"

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>

#include "grpctunnel/v1/tunnel.grpc.pb.h"
#include "vorn-lib/internal/grpctunnel/tunnel_server.h"
#include "vorn-lib/proto/grpc_call.h"
#include "vorn-lib/proto/status.h"

namespace vorn::grpctunnel {

namespace {

constexpr const char* kOpenReverseTunnel = "/grpctunnel.v1.TunnelService/OpenReverseTunnel";

// Data frames whose chunk is at most this long are copied into the frame's own slice; longer
// chunks go out from the message's buffer.
constexpr size_t kCopiedChunkSize = 4096;

void releaseOwner(void* owner) { delete static_cast<std::shared_ptr<const void>*>(owner); }

// At most this many frame bytes wait in a carrier's queue: a worker's send finding it fuller
// waits until the frames before it went out, and the carrier reads no further frames until it is
// below this again, so a head that stops reading bounds the memory the frames hold.
constexpr size_t kMaxQueuedBytes = 1 << 20;

// Set while one of the carrier's reactions runs on a thread of gRPC's: sends made there never
// wait for room in the queue, since waiting would hold a thread that the queue needs to drain.
thread_local bool tOnCarrierThread = false;

struct CarrierThread {
  bool was = tOnCarrierThread;
  CarrierThread() { tOnCarrierThread = true; }
  ~CarrierThread() { tOnCarrierThread = was; }
  CarrierThread(const CarrierThread&) = delete;
  CarrierThread& operator=(const CarrierThread&) = delete;
};

// The opened carrier, on gRPC's callback API: frames are read and written from gRPC's own
// threads, and no thread of ours waits on the call. Frames go out as serialized bytes, so a data
// frame's chunk is sent from the message's own buffer. Senders put their frames into one queue,
// in order; the sender that finds no write running starts the first, and each finished write
// starts the next. Every frame that another follows in the queue goes with the buffer hint, so
// frames queued together leave in one transport write.
class GrpcCarrier final : public Carrier, public grpc::ClientBidiReactor<grpc::ByteBuffer, tpb::ClientToServer> {
 public:
  explicit GrpcCarrier(const vorn::Context& ctx) : call_(ctx) { call_.Get().AddMetadata(kNegotiateKey, "on"); }

  // Open starts the call; the carrier keeps itself alive until gRPC is done with it.
  void Open(std::shared_ptr<GrpcCarrier> self, const std::shared_ptr<grpc::Channel>& channel,
            const grpc::internal::RpcMethod& method) {
    self_ = std::move(self);
    grpc::internal::ClientCallbackReaderWriterFactory<grpc::ByteBuffer, tpb::ClientToServer>::Create(
        channel.get(), method, &call_.Get(), this);
    // Writes and reads are started from threads of ours too; the hold keeps the call until the
    // read side has ended and no write runs any more.
    AddHold();
    StartCall();
  }

  Error Send(const tpb::ServerToClient& f) override { return writeFrame(f, false); }
  // A held frame goes with the buffer hint: it waits in the transport for the next write.
  Error SendHeld(const tpb::ServerToClient& f) override { return writeFrame(f, true); }

  Error SendData(int64_t id, std::string_view chunk, uint32_t total, bool first, bool hold,
                 const std::shared_ptr<const void>& owner) override {
    std::string head = DataFrameHead(id, chunk.size(), total, first);
    if (!owner || chunk.size() <= kCopiedChunkSize) {
      head.append(chunk.data(), chunk.size());
      grpc::Slice s(head);
      return enqueue(grpc::ByteBuffer(&s, 1), hold);
    }
    grpc::Slice parts[2] = {grpc::Slice(head), grpc::Slice(const_cast<char*>(chunk.data()), chunk.size(), releaseOwner,
                                                           new std::shared_ptr<const void>(owner))};
    return enqueue(grpc::ByteBuffer(parts, 2), hold);
  }

  void Start(std::shared_ptr<FrameSink> sink) override {
    std::scoped_lock lk(mu_);
    sink_ = std::move(sink);
  }

  void Read() override {
    {
      std::scoped_lock lk(mu_);
      if (readEnded_) return;
      if (queuedBytes_ >= kMaxQueuedBytes && !failed_) {
        readWanted_ = true;  // started once the queue has drained
        return;
      }
    }
    StartRead(&in_);
  }

  // Abort takes the place of the next Read: the call is cancelled and the read that follows
  // meets its end (frames still on their way are dropped).
  void Abort() override {
    aborted_.store(true);
    call_.Cancel();
    Read();
  }

  // Discard ends a carrier whose frames were never asked for.
  void Discard() {
    call_.Cancel();
    endReading();
  }

  // endReading marks the reading over and drops what is still queued to send; the last of the
  // two ends releases the call's hold.
  void endReading() {
    bool release;
    {
      std::scoped_lock lk(mu_);
      readEnded_ = true;
      endSendLocked();
      release = releaseLocked();
    }
    if (release) RemoveHold();
  }

  // CloseSend ends sending once the frames already queued went out.
  void CloseSend() {
    {
      std::scoped_lock lk(mu_);
      if (closing_ || failed_) return;
      closing_ = true;
      sendCv_.notify_all();
      if (writing_) return;  // the last write's end sends the half-close
      writing_ = true;
    }
    StartWritesDone();
  }

  // Header waits for the head's response headers (empty when the call failed before them).
  Metadata Header() {
    std::unique_lock lk(mu_);
    hdrCv_.wait(lk, [&] { return headersDone_; });
    if (!headersOk_) return {};
    return proto::MetadataFrom(call_.Get().GetServerInitialMetadata());
  }

  bool received() const { return received_.load(); }

  // ---- reactions ----

  void OnReadInitialMetadataDone(bool ok) override {
    {
      std::scoped_lock lk(mu_);
      headersDone_ = true;
      headersOk_ = ok;
    }
    hdrCv_.notify_all();
  }

  void OnReadDone(bool ok) override {
    CarrierThread mark;
    if (!ok) {
      // The call is over: what is still queued can never go out; the status comes with OnDone.
      endReading();
      return;
    }
    if (aborted_.load()) {
      StartRead(&in_);
      return;
    }
    received_.store(true);
    tpb::ClientToServer f = std::move(in_);
    std::shared_ptr<FrameSink> sink;
    {
      std::scoped_lock lk(mu_);
      sink = sink_;
    }
    if (sink) sink->OnFrame(std::move(f));
  }

  void OnWriteDone(bool ok) override {
    grpc::ByteBuffer done;
    bool startNext = false, startRead = false, writesDone = false, release = false;
    {
      std::scoped_lock lk(mu_);
      done.Swap(&inflight_);  // the chunk's owner goes below, not under the lock
      queuedBytes_ -= inflightSize_;
      if (!ok) {
        failed_ = true;
        endSendLocked();
      }
      if (!failed_ && !queue_.empty()) {
        startNext = true;
        popLocked();
      } else if (!failed_ && closing_ && !doneSent_) {
        doneSent_ = writesDone = true;
      } else {
        writing_ = false;
      }
      if (readWanted_ && (queuedBytes_ < kMaxQueuedBytes || failed_)) {
        readWanted_ = false;
        startRead = true;
      }
      release = releaseLocked();
      sendCv_.notify_all();
    }
    done.Clear();
    if (startNext) StartWrite(&inflight_, inflightOpts_);
    if (writesDone) StartWritesDone();
    if (startRead) StartRead(&in_);
    if (release) RemoveHold();
  }

  void OnWritesDoneDone(bool /*ok*/) override {
    bool release;
    {
      std::scoped_lock lk(mu_);
      writing_ = false;
      release = releaseLocked();
    }
    if (release) RemoveHold();
  }

  void OnDone(const grpc::Status& st) override {
    CarrierThread mark;
    std::shared_ptr<FrameSink> sink;
    {
      std::scoped_lock lk(mu_);
      headersDone_ = true;
      sink = std::move(sink_);
    }
    hdrCv_.notify_all();
    if (sink) sink->OnEnd(st.ok() ? proto::ErrEOF : proto::FromGrpcStatus(st));
    std::shared_ptr<GrpcCarrier> self = std::move(self_);  // may be the last owner
  }

 private:
  struct Queued {
    grpc::ByteBuffer bytes;
    size_t size;
    bool hold;
  };

  Error writeFrame(const tpb::ServerToClient& f, bool hold) {
    grpc::ByteBuffer bb;
    bool own = false;
    if (!grpc::SerializationTraits<tpb::ServerToClient>::Serialize(f, &bb, &own).ok())
      return Error::New("failed to serialize a tunnel frame");
    return enqueue(bb, hold);
  }

  // enqueue queues one frame and starts its write unless one is already running.
  // A byte buffer copies as a reference to its slices, so frames are handed on by value.
  Error enqueue(const grpc::ByteBuffer& bb, bool hold) {
    std::unique_lock lk(mu_);
    if (!tOnCarrierThread) sendCv_.wait(lk, [&] { return failed_ || closing_ || queuedBytes_ < kMaxQueuedBytes; });
    if (failed_ || closing_) return proto::ErrEOF;
    const size_t size = bb.Length();
    queue_.push_back({bb, size, hold});
    queuedBytes_ += size;
    if (writing_) return {};
    writing_ = true;
    popLocked();
    lk.unlock();
    StartWrite(&inflight_, inflightOpts_);
    return {};
  }

  // popLocked moves the queue's first frame into the write slot.
  void popLocked() {
    Queued q = std::move(queue_.front());
    queue_.pop_front();
    inflight_.Swap(&q.bytes);
    inflightSize_ = q.size;
    inflightOpts_ = q.hold || !queue_.empty() ? grpc::WriteOptions().set_buffer_hint() : grpc::WriteOptions();
  }

  void endSendLocked() {
    failed_ = true;
    for (auto& q : queue_) queuedBytes_ -= q.size;
    queue_.clear();
    sendCv_.notify_all();
  }

  // releaseLocked tells whether the hold goes now: the read side has ended and no write runs.
  bool releaseLocked() {
    if (released_ || !readEnded_ || writing_) return false;
    released_ = true;
    return true;
  }

  proto::ClientCall call_;
  std::shared_ptr<GrpcCarrier> self_;  // set while gRPC may still call a reaction
  tpb::ClientToServer in_;             // the frame being read
  std::atomic<bool> received_{false};
  std::atomic<bool> aborted_{false};

  std::mutex mu_;  // guards everything below
  std::condition_variable sendCv_, hdrCv_;
  std::shared_ptr<FrameSink> sink_;
  bool headersDone_ = false, headersOk_ = false;
  std::deque<Queued> queue_;
  size_t queuedBytes_ = 0;  // of the queue and the write running
  grpc::ByteBuffer inflight_;
  size_t inflightSize_ = 0;
  grpc::WriteOptions inflightOpts_;
  bool writing_ = false;     // a write (or the half-close) runs
  bool readWanted_ = false;  // a read waits for the queue to drain
  bool readEnded_ = false;   // the read side has ended
  bool closing_ = false;     // no frame is taken any more; the half-close follows the queue
  bool failed_ = false;      // the call is over for writing
  bool doneSent_ = false;    // the half-close went out
  bool released_ = false;    // the hold was removed
};

// keepCallbackQueue keeps gRPC's shared queue of callback completions for the life of the process.
// gRPC tears that queue down when the last channel that used it goes, and the teardown breaks when
// the last channel goes on one of the queue's own threads: a carrier that ends in its last
// reaction can hold the last reference to the link's connection. A channel that is never released
// and that has made one callback call keeps the queue, so no connection is ever its last user.
void keepCallbackQueue() {
  static const bool kept = [] {
    struct Probe final : grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
      grpc::ClientContext ctx;
      void OnDone(const grpc::Status& /*st*/) override { delete this; }
    };
    // Never released (a static keeps it reachable); it connects nowhere (a local socket path
    // that does not exist).
    static auto* channel = new std::shared_ptr<grpc::Channel>(
        grpc::CreateChannel("unix:/nonexistent/vorn-callback-queue", grpc::InsecureChannelCredentials()));
    static const grpc::internal::RpcMethod method("/vorn.internal.Keep/Keep",
                                                  grpc::internal::RpcMethod::BIDI_STREAMING);
    auto* probe = new Probe;
    probe->ctx.TryCancel();  // ends at once, without a connection
    grpc::internal::ClientCallbackReaderWriterFactory<grpc::ByteBuffer, grpc::ByteBuffer>::Create(
        channel->get(), method, &probe->ctx, probe);
    probe->StartCall();
    return true;
  }();
  (void)kept;
}

}  // namespace

struct ReverseTunnelServer::Impl {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<grpc::internal::RpcMethod> method;  // OpenReverseTunnel, registered with channel
  std::shared_ptr<ServiceMap> handlers = std::make_shared<ServiceMap>();
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<GrpcCarrier>> instances;
  int running = 0;      // Serve calls past the opening
  int state = 0;        // 0 serving, 1 closing, 2 stopped
  TunnelLimits limits;  // of every tunnel Serve opens

  bool closing() {
    std::scoped_lock lk(mu);
    return state > 0;
  }
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return running == 0; });
  }
};

void ReverseTunnelServer::SetLimits(const TunnelLimits& limits) { impl_->limits = limits; }

ReverseTunnelServer::ReverseTunnelServer(std::shared_ptr<grpc::Channel> channel) : impl_(std::make_shared<Impl>()) {
  keepCallbackQueue();
  impl_->method = std::make_unique<grpc::internal::RpcMethod>(kOpenReverseTunnel,
                                                              grpc::internal::RpcMethod::BIDI_STREAMING, channel);
  impl_->channel = std::move(channel);
}

ReverseTunnelServer::~ReverseTunnelServer() = default;

void ReverseTunnelServer::RegisterService(const proto::ServiceDesc& desc, std::shared_ptr<void> impl) {
  std::string name(desc.service_name);
  if (!impl) {
    std::fprintf(stderr, "fatal: RegisterService of %s without an implementation\n", name.c_str());
    std::abort();
  }
  if (impl_->handlers->count(name)) {
    std::fprintf(stderr, "fatal: RegisterService found duplicate service registration for %s\n", name.c_str());
    std::abort();
  }
  (*impl_->handlers)[name] = ServiceEntry{&desc, std::move(impl)};
}

ReverseTunnelServer::ServeResult ReverseTunnelServer::Serve(const vorn::Context& ctx) {
  auto carrier = std::make_shared<GrpcCarrier>(ctx);
  carrier->Open(carrier, impl_->channel, *impl_->method);
  Metadata headers = carrier->Header();
  bool negotiated = false;
  if (auto it = headers.find(kNegotiateKey); it != headers.end()) negotiated = it->second == "on";

  {
    std::unique_lock lk(impl_->mu);
    if (impl_->state > 0) {
      lk.unlock();
      carrier->Discard();
      return {false, proto::StatusError(proto::Code::Unavailable, "server is shutting down")};
    }
    ++impl_->running;
    impl_->instances.insert(carrier);
  }

  std::weak_ptr<Impl> weak = impl_;
  auto tunnel = std::make_shared<TunnelServer>(
      carrier, impl_->handlers, negotiated,
      [weak] {
        auto impl = weak.lock();
        return !impl || impl->closing();
      },
      impl_->limits);
  Error err = tunnel->Serve(ctx);

  bool stopped;
  {
    std::scoped_lock lk(impl_->mu);
    impl_->instances.erase(carrier);
    --impl_->running;
    stopped = impl_->state == 2;
  }
  impl_->cv.notify_all();

  // A tunnel that never carried a frame and failed before the head's headers was never opened.
  if (err && !carrier->received() && headers.empty() && !Is(err, ErrCanceled)) return {false, err};
  if (err && proto::CodeOf(err) == proto::Code::Canceled && !ctx.IsDone() && stopped) return {true, {}};
  return {true, err};
}

void ReverseTunnelServer::GracefulStop() {
  {
    std::scoped_lock lk(impl_->mu);
    if (impl_->state == 0) impl_->state = 1;
  }
  impl_->wait();
}

void ReverseTunnelServer::Stop() {
  std::set<std::shared_ptr<GrpcCarrier>> open;
  {
    std::scoped_lock lk(impl_->mu);
    if (impl_->state < 2) {
      impl_->state = 2;
      open = impl_->instances;
    }
  }
  for (const auto& c : open) c->CloseSend();
  impl_->wait();
}

}  // namespace vorn::grpctunnel
