// listener.h — the admin web server's connections, served in front of the HTTP library's
// request parser. The library on its own gives each connection one of a fixed set
// of workers for as long as the client keeps it, with no limit on how long a request head may take
// to arrive: a few hundred slow or idle clients then hold every worker and a signed-in
// administrator's request waits behind them.
//
// Here a connection that waits for its next request (or its first) costs no task: it sits in
// one poll set with the listening socket, and only a connection with a request coming is served
// by a task (up to the cap), so accepting and closing idle connections stays cheap. The waits are
// bounded:
//   - between requests of one connection (idle keep-alive) and before the first one;
//   - the whole request head (TLS handshake, request line and headers) has one deadline and a
//     size limit, so a head sent one byte at a time is cut when the deadline passes;
//   - a request body and an answer must keep a minimal average rate once a grace time has passed,
//     and no single wait in them lasts longer than the stall limit;
//   - at the cap, a new connection closes the oldest idle one (then the oldest one still sending
//     its head); when every connection is busy with a request, the new one is refused with 503;
//   - the request bodies held at once have a byte budget (the request handlers reserve from it
//     with connReserveBody before a body is read).
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/file_io.h"

namespace vorn::web {

struct ConnLimits {
  size_t maxConns = 512;                          // connections kept at once
  std::chrono::milliseconds idleWait{5000};       // for the next request of a connection
  std::chrono::milliseconds headDeadline{10000};  // TLS handshake; request line and headers
  size_t maxHeadBytes = 64 * 1024;                // request line and headers together
  std::chrono::milliseconds grace{10000};         // of a body or an answer before the rate floor
  uint64_t minBytesPerSec = 4096;                 // the rate floor of bodies and answers
  std::chrono::milliseconds stallLimit{30000};    // the longest single wait in a body or an answer
  uint64_t bodyBudget = 0;                        // request body bytes held at once (0: no limit)
  size_t maxRequestsPerConn = 100;
};

// RequestParser reads one request from the stream, has it answered and writes the answer: the
// HTTP library's own routine. lastRequest asks it to answer with "Connection: close"; it sets
// peerClosing when the client asked for that; false when the connection cannot go on.
using RequestParser = std::function<bool(httplib::Stream& strm, bool lastRequest, bool& peerClosing,
                                         const std::function<void(httplib::Request&)>& setup)>;

// ParsingServer gives the listener the library's request parser and its bound listening socket
// (the library's own accept loop never runs).
template <class Base>
class ParsingServer final : public Base {
 public:
  using Base::Base;
  bool ParseRequest(httplib::Stream& strm, bool lastRequest, bool& peerClosing,
                    const std::function<void(httplib::Request&)>& setup) {
    return this->process_request(strm, lastRequest, peerClosing, setup);
  }
  // ListenSocket: the socket that bind_to_port made (-1 when none), for the listener to serve
  // and close. The library takes a valid socket to mean that it is still serving (answers with a
  // content provider stop when it is gone), so it is forgotten only once the listener is done.
  int ListenSocket() const { return static_cast<int>(this->svr_sock_.load()); }
  void ForgetListenSocket() { this->svr_sock_ = INVALID_SOCKET; }
};

class Listener {
 public:
  // tls: the context of HTTPS connections (plain HTTP when null); it must outlive the listener.
  Listener(RequestParser parse, SSL_CTX* tls, ConnLimits limits);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Serve accepts on the listening socket until Stop, then closes it, ends the connections that
  // wait for a request, lets the requests in progress finish and waits for their tasks.
  void Serve(platform::UniqueFd listenFd);
  // Stop makes Serve return (from any task; at once when Serve has not started).
  void Stop();

  struct Conn;

 private:
  void accepted(platform::UniqueFd fd);
  void serveConn(Conn& c);
  void finished(Conn& c);
  void work();
  Conn* victimLocked();
  void parkLocked(Conn& c);
  void dispatchLocked(Conn& c);
  void closeParkedLocked(Conn& c);

  RequestParser parse_;
  SSL_CTX* tls_;
  ConnLimits limits_;
  platform::UniqueFd wake_;   // eventfd that Stop signals
  platform::UniqueFd epoll_;  // the listening socket, the wake-up and the connections between requests

  std::mutex mu_;  // guards everything below and the phase fields of every Conn
  std::condition_variable gone_;
  std::condition_variable work_;
  bool stopping_ = false;
  bool workersStop_ = false;
  uint64_t nextID_ = 2;  // 0 and 1 tag the listening socket and the wake-up
  std::map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::deque<Conn*> ready_;  // connections with a request coming, for the next free task
  std::vector<std::thread> workers_;
  size_t idleWorkers_ = 0;
  uint64_t bodyBytes_ = 0;  // reserved by the requests in progress

  friend bool connReserveBody(uint64_t bytes);
  friend void connRequestHeadRead();
  friend void connReleaseBody();
  friend void connCloseAfterAnswer();
  friend void connMarkBodyAdmitted();
  friend bool connBodyAdmitted();
};

// Hooks for the request handlers; each acts on the connection the calling task serves and does
// nothing (connReserveBody: grants) when the task serves none.
//
// connRequestHeadRead: the head of the current request is in; its body (if any) comes next.
void connRequestHeadRead();
// connReserveBody reserves a body of bytes from the budget until the request ends; false when
// the budget cannot hold it now.
[[nodiscard]] bool connReserveBody(uint64_t bytes);
// connReleaseBody gives the current request's reservation back (its body is no longer held), so
// that the client's next request, which may come as soon as the answer is out, finds it free.
void connReleaseBody();
// connCloseAfterAnswer: the body of the current request stays unread, so the connection ends
// after its answer.
void connCloseAfterAnswer();
// The body of the current request was already admitted (by the check of an "Expect" header).
void connMarkBodyAdmitted();
[[nodiscard]] bool connBodyAdmitted();

}  // namespace vorn::web
