// task_group.cpp — starting, reaping, stopping and joining the group's threads.
#include "base/task_group.h"

#include <pthread.h>

#include <utility>

namespace vorn {

void TaskGroup::Go(std::function<void()> fn) {
  Go([fn = std::move(fn)](const std::stop_token&) { fn(); });
}

void TaskGroup::Go(std::function<void(std::stop_token)> fn) {
  MutexLock lk(mu_);
  tasks_.remove_if([](const task& t) { return t.done->load(); });  // joins the ended ones
  {
    MutexLock slk(st_->mu);
    ++st_->running;
  }
  task& t = tasks_.emplace_back();
  t.thread = std::jthread([st = st_, done = t.done, fn = std::move(fn)](std::stop_token stop) mutable {
    // A thread takes the name of the one that started it; a task's thread gets its own instead.
    pthread_setname_np(pthread_self(), "vorn-task");
    fn(std::move(stop));
    fn = nullptr;  // what the task holds goes before its end is counted
    done->store(true);
    {
      MutexLock slk(st->mu);
      --st->running;
    }
    st->cv.notify_all();
  });
}

void TaskGroup::Wait() {
  MutexLock slk(st_->mu);
  st_->cv.wait(slk.native(), [&]() REQUIRES(st_->mu) { return st_->running == 0; });
}

bool TaskGroup::WaitFor(std::chrono::nanoseconds limit) {
  MutexLock slk(st_->mu);
  return st_->cv.wait_for(slk.native(), limit, [&]() REQUIRES(st_->mu) { return st_->running == 0; });
}

int TaskGroup::Running() const {
  MutexLock slk(st_->mu);
  return st_->running;
}

std::list<TaskGroup::task> TaskGroup::takeAll() {
  std::list<task> tasks;
  {
    MutexLock lk(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.request_stop();
  const auto self = std::this_thread::get_id();
  for (auto& t : tasks) {
    if (t.thread.get_id() == self) t.thread.detach();  // detach: a thread cannot join itself; it is past its task
  }
  return tasks;
}

void TaskGroup::StopAndJoin() {
  std::list<task> tasks = takeAll();
  tasks.clear();  // joins each
}

int TaskGroup::StopFor(std::chrono::nanoseconds limit) {
  std::list<task> tasks = takeAll();
  // Tasks started meanwhile count too: the wait is for the whole group to be idle.
  WaitFor(limit);
  int left = 0;
  for (auto& t : tasks) {
    if (!t.thread.joinable() || t.done->load()) continue;
    t.thread.detach();  // detach: outlived the shutdown bound; it ends on its own or with the process
    ++left;
  }
  tasks.clear();  // joins the ended ones
  return left;
}

}  // namespace vorn
