// task_group.h — detached tasks that an owner can wait for.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace vorn::server {

class taskGroup : public std::enable_shared_from_this<taskGroup> {
 public:
  // Go runs f on a new task of its own; nobody waits for it but Wait.
  void Go(std::function<void()> f) {
    {
      std::scoped_lock lk(mu_);
      ++running_;
    }
    std::thread([self = shared_from_this(), f = std::move(f)] {
      f();
      {
        std::scoped_lock lk(self->mu_);
        --self->running_;
      }
      self->cv_.notify_all();
    }).detach();
  }
  // Wait returns once every task started so far has ended.
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;  // guards running_
  std::condition_variable cv_;
  int running_ = 0;
};

}  // namespace vorn::server
