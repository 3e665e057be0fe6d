// tunnel.cpp — feeds the reverse tunnel's receive loop a sequence of head frames through an
// in-process carrier: new streams (known and unknown methods, both revisions, any window), request
// messages in chunks, window updates, half-closes, cancels and frames that are no frame at all, with
// any stream ids and sizes, in any order. Nothing may fault or hang past a bound, every stream the
// node answered ends with a status, and nothing is sent on a stream after its status.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/mutex.h"
#include "base/task_group.h"
#include "fuzz/fuzz_util.h"
#include "vorn-lib/internal/grpctunnel/reverse_tunnel_server.h"
#include "vorn-lib/internal/grpctunnel/tunnel_server.h"
#include "vorn-lib/proto/vorn_service.h"

namespace {

using namespace vorn;
using namespace std::chrono_literals;
using vorn::fuzz::Check;
namespace tpb = ::grpctunnel::v1;
namespace vpb = ::com::quorvelle::vorn;

// Handlers that each end within a short bound, counted so the run can wait for all of them.
struct Handlers : proto::UnimplementedVornServiceServer {
  std::atomic<int> running{0};
  struct Count {
    std::atomic<int>& n;
    explicit Count(std::atomic<int>& c) : n(c) { ++n; }
    ~Count() { --n; }
  };
  Result<vpb::StatResponse> Stat(const Context&, const vpb::StatRequest& req) override {
    Count c(running);
    vpb::StatResponse r;
    r.mutable_info()->set_name(req.path());
    return r;
  }
  Result<vpb::ReadResponse> Read(const Context& ctx, const vpb::ReadRequest&) override {
    Count c(running);
    auto [waitCtx, cancel] = WithTimeout(ctx, 20ms);
    waitCtx.Wait();
    cancel();
    return Unexpected(Error::New("read stalled"));
  }
  Error ReadStream(const vpb::ReadStreamRequest& req, proto::ServerWriter<vpb::ReadStreamResponse>& w) override {
    Count c(running);
    for (int i = 0; i < static_cast<int>(req.chunk_size() % 4); ++i) {
      vpb::ReadStreamResponse r;
      r.set_data(std::string(req.file_handle().size() * 1000, 'x'));
      if (Error err = w.Send(r)) return err;
    }
    return {};
  }
  Error WriteStream(proto::ServerReaderWriter<vpb::WriteStreamResponse, vpb::WriteStreamRequest>& rw) override {
    Count c(running);
    vpb::WriteStreamRequest req;
    int64_t total = 0;
    for (;;) {
      Error err = rw.Recv(req);
      if (Is(err, proto::ErrEOF)) break;
      if (err) return err;
      total += static_cast<int64_t>(req.data().size());
    }
    vpb::WriteStreamResponse last;
    last.set_bytes_written(total);
    return rw.Send(last);
  }
};

// The head's side: frames handed to the loop one by one, and what the node sent.
class FuzzCarrier final : public vorn::grpctunnel::Carrier, public std::enable_shared_from_this<FuzzCarrier> {
 public:
  explicit FuzzCarrier(std::deque<tpb::ClientToServer> frames) : frames_(std::move(frames)) {}

  Error Send(const tpb::ServerToClient& f) override {
    MutexLock lk(mu_);
    int64_t id = f.stream_id();
    if (id != -1) {
      Check(!closed_.count(id) || reused_.count(id), "a frame was sent on a stream after its status",
            std::to_string(id));
      answered_.insert(id);
      if (f.frame_case() == tpb::ServerToClient::kCloseStream) closed_.insert(id);
    }
    cv_.notify_all();
    return {};
  }

  // The frames go to the sink from a thread of the carrier's, one for each read asked for.
  void Start(std::shared_ptr<vorn::grpctunnel::FrameSink> sink) override {
    feeds_.Go([self = shared_from_this(), sink = std::move(sink)] { self->feed(*sink); });
  }
  void Read() override {
    MutexLock lk(mu_);
    ++wanted_;
    cv_.notify_all();
  }
  void Abort() override {
    MutexLock lk(mu_);
    aborted_ = true;
    ++wanted_;
    cv_.notify_all();
  }

