// retry_loop.h — the controller's background loop: every tick a retry pass (build what is missing
// or stale, as the health tracker allows) and then a re-probe pass (check installed back ends).
//
// The first tick comes `every` after the start; ticks that fell during a long pass are not queued
// beyond one. The passes are the owner's, and the loop holds its owner only weakly: each tick
// takes a strong reference for its passes, so the loop never keeps the owner alive, and the
// owner's end stops the loop. start runs the loop once on a std::jthread (later calls, and calls
// after stop, do nothing); stop cancels the loop's context (a pass in progress sees it end) and
// may be called any number of times, from any thread; waitFor waits a bounded while for the loop
// to end; the destructor stops and joins it. mu guards the loop's handles.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/task_group.h"

namespace vorn::node {

class retryLoop {
 public:
  // pass runs one tick's passes with the owner held; it returns false when the owner is gone.
  using TickFn = std::function<bool(const Context&)>;
  // ended runs once the loop has ended (with the owner, when it is still there).
  using EndFn = std::function<void()>;

  retryLoop() = default;
  ~retryLoop();
  retryLoop(const retryLoop&) = delete;
  retryLoop& operator=(const retryLoop&) = delete;

  // start runs the loop; false when it had been started or stopped before.
  bool start(std::chrono::nanoseconds every, TickFn tick, EndFn ended);
  void stop();
  // waitFor: true when the loop has ended (or never started) within the limit.
  [[nodiscard]] bool waitFor(std::chrono::nanoseconds limit);

 private:
  std::mutex mu_;  // guards started_, stopped_ and cancel_
  bool started_ = false;
  bool stopped_ = false;
  CancelFunc cancel_;
  TaskGroup task_;
};

}  // namespace vorn::node
