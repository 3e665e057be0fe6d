// rounds.h — timing helpers shared by the transfer benchmarks that compare a client with a
// command-line tool: the best of a few rounds, throughput, and a hard stop on a failed step.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace vorn::benchutil {

inline constexpr int kRounds = 2;

// best runs op kRounds times and gives the shortest run in seconds.
inline double best(const std::function<void()>& op) {
  double b = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    op();
    b = std::min(b, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return b;
}

inline double mibps(size_t bytes, double secs) { return static_cast<double>(bytes) / secs / (1 << 20); }

// must ends the benchmark when a step it measures failed: its numbers would mean nothing.
inline void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what.c_str());
    std::exit(1);
  }
}

}  // namespace vorn::benchutil
