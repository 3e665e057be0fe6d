// task_group.cpp — starting, reaping and joining the group's threads.
#include "vornd/server/task_group.h"

#include <algorithm>
#include <vector>

namespace vorn::node {

void taskGroup::run(std::function<void()> fn) {
  std::scoped_lock lk(mu_);
  reapLocked();
  {
    std::scoped_lock slk(st_->mu);
    ++st_->running;
  }
  tasks_.emplace_back([st = st_, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // what the task holds goes before its end is counted
    {
      std::scoped_lock slk(st->mu);
      --st->running;
      st->ended.push_back(std::this_thread::get_id());
    }
    st->cv.notify_all();
  });
}

void taskGroup::reapLocked() {
  std::list<std::thread::id> ended;
  {
    std::scoped_lock slk(st_->mu);
    ended.swap(st_->ended);
  }
  for (const auto& id : ended) {
    auto it = std::find_if(tasks_.begin(), tasks_.end(), [&](const std::jthread& t) { return t.get_id() == id; });
    if (it != tasks_.end()) tasks_.erase(it);  // joins a thread that has (all but) returned
  }
}

bool taskGroup::waitFor(std::chrono::nanoseconds limit) {
  std::unique_lock slk(st_->mu);
  return st_->cv.wait_for(slk, limit, [&] { return st_->running == 0; });
}

int taskGroup::running() {
  std::scoped_lock slk(st_->mu);
  return st_->running;
}

taskGroup::~taskGroup() {
  std::list<std::jthread> tasks;
  {
    std::scoped_lock lk(mu_);
    tasks.swap(tasks_);
  }
  const auto self = std::this_thread::get_id();
  for (auto& t : tasks) {
    if (t.get_id() == self) t.detach();
  }
  // The others are joined as the list goes.
}

}  // namespace vorn::node
