// The file service end to end: a link serves a temporary folder (plain, then encrypted) to the
// fake head on 127.0.0.1, which makes every call as a head does.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/metrics.h"
#include "loglib/test_util.h"
#include "platform/file_io.h"
#include "tests/fakehead/fake_head.h"
#include "tests/support/command.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "vfsz/localfs/crypt_fs.h"
#include "vfsz/localfs/local_fs.h"
#include "vfsz/vfsz/perms.h"
#include "vorn-lib/server/error_wrapper.h"
#include "vorn-lib/server/errors.h"
#include "vorn-lib/server/link_test_util.h"
#include "vorn-lib/server/metrics.h"
#include "vorn-lib/server/protocol_server_internal.h"
#include "vorn-lib/server/service_handler.h"

namespace vorn::server {
namespace {

using fakehead::FakeHead;
using proto::Code;
using testing::Running;
using testsupport::WaitFor;
namespace vpb = ::com::quorvelle::vorn;
namespace fs = std::filesystem;
const std::string kSvc = "/com.quorvelle.vorn.VornService/";

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 12)) & 0xff);
  return s;
}

// A link serving one folder, with recording callbacks.
class FileService : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    InitVornLibMetrics();
    fs::create_directories(dir + "/root");
    root = dir + "/root";
    auto perms = vfsz::NewPermissionChecker({{"/", vfsz::AllPermissions()}});
    std::vector<localfs::Option> o = {localfs::WithRoot(root), localfs::WithPermissionChecker(perms)};
    vfs = (GetParam() ? localfs::NewCryptFS("a pass phrase", o) : localfs::New(o)).value();
    head = FakeHead::Start().value();
    auto opts = testing::baseOptions(head->Address());
    opts.push_back(WithVFS("vfs-a", vfs));
    opts.push_back(WithMetrics());
    captured = std::make_shared<loglib::testing::Captured>();
    opts.push_back(WithLogger(loglib::New("vornd", {loglib::testing::captureInto(captured)}).value()));
    opts.push_back(WithFsOpCallback([this](FsOpRecord r) {
      std::scoped_lock lk(mu);
      records.push_back(std::move(r));
    }));
    opts.push_back(WithFsOpAfterCallback([this](FsOpAfterRecord r) {
      std::unique_lock lk(mu);
      const bool isClose = r.Op == "Close";
      afters.push_back(std::move(r));
      if (isClose && holdCloses) {
        ++closesHeld;
        gate.notify_all();
        gate.wait(lk, [&] { return !holdCloses; });
      }
    }));
    opts.push_back(WithFsOpBeforeCallback([this](FsOpBeforeRecord r) -> Error {
      std::unique_lock lk(mu);
      if (r.Src == refusePath) return Error::New(refuseText);
      if (r.Src == holdPath) {
        ++opensHeld;
        gate.notify_all();
        gate.wait_for(lk, testsupport::Scaled(std::chrono::seconds(20)), [&] { return holdPath.empty(); });
      }
      return {};
    }));
    opts.push_back(WithFsOpDirFilterCallback([this](FsOpBeforeRecord) -> Result<std::vector<std::string>> {
      std::scoped_lock lk(mu);
      return hidden;
    }));
    opts.push_back(WithOnDisconnect([this](std::vector<std::string> ids) {
      std::scoped_lock lk(mu);
      dropped.insert(dropped.end(), ids.begin(), ids.end());
    }));
    link = std::make_unique<Running>(opts);
    ASSERT_TRUE(link->linked());
    tunnel = head->WaitTunnel().value();
  }
  void TearDown() override {
    link.reset();
    head.reset();
  }

  template <class Resp>
  Result<Resp> call(const std::string& method, const google::protobuf::Message& req) {
    return tunnel->UnaryCall<Resp>(kSvc + method, req);
  }
  std::string openFile(const std::string& path, uint32_t flags) {
    vpb::OpenFileRequest r;
    r.set_path(path);
    r.set_flags(flags);
    r.set_sess("s1");
    r.set_user("u1");
    auto h = call<vpb::OpenFileResponse>("OpenFile", r);
    EXPECT_TRUE(h) << ErrorText(h ? Error() : h.error());
    return h ? h->file_handle() : "";
  }
  std::string open(const std::string& path, uint64_t offset = 0) {
    vpb::OpenRequest r;
    r.set_path(path);
    r.set_offset(offset);
    auto h = call<vpb::OpenFileResponse>("Open", r);
    EXPECT_TRUE(h) << ErrorText(h ? Error() : h.error());
    return h ? h->file_handle() : "";
  }
  Error close(const std::string& id) {
    vpb::CloseRequest r;
    r.set_file_handle(id);
    auto c = call<vpb::CloseResponse>("Close", r);
    return c ? Error() : c.error();
  }
  // put writes a file through the served VFS itself (fixtures).
  void put(const std::string& path, const std::string& data) {
    auto f = vfs->OpenFile(Background(), path, vfsz::OpenWriteOnly | vfsz::OpenCreate | vfsz::OpenTruncate).value();
    ASSERT_FALSE(f->Write(data).err);
    ASSERT_FALSE(f->Close());
  }
  // get reads a file back through the served VFS (the encrypted folder decrypts it).
  std::string get(const std::string& path) {
    auto f = vfs->Open(Background(), path, 0);
    if (!f) return "<" + f.error().Message() + ">";
    std::string out, buf(1 << 20, '\0');
    for (;;) {
      auto r = (*f)->Read(std::span<char>(buf.data(), buf.size()));
      out.append(buf.data(), static_cast<size_t>(r.n));
      if (r.err) break;
    }
    IgnoreError((*f)->Close(), "the test checks the answers to the head, not this close");
    return out;
  }
  // readStream downloads a handle with ReadStream and gives the data and each message's size.
  std::pair<std::string, std::vector<size_t>> readStream(const std::string& id, uint32_t chunk) {
    vpb::ReadStreamRequest r;
    r.set_file_handle(id);
    r.set_chunk_size(chunk);
    fakehead::StreamOptions so;
    so.initial_window = 16 << 20;
    auto s = tunnel->OpenStream(kSvc + "ReadStream", so);
    EXPECT_FALSE(s->SendMessage(r));
    EXPECT_FALSE(s->HalfClose());
    std::string data;
    std::vector<size_t> sizes;
    for (;;) {
      auto m = s->RecvAs<vpb::ReadStreamResponse>();
      if (!m) break;
      sizes.push_back(m->data().size());
      data += m->data();
    }
    auto closed = s->WaitClosed();
    EXPECT_TRUE(closed && closed->status.ok()) << (closed ? closed->status.message : "no close");
    return {data, sizes};
  }
  // writeStream uploads data with a header and chunks; gives the node's answers.
  std::vector<vpb::WriteStreamResponse> writeStream(const std::string& id, const std::string& data, size_t chunk,
                                                    const std::string& headerData = "", proto::Status* end = nullptr) {
    fakehead::StreamOptions so;
    so.revision = fakehead::tpb::REVISION_ZERO;
    auto s = tunnel->OpenStream(kSvc + "WriteStream", so);
    vpb::WriteStreamRequest h;
    h.set_file_handle(id);
    h.set_data(headerData);
    EXPECT_FALSE(s->SendMessage(h));
    for (size_t off = 0; off < data.size(); off += chunk) {
      vpb::WriteStreamRequest m;
      m.set_data(data.substr(off, chunk));
      m.set_file_handle("some-other-handle");  // data messages name no handle that counts
      EXPECT_FALSE(s->SendMessage(m));
    }
    EXPECT_FALSE(s->HalfClose());
    std::vector<vpb::WriteStreamResponse> out;
    for (;;) {
      auto m = s->RecvAs<vpb::WriteStreamResponse>();
      if (!m) break;
      out.push_back(*m);
    }
    auto closed = s->WaitClosed();
    if (end && closed) *end = closed->status;
    return out;
  }
  std::vector<FsOpRecord> recordsOf(const std::string& op, size_t atLeast = 1) {
    (void)WaitFor([&] {
      std::scoped_lock lk(mu);
      size_t n = 0;
      for (const auto& r : records) n += r.Op == op;
      return n >= atLeast;
    });
    std::scoped_lock lk(mu);
    std::vector<FsOpRecord> out;
    for (const auto& r : records)
      if (r.Op == op) out.push_back(r);
    return out;
  }

  testsupport::TempDir scratch{"vorn-fsvc"};
  std::string dir = scratch.path(), root;
  vfsz::VirtualFSPtr vfs;
  std::unique_ptr<FakeHead> head;
  std::unique_ptr<Running> link;
  std::shared_ptr<fakehead::Tunnel> tunnel;
  std::mutex mu;  // guards the fields below, written by the callbacks
  std::vector<FsOpRecord> records;
  std::vector<FsOpAfterRecord> afters;
  std::vector<std::string> hidden, dropped;
  std::string refusePath;
  std::string refuseText = "the script says no";
  // logLines gives the warn lines logged so far that contain every one of parts (the writer's
  // task hands lines over a little later).
  std::vector<std::string> logLines(const std::vector<std::string>& parts) {
    std::vector<std::string> out;
    for (const auto& l : captured->snapshot()) {
      bool all = l.find(R"("level":"warn")") != std::string::npos;
      for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }
  // The link's log lines.
  std::shared_ptr<loglib::testing::Captured> captured;
  std::condition_variable gate;  // holds a Close in its after-callback while holdCloses
  bool holdCloses = false;
  int closesHeld = 0;
  // The before-callback holds a call on holdPath (at most 20 s) until holdPath is cleared.
  std::string holdPath;
  int opensHeld = 0;
};

