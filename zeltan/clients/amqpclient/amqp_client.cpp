// amqp_client.cpp — Client091 and Client10: the script-facing rules (texts, fields, tasks) over the
// two protocol layers.
#include "zeltan/clients/amqpclient/amqp_client.h"

#include "base/format.h"
#include "utilz/url.h"
#include "zeltan/clients/amqpclient/amqp091.h"
#include "zeltan/clients/amqpclient/amqp10.h"

namespace vorn::amqpclient {

std::string RedactURL(const std::string& text) {
  size_t start = text.find("://");
  if (start == std::string::npos) return text;
  start += 3;
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string::npos) end = text.size();
  size_t at = text.rfind('@', end);
  if (at == std::string::npos || at < start) return text;
  size_t colon = text.find(':', start);
  if (colon == std::string::npos || colon > at) return text;
  return text.substr(0, colon + 1) + "xxxxx" + text.substr(at);
}

// ---- shared part ---------------------------------------------------------------------------------

std::vector<Msg> amqpBase::GetMessages() {
  // Swapping empties the buffer under the lock, so each message is handed out once and the monitor
  // tasks are held up only briefly.
  std::vector<Msg> out;
  MutexLock lk(mu_);
  out.swap(msgs_);
  return out;
}

void amqpBase::store(const std::string& queue, std::string body) {
  Msg m{std::chrono::system_clock::now(), queue, std::move(body)};
  MutexLock lk(mu_);
  msgs_.push_back(std::move(m));
}

// The earlier cancel function is kept rather than called: monitors begun under the earlier context
// go on across a reconnect.
void amqpBase::replaceContext() {
  if (cancel_) oldCancels_.push_back(std::move(cancel_));
  std::tie(ctx_, cancel_) = WithCancel(context());
}

// The tasks hold a bare this, so both destructors call this before any member goes. Clearing the
// list lets Close and then the destructor call it in turn.
void amqpBase::cancelAndJoin() {
  if (cancel_) cancel_();
  for (auto& t : tasks_)
    if (t.joinable()) t.join();
  tasks_.clear();
}

// ---- Client091 -----------------------------------------------------------------------------------

namespace {
constexpr const char* kConnect091 = "AmqpClient091.Connect";
constexpr const char* kClose091 = "AmqpClient091.Close";
constexpr const char* kMonitor091 = "AmqpClient091.MonitorQueue";
constexpr const char* kPost091 = "AmqpClient091.PostMessage";
constexpr const char* kConnect10 = "AmqpClient10.Connect";
constexpr const char* kClose10 = "AmqpClient10.Close";
constexpr const char* kMonitor10 = "AmqpClient10.MonitorQueue";
constexpr const char* kPost10 = "AmqpClient10.PostMessage";
}  // namespace

bool isAmqp091Closed(const Error& err) { return Is(err, amqp091::ErrClosed); }

Client091::Client091(clients::LoggerPtr log) : amqpBase(std::move(log)) {}

Client091::~Client091() {
  cancelAndJoin();
  for (auto& c : oldCancels_) c();
}

std::string Client091::DialURL(bool redacted) const {
  auto u = utilz::ParseURL(URL);
  if (!u) return {};
  return u->scheme + "://" + utilz::URIEscape(User) + ":" + (redacted ? std::string("xxxxx") : utilz::URIEscape(Pass)) +
         "@" + u->host + utilz::URIEscape(u->path, true);
}

bool Client091::Connect() {
  auto u = utilz::ParseURL(URL);
  if (!u) {
    log().Error(kConnect091, "invalid URL: " + u.error().Message());
    return false;
  }
  // Dials under context(), not ctx_: ctx_ is replaced only after success, so a failed attempt
  // leaves the previous connection, channel and context in use.
  auto conn = amqp091::Connection::Dial(DialURL(false), amqp091::Config{"en_US", context()});
  if (!conn) {
    log().Error(kConnect091, Sprintf("connect failed (%s): %s", DialURL(true), conn.error()));
    return false;
  }
  auto ch = (*conn)->Channel();
  if (!ch) {
    IgnoreError((*conn)->Close(), "the channel error is the one logged; the close only frees the connection");
    log().Error(kConnect091, "channel open failed: " + ch.error().Message());
    return false;
  }
  if (conn_) replaced_.push_back(conn_);
  conn_ = *conn;
  ch_ = *ch;
  replaceContext();
  log().Info(kConnect091, Sprintf("connected to %s", DialURL(true)));
  return true;
}

// ErrClosed from the connection counts as success, so closing twice, or after the broker has
// closed, still returns true.
bool Client091::Close() {
  cancelAndJoin();
  if (ch_) IgnoreError(ch_->Close(), "the connection's close below is the one that reports");
  if (conn_) {
    Error e = conn_->Close();
    if (e && !isAmqp091Closed(e)) {
      log().Error(kClose091, "close error: " + e.Message());
      return false;
    }
  }
  log().Info(kClose091, "connection closed");
  return true;
}

// Close leaves ch_ set, so after it this check still passes and the channel calls themselves fail
// with ErrClosed.
bool Client091::connected(const char* fn) {
  if (ch_) return true;
  log().Error(fn, "not connected");
  return false;
}

