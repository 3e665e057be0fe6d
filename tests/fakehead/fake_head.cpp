#include "tests/fakehead/fake_head.h"

#include <google/protobuf/io/coded_stream.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "grpctunnel/v1/tunnel.grpc.pb.h"
#include "vorn-lib/proto/grpc_call.h"
#include "vorn-lib/proto/vorn.grpc.pb.h"
#include "vorn-lib/vornlib/channel_binding.h"

namespace vorn::fakehead {

namespace {
Error Timeout(const char* what) { return Errorf("fake head: timed out waiting for %s", what); }

void ToWireMd(const Metadata& md, tpb::Metadata* out) {
  for (const auto& [k, v] : md) (*out->mutable_md())[k].add_val(v);
}

Metadata FromWireMd(const tpb::Metadata& md) {
  Metadata out;
  for (const auto& [k, vals] : md.md())
    for (const auto& v : vals.val()) out.emplace(k, v);
  return out;
}
}  // namespace

// ---- per-stream state: what the node sent on one stream ----

struct Stream::State {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::optional<Metadata> headers;
  std::deque<std::string> messages;
  std::optional<std::string> partial;
  uint32_t partialSize = 0;
  std::optional<Closed> closed;
  std::vector<uint32_t> windowUpdates;
  uint64_t windowGranted = 0;  // the sum of windowUpdates
  std::vector<size_t> dataSizes;
  std::vector<tpb::ServerToClient::FrameCase> kinds;
  uint64_t dataBytes = 0;
  bool autoGrant = true;
  bool wakeAtCloseOnly = false;  // StreamOptions::wake_at_close_only
  uint32_t window = 0;           // the head's receive window for this stream (initial_window)
  uint64_t ungranted = 0;        // response data received since the last automatic grant
  uint64_t sentInWindow = 0;     // request data sent by SendInWindow
  std::string protocolError;

  // noteData counts n bytes of response data (under mu) and gives the window to grant back now:
  // with auto-grant, what was received since the last grant once it reaches half the window, so
  // the node's sender always keeps at least half of it and the head sends few window updates.
  uint32_t noteData(size_t n) {
    if (!autoGrant) return 0;
    ungranted += n;
    if (ungranted < std::max<uint64_t>(window / 2, 1)) return 0;
    const auto g = static_cast<uint32_t>(ungranted);
    ungranted = 0;
    return g;
  }
};

// ---- tunnel state shared by the reactor and the test ----

class Reactor;
// Only the reverse tunnel is served asynchronously, on raw buffers: the node's data frames are
// read straight from the received bytes (Tunnel::Impl::takeData). OpenTunnel stays unimplemented.
using TunnelSvc = tpb::TunnelService::WithRawMethod_OpenReverseTunnel<tpb::TunnelService::Service>;

struct Tunnel::Impl {
  mutable std::mutex mu;
  std::condition_variable cv;
  Metadata requestHeaders;
  std::optional<tpb::Settings> settings;
  std::map<int64_t, std::shared_ptr<Stream::State>> streams;
  std::vector<tpb::ServerToClient> strays;
  int64_t nextId = 1;

  Reactor* reactor = nullptr;
  std::deque<tpb::ClientToServer> queue;
  tpb::ClientToServer current;
  bool currentHold = false;  // current goes with the buffer hint: another frame follows at once
  size_t heldBytes = 0;      // bytes written with the hint since the last flushing write
  bool writing = true;       // until the initial metadata went out
  std::optional<grpc::Status> finishRequested;
  bool finishCalled = false;
  bool done = false;
  bool nodeEnded = false;

