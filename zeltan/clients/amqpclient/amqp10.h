// amqp10.h — a small AMQP 1.0 client over Qpid Proton C++: dial a URL with a SASL choice, one
// session, receivers that hand over the messages they receive, and senders of single messages.
//
// Each Connection runs its own Proton container on a thread of its own; every Proton object is
// touched only there. Calls from other threads go through the connection's work queue and wait for
// the container's answer (at most 30 s for opening and sending). Every operation is safe from any
// thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace vorn::amqpclient::amqp10 {

inline const Error ErrClosed = Error::Sentinel(ErrorCode::Unavailable, "amqp: connection closed");

enum SASLType { SASLAnonymous, SASLPlain };

// Options of a dial: the SASL choice; user information in the URL selects PLAIN with its
// credentials instead. Everything else is the facility's default: idle time-out 60 s, maximum
// frame size 65,536 bytes, a random container identifier, TLS with the system's trusted roots and
// the URL's host as server name for amqps and amqp+ssl.
struct Options {
  SASLType SASL = SASLAnonymous;
  std::string User;
  std::string Pass;
};

// Received: one message as the receiver hands it over: its body as text (the first data section,
// else an AMQP value holding text or binary, else empty) and the error of its acceptance, if any.
struct Received {
  std::string body;
  Error acceptError;
};

class core;
struct linkState;

class Receiver {
 public:
  // Receive waits for messages and moves every one received into out; the context's error once ctx
  // ends, the link's or connection's error once they end.
  [[nodiscard]] Error Receive(const Context& ctx, std::vector<Received>& out);
  // Close detaches the link without waiting.
  void Close();

 private:
  friend class Session;
  Receiver(std::shared_ptr<core> c, std::shared_ptr<linkState> s) : core_(std::move(c)), state_(std::move(s)) {}
  std::shared_ptr<core> core_;
  std::shared_ptr<linkState> state_;
};

class Sender {
 public:
  // Send sends body as one AMQP string value and waits for the broker's disposition.
  [[nodiscard]] Error Send(const Context& ctx, const std::string& body);
  // Close detaches the link without waiting.
  void Close();

 private:
  friend class Session;
  Sender(std::shared_ptr<core> c, std::shared_ptr<linkState> s) : core_(std::move(c)), state_(std::move(s)) {}
  std::shared_ptr<core> core_;
  std::shared_ptr<linkState> state_;
};

class Session {
 public:
  [[nodiscard]] Result<std::shared_ptr<Receiver>> NewReceiver(const Context& ctx, const std::string& address);
  [[nodiscard]] Result<std::shared_ptr<Sender>> NewSender(const Context& ctx, const std::string& address);

 private:
  friend class Connection;
  explicit Session(std::shared_ptr<core> c) : core_(std::move(c)) {}
  std::shared_ptr<core> core_;
};

class Connection {
 public:
  ~Connection();
  // Dial connects to url: schemes amqp, amqps and amqp+ssl (else "unsupported scheme %q"), port
  // 5672, or 5671 with TLS, when the URL names none.
  [[nodiscard]] static Result<std::shared_ptr<Connection>> Dial(const Context& ctx, const std::string& url,
                                                                const Options& opts);
  // NewSession opens the connection's session.
  [[nodiscard]] Result<std::shared_ptr<Session>> NewSession(const Context& ctx);
  // Close closes the connection and waits for the container to end; closing again is no error.
  [[nodiscard]] Error Close();

 private:
  explicit Connection(std::shared_ptr<core> c) : core_(std::move(c)) {}
  std::shared_ptr<core> core_;
};

}  // namespace vorn::amqpclient::amqp10
