// The senders and receivers of tunnelled streams, driven directly.
#include "vorn-lib/internal/grpctunnel/flow_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "vorn-lib/proto/status.h"

namespace {

using namespace vorn;
using namespace vorn::grpctunnel;

struct Sent {
  std::mutex mu;
  std::vector<std::tuple<size_t, uint32_t, bool>> chunks;  // length, total, first
  std::vector<bool> holds;  // whether each chunk may wait for the next frame in the carrier
  SendFunc fn() {
    return [this](std::string_view c, uint32_t total, bool first, bool hold) {
      std::scoped_lock lk(mu);
      chunks.emplace_back(c.size(), total, first);
      holds.push_back(hold);
      return Error{};
    };
  }
  std::vector<size_t> sizes() {
    std::scoped_lock lk(mu);
    std::vector<size_t> out;
    for (auto& c : chunks) out.push_back(std::get<0>(c));
    return out;
  }
};

// Take hands one frame to r as the receive loop does; *later tells that r kept it beside a full
// slot.
Error Take(Receiver& r, tpb::ClientToServer f, bool* later = nullptr) {
  bool l = false;
  Error err = r.Accept(std::move(f), &l);
  if (later) *later = l;
  return err;
}

TEST(FlowControl, WindowedSenderChunksWithinTheWindow) {
  const std::string msg(600000, 'x');
  // A chunk is held for the next one only when that one goes at once; a chunk before a wait for
  // window, and the last one, go out (unless the caller says a frame follows the message).
  struct Case {
    uint32_t window;
    bool moreFollows;
    std::vector<size_t> first;  // chunks sent before the sender waits (or all of them)
    std::vector<bool> holds;
    bool waits;
  } cases[] = {
      {1000000, false, {262144, 262144, 75712}, {true, true, false}, false},
      {1000000, true, {262144, 262144, 75712}, {true, true, true}, false},
      {600000, true, {262144, 262144, 75712}, {true, true, true}, false},
      {300000, false, {262144, 37856}, {true, false}, true},
  };
  for (const auto& c : cases) {
    Sent sent;
    auto [ctx, cancel] = WithCancel(Background());
    auto sender = NewWindowedSender(ctx, sent.fn(), c.window);
    EXPECT_TRUE(sender->Ready());
    auto done = std::async(std::launch::async, [&] { return sender->Send(msg, c.moreFollows); });
    if (!c.waits) {
      EXPECT_FALSE(done.get());
      EXPECT_EQ(sent.sizes(), c.first);
      EXPECT_EQ(sent.holds, c.holds);
      EXPECT_EQ(std::get<1>(sent.chunks[0]), 600000u);
      EXPECT_TRUE(std::get<2>(sent.chunks[0]));
      EXPECT_FALSE(std::get<2>(sent.chunks[1]));
      cancel();
      continue;
    }
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(sent.sizes(), c.first);
    EXPECT_EQ(sent.holds, c.holds);
    EXPECT_FALSE(sender->Ready());
    sender->UpdateWindow(0);  // a grant of 0 does not wake it
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    sender->UpdateWindow(300000);
    EXPECT_FALSE(done.get());
    EXPECT_EQ(sent.sizes(), (std::vector<size_t>{262144, 37856, 262144, 37856}));
    cancel();
  }
}

TEST(FlowControl, WindowedSenderEmptyMessagesAndCancellation) {
  Sent sent;
  auto [ctx, cancel] = WithCancel(Background());
  auto one = NewWindowedSender(ctx, sent.fn(), 1);
  EXPECT_FALSE(one->Send(""));  // one frame of size 0 that takes nothing from the window
  EXPECT_FALSE(one->Send(""));
  EXPECT_EQ(sent.sizes(), (std::vector<size_t>{0, 0}));

  auto zero = NewWindowedSender(ctx, sent.fn(), 0);
  auto done = std::async(std::launch::async, [&] { return zero->Send(""); });
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  cancel();
  EXPECT_TRUE(Is(done.get(), ErrCanceled));
  EXPECT_EQ(sent.sizes().size(), 2u);

  Sent plain;
  auto unwindowed = NewUnwindowedSender(plain.fn());
  EXPECT_FALSE(unwindowed->Send(std::string(600000, 'y')));
  EXPECT_FALSE(unwindowed->Send(""));
  EXPECT_EQ(plain.sizes(), (std::vector<size_t>{262144, 262144, 75712, 0}));
  EXPECT_EQ(plain.holds, (std::vector<bool>{true, true, false, false}));
}

tpb::ClientToServer Data(size_t n, bool first = false) {
  tpb::ClientToServer f;
  if (first) {
    f.mutable_request_message()->set_size(static_cast<uint32_t>(n));
    f.mutable_request_message()->set_data(std::string(n, 'd'));
  } else {
    f.set_more_request_data(std::string(n, 'd'));
  }
  return f;
}

TEST(FlowControl, WindowedReceiverWindowAndGrants) {
  std::vector<uint32_t> grants;
  auto r = NewWindowedReceiver([&](uint32_t n) { grants.push_back(n); });
  // Exactly the initial window is accepted without a read; one more byte is refused.
  for (int i = 0; i < 16; ++i) ASSERT_FALSE(Take(*r, Data(262144, i == 0)));
  Error over = Take(*r, Data(1));
  EXPECT_EQ(proto::CodeOf(over), proto::Code::ResourceExhausted);
  EXPECT_EQ(over.Message(), "flow control window exceeded");

  // Reads give the window back; a grant goes out once 1 MiB was taken since the last one.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r->Dequeue());
  EXPECT_TRUE(grants.empty());
  ASSERT_TRUE(r->Dequeue());
  EXPECT_EQ(grants, (std::vector<uint32_t>{1048576}));
  EXPECT_FALSE(Take(*r, Data(1048576)));  // room again

  // Close keeps queued frames readable, then reports the end; later frames are dropped.
  r->Close();
  EXPECT_FALSE(Take(*r, Data(10)));
  int left = 0;
  while (r->Dequeue()) ++left;
  EXPECT_EQ(left, 13);

  // Cancel drops what is queued.
  auto c = NewWindowedReceiver([](uint32_t) {});
  ASSERT_FALSE(Take(*c, Data(5, true)));
  c->Cancel();
  EXPECT_FALSE(c->Dequeue());
}

TEST(FlowControl, UnwindowedReceiverHandsOverOneFrameAtATime) {
  std::atomic<int> resumed{0};
  auto r = NewUnwindowedReceiver([&] { ++resumed; });
  bool later = false;
  ASSERT_FALSE(Take(*r, Data(1, true), &later));
  EXPECT_FALSE(later);
  // The second frame waits beside the full slot, and the loop with it, until the reader takes the
  // first: then it moves into the slot and the loop is let go once.
  ASSERT_FALSE(Take(*r, Data(2), &later));
  EXPECT_TRUE(later);
  EXPECT_EQ(resumed.load(), 0);
  auto f = r->Dequeue();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->request_message().data().size(), 1u);
  EXPECT_EQ(resumed.load(), 1);
  // Closing drops a frame that waits beside the slot (and lets the loop go) but keeps the slot
  // readable.
  ASSERT_FALSE(Take(*r, Data(3), &later));
  EXPECT_TRUE(later);
  r->Close();
  EXPECT_EQ(resumed.load(), 2);
  f = r->Dequeue();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->more_request_data().size(), 2u);
  EXPECT_FALSE(r->Dequeue());
  // After the close, frames are dropped without holding the loop.
  ASSERT_FALSE(Take(*r, Data(4), &later));
  EXPECT_FALSE(later);
  // A reader waiting on an empty slot is woken by the frame.
  auto r2 = NewUnwindowedReceiver([] {});
  auto got = std::async(std::launch::async, [&] { return r2->Dequeue(); });
  EXPECT_EQ(got.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ASSERT_FALSE(Take(*r2, Data(5, true)));
  ASSERT_TRUE(got.get());
}

}  // namespace
