// task_group.h — tasks on threads of their own, owned and joined by the group that started them.
//
// Go starts a task on a std::jthread; a task may take a std::stop_token, which the stops below
// and the group's end signal. Tasks that have ended are joined the next time one starts, so a long-lived
// group holds only the threads still running. WaitFor waits a bounded while for every task to end;
// StopAndJoin asks every task to stop and joins them all (the destructor does that); StopFor does
// the same within a bound, for a shutdown that must not hang on a task that does not end.
//
// A group may end on one of its own threads (the task held the group's last owner): that one
// thread, which has nothing left to run of the group's, is let go instead of joined, as a thread
// cannot join itself. A task's captures are released before its end is counted, so the task's
// end never reaches the group's memory after that. Every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/mutex.h"

namespace vorn {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { StopAndJoin(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Go runs fn on a thread of its own; the second form hands fn the task's stop token.
  void Go(std::function<void()> fn);
  void Go(std::function<void(std::stop_token)> fn);

  // Wait waits for every task to end (tasks started meanwhile count too).
  void Wait();
  // WaitFor waits up to limit for every task to end; true when none runs.
  bool WaitFor(std::chrono::nanoseconds limit);
  // Running: the tasks that have not ended yet.
  [[nodiscard]] int Running() const;

  // StopAndJoin asks every task to stop and joins every thread. The group stays usable.
  void StopAndJoin();
  // StopFor asks every task to stop, waits up to limit for them and joins those that ended. A task
  // still running then is let go to end on its own (its captures keep what it uses alive); the
  // answer is the number let go, 0 when every task ended in time.
  int StopFor(std::chrono::nanoseconds limit);

 private:
  // The end of each task is counted here, in a state the threads share with the group, so a
  // thread that outlives the group never reaches freed memory.
  struct shared {
    Mutex mu;
    std::condition_variable cv;
    int running GUARDED_BY(mu) = 0;
  };
  struct task {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
  };
  std::list<task> takeAll();

  std::shared_ptr<shared> st_ = std::make_shared<shared>();
  Mutex mu_;
  std::list<task> tasks_ GUARDED_BY(mu_);
};

}  // namespace vorn
