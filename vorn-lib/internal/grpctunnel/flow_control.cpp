/*
 * Splits outgoing messages into chunks and queues incoming request frames, in a pair of classes
 * that counts bytes against a window and a pair that does not. A windowed send takes bytes from an
 * atomic count and sleeps at zero until UpdateWindow, called from another thread, adds more. On
 * the receiving side Accept fills a queue or a single slot and Dequeue empties it, and taking
 * frames is what triggers the callback that grants window or restarts the receive loop. Both
 * receivers run that callback after releasing their mutex.
 */
#include "vorn-lib/internal/grpctunnel/flow_control.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/format.h"
#include "vorn-lib/proto/status.h"

namespace vorn::grpctunnel {

Error MessageTooLarge(uint64_t size) {
  return proto::Statusf(proto::Code::ResourceExhausted, "serialized message is too large: %d bytes > maximum %d bytes",
                        size, kMaxMessageSize);
}

Error RequestTooLarge(uint64_t size) {
  return proto::Statusf(proto::Code::ResourceExhausted, "received message larger than max (%d vs. %d bytes)", size,
                        kMaxRequestMessageSize);
}

// Counts payload only, not the announced size or the encoding around it. A frame of another kind
// counts 0, so it uses up no window.
uint32_t FrameBytes(const tpb::ClientToServer& frame) {
  switch (frame.frame_case()) {
    case tpb::ClientToServer::kRequestMessage:
      return static_cast<uint32_t>(frame.request_message().data().size());
    case tpb::ClientToServer::kMoreRequestData:
      return static_cast<uint32_t>(frame.more_request_data().size());
    default:
      return 0;
  }
}

namespace {

class WindowedSender final : public Sender {
 public:
  WindowedSender(vorn::Context ctx, SendFunc send, uint32_t window)
      : ctx_(std::move(ctx)), send_(std::move(send)), window_(window) {}

  // Holds mu_ for the whole message, waits included, so chunks of two messages never interleave.
  // With 600000 bytes and a window of 300000 it sends 262144 and 37856, sleeps, and after a grant
  // of 300000 sends the same two sizes again.
  Error Send(std::string_view msg, bool moreFollows) override {
    std::scoped_lock lk(mu_);
    // Must come before the cast below, which would cut a larger size down to 32 bits.
    if (msg.size() > kMaxMessageSize) return MessageTooLarge(msg.size());
    const auto total = static_cast<uint32_t>(msg.size());
    bool first = true;
    for (;;) {
      uint32_t w = window_.load();
      // Comes before the chunk is computed, so even an empty message waits at window 0; with any
      // window left it goes out as one chunk of 0 bytes.
      if (w == 0) {
        if (Error err = waitForWindow()) return err;
        continue;
      }
      uint32_t chunk = std::min<uint64_t>({w, msg.size(), kMaxChunkSize});
      // Fails when a grant lands after the load; the retry then sees the larger window and the
      // grant is not overwritten.
      if (!window_.compare_exchange_strong(w, w - chunk)) continue;
      const bool last = chunk == msg.size();
      // Only this task takes window, so what is left now lets the next chunk go at once.
      const bool hold = last ? moreFollows : w - chunk > 0;
      if (Error err = send_(msg.substr(0, chunk), total, first, hold)) return err;
      if (last) return {};
      msg.remove_prefix(chunk);
      first = false;
    }
  }

  bool Ready() const override { return window_.load() > 0; }
  // The test for w > 0 matters for n = 0, since Send makes an empty message wait too.
  bool Fits(size_t n) const override {
    const uint32_t w = window_.load();
    return w > 0 && n <= w;
  }

  // Must not take mu_, which a waiting Send holds. Only a grant that lifts the window from 0
  // leaves a token, because a sender sleeps at no other value.
  void UpdateWindow(uint32_t n) override {
    if (n == 0) return;
    if (window_.fetch_add(n) == 0) {
      {
        std::scoped_lock lk(tokenMu_);
        token_ = true;  // one slot: a second grant adds no second token
      }
      tokenCv_.notify_one();
    }
  }

 private:
  // Waits for a grant token or the end of the stream's context.
  Error waitForWindow() {
    std::unique_lock lk(tokenMu_);
    tokenCv_.wait(lk, ctx_.Done(), [&] { return token_; });
    // The token is looked at before the context, so a grant that arrives together with a
    // cancellation still counts. A token left from an earlier grant does no harm: Send reloads the
    // window and waits again if it is 0.
    if (token_) {
      token_ = false;
      return {};
    }
    Error err = ctx_.Err();
    return err ? err : ErrCanceled;
  }

  vorn::Context ctx_;
  SendFunc send_;
  std::atomic<uint32_t> window_;
  std::mutex mu_;
  std::mutex tokenMu_;
  std::condition_variable_any tokenCv_;
  bool token_ = false;
};

class UnwindowedSender final : public Sender {
 public:
  explicit UnwindowedSender(SendFunc send) : send_(std::move(send)) {}

  Error Send(std::string_view msg, bool moreFollows) override {
    std::scoped_lock lk(mu_);
    if (msg.size() > kMaxMessageSize) return MessageTooLarge(msg.size());
    const auto total = static_cast<uint32_t>(msg.size());
    bool first = true;
    // The body runs before the test, so an empty message still produces one frame.
    do {
      size_t chunk = std::min<size_t>(msg.size(), kMaxChunkSize);
      const bool last = chunk == msg.size();
      if (Error err = send_(msg.substr(0, chunk), total, first, last ? moreFollows : true)) return err;
      msg.remove_prefix(chunk);
      first = false;
    } while (!msg.empty());
    return {};
  }

  bool Ready() const override { return true; }
  bool Fits(size_t) const override { return true; }

