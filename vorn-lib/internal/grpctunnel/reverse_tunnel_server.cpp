#include "vorn-lib/internal/grpctunnel/reverse_tunnel_server.h"

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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

// The opened carrier: sends serialized by one lock, closed for sending by CloseSend. Frames go
// out as serialized bytes, so a data frame's chunk is sent from the message's own buffer.
class GrpcCarrier final : public Carrier {
 public:
  GrpcCarrier(const vorn::Context& ctx, const std::shared_ptr<grpc::Channel>& channel,
              const grpc::internal::RpcMethod& method)
      : call_(ctx) {
    call_.Get().AddMetadata(kNegotiateKey, "on");
    rw_.reset(grpc::internal::ClientReaderWriterFactory<grpc::ByteBuffer, tpb::ClientToServer>::Create(
        channel.get(), method, &call_.Get()));
  }

  Error Send(const tpb::ServerToClient& f) override { return writeFrame(f, grpc::WriteOptions()); }
  // A held frame goes with the buffer hint: it waits in the transport for the next write.
  Error SendHeld(const tpb::ServerToClient& f) override {
    return writeFrame(f, grpc::WriteOptions().set_buffer_hint());
  }

  Error SendData(int64_t id, std::string_view chunk, uint32_t total, bool first, bool hold,
                 const std::shared_ptr<const void>& owner) override {
    std::string head = DataFrameHead(id, chunk.size(), total, first);
    grpc::WriteOptions opts;
    if (hold) opts.set_buffer_hint();
    if (!owner || chunk.size() <= kCopiedChunkSize) {
      head.append(chunk.data(), chunk.size());
      grpc::Slice s(head);
      grpc::ByteBuffer bb(&s, 1);
      return write(bb, opts);
    }
    grpc::Slice parts[2] = {grpc::Slice(head),
                            grpc::Slice(const_cast<char*>(chunk.data()), chunk.size(), releaseOwner,
                                        new std::shared_ptr<const void>(owner))};
    grpc::ByteBuffer bb(parts, 2);
    return write(bb, opts);
  }

  Error Recv(tpb::ClientToServer& f) override {
    if (rw_->Read(&f)) {
      received_ = true;
      return {};
    }
    return finish();
  }

  void CloseSend() {
    std::scoped_lock lk(sendMu_);
    if (closed_) return;
    closed_ = true;
    rw_->WritesDone();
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
  Error writeFrame(const tpb::ServerToClient& f, grpc::WriteOptions opts) {
    grpc::ByteBuffer bb;
    bool own = false;
    if (!grpc::SerializationTraits<tpb::ServerToClient>::Serialize(f, &bb, &own).ok())
      return Error::New("failed to serialize a tunnel frame");
    return write(bb, opts);
  }

  Error write(const grpc::ByteBuffer& bb, grpc::WriteOptions opts) {
    std::scoped_lock lk(sendMu_);
    if (closed_) return proto::ErrEOF;
    if (!rw_->Write(bb, opts)) return proto::ErrEOF;
    return {};
  }

  Error finish() {
    {
      std::scoped_lock lk(sendMu_);  // no write may run while the call finishes
      closed_ = true;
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
  std::mutex sendMu_;
  bool closed_ = false;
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
  impl_->method = std::make_unique<grpc::internal::RpcMethod>(
      kOpenReverseTunnel, grpc::internal::RpcMethod::BIDI_STREAMING, channel);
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