TEST_P(FileService, ListingsMetadataAndNamespaceChanges) {
  put("/a.txt", "hello");
  put("/b.tmp", "x");
  put("/~lock", "y");
  ASSERT_TRUE(vfs->Mkdir(Background(), "/sub") == Error());

  auto names = [&](const std::vector<std::string>& patterns) {
    {
      std::scoped_lock lk(mu);
      hidden = patterns;
    }
    vpb::ReadDirRequest r;
    r.set_path("/");
    auto l = call<vpb::ReadDirResponse>("ReadDir", r);
    std::set<std::string> out;
    if (l)
      for (const auto& e : l->entries()) out.insert(e.name());
    return out;
  };
  EXPECT_EQ(names({}), (std::set<std::string>{"a.txt", "b.tmp", "~lock", "sub"}));
  EXPECT_EQ(names({"*.tmp", "~*"}), (std::set<std::string>{"a.txt", "sub"}));
  EXPECT_TRUE(names({"*"}).empty());
  auto rd = recordsOf("ReadDir", 3);
  EXPECT_EQ(rd[0].BytesRecv, 1);
  EXPECT_GT(rd[0].BytesSent, 0);
  EXPECT_EQ(rd[0].BytesSent, rd[2].BytesSent);  // the listing is measured before the filter
  // A pattern that does not parse hides nothing; each listing it filters logs it once, at warn.
  EXPECT_EQ(names({"[", "*.tmp"}), (std::set<std::string>{"a.txt", "~lock", "sub"}));
  const std::vector<std::string> warned = {R"("tag":"dirFilter")", R"("pattern":"[")"};
  EXPECT_TRUE(WaitFor([&] { return !logLines(warned).empty(); }));
  EXPECT_EQ(logLines(warned).size(), 1u);
  EXPECT_TRUE(logLines({R"("tag":"dirFilter")", R"("pattern":"*.tmp")"}).empty());

  vpb::StatRequest st;
  st.set_path("/a.txt");
  auto info = call<vpb::StatResponse>("Stat", st);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->info().name(), "a.txt");
  EXPECT_EQ(info->info().size(), 5);
  EXPECT_FALSE(info->info().is_dir());
  EXPECT_EQ(recordsOf("Stat")[0].BytesSent, 173);  // 168 + "a.txt"

  vpb::MakeDirRequest md;
  md.set_path("/missing/child");
  auto mk = call<vpb::MakeDirResponse>("Mkdir", md);
  ASSERT_FALSE(mk);
  EXPECT_EQ(proto::CodeOf(mk.error()), Code::Internal);  // Mkdir never answers 5
  EXPECT_TRUE(call<vpb::MakeDirResponse>("MkdirAll", md));
  EXPECT_TRUE(fs::is_directory(root + "/missing/child"));

  vpb::RenameRequest rn;
  rn.set_old_path("/a.txt");
  rn.set_new_path("/sub/c.txt");
  EXPECT_TRUE(call<vpb::RenameResponse>("Rename", rn));
  EXPECT_EQ(get("/sub/c.txt"), "hello");
  auto rec = recordsOf("Rename")[0];
  EXPECT_EQ(rec.Src, "/a.txt");
  EXPECT_EQ(rec.Dst, "/sub/c.txt");
  EXPECT_EQ(rec.BytesRecv, 16);

  vpb::RemoveRequest rm;
  rm.set_path("/gone.txt");
  auto gone = call<vpb::RemoveResponse>("Remove", rm);
  ASSERT_FALSE(gone);
  EXPECT_EQ(proto::CodeOf(gone.error()), Code::NotFound);
  EXPECT_NE(gone.error().Message().find("gone.txt"), std::string::npos) << gone.error().Message();
  EXPECT_EQ(ErrorText(recordsOf("Remove")[0].Err), "file does not exist");

  vpb::ChmodRequest ch;
  ch.set_path("/sub/c.txt");
  ch.set_mode(0600);
  EXPECT_TRUE(call<vpb::ChmodResponse>("Chmod", ch));
  vpb::ChtimesRequest ct;
  ct.set_path("/sub/c.txt");
  ct.set_atime(86400);
  ct.set_mtime(1000000000);
  EXPECT_TRUE(call<vpb::ChtimesResponse>("Chtimes", ct));
  st.set_path("/sub/c.txt");
  info = call<vpb::StatResponse>("Stat", st);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->info().mod_time(), 1000000000);
  if (!GetParam()) {  // the encrypted folder keeps its own modes
    EXPECT_EQ(info->info().mode() & 0777, 0600u);
  }

  vpb::SymlinkRequest sl;
  sl.set_old_path("/sub/c.txt");
  sl.set_new_path("/link.txt");
  EXPECT_TRUE(call<vpb::SymlinkResponse>("Symlink", sl));
  st.set_path("/link.txt");
  auto ls = call<vpb::StatResponse>("Lstat", st);
  ASSERT_TRUE(ls);
  if (!GetParam()) {
    EXPECT_NE(ls->info().mode() & vfsz::ModeSymlink, 0u);
  }

  vpb::TreeSizeRequest ts;
  ts.set_path("/");
  auto size = call<vpb::TreeSizeResponse>("TreeSize", ts);
  ASSERT_TRUE(size) << ErrorText(size.error());
  EXPECT_GE(size->size(), 7);  // hello, x, y (and the link as the back end counts it)

  std::scoped_lock lk(mu);
  std::multiset<std::string> afterOps;
  for (const auto& a : afters) afterOps.insert(a.Op);
  EXPECT_EQ(afterOps.count("ReadDir"), 4u);
  EXPECT_EQ(afterOps.count("Rename"), 1u);
  EXPECT_EQ(afterOps.count("MkdirAll"), 1u);
  EXPECT_EQ(afterOps.count("Mkdir"), 0u);  // it failed
  EXPECT_EQ(afterOps.count("Stat") + afterOps.count("Chmod") + afterOps.count("TreeSize"), 0u);
}