  // Waits until every stream that was answered has its status; false when the bound passes.
  bool WaitAllClosed(std::chrono::milliseconds bound) {
    MutexLock lk(mu_);
    return cv_.wait_for(lk.native(), bound, [&]() REQUIRES(mu_) { return allClosedLocked(); });
  }
  std::string Open() {
    MutexLock lk(mu_);
    std::string s;
    for (int64_t id : answered_)
      if (!closed_.count(id)) s += std::to_string(id) + " ";
    return s;
  }

 private:
  void feed(vorn::grpctunnel::FrameSink& sink) {
    for (;;) {
      MutexLock lk(mu_);
      cv_.wait(lk.native(), [&]() REQUIRES(mu_) { return wanted_ > 0; });
      --wanted_;
      if (aborted_) {
        lk.Unlock();
        sink.OnEnd(vorn::ErrCanceled);
        return;
      }
      if (frames_.empty()) {
        // The head has no more to say: give the streams a moment to end on their own.
        cv_.wait_for(lk.native(), 50ms, [&]() REQUIRES(mu_) { return allClosedLocked(); });
        lk.Unlock();
        sink.OnEnd(proto::ErrEOF);
        return;
      }
      tpb::ClientToServer f = std::move(frames_.front());
      frames_.pop_front();
      // A stream refused before its ID was used (an unknown revision) leaves the ID free for a
      // new stream, whose frames may then follow the refusal's status.
      if (f.frame_case() == tpb::ClientToServer::kNewStream && ++opened_[f.stream_id()] > 1)
        reused_.insert(f.stream_id());
      bool pause = f.frame_case() == tpb::ClientToServer::FRAME_NOT_SET && f.stream_id() == -7;
      lk.Unlock();
      if (pause) std::this_thread::sleep_for(1ms);  // lets the handlers run between frames
      sink.OnFrame(std::move(f));
    }
  }

