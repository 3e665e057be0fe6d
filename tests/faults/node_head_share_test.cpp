// node_head_share_test.cpp — one head that tries to take the node from another, against the node
// program itself.
//
// `vornd serve` with two local folders, "a" served to head A and "b" to head B, each head a fake
// head of its own (so each VFS has its own endpoint, link and tunnel). Head A holds 1,000 streams
// with half-sent requests, and then 300 streams that each send a full 4 MiB window, while head B
// uploads (OpenFile, WriteStream, Close), downloads (Open, ReadStream) and lists (ReadDir) on its
// own VFS: every call of B answers, A's streams beyond the tunnel's limit are refused with code
// 8, and the node's peak memory stays under a bound.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/faults/cut_fixture.h"
#include "tests/webserver/node_process.h"
#include "vornd/cfg/remote_endpoint.h"
#include "vornd/cfg/vfs_config.h"

namespace vorn::faults {
namespace {

namespace tpb = ::grpctunnel::v1;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakCounts = false;  // freed memory stays in quarantine
#else
constexpr bool kPeakCounts = true;
#endif

// What the node may hold at its peak while one head fills everything it is given: its own
// memory (about 80 MiB) and one tunnel's request-data budget (64 MiB), with room to spare.
constexpr long kPeakBoundKiB = 300 << 10;

// The generous wait of each call of head B: a working node answers in milliseconds.
constexpr auto kCallWait = std::chrono::milliseconds(60000);

long statusKiB(int pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}
bool resetPeak(int pid) {
  std::ofstream f("/proc/" + std::to_string(pid) + "/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

const std::string kSvc = "/com.quorvelle.vorn.VornService/";

class NodeHeadShare : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* h : {&headA_, &headB_}) {
      auto started = fakehead::FakeHead::Start();
      ASSERT_TRUE(started) << started.error().Message();
      *h = std::move(*started);
    }
    Error made;
    Error staged = node_.Stage([&](cfg::SrvConfig& s) { made = s.GenerateIdentityKey(); },
                               [&] {
                                 for (auto [name, head] : {std::pair{"a", headA_.get()}, {"b", headB_.get()}}) {
                                   cfg::RemoteEndpoint e;
                                   e.ID = std::string("head-") + name;
                                   e.DialAddr = head->Address();
                                   if (!made) made = e.Save(true);
                                   cfg::VFSConfig d;
                                   d.ID = name;
                                   d.Name = name;
                                   d.Type = "Disk";
                                   d.Target = node_.root() + "/" + name;
                                   d.Permissions.assign(cfg::PermissionNames.begin(), cfg::PermissionNames.end());
                                   d.RemoteEndpointIDs = {e.ID};
                                   if (!made) made = d.Save(true);
                                 }
                               });
    ASSERT_FALSE(staged) << staged.Message();
    ASSERT_FALSE(made) << made.Message();
    Error started = node_.Start();
    ASSERT_FALSE(started) << started.Message();
    for (auto [head, tunnel] : {std::pair{headA_.get(), &a_}, {headB_.get(), &b_}}) {
      auto t = head->WaitTunnel(HeadLink::kTunnelWait);
      ASSERT_TRUE(t) << t.error().Message() << node_.logText();
      *tunnel = *t;
    }
  }
  void TearDown() override {
    node_.Kill();
    headA_.reset();
    headB_.reset();
  }

  template <class Resp>
  Result<Resp> callB(const std::string& method, const google::protobuf::Message& req) {
    return b_->UnaryCall<Resp>(kSvc + method, req, {}, kCallWait);
  }

