// flow_control.h — the sender and receiver of one tunnelled stream.
//
// A sender turns one serialized response message into data frames of at most 262,144 bytes; a
// receiver queues the request data frames that the tunnel's receive loop hands over until the
// stream's reader takes them. REVISION_ONE streams get the windowed pair (each side has only a
// granted number of bytes in flight and grants more with window_update frames); REVISION_ZERO
// streams get the pair without windows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "grpctunnel/v1/tunnel.pb.h"

namespace vorn::grpctunnel {

namespace tpb = ::grpctunnel::v1;

// Receive window of a REVISION_ONE stream at creation, also announced in the settings frame.
inline constexpr uint32_t kInitialWindowSize = 4194304;
// A reader grants request window once it has taken at least this many bytes since the last grant.
inline constexpr uint32_t kWindowUpdateThreshold = 1048576;
// No data frame carries more than this.
inline constexpr uint32_t kMaxChunkSize = 262144;
// The largest message a stream sends (its size travels as an unsigned 32-bit count).
inline constexpr uint64_t kMaxMessageSize = 4294967295ULL;
// The largest request message a stream takes (each message of a streaming call counts alone).
// The largest requests of the served services are writes of file data, which heads send in pieces
// of at most the file service's largest read (8 MiB) with a handle, a session and an offset; twice
// that leaves room for their fields and for heads that send somewhat larger pieces. A request
// announced larger is refused from its envelope before any of its data is kept: without the cap a
// head could make the node hold up to 4 GiB for one message.
inline constexpr uint32_t kMaxRequestMessageSize = 16 << 20;

// SendFunc sends one chunk of a message: the first as response_message with the total size, the
// others as more_response_data. It gives the carrier's send error. hold tells that another frame
// of the stream follows at once, so the carrier may keep this one and write both together.
using SendFunc = std::function<Error(std::string_view chunk, uint32_t total, bool first, bool hold)>;

class Sender {
 public:
  virtual ~Sender() = default;
  // Send sends one serialized message in chunks; a windowed sender waits for window. Chunks that
  // another follows at once are sent with hold, and so is the last one when moreFollows (the
  // caller sends a frame right after the message).
  virtual Error Send(std::string_view msg, bool moreFollows = false) = 0;
  // Ready tells whether a message would start without waiting for window.
  virtual bool Ready() const = 0;
  // Fits tells whether a whole message of n bytes would go out without waiting for window.
  virtual bool Fits(size_t n) const = 0;
  // UpdateWindow adds send window granted by the head.
  virtual void UpdateWindow(uint32_t n) = 0;
};

class Receiver {
 public:
  virtual ~Receiver() = default;
  // Accept queues one request data frame (receive loop); a refusal finishes the stream. A frame
  // that cannot be taken yet (the one-slot hand-over is full) is kept and *later is set: the
  // receive loop then reads no further until the receiver calls its resume function, once the
  // frame was handed over or dropped by the close.
  virtual Error Accept(tpb::ClientToServer frame, bool* later) = 0;
  // Dequeue gives the next frame, waiting for one; nullopt when none will come any more.
  virtual std::optional<tpb::ClientToServer> Dequeue() = 0;
  // Close ends intake; queued frames stay readable.
  virtual void Close() = 0;
  // Cancel ends intake and delivery.
  virtual void Cancel() = 0;
  // Pending tells whether frames wait for the reader.
  virtual bool Pending() = 0;
};

// The error a windowed send fails with when a message is too large.
[[nodiscard]] Error MessageTooLarge(uint64_t size);
// The error a stream is finished with when the head announces a request over
// kMaxRequestMessageSize.
[[nodiscard]] Error RequestTooLarge(uint64_t size);

// The byte count of a request data frame: the data of request_message or more_request_data.
[[nodiscard]] uint32_t FrameBytes(const tpb::ClientToServer& frame);

[[nodiscard]] std::unique_ptr<Sender> NewWindowedSender(vorn::Context ctx, SendFunc send, uint32_t initialWindow);
[[nodiscard]] std::unique_ptr<Sender> NewUnwindowedSender(SendFunc send);
// updateWindow sends a window_update frame with the count (it decides itself whether to send).
[[nodiscard]] std::unique_ptr<Receiver> NewWindowedReceiver(std::function<void(uint32_t)> updateWindow);
// resume lets the receive loop read on after an Accept that had to keep its frame (see Accept).
[[nodiscard]] std::unique_ptr<Receiver> NewUnwindowedReceiver(std::function<void()> resume);

}  // namespace vorn::grpctunnel