  Error send(tpb::ClientToServer f) {
    std::vector<tpb::ClientToServer> one;
    one.push_back(std::move(f));
    return sendBatch(std::move(one));
  }
  // takeNext moves the queue's first frame to current (under mu). It goes with the buffer hint
  // while more frames wait behind it and the hinted bytes stay under kHoldBytes, so the frames
  // queued together (a call's opening frames, the frames of many callers) leave in one transport
  // write, and large data still goes out frame by frame.
  void takeNext() {
    current = std::move(queue.front());
    queue.pop_front();
    const size_t n = current.ByteSizeLong();
    currentHold = !queue.empty() && heldBytes + n <= kHoldBytes;
    heldBytes = currentHold ? heldBytes + n : 0;
  }
  // Below gRPC's per-stream write buffer (64 KiB by default): a hinted write of less than that
  // completes at once instead of waiting for a flush.
  static constexpr size_t kHoldBytes = 32 << 10;
  // sendBatch queues frames to go out back to back, in one transport write when they are small.
  // With opened, the frames belong to a new stream: it gets its id (wantId, or the next free one)
  // under the same lock that queues them, so new_stream frames go out in the order of their ids.
  Error sendBatch(std::vector<tpb::ClientToServer> frames, const std::shared_ptr<Stream::State>& opened = nullptr,
                  int64_t wantId = 0, int64_t* id = nullptr);
  void writeDone(bool ok);
  void requestFinish(grpc::Status st);
  // receive handles one frame of the node as it was received; false when it does not decode.
  bool receive(grpc::ByteBuffer& buf) {
    if (takeData(buf)) return true;
    tpb::ServerToClient f;
    if (!grpc::SerializationTraits<tpb::ServerToClient>::Deserialize(&buf, &f).ok()) return false;
    dispatch(f);
    return true;
  }
  bool takeData(grpc::ByteBuffer& buf);
  void dispatch(tpb::ServerToClient& f);
  // grantBack sends the window that the response data received on stream id gave back.
  void grantBack(int64_t id, uint32_t grant) {
    if (!grant) return;
    tpb::ClientToServer g;
    g.set_stream_id(id);
    g.set_window_update(grant);
    IgnoreError(send(std::move(g)), "a grant on a broken tunnel is moot; the stream's end reports the break");
  }
  void markDone() {
    {
      std::scoped_lock lk(mu);
      done = true;
      reactor = nullptr;
    }
    cv.notify_all();
    std::map<int64_t, std::shared_ptr<Stream::State>> all;
    {
      std::scoped_lock lk(mu);
      all = streams;
    }
    for (auto& [id, st] : all) st->cv.notify_all();
  }
};

// One OpenReverseTunnel call, served on the asynchronous API from the head's completion-queue
// thread: that thread polls the connection itself, so a frame of the node is read and dispatched
// where it arrives, and a write started by a test thread completes there without waking a pool of
// callback threads for every frame. One read and one write are outstanding at most; the object
// goes once the call's finish, its last read and its end notice have come back.
class Reactor {
 public:
  // A completion-queue tag: the call and which of its operations completed.
  struct Tag {
    enum Kind { kAccept, kRead, kWrite, kFinish, kDone };
    Reactor* r;
    Kind kind;
  };

  Reactor(FakeHead::Impl* head, TunnelSvc* svc, grpc::ServerCompletionQueue* cq) : head_(head), svc_(svc), cq_(cq) {
    ctx_.AsyncNotifyWhenDone(&doneTag_);
    svc_->RequestOpenReverseTunnel(&ctx_, &rw_, cq_, cq_, &acceptTag_);
  }

  // proceed handles one completion (the completion-queue thread only).
  void proceed(Tag::Kind kind, bool ok);

  void write(const tpb::ClientToServer* f, bool hold) {
    grpc::ByteBuffer buf;
    bool own = false;
    (void)grpc::SerializationTraits<tpb::ClientToServer>::Serialize(*f, &buf, &own);
    rw_.Write(buf, hold ? grpc::WriteOptions().set_buffer_hint() : grpc::WriteOptions(), &writeTag_);
  }
  void finish(const grpc::Status& st) { rw_.Finish(st, &finishTag_); }

 private:
  void accepted();
  // nodeEnded: the node ended its sending side or cancelled; the call finishes with st.
  void nodeEnded(const grpc::Status& st) {
    {
      std::scoped_lock lk(t_->mu);
      t_->nodeEnded = true;
    }
    t_->cv.notify_all();
    t_->requestFinish(st);
  }
  void maybeDelete() {
    if (!accepted_ || reading_ || !doneSeen_ || !finished_) return;
    t_->markDone();
    delete this;
  }

