// task_group.h — tasks on threads of their own that the group joins.
//
// run starts a task on a std::jthread; tasks that have ended are joined the next time one starts,
// so a long-lived group holds only the threads still running. waitFor waits a bounded while for
// every task to end; the destructor joins every thread left. A group destroyed from inside one of
// its own tasks (the task held the group's last owner) lets that one thread go instead of joining
// it, as a thread cannot join itself; that task is then at its very end and touches nothing of the
// group. The group's methods may be called from any thread; mu guards tasks and running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace vorn::node {

class taskGroup {
 public:
  taskGroup() = default;
  ~taskGroup();
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;

  // run starts fn on a thread of its own.
  void run(std::function<void()> fn);
  // waitFor waits up to limit for every task to end; true when none runs.
  bool waitFor(std::chrono::nanoseconds limit);
  // running: the tasks that have not ended yet.
  [[nodiscard]] int running();

 private:
  // The end of each task is counted here, in a state the tasks share with the group, so a task
  // that outlives the group (see above) never reaches freed memory.
  struct shared {
    std::mutex mu;  // guards running and ended
    std::condition_variable cv;
    int running = 0;
    std::list<std::thread::id> ended;
  };
  void reapLocked();

  std::shared_ptr<shared> st_ = std::make_shared<shared>();
  std::mutex mu_;  // guards tasks_
  std::list<std::jthread> tasks_;
};

}  // namespace vorn::node
