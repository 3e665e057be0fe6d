// amqp10.cpp — the AMQP 1.0 client over Qpid Proton C++, one container thread per connection.
#include "zeltan/clients/amqpclient/amqp10.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/error_condition.hpp>
#include <proton/message.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/session.hpp>
#include <proton/source.hpp>
#include <proton/ssl.hpp>
#include <proton/target.hpp>
#include <proton/tracker.hpp>
#include <proton/transport.hpp>
#include <proton/work_queue.hpp>
#include <string_view>
#include <thread>
#include <utility>

#include "base/format.h"
#include "utilz/tls_roots.h"
#include "utilz/url.h"

namespace vorn::amqpclient::amqp10 {

namespace {

constexpr auto kOpenWait = std::chrono::seconds(30);
constexpr auto kCloseWait = std::chrono::seconds(10);
// Messages the broker may send a receiver ahead of what the task has taken.
constexpr int kCreditWindow = 200;

// conditionCode: the coarse code of the broker's error condition (its symbolic name).
ErrorCode conditionCode(const std::string& name) {
  static const std::pair<std::string_view, ErrorCode> kCodes[] = {
      {"amqp:not-found", ErrorCode::NotFound},
      {"amqp:unauthorized-access", ErrorCode::Permission},
      {"amqp:not-allowed", ErrorCode::Permission},
      {"amqp:resource-limit-exceeded", ErrorCode::ResourceExhausted},
      {"amqp:frame-size-too-small", ErrorCode::ResourceExhausted},
      {"amqp:resource-locked", ErrorCode::Unavailable},
      {"amqp:connection:forced", ErrorCode::Unavailable},
      {"amqp:link:detach-forced", ErrorCode::Unavailable},
      {"amqp:invalid-field", ErrorCode::Invalid},
      {"amqp:decode-error", ErrorCode::Invalid},
      {"amqp:precondition-failed", ErrorCode::Invalid},
      {"amqp:internal-error", ErrorCode::Internal},
  };
  for (const auto& [n, code] : kCodes)
    if (n == name) return code;
  return ErrorCode::Unknown;
}

Error conditionError(const proton::error_condition& c, const char* otherwise) {
  if (c.empty()) return Error::New(otherwise);
  return Error::New(conditionCode(c.name()), c.what());
}

// bodyText: the first data section as text; a body that is an AMQP value holding text or binary
// gives that (so a message sent as a string value reads back as its text); anything else is empty.
std::string bodyText(const proton::message& m) {
  const proton::value& v = m.body();
  try {
    if (v.type() == proton::BINARY) {
      proton::binary b = proton::get<proton::binary>(v);
      return std::string(b.begin(), b.end());
    }
    if (v.type() == proton::STRING) return proton::get<std::string>(v);
  } catch (const std::exception&) {
  }
  return {};
}

}  // namespace

// linkState: what a caller waits for on one link; guarded by the core's lock.
struct linkState;
void finish(linkState& s, const Error& err);

struct linkState {
  bool openDone = false;
  Error openErr;
  std::deque<Received> queue;  // receiver: messages not yet taken
  bool ended = false;          // the link is detached or the connection gone
  Error endErr;
  bool sendDone = false;  // sender: the broker's disposition arrived
  Error sendErr;
  class linkHandler* handler = nullptr;  // container thread only
};

// finish ends every wait on the link with err (the caller holds the core's lock).
void finish(linkState& s, const Error& err) {
  if (!s.openDone) {
    s.openDone = true;
    s.openErr = err;
  }
  if (!s.sendDone) {
    s.sendDone = true;
    s.sendErr = err;
  }
  if (!s.ended) {
    s.ended = true;
    s.endErr = err;
  }
}

class linkHandler;

class core final : public proton::messaging_handler {
 public:
  core(std::string addr, proton::connection_options opts) : container_(*this), addr_(std::move(addr)), opts_(opts) {}
  ~core() override {
    stopAndJoin();
    // Proton handles go before the container that owns what they point to.
    links_.clear();
    sess_ = proton::session();
    conn_ = proton::connection();
  }

  void start() {
    thread_ = std::thread([this] {
      try {
        container_.run();
      } catch (const std::exception& e) {
        ended(Error::New(e.what()));
      }
      ended(ErrClosed);
    });
  }

  void stopAndJoin() {
    if (!thread_.joinable()) return;
    {
      std::unique_lock lk(mu_);
      if (!ended_) {
        lk.unlock();
        container_.stop();
      }
    }
    thread_.join();
  }