  // roundB uploads a file to head B's VFS with WriteStream, reads it back with ReadStream and
  // lists the folder; the text of the first failure, or "".
  std::string roundB(int n) {
    const std::string path = "/b-" + std::to_string(n) + ".bin";
    const std::string data = pattern(600000, static_cast<unsigned>(n));
    vpb::OpenFileRequest of;
    of.set_path(path);
    of.set_flags(vfsz::OpenWriteOnly | vfsz::OpenCreate | vfsz::OpenTruncate);
    of.set_sess("s1");
    auto h = callB<vpb::OpenFileResponse>("OpenFile", of);
    if (!h) return "OpenFile: " + h.error().Message();
    auto ws = b_->OpenStream(kSvc + "WriteStream");
    vpb::WriteStreamRequest head;
    head.set_file_handle(h->file_handle());
    head.set_sess("s1");
    if (Error e = ws->SendMessage(head)) return "WriteStream: " + e.Message();
    auto ready = ws->RecvAs<vpb::WriteStreamResponse>(kCallWait);
    if (!ready || !ready->ready()) return "WriteStream: no ready answer";
    for (size_t off = 0; off < data.size(); off += 200000) {
      vpb::WriteStreamRequest piece;
      piece.set_data(data.substr(off, 200000));
      if (Error e = ws->SendInWindow(piece, 262144, kCallWait)) return "WriteStream: " + e.Message();
    }
    if (Error e = ws->HalfClose()) return "WriteStream: " + e.Message();
    auto written = ws->RecvAs<vpb::WriteStreamResponse>(kCallWait);
    if (!written) return "WriteStream: " + written.error().Message();
    if (written->bytes_written() != static_cast<int64_t>(data.size())) return "WriteStream: short write";
    vpb::CloseRequest c;
    c.set_file_handle(h->file_handle());
    if (auto closed = callB<vpb::CloseResponse>("Close", c); !closed) return "Close: " + closed.error().Message();

    vpb::OpenRequest o;
    o.set_path(path);
    o.set_sess("s1");
    auto rh = callB<vpb::OpenFileResponse>("Open", o);
    if (!rh) return "Open: " + rh.error().Message();
    vpb::ReadStreamRequest rr;
    rr.set_file_handle(rh->file_handle());
    rr.set_sess("s1");
    rr.set_chunk_size(262144);
    auto rs = b_->Call(kSvc + "ReadStream", rr);
    std::string got;
    for (;;) {
      auto part = rs->RecvAs<vpb::ReadStreamResponse>(kCallWait);
      if (!part) {
        if (!Is(part.error(), proto::ErrEOF)) return "ReadStream: " + part.error().Message();
        break;
      }
      got += part->data();
    }
    auto end = rs->WaitClosed(kCallWait);
    if (!end || end->has_status) return "ReadStream: " + (end ? end->status.message : end.error().Message());
    if (got != data) return "ReadStream: the file read back differs";
    c.set_file_handle(rh->file_handle());
    if (auto closed = callB<vpb::CloseResponse>("Close", c); !closed) return "Close: " + closed.error().Message();

    vpb::ReadDirRequest ls;
    ls.set_path("/");
    auto listed = callB<vpb::ReadDirResponse>("ReadDir", ls);
    if (!listed) return "ReadDir: " + listed.error().Message();
    for (const auto& e : listed->entries())
      if ("/" + e.name() == path) return "";
    return "ReadDir: the uploaded file is not listed";
  }

  // whileA runs head B's rounds on a thread of their own while work (head A) runs, and at least
  // three; every failure of B is added to failures.
  void whileA(const std::function<void()>& work, std::vector<std::string>& failures, int& rounds) {
    std::atomic<bool> done{false};
    std::thread b([&] {
      for (int n = 0; !done.load() || n < 3; ++n) {
        if (std::string f = roundB(n + rounds * 1000); !f.empty()) failures.push_back(f);
        if (n > 1000) break;
      }
    });
    work();
    done = true;
    b.join();
    ++rounds;
  }

  // barrierA makes a call on head A's tunnel: once it is answered (or, while A holds every stream
  // the tunnel takes, refused), the node has read every frame of A sent before it and sent what
  // it answered to them.
  void barrierA() {
    vpb::StatRequest st;
    st.set_path("/nothing");
    auto r = a_->UnaryCall<vpb::StatResponse>(kSvc + "Stat", st, {}, kCallWait);
    ASSERT_FALSE(r);
    const auto code = proto::CodeOf(r.error());
    ASSERT_TRUE(code == proto::Code::NotFound || code == proto::Code::ResourceExhausted) << r.error().Message();
  }

  static bool closedNow(const std::shared_ptr<fakehead::Stream>& s) {
    for (auto k : s->FrameKinds())
      if (k == tpb::ServerToClient::kCloseStream) return true;
    return false;
  }