// A name that is not UTF-8 cannot travel as a wire name: the listing leaves that entry out with
// a warn line naming it escaped, and the good names beside it list. An error text that holds such
// bytes travels with them escaped, and the tunnel serves the next call.
TEST_P(FileService, NamesThatAreNotUTF8) {
  const std::string bad = "bad\xff\xfe.txt", cut = "cut\xc3";
  put("/good.txt", "g");
  put("/" + bad, "b");
  put("/" + cut, "c");
  ASSERT_TRUE(vfs->Mkdir(Background(), "/sub") == Error());
  put("/sub/" + bad, "b");
  put("/sub/ok\xc3\xa9", "e");  // valid UTF-8 beyond ASCII stays
  auto list = [&](const std::string& path) {
    vpb::ReadDirRequest r;
    r.set_path(path);
    auto l = call<vpb::ReadDirResponse>("ReadDir", r);
    EXPECT_TRUE(l) << path << ": " << (l ? "" : l.error().Message());
    std::set<std::string> out;
    if (l)
      for (const auto& e : l->entries()) out.insert(e.name());
    return out;
  };
  EXPECT_EQ(list("/"), (std::set<std::string>{"good.txt", "sub"}));
  EXPECT_EQ(list("/sub"), (std::set<std::string>{"ok\xc3\xa9"}));
  EXPECT_TRUE(WaitFor([&] { return logLines({R"("tag":"nameNotUTF8")"}).size() == 3; }));
  EXPECT_EQ(logLines({R"("tag":"nameNotUTF8")", R"(bad\\xff\\xfe.txt)"}).size(), 2u);
  EXPECT_EQ(get("/" + bad), "b");  // the entry itself is untouched

  {
    std::scoped_lock lk(mu);
    refusePath = "/good.txt";
    refuseText = "no for " + bad;
  }
  vpb::StatRequest st;
  st.set_path("/good.txt");
  auto refused = tunnel->callBytes(kSvc + "Stat", st, {}, fakehead::kWait);
  ASSERT_FALSE(refused);
  EXPECT_EQ(proto::CodeOf(refused.error()), Code::PermissionDenied);
  EXPECT_EQ(refused.error().Message(), R"(no for bad\xff\xfe.txt)");
  {
    std::scoped_lock lk(mu);
    refusePath.clear();
  }
  auto info = call<vpb::StatResponse>("Stat", st);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->info().name(), "good.txt");
}