  // waitOpen waits until the connection is open or has failed, at most until ctx ends.
  Error waitOpen(const Context& ctx) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, ctx.Done(), kOpenWait, [&] { return open_ || ended_; })) {
      lk.unlock();
      container_.stop();
      if (Error e = ctx.Err()) return e;
      return Error::New(ErrorCode::Deadline, "connect timed out");
    }
    if (ended_) return endErr_ ? endErr_ : ErrClosed;
    return {};
  }

  // post runs fn on the container thread; false when the connection is gone.
  bool post(std::function<void()> fn) {
    std::scoped_lock lk(mu_);
    if (ended_ || !wq_) return false;
    return wq_->add(std::move(fn));
  }

  // wait waits (bounded, and until ctx ends) for pred under the lock; the error explains a failure.
  template <class Pred>
  Error wait(const Context& ctx, Pred pred, const char* what) {
    std::unique_lock lk(mu_);
    auto stop = ctx.Done();
    bool ok = cv_.wait_for(lk, stop, kOpenWait, [&] { return pred() || ended_; });
    if (pred()) return {};
    if (ended_) return endErr_ ? endErr_ : ErrClosed;
    if (Error e = ctx.Err()) return e;
    (void)ok;
    return Error::New(ErrorCode::Deadline, Sprintf("%s timed out", what));
  }

  Error closeConnection() {
    {
      std::unique_lock lk(mu_);
      if (ended_) {
        Error e = closedByUs_ ? Error() : endErr_;
        lk.unlock();
        stopAndJoin();
        return e;
      }
      closedByUs_ = true;
    }
    if (post([this] { conn_.close(); })) {
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, kCloseWait, [&] { return ended_; });
    }
    container_.stop();
    stopAndJoin();
    std::scoped_lock lk(mu_);
    return closeErr_;
  }

  std::mutex mu_;  // guards everything below that other threads read, and every linkState
  std::condition_variable_any cv_;
  bool sessionDone_ = false;
  Error sessionErr_;

  // ---- container thread ----
  proton::session sess_;
  std::vector<std::unique_ptr<linkHandler>> links_;  // kept until the core goes (small once closed)

  void notify() { cv_.notify_all(); }
  void openSession() { sess_ = conn_.open_session(); }

  // endLink marks a link's state ended (its caller and its task wake up).
  void endLink(linkState& s, const Error& err) {
    {
      std::scoped_lock lk(mu_);
      finish(s, err);
    }
    notify();
  }

 private:
  void ended(Error err) {
    std::vector<std::shared_ptr<linkState>> states;
    {
      std::scoped_lock lk(mu_);
      if (!ended_) {
        ended_ = true;
        endErr_ = err;
        // A close we asked for ends with ErrClosed; an error the broker gave with it is Close's.
        if (closedByUs_) {
          if (err && !Is(err, ErrClosed)) closeErr_ = err;
          endErr_ = ErrClosed;
        }
        wq_ = nullptr;
      }
    }
    endAllLinks();
    notify();
  }
  void endAllLinks();

  void on_container_start(proton::container& c) override { c.connect(addr_, opts_); }
  void on_connection_open(proton::connection& c) override {
    {
      std::scoped_lock lk(mu_);
      conn_ = c;
      wq_ = &c.work_queue();
      open_ = true;
    }
    notify();
  }
  void on_connection_error(proton::connection& c) override {
    pendingErr(conditionError(c.error(), "connection error"));
  }
  void on_connection_close(proton::connection&) override { ended(pendingErr_ ? pendingErr_ : ErrClosed); }
  void on_transport_error(proton::transport& t) override { pendingErr(conditionError(t.error(), "transport error")); }
  void on_transport_close(proton::transport&) override {
    ended(pendingErr_ ? pendingErr_ : ErrClosed);
    conn_ = proton::connection();
    sess_ = proton::session();
  }
  void on_session_open(proton::session&) override {
    {
      std::scoped_lock lk(mu_);
      sessionDone_ = true;
    }
    notify();
  }
  void on_session_error(proton::session& s) override {
    {
      std::scoped_lock lk(mu_);
      sessionDone_ = true;
      sessionErr_ = conditionError(s.error(), "session error");
    }
    notify();
  }
  void on_error(const proton::error_condition& c) override { pendingErr(conditionError(c, "error")); }

  void pendingErr(Error e) {
    if (!pendingErr_) pendingErr_ = std::move(e);
  }

  proton::container container_;
  std::thread thread_;
  std::string addr_;
  proton::connection_options opts_;
  proton::connection conn_;  // container thread only
  Error pendingErr_;         // container thread only: the first error reported before the end

  bool open_ = false;
  bool ended_ = false;
  bool closedByUs_ = false;
  Error endErr_;
  Error closeErr_;
  proton::work_queue* wq_ = nullptr;
};

