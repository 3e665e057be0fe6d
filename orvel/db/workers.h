// workers.h — the database's periodic background tasks and their one shutdown signal.
//
// Each worker waits a full interval before its first cycle, runs one cycle per tick and never
// queues ticks: while a cycle runs at most one tick waits, later ones are lost. The shutdown
// signal ends every worker at its next wait; a running cycle runs to its end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace vorn::orvel::db {

class BackgroundWorkers {
 public:
  ~BackgroundWorkers() { shutdown(); }
  // start runs cycle every interval on a task of its own; onShutdown runs when the task ends.
  void start(std::chrono::nanoseconds interval, std::function<void()> cycle, std::function<void()> onShutdown);
  // shutdown fires the signal (once; it stays fired) and waits for every worker to end.
  void shutdown();
  [[nodiscard]] bool stopped() const { return stop_.stop_requested(); }

 private:
  std::stop_source stop_;
  Mutex mu_;
  std::vector<std::jthread> threads_ GUARDED_BY(mu_);
};

}  // namespace vorn::orvel::db
