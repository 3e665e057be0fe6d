// pending_waiter.h — the node's update tasks: the waiter that applies a pending update at the
// next idle moment, and the stop signal of the node's periodic update tasks.
//
// The waiter's own task is the only one that evaluates; snapshot may run at the same time from
// the REST status and the health writer, so idleSince and lastWhy are guarded by mu. close may
// race with itself and kickNow never blocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "base/timefmt.h"
#include "loglib/logger.h"
#include "vornd/cfg/srv_config.h"
#include "vornd/update/upgrade/state.h"

namespace vorn::node {

// stopSignal is a stop channel: closed once, and every wait on it ends when it is.
class stopSignal {
 public:
  void close();
  [[nodiscard]] bool closed();
  // waitFor waits up to d; true when the signal was closed.
  bool waitFor(std::chrono::nanoseconds d);

 private:
  std::mutex mu_;  // guards closed_
  std::condition_variable cv_;
  bool closed_ = false;
};

// idleNow: no open handle, and no activity at all or none for at least 60 s.
[[nodiscard]] bool idleNow(const upgrade::Activity& a, TimePoint now);

class pendingWaiter {
 public:
  using LaunchFn = std::function<Result<int>(const std::string& folder, const std::string& staged,
                                             const std::string& version, const upgrade::FloorCarry& carry)>;
  struct Funcs {
    std::function<upgrade::Activity()> activity;
    LaunchFn launch;
    std::function<cfg::UpdatePolicy()> policy;
    std::function<TimePoint()> now = [] { return Clock::now(); };
    std::function<std::string()> running;
  };

  pendingWaiter(std::string dataDir, loglib::LoggerPtr log, Funcs f);
  ~pendingWaiter();
  pendingWaiter(const pendingWaiter&) = delete;
  pendingWaiter& operator=(const pendingWaiter&) = delete;

  // start runs the waiter's task; the waits are 20 s after "none" and 5 s otherwise.
  void start(std::chrono::nanoseconds idleWait = std::chrono::seconds(20),
             std::chrono::nanoseconds busyWait = std::chrono::seconds(5));
  // close stops the task (an evaluation in progress finishes) and waits for it; later calls do nothing.
  void close();
  // kickNow asks for an evaluation now; a kick already waiting is enough.
  void kickNow();
  // snapshot: the activity with idle and idleForSeconds filled.
  [[nodiscard]] upgrade::Activity snapshot();
  // evaluate is one look at the pending update; it returns the verdict.
  std::string evaluate();

 private:
  std::pair<bool, TimePoint> observe(const upgrade::Activity& a, TimePoint now);
  void note(const upgrade::PendingUpdate& p, std::string_view why, std::string_view text);
  void recordAction(const upgrade::PendingUpdate& p, std::string_view disposition);
  void clear();

  std::string dataDir_;
  loglib::LoggerPtr log_;
  Funcs f_;

  std::mutex mu_;  // guards idleSince_ and lastWhy_
  TimePoint idleSince_{};
  std::string lastWhy_;

  std::mutex wmu_;  // guards stopped_ and kicked_ (the stop channel and the one-slot kick)
  std::condition_variable wcv_;
  bool stopped_ = false;
  bool kicked_ = false;
  std::thread task_;
};

}  // namespace vorn::node