// linkHandler: the events of one sender or receiver, on the container thread.
class linkHandler final : public proton::messaging_handler {
 public:
  linkHandler(core* c, std::shared_ptr<linkState> s) : core_(c), state_(std::move(s)) { state_->handler = this; }

  proton::sender snd;
  proton::receiver rcv;
  std::optional<proton::message> pending;  // a message waiting for credit

  void close() {
    if (snd) snd.close();
    if (rcv) rcv.close();
  }
  void release() {
    pending.reset();
    snd = proton::sender();
    rcv = proton::receiver();
  }
  linkState& state() { return *state_; }

 private:
  void opened(bool refused) {
    if (refused) return;  // an attach without its terminus: the detach with the reason follows
    {
      std::scoped_lock lk(core_->mu_);
      state_->openDone = true;
    }
    core_->notify();
  }
  void on_receiver_open(proton::receiver& r) override { opened(r.source().address().empty()); }
  void on_sender_open(proton::sender& s) override { opened(s.target().address().empty()); }
  void on_receiver_error(proton::receiver& r) override { err_ = conditionError(r.error(), "link detached"); }
  void on_sender_error(proton::sender& s) override { err_ = conditionError(s.error(), "link detached"); }
  void on_receiver_close(proton::receiver&) override { closed(); }
  void on_sender_close(proton::sender&) override { closed(); }
  void on_error(const proton::error_condition& c) override { err_ = conditionError(c, "link error"); }

  void closed() {
    core_->endLink(*state_, err_ ? err_ : Error::New("link detached"));
    release();
  }

  // Each message is accepted here, as it arrives, and then handed to the receiving task.
  void on_message(proton::delivery& d, proton::message& m) override {
    Received r{bodyText(m), {}};
    d.accept();
    {
      std::scoped_lock lk(core_->mu_);
      state_->queue.push_back(std::move(r));
    }
    core_->notify();
  }

  void on_sendable(proton::sender& s) override {
    if (pending) {
      s.send(*pending);
      pending.reset();
    }
  }
  void settled(Error e) {
    {
      std::scoped_lock lk(core_->mu_);
      if (state_->sendDone) return;
      state_->sendDone = true;
      state_->sendErr = std::move(e);
    }
    core_->notify();
  }
  void on_tracker_accept(proton::tracker&) override { settled({}); }
  void on_tracker_reject(proton::tracker&) override { settled(Error::New("the broker rejected the message")); }
  void on_tracker_release(proton::tracker&) override { settled(Error::New("the broker released the message")); }
  void on_tracker_settle(proton::tracker&) override { settled({}); }

  core* core_;
  std::shared_ptr<linkState> state_;
  Error err_;
};

void core::endAllLinks() {
  // Runs on the container thread (or after it ended): the handlers are not touched elsewhere.
  for (auto& h : links_) {
    {
      std::scoped_lock lk(mu_);
      finish(h->state(), ErrClosed);
    }
    h->release();
  }
}

// ---- Receiver and Sender -------------------------------------------------------------------------

Error Receiver::Receive(const Context& ctx, std::vector<Received>& out) {
  std::unique_lock lk(core_->mu_);
  auto stop = ctx.Done();
  core_->cv_.wait(lk, stop, [&] { return !state_->queue.empty() || state_->ended; });
  if (Error e = ctx.Err()) return e;
  if (state_->queue.empty()) return state_->endErr ? state_->endErr : ErrClosed;
  while (!state_->queue.empty()) {
    out.push_back(std::move(state_->queue.front()));
    state_->queue.pop_front();
  }
  return {};
}

void Receiver::Close() {
  auto s = state_;
  (void)core_->post([s] {
    if (s->handler) s->handler->close();
  });
}

Error Sender::Send(const Context& ctx, const std::string& body) {
  if (Error e = ctx.Err()) return e;
  auto s = state_;
  proton::message m;
  m.body(body);  // one AMQP value of type string
  if (!core_->post([s, m]() mutable {
        linkHandler* h = s->handler;
        if (!h || !h->snd) return;
        if (h->snd.credit() > 0)
          h->snd.send(m);
        else
          h->pending = std::move(m);
      }))
    return ErrClosed;
  Error e = core_->wait(
      ctx, [&] { return s->sendDone; }, "send");
  if (e) return e;
  std::scoped_lock lk(core_->mu_);
  return s->sendErr;
}