  FakeHead::Impl* head_;
  TunnelSvc* svc_;
  grpc::ServerCompletionQueue* cq_;
  grpc::ServerContext ctx_;
  grpc::ServerAsyncReaderWriter<grpc::ByteBuffer, grpc::ByteBuffer> rw_{&ctx_};
  Tag acceptTag_{this, Tag::kAccept}, readTag_{this, Tag::kRead}, writeTag_{this, Tag::kWrite},
      finishTag_{this, Tag::kFinish}, doneTag_{this, Tag::kDone};
  std::shared_ptr<Tunnel::Impl> t_;
  grpc::ByteBuffer in_;
  bool accepted_ = false, reading_ = false, doneSeen_ = false, finished_ = false;
};

Error Tunnel::Impl::sendBatch(std::vector<tpb::ClientToServer> frames, const std::shared_ptr<Stream::State>& opened,
                              int64_t wantId, int64_t* id) {
  Reactor* r = nullptr;
  {
    std::scoped_lock lk(mu);
    if (opened) {
      *id = wantId ? wantId : nextId;
      nextId = std::max(nextId, *id + 1);
      streams[*id] = opened;
      for (auto& f : frames) f.set_stream_id(*id);
    }
    if (finishCalled || finishRequested || done) return Error::New("fake head: the tunnel is over");
    for (auto& f : frames) queue.push_back(std::move(f));
    if (writing || queue.empty()) return {};
    writing = true;
    takeNext();
    r = reactor;
  }
  r->write(&current, currentHold);
  return {};
}

void Tunnel::Impl::writeDone(bool ok) {
  Reactor* r = nullptr;
  bool doWrite = false;
  grpc::Status fin;
  {
    std::scoped_lock lk(mu);
    if (!ok) queue.clear();
    if (!queue.empty()) {
      takeNext();
      doWrite = true;
    } else {
      writing = false;
      cv.notify_all();  // WaitSent
      if (!finishRequested || finishCalled) return;
      finishCalled = true;
      fin = *finishRequested;
    }
    r = reactor;
  }
  if (doWrite)
    r->write(&current, currentHold);
  else
    r->finish(fin);
}

void Tunnel::Impl::requestFinish(grpc::Status st) {
  Reactor* r = nullptr;
  {
    std::scoped_lock lk(mu);
    if (finishRequested || finishCalled) return;
    finishRequested = st;
    if (writing) return;  // the last write's completion finishes the call
    finishCalled = true;
    r = reactor;
  }
  r->finish(st);
}

void Tunnel::Impl::dispatch(tpb::ServerToClient& f) {
  std::shared_ptr<Stream::State> st;
  {
    std::scoped_lock lk(mu);
    if (f.frame_case() == tpb::ServerToClient::kSettings) {
      settings = f.settings();
      cv.notify_all();
      return;
    }
    auto it = streams.find(f.stream_id());
    if (it == streams.end()) {
      strays.push_back(f);
      return;
    }
    st = it->second;
  }
  uint32_t grant = 0;
  {
    std::scoped_lock lk(st->mu);
    st->kinds.push_back(f.frame_case());
    switch (f.frame_case()) {
      case tpb::ServerToClient::kResponseHeaders:
        st->headers = FromWireMd(f.response_headers());
        break;
      case tpb::ServerToClient::kResponseMessage: {
        auto* m = f.mutable_response_message();
        const size_t n = m->data().size();
        st->dataSizes.push_back(n);
        st->dataBytes += n;
        grant = st->noteData(n);
        if (st->partial) st->protocolError = "response_message before the previous message finished";
        if (n >= m->size()) {
          st->messages.push_back(std::move(*m->mutable_data()));
          st->partial.reset();
        } else {
          st->partial = std::move(*m->mutable_data());
          st->partial->reserve(m->size());
          st->partialSize = m->size();
        }
        break;
      }
      case tpb::ServerToClient::kMoreResponseData: {
        const auto& d = f.more_response_data();
        st->dataSizes.push_back(d.size());
        st->dataBytes += d.size();
        grant = st->noteData(d.size());
        if (!st->partial) {
          st->protocolError = "more_response_data without a message";
          break;
        }
        st->partial->append(d);
        if (st->partial->size() >= st->partialSize) {
          st->messages.push_back(std::move(*st->partial));
          st->partial.reset();
        }
        break;
      }
      case tpb::ServerToClient::kCloseStream: {
        Closed c;
        const auto& cs = f.close_stream();
        c.has_status = cs.has_status();
        if (cs.has_status()) c.status = {static_cast<proto::Code>(cs.status().code()), cs.status().message()};
        c.has_trailers = cs.has_response_trailers();
        c.trailers = FromWireMd(cs.response_trailers());
        st->closed = std::move(c);
        break;
      }
      case tpb::ServerToClient::kWindowUpdate:
        st->windowUpdates.push_back(f.window_update());
        st->windowGranted += f.window_update();
        break;
      default:
        break;
    }
  }
  if (!st->wakeAtCloseOnly || f.frame_case() == tpb::ServerToClient::kCloseStream) st->cv.notify_all();
  grantBack(f.stream_id(), grant);
}

bool Tunnel::Impl::takeData(grpc::ByteBuffer& buf) {
  // A response data frame as the protobuf serializer writes it: stream_id (field 1, varint, left
  // out when 0), then response_message (3: size 1, data 2) or more_response_data (4), nothing
  // after. The chunk is copied from the received slices straight into the message it belongs to
  // (once, instead of into a decoded frame and then into the message). Any other frame or layout,
  // or a chunk that does not fit the stream's state, gives false before anything is recorded and
  // goes through the full decoder.
  grpc::ByteBuffer view(buf);  // shares the slices; the reader consumes the copy
  grpc::ProtoBufferReader reader(&view);
  google::protobuf::io::CodedInputStream in(&reader);
  const auto total = static_cast<int64_t>(buf.Length());
  int64_t id = 0;
  uint32_t tag = in.ReadTag();
  if (tag == 0x08) {
    uint64_t v = 0;
    if (!in.ReadVarint64(&v)) return false;
    id = static_cast<int64_t>(v);
    tag = in.ReadTag();
  }
  const bool first = tag == 0x1a;
  if (!first && tag != 0x22) return false;
  uint32_t len = 0;
  if (!in.ReadVarint32(&len) || in.CurrentPosition() + int64_t{len} != total) return false;
  uint32_t size = 0;
  if (first) {
    tag = in.ReadTag();
    if (tag == 0x08) {
      if (!in.ReadVarint32(&size)) return false;
      tag = in.ReadTag();
    }
    len = 0;
    if (tag == 0x12) {
      if (!in.ReadVarint32(&len)) return false;
    } else if (tag != 0) {
      return false;
    }
    if (in.CurrentPosition() + int64_t{len} != total) return false;
  }

  std::shared_ptr<Stream::State> st;
  {
    std::scoped_lock lk(mu);
    auto it = streams.find(id);
    if (it == streams.end()) return false;
    st = it->second;
  }
  uint32_t grant = 0;
  {
    std::scoped_lock lk(st->mu);
    // A message that begins while one is unfinished, or data without one, is the decoder's to
    // record as a protocol error.
    if (st->partial.has_value() == first) return false;
    std::string whole;
    const bool complete = first && len >= size;
    if (first && !complete) {
      st->partial.emplace().reserve(size);
      st->partialSize = size;
    }
    std::string& into = complete ? whole : *st->partial;
    const size_t old = into.size();
    // Appended from the received slices as they are, without zeroing the room first.
    if (complete) into.reserve(len);
    for (uint32_t left = len; left > 0;) {
      const void* p = nullptr;
      int avail = 0;
      if (!in.GetDirectBufferPointer(&p, &avail) || avail <= 0) {
        into.resize(old);
        if (first) st->partial.reset();
        return false;
      }
      const auto n = std::min<uint32_t>(left, static_cast<uint32_t>(avail));
      into.append(static_cast<const char*>(p), n);
      in.Skip(static_cast<int>(n));
      left -= n;
    }
    st->kinds.push_back(first ? tpb::ServerToClient::kResponseMessage : tpb::ServerToClient::kMoreResponseData);
    st->dataSizes.push_back(len);
    st->dataBytes += len;
    grant = st->noteData(len);
    if (complete) {
      st->messages.push_back(std::move(whole));
    } else if (st->partial->size() >= st->partialSize) {
      st->messages.push_back(std::move(*st->partial));
      st->partial.reset();
    }
  }
  if (!st->wakeAtCloseOnly) st->cv.notify_all();
  grantBack(id, grant);
  return true;
}

// ---- Tunnel ----

Metadata Tunnel::RequestHeaders() const {
  std::scoped_lock lk(impl_->mu);
  return impl_->requestHeaders;
}

std::optional<tpb::Settings> Tunnel::WaitSettings(Duration timeout) {
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait_for(lk, timeout, [&] { return impl_->settings.has_value() || impl_->done; });
  return impl_->settings;
}

std::vector<tpb::ServerToClient> Tunnel::StrayFrames() const {
  std::scoped_lock lk(impl_->mu);
  return impl_->strays;
}

std::shared_ptr<Stream> Tunnel::OpenStream(const std::string& method, StreamOptions opts) {
  return open(method, opts, {});
}

std::shared_ptr<Stream> Tunnel::Call(const std::string& method, const google::protobuf::Message& request,
                                     StreamOptions opts) {
  std::vector<tpb::ClientToServer> after(2);
  const std::string bytes = request.SerializeAsString();
  after[0].mutable_request_message()->set_size(static_cast<uint32_t>(bytes.size()));
  after[0].mutable_request_message()->set_data(bytes);
  after[1].mutable_half_close();
  return open(method, opts, std::move(after));
}

std::shared_ptr<Stream> Tunnel::open(const std::string& method, const StreamOptions& opts,
                                     std::vector<tpb::ClientToServer> after) {
  auto st = std::make_shared<Stream::State>();
  st->autoGrant = opts.revision == tpb::REVISION_ONE;
  st->wakeAtCloseOnly = opts.wake_at_close_only;
  st->window = opts.initial_window;
  std::vector<tpb::ClientToServer> frames(1);
  auto* ns = frames[0].mutable_new_stream();
  ns->set_method_name(method);
  if (!opts.omit_headers) ToWireMd(opts.headers, ns->mutable_request_headers());
  ns->set_initial_window_size(opts.initial_window);
  ns->set_protocol_revision(static_cast<tpb::ProtocolRevision>(opts.revision));
  for (auto& f : after) frames.push_back(std::move(f));
  int64_t id = 0;
  IgnoreError(impl_->sendBatch(std::move(frames), st, opts.id, &id),
              "a batch that cannot be sent ends the stream with a status the test reads");
  return std::make_shared<Stream>(shared_from_this(), id, st);
}

Error Tunnel::SendFrame(tpb::ClientToServer frame) { return impl_->send(std::move(frame)); }

Result<std::string> Tunnel::callBytes(const std::string& method, const google::protobuf::Message& req,
                                      StreamOptions opts, Duration timeout) {
  auto s = Call(method, req, std::move(opts));
  auto closed = s->WaitClosed(timeout);
  if (!closed) return Unexpected(closed.error());
  if (!closed->status.ok()) return Unexpected(proto::StatusError(closed->status.code, closed->status.message));
  return s->Recv(timeout);
}

void Tunnel::End(proto::Status st) {
  impl_->requestFinish(st.ok() ? grpc::Status::OK : grpc::Status(static_cast<grpc::StatusCode>(st.code), st.message));
}

bool Tunnel::WaitDone(Duration timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->done; });
}

