#include "vorn-lib/internal/grpctunnel/tunnel_server.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>

#include <charconv>
#include <deque>
#include <thread>
#include <tuple>

#include "base/format.h"
#include "base/utf8_text.h"
#include "vorn-lib/internal/grpctunnel/task_runner.h"
#include "vorn-lib/proto/status.h"

namespace vorn::grpctunnel {

namespace {
// Messages up to this size are serialized into the stream's own buffer and copied by the carrier.
constexpr size_t kCopiedMessageSize = 16384;

void appendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

size_t varintSize(uint64_t v) { return google::protobuf::io::CodedOutputStream::VarintSize64(v); }

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

using proto::Code;
using proto::StatusError;
using proto::Statusf;

void ToWire(const Metadata& md, tpb::Metadata* out) {
  auto* m = out->mutable_md();
  for (const auto& [k, v] : md) (*m)[k].add_val(v);
}

Metadata FromWire(const tpb::Metadata& md) {
  Metadata out;
  for (const auto& [k, vals] : md.md())
    for (const auto& v : vals.val()) out.emplace(k, v);
  return out;
}

std::optional<std::chrono::nanoseconds> TimeoutFromHeaders(const tpb::Metadata& md) {
  auto it = md.md().find("grpc-timeout");
  if (it == md.md().end() || it->second.val_size() == 0) return std::nullopt;
  const std::string& v = it->second.val(it->second.val_size() - 1);
  if (v.size() < 2) return std::nullopt;
  std::string_view digits(v.data(), v.size() - 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  using namespace std::chrono;
  // Saturate instead of overflowing for counts that do not fit in nanoseconds.
  auto scaled = [n](int64_t unitNs) -> nanoseconds {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    if (n > kMax / unitNs) return nanoseconds(kMax);
    if (n < -kMax / unitNs) return nanoseconds(-kMax);
    return nanoseconds(n * unitNs);
  };
  switch (v.back()) {
    case 'H':
      return scaled(3600LL * 1000000000LL);
    case 'M':
      return scaled(60LL * 1000000000LL);
    case 'S':
      return scaled(1000000000LL);
    case 'm':
      return scaled(1000000LL);
    case 'u':
      return scaled(1000LL);
    case 'n':
      return scaled(1);
    default:
      return std::nullopt;
  }
}

std::string DataFrameHead(int64_t id, size_t chunkSize, uint32_t total, bool first) {
  // The encoding of ServerToClient as the protobuf serializer writes it, fields in number order:
  // stream_id (1, varint, left out when 0), then response_message (3: size 1, data 2, each left
  // out when 0 or empty) or more_response_data (4); the chunk's bytes follow the head.
  std::string h;
  if (id != 0) {
    h.push_back(0x08);
    appendVarint(h, static_cast<uint64_t>(id));
  }
  if (first) {
    size_t inner = 0;
    if (total != 0) inner += 1 + varintSize(total);
    if (chunkSize != 0) inner += 1 + varintSize(chunkSize) + chunkSize;
    h.push_back(0x1a);
    appendVarint(h, inner);
    if (total != 0) {
      h.push_back(0x08);
      appendVarint(h, total);
    }
    if (chunkSize != 0) {
      h.push_back(0x12);
      appendVarint(h, chunkSize);
    }
  } else {
    h.push_back(0x22);
    appendVarint(h, chunkSize);
  }
  return h;
}

Error Carrier::SendData(int64_t id, std::string_view chunk, uint32_t total, bool first, bool hold,
                        const std::shared_ptr<const void>& /*owner*/) {
  tpb::ServerToClient f;
  f.set_stream_id(id);
  if (first) {
    f.mutable_response_message()->set_size(total);
    f.mutable_response_message()->set_data(chunk.data(), chunk.size());
  } else {
    f.set_more_response_data(chunk.data(), chunk.size());
  }
  return hold ? SendHeld(f) : Send(f);
}

// ---- receive loop ----

namespace {
// The sentinel with which the decode of a call that does not answer at once stops its adapter on
// the carrier's thread; the call then runs again on a worker with the request already decoded.
const Error& errMoveToWorker() {
  static const Error e = Error::New("the call moves to a worker");
  return e;
}
}  // namespace

Error TunnelServer::Serve(const vorn::Context& carrierCtx) {
  if (sendSettings_) {
    // Sent before the first read; a send never waits for the transport, so nothing waits for it.
    tpb::ServerToClient f;
    f.set_stream_id(-1);
    auto* s = f.mutable_settings();
    s->add_supported_protocol_revisions(tpb::REVISION_ZERO);
    s->add_supported_protocol_revisions(tpb::REVISION_ONE);
    s->set_initial_window_size(kInitialWindowSize);
    IgnoreError(carrier_->Send(f), "a carrier that cannot send has ended; its reader reports the end");
  }
  std::tie(tunnelCtx_, cancelTunnel_) = WithCancel(carrierCtx);
  armSweep();
  carrier_->Start(shared_from_this());
  carrier_->Read();
  std::unique_lock lk(loopMu_);
  loopCv_.wait(lk, [&] { return loopEnded_; });
  return loopResult_;
}

void TunnelServer::fail(Error err) {
  {
    std::scoped_lock lk(loopMu_);
    if (!tunnelErr_) tunnelErr_ = std::move(err);
  }
  carrier_->Abort();
}

void TunnelServer::armSweep() {
  const auto every = std::max<std::chrono::nanoseconds>(limits_.requestIdle / 4, std::chrono::milliseconds(10));
  std::scoped_lock lk(sweepMu_);
  if (sweepEnded_) return;
  sweepWatch_.reset();
  if (sweepTimer_.second) sweepTimer_.second();
  sweepTimer_ = WithTimeout(Background(), every);
  // The timer's thread only hands the sweep to a worker: finishing a stream sends frames.
  sweepWatch_.emplace(sweepTimer_.first.Done(), std::function<void()>([weak = weak_from_this()] {
                        RunTask([weak] {
                          if (auto self = weak.lock()) self->sweep();
                        });
                      }));
}

void TunnelServer::sweep() {
  {
    std::scoped_lock lk(sweepMu_);
    if (sweepEnded_) return;
  }
  std::vector<std::shared_ptr<TunnelServerStream>> late;
  if (holds_.load() <= 0) {
    const int64_t since = resumedNs_.load();
    std::shared_lock lk(mu_);
    for (const auto& [id, s] : streams_)
      if (s->Overdue(since, limits_.requestIdle)) late.push_back(s);
  }
  for (const auto& s : late)
    s->Finish(Statusf(Code::DeadlineExceeded, "the request's next frame did not come within %d ms",
                      static_cast<int64_t>(limits_.requestIdle.count())));
  armSweep();
}

void TunnelServer::OnEnd(Error err) {
  {
    std::scoped_lock lk(sweepMu_);
    sweepEnded_ = true;
    sweepWatch_.reset();
    if (sweepTimer_.second) sweepTimer_.second();
  }
  cancelTunnel_();
  {
    std::scoped_lock lk(loopMu_);
    loopEnded_ = true;
    if (tunnelErr_)
      loopResult_ = tunnelErr_;
    else if (!Is(err, proto::ErrEOF))
      loopResult_ = std::move(err);
  }
  loopCv_.notify_all();
}

void TunnelServer::OnFrame(tpb::ClientToServer frame) {
  const int64_t id = frame.stream_id();
  if (frame.frame_case() == tpb::ClientToServer::kNewStream) {
    CreateResult cr = createStream(tunnelCtx_, id, frame.new_stream());
    if (cr.tunnelErr) return fail(cr.tunnelErr);
    if (cr.refusal) {
      const proto::Status st = proto::StatusOf(cr.refusal);
      tpb::ServerToClient f;
      f.set_stream_id(id);
      auto* status = f.mutable_close_stream()->mutable_status();
      status->set_code(static_cast<int>(st.code));
      status->set_message(EscapeInvalidUTF8(st.message));
      IgnoreError(carrier_->Send(f), "a carrier that cannot send has ended; its reader reports the end");
    }
    carrier_->Read();
    return;
  }
  bool seen = false;
  auto s = getStream(id, &seen);
  if (!s) {
    if (!seen) return fail(Errorf("received frame for stream ID %d: stream never created", id));
    carrier_->Read();  // a frame of a finished stream: dropped
    return;
  }
  switch (acceptFrame(*s, std::move(frame))) {
    case Next::kRead:
      carrier_->Read();
      break;
    case Next::kRunHere:
      // The next frame may come in on another of the carrier's threads while this one answers.
      carrier_->Read();
      s->RunHandler(true);
      break;
    case Next::kHeld:
      holds_.fetch_add(1);
      break;  // the stream's receiver resumes the reading
  }
}

void TunnelServer::ResumeReading() {
  resumedNs_.store(steadyNs());
  holds_.fetch_sub(1);
  carrier_->Read();
}

std::shared_ptr<TunnelServerStream> TunnelServer::getStream(int64_t id, bool* seen) {
  std::shared_lock lk(mu_);
  auto it = streams_.find(id);
  *seen = id <= lastSeen_;
  return it == streams_.end() ? nullptr : it->second;
}

void TunnelServer::RemoveStream(int64_t id) {
  std::unique_lock lk(mu_);
  streams_.erase(id);
}

TunnelServer::CreateResult TunnelServer::createStream(const vorn::Context& tunnelCtx, int64_t id,
                                                      const tpb::NewStream& ns) {
  if (isClosing_()) return {{}, StatusError(Code::Unavailable, "server is shutting down")};
  const int rev = static_cast<int>(ns.protocol_revision());
  if (rev != tpb::REVISION_ZERO && rev != tpb::REVISION_ONE)
    return {{}, Statusf(Code::Unavailable, "server does not support protocol revision %d", rev)};

  std::unique_lock lk(mu_);
  if (streams_.count(id)) return {Errorf("cannot create stream ID %d: already exists", id), {}};
  if (id <= lastSeen_) return {Errorf("cannot create stream ID %d: that ID has already been used", id), {}};
  lastSeen_ = id;
  if (streams_.size() >= limits_.maxStreams)
    return {{},
            Statusf(Code::ResourceExhausted, "too many streams are open on this tunnel at once (at most %d)",
                    static_cast<int64_t>(limits_.maxStreams))};

  std::string_view name = ns.method_name();
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  auto slash = name.find('/');
  if (slash == std::string_view::npos)
    return {{}, Statusf(Code::InvalidArgument, "%s is not a well-formed method name", std::string(name))};
  std::string_view svcName = name.substr(0, slash), mName = name.substr(slash + 1);

  const proto::MethodDesc* md = nullptr;
  const proto::StreamDesc* sd = nullptr;
  std::shared_ptr<void> impl;
  proto::AtOnceFunc atOnce = nullptr;
  proto::CallRunnerFunc runnerFor = nullptr;
  if (auto it = services_->find(svcName); it != services_->end()) {
    impl = it->second.impl;
    atOnce = it->second.desc->answers_at_once;
    runnerFor = it->second.desc->call_runner;
    for (const auto& m : it->second.desc->methods)
      if (m.method_name == mName) {
        md = &m;
        break;
      }
    if (!md)
      for (const auto& s : it->second.desc->streams)
        if (s.stream_name == mName) {
          sd = &s;
          break;
        }
  }
  if ((!md || !md->handler) && (!sd || !sd->handler))
    return {{}, Statusf(Code::Unimplemented, "%s not implemented", std::string(name))};

  // A call without headers over a tunnel whose context carries none needs no metadata node of
  // its own: the handler sees the same empty metadata. A deadline is set only when the head sent
  // one (grpc-timeout); otherwise the call's context is a plain cancellable child.
  const tpb::Metadata& headers = ns.request_headers();
  const bool ownMetadata = !headers.md().empty() || !tunnelCtx.Metadata().empty();
  std::pair<vorn::Context, CancelFunc> derived;
  {
    vorn::Context parent = ownMetadata ? WithMetadata(tunnelCtx, FromWire(headers)) : tunnelCtx;
    auto timeout = ownMetadata ? TimeoutFromHeaders(headers) : std::nullopt;
    derived = timeout ? WithTimeout(parent, *timeout) : WithCancel(parent);
  }

  auto stream = std::make_shared<TunnelServerStream>(shared_from_this(), id, std::string(name),
                                                     sd && sd->client_streams, sd && sd->server_streams);
  stream->Init(derived.first, derived.second, rev == tpb::REVISION_ONE, ns.initial_window_size());
  streams_[id] = stream;
  lk.unlock();
  stream->Start(md, sd, std::move(impl), atOnce, runnerFor);
  return {};
}

TunnelServer::Next TunnelServer::acceptFrame(TunnelServerStream& s, tpb::ClientToServer frame) {
  switch (frame.frame_case()) {
    case tpb::ClientToServer::kHalfClose:
      s.HalfClose({});
      return s.TakeDeferredStart() ? Next::kRunHere : Next::kRead;
    case tpb::ClientToServer::kWindowUpdate:
      s.sender().UpdateWindow(frame.window_update());
      break;
    case tpb::ClientToServer::kCancel:
      s.Finish(ErrCanceled);
      break;
    case tpb::ClientToServer::kRequestMessage:
      // The envelope tells the whole size: a request over the cap ends its stream here, and the
      // rest of its data is dropped as it comes (the stream's id stays used).
      if (frame.request_message().size() > kMaxRequestMessageSize) {
        s.Finish(RequestTooLarge(frame.request_message().size()));
        break;
      }
      [[fallthrough]];
    case tpb::ClientToServer::kMoreRequestData: {
      // What the tunnel's streams hold stays within its budget: a frame beyond it ends its stream
      // (its queued data goes with it) instead of waiting, so the other streams read on.
      if (!s.hold(FrameBytes(frame))) {
        s.Finish(Statusf(Code::ResourceExhausted,
                         "the tunnel's streams hold more request data than its budget of %d bytes",
                         static_cast<int64_t>(limits_.bufferBudget)));
        break;
      }
      s.NoteProgress(frame);
      s.NoteDataFrame(frame);
      bool later = false;
      if (Error err = s.receiver().Accept(std::move(frame), &later)) s.Finish(err);
      if (later) return Next::kHeld;
      break;
    }
    default:
      s.Finish(Error::New("protocol error: unrecognized frame type"));
      break;
  }
  return Next::kRead;
}

// ---- tunnelled stream ----

TunnelServerStream::TunnelServerStream(std::shared_ptr<TunnelServer> svr, int64_t id, std::string method,
                                       bool clientStream, bool serverStream)
    : svr_(std::move(svr)),
      id_(id),
      method_(std::move(method)),
      isClientStream_(clientStream),
      isServerStream_(serverStream) {}

// A stream that never ran its handler to the end still lets its waiters go.
TunnelServerStream::~TunnelServerStream() {
  releaseAll();
  runAfterAnswer();
}

bool TunnelServerStream::hold(uint64_t n) {
  std::scoped_lock lk(heldMu_);
  if (heldEnded_) return true;  // the stream has ended: its receiver drops the frame
  const uint64_t budget = svr_->limits_.bufferBudget;
  if (svr_->buffered_.fetch_add(n) + n > budget) {
    svr_->buffered_.fetch_sub(n);
    return false;
  }
  held_ += n;
  return true;
}

void TunnelServerStream::release(uint64_t n) {
  std::scoped_lock lk(heldMu_);
  n = std::min(n, held_);
  held_ -= n;
  svr_->buffered_.fetch_sub(n);
}

void TunnelServerStream::releaseAll() {
  std::scoped_lock lk(heldMu_);
  svr_->buffered_.fetch_sub(held_);
  held_ = 0;
  heldEnded_ = true;
}

void TunnelServerStream::NoteProgress(const tpb::ClientToServer& frame) {
  lastFrameNs_.store(steadyNs());
  if (!isClientStream_) return;  // open until the half-close
  if (frame.frame_case() == tpb::ClientToServer::kRequestMessage) {
    const auto& rm = frame.request_message();
    msgLeft_ = rm.size() > rm.data().size() ? rm.size() - rm.data().size() : 0;
  } else {
    msgLeft_ -= std::min<uint64_t>(msgLeft_, frame.more_request_data().size());
  }
  requestOpen_.store(msgLeft_ > 0 && !hasHalfClosed_.load());
}

bool TunnelServerStream::Overdue(int64_t sinceNs, std::chrono::nanoseconds idle) {
  if (!requestOpen_.load() || finishing_.load()) return false;
  if (steadyNs() - std::max(sinceNs, lastFrameNs_.load()) < idle.count()) return false;
  // Frames that wait for a running handler: the wait is the node's, not the head's.
  return !started_.load() || !receiver_->Pending();
}

bool TunnelServerStream::afterAnswer(std::function<void()> fn) {
  std::scoped_lock lk(afterMu_);
  if (answered_) return false;
  afterAnswer_.push_back(std::move(fn));
  return true;
}

void TunnelServerStream::runAfterAnswer() {
  std::vector<std::function<void()>> fns;
  {
    std::scoped_lock lk(afterMu_);
    answered_ = true;
    fns.swap(afterAnswer_);
  }
  for (auto& fn : fns) fn();
}

void TunnelServerStream::Init(const vorn::Context& ctx, CancelFunc cancel, bool windowed, uint32_t sendWindow) {
  ctx_ = WithValue(ctx, proto::kServerTransportStreamKey, static_cast<proto::ServerTransportStream*>(&view_));
  cancel_ = std::move(cancel);
  windowed_ = windowed;
  // A call whose head sends one request has it in progress until the half-close.
  lastFrameNs_.store(steadyNs());
  requestOpen_.store(!isClientStream_);
  // The functions hold the stream's pointer only (the stream owns them and the carrier, so there
  // is no cycle), small enough to be kept without an allocation; the send function runs only
  // inside sendMsg, under writeMu_, which also guards msgOwner_.
  carrier_ = svr_->carrierPtr();
  SendFunc send = [this](std::string_view chunk, uint32_t total, bool first, bool hold) {
    return carrier_->SendData(id_, chunk, total, first, hold, msgOwner_);
  };
  if (windowed) {
    sender_ = NewWindowedSender(ctx_, std::move(send), sendWindow);
    receiver_ = NewWindowedReceiver([this](uint32_t n) {
      if (hasHalfClosed_.load()) return;
      // Sent under grantMu_, which sendClosing takes before the status goes out: a grant either
      // precedes the status or is not sent.
      std::scoped_lock lk(grantMu_);
      if (grantsEnded_) return;
      tpb::ServerToClient f;
      f.set_stream_id(id_);
      f.set_window_update(n);
      IgnoreError(carrier_->Send(f), "a carrier that cannot send has ended; its reader reports the end");
    });
  } else {
    sender_ = NewUnwindowedSender(std::move(send));
    receiver_ = NewUnwindowedReceiver([weak = std::weak_ptr<TunnelServer>(svr_)] {
      if (auto svr = weak.lock()) svr->ResumeReading();
    });
  }
}

void TunnelServerStream::Start(const proto::MethodDesc* method, const proto::StreamDesc* stream,
                               std::shared_ptr<void> impl, proto::AtOnceFunc atOnce, proto::CallRunnerFunc runnerFor) {
  methodDesc_ = method;
  streamDesc_ = stream;
  impl_ = std::move(impl);
  atOnce_ = atOnce;
  runnerFor_ = runnerFor;
  if (!method) {
    started_.store(true);
    RunTask([self = shared_from_this()] { self->RunHandler(); });
    return;
  }
  // A unary handler only reads its request once the head has half-closed: until then it waits
  // here instead of on a thread. Should the call end first, the handler runs and meets the end
  // in its read, as it would have had it been waiting there.
  startOnEnd_.emplace(ctx_.Done(), std::function<void()>([weak = weak_from_this()] {
                        auto self = weak.lock();
                        if (!self || self->started_.exchange(true)) return;
                        RunTask([self = std::move(self)] { self->RunHandler(); });
                      }));
}

bool TunnelServerStream::TakeDeferredStart() { return methodDesc_ && !started_.exchange(true); }

void TunnelServerStream::NoteDataFrame(const tpb::ClientToServer& frame) {
  if (!methodDesc_ || started_.load()) return;
  const bool first = framesSeen_++ == 0;
  bool wait;
  if (!windowed_) {
    // The one-slot hand-over holds the receive loop at the second frame, so the handler must
    // read from then on.
    wait = first && frame.frame_case() == tpb::ClientToServer::kRequestMessage &&
           frame.request_message().data().size() == frame.request_message().size();
  } else if (frame.frame_case() == tpb::ClientToServer::kRequestMessage) {
    // A second envelope breaks the call's rules: the handler reads it and says so.
    wait = first;
    firstSize_ = frame.request_message().size();
    firstHave_ = frame.request_message().data().size();
  } else {
    wait = !first;
    firstHave_ += frame.more_request_data().size();
  }
  // A windowed request waits without a thread while it comes in: whole (for the half-close), or
  // still coming within the stream's window. Only one larger than the window needs its handler to
  // read, so that window is granted back: it starts once a grant's worth has come. More data than
  // announced is also the handler's to report.
  if (wait && windowed_)
    wait = firstHave_ <= firstSize_ && !(firstSize_ > kInitialWindowSize && firstHave_ >= kWindowUpdateThreshold);
  if (wait || started_.exchange(true)) return;
  RunTask([self = shared_from_this()] { self->RunHandler(); });
}

void TunnelServerStream::RunHandler(bool here) {
  // Only a unary call whose service can tell may stay on the carrier's thread, and only until its
  // decoded request shows whether it answers at once.
  tryHere_ = here && methodDesc_ && atOnce_;
  if (tryHere_ && svr_->answeringHere_.fetch_add(1) >= TunnelServer::kMaxAnsweringHere) {
    svr_->answeringHere_.fetch_sub(1);
    tryHere_ = false;
  }
  if (here && !tryHere_) {
    RunTask([self = shared_from_this()] { self->RunHandler(); });
    return;
  }
  // Counts this call out of those answered here when it leaves the carrier's thread.
  struct Leave {
    std::atomic<int>* n;
    ~Leave() {
      if (n) n->fetch_sub(1);
    }
  } leave{tryHere_ ? &svr_->answeringHere_ : nullptr};
  // The watcher: the end of the stream's context wakes a reader waiting for request data.
  std::optional<std::stop_callback<std::function<void()>>> watcher;
  watcher.emplace(ctx_.Done(), std::function<void()>([this] { receiver_->Cancel(); }));
  Error result;
  try {
    if (methodDesc_) {
      auto resp = methodDesc_->handler(impl_.get(), ctx_, [this](proto::Message& m) { return RecvMsg(m); });
      if (!resp && Is(resp.error(), errMoveToWorker())) {
        tryHere_ = false;
        watcher.reset();
        // The service may name a runner for the call (one whose only wait is a script runs where
        // scripts run); else one of the tunnel's workers takes it.
        std::function<void()> work = [self = shared_from_this()] { self->RunHandler(); };
        if (!runner_ || !(*runner_)(work)) RunTask(std::move(work));
        return;
      }
      if (resp && tryHere_ && !sender_->Fits((*resp)->ByteSizeLong())) {
        // The answer would wait for window from the head: that wait belongs on a worker.
        watcher.reset();
        RunTask([self = shared_from_this(), r = std::shared_ptr<proto::Message>(std::move(*resp))] {
          std::stop_callback w(self->ctx_.Done(), [s = self.get()] { s->receiver_->Cancel(); });
          self->Finish(self->sendMsg(*r, true));
          self->runAfterAnswer();
        });
        return;
      }
      // The closing frames follow the response at once: headers, message and close go together.
      result = resp ? sendMsg(**resp, true) : resp.error();
    } else {
      result = streamDesc_->handler(impl_.get(), *this);
    }
  } catch (...) {
    result = StatusError(Code::Internal, "panic");
  }
  Finish(result);
  // The closing frames went out on this task (or another finisher took the stream first).
  runAfterAnswer();
}

void TunnelServerStream::HalfClose(Error reason) {
  {
    std::scoped_lock lk(hcMu_);
    if (halfClosed_) return;
    halfClosed_ = reason ? reason : proto::ErrEOF;
    hasHalfClosed_.store(true);
    requestOpen_.store(false);
  }
  receiver_->Close();
}

void TunnelServerStream::Finish(Error err) {
  // The first finisher decides the status: cancelling the context below wakes the handler, whose
  // own finish (with the context's error) must not overtake this one.
  if (finishing_.exchange(true)) return;
  cancel_();
  svr_->RemoveStream(id_);
  releaseAll();
  HalfClose(err);
  bool needHeaders;
  Metadata headers, trailers;
  proto::Status st;
  {
    std::scoped_lock lk(writeMu_);
    if (closed_) return;
    st = proto::StatusOf(err);
    needHeaders = !sentHeaders_;
    if (needHeaders) headers = std::move(headers_);
    trailers = std::move(trailers_);
    sentHeaders_ = true;
    closed_ = true;
    headers_.clear();
    trailers_.clear();
  }
  // A send never waits on the carrier's threads and waits only for the transport elsewhere, so
  // the closing frames go out from the finisher itself.
  sendClosing(needHeaders, std::move(headers), std::move(trailers), std::move(st));
}

void TunnelServerStream::sendClosing(bool sendHeaders, Metadata headers, Metadata trailers, proto::Status st) {
  {
    std::scoped_lock lk(grantMu_);
    grantsEnded_ = true;
  }
  if (sendHeaders) {
    tpb::ServerToClient f;
    f.set_stream_id(id_);
    ToWire(headers, f.mutable_response_headers());
    IgnoreError(svr_->carrier().SendHeld(f), "a carrier that cannot send has ended; its reader reports the end");
  }
  tpb::ServerToClient f;
  f.set_stream_id(id_);
  auto* cs = f.mutable_close_stream();
  ToWire(trailers, cs->mutable_response_trailers());
  if (!st.ok()) {
    cs->mutable_status()->set_code(static_cast<int>(st.code));
    cs->mutable_status()->set_message(EscapeInvalidUTF8(st.message));
  }
  IgnoreError(svr_->carrier().Send(f), "a carrier that cannot send has ended; its reader reports the end");
}

Error TunnelServerStream::SetHeader(const Metadata& md) {
  std::scoped_lock lk(writeMu_);
  if (sentHeaders_) return Error::New("already sent headers");
  for (const auto& kv : md) headers_.insert(kv);
  return {};
}

Error TunnelServerStream::SendHeader(const Metadata& md) {
  std::scoped_lock lk(writeMu_);
  if (sentHeaders_) return Error::New("already sent headers");
  for (const auto& kv : md) headers_.insert(kv);
  return sendHeadersLocked();
}

Error TunnelServerStream::setTrailer(const Metadata& md) {
  std::scoped_lock lk(writeMu_);
  if (closed_) return Error::New("already finished");
  for (const auto& kv : md) trailers_.insert(kv);
  return {};
}

Error TunnelServerStream::sendHeadersLocked(bool hold) {
  tpb::ServerToClient f;
  f.set_stream_id(id_);
  ToWire(headers_, f.mutable_response_headers());
  sentHeaders_ = true;
  headers_.clear();
  return hold ? svr_->carrier().SendHeld(f) : svr_->carrier().Send(f);
}

Error TunnelServerStream::SendMsg(const proto::Message& msg) { return sendMsg(msg, false); }

Error TunnelServerStream::sendMsg(const proto::Message& msg, bool moreFollows) {
  std::scoped_lock lk(writeMu_);
  // Nothing goes out after the stream's status: a handler still sending after the head cancelled,
  // or after the stream failed, gets an error instead.
  if (closed_) {
    Error err = ctx_.Err();
    return err ? err : Error::New("the stream has already ended");
  }
  // The headers wait for the message's first chunk when that one surely goes out at once.
  if (!sentHeaders_) {
    const bool goes = sender_->Ready() && (isServerStream_ || numSent_ == 0) && msg.ByteSizeLong() <= kMaxMessageSize;
    if (Error err = sendHeadersLocked(goes)) return err;
  }
  if (!isServerStream_ && numSent_ > 0)
    return Statusf(Code::Internal, "Already sent response for non-server-stream method %s", method_);
  ++numSent_;
  const size_t size = msg.ByteSizeLong();
  if (size > kMaxMessageSize) return MessageTooLarge(size);
  if (size <= kCopiedMessageSize) {
    // The stream's buffer keeps its room from message to message; the carrier copies the chunk.
    msgOwner_.reset();
    if (!msg.SerializeToString(&msgBuf_)) return Error::New("failed to serialize the response message");
    return sender_->Send(msgBuf_, moreFollows);
  }
  // A large message is serialized once, into a buffer of its own that the carrier sends from
  // and keeps until the transport has written it.
  auto buf = std::make_shared_for_overwrite<char[]>(size);
  msg.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(buf.get()));
  msgOwner_ = buf;
  Error err = sender_->Send(std::string_view(buf.get(), size), moreFollows);
  msgOwner_.reset();
  return err;
}

Error TunnelServerStream::RecvMsg(proto::Message& msg) {
  if (decoded_) {
    // The request that the carrier's thread decoded before the call moved to this worker.
    msg.GetReflection()->Swap(&msg, decoded_.get());
    decoded_.reset();
    return {};
  }
  Result<MsgParts> data;
  bool violation = false;
  {
    std::scoped_lock lk(readMu_);
    data = readMsgLocked(&violation);
    if (data && !isClientStream_) {
      // One request only: the next read must be the head's half-close.
      bool v2 = false;
      Result<MsgParts> next = readMsgLocked(&v2);
      if (next) {
        readErr_ = Statusf(Code::InvalidArgument, "Already received request for non-client-stream method %s", method_);
        data = Unexpected(readErr_);
        violation = true;
      } else if (!Is(next.error(), proto::ErrEOF)) {
        data = Unexpected(next.error());
        violation = v2;
      }
    }
  }
  if (!data) {
    if (violation) Finish(data.error());
    return data.error();
  }
  // A message that came in several frames is decoded from them where they are, not joined first.
  bool parsed;
  if (data->size() == 1) {
    parsed = msg.ParseFromString(data->front());
  } else {
    std::deque<google::protobuf::io::ArrayInputStream> arrays;  // not movable: a deque keeps them in place
    for (const auto& part : *data) arrays.emplace_back(part.data(), static_cast<int>(part.size()));
    std::vector<google::protobuf::io::ZeroCopyInputStream*> streams;
    for (auto& a : arrays) streams.push_back(&a);
    google::protobuf::io::ConcatenatingInputStream joined(streams.data(), static_cast<int>(streams.size()));
    parsed = msg.ParseFromZeroCopyStream(&joined);
  }
  if (!parsed) return Errorf("failed to decode the %s message", msg.GetTypeName());
  if (tryHere_ && !atOnce_(impl_.get(), methodDesc_->method_name, msg)) {
    // Not a call to answer on the carrier's thread: keep the request for the worker.
    if (runnerFor_) runner_ = runnerFor_(impl_.get(), methodDesc_->method_name, msg);
    decoded_.reset(msg.New());
    msg.GetReflection()->Swap(&msg, decoded_.get());
    return errMoveToWorker();
  }
  return {};
}

Result<TunnelServerStream::MsgParts> TunnelServerStream::readMsgLocked(bool* violation) {
  if (readErr_) return Unexpected(readErr_);
  Result<MsgParts> r = readOneLocked(violation);
  if (!r) readErr_ = r.error();
  return r;
}

Result<TunnelServerStream::MsgParts> TunnelServerStream::readOneLocked(bool* violation) {
  std::optional<MsgParts> parts;
  uint64_t have = 0;
  uint32_t size = 0;
  // The frames taken here count against the tunnel's budget until the message is handed on whole
  // (or the read fails and drops them).
  uint64_t taken = 0;
  struct Release {
    TunnelServerStream* s;
    uint64_t* n;
    ~Release() { s->release(*n); }
  } giveBack{this, &taken};
  for (;;) {
    if (Error err = ctx_.Err()) return Unexpected(err);
    std::optional<tpb::ClientToServer> f = receiver_->Dequeue();
    if (f) taken += FrameBytes(*f);
    if (!f) {
      std::scoped_lock lk(hcMu_);
      if (halfClosed_) return Unexpected(*halfClosed_);
      Error err = ctx_.Err();
      return Unexpected(err ? err : ErrCanceled);
    }
    if (f->frame_case() == tpb::ClientToServer::kRequestMessage) {
      if (parts) {
        *violation = true;
        return Unexpected(Statusf(Code::InvalidArgument,
                                  "received request message envelope before previous message finished (%d/%d)", have,
                                  size));
      }
      auto* rm = f->mutable_request_message();
      size = rm->size();
      if (rm->data().size() > size) {
        *violation = true;
        return Unexpected(
            StatusError(Code::InvalidArgument, "received more data than indicated by request message envelope"));
      }
      have = rm->data().size();
      parts.emplace();
      parts->push_back(std::move(*rm->mutable_data()));
      if (have == size) return std::move(*parts);
      continue;
    }
    // more_request_data
    if (!parts) {
      *violation = true;
      return Unexpected(StatusError(Code::InvalidArgument, "never received envelope for request message"));
    }
    std::string* more = f->mutable_more_request_data();
    if (have + more->size() > size) {
      *violation = true;
      return Unexpected(
          StatusError(Code::InvalidArgument, "received more data than indicated by request message envelope"));
    }
    have += more->size();
    parts->push_back(std::move(*more));
    if (have == size) return std::move(*parts);
  }
}

}  // namespace vorn::grpctunnel
