// net.h — the one outgoing TCP dial of the node: name lookup, one non-blocking connect per address
// and a wait bounded by a time limit and by the caller's context.
//
// DialTCP resolves host with getaddrinfo (IPv4 and IPv6 unless DialOptions narrows it) and tries the
// addresses in the resolver's order until one connects. The time limit covers the whole dial, not
// each address; the context's deadline bounds it too, and cancelling the context ends a wait at once.
// The answer is a connected descriptor, close-on-exec and still non-blocking: socket options
// (blocking mode, TCP_NODELAY, keep-alive, time-outs) are the caller's to set.
//
// Errors read "dial tcp: lookup <host>: <resolver text>", "dial tcp <address>: connect: <text>",
// "dial tcp <address>: i/o timeout", "dial tcp <address>: <context error>" (wrapping it) and carry a
// DialFailure, from which callers that word the failure their own way build their text.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "platform/file_io.h"

namespace vorn::platform {

// Where a dial failed.
enum class DialStep {
  Lookup,     // getaddrinfo failed; code is its EAI_* value
  Socket,     // socket() failed for every address; code is errno
  Connect,    // the last address refused or failed; code is errno
  Timeout,    // the time limit (or the context's deadline) passed
  Canceled,   // the context ended; the error wraps the context's error
  NoAddress,  // the name resolved to no address
};

// DialFailure is the payload of every DialTCP error (As<DialFailure>).
struct DialFailure {
  DialStep step;
  int code = 0;         // errno or EAI_* value, as the step says; 0 otherwise
  std::string host;     // the host as given
  std::string address;  // "host:port", or "[host]:port" for an IPv6 literal
};

struct DialOptions {
  // AF_INET or AF_INET6 to dial only that family.
  int family = AF_UNSPEC;
};

// DialTCP connects to host:port as described at the top of this file. A timeout of zero or less
// means no limit of its own. An empty host is the local host; port may be a service name.
[[nodiscard]] Result<UniqueFd> DialTCP(const Context& ctx, const std::string& host, std::string_view port,
                                       std::chrono::milliseconds timeout, const DialOptions& opts = {});
[[nodiscard]] Result<UniqueFd> DialTCP(const Context& ctx, const std::string& host, int port,
                                       std::chrono::milliseconds timeout, const DialOptions& opts = {});

// JoinHostPort gives "host:port", with an IPv6 literal host in brackets.
[[nodiscard]] std::string JoinHostPort(std::string_view host, std::string_view port);

// SetBlocking clears (or sets) O_NONBLOCK on fd; false when fcntl fails.
bool SetBlocking(int fd, bool blocking);

// CutOnEnd shuts a connected socket down both ways when ctx ends, which wakes every blocking read
// or write on it, also inside a library that takes no context (an SSH or AMQP handshake). It holds
// a duplicate of the descriptor, so the socket's owner may close its own at any time. Nothing is
// held for a context that cannot end.
class CutOnEnd {
 public:
  CutOnEnd(const Context& ctx, int fd);
  CutOnEnd(const CutOnEnd&) = delete;
  CutOnEnd& operator=(const CutOnEnd&) = delete;
  ~CutOnEnd();

 private:
  UniqueFd dup_;
  std::optional<std::stop_callback<std::function<void()>>> cb_;  // goes before dup_ is closed
};

}  // namespace vorn::platform