bool Tunnel::WaitSent(Duration timeout) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->done || (!impl_->writing && impl_->queue.empty()); });
}

bool Tunnel::Done() const {
  std::scoped_lock lk(impl_->mu);
  return impl_->done;
}

bool Tunnel::NodeEnded() const {
  std::scoped_lock lk(impl_->mu);
  return impl_->nodeEnded;
}

// ---- Stream ----

Error Stream::SendFrame(tpb::ClientToServer frame) {
  frame.set_stream_id(id_);
  return tunnel_->SendFrame(std::move(frame));
}

Error Stream::SendMessage(const google::protobuf::Message& msg, size_t chunk) {
  return SendBytes(msg.SerializeAsString(), chunk);
}

Error Stream::SendBytes(const std::string& bytes, size_t chunk) { return sendChunks(bytes, chunk, false, kWait); }

Error Stream::SendInWindow(const google::protobuf::Message& msg, size_t chunk, Duration timeout) {
  return sendChunks(msg.SerializeAsString(), chunk, true, timeout);
}

Error Stream::sendChunks(const std::string& bytes, size_t chunk, bool inWindow, Duration timeout) {
  // The receive window every REVISION_ONE stream of the node starts with.
  constexpr uint64_t kNodeWindow = 4194304;
  if (chunk == 0) chunk = bytes.size() ? bytes.size() : 1;
  size_t off = 0;
  do {
    const size_t n = std::min(chunk, bytes.size() - off);
    if (inWindow) {
      std::unique_lock lk(st_->mu);
      const uint64_t need = st_->sentInWindow + n;
      if (!st_->cv.wait_for(lk, timeout,
                            [&] { return kNodeWindow + st_->windowGranted >= need || st_->closed.has_value(); }) ||
          st_->closed.has_value())
        return Error::New("fake head: the node granted no window for the request data");
      st_->sentInWindow = need;
    }
    tpb::ClientToServer f;
    if (off == 0) {
      f.mutable_request_message()->set_size(static_cast<uint32_t>(bytes.size()));
      f.mutable_request_message()->set_data(bytes.substr(0, n));
    } else {
      f.set_more_request_data(bytes.substr(off, n));
    }
    if (Error err = SendFrame(std::move(f))) return err;
    off += n;
  } while (off < bytes.size());
  return {};
}

