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

// At most this many frame bytes wait in a carrier's queue: a sender finding it fuller waits until
// the frames before it went out, so a head that stops reading bounds the memory they hold.
constexpr size_t kMaxQueuedBytes = 1 << 20;

// The opened carrier. Frames go out as serialized bytes, so a data frame's chunk is sent from the
// message's own buffer. Senders put their frames into one queue, in order; the sender that finds
// no write running writes the queue out, its own frames and those others add meanwhile, and the
// others go on without waiting for the transport. Every frame that another follows in the queue
// goes with the buffer hint, so frames queued together leave in one transport write, and only the
// last one waits for it.
class GrpcCarrier final : public Carrier {
 public:
  GrpcCarrier(const vorn::Context& ctx, const std::shared_ptr<grpc::Channel>& channel,
              const grpc::internal::RpcMethod& method)
      : call_(ctx) {
    call_.Get().AddMetadata(kNegotiateKey, "on");
    rw_.reset(grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, tpb::ClientToServer>::Create(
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

  Error Recv(tpb::ClientToServer& f) override {
    if (rw_->Read(&f)) {
      received_ = true;
      return {};
    }
    return finish();
  }

  // CloseSend ends sending once the frames already queued went out.
  void CloseSend() {
    std::scoped_lock lk(sendMu_);
    if (sendEnded_) return;
    sendEnded_ = true;
    if (!writing_) closeSendLocked();
  }

  // Abort ends the call from our side (after a tunnel error) and collects its status.
  void Abort() {
    call_.Cancel();
    (void)finish();
  }

  // Header waits for the head's response headers.
  Metadata Header() {
    rw_->WaitForInitialMetadata();
    return proto::MetadataFrom(call_.Get().GetServerInitialMetadata());
  }

  bool received() const { return received_; }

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

  // enqueue queues one frame, then writes the queue out unless another sender already does.
  Error enqueue(grpc::ByteBuffer bb, bool hold) {
    std::unique_lock lk(sendMu_);
    sendCv_.wait(lk, [&] { return sendEnded_ || queuedBytes_ < kMaxQueuedBytes; });
    if (sendEnded_) return proto::ErrEOF;
    const size_t size = bb.Length();
    queue_.push_back({bb, size, hold});
    queuedBytes_ += size;
    if (writing_) return {};
    writing_ = true;
    bool ok = true;
    while (!queue_.empty() && ok && !failed_) {
      Queued q = std::move(queue_.front());
      queue_.pop_front();
      const bool hint = q.hold || !queue_.empty();
      lk.unlock();
      ok = rw_->Write(q.bytes, hint ? grpc::WriteOptions().set_buffer_hint() : grpc::WriteOptions());
      q.bytes.Clear();  // the chunk's owner goes now, not under the lock
      lk.lock();
      queuedBytes_ -= q.size;
      sendCv_.notify_all();
    }
    writing_ = false;
    if (!ok || failed_) {
      // The call is over: what is still queued can never go out.
      sendEnded_ = true;
      failed_ = true;
      queue_.clear();
      queuedBytes_ = 0;
    } else if (sendEnded_) {
      closeSendLocked();
    }
    sendCv_.notify_all();
    return failed_ ? proto::ErrEOF : Error();
  }

  void closeSendLocked() {
    if (doneSent_ || failed_) return;
    doneSent_ = true;
    rw_->WritesDone();
  }

  Error finish() {
    {
      // No write may run while the call finishes; frames still queued are dropped.
      std::unique_lock lk(sendMu_);
      sendEnded_ = true;
      failed_ = true;
      sendCv_.notify_all();
      sendCv_.wait(lk, [&] { return !writing_; });
      queue_.clear();
      queuedBytes_ = 0;
    }
    if (!finished_) {
      finished_ = true;
      status_ = rw_->Finish();
    }
    if (status_.ok()) return proto::ErrEOF;
    return proto::FromGrpcStatus(status_);
  }

  proto::ClientCall call_;
  std::unique_ptr<grpc::ClientReaderWriter<grpc::ByteBuffer, tpb::ClientToServer>> rw_;
  std::mutex sendMu_;  // guards the queue and the flags below it
  std::condition_variable sendCv_;
  std::deque<Queued> queue_;
  size_t queuedBytes_ = 0;
  bool writing_ = false;    // a sender is writing the queue out
  bool sendEnded_ = false;  // no frame is taken any more
  bool failed_ = false;     // a write failed or the call finished
  bool doneSent_ = false;   // the half-close went out
  bool received_ = false;
  bool finished_ = false;
  grpc::Status status_;
};

}  // namespace

struct ReverseTunnelServer::Impl {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<grpc::internal::RpcMethod> method;  // OpenReverseTunnel, registered with channel
  std::shared_ptr<ServiceMap> handlers = std::make_shared<ServiceMap>();
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<GrpcCarrier>> instances;
  int running = 0;  // Serve calls past the opening
  int state = 0;    // 0 serving, 1 closing, 2 stopped

  bool closing() {
    std::scoped_lock lk(mu);
    return state > 0;
  }
  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return running == 0; });
  }
};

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
  auto carrier = std::make_shared<GrpcCarrier>(ctx, impl_->channel, *impl_->method);
  Metadata headers = carrier->Header();
  bool negotiated = false;
  if (auto it = headers.find(kNegotiateKey); it != headers.end()) negotiated = it->second == "on";

  {
    std::unique_lock lk(impl_->mu);
    if (impl_->state > 0) {
      lk.unlock();
      carrier->Abort();
      return {false, proto::StatusError(proto::Code::Unavailable, "server is shutting down")};
    }
    ++impl_->running;
    impl_->instances.insert(carrier);
  }

  std::weak_ptr<Impl> weak = impl_;
  auto tunnel = std::make_shared<TunnelServer>(carrier, impl_->handlers, negotiated, [weak] {
    auto impl = weak.lock();
    return !impl || impl->closing();
  });
  Error err = tunnel->Serve(ctx);
  if (err) carrier->Abort();  // a tunnel error ends the call from our side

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
