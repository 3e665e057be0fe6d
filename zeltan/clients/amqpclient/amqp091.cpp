// amqp091.cpp — the AMQP 0-9-1 client over librabbitmq, with one I/O thread per connection.
#include "zeltan/clients/amqpclient/amqp091.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/mutex.h"
#include "platform/net.h"
#include "utilz/text.h"
#include "utilz/url.h"

namespace vorn::amqpclient::amqp091 {

namespace {

// Keeps the librabbitmq connection state on one thread, since the library doesn't allow several
// threads to use it at once. Dial connects and logs in on the caller's thread, then hands the
// connection to core, whose loop alternates between queued commands and incoming frames. The
// Channel and Connection methods post a closure through core::call and block until it has run.
// Message bodies go the other way: readOnce finds the consumer by its tag and pushes into its
// Deliveries, which a reader drains with Next. When a channel, a consumer or the connection ends,
// its Deliveries end too, which wakes the waiting readers.
amqp_bytes_t bytesOf(const std::string& s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
std::string textOf(amqp_bytes_t b) {
  return b.len ? std::string(static_cast<const char*>(b.bytes), b.len) : std::string();
}

// replyCode: the coarse code of the broker's reply code on a channel or connection close.
ErrorCode replyCode(uint16_t code) {
  // Codes without a case, such as 504, come out as Unknown; the number itself stays readable in
  // the text that brokerError builds.
  switch (code) {
    case 404:  // not-found
      return ErrorCode::NotFound;
    case 403:  // access-refused
    case 530:  // not-allowed
      return ErrorCode::Permission;
    case 311:  // content-too-large
    case 506:  // resource-error
      return ErrorCode::ResourceExhausted;
    case 320:  // connection-forced
    case 405:  // resource-locked
      return ErrorCode::Unavailable;
    case 406:  // precondition-failed
    case 502:  // syntax-error
    case 503:  // command-invalid
      return ErrorCode::Invalid;
    case 501:  // frame-error
    case 505:  // unexpected-frame
    case 541:  // internal-error
      return ErrorCode::Internal;
    default:
      return ErrorCode::Unknown;
  }
}

// Copies the broker's text into the error, so the result stays valid after the library frees or
// reuses the reply.
Error brokerError(uint16_t code, amqp_bytes_t text) {
  return Error::New(replyCode(code), Sprintf("Exception (%d) Reason: %q", static_cast<int>(code), textOf(text)));
}

// dialTCP connects to host:port within timeout and answers a non-blocking socket with TCP_NODELAY,
// as the library keeps its own; the error is the system's text of the last address tried.
Result<int> dialTCP(const Context& ctx, const std::string& host, int port, int timeoutSeconds) {
  auto fd = platform::DialTCP(ctx, host, port, std::chrono::seconds(timeoutSeconds));
  if (!fd) {
    // An error that carries no DialFailure has no step to word, so it passes through unchanged.
    const platform::DialFailure* f = As<platform::DialFailure>(fd.error());
    if (!f) return Unexpected(fd.error());
    // The step decides how to read f->code: a getaddrinfo code after a failed lookup, an errno
    // value in the default case. The coarse code of the original error is kept either way.
    switch (f->step) {
      case platform::DialStep::Lookup:
        return Unexpected(Error::New(Code(fd.error()), Sprintf("lookup %s: %s", host, ::gai_strerror(f->code))));
      case platform::DialStep::NoAddress:
        return Unexpected(Error::New(Code(fd.error()), "no address"));
      case platform::DialStep::Canceled:
        return Unexpected(fd.error());
      default:
        return Unexpected(Error::New(Code(fd.error()), std::strerror(f->code)));
    }
  }
  int one = 1;
  (void)::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // release gives up ownership, so the caller must close the descriptor or pass it on.
  return fd->release();
}

// Offered to the broker at login; the value in force is the negotiated one, which run reads back
// from the library.
constexpr int kHeartbeatSeconds = 10;
constexpr int kDialSeconds = 30;
constexpr int kFrameMax = 131072;

}  // namespace

// ---- Deliveries ----------------------------------------------------------------------------------

bool Deliveries::Next(std::vector<std::string>& out, std::stop_token stop) {
  MutexLock lk(mu_);
  // Wakes on a body, on end() or on a stop request, whichever comes first.
  cv_.wait(lk.native(), stop, [&]() REQUIRES(mu_) { return !queue_.empty() || ended_; });
  // A stop wins even over queued bodies, which then stay in the queue. An end doesn't: with three
  // bodies queued before end(), one call returns true with all three and the next returns false.
  if (stop.stop_requested() || queue_.empty()) return false;
  while (!queue_.empty()) {
    // Appends to out without clearing it, so what the caller left there stays in front.
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return true;
}

void Deliveries::push(std::string body) {
  {
    MutexLock lk(mu_);
    queue_.push_back(std::move(body));
  }
  cv_.notify_all();
}

// Bodies already queued stay readable. Calling it again changes nothing.
void Deliveries::end() {
  {
    MutexLock lk(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

// ---- the I/O thread ------------------------------------------------------------------------------

class core {
 public:
  core() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), wakeFd_(wake_.get()) {}
  ~core() {
    // run destroys the connection and nulls conn_ when it finishes, so this frees only a
    // connection whose thread has not done so.
    if (conn_) amqp_destroy_connection(conn_);
  }

  // start hands the logged-in connection to the I/O thread.
  void start(amqp_connection_state_t conn) {
    // Takes ownership of conn. Both fields are set before the thread is created, so the thread
    // sees them without a lock.
    conn_ = conn;
    connOpen_ = true;
    io_ = std::jthread([this] { run(); });
  }

  // call runs fn on the I/O thread and answers its result; ErrClosed once the thread has ended.
  template <class T>
  Result<T> call(std::function<Result<T>()> fn) {
    // The promise is shared because std::function needs a copyable closure and a promise can only
    // be moved.
    auto p = std::make_shared<std::promise<Result<T>>>();
    auto fut = p->get_future();
    {
      MutexLock lk(mu_);
      // Checked under the same lock as the push: a command that gets in is certain to be run by
      // the final runCommands, so fut.get() cannot wait on a forgotten promise.
      if (!accepting_) return Unexpected(ErrClosed);
      cmds_.push_back([p, fn = std::move(fn)] { p->set_value(fn()); });
    }
    // Written after the push, so a thread that wakes finds the command. If the thread isn't in
    // poll yet, the eventfd stays readable and the next poll returns at once.
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    // Blocks until the I/O thread has run fn, so calling this from the I/O thread itself would
    // wait forever. In return, fn may refer to the caller's locals.
    return fut.get();
  }
  // Wraps an Error-only function for call; the bool carries no meaning beyond success.
  Error callErr(std::function<Error()> fn) {
    auto r = call<bool>([fn = std::move(fn)]() -> Result<bool> {
      Error e = fn();
      if (e) return Unexpected(e);
      return true;
    });
    return r ? Error() : r.error();
  }

  // join waits for the I/O thread (after the connection was closed or died).
  void join() {
    if (io_.joinable()) io_.join();
  }

  // ---- run on the I/O thread only ----
  Result<uint16_t> openChannel() {
    if (!connOpen_) return Unexpected(ErrClosed);
    // Numbering starts at 1 because AMQP keeps channel 0 for the connection itself. The counter
    // moves on even when the open fails.
    uint16_t id = nextChannel_++;
    if (!amqp_channel_open(conn_, id)) return Unexpected(replyError(amqp_get_rpc_reply(conn_), id));
    openChannels_.insert(id);
    return id;
  }

  Result<std::string> queueDeclare(uint16_t ch, const std::string& name, bool durable, bool autoDelete,
                                   bool exclusive) {
    if (!usable(ch)) return Unexpected(ErrClosed);
    // The library takes exclusive before autoDelete, the reverse of this method's parameters; both
    // are flags, so a swap would compile silently. The 0 is the passive flag: the queue is created
    // if absent.
    amqp_queue_declare_ok_t* ok =
        amqp_queue_declare(conn_, ch, bytesOf(name), 0, durable, exclusive, autoDelete, amqp_empty_table);
    if (!ok) return Unexpected(replyError(amqp_get_rpc_reply(conn_), ch));
    // Answers the broker's name rather than the argument, since an empty name makes the broker
    // generate one. The copy is needed because ok points into library memory.
    return textOf(ok->queue);
  }

  Result<std::shared_ptr<Deliveries>> consume(uint16_t ch, const std::string& queue, const std::string& tag,
                                              bool autoAck, bool exclusive, bool noLocal) {
    if (!usable(ch)) return Unexpected(ErrClosed);
    amqp_basic_consume_ok_t* ok =
        amqp_basic_consume(conn_, ch, bytesOf(queue), bytesOf(tag), noLocal, autoAck, exclusive, amqp_empty_table);
    if (!ok) return Unexpected(replyError(amqp_get_rpc_reply(conn_), ch));
    auto d = std::make_shared<Deliveries>();
    // Stored under the tag the broker confirmed, as it picks one when the given tag is empty.
    // Deliveries are read on this same thread, so none can be dispatched before the entry exists.
    consumers_[textOf(ok->consumer_tag)] = {ch, d};
    return d;
  }

  Error publish(uint16_t ch, const std::string& exchange, const std::string& key, bool mandatory, bool immediate,
                const Publishing& msg) {
    if (!usable(ch)) return ErrClosed;
    // A property is sent only if its flag is set; an empty ContentType or a DeliveryMode of 0 is
    // therefore left out of the message.
    amqp_basic_properties_t props{};
    if (!msg.ContentType.empty()) {
      props._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
      props.content_type = bytesOf(msg.ContentType);
    }
    if (msg.DeliveryMode != 0) {
      props._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
      props.delivery_mode = msg.DeliveryMode;
    }
    int st =
        amqp_basic_publish(conn_, ch, bytesOf(exchange), bytesOf(key), mandatory, immediate, &props, bytesOf(msg.Body));
    // OK means the frames were handed to the socket, not that the broker accepted them. A refusal,
    // such as an unknown exchange, arrives later as a channel close that readOnce handles.
    if (st != AMQP_STATUS_OK) return libraryError(st);
    return {};
  }

  Error closeChannel(uint16_t ch) {
    if (!usable(ch)) return ErrClosed;
    amqp_rpc_reply_t r = amqp_channel_close(conn_, ch, AMQP_REPLY_SUCCESS);
    // The channel counts as ended whatever the reply says, so its consumers wake even when the
    // close fails.
    channelEnded(ch);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return replyError(r, ch);
    return {};
  }

  Error closeConnection() {
    if (!connOpen_) return ErrClosed;
    amqp_rpc_reply_t r = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    // Clears connOpen_, which makes run leave its loop after the current batch; commands behind
    // this one in the batch get ErrClosed.
    connectionEnded();
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return replyError(r, 0);
    return {};
  }

 private:
  // Must hold before a channel number goes to the library; it turns false as soon as either side
  // has closed the channel or the connection.
  bool usable(uint16_t ch) const { return connOpen_ && openChannels_.count(ch) != 0; }

  void run() {
    while (true) {
      runCommands();
      if (!connOpen_) break;
      // Data the library has already read no longer makes the socket readable, so polling now
      // could leave it lying for up to a second.
      if (!amqp_data_in_buffer(conn_) && !amqp_frames_enqueued(conn_)) {
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {amqp_get_sockfd(conn_), POLLIN, 0}};
        // The wait is bounded so that the heartbeat (as negotiated, at most 10 s) goes out in time
        // while nothing else happens.
        int hb = amqp_get_heartbeat(conn_);
        (void)::poll(fds, 2, hb > 0 ? std::min(1000, hb * 250) : 1000);
        if (fds[0].revents & POLLIN) {
          uint64_t v;
          (void)!::read(wakeFd_, &v, sizeof v);
          // Woken only for a command, so go and run it without reading. A poll that timed out does
          // go on to readOnce, which gives the library its chance to send a heartbeat.
          if (!(fds[1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        }
      }
      readOnce();
    }
    // The connection is gone: later calls fail at once; queued ones see it closed and say so.
    {
      MutexLock lk(mu_);
      accepting_ = false;
    }
    // Runs after accepting_ is cleared, so nothing can be queued behind it and each waiting caller
    // gets its answer. It also comes before the destroy, while conn_ is still set.
    runCommands();
    amqp_destroy_connection(conn_);
    conn_ = nullptr;
  }

  void runCommands() {
    std::deque<std::function<void()>> batch;
    {
      MutexLock lk(mu_);
      // Swapped out under the lock and run without it, so callers can queue more while a slow
      // broker call is in progress. Commands run in the order they were queued.
      batch.swap(cmds_);
    }
    for (auto& c : batch) c();
  }

  // readOnce takes one delivery or one other frame when there is one; with nothing to read it
  // returns at once (sending the heartbeat when it is due).
  void readOnce() {
    // May recycle memory that earlier replies and frames point into; whatever must outlive a
    // command has to be copied before this point.
    amqp_maybe_release_buffers(conn_);
    amqp_envelope_t env;
    timeval now{0, 0};
    amqp_rpc_reply_t r = amqp_consume_message(conn_, &env, &now, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      auto it = consumers_.find(textOf(env.consumer_tag));
      // A body whose tag has no entry is dropped, for example one still in flight when its channel
      // ended.
      if (it != consumers_.end()) it->second.second->push(textOf(env.message.body));
      amqp_destroy_envelope(&env);
      return;
    }
    if (r.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION) return;
    // The zero time-out makes this the ordinary outcome when nothing is waiting, not a failure.
    if (r.library_error == AMQP_STATUS_TIMEOUT) return;
    // AMQP_STATUS_UNEXPECTED_STATE means a frame other than a delivery is next in line; it is
    // fetched below. Other library errors mean the connection is lost.
    if (r.library_error != AMQP_STATUS_UNEXPECTED_STATE) {
      connectionEnded();
      return;
    }
    amqp_frame_t f;
    if (amqp_simple_wait_frame(conn_, &f) != AMQP_STATUS_OK) {
      connectionEnded();
      return;
    }
    if (f.frame_type != AMQP_FRAME_METHOD) return;
    switch (f.payload.method.id) {
      case AMQP_CHANNEL_CLOSE_METHOD: {
        // The protocol wants a close confirmed with close-ok. The send's result is ignored because
        // the channel is finished here either way.
        amqp_channel_close_ok_t ok{};
        (void)amqp_send_method(conn_, f.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        channelEnded(f.channel);
        break;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        amqp_connection_close_ok_t ok{};
        (void)amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
        connectionEnded();
        break;
      }
      case AMQP_BASIC_CANCEL_METHOD: {  // the broker ended a consumer (its queue was deleted)
        auto* c = static_cast<amqp_basic_cancel_t*>(f.payload.method.decoded);
        auto it = consumers_.find(textOf(c->consumer_tag));
        if (it != consumers_.end()) {
          // Ended before the erase, so a reader blocked in Next wakes; it holds its own reference
          // and can still drain what was queued.
          it->second.second->end();
          consumers_.erase(it);
        }
        break;
      }
      default:
        break;
    }
  }

  // replyError turns a failed call's reply into an error; a close by the broker is answered and
  // ends the channel or the connection.
  Error replyError(const amqp_rpc_reply_t& r, uint16_t ch) {
    switch (r.reply_type) {
      case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
          auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
          // Built before close-ok is sent, as m points into memory owned by the library.
          Error e = brokerError(m->reply_code, m->reply_text);
          amqp_channel_close_ok_t ok{};
          (void)amqp_send_method(conn_, ch, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          channelEnded(ch);
          return e;
        }
        if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
          auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
          Error e = brokerError(m->reply_code, m->reply_text);
          amqp_connection_close_ok_t ok{};
          (void)amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
          connectionEnded();
          return e;
        }
        return Errorf("unexpected broker method 0x%08x", static_cast<unsigned>(r.reply.id));
      case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        return libraryError(r.library_error);
      case AMQP_RESPONSE_NONE:
        return Error::New("missing reply from the broker");
      // Reached for a normal reply, which yields an empty Error.
      default:
        return {};
    }
  }

  // libraryError: a failure of the library; every one but a time-out leaves the socket unusable.
  Error libraryError(int status) {
    // Only marks the state as closed; the connection is freed later by run, so the code that
    // called this can still return through conn_ safely.
    if (status != AMQP_STATUS_TIMEOUT) connectionEnded();
    return Error::New(amqp_error_string2(status));
  }

  void channelEnded(uint16_t ch) {
    openChannels_.erase(ch);
    for (auto it = consumers_.begin(); it != consumers_.end();) {
      if (it->second.first == ch) {
        it->second.second->end();
        // erase answers the next iterator, which keeps the loop valid while entries are removed.
        it = consumers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Can run more than once for one failure, since the sets are then already empty. It leaves conn_
  // alone, because callers up the stack may still be using it.
  void connectionEnded() {
    connOpen_ = false;
    openChannels_.clear();
    for (auto& [tag, c] : consumers_) c.second->end();
    consumers_.clear();
  }

  platform::UniqueFd wake_;  // closed after the connection goes
  // A plain copy that does not change after construction, so call can read it from other threads
  // without the lock.
  const int wakeFd_;
  Mutex mu_;
  std::deque<std::function<void()>> cmds_ GUARDED_BY(mu_);
  bool accepting_ GUARDED_BY(mu_) = true;
  std::jthread io_;

  // Owned by the I/O thread once it runs.
  amqp_connection_state_t conn_ = nullptr;
  bool connOpen_ = false;
  uint16_t nextChannel_ = 1;
  std::set<uint16_t> openChannels_;
  std::map<std::string, std::pair<uint16_t, std::shared_ptr<Deliveries>>> consumers_;  // by consumer tag
};

// ---- Channel -------------------------------------------------------------------------------------

Result<std::string> Channel::QueueDeclare(const std::string& name, bool durable, bool autoDelete, bool exclusive,
                                          bool noWait) {
  (void)noWait;  // librabbitmq always waits for the answer
  auto* c = core_.get();
  uint16_t id = id_;
  return c->call<std::string>([=] { return c->queueDeclare(id, name, durable, autoDelete, exclusive); });
}

Result<std::shared_ptr<Deliveries>> Channel::Consume(const std::string& queue, const std::string& consumer,
                                                     bool autoAck, bool exclusive, bool noLocal, bool noWait) {
  (void)noWait;
  auto* c = core_.get();
  uint16_t id = id_;
  return c->call<std::shared_ptr<Deliveries>>(
      [=] { return c->consume(id, queue, consumer, autoAck, exclusive, noLocal); });
}

Error Channel::Publish(const Context& ctx, const std::string& exchange, const std::string& key, bool mandatory,
                       bool immediate, const Publishing& msg) {
  // The context is looked at only here; once queued, the publish runs to its end even if the
  // context is cancelled.
  if (Error e = ctx.Err()) return e;
  auto* c = core_.get();
  uint16_t id = id_;
  // Captures by reference, which avoids copying the body and holds up because callErr returns only
  // after the closure has run.
  return c->callErr([&, id] { return c->publish(id, exchange, key, mandatory, immediate, msg); });
}

Error Channel::Close() {
  auto* c = core_.get();
  uint16_t id = id_;
  return c->callErr([=] { return c->closeChannel(id); });
}

// ---- Connection ----------------------------------------------------------------------------------

Connection::~Connection() {
  // Must come before join: the close is what makes the I/O thread leave its loop. If the
  // connection is already closed, the call just answers ErrClosed.
  IgnoreError(Close(), "a destructor has nobody to report to; a script that cares closes first");
  core_->join();
}

Result<std::shared_ptr<Connection>> Connection::Dial(const std::string& url, const Config& cfg) {
  // librabbitmq announces the locale "en_US", the only one the dial sets.
  auto u = utilz::ParseURL(url);
  if (!u) return Unexpected(u.error());
  bool tls = u->scheme == "amqps";
  if (!tls && u->scheme != "amqp") return Unexpected(ErrScheme);
  std::string host = u->hostname.empty() ? "localhost" : u->hostname;
  int port = tls ? 5671 : 5672;
  if (!u->port.empty()) port = static_cast<int>(utilz::ParseInt64(u->port).value_or(0));  // digits only
  std::string vhost = "/";
  // An empty path or a lone "/" keeps the default vhost "/"; "/orders" gives "orders".
  if (u->path.size() > 1 && u->path[0] == '/')
    vhost = u->path.substr(1);
  else if (!u->path.empty() && u->path[0] != '/')
    vhost = u->path;

  amqp_connection_state_t conn = amqp_new_connection();
  if (!conn) return Unexpected(Error::New("out of memory"));
  // For failures up to the hand-over to core: destroying the connection also frees its socket
  // object and closes the descriptor that object holds.
  auto fail = [&](Error e) {
    amqp_destroy_connection(conn);
    return Unexpected(std::move(e));
  };
  amqp_socket_t* sock = tls ? amqp_ssl_socket_new(conn) : amqp_tcp_socket_new(conn);
  if (!sock) return fail(Error::New("could not create the socket"));
  if (tls) {
    // These settings have to be in place before the socket is opened, because the open performs
    // the TLS handshake.
    amqp_ssl_socket_set_verify_peer(sock, 1);
    amqp_ssl_socket_set_verify_hostname(sock, 1);
    if (amqp_ssl_socket_set_ssl_versions(sock, AMQP_TLSv1_2, AMQP_TLSvLATEST) != AMQP_STATUS_OK)
      return fail(Error::New("could not require TLS 1.2"));
    auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(sock));
    if (!ctx || SSL_CTX_set_default_verify_paths(ctx) != 1) return fail(Error::New("could not load the trusted roots"));
  }
  if (tls) {
    // The library's own dial, bounded by the context's deadline too.
    timeval dialTimeout{kDialSeconds, 0};
    if (auto d = cfg.Ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(*d - std::chrono::system_clock::now());
      // A deadline already past would give a negative wait, so it becomes 1 microsecond; a distant
      // one is held to 30 s. With 2.5 s left the timeval is {2, 500000}.
      left =
          std::clamp(left, std::chrono::microseconds(1), std::chrono::microseconds(std::chrono::seconds(kDialSeconds)));
      dialTimeout =
          timeval{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
    }
    int st = amqp_socket_open_noblock(sock, host.c_str(), port, &dialTimeout);
    if (st != AMQP_STATUS_OK) return fail(Errorf("dial tcp %s:%d: %s", host, port, amqp_error_string2(st)));
  } else {
    // Our own dial for plain TCP, so that a refusal or a time-out reads as the system says it.
    auto fd = dialTCP(cfg.Ctx, host, port, kDialSeconds);
    if (!fd) return fail(Errorf("dial tcp %s:%d: %s", host, port, fd.error()));
    // The socket object owns the descriptor from here on and closes it with the connection.
    amqp_tcp_socket_set_sockfd(sock, *fd);
  }
  // The end of the context cuts the socket: a broker that accepts and never answers ends the login.
  std::optional<platform::CutOnEnd> cut;
  cut.emplace(cfg.Ctx, amqp_get_sockfd(conn));
  amqp_rpc_reply_t r = amqp_login(conn, vhost.c_str(), 0, kFrameMax, kHeartbeatSeconds, AMQP_SASL_METHOD_PLAIN,
                                  u->user.c_str(), u->password.c_str());
  // Asked first, because a socket cut by the context would otherwise be reported as a plain
  // library error.
  if (r.reply_type != AMQP_RESPONSE_NORMAL && cfg.Ctx.Err()) return fail(Errorf("login: %w", cfg.Ctx.Err()));
  // Lifted once the login is over, so the context of the dial no longer governs the established
  // connection.
  cut.reset();
  if (r.reply_type != AMQP_RESPONSE_NORMAL) {
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
      return fail(brokerError(m->reply_code, m->reply_text));
    }
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) return fail(Error::New(amqp_error_string2(r.library_error)));
    return fail(Error::New("the broker refused the login"));
  }
  auto c = std::make_shared<core>();
  // core owns conn from here on, so fail must not be called after this.
  c->start(conn);
  return std::shared_ptr<Connection>(new Connection(c));
}

Result<std::shared_ptr<Channel>> Connection::Channel() {
  auto* c = core_.get();
  auto id = c->call<uint16_t>([c] { return c->openChannel(); });
  if (!id) return Unexpected(id.error());
  // The channel shares ownership of core, so it can outlive the Connection; its calls then answer
  // ErrClosed.
  return std::shared_ptr<amqp091::Channel>(new amqp091::Channel(core_, *id));
}

Error Connection::Close() {
  auto* c = core_.get();
  return c->callErr([c] { return c->closeConnection(); });
}

}  // namespace vorn::amqpclient::amqp091
