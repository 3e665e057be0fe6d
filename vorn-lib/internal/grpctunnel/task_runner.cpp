#include "vorn-lib/internal/grpctunnel/task_runner.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace vorn::grpctunnel {

namespace {

// How long a worker without a task waits for one before its thread ends.
constexpr auto kIdleLinger = std::chrono::seconds(10);

// Idle workers wait on a stack, and a new task goes straight to the one that became idle last:
// its thread is the likeliest to be warm and soon on a processor.
class Workers {
 public:
  void Run(std::function<void()> task) {
    {
      std::scoped_lock lk(mu_);
      if (!idle_.empty()) {
        Worker* w = idle_.back();
        idle_.pop_back();
        w->task = std::move(task);
        w->cv.notify_one();
        return;
      }
      ++threads_;
    }
    // detach: the pool is the process's and is never destroyed; a worker ends after kIdleLinger
    std::thread([this, t = std::move(task)]() mutable { loop(std::move(t)); }).detach();
  }

 private:
  struct Worker {
    std::condition_variable cv;
    std::function<void()> task;  // handed over by Run while the worker is idle
  };

  void loop(std::function<void()> task) {
    pthread_setname_np(pthread_self(), "vorn-tunnel");
    Worker self;
    for (;;) {
      task();
      task = nullptr;  // release what the task held before waiting
      std::unique_lock lk(mu_);
      idle_.push_back(&self);
      if (!self.cv.wait_for(lk, kIdleLinger, [&] { return self.task != nullptr; })) {
        idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
        --threads_;
        return;
      }
      task = std::move(self.task);
      self.task = nullptr;
    }
  }

  std::mutex mu_;
  std::vector<Worker*> idle_;  // the worker idle the shortest time last
  size_t threads_ = 0;         // worker threads that exist
};

// Never destroyed: detached workers may still wait on it while the process exits.
Workers& workers() {
  static Workers* w = new Workers;
  return *w;
}

}  // namespace

void RunTask(std::function<void()> task) { workers().Run(std::move(task)); }

}  // namespace vorn::grpctunnel