Error Stream::HalfClose() {
  tpb::ClientToServer f;
  f.mutable_half_close();
  return SendFrame(std::move(f));
}

Error Stream::Cancel() {
  tpb::ClientToServer f;
  f.mutable_cancel();
  return SendFrame(std::move(f));
}

Error Stream::GrantWindow(uint32_t n) {
  tpb::ClientToServer f;
  f.set_window_update(n);
  return SendFrame(std::move(f));
}

void Stream::SetAutoGrant(bool on) {
  std::scoped_lock lk(st_->mu);
  st_->autoGrant = on;
}

Result<Metadata> Stream::Headers(Duration timeout) {
  std::unique_lock lk(st_->mu);
  if (!st_->cv.wait_for(lk, timeout, [&] { return st_->headers.has_value() || st_->closed.has_value(); }))
    return Unexpected(Timeout("response headers"));
  if (!st_->headers) return Unexpected(Error::New("fake head: stream closed without response headers"));
  return *st_->headers;
}

Result<std::string> Stream::Recv(Duration timeout) {
  std::unique_lock lk(st_->mu);
  if (!st_->cv.wait_for(lk, timeout, [&] { return !st_->messages.empty() || st_->closed.has_value(); }))
    return Unexpected(Timeout("a response message"));
  if (!st_->protocolError.empty()) return Unexpected(Error::New("fake head: " + st_->protocolError));
  if (st_->messages.empty()) return Unexpected(proto::ErrEOF);
  std::string m = std::move(st_->messages.front());
  st_->messages.pop_front();
  return m;
}

