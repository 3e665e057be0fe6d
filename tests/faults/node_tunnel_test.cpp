// node_tunnel_test.cpp — a head that sends the node program a request far larger than any call
// needs.
//
// `vornd serve` with one local folder linked to the fake head. A Write announced at 100 MiB is
// refused from its envelope with code 8 while the head goes on sending all of its data; the node's
// peak memory grows by far less than the message, the file holds none of it, and the same tunnel
// then takes the file service's largest write (8 MiB) and reads it back.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/faults/node_fixture.h"

namespace vorn::faults {
namespace {

namespace tpb = ::grpctunnel::v1;

// A sanitizer build keeps freed memory in quarantine, so its peak says nothing about what is kept.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakCounts = false;
#else
constexpr bool kPeakCounts = true;
#endif

// The peak resident size of a process in KiB (VmHWM), and its reset to the present size.
long peakKiB(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}
bool resetPeak(int pid) {
  std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

class NodeTunnel : public ::testing::Test, protected LinkedNode {
 protected:
  void SetUp() override { startNode(Local); }
  void TearDown() override { stopNode(); }
};

TEST_F(NodeTunnel, AHundredMebibyteWriteIsRefusedWithBoundedMemory) {
  const std::string kept = pattern(333333, 1);
  ASSERT_NO_FATAL_FAILURE(put("/kept.bin", kept));
  auto h = openFile("/big.bin");
  ASSERT_TRUE(h) << ErrorText(h ? Error() : h.error());

  // The envelope of a 100 MiB Write on the open handle, then all of its data in 256 KiB frames,
  // a MiB at a time so that the head itself holds little of it.
  constexpr uint32_t kSize = 100 << 20;
  const std::string piece = pattern(262144, 2);
  ASSERT_TRUE(resetPeak(node_.pid()));
  const long before = peakKiB(node_.pid());
  auto s = tunnel->OpenStream("/com.quorvelle.vorn.VornService/Write");
  vpb::WriteRequest head;
  head.set_file_handle(*h);
  tpb::ClientToServer first;
  first.mutable_request_message()->set_size(kSize);
  first.mutable_request_message()->set_data(head.SerializeAsString() + piece);
  ASSERT_FALSE(s->SendFrame(first));
  for (uint64_t sent = first.request_message().data().size(), frames = 1; sent < kSize; ++frames) {
    tpb::ClientToServer more;
    more.set_more_request_data(piece.substr(0, std::min<uint64_t>(piece.size(), kSize - sent)));
    sent += more.more_request_data().size();
    ASSERT_FALSE(s->SendFrame(std::move(more)));
    if (frames % 4 == 0) {
      ASSERT_TRUE(tunnel->WaitSent());
    }
    // A call now and then: the node has read what came before it once it answers, so the peak
    // counts what the node keeps, not what the transport still holds in flight.
    if (frames % 16 == 0) {
      ASSERT_EQ(missing("/none.bin"), "");
    }
  }
  ASSERT_FALSE(s->HalfClose());
  auto closed = s->WaitClosed();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status.code, proto::Code::ResourceExhausted);
  EXPECT_EQ(closed->status.message, "received message larger than max (104857600 vs. 16777216 bytes)");
  EXPECT_TRUE(s->FrameKinds().size() == 2 && s->DataBytes() == 0) << "the refused write got an answer";

  // The node has read every frame once it answers a call made after them.
  EXPECT_EQ(missing("/none.bin"), "");
  const long grown = peakKiB(node_.pid()) - before;
  if (kPeakCounts) {
    EXPECT_LT(grown, 64 << 10) << "KiB more at the node's peak for a refused 100 MiB request";
  }

  // The same handle and tunnel take an 8 MiB write, sent as a head sends it, in 256 KiB frames.
  const std::string eight = pattern(8 << 20, 3);
  vpb::WriteRequest w;
  w.set_file_handle(*h);
  w.set_data(eight);
  auto ws = tunnel->OpenStream("/com.quorvelle.vorn.VornService/Write");
  ASSERT_FALSE(ws->SendInWindow(w));
  ASSERT_FALSE(ws->HalfClose());
  auto written = ws->RecvAs<vpb::WriteResponse>();
  ASSERT_TRUE(written) << written.error().Message();
  EXPECT_EQ(written->bytes_written(), eight.size());
  ASSERT_FALSE(close(*h));

  // Stored: the file holds the 8 MiB write and nothing of the refused one; the other is as it was.
  EXPECT_TRUE(get("/big.bin") == eight) << "the written file differs";
  EXPECT_TRUE(get("/kept.bin") == kept) << "an untouched file changed";
}

}  // namespace
}  // namespace vorn::faults
