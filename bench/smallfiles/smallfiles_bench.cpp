// smallfiles_bench.cpp — many small files through one link against OpenSSH's sftp, in one run.
//
// A link serves a local folder to the fake head in this process. Through that one link the head
// creates, writes (4 KiB) and closes 1,000 files (OpenFile, Write, Close), lists them (ReadDir)
// and reads each back (Open, Read, Close, the bytes checked), first from one head session, then
// from 8 sessions at once (each with its own session id, 125 files in a folder of its own). The
// baseline is OpenSSH's `sftp -b` putting, listing and getting the same 1,000 files on the
// project's test sshd in the same run; the time sftp takes to log in and out (an empty batch) is
// taken off each of its figures. Then one 256 MiB file goes up (OpenFile, WriteStream of 1 MiB
// messages, Close) and down (Open, ReadStream, Close) through the link, against sftp put and get
// of the same file on the same sshd. For scale, the same small-file calls are also answered from
// memory through a bare reverse tunnel into a fake head (no file service, no disk).
//
// The head's calls are lean in the main rows (the caller is woken once a call, at its close) and
// as the fake head makes them for the tests in rows marked "today's head". The link and sftp -b
// also run through a relay that holds each chunk 0.5 ms each way (a 1 ms round trip). The node
// flushes every Close of an upload to the device (sftp -b's server flushes nothing): the cost of
// one fdatasync per 4 KiB file on the node's disk is measured and printed beside the rows.
//
// The node's operations log is the real one: the configuration is opened in a temporary folder
// as the node opens it, and the link's record callback stores each record as the node does.
// --oplog=off|on|both (or VORN_BENCH_OPLOG; default both) chooses the runs; with both, the ratio
// of on to off is printed.
//
// Every figure is the median of 3 runs; the summary prints files per second and the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "bench/fileservice/head_side.h"
#include "bench/grpctunnel/tunnel_setup.h"
#include "platform/file_io.h"
#include "tests/fakehead/fake_head.h"
#include "tests/servers/servers.h"
#include "vfsz/localfs/local_fs.h"
#include "vfsz/vfsz/perms.h"
#include "vfsz/vfsz/vfs.h"
#include "vorn-lib/server/metrics.h"
#include "vorn-lib/server/protocol_server.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/open.h"
#include "vornd/cfg/oplog.h"

namespace {

using namespace vorn;
using Clock = std::chrono::steady_clock;
namespace vpb = ::com::quorvelle::vorn;
namespace fs = std::filesystem;

constexpr int kFiles = 1000;
constexpr size_t kFileBytes = 4096;
constexpr size_t kBigFile = size_t{256} << 20;
constexpr size_t kBigChunk = size_t{1} << 20;
constexpr int kRuns = 3;
const std::string& kSvc = bench::kVornMethod;

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The content of small file i: distinct per file, so a mixed-up read shows.
std::string fileData(int i) {
  std::string d(kFileBytes, '\0');
  for (size_t k = 0; k < d.size(); ++k) d[k] = static_cast<char>((k * 131 + static_cast<size_t>(i) * 7 + 3) & 0xff);
  return d;
}
const std::vector<std::string>& allData() {
  static const std::vector<std::string> v = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kFiles; ++i) out.push_back(fileData(i));
    return out;
  }();
  return v;
}
const std::string& bigChunk() {
  static const std::string s = bench::PatternBytes(kBigChunk);
  return s;
}
std::string fileName(int i) { return Sprintf("f%04d.bin", i); }

struct Peer;
std::unique_ptr<Peer>& peerSlot();

// fail ends the run when a step it measures failed (its figures would mean nothing); the test
// sshd is stopped first.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "smallfiles: %s\n", what.c_str());
  peerSlot().reset();
  std::_Exit(1);
}

bool writeHostFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}
std::string readHostFile(const std::string& path) { return platform::ReadFile(path).value_or(std::string()); }

// ---- the peer: the test sshd, the local files sftp puts, the folder the node serves ----

