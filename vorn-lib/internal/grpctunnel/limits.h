// limits.h — what one tunnel may hold of the node: streams open at once, request bytes buffered,
// and how long a request in progress may wait for its next frame.
//
// A tunnel belongs to one head and one VFS, so these bounds keep any head from taking more than
// its share: its streams beyond the limit and its data beyond the budget are refused with code 8
// (ResourceExhausted) while every other tunnel goes on, and a request whose frames stop coming is
// ended instead of holding its stream for ever.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vorn::grpctunnel {

struct TunnelLimits {
  // Streams of one tunnel open at once (as HTTP/2's max_concurrent_streams): a new_stream beyond
  // it is refused with code 8, its id used up. Each open stream runs at most one handler, so this
  // is also the tunnel's share of the worker threads.
  size_t maxStreams = 100;
  // Request data one tunnel's streams may hold at once: frames queued for their handlers and the
  // parts of messages being put together (a whole request of the largest size, 16 MiB, and a
  // full 4 MiB window fit many times). A data frame that would go beyond it finishes its stream
  // with code 8.
  uint64_t bufferBudget = 64ULL << 20;
  // A request in progress (a unary or server-streaming call until the head's half-close, a
  // message of a client-streaming call from its envelope to its last byte) whose next frame does
  // not come within this time finishes its stream with code 4 (DeadlineExceeded).
  std::chrono::milliseconds requestIdle{std::chrono::seconds(30)};
};

}  // namespace vorn::grpctunnel