  webtest::NodeProcess node_;
  std::unique_ptr<fakehead::FakeHead> headA_, headB_;
  std::shared_ptr<fakehead::Tunnel> a_, b_;
};

TEST_F(NodeHeadShare, AHeadsHalfSentStreamsAndFullWindowsLeaveAnotherVFSAnswered) {
  const std::string tooMany = "too many streams are open on this tunnel at once (at most 100)";
  std::vector<std::string> failures;
  int rounds = 0;

  // 1,000 Writes, each with 16 bytes of a 1,000-byte request: the tunnel takes 100 of them, none
  // with a handler, and refuses the rest.
  std::vector<std::shared_ptr<fakehead::Stream>> half;
  whileA(
      [&] {
        for (int i = 0; i < 1000; ++i) {
          auto s = a_->OpenStream(kSvc + "Write");
          tpb::ClientToServer f;
          f.mutable_request_message()->set_size(1000);
          f.mutable_request_message()->set_data(std::string(16, 'w'));
          ASSERT_FALSE(s->SendFrame(f));
          half.push_back(s);
        }
        ASSERT_NO_FATAL_FAILURE(barrierA());
      },
      failures, rounds);
  EXPECT_TRUE(failures.empty()) << "head B: " << failures.front();
  int refused = 0;
  for (size_t i = 0; i < half.size(); ++i) {
    if (i < 100) {
      // Held until the request deadline (30 s), which a slow run may already have reached.
      if (closedNow(half[i])) {
        auto c = half[i]->WaitClosed();
        EXPECT_TRUE(c && c->status.code == proto::Code::DeadlineExceeded) << i;
      }
      continue;
    }
    auto c = half[i]->WaitClosed(kCallWait);
    ASSERT_TRUE(c) << i;
    EXPECT_EQ(c->status.code, proto::Code::ResourceExhausted) << i;
    EXPECT_EQ(c->status.message, tooMany) << i;
    ++refused;
  }
  EXPECT_EQ(refused, 900);
  for (size_t i = 0; i < 100; ++i) IgnoreError(half[i]->Cancel(), "a stream that already ended has nothing to cancel");
  half.clear();

  // 300 streams that each send the 4 MiB their window allows of a 16 MiB Write: 100 are taken,
  // what they hold stops at the tunnel's budget (the streams beyond it are ended with code 8),
  // and the node's peak stays under the bound.
  ASSERT_TRUE(resetPeak(node_.pid()));
  std::vector<std::shared_ptr<fakehead::Stream>> full;
  const std::string piece(262144, 'f');
  whileA(
      [&] {
        for (int i = 0; i < 300; ++i) full.push_back(a_->OpenStream(kSvc + "Write"));
        ASSERT_NO_FATAL_FAILURE(barrierA());
        for (auto& s : full) {
          if (closedNow(s)) continue;
          for (int f = 0; f < 16; ++f) {
            tpb::ClientToServer frame;
            if (f == 0) {
              frame.mutable_request_message()->set_size(16 << 20);
              frame.mutable_request_message()->set_data(piece);
            } else {
              frame.set_more_request_data(piece);
            }
            ASSERT_FALSE(s->SendFrame(std::move(frame)));
            if (f % 4 == 3) {
              ASSERT_TRUE(a_->WaitSent(kCallWait));
              if (closedNow(s)) break;
            }
          }
        }
        ASSERT_NO_FATAL_FAILURE(barrierA());
      },
      failures, rounds);
  EXPECT_TRUE(failures.empty()) << "head B: " << failures.front();
  const long peak = statusKiB(node_.pid(), "VmHWM:");
  int limited = 0, budgeted = 0, held = 0;
  for (auto& s : full) {
    if (!closedNow(s)) {
      ++held;
      continue;
    }
    auto c = s->WaitClosed();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status.code, proto::Code::ResourceExhausted) << c->status.message;
    if (c->status.message == tooMany)
      ++limited;
    else if (c->status.message == "the tunnel's streams hold more request data than its budget of 67108864 bytes")
      ++budgeted;
    else
      ADD_FAILURE() << c->status.message;
  }
  EXPECT_EQ(limited, 200);
  EXPECT_GT(budgeted, 0);
  EXPECT_LE(held, 16) << "streams holding 4 MiB each beyond the 64 MiB budget";
  if (kPeakCounts) {
    EXPECT_LT(peak, kPeakBoundKiB) << "KiB at the node's peak";
  }

  // A's tunnel serves again once its streams go; B's files are as B wrote them (checked by each
  // round's read-back), and nothing of A's writes reached A's folder.
  for (auto& s : full) IgnoreError(s->Cancel(), "a stream that already ended has nothing to cancel");
  ASSERT_NO_FATAL_FAILURE(barrierA());
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(node_.root() + "/a", ec)) << ec.message();
}

}  // namespace
}  // namespace vorn::faults