  void UpdateWindow(uint32_t) override {}

 private:
  SendFunc send_;
  std::mutex mu_;
};

class WindowedReceiver final : public Receiver {
 public:
  explicit WindowedReceiver(std::function<void(uint32_t)> updateWindow) : updateWindow_(std::move(updateWindow)) {}

  Error Accept(tpb::ClientToServer frame, bool* /*later*/) override {
    const uint32_t n = FrameBytes(frame);
    std::scoped_lock lk(mu_);
    if (closed_) return {};
    // Equality passes: sixteen frames of 262144 bytes fill the 4194304 window exactly and one more
    // byte is refused. The check also keeps the unsigned subtraction below from wrapping.
    if (n > window_) return proto::StatusError(proto::Code::ResourceExhausted, "flow control window exceeded");
    window_ -= n;
    const bool wasEmpty = items_.empty();
    items_.push_back(std::move(frame));
    // Dequeue sleeps only on an empty queue, so a frame added behind others has nobody to wake.
    if (wasEmpty) cv_.notify_one();
    return {};
  }

  std::optional<tpb::ClientToServer> Dequeue() override {
    std::unique_lock lk(mu_);
    for (;;) {
      if (cancelled_) return std::nullopt;
      if (!items_.empty()) {
        tpb::ClientToServer f = std::move(items_.front());
        items_.pop_front();
        const uint32_t n = FrameBytes(f);
        window_ += n;
        pending_ += n;
        uint32_t grant = 0;
        // Small reads are gathered into one grant. With frames of 262144 bytes, three reads give
        // 786432 and send nothing; the fourth reaches 1048576 and grants it all.
        if (pending_ >= kWindowUpdateThreshold) {
          grant = pending_;
          pending_ = 0;
        }
        lk.unlock();
        if (grant) updateWindow_(grant);
        return f;
      }
      // Tested after the queue, so frames accepted before Close are still delivered; cancelled_ is
      // tested before it and cuts them off.
      if (closed_) return std::nullopt;
      cv_.wait(lk);
    }
  }

  void Close() override {
    std::scoped_lock lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (items_.empty()) cv_.notify_all();
  }

  void Cancel() override {
    std::scoped_lock lk(mu_);
    if (!cancelled_) {
      cancelled_ = true;
      if (items_.empty()) cv_.notify_all();
    }
    items_.clear();
  }

  bool Pending() override {
    std::scoped_lock lk(mu_);
    return !items_.empty();
  }

 private:
  std::function<void(uint32_t)> updateWindow_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool cancelled_ = false;
  std::deque<tpb::ClientToServer> items_;
  // Bytes that may still be accepted: Accept lowers it and Dequeue raises it again at once, while
  // pending_ holds what was read but not yet granted.
  uint32_t window_ = kInitialWindowSize;
  uint32_t pending_ = 0;
};

// One-slot hand-over: while the slot is full, the next frame waits beside it and the receive loop
// reads no further; the reader's take moves it into the slot and lets the loop go on.
class UnwindowedReceiver final : public Receiver {
 public:
  explicit UnwindowedReceiver(std::function<void()> resume) : resume_(std::move(resume)) {}

  Error Accept(tpb::ClientToServer frame, bool* later) override {
    std::scoped_lock lk(mu_);
    if (closed_) return {};  // dropped
    if (slot_) {
      // There is room for one frame here, so the caller must stop after *later is set; another
      // Accept before the resume call would overwrite this one.
      waiting_ = std::move(frame);
      *later = true;
      return {};
    }
    slot_ = std::move(frame);
    cv_.notify_all();
    return {};
  }

  std::optional<tpb::ClientToServer> Dequeue() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || slot_; });
    if (!slot_) return std::nullopt;
    auto f = std::move(slot_);
    // Moving from an optional leaves it engaged, so without the reset an emptied slot would still
    // look full.
    slot_.reset();
    const bool resume = waiting_.has_value();
    if (resume) {
      slot_ = std::move(waiting_);
      waiting_.reset();
    }
    lk.unlock();
    // Called without the lock, so the callback may lead straight back into Accept.
    if (resume) resume_();
    return f;
  }

  void Close() override {
    bool resume;
    {
      std::scoped_lock lk(mu_);
      // A repeated Close, or a Cancel after it, stops here and cannot resume the loop twice.
      if (closed_) return;
      closed_ = true;
      resume = waiting_.has_value();  // the frame beside the slot is dropped
      waiting_.reset();
      cv_.notify_all();
    }
    if (resume) resume_();
  }
  void Cancel() override { Close(); }

  bool Pending() override {
    std::scoped_lock lk(mu_);
    return slot_.has_value();
  }

 private:
  std::function<void()> resume_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::optional<tpb::ClientToServer> slot_;
  std::optional<tpb::ClientToServer> waiting_;  // taken into the slot when the reader empties it
};

}  // namespace

std::unique_ptr<Sender> NewWindowedSender(vorn::Context ctx, SendFunc send, uint32_t initialWindow) {
  return std::make_unique<WindowedSender>(std::move(ctx), std::move(send), initialWindow);
}
std::unique_ptr<Sender> NewUnwindowedSender(SendFunc send) {
  return std::make_unique<UnwindowedSender>(std::move(send));
}
std::unique_ptr<Receiver> NewWindowedReceiver(std::function<void(uint32_t)> updateWindow) {
  return std::make_unique<WindowedReceiver>(std::move(updateWindow));
}
std::unique_ptr<Receiver> NewUnwindowedReceiver(std::function<void()> resume) {
  return std::make_unique<UnwindowedReceiver>(std::move(resume));
}

}  // namespace vorn::grpctunnel
