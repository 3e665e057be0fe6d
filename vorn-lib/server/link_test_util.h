// link_test_util.h — a link run against the fake head for the link's own tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"
#include "vorn-lib/server/protocol_server.h"
#include "vorn-lib/server/protocol_server_internal.h"

namespace vorn::server::testing {

// A running link: New, then ReConnectLoop on a thread; Shutdown and join at the end. seam may
// change fields no option sets (waits, probe period, callbacks).
struct Running {
  std::shared_ptr<headLink> s;
  std::thread loop;
  explicit Running(std::vector<Option> opts, const std::function<void(headLink&)>& seam = {}) {
    auto r = New(std::move(opts));
    EXPECT_TRUE(r) << ErrorText(r ? Error() : r.error());
    s = std::dynamic_pointer_cast<headLink>(*r);
    if (seam) seam(*s);
    loop = std::thread([srv = s] { srv->ReConnectLoop(); });
  }
  ~Running() {
    EXPECT_FALSE(s->Shutdown());
    if (loop.joinable()) loop.join();
  }
  bool linked() {
    return testsupport::WaitFor([&] { return s->Status().Linked; });
  }
};

inline std::vector<Option> baseOptions(const std::string& addr) {
  return {WithNodeID("node-1"),      WithDialAddr(addr),
          WithVFS("vfs-a", nullptr), WithReconnLoopDelayMillisec(20),
          WithAgentVersion("9.9.9"), WithConnectorName("conn-x")};
}

}  // namespace vorn::server::testing
