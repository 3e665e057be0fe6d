#include "vorn-lib/internal/grpctunnel/task_runner.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace vorn::grpctunnel {

namespace {

// How long a worker without a task waits for one before its thread ends.
constexpr auto kIdleLinger = std::chrono::seconds(10);

class Workers {
 public:
  void Run(std::function<void()> task) {
    {
      std::scoped_lock lk(mu_);
      if (tasks_.size() < idle_) {
        tasks_.push_back(std::move(task));
        cv_.notify_one();
        return;
      }
    }
    std::thread([this, t = std::move(task)]() mutable { loop(std::move(t)); }).detach();
  }

 private:
  void loop(std::function<void()> task) {
    for (;;) {
      task();
      task = nullptr;  // release what the task held before waiting
      std::unique_lock lk(mu_);
      ++idle_;
      const bool got = cv_.wait_for(lk, kIdleLinger, [&] { return !tasks_.empty(); });
      --idle_;
      if (!got) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;  // workers waiting for a task
};

// Never destroyed: detached workers may still wait on it while the process exits.
Workers& workers() {
  static Workers* w = new Workers;
  return *w;
}

}  // namespace

void RunTask(std::function<void()> task) { workers().Run(std::move(task)); }

}  // namespace vorn::grpctunnel
