#include "platform/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/mutex.h"
#include "platform/sys_error.h"

namespace vorn::platform {

namespace {

using Steady = std::chrono::steady_clock;

// A dial that timed out is a deadline, one that found no peer is unavailable; a canceled one
// keeps its cause's code.
Error dialError(DialFailure f, std::string text, Error cause = {}) {
  ErrorCode code = ErrorCode::Unavailable;
  if (f.step == DialStep::Timeout) code = ErrorCode::Deadline;
  if (f.step == DialStep::Canceled) code = ErrorCode::Unknown;
  return Error::Typed(code, std::move(f), std::move(text), std::move(cause));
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

// The name lookups still running on their own threads after their dial gave up on them. The
// resolver ends each one within its own time-outs; past this many a dial fails at once instead of
// adding threads.
constexpr int kMaxAbandonedLookups = 64;
std::atomic<int> gAbandonedLookups{0};

// One lookup run on a helper thread, shared by the dial and the thread, so that a dial that stops
// waiting leaves the thread a live place to put its answer (freed by the last of the two).
struct lookupJob {
  Mutex mu;
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  bool abandoned GUARDED_BY(mu) = false;
  int rc GUARDED_BY(mu) = 0;
  addrinfo* res GUARDED_BY(mu) = nullptr;
  ~lookupJob() {
    if (res) ::freeaddrinfo(res);
  }
};

// lookupOutcome: the resolver's answer (rc, owned list), or the wait's end before it: ETIMEDOUT
// when the deadline passed, ECANCELED when the context ended, EAGAIN when too many lookups linger.
struct lookupOutcome {
  int waitErr = 0;
  int rc = 0;
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> res{nullptr, ::freeaddrinfo};
};

// lookup resolves host and port. A numeric address is read on the spot; a name is looked up on a
// helper thread while this one waits at most until the deadline or the end of the context, since
// getaddrinfo itself takes no time limit.
lookupOutcome lookup(const Context& ctx, const std::string& host, const std::string& port, addrinfo hints,
                     std::optional<Steady::time_point> deadline) {
  lookupOutcome out;
  const char* node = host.empty() ? nullptr : host.c_str();
  addrinfo numeric = hints;
  numeric.ai_flags |= AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  out.rc = ::getaddrinfo(node, port.c_str(), &numeric, &res);
  if (out.rc == 0 || (!deadline && !ctx.Done().stop_possible())) {
    if (out.rc != 0) out.rc = ::getaddrinfo(node, port.c_str(), &hints, &res);
    out.res.reset(out.rc == 0 ? res : nullptr);
    return out;
  }
  if (gAbandonedLookups.load() >= kMaxAbandonedLookups) {
    out.waitErr = EAGAIN;
    return out;
  }
  auto job = std::make_shared<lookupJob>();
  // The thread is detached: it ends when the resolver answers, whoever still waits for it (a lookup
  // cannot be interrupted, and the abandoned ones are bounded by kMaxAbandonedLookups).
  try {
    std::thread([job, host, port, hints] {
      addrinfo* r = nullptr;
      int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &r);
      MutexLock lk(job->mu);
      job->rc = rc;
      job->res = r;
      job->done = true;
      if (job->abandoned) gAbandonedLookups.fetch_sub(1);
      job->cv.notify_all();
    }).detach();  // detach: getaddrinfo cannot be interrupted; it ends when the resolver answers
  } catch (const std::system_error&) {
    // No thread to spare: the lookup runs here, without the limit.
    out.rc = ::getaddrinfo(node, port.c_str(), &hints, &res);
    out.res.reset(out.rc == 0 ? res : nullptr);
    return out;
  }
  std::stop_callback wake(ctx.Done(), [job] {
    MutexLock lk(job->mu);
    job->cv.notify_all();
  });
  MutexLock lk(job->mu);
  auto ready = [&]() REQUIRES(job->mu) { return job->done || ctx.IsDone(); };
  if (deadline) {
    job->cv.wait_until(lk.native(), *deadline, ready);
  } else {
    job->cv.wait(lk.native(), ready);
  }
  if (job->done) {
    out.rc = job->rc;
    out.res.reset(std::exchange(job->res, nullptr));
    return out;
  }
  job->abandoned = true;
  gAbandonedLookups.fetch_add(1);
  out.waitErr = ctx.IsDone() ? ECANCELED : ETIMEDOUT;
  return out;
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

CutOnEnd::CutOnEnd(const Context& ctx, int fd) {
  std::stop_token tok = ctx.Done();
  if (!tok.stop_possible() || fd < 0) return;
  dup_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!dup_) return;
  cb_.emplace(tok, std::function<void()>([d = dup_.get()] { ::shutdown(d, SHUT_RDWR); }));
}

CutOnEnd::~CutOnEnd() { cb_.reset(); }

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
  // The lookup falls inside the limit too: a resolver that does not answer ends the dial as a
  // connect that does not answer would.
  lookupOutcome found = lookup(ctx, host, std::string(port), hints, deadline);
  if (found.waitErr == ECANCELED) return canceled(ctx.Err() ? ctx.Err() : ErrCanceled);
  if (found.waitErr == ETIMEDOUT) {
    if (Error cerr = ctx.Err()) return canceled(cerr);
    if (contextLimit) return canceled(ErrDeadlineExceeded);
    return Unexpected(
        dialError(failure(DialStep::Timeout, ETIMEDOUT), Sprintf("dial tcp: lookup %s: i/o timeout", host)));
  }
  if (found.waitErr == EAGAIN)
    return Unexpected(dialError(failure(DialStep::Lookup, EAI_AGAIN),
                                Sprintf("dial tcp: lookup %s: too many name lookups in progress", host)));
  if (found.rc != 0)
    return Unexpected(dialError(failure(DialStep::Lookup, found.rc),
                                Sprintf("dial tcp: lookup %s: %s", host, std::string(::gai_strerror(found.rc)))));
  addrinfo* res = found.res.get();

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
