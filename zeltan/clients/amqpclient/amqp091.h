// amqp091.h — a small AMQP 0-9-1 client over librabbitmq: dial a URL, one channel, queue
// declarations, consumers as streams of deliveries, publications, closing.
//
// A librabbitmq connection is not thread-safe, so each Connection has one I/O thread that owns it
// from the end of the login on: calls from other threads are queued to it (a wake-up descriptor
// interrupts its wait) and answered when done; between calls it reads the socket, hands deliveries
// to their consumers' streams, answers the broker's channel and connection closes, and keeps the
// heartbeat going. Every operation is safe from any thread.
//
// Errors of the broker read "Exception (<code>) Reason: "<text>""; every operation on a channel or
// connection that is closed (by us, by the broker, or because the socket died) fails with ErrClosed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"

namespace vorn::amqpclient::amqp091 {

// ErrClosed: the closed-connection error, also for a closed channel.
inline const Error ErrClosed =
    Error::Sentinel(ErrorCode::Unavailable, "Exception (504) Reason: \"channel/connection is not open\"");
inline const Error ErrScheme = Error::Sentinel("AMQP scheme must be either 'amqp://' or 'amqps://'");

// Config: what the dial sets; everything else stays at the defaults (heartbeat 10 s, dial 30 s,
// frame size 131,072, TLS 1.2 or later with the system's trusted roots and the host name checked).
struct Config {
  std::string Locale = "en_US";
  // Bounds the dial and the login: its end cuts the connection. The background context by default.
  Context Ctx;
};

// Publishing: the properties and the body of one publication; an empty content type is not sent,
// delivery mode 0 is transient.
struct Publishing {
  std::string ContentType;
  uint8_t DeliveryMode = 0;
  std::string Body;
};

// Deliveries: the bodies that one consumer receives, in order; the stream ends when the consumer,
// its channel or its connection ends.
class Deliveries {
 public:
  // Next waits for deliveries and moves every queued one into out; false when the stream has ended
  // with nothing left, or when stop was requested.
  bool Next(std::vector<std::string>& out, std::stop_token stop);

  void push(std::string body);
  void end();

 private:
  Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
};

class core;

class Channel {
 public:
  // QueueDeclare declares a queue and answers its name as the broker gives it.
  [[nodiscard]] Result<std::string> QueueDeclare(const std::string& name, bool durable, bool autoDelete, bool exclusive,
                                                 bool noWait);
  // Consume starts a consumer on the queue (an empty tag lets the broker choose one).
  [[nodiscard]] Result<std::shared_ptr<Deliveries>> Consume(const std::string& queue, const std::string& consumer,
                                                            bool autoAck, bool exclusive, bool noLocal, bool noWait);
  // Publish sends one message; it fails with the context's error once ctx has ended.
  [[nodiscard]] Error Publish(const Context& ctx, const std::string& exchange, const std::string& key, bool mandatory,
                              bool immediate, const Publishing& msg);
  // Close closes the channel (its consumers' streams end).
  [[nodiscard]] Error Close();

 private:
  friend class Connection;
  explicit Channel(std::shared_ptr<core> c, uint16_t id) : core_(std::move(c)), id_(id) {}
  std::shared_ptr<core> core_;
  uint16_t id_;
};

class Connection {
 public:
  ~Connection();
  // Dial parses url (scheme amqp or amqps, user information for the PLAIN login, port 5672 or 5671
  // by default, the virtual host from the path, "/" without one), connects and logs in.
  [[nodiscard]] static Result<std::shared_ptr<Connection>> Dial(const std::string& url, const Config& cfg);
  // Channel opens the next channel.
  [[nodiscard]] Result<std::shared_ptr<amqp091::Channel>> Channel();
  // Close closes the connection; ErrClosed when it was closed already.
  [[nodiscard]] Error Close();

 private:
  explicit Connection(std::shared_ptr<core> c) : core_(std::move(c)) {}
  std::shared_ptr<core> core_;
};

}  // namespace vorn::amqpclient::amqp091