TEST_P(FileService, UploadsAndDownloadsAreByteIdentical) {
  const std::string big = pattern(5 * 1048576 + 12345, 1);
  // Upload by OpenFile and WriteStream.
  std::string h = openFile("/up1.bin", vfsz::OpenWriteOnly | vfsz::OpenCreate | vfsz::OpenTruncate);
  auto answers = writeStream(h, big, 1 << 20);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].ready());
  EXPECT_FALSE(answers[1].ready());
  EXPECT_EQ(answers[1].bytes_written(), static_cast<int64_t>(big.size()));
  EXPECT_FALSE(close(h));
  EXPECT_EQ(get("/up1.bin"), big);
  if (!GetParam()) {
    EXPECT_EQ(platform::ReadFile(root + "/up1.bin").value_or(std::string()), big);
  }
  auto closeRec = recordsOf("Close")[0];
  EXPECT_EQ(closeRec.BytesRecv, static_cast<int64_t>(big.size()));
  EXPECT_EQ(closeRec.Src, "/up1.bin");
  EXPECT_EQ(closeRec.Sess, "s1");

  // Upload by Write and WriteAt.
  h = openFile("/up2.bin", vfsz::OpenReadWrite | vfsz::OpenCreate | vfsz::OpenTruncate);
  const std::string part = pattern(1 << 20, 2);
  for (int i = 0; i < 3; ++i) {
    vpb::WriteRequest w;
    w.set_file_handle(h);
    w.set_data(part);
    auto r = call<vpb::WriteResponse>("Write", w);
    ASSERT_TRUE(r) << ErrorText(r.error());
    EXPECT_EQ(r->bytes_written(), part.size());
  }
  if (!GetParam()) {  // the encrypted folder writes its files as one stream
    vpb::WriteAtRequest wa;
    wa.set_file_handle(h);
    wa.set_data("HEAD");
    wa.set_offset(0);
    EXPECT_TRUE(call<vpb::WriteResponse>("WriteAt", wa));
  }
  EXPECT_FALSE(close(h));
  std::string want = part + part + part;
  if (!GetParam()) want.replace(0, 4, "HEAD");
  EXPECT_EQ(get("/up2.bin"), want);

  // Download by Open and ReadStream, default chunks and chunks above the cap.
  struct Case {
    uint32_t chunk;
    size_t most;
  } cases[] = {{0, 1048576}, {9000000, 8388608}};
  put("/down.bin", pattern(9 * 1048576 + 7, 3));
  for (const auto& c : cases) {
    std::string d = open("/down.bin");
    auto [data, sizes] = readStream(d, c.chunk);
    EXPECT_EQ(data, pattern(9 * 1048576 + 7, 3)) << c.chunk;
    for (size_t n : sizes) EXPECT_LE(n, c.most);
    EXPECT_FALSE(sizes.empty());
    EXPECT_NE(sizes.back(), 0u);  // no empty message after the last chunk
    EXPECT_FALSE(close(d));
  }

  // ReadAt, and Read of 20,000,000 bytes capped at 8,388,608.
  std::string d = open("/down.bin");
  if (!GetParam()) {  // the encrypted folder's read handles are streams without random access
    vpb::ReadAtRequest ra;
    ra.set_file_handle(d);
    ra.set_offset(1000);
    ra.set_size(100);
    auto at = call<vpb::ReadResponse>("ReadAt", ra);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->data(), pattern(9 * 1048576 + 7, 3).substr(1000, 100));
    ra.set_offset(9 * 1048576 + 7);
    at = call<vpb::ReadResponse>("ReadAt", ra);
    ASSERT_TRUE(at);
    EXPECT_TRUE(at->data().empty());
    EXPECT_TRUE(at->eof());
    // Large reads, one after another and several at once, each into a buffer the node made ready
    // for it or sized itself: every answer holds exactly the file's bytes, a short one included.
    const std::string file = pattern(9 * 1048576 + 7, 3);
    struct Large {
      int64_t offset;
      uint32_t size;
    } large[] = {{0, 8388608}, {1, 5 * 1048576}, {0, 8388608}, {9 * 1048576 + 7 - 100, 8388608}, {3, 20000000}};
    auto readLarge = [&](const Large& c) {
      vpb::ReadAtRequest r;
      r.set_file_handle(d);
      r.set_offset(c.offset);
      r.set_size(c.size);
      return call<vpb::ReadResponse>("ReadAt", r);
    };
    for (const auto& c : large) {
      auto got = readLarge(c);
      ASSERT_TRUE(got) << c.offset;
      const std::string want = file.substr(static_cast<size_t>(c.offset), std::min<uint32_t>(c.size, 8388608));
      EXPECT_TRUE(got->data() == want) << c.offset << " " << c.size << ": " << got->data().size() << " bytes";
      EXPECT_EQ(got->eof(), want.size() < std::min<uint32_t>(c.size, 8388608)) << c.offset;
    }
    std::vector<std::thread> side;
    std::vector<std::string> answers(4);
    for (size_t i = 0; i < answers.size(); ++i)
      side.emplace_back([&, i] {
        if (auto got = readLarge({static_cast<int64_t>(i * 300000), 8388608})) answers[i] = got->data();
      });
    for (auto& t : side) t.join();
    for (size_t i = 0; i < answers.size(); ++i) EXPECT_TRUE(answers[i] == file.substr(i * 300000, 8388608)) << i;
  }
  vpb::ReadRequest rr;
  rr.set_file_handle(d);
  rr.set_size(20000000);
  auto rd = call<vpb::ReadResponse>("Read", rr);
  ASSERT_TRUE(rd);
  EXPECT_LE(rd->data().size(), 8388608u);
  EXPECT_GT(rd->data().size(), 0u);

  // A head that cancels a stream: the handle stays usable, and (where the file can seek) its
  // position is right after the last whole chunk the head got, though the node had read further
  // (the chunk waiting for window part-way and the one read ahead of it). The window of 8,192
  // bytes takes one chunk message of 4,096 data bytes and its framing, and part of the second.
  const int64_t streamFrom = static_cast<int64_t>(rd->data().size());
  vpb::ReadStreamRequest rs;
  rs.set_file_handle(d);
  rs.set_chunk_size(4096);
  fakehead::StreamOptions so;
  so.initial_window = 8192;
  auto s = tunnel->OpenStream(kSvc + "ReadStream", so);
  s->SetAutoGrant(false);
  ASSERT_FALSE(s->SendMessage(rs));
  ASSERT_FALSE(s->HalfClose());
  ASSERT_TRUE(s->WaitDataBytes(8192));
  ASSERT_FALSE(s->Cancel());
  auto closed = s->WaitClosed();
  ASSERT_TRUE(closed);
  EXPECT_FALSE(closed->status.ok());
  if (!GetParam()) {
    // The head hears of the cancel before the node's handler has moved the position back: wait
    // until the position holds still where it should be.
    const int64_t want = streamFrom + 4096;
    vpb::SeekRequest where;
    where.set_file_handle(d);
    where.set_whence(1);
    int still = 0;
    int64_t lastPos = -1;
    for (int i = 0; i < 500 && still < 5; ++i) {
      auto pos = call<vpb::SeekResponse>("Seek", where);
      ASSERT_TRUE(pos);
      lastPos = pos->position();
      still = lastPos == want ? still + 1 : 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(still, 5) << "the position did not come back to right after the last chunk the head got: " << lastPos;
    rr.set_size(100);
    auto next = call<vpb::ReadResponse>("Read", rr);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->data(), pattern(9 * 1048576 + 7, 3).substr(static_cast<size_t>(want), 100));
  }
  EXPECT_FALSE(close(d));

  std::string metricsText = RenderMetrics();
  EXPECT_NE(metricsText.find("vornlib_bytes_sent_total"), std::string::npos);
  EXPECT_NE(metricsText.find("vornlib_bytes_recv_total"), std::string::npos);
}

TEST_P(FileService, HashesAgainstTheSystemTools) {
  const std::string data = pattern(3 * 1048576 + 5, 4);
  put("/h.bin", data);
  put("/empty.bin", "");
  const std::string host = dir + "/h.bin", hostEmpty = dir + "/empty.bin";
  std::ofstream(host, std::ios::binary) << data;
  std::ofstream(hostEmpty, std::ios::binary) << "";
  auto py = [&](const std::string& expr, const std::string& path) {
    return testsupport::RunProgram({"/usr/bin/python3", "-c",
                                    "import hashlib,zlib,sys; d=open(sys.argv[1],'rb').read(); print(" + expr + ")",
                                    path})
        .line();
  };
  struct Case {
    std::string algo;
    std::function<std::string(const std::string&)> want;
  } cases[] = {
      {"sha256",
       [&](const std::string& p) { return testsupport::RunShell("sha256sum '" + p + "' | cut -d' ' -f1").line(); }},
      {"md5", [&](const std::string& p) { return testsupport::RunShell("md5sum '" + p + "' | cut -d' ' -f1").line(); }},
      {"sha1", [&](const std::string& p) { return py("hashlib.sha1(d).hexdigest()", p); }},
      {"sha384", [&](const std::string& p) { return py("hashlib.sha384(d).hexdigest()", p); }},
      {"sha512", [&](const std::string& p) { return py("hashlib.sha512(d).hexdigest()", p); }},
      {"sha3-256", [&](const std::string& p) { return py("hashlib.sha3_256(d).hexdigest()", p); }},
      {"sha3-384", [&](const std::string& p) { return py("hashlib.sha3_384(d).hexdigest()", p); }},
      {"sha3-512", [&](const std::string& p) { return py("hashlib.sha3_512(d).hexdigest()", p); }},
      {"crc32", [&](const std::string& p) { return py("'%08x' % zlib.crc32(d)", p); }},
  };
  for (const auto& c : cases) {
    for (const auto& [path, hostPath, size] :
         {std::tuple{"/h.bin", host, data.size()}, std::tuple{"/empty.bin", hostEmpty, size_t{0}}}) {
      vpb::HashFileRequest r;
      r.set_path(path);
      r.set_algo(c.algo);
      auto h = call<vpb::HashFileResponse>("HashFile", r);
      ASSERT_TRUE(h) << c.algo << ": " << ErrorText(h.error());
      // The encrypted folder hashes its stored form; the service hands on what the VFS answers.
      std::string want = GetParam() ? vfs->Hash(Background(), path, c.algo, 0, 0).value() : c.want(hostPath);
      EXPECT_EQ(h->hash(), want) << c.algo << " " << path;
      EXPECT_EQ(h->size(), static_cast<int64_t>(size));
    }
  }
}

