// amqp_client.h — the message-broker objects of scripts: Client091 speaks AMQP 0-9-1, Client10
// speaks AMQP 1.0. A script sets URL, User and Pass, connects, posts text messages to queues and
// watches queues; each watched queue has a task of its own that stores every message it receives in
// the client's list, and GetMessages hands that list over and leaves an empty one.
//
// No method throws: every failure is logged through the client's Logger under "AmqpClient091.<method>"
// or "AmqpClient10.<method>" and answered with false (or, for MonitorQueue, no task). Passwords, in
// Pass or inside a URL, never reach a log line: URLs are logged with the password as "xxxxx".
//
// Threads: the methods run on the script's thread, one call at a time; the watching tasks append to
// the list under its lock. GetMessages may be called from any thread. Destroying a client ends its
// tasks and closes its connections.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/timefmt.h"
#include "zeltan/clients/clients.h"

namespace vorn::amqpclient {

namespace amqp091 {
class Connection;
class Channel;
}  // namespace amqp091
namespace amqp10 {
class Connection;
class Session;
}  // namespace amqp10

// Msg: one received message. ReceivedAt is this machine's clock when the watching task stored it;
// Queue the queue name (1.0: the address) exactly as given to MonitorQueue; Message the body.
struct Msg {
  TimePoint ReceivedAt{};
  std::string Queue;
  std::string Message;
};

// RedactURL writes text with the password of its user information as "xxxxx" (unchanged when it
// carries no password or cannot be read as a URL).
[[nodiscard]] std::string RedactURL(const std::string& text);

// What both clients share: the fields a script sets, the message list and the watching tasks.
class amqpBase : public clients::ClientBase {
 public:
  std::string URL;
  std::string User;
  std::string Pass;  // a credential: never logged

  // GetMessages takes the whole list and leaves an empty one (arrival order over all queues).
  [[nodiscard]] std::vector<Msg> GetMessages();

 protected:
  explicit amqpBase(clients::LoggerPtr log) : clients::ClientBase(std::move(log)) {}
  // store appends one message under the lock.
  void store(const std::string& queue, std::string body);
  // cancelAndJoin fires the context and waits for every watching task.
  void cancelAndJoin();

  // replaceContext makes a new context for the client; an earlier one is kept and fired only
  // when the client goes, as a second Connect leaves the first connection's tasks running.
  void replaceContext();

  Context ctx_;
  CancelFunc cancel_;
  std::vector<CancelFunc> oldCancels_;
  std::vector<std::jthread> tasks_;  // the watching tasks; touched only by the script's thread
  // Connections replaced by a later Connect: kept open (a second Connect does not close the first)
  // until the client goes.
  std::vector<std::shared_ptr<void>> replaced_;

 private:
  Mutex mu_;
  std::vector<Msg> msgs_ GUARDED_BY(mu_);
};

// Client091: AMQP 0-9-1 over one connection and one channel for every declaration, consumer and
// publication. URL is amqp://host[:port]/virtual-host or amqps://... for TLS; the credentials always
// come from User and Pass.
class Client091 final : public amqpBase {
 public:
  explicit Client091(clients::LoggerPtr log);
  ~Client091() override;

  bool Connect();
  bool Close();
  // MonitorQueue declares the queue (not durable, not auto-deleted, not exclusive) and starts a task
  // that stores its messages (acknowledged on delivery); it returns once the task runs.
  void MonitorQueue(const std::string& queue);
  // PostMessage declares the queue the same way, then publishes text to it on the default exchange
  // as "text/plain", transient.
  bool PostMessage(const std::string& queue, const std::string& text);

  // DialURL: the URL Connect dials (scheme, host and path of URL with User and Pass), with the
  // password shown as "xxxxx" when redacted.
  [[nodiscard]] std::string DialURL(bool redacted) const;

 private:
  bool connected(const char* fn);

  std::shared_ptr<amqp091::Connection> conn_;
  std::shared_ptr<amqp091::Channel> ch_;
};

// isAmqp091Closed: the error is, or wraps, the 0-9-1 closed-connection error.
[[nodiscard]] bool isAmqp091Closed(const Error& err);

// Client10: AMQP 1.0 over one connection and one session. URL is amqp://host[:port], or amqps://...
// or amqp+ssl://... for TLS; user information in URL overrides User and Pass.
class Client10 final : public amqpBase {
 public:
  explicit Client10(clients::LoggerPtr log);
  ~Client10() override;

  bool Connect();
  bool Close();
  // MonitorQueue opens a receiver on the address and starts a task that accepts and stores each
  // message; it returns once the task runs.
  void MonitorQueue(const std::string& address);
  // PostMessage sends text as one AMQP string value over a sender link of its own, then closes it.
  bool PostMessage(const std::string& address, const std::string& text);

 private:
  bool connected(const char* fn);

  std::shared_ptr<amqp10::Connection> conn_;
  std::shared_ptr<amqp10::Session> sess_;
};

}  // namespace vorn::amqpclient
