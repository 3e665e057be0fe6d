// wait.h — waiting in a test for a condition instead of sleeping a fixed time.
//
// WaitFor polls a predicate until it holds or a deadline passes. The deadline only guards against
// a hang: it is generous (a loaded machine, a sanitizer build), and a test never learns from it
// how long anything took. Eventually is the same wait as a gtest assertion that names what was
// awaited: EXPECT_TRUE(Eventually([&] { return done; }, "the writer is done")).
//
// Every deadline given to WaitFor and Eventually is stretched by Slowdown: on a machine loaded
// beyond its processors (a parallel suite, a sanitizer build, other work beside it) a wait grows
// with the load, so a deadline that holds on a quiet machine holds there too.
//
// ThreadWaits tells that another thread of the test has come to a blocking wait (a mutex, a
// condition variable, a join, a poll of a socket): a test that must act only once a call of
// another thread is blocked (a write held back by flow control, a reader waiting for data, a dial
// waiting for an answer) waits for that instead of sleeping and hoping the thread got there.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

namespace vorn::testsupport {

// kWaitDeadline: how long WaitFor and Eventually wait when the caller names no deadline.
inline constexpr std::chrono::seconds kWaitDeadline{60};

// Slowdown: how many times longer than on a quiet machine a wait may take here, from 1 to 10: the
// one-minute load average per online processor when it is above 1 (a machine loaded at twice its
// processors waits twice as long), and at least VORN_TEST_SLOWDOWN when that is set (a number,
// e.g. 3 for a sanitizer build on a small machine).
[[nodiscard]] inline double Slowdown() {
  double f = 1;
  if (const char* v = std::getenv("VORN_TEST_SLOWDOWN"); v && *v) {
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    if (end != v && d > f) f = d;
  }
  double load[1] = {0};
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (::getloadavg(load, 1) == 1 && cpus > 0) f = std::max(f, load[0] / static_cast<double>(cpus));
  return std::min(f, 10.0);
}

// Scaled: a deadline stretched by Slowdown.
[[nodiscard]] inline std::chrono::nanoseconds Scaled(std::chrono::nanoseconds deadline) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline * Slowdown());
}

// WaitFor calls cond until it gives true (then true) or the deadline, stretched by Slowdown, has
// passed (then false, after one last call). The polls come quickly at first and then every 20 ms,
// so a condition that holds soon is seen soon and a slow one costs little.
template <class Cond>
[[nodiscard]] bool WaitFor(Cond&& cond, std::chrono::nanoseconds deadline = kWaitDeadline) {
  const auto end = std::chrono::steady_clock::now() + Scaled(deadline);
  std::chrono::microseconds pause{100};
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

// Eventually is WaitFor as an assertion result: on failure it says what was awaited and for how
// long.
template <class Cond>
[[nodiscard]] ::testing::AssertionResult Eventually(Cond&& cond, std::string_view what,
                                                    std::chrono::nanoseconds deadline = kWaitDeadline) {
  const auto start = std::chrono::steady_clock::now();
  if (WaitFor(std::forward<Cond>(cond), deadline)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "gave up after "
         << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
         << " ms waiting until " << what;
}

// ThreadID: the calling thread's id in the system (gettid), as ThreadWaits takes it.
[[nodiscard]] int ThreadID();

// ThreadWaits: thread tid of this process sleeps in a system call: a futex wait (which every
// std::mutex, std::condition_variable, std::latch and std::thread::join wait comes down to), a
// poll, a read. A thread that runs or is ready to run does not wait.
[[nodiscard]] bool ThreadWaits(int tid);

// ThreadsWait: every thread named in ids (gettid values a test's threads store as they start; 0
// until then) has started and waits.
template <class Ids>
[[nodiscard]] bool ThreadsWait(const Ids& ids) {
  for (const auto& id : ids)
    if (id.load() == 0 || !ThreadWaits(id.load())) return false;
  return true;
}

// OtherThreadsWait: every thread of this process but the caller waits (ThreadWaits). A test whose
// subject starts a thread of its own, out of the test's reach, waits so until that thread has
// come to its wait.
[[nodiscard]] bool OtherThreadsWait();

}  // namespace vorn::testsupport
