// health_reporter.h — tells every wanted head, over its primary link, which storage back ends of
// the node fail.
//
// One loop task sends soon after a change (a kick, debounced) and otherwise on every heartbeat;
// each send runs on a task of its own, at most one per head at a time. A head that answers that
// it takes no reports is not asked again until its primary link comes up again.
//
// Locking: mu guards heads and every headReportState; it is never held across a call to the link
// or the controller. kick is a one-slot signal: sending never blocks. The loop and the sends run
// in the reporter's task group, joined when the reporter goes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/task_group.h"
#include "base/timefmt.h"
#include "vorn-lib/vornlib/interfaces.h"

namespace vorn::node {

class connController;
class doneSignal;

struct headReportState {
  uint64_t gen = 0;
  uint64_t unsupportedGen = 0;
  bool unsupported = false;
  bool inflight = false;
  bool pending = false;
  bool sent = false;
  int64_t lastFailed = 0;
  TimePoint lastErrLogAt{};
};

class healthReporter {
 public:
  explicit healthReporter(connController* cc) : cc(cc) {}
  ~healthReporter();

  // notify: a non-blocking signal on kick.
  void notify();
  // linkUp: the head's primary link came up; it is asked again even if it took no reports.
  void linkUp(const std::string& headID);

  // run is the reporting loop (on a task of its own, until ctx ends; then d is closed).
  void run(Context ctx, std::shared_ptr<doneSignal> d);
  // wait: for the loop, then for the sends in flight, each at most limit.
  void wait(std::chrono::nanoseconds limit);

  // One pass over every wanted head (the loop calls it; tests may too).
  void sendAll(const Context& ctx);
  [[nodiscard]] headReportState stateOf(const std::string& headID);

  connController* cc;
  std::chrono::nanoseconds debounce = std::chrono::seconds(2);
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(300);
  std::function<TimePoint()> now = [] { return std::chrono::system_clock::now(); };
  // The head side: the wanted heads and the primary link toward one. Empty: the controller's
  // (headIDs, PrimaryFor); tests put fakes in before the first pass.
  std::function<std::vector<std::string>()> wantedHeads;
  std::function<std::pair<std::shared_ptr<vornlib::IServer>, bool>(const std::string&)> primaryFor;

 private:
  void send(Context ctx, std::string headID, uint64_t gen, std::shared_ptr<vornlib::IServer> link,
            vornlib::VFSHealthReport report);
  void noteSent(const std::string& headID, int64_t count);
  void noteUnsupported(const std::string& headID, uint64_t gen, const Error& err);
  void noteError(const std::string& headID, const Error& err);
  // takeKick waits for a kick until the deadline or the context's end; true when one came.
  bool takeKick(const Context& ctx, TimePoint until);
  void endSend();

  std::mutex mu_;  // guards heads_
  std::map<std::string, headReportState> heads_;
  std::mutex kickMu_;  // guards kicked_
  std::condition_variable_any kickCv_;
  bool kicked_ = false;
  std::mutex sendsMu_;  // guards sends_
  std::condition_variable sendsCv_;
  int sends_ = 0;

 public:
  std::shared_ptr<doneSignal> done;  // set by start (under the controller's lock)
  CancelFunc cancelFn;
  std::once_flag startOnce, stopOnce;
  TaskGroup tasks;  // the loop and the sends (declared last: joined before the rest goes)
};

}  // namespace vorn::node