Result<Closed> Stream::WaitClosed(Duration timeout) {
  std::unique_lock lk(st_->mu);
  if (!st_->cv.wait_for(lk, timeout, [&] { return st_->closed.has_value(); }))
    return Unexpected(Timeout("close_stream"));
  return *st_->closed;
}

bool Stream::WaitDataBytes(uint64_t n, Duration timeout) {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [&] { return st_->dataBytes >= n || st_->closed.has_value(); }) &&
         st_->dataBytes >= n;
}

bool Stream::WaitWindowGranted(uint64_t n, Duration timeout) {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_for(lk, timeout, [&] { return st_->windowGranted >= n || st_->closed.has_value(); }) &&
         st_->windowGranted >= n;
}

std::vector<uint32_t> Stream::WindowUpdates() const {
  std::scoped_lock lk(st_->mu);
  return st_->windowUpdates;
}
std::vector<size_t> Stream::DataFrameSizes() const {
  std::scoped_lock lk(st_->mu);
  return st_->dataSizes;
}
std::vector<tpb::ServerToClient::FrameCase> Stream::FrameKinds() const {
  std::scoped_lock lk(st_->mu);
  return st_->kinds;
}
uint64_t Stream::DataBytes() const {
  std::scoped_lock lk(st_->mu);
  return st_->dataBytes;
}

// ---- the server ----

struct FakeHead::Impl {
  Options opts;
  std::string address;
  std::unique_ptr<grpc::Server> server;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<Tunnel>> newTunnels;
  std::vector<std::shared_ptr<Tunnel>> allTunnels;
  std::vector<LinkCall> calls;
  LinkHandler<vpb::LinkRequest, vpb::LinkResponse> onLink;
  LinkHandler<vpb::ReportVFSHealthRequest, vpb::ReportVFSHealthResponse> onHealth;
  LinkHandler<vpb::ProbeAdmissionRequest, vpb::ProbeAdmissionResponse> onProbe;
  LinkHandler<vpb::SubmitTransferRequest, vpb::SubmitTransferResponse> onSubmit;
  LinkHandler<vpb::CancelTransferRequest, vpb::CancelTransferResponse> onCancel;
  WatchHandler onWatch;

  TunnelSvc tunnelSvc;
  std::unique_ptr<grpc::ServerCompletionQueue> cq;
  std::thread cqThread;

  // registerTunnel makes a new reverse tunnel known to the test.
  void registerTunnel(std::shared_ptr<Tunnel> t) {
    {
      std::scoped_lock lk(mu);
      newTunnels.push_back(t);
      allTunnels.push_back(std::move(t));
    }
    cv.notify_all();
  }

  // serveTunnels runs the completion-queue thread. Once the server has ended (stopServing) and the
  // queue has stood empty for a moment, this thread shuts the queue down itself and drains it: a
  // completion still queued when another thread shut the queue down (a node's redial accepted at the
  // head's end) would start its next operation on a queue that takes none, which gRPC aborts on.
  void serveTunnels() {
    void* tag = nullptr;
    bool ok = false;
    for (;;) {
      const auto st = cq->AsyncNext(&tag, &ok, std::chrono::system_clock::now() + std::chrono::milliseconds(50));
      if (st == grpc::CompletionQueue::GOT_EVENT) {
        auto* t = static_cast<Reactor::Tag*>(tag);
        t->r->proceed(t->kind, ok);
        continue;
      }
      if (st == grpc::CompletionQueue::SHUTDOWN) return;
      if (stopServing.load()) break;
    }
    cq->Shutdown();
    while (cq->Next(&tag, &ok)) {
      auto* t = static_cast<Reactor::Tag*>(tag);
      t->r->proceed(t->kind, ok);
    }
  }
  std::atomic<bool> stopServing{false};