TEST_P(FileService, RefusalsAndBadInput) {
  put("/f.txt", "data");
  ASSERT_FALSE(vfs->Mkdir(Background(), "/folder"));
  struct Case {
    std::string name, method;
    std::function<std::unique_ptr<google::protobuf::Message>()> req;
    Code code;
    std::string text;  // exact; empty: not compared
  };
  auto stat = [](std::string p) {
    return [p] {
      auto r = std::make_unique<vpb::StatRequest>();
      r->set_path(p);
      return std::unique_ptr<google::protobuf::Message>(std::move(r));
    };
  };
  auto hash = [](std::string p, std::string algo) {
    return [p, algo] {
      auto r = std::make_unique<vpb::HashFileRequest>();
      r->set_path(p);
      r->set_algo(algo);
      return std::unique_ptr<google::protobuf::Message>(std::move(r));
    };
  };
  auto readOf = [](std::string id) {
    return [id] {
      auto r = std::make_unique<vpb::ReadRequest>();
      r->set_file_handle(id);
      r->set_size(10);
      return std::unique_ptr<google::protobuf::Message>(std::move(r));
    };
  };
  auto closeOf = [](std::string id) {
    return [id] {
      auto r = std::make_unique<vpb::CloseRequest>();
      r->set_file_handle(id);
      return std::unique_ptr<google::protobuf::Message>(std::move(r));
    };
  };
  auto mkdir = [](std::string p) {
    return [p] {
      auto r = std::make_unique<vpb::MakeDirRequest>();
      r->set_path(p);
      return std::unique_ptr<google::protobuf::Message>(std::move(r));
    };
  };
  auto symlink = [](std::string target, std::string name) {
    return [target, name] {
      auto r = std::make_unique<vpb::SymlinkRequest>();
      r->set_old_path(target);
      r->set_new_path(name);
      return std::unique_ptr<google::protobuf::Message>(std::move(r));
    };
  };
  std::string closed = open("/f.txt");
  ASSERT_FALSE(close(closed));
  {
    std::scoped_lock lk(mu);
    refusePath = "/refused";
  }
  fs::create_symlink("/etc/passwd", root + "/escape");
  const std::string outside = "path is outside the file system root, possible directory traversal attempt";
  Case cases[] = {
      {"unknown handle", "Read", readOf("no-such-handle"), Code::Internal, "handle not found"},
      {"closed handle", "Read", readOf(closed), Code::Internal, "handle not found"},
      {"second close", "Close", closeOf(closed), Code::Internal, "handle not found"},
      {"dot-dot path stays inside the root", "Stat", stat("/../../etc/passwd"), Code::NotFound, ""},
      {"folder hashed", "HashFile", hash("/folder", "sha256"), Code::InvalidArgument,
       "target file-system object is not a file"},
      {"upper-case algorithm", "HashFile", hash("/f.txt", "SHA256"), Code::Internal, "unsupported hash type: SHA256"},
      {"missing file hashed", "HashFile", hash("/nope", "md5"), Code::NotFound, ""},
      {"before-callback refuses", "Stat", stat("/refused"), Code::PermissionDenied, "the script says no"},
      // Any other failure answers 13 with the back end's text, whatever its kind; a missing parent
      // is not the not-exist answer either.
      {"link over an existing name", "Symlink", symlink("/f.txt", "/folder"), Code::Internal,
       "the name of the symbolic link already exists"},
      {"folder made under a missing parent", "Mkdir", mkdir("/none/sub"), Code::Internal, ""},
      {"name longer than the host takes", "Stat", stat("/" + std::string(5000, 'n')), Code::Internal,
       "path is too long"},
  };
  for (const auto& c : cases) {
    auto r = tunnel->callBytes(kSvc + c.method, *c.req(), {}, fakehead::kWait);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(proto::CodeOf(r.error()), c.code) << c.name << ": " << r.error().Message();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Message(), c.text) << c.name;
    }
  }
  // A symlink out of the root and a path climbing out are refused with the back end's text.
  if (!GetParam()) {
    auto r = tunnel->callBytes(
        kSvc + "Open",
        [] {
          vpb::OpenRequest o;
          o.set_path("/escape");
          return o;
        }(),
        {}, fakehead::kWait);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), outside);
  }
  EXPECT_TRUE(WaitFor([&] {
    std::scoped_lock lk(mu);
    for (const auto& r : records)
      if (r.Op == "Stat" && r.Src == "/refused" &&
          ErrorText(r.Err) == "operation denied by the before-callback: the script says no" && r.BytesRecv == 0)
        return true;
    return false;
  }));
  auto secondClose = recordsOf("Close", 2);
  EXPECT_EQ(secondClose.size(), 2u);

  // A header that carries data writes nothing.
  std::string h = openFile("/w.txt", vfsz::OpenWriteOnly | vfsz::OpenCreate | vfsz::OpenTruncate);
  proto::Status end;
  auto answers = writeStream(h, "body", 4, "header data", &end);
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(end.code, Code::InvalidArgument);
  EXPECT_EQ(end.message, "write stream header must not carry data");

  // Server-side copies have no callback in this system.
  for (const auto& [method, text] : {std::pair{"TransferToVFS", "cross vfs transfer not supported by this connector"},
                                     std::pair{"CopyRange", "range copy not supported by this connector"}}) {
    auto s = tunnel->OpenStream(kSvc + method);
    ASSERT_FALSE(s->SendMessage(vpb::CopyRangeRequest()));
    ASSERT_FALSE(s->HalfClose());
    auto c = s->WaitClosed();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->status.code, Code::Unimplemented);
    EXPECT_EQ(c->status.message, text);
  }

  // A dropped tunnel closes the open handles and reports them.
  std::string open1 = open("/f.txt"),
              open2 = openFile("/g.txt", vfsz::OpenWriteOnly | vfsz::OpenCreate | vfsz::OpenTruncate);
  tunnel->End({Code::Unavailable, "head restarting"});
  ASSERT_TRUE(WaitFor([&] {
    std::scoped_lock lk(mu);
    return std::find(dropped.begin(), dropped.end(), open1) != dropped.end() &&
           std::find(dropped.begin(), dropped.end(), open2) != dropped.end();
  }));
  EXPECT_EQ(link->s->OpenHandleCount(), 0);
}

