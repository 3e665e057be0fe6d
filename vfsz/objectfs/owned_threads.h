// owned_threads.h — the threads of a back end's per-call tasks (a file's transfer, a probe), owned
// and joined by the back end instead of left to run on their own.
//
// Start runs a task on a new std::jthread that is handed a stop token; StopAll asks every running
// task to stop and waits for all of them. A task ends promptly on a stop request when it ties the
// token to whatever it blocks on (a context's cancel, a connection's close). Threads whose task
// has finished are joined at the next Start, so a long-lived owner keeps only the running ones.
// A task may hold the last reference to the owner's owner: its captures are released before the
// task counts as finished, and when that release ends the owner (StopAll on the task's own
// thread), that one thread, which has nothing left to run, is let go instead of joined.
// Header-only: the back ends share it without a link dependency. Safe to use from many tasks.
#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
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
    tasks_.remove_if([](const task& t) { return t.done->load(); });  // joins the finished ones
    task& t = tasks_.emplace_back();
    t.thread = std::jthread(
        [fn = std::make_unique<std::decay_t<Fn>>(std::forward<Fn>(fn)), done = t.done](std::stop_token stop) mutable {
          (*fn)(std::move(stop));
          fn.reset();  // the task's captures go first: they may hold the owner's owner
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
    for (task& t : all) {
      // A thread cannot join itself; it is past its task and only marks itself finished.
      if (t.thread.get_id() == std::this_thread::get_id()) t.thread.detach();
    }
    all.clear();
  }

 private:
  struct task {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
  };
  std::mutex mu_;
  std::list<task> tasks_;
};

}  // namespace vorn::objectfs