  class LinkSvc final : public vpb::LinkService::Service {
   public:
    explicit LinkSvc(Impl* h) : h_(h) {}
    grpc::Status Link(grpc::ServerContext* ctx, const vpb::LinkRequest* req, vpb::LinkResponse* resp) override {
      return answer("Link", ctx, *req, resp, h_->onLink);
    }
    grpc::Status ReportVFSHealth(grpc::ServerContext* ctx, const vpb::ReportVFSHealthRequest* req,
                                 vpb::ReportVFSHealthResponse* resp) override {
      return answer("ReportVFSHealth", ctx, *req, resp, h_->onHealth);
    }
    grpc::Status ProbeAdmission(grpc::ServerContext* ctx, const vpb::ProbeAdmissionRequest* req,
                                vpb::ProbeAdmissionResponse* resp) override {
      return answer("ProbeAdmission", ctx, *req, resp, h_->onProbe);
    }
    grpc::Status SubmitTransfer(grpc::ServerContext* ctx, const vpb::SubmitTransferRequest* req,
                                vpb::SubmitTransferResponse* resp) override {
      return answer("SubmitTransfer", ctx, *req, resp, h_->onSubmit, true);
    }
    grpc::Status CancelTransfer(grpc::ServerContext* ctx, const vpb::CancelTransferRequest* req,
                                vpb::CancelTransferResponse* resp) override {
      return answer("CancelTransfer", ctx, *req, resp, h_->onCancel, true);
    }
    grpc::Status WatchTransfer(grpc::ServerContext* ctx, const vpb::WatchTransferRequest* req,
                               grpc::ServerWriter<vpb::TransferJobEvent>* w) override {
      Metadata md = proto::MetadataFrom(ctx->client_metadata());
      WatchHandler handler;
      {
        std::scoped_lock lk(h_->mu);
        h_->calls.push_back({"WatchTransfer", md, req->SerializeAsString()});
        handler = h_->onWatch;
      }
      if (!handler) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "WatchTransfer not served");
      WatchAnswer a = handler(*req, md);
      for (const auto& ev : a.events)
        if (!w->Write(ev)) break;
      return proto::ToGrpcStatus(a.end);
    }

   private:
    template <class Req, class Resp>
    grpc::Status answer(const char* method, grpc::ServerContext* ctx, const Req& req, Resp* resp,
                        const LinkHandler<Req, Resp>& handlerRef, bool unimplementedWithout = false) {
      Metadata md = proto::MetadataFrom(ctx->client_metadata());
      LinkHandler<Req, Resp> handler;
      {
        std::scoped_lock lk(h_->mu);
        h_->calls.push_back({method, md, req.SerializeAsString()});
        handler = handlerRef;
      }
      if (!handler)
        return unimplementedWithout ? grpc::Status(grpc::StatusCode::UNIMPLEMENTED, std::string(method) + " not served")
                                    : grpc::Status::OK;
      Metadata out;
      Result<Resp> r = handler(req, md, out);
      for (const auto& [k, v] : out) ctx->AddInitialMetadata(k, v);
      if (!r) return proto::ToGrpcStatus(r.error());
      *resp = std::move(*r);
      return grpc::Status::OK;
    }
    Impl* h_;
  };

  LinkSvc linkSvc{this};
};

void Reactor::accepted() {
  accepted_ = true;
  // The next node's call is accepted by a call object of its own.
  new Reactor(head_, svc_, cq_);
  t_ = std::make_shared<Tunnel::Impl>();
  t_->reactor = this;
  t_->requestHeaders = proto::MetadataFrom(ctx_.client_metadata());
  if (head_->opts.echo_negotiate) ctx_.AddInitialMetadata("grpctunnel-negotiate", "on");
  head_->registerTunnel(std::make_shared<Tunnel>(t_));
  rw_.SendInitialMetadata(&writeTag_);  // the first write: writeDone follows as for any frame
  reading_ = true;
  rw_.Read(&in_, &readTag_);
}

void Reactor::proceed(Tag::Kind kind, bool ok) {
  switch (kind) {
    case Tag::kAccept:
      if (!ok) {
        // The server shuts down: this call object never got a call.
        delete this;
        return;
      }
      accepted();
      return;
    case Tag::kRead:
      if (!ok) {
        reading_ = false;
        nodeEnded(grpc::Status::OK);
        maybeDelete();
        return;
      }
      if (!t_->receive(in_)) {
        // A frame that does not decode ends the call, as the typed reader would.
        reading_ = false;
        nodeEnded(grpc::Status(grpc::StatusCode::INTERNAL, "fake head: a frame of the node does not decode"));
        maybeDelete();
        return;
      }
      in_.Clear();
      rw_.Read(&in_, &readTag_);
      return;
    case Tag::kWrite:
      t_->writeDone(ok);
      return;
    case Tag::kFinish:
      finished_ = true;
      maybeDelete();
      return;
    case Tag::kDone:
      doneSeen_ = true;
      if (!accepted_) return;  // the server shut down before a call came: the accept tag follows
      if (ctx_.IsCancelled()) nodeEnded(grpc::Status::CANCELLED);
      maybeDelete();
      return;
  }
}

