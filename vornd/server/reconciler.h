// reconciler.h — the two pictures the controller keeps in line: what the configuration wants (each
// wish stamped with the epoch at which it became wanted) and the link sets installed, with the
// builds in flight per key. It decides what to build, what is stale, what to re-probe and whether
// a finished build still owns its outcome; the controller builds, starts and shuts down.
//
// A build is started from a candidate (its key, spec, the wish's epoch and the set installed at
// that moment) and counted in `building` until it is released; its outcome may be installed only
// while the wish still carries that epoch and the installed set is still the one it started from.
//
// Not locked itself: every call runs under the controller's lock (the write lock for the calls
// that change a picture, the read lock at least for the others).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vfsz/vfsz/vfs.h"
#include "vorn-lib/vornlib/interfaces.h"

namespace vorn::node {

class backendTracker;
using IServerPtr = std::shared_ptr<vornlib::IServer>;

// connSpec: one wanted connection (a VFS toward one head).
struct connSpec {
  std::string VfsID;
  std::string ReID;
  std::string DialAddr;
  int Links = 1;
  // key: VFS id, the unit separator (0x1F), endpoint id.
  [[nodiscard]] std::string key() const { return VfsID + '\x1f' + ReID; }
  friend bool operator==(const connSpec&, const connSpec&) = default;
};

struct wantedSet {
  connSpec spec;
  uint64_t epoch = 0;
};

// linkSet: one installed connection. Every link has a back end of its own (backends, in link
// order); `backend` is link 0's, the one that passed the root probe.
struct linkSet {
  connSpec spec;
  std::vector<IServerPtr> servers;
  vfsz::VirtualFSPtr backend;
  std::vector<vfsz::VirtualFSPtr> backends;
  uint64_t epoch = 0;
};
using linkSetPtr = std::shared_ptr<linkSet>;

// A build candidate: one pending build.
struct buildCandidate {
  std::string key;
  connSpec spec;
  uint64_t epoch = 0;
  linkSetPtr orig;
};

struct reprobeCandidate {
  std::string key;
  std::string vfsID;
  linkSetPtr ls;
};

class linkReconciler {
 public:
  using SpecMatch = std::function<bool(const connSpec&)>;

  // ---- the wishes --------------------------------------------------------------------------------
  // nextEpoch: a new epoch for the wishes of one change.
  uint64_t nextEpoch() { return ++epoch_; }
  // replaceWanted makes desired the whole wish list; a wish whose spec is unchanged keeps its epoch,
  // the others take e.
  void replaceWanted(const std::map<std::string, connSpec>& desired, uint64_t e);
  // wantKeys replaces the wishes of one VFS (replaceAll: every wish of the VFS; else only the keys
  // of specs) with specs stamped e, and returns a claimed candidate per spec of that VFS.
  [[nodiscard]] std::vector<buildCandidate> wantKeys(const std::string& vfsID, const std::vector<connSpec>& specs,
                                                     bool replaceAll, uint64_t e);
  void unwantWhere(const SpecMatch& match);
  [[nodiscard]] bool wantsVFS(const std::string& vfsID) const;
  // wishHolds: the key is still wanted with epoch e.
  [[nodiscard]] bool wishHolds(const std::string& key, uint64_t e) const;
  // headIDs: the endpoints any wish names, sorted, once each.
  [[nodiscard]] std::vector<std::string> headIDs() const;
  [[nodiscard]] const std::map<std::string, wantedSet>& wanted() const { return wanted_; }

  // ---- the installed sets ------------------------------------------------------------------------
  [[nodiscard]] linkSetPtr installed(const std::string& key) const;
  void install(const std::string& key, linkSetPtr set);
  // take takes out the key's installed set (nullptr when there is none).
  [[nodiscard]] linkSetPtr take(const std::string& key);
  // takeWhere takes out every installed set whose spec matches, in key order; takeAll all of them.
  [[nodiscard]] std::vector<linkSetPtr> takeWhere(const SpecMatch& match);
  [[nodiscard]] std::vector<linkSetPtr> takeAll();
  [[nodiscard]] const std::map<std::string, linkSetPtr>& sets() const { return conns_; }

  // ---- builds and re-probes ----------------------------------------------------------------------
  // collectMissing claims a candidate for every wish that is due and not building, and has no set
  // (or, when stale is asked, a set older than the wish).
  [[nodiscard]] std::vector<buildCandidate> collectMissing(bool stale, backendTracker& health);
  // release ends a claim on the key.
  void release(const std::string& key);
  // current: the candidate's wish still holds with its epoch and the installed set is its own.
  [[nodiscard]] bool current(const buildCandidate& c) const;
  // collectReprobe: one installed, current, idle set per VFS whose re-probe is due, the VFSs never
  // checked first, then the longest unchecked.
  [[nodiscard]] std::vector<reprobeCandidate> collectReprobe(backendTracker& health, std::chrono::nanoseconds every);
  // reprobeTarget: the key and set of the VFS's first installed, current set with a back end.
  [[nodiscard]] std::pair<std::string, linkSetPtr> reprobeTarget(const std::string& vfsID) const;
  // reprobeHolds: the set is still installed under the key and current with its wish.
  [[nodiscard]] bool reprobeHolds(const std::string& key, const linkSetPtr& set) const;

 private:
  std::map<std::string, linkSetPtr> conns_;
  std::map<std::string, wantedSet> wanted_;
  std::map<std::string, int> building_;
  uint64_t epoch_ = 0;
};

}  // namespace vorn::node
