#include "vorn-lib/internal/grpctunnel/reverse_tunnel_server.h"

#include <grpcpp/grpcpp.h>
#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "grpctunnel/v1/tunnel.grpc.pb.h"
#include "vorn-lib/internal/grpctunnel/task_runner.h"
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

// Set on the carrier's own thread: sends made there never wait for room in the queue, since
// waiting would hold the thread that reads the frames which let the queue drain.
thread_local bool tOnCarrierThread = false;

// The opened carrier, on gRPC's synchronous API: one thread of the carrier's own reads the
// stream and routes each frame on itself (a quick call is answered there, without a hand-off).
// Frames go out as serialized bytes, so a data frame's chunk is sent from the message's own
// buffer. Senders put their frames into one queue, in order; the sender that finds no write
// running writes the queue, the others only add to it. The carrier's thread writes only the
// frames queued when it began and leaves the rest to a worker, so it never stays away from
// reading for another's frames. Every frame that another follows in the queue goes with the
// buffer hint, so frames queued together leave in one transport write.
class GrpcCarrier final : public Carrier, public std::enable_shared_from_this<GrpcCarrier> {
 public:
  explicit GrpcCarrier(const vorn::Context& ctx) : call_(ctx) { call_.Get().AddMetadata(kNegotiateKey, "on"); }
  ~GrpcCarrier() override { Join(); }
  GrpcCarrier(const GrpcCarrier&) = delete;
  GrpcCarrier& operator=(const GrpcCarrier&) = delete;

  // Open starts the call (its request headers go out).
  void Open(const std::shared_ptr<grpc::Channel>& channel, const grpc::internal::RpcMethod& method) {
    stream_.reset(grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, tpb::ClientToServer>::Create(
        channel.get(), method, &call_.Get()));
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

  // Start names the sink and starts the carrier's thread; it reads once a Read asks for a frame.
  void Start(std::shared_ptr<FrameSink> sink) override {
    std::scoped_lock lk(mu_);
    sink_ = std::move(sink);
    if (!thread_.joinable()) thread_ = std::thread([this] { readLoop(); });
  }

  void Read() override {
    {
      std::scoped_lock lk(mu_);
      readWanted_ = true;
    }
    readCv_.notify_all();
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
    {
      std::scoped_lock lk(mu_);
      endSendLocked();
    }
    if (stream_) IgnoreError(proto::FromGrpcStatus(stream_->Finish()), "the tunnel was never served");
  }

  // Join waits for the carrier's thread (it ends once the call is over and the sink was told).
  void Join() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  // CloseSend ends sending once the frames already queued went out.
  void CloseSend() {
    std::unique_lock lk(mu_);
    if (closing_ || failed_) return;
    closing_ = true;
    sendCv_.notify_all();
    if (writing_) return;  // the writer sends the half-close after the queue
    writing_ = true;
    drainLocked(lk, false);
  }

  // Header waits for the head's response headers (empty when the call failed before them).
  Metadata Header() {
    if (!stream_) return {};
    stream_->WaitForInitialMetadata();
    return proto::MetadataFrom(call_.Get().GetServerInitialMetadata());
  }

  bool received() const { return received_.load(); }

 private:
  struct Queued {
    grpc::ByteBuffer bytes;
    size_t size;
    bool hold;
  };

  // readLoop is the carrier's thread: it reads a frame whenever one is asked for (and the queue
  // to send is not full), hands it to the sink, and at the call's end tells the sink.
  void readLoop() {
    tOnCarrierThread = true;
    pthread_setname_np(pthread_self(), "vorn-carrier");
    std::shared_ptr<FrameSink> sink;
    {
      std::scoped_lock lk(mu_);
      sink = sink_;
    }
    for (;;) {
      if (!aborted_.load()) {
        std::unique_lock lk(mu_);
        readCv_.wait(lk,
                     [&] { return aborted_.load() || (readWanted_ && (queuedBytes_ < kMaxQueuedBytes || failed_)); });
        readWanted_ = false;
      }
      tpb::ClientToServer f;
      if (!stream_->Read(&f)) break;
      if (aborted_.load()) continue;  // dropped until the read meets the end
      received_.store(true);
      if (sink) sink->OnFrame(std::move(f));
    }
    // The call is over: what is still queued can never go out. No operation may run beside
    // Finish, so it waits for the write that runs.
    {
      std::unique_lock lk(mu_);
      endSendLocked();
      idleCv_.wait(lk, [&] { return !writing_; });
    }
    const grpc::Status st = stream_->Finish();
    {
      std::scoped_lock lk(mu_);
      sink_.reset();
    }
    if (sink) sink->OnEnd(st.ok() ? proto::ErrEOF : proto::FromGrpcStatus(st));
  }

  Error writeFrame(const tpb::ServerToClient& f, bool hold) {
    grpc::ByteBuffer bb;
    bool own = false;
    if (!grpc::SerializationTraits<tpb::ServerToClient>::Serialize(f, &bb, &own).ok())
      return Error::New("failed to serialize a tunnel frame");
    return enqueue(bb, hold);
  }

  // enqueue queues one frame and writes the queue unless a write already runs.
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
    drainLocked(lk, tOnCarrierThread);
    return {};
  }