void Client091::MonitorQueue(const std::string& queue) {
  if (!connected(kMonitor091)) return;
  // Creates the queue if it is absent. If it exists with other properties, the broker refuses and,
  // by the protocol, closes the channel.
  auto name = ch_->QueueDeclare(queue, false, false, false, false);
  if (!name) {
    log().Error(kMonitor091, Sprintf("queue declare [%s] failed: %s", queue, name.error()));
    return;
  }
  // With autoAck the broker treats a message as done once it is sent, so nothing is acknowledged
  // later.
  auto deliveries = ch_->Consume(*name, "", true, false, false, false);
  if (!deliveries) {
    log().Error(kMonitor091, Sprintf("consume [%s] failed: %s", queue, deliveries.error()));
    return;
  }
  log().Info(kMonitor091, Sprintf("monitoring queue [%s]", queue));
  // The stop token is copied here because a later Connect replaces ctx_ while this task runs.
  tasks_.emplace_back([this, d = *deliveries, queue, stop = ctx_.Done()] {
    std::vector<std::string> got;
    while (d->Next(got, stop)) {
      for (auto& body : got) store(queue, std::move(body));
      got.clear();
    }
  });
}

bool Client091::PostMessage(const std::string& queue, const std::string& text) {
  if (!connected(kPost091)) return false;
  // Declared before publishing because the default exchange routes by queue name, and without
  // mandatory a message that matches no queue is dropped without an error.
  auto name = ch_->QueueDeclare(queue, false, false, false, false);
  if (!name) {
    log().Error(kPost091, Sprintf("queue declare [%s] failed: %s", queue, name.error()));
    return false;
  }
  Error e = ch_->Publish(ctx_, "", queue, false, false, amqp091::Publishing{"text/plain", 0, text});
  if (e) {
    log().Error(kPost091, Sprintf("publish to [%s] failed: %s", queue, e));
    return false;
  }
  log().Info(kPost091, Sprintf("message posted to [%s]", queue));
  return true;
}

// ---- Client10 ------------------------------------------------------------------------------------

Client10::Client10(clients::LoggerPtr log) : amqpBase(std::move(log)) {}

Client10::~Client10() {
  cancelAndJoin();
  for (auto& c : oldCancels_) c();
}

bool Client10::Connect() {
  // Must come first: Dial and NewSession run under ctx_, and after a Close the old one is already
  // cancelled, which would make Dial fail at once.
  replaceContext();
  amqp10::Options opts;
  // Credentials inside URL take precedence over these fields in Dial; with neither, the login is
  // anonymous.
  if (!User.empty()) {
    opts.SASL = amqp10::SASLPlain;
    opts.User = User;
    opts.Pass = Pass;
  }
  auto conn = amqp10::Connection::Dial(ctx_, URL, opts);
  if (!conn) {
    log().Error(kConnect10, Sprintf("connect failed (%s): %s", RedactURL(URL), conn.error()));
    return false;
  }
  auto sess = (*conn)->NewSession(ctx_);
  if (!sess) {
    IgnoreError((*conn)->Close(), "the session error is the one logged; the close only frees the connection");
    log().Error(kConnect10, "session open failed: " + sess.error().Message());
    return false;
  }
  // Dropping the last reference would run the connection's destructor, which closes it and ends
  // the monitors still reading from it.
  if (conn_) replaced_.push_back(conn_);
  conn_ = *conn;
  sess_ = *sess;
  log().Info(kConnect10, Sprintf("connected to %s", RedactURL(URL)));
  return true;
}

bool Client10::Close() {
  // Joining first lets each monitor post its detach while the connection is still up.
  cancelAndJoin();
  if (conn_) {
    // Closing again after our own close gives no error, but a connection that the broker ended
    // earlier reports that end here, and Close returns false.
    Error e = conn_->Close();
    if (e) {
      log().Error(kClose10, "close error: " + e.Message());
      return false;
    }
  }
  log().Info(kClose10, "connection closed");
  return true;
}

bool Client10::connected(const char* fn) {
  if (sess_) return true;
  log().Error(fn, "not connected");
  return false;
}

void Client10::MonitorQueue(const std::string& address) {
  if (!connected(kMonitor10)) return;
  // Waits until the broker has attached the link, for at most 30 s; a refused address comes back
  // as the error.
  auto rcv = sess_->NewReceiver(ctx_, address);
  if (!rcv) {
    log().Error(kMonitor10, Sprintf("receiver for [%s] failed: %s", address, rcv.error()));
    return;
  }
  log().Info(kMonitor10, Sprintf("monitoring queue [%s]", address));
  tasks_.emplace_back([this, r = *rcv, address, ctx = ctx_] {
    std::vector<amqp10::Received> got;
    // An error ends the loop, whether from the cancelled context, a detached link or a lost
    // connection.
    while (!r->Receive(ctx, got)) {
      for (auto& m : got) {
        if (m.acceptError) log().Error(kMonitor10, "accept message error: " + m.acceptError.Message());
        store(address, std::move(m.body));
      }
      // Receive appends to got, so without this the moved-from entries would be stored again as
      // further messages.
      got.clear();
    }
    r->Close();
  });
}

bool Client10::PostMessage(const std::string& address, const std::string& text) {
  if (!connected(kPost10)) return false;
  // A new sender for each message: the link state records one disposition and never resets it, so
  // a second Send on the same sender would return the first one's result.
  auto snd = sess_->NewSender(ctx_, address);
  if (!snd) {
    log().Error(kPost10, Sprintf("sender for [%s] failed: %s", address, snd.error()));
    return false;
  }
  // Send waits for the broker's disposition, so true means that the message was taken. The link is
  // detached before the error is checked, so that a failed send does not leave it attached.
  Error e = (*snd)->Send(ctx_, text);
  (*snd)->Close();
  if (e) {
    log().Error(kPost10, Sprintf("send to [%s] failed: %s", address, e));
    return false;
  }
  log().Info(kPost10, Sprintf("message posted to [%s]", address));
  return true;
}

}  // namespace vorn::amqpclient