struct Peer {
  std::unique_ptr<testservers::Sshd> sshd;
  std::string base;  // the sshd's own temporary folder; everything of the run lives in it
  uid_t uid = 0;
  gid_t gid = 0;
  Peer() {
    std::string why;
    sshd = testservers::StartSshd(&why);
    if (!sshd) fail("sshd: " + why);
    base = sshd->dir.path();
    struct passwd* pw = ::getpwnam(sshd->user.c_str());
    if (!pw) fail("no account " + sshd->user);
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    fs::create_directories(base + "/src");
    for (int i = 0; i < kFiles; ++i)
      if (!writeHostFile(base + "/src/" + fileName(i), allData()[i])) fail("could not write the source files");
    std::string big;
    big.reserve(kBigFile);
    for (size_t done = 0; done < kBigFile; done += kBigChunk) big += bigChunk();
    if (!writeHostFile(base + "/big.bin", big)) fail("could not write the 256 MiB source file");
    fs::create_directories(base + "/node");
  }
  ~Peer() {
    std::error_code ec;
    fs::remove_all(base + "/node", ec);
  }

  // A fresh folder under the sshd's root that its account owns.
  std::string freshRemote(const std::string& name) const {
    const std::string d = sshd->root + "/" + name;
    std::error_code ec;
    fs::remove_all(d, ec);
    fs::create_directories(d);
    if (::chown(d.c_str(), uid, gid) != 0) fail("chown " + d);
    return d;
  }

  // sftpBatch runs `sftp -b` with the commands and gives its wall time.
  // port: where sftp connects (0: the sshd itself; else a relay in front of it).
  double sftpBatch(const std::vector<std::string>& commands, int port = 0) const {
    const std::string batch = sshd->file("batch");
    {
      std::ofstream out(batch, std::ios::trunc);
      for (const auto& c : commands) out << c << "\n";
    }
    const std::string cmd = Sprintf(
        "sftp -q -b %s -i %s -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes "
        "-P %d %s@127.0.0.1 >/dev/null 2>%s",
        batch, sshd->file("user_ed25519"), port ? port : sshd->port, sshd->user, sshd->file("sftp.err"));
    const auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) fail("sftp -b failed: " + readHostFile(sshd->file("sftp.err")));
    return seconds(t0);
  }
};

// The peer lives until the end of main (or a failure), which stops its sshd.
std::unique_ptr<Peer>& peerSlot() {
  static std::unique_ptr<Peer> p;
  return p;
}
Peer& peer() {
  if (!peerSlot()) peerSlot() = std::make_unique<Peer>();
  return *peerSlot();
}

// ---- the node's operations log ----

struct OpLog {
  std::string dir;
  OpLog() {
    dir = peer().base + "/config";
    ::setenv("VORN_CONFIG_DIR", (dir + "/config").c_str(), 1);
    ::setenv("VORN_STANDIN_ROOT", (dir + "/standin").c_str(), 1);
    if (Error e = cfg::Open()) fail("could not open the configuration: " + e.Message());
  }
  ~OpLog() { IgnoreError(cfg::Close(), "benchmark clean-up: nothing is measured after it"); }
  static int64_t Count() {
    auto coll = cfg::detail::opLogCollection();
    auto n = coll ? (*coll)->Count(Context(), orvel::CountMode::Exact) : Result<int64_t>(-1);
    return n ? *n : -1;
  }
};

// ---- the node: a link serving the local folder to a fake head of its own ----

std::string nodeRoot() { return peer().base + "/node"; }

vfsz::VirtualFSPtr nodeFolder(const std::string& root) {
  auto perms = vfsz::NewPermissionChecker({{"/", vfsz::AllPermissions()}});
  return localfs::New({localfs::WithRoot(root), localfs::WithPermissionChecker(perms)}).value();
}

std::vector<server::Option> opLogOptions(bool opLog) {
  if (!opLog) return {};
  return {server::WithFsOpCallback([](server::FsOpRecord r) { cfg::StoreOpLogRecord(std::move(r)); })};
}

// 0.5 ms each way through the relay: a 1 ms round trip.
constexpr auto kHalfRoundTrip = std::chrono::microseconds(500);