// Handles that the head never closed (its session revoked, the tunnel dropped, the node stopping)
// are cut: a file being written with truncation is not committed (the folder keeps the old file,
// or none, plain and encrypted alike); each cut is a
// failed "Close" record naming its cause and no after-callback hears of it. The stop row is last:
// the link does not come back after it.
TEST_P(FileService, CutHandlesAreNeverCommitted) {
  const std::string old = pattern(100000, 1), partial = pattern(300000, 2);
  struct Row {
    const char* name;
    Error cause;
  };
  for (const Row& row : {Row{"session revoked", ErrSessionEnded}, Row{"tunnel dropped", ErrLinkDropped},
                         Row{"node stop", ErrLinkShutDown}}) {
    SCOPED_TRACE(row.name);
    put("/keep.bin", old);
    IgnoreError(vfs->Remove(Background(), "/new.bin"),
                "clean-up: the file may not exist when the call under test failed");
    const uint32_t flags = vfsz::OpenWriteOnly | vfsz::OpenCreate | vfsz::OpenTruncate;
    std::vector<std::string> ids = {openFile("/keep.bin", flags), openFile("/new.bin", flags)};
    for (const auto& id : ids) {
      vpb::WriteRequest w;
      w.set_file_handle(id);
      w.set_data(partial);
      ASSERT_TRUE(call<vpb::WriteResponse>("Write", w));
    }
    ids.push_back(open("/keep.bin"));
    vpb::ReadRequest rd;
    rd.set_file_handle(ids.back());
    rd.set_size(1000);
    ASSERT_TRUE(call<vpb::ReadResponse>("Read", rd));
    {
      std::scoped_lock lk(mu);
      records.clear();
      afters.clear();
    }
    if (Is(row.cause, ErrSessionEnded)) {
      vpb::RevokeSessionRequest req;
      req.set_target(static_cast<vpb::RevokeTarget>(1));
      req.set_sess("s1");
      auto r = tunnel->UnaryCall<vpb::RevokeSessionResponse>("/com.quorvelle.vorn.SessionService/RevokeSession", req);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->sessions_ended(), 2u);  // the read handle was opened without a session
      ASSERT_FALSE(close(ids[2]));
    } else if (Is(row.cause, ErrLinkDropped)) {
      tunnel->End({Code::Unavailable, "head restarting"});
    } else {
      ASSERT_FALSE(link->s->Shutdown());  // what the node's stop does to each link after its drain
    }
    auto cut = recordsOf("Close", 3);
    ASSERT_EQ(cut.size(), 3u);
    std::set<std::string> seen;
    for (const auto& r : cut) {
      const bool wasCut = r.Handle != ids[2] || !Is(row.cause, ErrSessionEnded);
      EXPECT_EQ(Is(r.Err, row.cause), wasCut) << r.Handle << ": " << ErrorText(r.Err);
      if (r.Handle != ids[2]) {
        EXPECT_EQ(r.Sess, "s1");
        EXPECT_EQ(r.BytesRecv, static_cast<int64_t>(partial.size()));
      } else {
        EXPECT_EQ(r.BytesSent, 1000);
      }
      seen.insert(r.Handle);
    }
    EXPECT_EQ(seen, std::set<std::string>(ids.begin(), ids.end()));
    {
      std::scoped_lock lk(mu);
      for (const auto& a : afters) EXPECT_TRUE(a.Op != "Close" || a.Handle == ids[2]) << a.Handle;
    }
    // A closed handle counts until its answer is out, which may come just after the head has it.
    EXPECT_TRUE(WaitFor([&] { return link->s->OpenHandleCount() == 0; }));
    // Both folders write a truncating upload under a temporary name: a cut one leaves the old
    // file and no new one.
    EXPECT_EQ(get("/keep.bin"), old);
    EXPECT_FALSE(fs::exists(root + "/new.bin"));
    if (Is(row.cause, ErrLinkDropped)) tunnel = head->WaitTunnel().value();  // the link dials again
  }
}

// An open whose tunnel ends between the call's arrival and the filing of its handle is cut on the
// spot, since its head never learns the id and nothing else would close it: its file is not
// committed and leaves no temporary file to be listed, a failed "Close" record names the cause,
// and the open itself fails with it. The held open goes on once the drop has closed the table,
// then (second row) only once the next tunnel has opened it again.
TEST_P(FileService, AnOpenWhoseTunnelEndsIsCut) {
  const bool encrypted = GetParam();
  for (const bool afterRedial : {false, true}) {
    SCOPED_TRACE(afterRedial ? "released after the next tunnel is up" : "released after the drop");
    const std::string name = afterRedial ? "late2.bin" : "late1.bin";
    {
      std::scoped_lock lk(mu);
      holdPath = "/" + name;
      opensHeld = 0;
      records.clear();
    }
    auto release = [&] {
      {
        std::scoped_lock lk(mu);
        holdPath.clear();
      }
      gate.notify_all();
    };
    std::thread opener([&, t = tunnel] {
      vpb::OpenFileRequest r;
      r.set_path("/" + name);
      r.set_flags(vfsz::OpenWriteOnly | vfsz::OpenCreate | vfsz::OpenTruncate);
      r.set_sess("s1");
      // The ended tunnel carries no answer: the call gives up after a short while.
      EXPECT_FALSE(t->UnaryCall<vpb::OpenFileResponse>(kSvc + "OpenFile", r, {}, std::chrono::seconds(2)));
    });
    struct joinAtEnd {
      std::function<void()> release;
      std::thread& t;
      ~joinAtEnd() {
        release();
        t.join();
      }
    } guard{release, opener};
    {
      std::unique_lock lk(mu);
      ASSERT_TRUE(gate.wait_for(lk, testsupport::Scaled(std::chrono::seconds(20)), [&] { return opensHeld == 1; }));
    }
    const uint64_t before = link->s->hmap->CurrentTunnel();
    ASSERT_NE(before, 0u);
    tunnel->End({Code::Unavailable, "head restarting"});
    ASSERT_TRUE(WaitFor([&] { return link->s->hmap->CurrentTunnel() != before; }));  // its CloseAll ran
    if (afterRedial) {
      tunnel = head->WaitTunnel().value();
      ASSERT_TRUE(WaitFor([&] { return link->s->hmap->CurrentTunnel() > before; }));
    }
    release();

    auto cut = recordsOf("Close");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].Src, "/" + name);
    EXPECT_EQ(cut[0].Sess, "s1");
    EXPECT_TRUE(Is(cut[0].Err, ErrLinkDropped)) << ErrorText(cut[0].Err);
    auto opened = recordsOf("OpenFile");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].Handle, cut[0].Handle);
    EXPECT_TRUE(Is(opened[0].Err, ErrLinkDropped)) << ErrorText(opened[0].Err);
    EXPECT_EQ(link->s->OpenHandleCount(), 0);

    if (!afterRedial) tunnel = head->WaitTunnel().value();
    vpb::ReadDirRequest rd;
    rd.set_path("/");
    auto listing = call<vpb::ReadDirResponse>("ReadDir", rd);
    ASSERT_TRUE(listing);
    for (const auto& e : listing->entries()) {
      EXPECT_EQ(e.name().find(".vorn"), std::string::npos) << e.name();
      EXPECT_TRUE(!encrypted || e.name() != name) << "never committed";
    }
    for (const auto& e : fs::directory_iterator(root))
      EXPECT_EQ(e.path().filename().string().find(".vorn"), std::string::npos) << e.path();
  }
}

