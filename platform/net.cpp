#include "platform/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/format.h"
#include "platform/sys_error.h"

namespace vorn::platform {

namespace {

using Steady = std::chrono::steady_clock;

Error dialError(DialFailure f, std::string text, Error cause = {}) {
  return Error::Typed(std::move(f), std::move(text), std::move(cause));
}

// canceler turns the end of a context into a readable eventfd, so a poll on a connecting socket
// wakes the moment the context ends. Nothing is made for a context that cannot end early.
class canceler {
 public:
  explicit canceler(const Context& ctx) {
    std::stop_token tok = ctx.Done();
    if (!tok.stop_possible()) return;
    fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd_) return;  // without the eventfd the wait falls back to short slices
    cb_.emplace(tok, [fd = fd_.get()] {
      uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);  // a full counter still wakes the poll
    });
  }
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::optional<std::stop_callback<std::function<void()>>> cb_;
};

// waitWritable waits for fd to finish connecting: 0 when it is ready, ETIMEDOUT when the deadline
// passed, ECANCELED when the context ended, or poll's errno.
int waitWritable(const Context& ctx, const canceler& c, int fd, std::optional<Steady::time_point> deadline) {
  for (;;) {
    if (ctx.Err()) return ECANCELED;
    int waitMs = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Steady::now()).count();
      if (left <= 0) return ETIMEDOUT;
      waitMs = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    // With no eventfd for the context, look at it again every 50 ms.
    if (c.fd() < 0 && ctx.Done().stop_possible()) waitMs = waitMs < 0 ? 50 : std::min(waitMs, 50);
    pollfd p[2] = {{fd, POLLOUT, 0}, {c.fd(), POLLIN, 0}};
    int n = ::poll(p, c.fd() >= 0 ? 2 : 1, waitMs);
    if (n < 0 && errno != EINTR) return errno;
    if (n > 0 && p[0].revents) return 0;
  }
}

}  // namespace

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

bool SetBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

Result<UniqueFd> DialTCP(const Context& ctx, const std::string& host, int port, std::chrono::milliseconds timeout,
                         const DialOptions& opts) {
  return DialTCP(ctx, host, std::to_string(port), timeout, opts);
}

Result<UniqueFd> DialTCP(const Context& ctx, const std::string& host, std::string_view port,
                         std::chrono::milliseconds timeout, const DialOptions& opts) {
  const std::string address = JoinHostPort(host, port);
  auto failure = [&](DialStep step, int code) { return DialFailure{step, code, host, address}; };
  auto canceled = [&](const Error& cause) {
    return Unexpected(dialError(failure(DialStep::Canceled, 0), Sprintf("dial tcp %s: %v", address, cause), cause));
  };
  if (Error err = ctx.Err()) return canceled(err);

  // The dial ends at the earlier of its own limit and the context's deadline.
  std::optional<Steady::time_point> deadline;
  bool contextLimit = false;  // the context's deadline, not the dial's own limit, ends the wait
  if (timeout.count() > 0) deadline = Steady::now() + timeout;
  if (auto d = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<Steady::duration>(*d - std::chrono::system_clock::now());
    auto at = Steady::now() + std::max(left, Steady::duration::zero());
    if (!deadline || at < *deadline) {
      deadline = at;
      contextLimit = true;
    }
  }

  addrinfo hints{};
  hints.ai_family = opts.family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string portText(port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), portText.c_str(), &hints, &res); rc != 0)
    return Unexpected(dialError(failure(DialStep::Lookup, rc),
                                Sprintf("dial tcp: lookup %s: %s", host, std::string(::gai_strerror(rc)))));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> resOwner(res, ::freeaddrinfo);

  canceler cancel(ctx);
  Error last = dialError(failure(DialStep::NoAddress, 0), Sprintf("dial tcp %s: no address", address));
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd) {
      int e = errno;
      last = dialError(failure(DialStep::Socket, e), Sprintf("dial tcp %s: socket: %s", address, ErrnoText(e)));
      continue;
    }
    int err = 0;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS || err == EINTR) {
        err = waitWritable(ctx, cancel, fd.get(), deadline);
        if (err == ECANCELED) return canceled(ctx.Err() ? ctx.Err() : ErrCanceled);
        if (err == ETIMEDOUT) {
          // A context whose deadline set the limit reports its own error, also when the wait ends
          // before the context's own timer has marked it as ended.
          if (Error cerr = ctx.Err()) return canceled(cerr);
          if (contextLimit) return canceled(ErrDeadlineExceeded);
          return Unexpected(
              dialError(failure(DialStep::Timeout, ETIMEDOUT), Sprintf("dial tcp %s: i/o timeout", address)));
        }
        if (err == 0) {
          socklen_t len = sizeof err;
          if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
      }
    }
    if (err == 0) return fd;
    last = dialError(failure(DialStep::Connect, err), Sprintf("dial tcp %s: connect: %s", address, ErrnoText(err)));
  }
  return Unexpected(last);
}

}  // namespace vorn::platform
