// activity.cpp — the last file operation, open handles and link counts, and the drain at stop.
#include "base/format.h"
#include "vornd/server/conn_controller.h"
#include "vornd/server/log_util.h"

namespace vorn::node {

using detail::cc;

// Sums over the links whose server implements IOpenHandleCounter; a link without it adds nothing
// to the total.
int64_t connController::OpenHandles() {
  std::shared_lock lk(mu_);
  int64_t n = 0;
  for (const auto& [key, set] : reconciler_.sets()) {
    for (const auto& s : set->servers) {
      if (auto* c = dynamic_cast<vornlib::IOpenHandleCounter*>(s.get())) n += c->OpenHandleCount();
    }
  }
  return n;
}

// Counts single links, not sets: a set of two and a set of three with four of them linked give {5,
// 4}.
std::pair<int64_t, int64_t> connController::LinkCounts() {
  std::shared_lock lk(mu_);
  int64_t links = 0, linked = 0;
  for (const auto& [key, set] : reconciler_.sets()) {
    for (const auto& s : set->servers) {
      ++links;
      if (s->Status().Linked) ++linked;
    }
  }
  return {links, linked};
}

// LinkCounts and OpenHandles each take mu_ themselves, so this must not hold it; the two counts
// may therefore belong to slightly different moments.
Activity connController::GetActivity() {
  Activity a;
  std::tie(a.Links, a.LinksLinked) = LinkCounts();
  a.OpenHandles = OpenHandles();
  a.LastActivity = dispatch_->lastActivity();
  return a;
}

void connController::drainForStop(const Context& ctx, std::chrono::nanoseconds bound) {
  if (bound <= std::chrono::nanoseconds::zero()) return;
  int64_t open = OpenHandles();
  if (open == 0) return;
  cc(log_->Inf(), "drainForStop")
      .Num("openHandles", open)
      .Str("bound", FormatDuration(bound))
      .Comment("waiting for open transfers to finish before closing the links")
      .Write();
  // Taken from the steady clock, so a change of the system time neither stretches nor cuts the
  // drain.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (ctx.WaitFor(opt_.drainPoll)) return;
    open = OpenHandles();
    if (open == 0) {
      cc(log_->Inf(), "drainForStop").Comment("open transfers finished; closing the links").Write();
      return;
    }
    // Looked at only after a fresh count: handles that close during the last poll still end the
    // drain as finished, and the wait may pass the bound by about one poll.
    if (std::chrono::steady_clock::now() > deadline) break;
  }
  cc(log_->Wrn(), "drainForStop")
      .Num("openHandles", open)
      .Comment("stop drain bound reached; the transfers still open will be cut")
      .Write();
}

}  // namespace vorn::node