// A handle being closed still counts as open until the head has its answer: a stop that waits
// for the count must not cut the link between the table's removal and that answer.
TEST_P(FileService, AClosingHandleCountsUntilItsAnswerIsOut) {
  const std::string h = openFile("/closing.txt", vfsz::OpenWriteOnly | vfsz::OpenCreate | vfsz::OpenTruncate);
  EXPECT_EQ(link->s->OpenHandleCount(), 1);
  {
    std::scoped_lock lk(mu);
    holdCloses = true;
  }
  std::thread closer([&] { EXPECT_FALSE(close(h)); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(gate.wait_for(lk, testsupport::Scaled(std::chrono::seconds(20)), [&] { return closesHeld == 1; }));
  }
  EXPECT_EQ(link->s->OpenHandleCount(), 1);  // out of the table, not yet answered
  {
    std::scoped_lock lk(mu);
    holdCloses = false;
  }
  gate.notify_all();
  closer.join();
  EXPECT_TRUE(WaitFor([&] { return link->s->OpenHandleCount() == 0; }));
  // A close of an unknown handle leaves nothing counted behind.
  EXPECT_TRUE(close("no-such-handle"));
  EXPECT_TRUE(WaitFor([&] { return link->s->OpenHandleCount() == 0; }));
}

TEST_P(FileService, PermissionCheckerRefusesUploads) {
  auto perms = vfsz::NewPermissionChecker({{"/", {vfsz::DirList, vfsz::FileGet}}});
  std::vector<localfs::Option> o = {localfs::WithRoot(root), localfs::WithPermissionChecker(perms)};
  auto readOnly = (GetParam() ? localfs::NewCryptFS("a pass phrase", o) : localfs::New(o)).value();
  auto head2 = FakeHead::Start().value();
  auto opts = testing::baseOptions(head2->Address());
  opts.push_back(WithVFS("ro", readOnly));
  Running ro(opts);
  ASSERT_TRUE(ro.linked());
  auto t = head2->WaitTunnel().value();
  vpb::OpenFileRequest r;
  r.set_path("/new.txt");
  r.set_flags(vfsz::OpenWriteOnly | vfsz::OpenCreate | vfsz::OpenTruncate);
  auto res = t->UnaryCall<vpb::OpenFileResponse>(kSvc + "OpenFile", r);
  ASSERT_FALSE(res);
  EXPECT_EQ(proto::CodeOf(res.error()), Code::Internal);
  EXPECT_EQ(res.error().Message(), "permission denied: cannot put/upload the file");
}

INSTANTIATE_TEST_SUITE_P(Folders, FileService, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });

// ---- the frame's pure parts ----