  // drainLocked writes the queue (the caller set writing_), then the half-close when asked for,
  // and clears writing_. bounded: write only the frames queued now and hand the rest to a worker.
  void drainLocked(std::unique_lock<std::mutex>& lk, bool bounded) {
    size_t left = bounded ? queue_.size() : SIZE_MAX;
    for (;;) {
      if (!failed_ && !queue_.empty()) {
        if (left == 0) {
          // Still writing_: the worker takes over the queue.
          lk.unlock();
          RunTask([self = shared_from_this()] {
            std::unique_lock wl(self->mu_);
            self->drainLocked(wl, false);
          });
          lk.lock();
          return;
        }
        --left;
        Queued q = std::move(queue_.front());
        queue_.pop_front();
        const grpc::WriteOptions opts =
            q.hold || !queue_.empty() ? grpc::WriteOptions().set_buffer_hint() : grpc::WriteOptions();
        lk.unlock();
        const bool ok = stream_->Write(q.bytes, opts);
        q.bytes.Clear();  // the chunk's owner goes here, not under the lock
        lk.lock();
        queuedBytes_ -= q.size;
        if (!ok) endSendLocked();
        sendCv_.notify_all();
        readCv_.notify_all();
        continue;
      }
      if (!failed_ && closing_ && !doneSent_) {
        doneSent_ = true;
        lk.unlock();
        IgnoreError(stream_->WritesDone() ? Error{} : proto::ErrEOF,
                    "a failed half-close ends the call; its reader reports the end");
        lk.lock();
        continue;
      }
      writing_ = false;
      idleCv_.notify_all();
      readCv_.notify_all();
      return;
    }
  }

  void endSendLocked() {
    failed_ = true;
    for (auto& q : queue_) queuedBytes_ -= q.size;
    queue_.clear();
    sendCv_.notify_all();
    readCv_.notify_all();
  }

  proto::ClientCall call_;
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, tpb::ClientToServer>> stream_;
  std::thread thread_;
  std::atomic<bool> received_{false};
  std::atomic<bool> aborted_{false};

  std::mutex mu_;  // guards everything below
  std::condition_variable sendCv_, readCv_, idleCv_;
  std::shared_ptr<FrameSink> sink_;
  std::deque<Queued> queue_;
  size_t queuedBytes_ = 0;   // of the queue and the write running
  bool writing_ = false;     // a sender writes the queue (or the half-close)
  bool readWanted_ = false;  // a read was asked for
  bool closing_ = false;     // no frame is taken any more; the half-close follows the queue
  bool failed_ = false;      // the call is over for writing
  bool doneSent_ = false;    // the half-close went out
};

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
  carrier->Open(impl_->channel, *impl_->method);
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
  carrier->Join();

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