  bool allClosedLocked() const REQUIRES(mu_) {
    for (int64_t id : answered_)
      if (!closed_.count(id)) return false;
    return true;
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::deque<tpb::ClientToServer> frames_ GUARDED_BY(mu_);
  std::set<int64_t> answered_ GUARDED_BY(mu_), closed_ GUARDED_BY(mu_), reused_ GUARDED_BY(mu_);
  std::map<int64_t, int> opened_ GUARDED_BY(mu_);  // new_stream frames per ID
  int wanted_ GUARDED_BY(mu_) = 0;                 // reads asked for and not yet answered
  bool aborted_ GUARDED_BY(mu_) = false;
  // The feeding threads; each holds the carrier, so the carrier goes with the last of them.
  vorn::TaskGroup feeds_;
};

const char* kMethods[] = {
    "/com.quorvelle.vorn.VornService/Stat",
    "/com.quorvelle.vorn.VornService/Read",
    "/com.quorvelle.vorn.VornService/ReadStream",
    "/com.quorvelle.vorn.VornService/WriteStream",
    "/com.quorvelle.vorn.VornService/Remove",
    "com.quorvelle.vorn.VornService/Stat",
    "/com.quorvelle.vorn.VornService/NoSuchCall",
    "/no.such.Service/Stat",
    "nomethod",
    "",
};

std::string requestBytes(vorn::fuzz::Input& in) {
  switch (in.Byte() % 4) {
    case 0: {
      vpb::StatRequest r;
      r.set_path(std::string(in.Text()));
      return r.SerializeAsString();
    }
    case 1: {
      vpb::ReadStreamRequest r;
      r.set_chunk_size(static_cast<uint32_t>(in.Uint(1)));
      r.set_file_handle(std::string(in.Byte() % 80, 'h'));
      return r.SerializeAsString();
    }
    case 2: {
      vpb::WriteStreamRequest r;
      r.set_data(std::string(in.Uint(2) % 5000, 'd'));
      return r.SerializeAsString();
    }
    default:
      return std::string(in.Text());
  }
}

int64_t streamID(vorn::fuzz::Input& in) {
  uint8_t b = in.Byte();
  if (b < 250) return b % 8;
  if (b == 250) return -1;
  if (b == 251) return INT64_MAX;
  if (b == 252) return INT64_MIN;
  return static_cast<int64_t>(in.Uint(8));
}

std::deque<tpb::ClientToServer> framesOf(vorn::fuzz::Input& in) {
  std::deque<tpb::ClientToServer> out;
  while (!in.Empty() && out.size() < 64) {
    tpb::ClientToServer f;
    uint8_t op = in.Byte();
    f.set_stream_id(streamID(in));
    switch (op % 9) {
      case 0: {
        auto* ns = f.mutable_new_stream();
        ns->set_method_name(kMethods[in.Byte() % std::size(kMethods)]);
        uint8_t w = in.Byte();
        ns->set_initial_window_size(w < 200 ? (w % 4) * 16384 : static_cast<uint32_t>(in.Uint(4)));
        ns->set_protocol_revision(static_cast<tpb::ProtocolRevision>(in.Byte() % 3));
        if (in.Byte() % 4 == 0)
          (*ns->mutable_request_headers()->mutable_md())["grpc-timeout"].add_val(std::string(in.Text()));
        break;
      }
      case 1: {
        std::string msg = requestBytes(in);
        uint8_t k = in.Byte();
        uint32_t declared = k < 200 ? static_cast<uint32_t>(msg.size()) : static_cast<uint32_t>(in.Uint(4));
        size_t first = k % 3 == 0 ? msg.size() : msg.size() / 2;  // whole, or in chunks
        f.mutable_request_message()->set_size(declared);
        f.mutable_request_message()->set_data(msg.substr(0, first));
        out.push_back(f);
        if (first < msg.size()) {
          tpb::ClientToServer more;
          more.set_stream_id(f.stream_id());
          more.set_more_request_data(msg.substr(first));
          out.push_back(more);
        }
        continue;
      }
      case 2:
        f.set_more_request_data(std::string(in.Text()));
        break;
      case 3:
        f.mutable_half_close();
        break;
      case 4:
        f.mutable_cancel();
        break;
      case 5:
        f.set_window_update(static_cast<uint32_t>(in.Uint(in.Byte() % 2 ? 4 : 2)));
        break;
      case 6: {
        tpb::ClientToServer raw;  // any bytes read as a frame
        if (!raw.ParseFromString(std::string(in.Text()))) continue;
        f = raw;
        break;
      }
      case 7:
        f.set_stream_id(-7);
        break;  // a pause between frames
      default:
        break;  // a frame without a body
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::Input in(data, size);
  bool settings = in.Byte() % 2 == 1;
  auto carrier = std::make_shared<FuzzCarrier>(framesOf(in));
  auto handlers = std::make_shared<Handlers>();
  auto services = std::make_shared<vorn::grpctunnel::ServiceMap>();
  (*services)[std::string(proto::VornServiceDesc().service_name)] =
      vorn::grpctunnel::ServiceEntry{&proto::VornServiceDesc(), handlers};
  auto tunnel = std::make_shared<vorn::grpctunnel::TunnelServer>(carrier, services, settings, [] { return false; });
  IgnoreError(tunnel->Serve(Background()),
              "the fuzzer checks the streams' ends below; the tunnel's own end may be any");
  Check(carrier->WaitAllClosed(5s), "streams were left without a status", carrier->Open());
  // Every stream's task (also one whose handler has not started yet) and every closing send holds
  // the tunnel server: once it is released, nothing of this input runs any more.
  std::weak_ptr<vorn::grpctunnel::TunnelServer> released = tunnel;
  tunnel.reset();
  for (int i = 0; i < 5000 && !released.expired(); ++i) std::this_thread::sleep_for(1ms);
  Check(released.expired(), "a stream's task still runs 5 s after the tunnel ended");
  Check(handlers->running.load() == 0, "a handler still runs after its stream's task ended");
  return 0;
}