// The link to a fake head of its own, straight or (delay > 0) through a relay that holds every
// chunk `delay` each way.
struct Node {
  std::string root = nodeRoot();
  std::unique_ptr<fakehead::FakeHead> head = fakehead::FakeHead::Start().value();
  std::unique_ptr<bench::DelayRelay> relay;
  std::shared_ptr<vornlib::IServer> link;
  std::thread loop;
  std::shared_ptr<fakehead::Tunnel> tunnel;
  explicit Node(bool opLog, std::chrono::microseconds delay = {}) {
    std::string addr = head->Address();
    if (delay.count() > 0) {
      relay = std::make_unique<bench::DelayRelay>(bench::PortOf(addr), delay);
      addr = relay->address();
    }
    std::vector<server::Option> opts = {server::WithNodeID("bench"), server::WithDialAddr(addr),
                                        server::WithVFS("bench", nodeFolder(root)), server::WithIDKey("bench-key")};
    server::InitVornLibMetrics();
    opts.push_back(server::WithMetrics());
    for (auto& o : opLogOptions(opLog)) opts.push_back(std::move(o));
    link = server::New(std::move(opts)).value();
    loop = std::thread([l = link] { l->ReConnectLoop(); });
    tunnel = head->WaitTunnel().value();
  }
  ~Node() {
    IgnoreError(link->Shutdown(), "benchmark clean-up: nothing is measured after it");
    loop.join();
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
};

// How the head makes its calls. Lean (the rows that carry the aim): the caller is woken once a
// call, at its close, while the head's completion-queue thread reads the answer's frames. Today's
// head (kept as rows of their own so figures stay comparable): woken at each answer frame.
bool leanHead = true;
fakehead::StreamOptions callOpts() {
  fakehead::StreamOptions o;
  o.wake_at_close_only = leanHead;
  return o;
}

// One head session's share of the small files: indices [from, to) in folder dir.
struct Share {
  std::string sess, dir;
  int from = 0, to = 0;
};

std::vector<Share> shares(int sessions) {
  std::vector<Share> out;
  const int per = kFiles / sessions;
  for (int k = 0; k < sessions; ++k)
    out.push_back(
        {Sprintf("sess-%d", k), Sprintf("/s%d-%d", sessions, k), k * per, k == sessions - 1 ? kFiles : (k + 1) * per});
  return out;
}

Result<std::string> openFile(fakehead::Tunnel& t, const std::string& sess, const std::string& path, bool write) {
  Result<vpb::OpenFileResponse> h;
  if (write) {
    vpb::OpenFileRequest r;
    r.set_sess(sess);
    r.set_user("bench");
    r.set_path(path);
    r.set_flags(vfsz::OpenWriteOnly | vfsz::OpenCreate | vfsz::OpenTruncate);
    h = t.UnaryCall<vpb::OpenFileResponse>(kSvc + "OpenFile", r, callOpts());
  } else {
    vpb::OpenRequest r;
    r.set_sess(sess);
    r.set_user("bench");
    r.set_path(path);
    h = t.UnaryCall<vpb::OpenFileResponse>(kSvc + "Open", r, callOpts());
  }
  if (!h) return Unexpected(h.error());
  return h->file_handle();
}

Error closeFile(fakehead::Tunnel& t, const std::string& sess, const std::string& id) {
  vpb::CloseRequest r;
  r.set_file_handle(id);
  r.set_sess(sess);
  auto c = t.UnaryCall<vpb::CloseResponse>(kSvc + "Close", r, callOpts());
  return c ? Error() : c.error();
}

Error putFiles(fakehead::Tunnel& t, const Share& s) {
  for (int i = s.from; i < s.to; ++i) {
    auto h = openFile(t, s.sess, s.dir + "/" + fileName(i), true);
    if (!h) return h.error();
    vpb::WriteRequest w;
    w.set_file_handle(*h);
    w.set_sess(s.sess);
    w.set_data(allData()[i]);
    auto n = t.UnaryCall<vpb::WriteResponse>(kSvc + "Write", w, callOpts());
    if (!n) return n.error();
    if (n->bytes_written() != kFileBytes) return Error::New("short write");
    if (Error err = closeFile(t, s.sess, *h)) return err;
  }
  return {};
}

Error listFiles(fakehead::Tunnel& t, const Share& s) {
  vpb::ReadDirRequest r;
  r.set_sess(s.sess);
  r.set_user("bench");
  r.set_path(s.dir);
  auto l = t.UnaryCall<vpb::ReadDirResponse>(kSvc + "ReadDir", r, callOpts());
  if (!l) return l.error();
  if (l->entries_size() != s.to - s.from) return Errorf("listed %d entries, not %d", l->entries_size(), s.to - s.from);
  for (const auto& e : l->entries())
    if (e.size() != static_cast<int64_t>(kFileBytes)) return Errorf("%s listed with %d bytes", e.name(), e.size());
  return {};
}

Error getFiles(fakehead::Tunnel& t, const Share& s) {
  for (int i = s.from; i < s.to; ++i) {
    auto h = openFile(t, s.sess, s.dir + "/" + fileName(i), false);
    if (!h) return h.error();
    vpb::ReadRequest r;
    r.set_file_handle(*h);
    r.set_sess(s.sess);
    r.set_size(kFileBytes);  // the size the listing gave
    auto d = t.UnaryCall<vpb::ReadResponse>(kSvc + "Read", r, callOpts());
    if (!d) return d.error();
    if (d->data() != allData()[i]) return Errorf("%s read back wrong", fileName(i));
    if (Error err = closeFile(t, s.sess, *h)) return err;
  }
  return {};
}

// onAll runs step for every share at once, one thread per session; gives the wall time.
double onAll(const std::vector<Share>& all, const std::function<Error(const Share&)>& step) {
  std::vector<Error> errs(all.size());
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (size_t k = 0; k < all.size(); ++k) threads.emplace_back([&, k] { errs[k] = step(all[k]); });
  for (auto& th : threads) th.join();
  const double s = seconds(t0);
  for (const auto& e : errs)
    if (e) fail("a head session failed: " + e.Message());
  return s;
}

// The three phases' times (seconds) of one way of moving the small files, one entry per run.
struct Phases {
  std::vector<double> put, list, get;
  double cycle(size_t i) const { return put[i] + list[i] + get[i]; }
  double medianCycle() const {
    std::vector<double> c;
    for (size_t i = 0; i < put.size(); ++i) c.push_back(cycle(i));
    return median(c);
  }
};

std::map<std::string, Phases> smallFigures;             // by row name
std::map<std::string, std::vector<double>> bigFigures;  // seconds per run, by row name
double sftpLogin = 0;                                   // median seconds of an empty sftp batch
double sftpLogin1ms = 0;                                // the same through the 1 ms relay

double fps(double secs) { return secs > 0 ? kFiles / secs : 0; }

// runSmallFiles times the three phases through tunnel, kRuns times; prepare runs before each.
Phases runSmallFiles(fakehead::Tunnel& tunnel, int sessions,
                     const std::function<void(const std::vector<Share>&)>& prepare) {
  Phases p;
  auto all = shares(sessions);
  for (int run = 0; run < kRuns; ++run) {
    prepare(all);
    ::sync();
    p.put.push_back(onAll(all, [&](const Share& s) { return putFiles(tunnel, s); }));
    p.list.push_back(onAll(all, [&](const Share& s) { return listFiles(tunnel, s); }));
    p.get.push_back(onAll(all, [&](const Share& s) { return getFiles(tunnel, s); }));
  }
  return p;
}

std::string sessionsText(int sessions) { return Sprintf("%d session%s", sessions, sessions > 1 ? "s" : ""); }

// lean: the head's calls (callOpts); delay: each way through a relay (0: straight).
void linkSmallFiles(benchmark::State& state, bool opLog, int sessions, bool lean = true,
                    std::chrono::microseconds delay = {}) {
  leanHead = lean;
  for (auto _ : state) {
    std::unique_ptr<OpLog> log;
    if (opLog) log = std::make_unique<OpLog>();
    const int64_t before = opLog ? OpLog::Count() : 0;
    // Every call but the unary reads and writes leaves one record: Open(File), Close, ReadDir.
    const int64_t perRun = 4 * kFiles + sessions;
    // storedBy waits (at most 10 s) until the records of `runs` runs are stored; false if not.
    auto storedBy = [&](int runs) {
      for (int i = 0; i < 1000 && OpLog::Count() - before < runs * perRun; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return OpLog::Count() - before == runs * perRun;
    };
    Phases p;
    {
      Node node(opLog, delay);
      int run = 0;
      p = runSmallFiles(*node.tunnel, sessions, [&](const std::vector<Share>& all) {
        // Each run starts steady: the store has taken every record of the runs before it, so
        // no run pays for its predecessor's records.
        if (opLog) (void)storedBy(run);
        ++run;
        std::error_code ec;
        for (const auto& s : all) {
          fs::remove_all(node.root + s.dir, ec);
          fs::create_directories(node.root + s.dir);
        }
      });
    }
    if (opLog && !storedBy(kRuns))
      std::fprintf(stderr, "operations log: %lld records stored, %lld expected\n",
                   static_cast<long long>(OpLog::Count() - before), static_cast<long long>(kRuns * perRun));
    const std::string row = Sprintf("link%s%s, op log %s, %s", lean ? "" : " (today's head)",
                                    delay.count() > 0 ? " at 1 ms" : "", opLog ? "on" : "off", sessionsText(sessions));
    smallFigures[row] = p;
    state.SetIterationTime(p.medianCycle());
    state.counters["files/s"] = fps(p.medianCycle());
  }
}

// MemoryFiles answers the same calls from memory, through a bare reverse tunnel: the handle is
// the path, a write only counts, a read gives the file's content, a listing names the files
// opened for writing in the folder. What the link takes beyond it is the file service's and the
// disk's share.
struct MemoryFiles : proto::UnimplementedVornServiceServer {
  std::mutex mu;                       // guards created
  std::map<std::string, int> created;  // files opened for writing, by folder
  static std::string folder(const std::string& path) { return path.substr(0, path.rfind('/')); }
  Result<vpb::OpenFileResponse> OpenFile(const Context&, const vpb::OpenFileRequest& req) override {
    {
      std::scoped_lock lk(mu);
      ++created[folder(req.path())];
    }
    vpb::OpenFileResponse r;
    r.set_file_handle(req.path());
    return r;
  }
  Result<vpb::OpenFileResponse> Open(const Context&, const vpb::OpenRequest& req) override {
    vpb::OpenFileResponse r;
    r.set_file_handle(req.path());
    return r;
  }
  Result<vpb::WriteResponse> Write(const Context&, const vpb::WriteRequest& req) override {
    vpb::WriteResponse r;
    r.set_bytes_written(static_cast<uint32_t>(req.data().size()));
    return r;
  }
  Result<vpb::ReadResponse> Read(const Context&, const vpb::ReadRequest& req) override {
    vpb::ReadResponse r;
    const std::string& h = req.file_handle();
    r.set_data(allData()[std::atoi(h.c_str() + h.rfind('/') + 2)]);  // ".../fNNNN.bin"
    return r;
  }
  Result<vpb::CloseResponse> Close(const Context&, const vpb::CloseRequest&) override { return vpb::CloseResponse(); }
  Result<vpb::ReadDirResponse> ReadDir(const Context&, const vpb::ReadDirRequest& req) override {
    vpb::ReadDirResponse r;
    int n = 0;
    {
      std::scoped_lock lk(mu);
      n = created[req.path()];
    }
    for (int i = 0; i < n; ++i) r.add_entries()->set_size(kFileBytes);
    return r;
  }
};

void BM_BareTunnelSmallFiles(benchmark::State& state) {
  const int sessions = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto files = std::make_shared<MemoryFiles>();
    bench::TunnelSetup t(files);
    Phases p = runSmallFiles(*t.tunnel, sessions, [&](const std::vector<Share>&) {
      std::scoped_lock lk(files->mu);
      files->created.clear();
    });
    smallFigures["bare tunnel, " + sessionsText(sessions)] = p;
    state.SetIterationTime(p.medianCycle());
    state.counters["files/s"] = fps(p.medianCycle());
  }
}

// sftpSmallFiles puts, lists and gets the files with sftp -b, straight or (delayed) through a relay.
void sftpSmallFiles(benchmark::State& state, bool delayed) {
  for (auto _ : state) {
    Peer& pr = peer();
    std::unique_ptr<bench::DelayRelay> relay;
    if (delayed) relay = std::make_unique<bench::DelayRelay>(pr.sshd->port, kHalfRoundTrip);
    const int port = relay ? relay->port() : 0;
    std::vector<double> login;
    for (int run = 0; run < kRuns; ++run) login.push_back(pr.sftpBatch({}, port));
    (delayed ? sftpLogin1ms : sftpLogin) = median(login);
    Phases p;
    for (int run = 0; run < kRuns; ++run) {
      const std::string remote = pr.freshRemote("small");
      const std::string got = pr.base + "/got";
      std::error_code ec;
      fs::remove_all(got, ec);
      fs::create_directories(got);
      std::vector<std::string> put, get;
      for (int i = 0; i < kFiles; ++i) {
        put.push_back("put " + pr.base + "/src/" + fileName(i) + " " + remote + "/" + fileName(i));
        get.push_back("get " + remote + "/" + fileName(i) + " " + got + "/" + fileName(i));
      }
      ::sync();
      p.put.push_back(std::max(0.0, pr.sftpBatch(put, port) - (delayed ? sftpLogin1ms : sftpLogin)));
      p.list.push_back(std::max(0.0, pr.sftpBatch({"ls " + remote}, port) - (delayed ? sftpLogin1ms : sftpLogin)));
      p.get.push_back(std::max(0.0, pr.sftpBatch(get, port) - (delayed ? sftpLogin1ms : sftpLogin)));
      for (int i = 0; i < kFiles; ++i)
        if (readHostFile(got + "/" + fileName(i)) != allData()[i]) fail("sftp got " + fileName(i) + " wrong");
    }
    smallFigures[delayed ? "sftp -b at 1 ms" : "sftp -b"] = p;
    state.SetIterationTime(p.medianCycle());
    state.counters["files/s"] = fps(p.medianCycle());
  }
}

bool opLogRun(bool on) {
  static const std::string mode = [] {
    const char* m = std::getenv("VORN_BENCH_OPLOG");
    return std::string(m ? m : "both");
  }();
  return mode == "both" || mode == (on ? "on" : "off");
}

void BM_SftpSmallFiles(benchmark::State& state) { sftpSmallFiles(state, false); }
void BM_SftpSmallFiles1msRtt(benchmark::State& state) { sftpSmallFiles(state, true); }

void BM_LinkSmallFiles(benchmark::State& state) {
  const bool on = state.range(0) != 0;
  if (!opLogRun(on)) {
    state.SkipWithError("not chosen by --oplog");
    for (auto _ : state) {
    }
    return;
  }
  linkSmallFiles(state, on, static_cast<int>(state.range(1)), state.range(2) == 0);
}

// With the operations log on and the lean head, at a 1 ms round trip.
void BM_LinkSmallFiles1msRtt(benchmark::State& state) {
  linkSmallFiles(state, true, static_cast<int>(state.range(0)), true, kHalfRoundTrip);
}

// ---- what a device flush costs on the disk the node's folder is on ----

std::map<std::string, std::vector<double>> flushFigures;  // seconds per run: "plain", "synced"

// BM_DeviceFlush writes the 1,000 small files into the node's folder with plain POSIX calls,
// without and with an fdatasync before each close: the second minus the first is what the
// node's durable Close adds to the write phase, which sftp -b's server does not pay.
void BM_DeviceFlush(benchmark::State& state) {
  for (auto _ : state) {
    const std::string dir = nodeRoot() + "/flush";
    for (const bool synced : {false, true}) {
      std::vector<double> v;
      for (int run = 0; run < kRuns; ++run) {
        std::error_code ec;
        fs::remove_all(dir, ec);
        fs::create_directories(dir);
        ::sync();
        const auto t0 = Clock::now();
        for (int i = 0; i < kFiles; ++i) {
          const std::string path = dir + "/" + fileName(i);
          const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          if (fd < 0) fail("open " + path);
          const bool ok = ::write(fd, allData()[i].data(), kFileBytes) == static_cast<ssize_t>(kFileBytes) &&
                          (!synced || ::fdatasync(fd) == 0);
          ::close(fd);
          if (!ok) fail("write " + path);
        }
        v.push_back(seconds(t0));
      }
      flushFigures[synced ? "synced" : "plain"] = v;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    state.SetIterationTime(median(flushFigures["synced"]));
  }
}

// ---- one 256 MiB file ----

void BM_SftpBigFile(benchmark::State& state) {
  for (auto _ : state) {
    Peer& pr = peer();
    if (sftpLogin == 0) sftpLogin = pr.sftpBatch({});
    std::vector<double> put, get;
    for (int run = 0; run < kRuns; ++run) {
      const std::string remote = pr.freshRemote("big");
      ::sync();
      put.push_back(pr.sftpBatch({"put " + pr.base + "/big.bin " + remote + "/big.bin"}) - sftpLogin);
      ::sync();
      get.push_back(pr.sftpBatch({"get " + remote + "/big.bin " + pr.base + "/got-big.bin"}) - sftpLogin);
      if (fs::file_size(pr.base + "/got-big.bin") != kBigFile) fail("sftp got the big file short");
    }
    bigFigures["sftp put"] = put;
    bigFigures["sftp get"] = get;
    state.SetIterationTime(median(put) + median(get));
  }
}

void BM_LinkBigFile(benchmark::State& state) {
  for (auto _ : state) {
    Node node(false);
    auto& t = *node.tunnel;
    std::vector<double> up, down;
    for (int run = 0; run < kRuns; ++run) {
      ::sync();
      auto t0 = Clock::now();
      auto h = openFile(t, "sess-big", "/big.bin", true);
      if (!h) fail("OpenFile: " + h.error().Message());
      if (bench::UploadStream(t, *h, bigChunk(), kBigFile, "sess-big") != kBigFile)
        fail("WriteStream moved too little");
      if (Error err = closeFile(t, "sess-big", *h)) fail("Close: " + err.Message());
      up.push_back(seconds(t0));
      ::sync();
      t0 = Clock::now();
      h = openFile(t, "sess-big", "/big.bin", false);
      if (!h) fail("Open: " + h.error().Message());
      if (bench::DownloadStream(t, *h, "sess-big") != kBigFile) fail("ReadStream moved too little");
      if (Error err = closeFile(t, "sess-big", *h)) fail("Close: " + err.Message());
      down.push_back(seconds(t0));
    }
    bigFigures["link write"] = up;
    bigFigures["link read"] = down;
    state.SetIterationTime(median(up) + median(down));
  }
}

#define ONE_RUN Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_SftpSmallFiles)->ONE_RUN;
BENCHMARK(BM_LinkSmallFiles)
    ->ArgNames({"oplog", "sessions", "todays_head"})
    ->Args({0, 1, 0})
    ->Args({0, 8, 0})
    ->Args({1, 1, 0})
    ->Args({1, 8, 0})
    ->Args({1, 1, 1})
    ->Args({1, 8, 1})
    ->ONE_RUN;
BENCHMARK(BM_SftpSmallFiles1msRtt)->ONE_RUN;
BENCHMARK(BM_DeviceFlush)->ONE_RUN;
BENCHMARK(BM_LinkSmallFiles1msRtt)->ArgName("sessions")->Arg(1)->Arg(8)->ONE_RUN;
BENCHMARK(BM_BareTunnelSmallFiles)->ArgName("sessions")->Arg(1)->Arg(8)->ONE_RUN;
BENCHMARK(BM_SftpBigFile)->ONE_RUN;
BENCHMARK(BM_LinkBigFile)->ONE_RUN;

std::string runs(const std::vector<double>& v, const std::function<double(double)>& f) {
  std::string out;
  for (double x : v) out += Sprintf("%s%.0f", out.empty() ? "" : " ", f(x));
  return out;
}

void summary() {
  std::printf("\n1,000 files of 4 KiB: files per second, median of %d runs (the runs in brackets)\n", kRuns);
  if (sftpLogin > 0)
    std::printf("sftp -b figures have its login and logout (%.0f ms, an empty batch) taken off\n", sftpLogin * 1000);
  if (sftpLogin1ms > 0)
    std::printf("sftp -b at 1 ms has its login and logout there (%.0f ms) taken off\n", sftpLogin1ms * 1000);
  for (const auto& [row, p] : smallFigures) {
    std::vector<double> cyc;
    for (size_t i = 0; i < p.put.size(); ++i) cyc.push_back(p.cycle(i));
    std::printf("%-28s: write %5.0f/s [%s], list %5.1f ms, read %5.0f/s [%s], whole cycle %5.0f/s [%s]\n", row.c_str(),
                fps(median(p.put)), runs(p.put, fps).c_str(), median(p.list) * 1000, fps(median(p.get)),
                runs(p.get, fps).c_str(), fps(median(cyc)), runs(cyc, fps).c_str());
    // Each link row against sftp -b on the same path (straight, or through the 1 ms relay).
    const bool at1ms = row.find(" at 1 ms") != std::string::npos;
    auto base = smallFigures.find(at1ms ? "sftp -b at 1 ms" : "sftp -b");
    if (base != smallFigures.end() && row.rfind("link", 0) == 0)
      std::printf("%-28s  against %s: write %.2f, read %.2f, whole cycle %.2f\n", "", base->first.c_str(),
                  median(base->second.put) / median(p.put), median(base->second.get) / median(p.get),
                  base->second.medianCycle() / p.medianCycle());
    if (row.rfind("link", 0) == 0) {
      auto bare = smallFigures.find("bare tunnel, " + row.substr(row.rfind(", ") + 2));
      if (bare != smallFigures.end())
        std::printf("%-28s  against the bare tunnel: write %.2f, read %.2f, whole cycle %.2f\n", "",
                    median(bare->second.put) / median(p.put), median(bare->second.get) / median(p.get),
                    bare->second.medianCycle() / p.medianCycle());
    }
  }
  if (!flushFigures.empty())
    std::printf(
        "device flush on the node's disk: 1,000 files of 4 KiB written and closed %.0f/s, with an fdatasync "
        "each %.0f/s (%.2f ms a flush; the node flushes every Close of an upload, sftp -b's server none)\n",
        fps(median(flushFigures["plain"])), fps(median(flushFigures["synced"])),
        (median(flushFigures["synced"]) - median(flushFigures["plain"])) * 1000 / kFiles);
  for (int sessions : {1, 8}) {
    const std::string s = sessionsText(sessions);
    auto on = smallFigures.find("link, op log on, " + s), off = smallFigures.find("link, op log off, " + s);
    if (on == smallFigures.end() || off == smallFigures.end()) continue;
    // Run i of one against run i of the other, and the ratio of the medians.
    std::string perRun;
    for (size_t i = 0; i < on->second.put.size() && i < off->second.put.size(); ++i)
      perRun += Sprintf("%s%.2f", perRun.empty() ? "" : " ", off->second.cycle(i) / on->second.cycle(i));
    std::printf("operations log on against off, %s: whole cycle %.2f [%s] (write %.2f, read %.2f)\n", s.c_str(),
                off->second.medianCycle() / on->second.medianCycle(), perRun.c_str(),
                median(off->second.put) / median(on->second.put), median(off->second.get) / median(on->second.get));
  }
  auto mib = [](double secs) { return secs > 0 ? static_cast<double>(kBigFile) / secs / (1 << 20) : 0; };
  auto big = [&](const char* link, const char* sftpRow, const char* what) {
    auto l = bigFigures.find(link), o = bigFigures.find(sftpRow);
    if (l == bigFigures.end() || o == bigFigures.end()) return;
    std::printf("256 MiB %s: link %.0f MiB/s [%s], sftp %.0f MiB/s [%s], ratio %.2f\n", what, mib(median(l->second)),
                runs(l->second, mib).c_str(), mib(median(o->second)), runs(o->second, mib).c_str(),
                median(o->second) / median(l->second));
  };
  big("link read", "sftp get", "read (head downloads)");
  big("link write", "sftp put", "write (head uploads)");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // --oplog=off|on|both: the runs of the link with its operations log off, on, or both (default).
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--oplog=", 8) == 0) {
      const std::string m = argv[i] + 8;
      if (m != "on" && m != "off" && m != "both") fail("--oplog takes off, on or both");
      ::setenv("VORN_BENCH_OPLOG", m.c_str(), 1);
    } else {
      fail(std::string("unknown argument ") + argv[i]);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  summary();
  benchmark::Shutdown();
  peerSlot().reset();
  return 0;
}
