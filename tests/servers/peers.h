// peers.h — whether a test that needs a real peer (a server, an emulator or a tool that
// scripts/install-deps installs, which `make test` runs first) may skip when the peer is missing.
//
// A missing peer is a failure, in CI and outside it alike. Only a developer who opts out
// explicitly with VORN_SKIP_PEERS=1 in the environment gets a skip instead. Header only, so any
// test program can use it without linking the peers themselves.
#pragma once

#include <cstdlib>
#include <string_view>

namespace vorn::testservers {

// PeersRequired: a missing peer fails the test (true unless VORN_SKIP_PEERS is "1").
[[nodiscard]] inline bool PeersRequired() {
  const char* v = std::getenv("VORN_SKIP_PEERS");
  return v == nullptr || std::string_view(v) != "1";
}

}  // namespace vorn::testservers
