// owned_threads.h — the threads of a back end's per-call tasks (a file's transfer, a probe), owned
// and joined by the back end instead of left to run on their own.
//
// Start runs a task on a new std::jthread that is handed a stop token; StopAll asks every running
// task to stop and waits for all of them. A task ends promptly on a stop request when it ties the
// token to whatever it blocks on (a context's cancel, a connection's close). Threads whose task
// has finished are joined at the next Start, so a long-lived owner keeps only the running ones.
// Header-only: the back ends share it without a link dependency. Safe to use from many tasks; a
// task must not call StopAll of its own owner.
#pragma once

#include <atomic>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

namespace vorn::objectfs {

class OwnedThreads {
 public:
  OwnedThreads() = default;
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;
  ~OwnedThreads() { StopAll(); }

  // Start runs fn(std::stop_token) on a thread of its own.
  template <class Fn>
  void Start(Fn&& fn) {
    std::scoped_lock lk(mu_);
    tasks_.remove_if([](const task& t) { return t.done.load(); });  // joins the finished ones
    task& t = tasks_.emplace_back();
    t.thread = std::jthread([fn = std::forward<Fn>(fn), done = &t.done](std::stop_token stop) mutable {
      fn(std::move(stop));
      done->store(true);
    });
  }

  // StopAll requests every task to stop and joins its thread.
  void StopAll() {
    std::list<task> all;
    {
      std::scoped_lock lk(mu_);
      all.swap(tasks_);
    }
    for (task& t : all) t.thread.request_stop();
    all.clear();
  }

 private:
  struct task {
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  std::mutex mu_;
  std::list<task> tasks_;
};

}  // namespace vorn::objectfs
