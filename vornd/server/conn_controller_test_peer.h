// conn_controller_test_peer.h — the controller's tests' look inside it: its pictures, read under
// its lock, and its back-end health tracker, which a test fills directly.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>

#include "vornd/server/conn_controller.h"

namespace vorn::node {

class connControllerTestPeer {
 public:
  static linkSetPtr installed(connController& c, const std::string& key) {
    std::shared_lock lk(c.mu_);
    return c.reconciler_.installed(key);
  }
  static size_t links(connController& c) {
    std::shared_lock lk(c.mu_);
    size_t n = 0;
    for (const auto& [k, s] : c.reconciler_.sets()) n += s->servers.size();
    return n;
  }
  static size_t wanted(connController& c) {
    std::shared_lock lk(c.mu_);
    return c.reconciler_.wanted().size();
  }
  static backendTracker& tracker(connController& c) { return c.health_; }
};

}  // namespace vorn::node