void Sender::Close() {
  auto s = state_;
  (void)core_->post([s] {
    if (s->handler) s->handler->close();
  });
}

// ---- Session -------------------------------------------------------------------------------------

Result<std::shared_ptr<Receiver>> Session::NewReceiver(const Context& ctx, const std::string& address) {
  auto s = std::make_shared<linkState>();
  core* c = core_.get();
  if (!c->post([c, s, address] {
        auto h = std::make_unique<linkHandler>(c, s);
        proton::receiver_options ro;
        ro.handler(*h).auto_accept(false).credit_window(kCreditWindow);
        h->rcv = c->sess_.open_receiver(address, ro);
        c->links_.push_back(std::move(h));
      }))
    return Unexpected(ErrClosed);
  if (Error e = c->wait(
          ctx, [&] { return s->openDone; }, "attach"))
    return Unexpected(e);
  std::scoped_lock lk(c->mu_);
  if (s->openErr) return Unexpected(s->openErr);
  return std::shared_ptr<Receiver>(new Receiver(core_, s));
}

Result<std::shared_ptr<Sender>> Session::NewSender(const Context& ctx, const std::string& address) {
  auto s = std::make_shared<linkState>();
  core* c = core_.get();
  if (!c->post([c, s, address] {
        auto h = std::make_unique<linkHandler>(c, s);
        proton::sender_options so;
        so.handler(*h);
        h->snd = c->sess_.open_sender(address, so);
        c->links_.push_back(std::move(h));
      }))
    return Unexpected(ErrClosed);
  if (Error e = c->wait(
          ctx, [&] { return s->openDone; }, "attach"))
    return Unexpected(e);
  std::scoped_lock lk(c->mu_);
  if (s->openErr) return Unexpected(s->openErr);
  return std::shared_ptr<Sender>(new Sender(core_, s));
}

// ---- Connection ----------------------------------------------------------------------------------

Connection::~Connection() {
  IgnoreError(Close(), "a destructor has nobody to report to; a script that cares closes first");
}

Result<std::shared_ptr<Connection>> Connection::Dial(const Context& ctx, const std::string& url, const Options& opts) {
  if (Error e = ctx.Err()) return Unexpected(e);
  auto u = utilz::ParseURL(url);
  if (!u) return Unexpected(u.error());
  bool tls = u->scheme == "amqps" || u->scheme == "amqp+ssl";
  if (!tls && u->scheme != "amqp") return Unexpected(Errorf("unsupported scheme %q", u->scheme));
  std::string host = u->hostname.empty() ? "localhost" : u->hostname;
  std::string port = u->port.empty() ? (tls ? "5671" : "5672") : u->port;
  std::string addr = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;

  proton::connection_options co;
  co.idle_timeout(proton::duration(60000)).max_frame_size(65536).sasl_enabled(true).sasl_allow_insecure_mechs(true);
  if (u->hasUser) {
    co.user(u->user).password(u->password).sasl_allowed_mechs("PLAIN");
  } else if (opts.SASL == SASLPlain) {
    co.user(opts.User).password(opts.Pass).sasl_allowed_mechs("PLAIN");
  } else {
    co.sasl_allowed_mechs("ANONYMOUS");
  }
  if (tls) {
    // The node's trusted roots (the library's default options load the system's).
    const utilz::TrustedRoots roots = utilz::TrustedRootsFromEnv();
    const std::string& caFile = !roots.caFile.empty() ? roots.caFile : roots.caDir;
    co.ssl_client_options(!caFile.empty() ? proton::ssl_client_options(caFile, proton::ssl::VERIFY_PEER_NAME)
                                          : proton::ssl_client_options())
        .virtual_host(host);
  }

  auto c = std::make_shared<core>(addr, co);
  c->start();
  if (Error e = c->waitOpen(ctx)) {
    c->stopAndJoin();
    return Unexpected(e);
  }
  return std::shared_ptr<Connection>(new Connection(c));
}

Result<std::shared_ptr<Session>> Connection::NewSession(const Context& ctx) {
  core* c = core_.get();
  if (!c->post([c] { c->openSession(); })) return Unexpected(ErrClosed);
  if (Error e = c->wait(
          ctx, [&] { return c->sessionDone_; }, "session begin"))
    return Unexpected(e);
  std::scoped_lock lk(c->mu_);
  if (c->sessionErr_) return Unexpected(c->sessionErr_);
  return std::shared_ptr<Session>(new Session(core_));
}

Error Connection::Close() { return core_->closeConnection(); }

}  // namespace vorn::amqpclient::amqp10