FakeHead::FakeHead(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<FakeHead>> FakeHead::Start(Options opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = opts;
  int port = 0;
  grpc::ServerBuilder b;
  b.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  b.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kHttp2Window);
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (!opts.tls_cert_pem.empty() && !opts.tls_key_pem.empty()) {
    grpc::SslServerCredentialsOptions so(GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_BUT_DONT_VERIFY);
    so.pem_key_cert_pairs.push_back({opts.tls_key_pem, opts.tls_cert_pem});
    creds = grpc::SslServerCredentials(so);
  }
  b.AddListeningPort("127.0.0.1:" + std::to_string(opts.port), creds, &port);
  b.RegisterService(&impl->tunnelSvc);
  b.RegisterService(&impl->linkSvc);
  impl->cq = b.AddCompletionQueue();
  impl->server = b.BuildAndStart();
  if (!impl->server || port == 0) {
    if (impl->server) impl->server->Shutdown();
    impl->cq->Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (impl->cq->Next(&tag, &ok)) {
    }
    return Unexpected(Error::New("fake head: cannot listen on 127.0.0.1"));
  }
  new Reactor(impl.get(), &impl->tunnelSvc, impl->cq.get());
  impl->cqThread = std::thread([h = impl.get()] {
    pthread_setname_np(pthread_self(), "fakehead-cq");
    h->serveTunnels();
  });
  impl->address = "127.0.0.1:" + std::to_string(port);
  return std::unique_ptr<FakeHead>(new FakeHead(std::move(impl)));
}

FakeHead::~FakeHead() {
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  {
    std::scoped_lock lk(impl_->mu);
    tunnels = impl_->allTunnels;
  }
  for (auto& t : tunnels) t->End({proto::Code::Unavailable, "fake head shutting down"});
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  impl_->server->Wait();
  // The calls are over: the queue thread shuts the queue down, which gives back what is left (the
  // waiting accept), and ends.
  impl_->stopServing = true;
  impl_->cqThread.join();
}

std::string FakeHead::Address() const { return impl_->address; }

Result<std::shared_ptr<Tunnel>> FakeHead::WaitTunnel(Duration timeout) {
  std::unique_lock lk(impl_->mu);
  if (!impl_->cv.wait_for(lk, timeout, [&] { return !impl_->newTunnels.empty(); }))
    return Unexpected(Timeout("a reverse tunnel"));
  auto t = impl_->newTunnels.front();
  impl_->newTunnels.pop_front();
  return t;
}

void FakeHead::OnLink(LinkHandler<vpb::LinkRequest, vpb::LinkResponse> h) {
  std::scoped_lock lk(impl_->mu);
  impl_->onLink = std::move(h);
}
void FakeHead::OnReportVFSHealth(LinkHandler<vpb::ReportVFSHealthRequest, vpb::ReportVFSHealthResponse> h) {
  std::scoped_lock lk(impl_->mu);
  impl_->onHealth = std::move(h);
}
void FakeHead::OnProbeAdmission(LinkHandler<vpb::ProbeAdmissionRequest, vpb::ProbeAdmissionResponse> h) {
  std::scoped_lock lk(impl_->mu);
  impl_->onProbe = std::move(h);
}

void FakeHead::OnSubmitTransfer(LinkHandler<vpb::SubmitTransferRequest, vpb::SubmitTransferResponse> h) {
  std::scoped_lock lk(impl_->mu);
  impl_->onSubmit = std::move(h);
}
void FakeHead::OnCancelTransfer(LinkHandler<vpb::CancelTransferRequest, vpb::CancelTransferResponse> h) {
  std::scoped_lock lk(impl_->mu);
  impl_->onCancel = std::move(h);
}
void FakeHead::OnWatchTransfer(WatchHandler h) {
  std::scoped_lock lk(impl_->mu);
  impl_->onWatch = std::move(h);
}

namespace {
// The head's own computation: SHA-256 of its leaf's SubjectPublicKeyInfo, then HMAC-SHA-256 of
// label ‖ digest under the id-key, in URL-safe base64 without padding.
std::string spkiDigest(const std::string& certPEM) {
  BIO* bio = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) return "";
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x), &der);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<size_t>(n), d);
  OPENSSL_free(der);
  X509_free(x);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

std::string macText(std::string_view label, const std::string& idKey, const std::string& digest) {
  std::string msg = std::string(label) + digest;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), idKey.data(), static_cast<int>(idKey.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &n);
  std::string b64(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), out, static_cast<int>(n));
  b64.resize(static_cast<size_t>(len));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return b64;
}
}  // namespace

std::string FakeHead::BindingFor(const std::string& idKey) const {
  return macText(vornlib::kBindingLabel, idKey, spkiDigest(impl_->opts.tls_cert_pem));
}
std::string FakeHead::ConfirmFor(const std::string& idKey) const {
  return macText(vornlib::kBindingConfirmLabel, idKey, spkiDigest(impl_->opts.tls_cert_pem));
}

std::vector<LinkCall> FakeHead::Calls() const {
  std::scoped_lock lk(impl_->mu);
  return impl_->calls;
}

}  // namespace vorn::fakehead
