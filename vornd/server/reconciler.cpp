// reconciler.cpp — the wish list, the installed sets, the build claims and the re-probe order.
#include "vornd/server/reconciler.h"

#include <algorithm>
#include <set>

#include "vornd/server/backend_tracker.h"

namespace vorn::node {

// ---- the wishes ------------------------------------------------------------------------------------

void linkReconciler::replaceWanted(const std::map<std::string, connSpec>& desired, uint64_t e) {
  // Built aside and then swapped in, so keys absent from desired drop out while the old epochs can
  // still be read.
  std::map<std::string, wantedSet> next;
  for (const auto& [key, spec] : desired) {
    auto w = wanted_.find(key);
    // Keeping the epoch of an unchanged spec keeps its installed set and running builds current.
    // With e = 4, a wish from epoch 3 stays at 3 if its spec is equal; if Links goes from 1 to 2
    // it becomes 4, and a set installed with epoch 3 is then stale.
    if (w != wanted_.end() && w->second.spec == spec)
      next[key] = w->second;
    else
      next[key] = wantedSet{spec, e};
  }
  wanted_ = std::move(next);
}

std::vector<buildCandidate> linkReconciler::wantKeys(const std::string& vfsID, const std::vector<connSpec>& specs,
                                                     bool replaceAll, uint64_t e) {
  if (replaceAll) {
    std::erase_if(wanted_, [&](const auto& w) { return w.second.spec.VfsID == vfsID; });
  } else {
    for (const auto& s : specs) wanted_.erase(s.key());
  }
  std::vector<buildCandidate> cands;
  for (const auto& s : specs) {
    if (s.VfsID != vfsID) continue;
    const std::string key = s.key();
    wanted_[key] = wantedSet{s, e};
    // The set installed now, possibly null, is remembered so that current() can tell later whether
    // another one took its place.
    cands.push_back(buildCandidate{key, s, e, installed(key)});
  }
  // Claims are added even when a build for the key is already running, so a count can exceed 1.
  // Each returned candidate needs its own release.
  for (const auto& c : cands) building_[c.key] += 1;
  return cands;
}

void linkReconciler::unwantWhere(const SpecMatch& match) {
  // Installed sets and claims are left alone; a build still running for a removed wish then fails
  // current().
  std::erase_if(wanted_, [&](const auto& w) { return match(w.second.spec); });
}

bool linkReconciler::wantsVFS(const std::string& vfsID) const {
  for (const auto& [key, w] : wanted_) {
    if (w.spec.VfsID == vfsID) return true;
  }
  return false;
}

bool linkReconciler::wishHolds(const std::string& key, uint64_t e) const {
  auto w = wanted_.find(key);
  return w != wanted_.end() && w->second.epoch == e;
}

std::vector<std::string> linkReconciler::headIDs() const {
  std::set<std::string> ids;
  for (const auto& [key, w] : wanted_) ids.insert(w.spec.ReID);
  return {ids.begin(), ids.end()};
}

// ---- the installed sets ----------------------------------------------------------------------------

linkSetPtr linkReconciler::installed(const std::string& key) const {
  auto it = conns_.find(key);
  return it == conns_.end() ? nullptr : it->second;
}

void linkReconciler::install(const std::string& key, linkSetPtr set) { conns_[key] = std::move(set); }

linkSetPtr linkReconciler::take(const std::string& key) {
  auto it = conns_.find(key);
  if (it == conns_.end()) return nullptr;
  linkSetPtr set = std::move(it->second);
  conns_.erase(it);
  return set;
}

std::vector<linkSetPtr> linkReconciler::takeWhere(const SpecMatch& match) {
  std::vector<linkSetPtr> out;
  for (auto it = conns_.begin(); it != conns_.end();) {
    // Matches the spec the set was built from, which may differ from the present wish. The pointer
    // is dereferenced, so conns_ must not hold null sets.
    if (match(it->second->spec)) {
      out.push_back(std::move(it->second));
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<linkSetPtr> linkReconciler::takeAll() {
  std::vector<linkSetPtr> out;
  out.reserve(conns_.size());
  for (auto& [key, set] : conns_) out.push_back(std::move(set));
  conns_.clear();
  return out;
}

// ---- builds and re-probes --------------------------------------------------------------------------

std::vector<buildCandidate> linkReconciler::collectMissing(bool stale, backendTracker& health) {
  std::vector<buildCandidate> out;
  for (const auto& [key, w] : wanted_) {
    if (auto b = building_.find(key); b != building_.end() && b->second >= 1) continue;
    linkSetPtr s = installed(key);
    // An installed set is rebuilt only when stale ones are asked for and its epoch is behind: set
    // 3 against wish 5 qualifies with stale true and is skipped with stale false.
    if (s && !(stale && s->epoch < w.epoch)) continue;
    if (!health.due(w.spec.VfsID)) continue;
    // Claimed in the same call that found the key free, so under the controller's lock two passes
    // cannot both pick it.
    building_[key] += 1;
    out.push_back(buildCandidate{key, w.spec, w.epoch, s});
  }
  return out;
}

void linkReconciler::release(const std::string& key) {
  auto it = building_.find(key);
  // The entry goes when the last claim ends: 2 becomes 1 and the key still counts as building, 1
  // becomes 0 and it is erased. An unknown key is ignored.
  if (it != building_.end() && --it->second < 1) building_.erase(it);
}

bool linkReconciler::current(const buildCandidate& c) const {
  // The set is compared by pointer, so a replacement with an equal spec still makes the candidate
  // outdated. A null orig requires that nothing has been installed since.
  return wishHolds(c.key, c.epoch) && installed(c.key) == c.orig;
}

std::vector<reprobeCandidate> linkReconciler::collectReprobe(backendTracker& health, std::chrono::nanoseconds every) {
  struct withTime {
    reprobeCandidate c;
    bool hasRecord;
    TimePoint checked;
  };
  std::vector<withTime> found;
  std::set<std::string> seen;
  for (const auto& [key, w] : wanted_) {
    if (seen.count(w.spec.VfsID)) continue;
    auto inst = conns_.find(key);
    if (inst == conns_.end() || inst->second->epoch != w.epoch || !inst->second->backend) continue;
    if (auto b = building_.find(key); b != building_.end() && b->second >= 1) continue;
    if (!health.reprobeDue(w.spec.VfsID, every)) continue;
    // Marked only after every test has passed, so when a VFS's first key is building or has no
    // current set, a later key can stand in for it.
    seen.insert(w.spec.VfsID);
    auto [rec, has] = health.get(w.spec.VfsID);
    found.push_back({{key, w.spec.VfsID, inst->second}, has, rec.Last.CheckedAt});
  }
  // With A checked at 10:00, B without a record and C checked at 09:30, the order is B, C, A. The
  // stable sort leaves ties in key order.
  std::stable_sort(found.begin(), found.end(), [](const withTime& a, const withTime& b) {
    if (a.hasRecord != b.hasRecord) return !a.hasRecord;
    return a.checked < b.checked;
  });
  std::vector<reprobeCandidate> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.c));
  return out;
}

std::pair<std::string, linkSetPtr> linkReconciler::reprobeTarget(const std::string& vfsID) const {
  for (const auto& [k, w] : wanted_) {
    if (w.spec.VfsID != vfsID) continue;
    auto inst = conns_.find(k);
    // Unlike collectReprobe, this ignores running builds and due times, since it serves a probe
    // asked for directly.
    if (inst == conns_.end() || inst->second->epoch != w.epoch || !inst->second->backend) continue;
    return {k, inst->second};
  }
  return {std::string(), nullptr};
}

bool linkReconciler::reprobeHolds(const std::string& key, const linkSetPtr& set) const {
  // The null test has to come before set->epoch is read: a null set equals the result for a key
  // with nothing installed.
  return installed(key) == set && set && wishHolds(key, set->epoch);
}

}  // namespace vorn::node
