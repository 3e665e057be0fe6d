// worker_pool.h — the link's worker pool: tasks an owner hands over and can wait for, on threads the
// pool owns and joins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/task_group.h"

namespace vorn::server {

// workerPool runs the tasks handed to Go on worker threads of its own: an idle worker takes the
// next task, and a new worker starts while the tasks waiting outnumber the idle workers (up to
// kMaxWorkers). A thread per task would cost the caller more than a small call takes through the
// tunnel, and the tunnel's own workers serve the head's calls, so a slow task (an operation
// record the node's store makes durable) never holds one of those. A worker without a task for
// kLinger ends.
//
// Waking a sleeping worker costs the caller a system call and the worker's start on another
// processor, which for a small call is as much as the call itself. So one worker that runs out
// of tasks first polls: it looks at the queue every kPollEvery for kPollFor, unwoken, and a task
// that it will find needs no wake-up. A caller that hands over tasks at a steady pace (one
// operation record per call) so wakes no one; a task waits at most kPollEvery longer.
class workerPool : public std::enable_shared_from_this<workerPool> {
 public:
  static constexpr size_t kMaxWorkers = 16;
  static constexpr auto kLinger = std::chrono::seconds(2);
  static constexpr auto kPollEvery = std::chrono::milliseconds(1);
  static constexpr int kPolls = 4;  // kPollFor = kPolls * kPollEvery

  // Go queues f for a worker; the caller never waits for it (only Wait does).
  void Go(std::function<void()> f) {
    bool start = false;
    {
      std::scoped_lock lk(mu_);
      ++running_;
      queue_.push_back(std::move(f));
      // The polling worker takes one queued task unwoken; more tasks than that wake idle workers
      // or start new ones.
      const size_t ready = idle_ + (polling_ ? 1 : 0);
      if (queue_.size() > ready && workers_ < kMaxWorkers) {
        ++workers_;
        start = true;
      }
      if (idle_ > 0 && queue_.size() > (polling_ ? 1U : 0U)) work_.notify_one();
    }
    // A worker holds the pool until it ends, so the pool goes with its last worker (or its owner);
    // threads_ then joins the others, which have all returned.
    if (start) threads_.Go([self = shared_from_this()] { self->work(); });
  }
  // Wait returns once every task handed to Go so far has ended.
  void Wait() {
    std::unique_lock lk(mu_);
    done_.wait(lk, [&] { return running_ == 0; });
  }

 private:
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      bool got = !queue_.empty();
      if (!got && !polling_) {
        // The first worker out of tasks polls; Go does not wake it. The queue is looked at with
        // the lock held from the last look to the end of polling, so no task is missed.
        polling_ = true;
        for (int i = 0; i < kPolls && !got; ++i) {
          poll_.wait_for(lk, kPollEvery);
          got = !queue_.empty();
        }
        polling_ = false;
      }
      if (!got) {
        ++idle_;
        got = work_.wait_for(lk, kLinger, [&] { return !queue_.empty(); });
        --idle_;
        if (!got) {
          --workers_;
          return;
        }
      }
      std::function<void()> f = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      f();
      f = nullptr;  // what the task held goes before the count says it ended
      lk.lock();
      if (--running_ == 0) done_.notify_all();
    }
  }

  std::mutex mu_;                 // guards every field below
  std::condition_variable work_;  // a task was queued
  std::condition_variable done_;  // running_ reached 0
  std::condition_variable poll_;  // never signalled: the polling worker's timed waits
  std::deque<std::function<void()>> queue_;
  size_t workers_ = 0;    // worker threads alive
  size_t idle_ = 0;       // workers waiting for a task to be signalled
  bool polling_ = false;  // one worker polls the queue (not counted in idle_)
  int running_ = 0;       // tasks queued or running
  TaskGroup threads_;     // the workers (declared last: its end joins them before the rest goes)
};

}  // namespace vorn::server