TEST(FileServiceFrame, ListingFilter) {
  auto entry = [](std::string n) {
    proto::FileInfo f;
    f.set_name(n);
    return f;
  };
  std::vector<proto::FileInfo> list = {entry("a.tmp"), entry("~x"), entry("b.txt"), entry("c[1]"), entry("dir/x.tmp")};
  struct Case {
    std::vector<std::string> patterns;
    std::vector<std::string> kept;
    std::vector<std::string> malformed = {};
  } cases[] = {
      {{"*.tmp", "~*"}, {"b.txt", "c[1]", "dir/x.tmp"}},
      {{"*"}, {"dir/x.tmp"}},  // "*" does not cross "/"
      {{"?.txt"}, {"a.tmp", "~x", "c[1]", "dir/x.tmp"}},
      {{"[ab].*"}, {"~x", "c[1]", "dir/x.tmp"}},
      {{"[^ab].*"}, {"a.tmp", "~x", "b.txt", "c[1]", "dir/x.tmp"}},
      {{"c\\[1\\]"}, {"a.tmp", "~x", "b.txt", "dir/x.tmp"}},
      {{"[", "b.txt"}, {"a.tmp", "~x", "c[1]", "dir/x.tmp"}, {"["}},  // a malformed pattern matches nothing
      {{"a[", "*.tmp", "[z-a"}, {"~x", "b.txt", "c[1]", "dir/x.tmp"}, {"a[", "[z-a"}},
      {{}, {"a.tmp", "~x", "b.txt", "c[1]", "dir/x.tmp"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got, malformed;
    for (const auto& e : filterDirEntries(list, c.patterns, &malformed)) got.push_back(e.name());
    EXPECT_EQ(got, c.kept) << ::testing::PrintToString(c.patterns);
    EXPECT_EQ(malformed, c.malformed) << ::testing::PrintToString(c.patterns);
  }
  // Patterns come from scripts: a pathological one is answered at once.
  std::vector<proto::FileInfo> longName = {entry(std::string(5000, 'a') + "b")};
  EXPECT_EQ(filterDirEntries(longName, {std::string(2000, '*') + "*c"}).size(), 1u);
  EXPECT_GT(listingSize({}), 0);
  EXPECT_GT(listingSize(list), listingSize({}));
}

// A failure the service's rules give no code of its own answers 13 with the error's text,
// whatever its coarse code: a full disk or a refused open must not read as 8 or 14 to a head.
TEST(FileServiceFrame, AnyOtherFailureAnswersInternal) {
  const Error errors[] = {
      Errorf("layer: %w", Error::New(ErrorCode::Unknown, "cause")),
      Errorf("layer: %w", Error::New(ErrorCode::NotFound, "cause")),
      Errorf("layer: %w", Error::New(ErrorCode::Unavailable, "cause")),
      Errorf("layer: %w", Error::New(ErrorCode::ResourceExhausted, "cause")),
      Errorf("layer: %w", Error::New(ErrorCode::AlreadyExists, "cause")),
      platform::SysError("write", "/x", ENOSPC),
      platform::SysError("open", "/x", EACCES),
      ErrHandleNotFound,
  };
  for (const Error& err : errors) {
    const proto::Status st = proto::StatusOf(failureStatus(err));
    EXPECT_EQ(st.code, Code::Internal) << err.Message();
    EXPECT_EQ(st.message, err.Message());
  }
}

TEST(FileServiceFrame, NotExistTestLooksOneWrapperDeep) {
  struct Case {
    std::string name;
    Error err;
    bool notExist;
  } cases[] = {
      {"the generic error", platform::ErrNotExist, true},
      {"a host error of code 2", platform::SysError("open", "/x", ENOENT), true},
      {"a host error of code 3", platform::WinError("open", "/x", 3, "path not found"), true},
      {"a host error of code 53", platform::WinError("open", "//srv/x", 53, "bad net path"), true},
      {"wrapped in text", Errorf("could not open it: %w", platform::ErrNotExist), false},
      {"a host error wrapped in text", Errorf("could not open it: %w", platform::SysError("open", "/x", ENOENT)),
       false},
      {"permission", platform::SysError("open", "/x", EACCES), false},
      {"none", Error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isNotExist(c.err), c.notExist) << c.name;
}

// Which calls the file service lets the tunnel answer on its own thread: calls on a local or
// encrypted folder that move little and run no script; everything else may block.
TEST(FileServiceFrame, AnswersAtOnceOnlyQuickLocalCallsWithoutScripts) {
  const testsupport::TempDir scratch("vorn-fsvc");
  const std::string& dir = scratch.path();
  auto perms = vfsz::NewPermissionChecker({{"/", vfsz::AllPermissions()}});
  std::vector<localfs::Option> o = {localfs::WithRoot(dir), localfs::WithPermissionChecker(perms)};
  auto named = o;
  named.push_back(localfs::WithName("vfs-sftp"));  // answers as a remote back end would name itself
  struct Backend {
    const char* name;
    std::shared_ptr<vfsz::VirtualFS> vfs;
  };
  const std::vector<Backend> backends = {{"local", localfs::New(o).value()},
                                         {"encrypted", localfs::NewCryptFS("a pass phrase", o).value()},
                                         {"remote", localfs::New(named).value()}};
  const auto before = [](FsOpBeforeRecord) -> Error { return {}; };
  struct Callbacks {
    const char* name;
    bool set;
    FsOpCallbacksWaitFunc waits;  // none: not told
  };
  const std::vector<Callbacks> callbacks = {{"none", false, {}},
                                            {"untold", true, {}},
                                            {"script on Open", true, [](std::string_view op) { return op == "Open"; }}};

  vpb::StatRequest stat;
  vpb::OpenRequest open;
  vpb::CloseRequest close;
  vpb::ReadDirRequest list;
  vpb::ReadRequest small, large;
  small.set_size(4096);
  large.set_size(8 << 20);
  vpb::WriteRequest write, bigWrite;
  write.set_data(std::string(4096, 'w'));
  bigWrite.set_data(std::string(300 << 10, 'w'));
  struct Call {
    const char* method;
    const google::protobuf::Message* req;
    // Expected for: no callbacks, callbacks untold, a script on Open only (on a local folder).
    bool none, untold, scriptOnOpen;
  };
  const std::vector<Call> calls = {
      {"Stat", &stat, true, false, true},        {"Open", &open, true, false, false},
      {"Close", &close, true, false, true},      {"Read", &small, true, true, true},
      {"Read", &large, false, false, false},     {"Write", &write, true, true, true},
      {"Write", &bigWrite, false, false, false}, {"ReadDir", &list, false, false, false},
  };
  for (const auto& b : backends)
    for (const auto& cb : callbacks) {
      auto s = std::make_shared<headLink>();
      WithVFS("vfs-a", b.vfs)(*s);
      if (cb.set) WithFsOpBeforeCallback(before)(*s);
      if (cb.waits) WithFsOpCallbacksWait(cb.waits)(*s);
      s->log = loglib::NewDiscard();
      auto h = newServiceHandler(s, 1);
      for (const auto& c : calls) {
        bool want = &cb == &callbacks[0] ? c.none : &cb == &callbacks[1] ? c.untold : c.scriptOnOpen;
        if (std::string_view(b.name) == "remote") want = false;
        EXPECT_EQ(h->AnswersAtOnce(c.method, *c.req), want)
            << b.name << ", callbacks " << cb.name << ": " << c.method << " of " << c.req->ByteSizeLong() << " bytes";
      }
    }
}

// Which calls go to the node's script runner: metadata calls on a local or encrypted folder whose
// callbacks may run a script; never a call on a remote back end, a listing or a transfer.
TEST(FileServiceFrame, OnlyLocalMetadataCallsThatMayRunAScriptGoToTheScriptRunner) {
  const testsupport::TempDir scratch("vorn-fsvc");
  const std::string& dir = scratch.path();
  auto perms = vfsz::NewPermissionChecker({{"/", vfsz::AllPermissions()}});
  std::vector<localfs::Option> o = {localfs::WithRoot(dir), localfs::WithPermissionChecker(perms)};
  auto named = o;
  named.push_back(localfs::WithName("vfs-sftp"));
  vpb::OpenRequest open;
  vpb::ReadDirRequest list;
  vpb::ReadRequest large;
  large.set_size(8 << 20);
  struct Case {
    const char* name;
    std::shared_ptr<vfsz::VirtualFS> vfs;
    bool runner;
    const char* method;
    const google::protobuf::Message* req;
    bool want;
  } cases[] = {
      {"local Open", localfs::New(o).value(), true, "Open", &open, true},
      {"encrypted Open", localfs::NewCryptFS("a pass phrase", o).value(), true, "Open", &open, true},
      {"remote Open", localfs::New(named).value(), true, "Open", &open, false},
      {"no runner", localfs::New(o).value(), false, "Open", &open, false},
      {"listing", localfs::New(o).value(), true, "ReadDir", &list, false},
      {"large read", localfs::New(o).value(), true, "Read", &large, false},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<headLink>();
    WithVFS("vfs-a", c.vfs)(*s);
    WithFsOpBeforeCallback([](FsOpBeforeRecord) -> Error { return {}; })(*s);
    WithFsOpCallbacksWait([](std::string_view op) { return op == "Open"; })(*s);
    if (c.runner) WithScriptCallRunner([](std::function<void()>&) { return false; })(*s);
    s->log = loglib::NewDiscard();
    auto h = newServiceHandler(s, 1);
    EXPECT_FALSE(h->AnswersAtOnce(c.method, *c.req)) << c.name;
    EXPECT_EQ(h->RunnerFor(c.method, *c.req) != nullptr, c.want) << c.name;
  }
}

}  // namespace
}  // namespace vorn::server
