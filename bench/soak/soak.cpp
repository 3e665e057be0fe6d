// soak.cpp — `vornd serve` under a steady head load for N minutes, watched from outside.
//
// The node runs as its own process over a scratch configuration folder with three VFS
// definitions, each linked to a fake head of its own in this process: a plain local folder, an
// encrypted local folder and a bucket on s3rver (left out, with a note, when s3rver cannot start
// or --no-s3 is given). A before-upload script refuses every file whose name ends in ".blocked".
// Several head sessions (8 by default, spread over the three VFS) loop over a mix of calls:
// small files (OpenFile, Write, Close), medium files of 1–4 MiB, an upload the script vetoes,
// whole reads, ReadAt at random offsets, HashFile, ReadDir and Stat, and every tenth round a
// 64 MiB WriteStream and ReadStream. Every read is compared with what was acknowledged; REST
// polls the dashboard, the operations log and the metrics every 5 s.
//
// Every minute the program prints the node's resident memory, threads, open descriptors, the
// configuration folder's size and the calls per second; at the end their growth from minute 2,
// then a read-back of every acknowledged file and the integrity verdict, then the node is
// interrupted and its exit code shown. The exit code is 0 only when nothing was lost.
//
//   vorn_soak [--minutes=N] [--sessions=N] [--no-s3] [--node-env=NAME=value ...]
//
// --minutes (or VORN_SOAK_MINUTES) defaults to 10. --node-env adds to the node's environment
// (MALLOC_CONF=..., for a heap profile). The node's pid is printed, so a profiler can attach.
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "bench/fileservice/head_side.h"
#include "tests/fakehead/fake_head.h"
#include "tests/servers/servers.h"
#include "tests/webserver/node_process.h"
#include "vfsz/vfsz/perms.h"
#include "vfsz/vfsz/vfs.h"
#include "vorn-lib/internal/grpctunnel/flow_control.h"
#include "vorn-lib/proto/status.h"
#include "vorn-lib/proto/vorn.pb.h"
#include "vornd/cfg/remote_endpoint.h"
#include "vornd/cfg/vfs_config.h"

namespace {

using namespace vorn;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace vpb = ::com::quorvelle::vorn;
namespace fs = std::filesystem;

const std::string kSvc = "/com.quorvelle.vorn.VornService/";
constexpr auto kCallWait = std::chrono::milliseconds(120000);
constexpr size_t kBigBytes = size_t{64} << 20;
constexpr size_t kBigChunk = size_t{1} << 20;
constexpr int kSmallNames = 40;
constexpr int kMediumNames = 4;

std::atomic<bool> gStop{false};
std::atomic<uint64_t> gCalls{0}, gErrors{0}, gMisses{0}, gVetoes{0}, gVetoMisses{0}, gAcked{0};

void onSignal(int) { gStop = true; }

// Only the first few failures are printed; all of them are counted.
std::mutex gNoteMu;
int gNoted = 0;
void note(std::atomic<uint64_t>& counter, const std::string& what) {
  ++counter;
  std::scoped_lock lock(gNoteMu);
  if (gNoted++ < 30) std::fprintf(stderr, "soak: %s\n", what.c_str());
}

// content is n bytes that depend on seed, so a mixed-up file or range shows.
std::string content(uint64_t seed, size_t n) {
  std::string s(n, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 0x2545F4914F6CDD1DULL;
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(s.data() + i, &x, std::min<size_t>(8, n - i));
  }
  return s;
}

std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// ---- what the node's process uses, read from /proc ----

struct Sample {
  double minute = 0;
  double rssMiB = 0;
  long threads = 0;
  long fds = 0;
  double configMiB = 0;
  double callsPerSec = 0;
};

Sample sampleNode(pid_t pid, const std::string& config) {
  Sample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssMiB = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) s.threads = std::strtol(line.c_str() + 8, nullptr, 10);
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++s.fds;
  uint64_t bytes = 0;
  for (auto it = fs::recursive_directory_iterator(config, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code fe;
    if (it->is_regular_file(fe) && !it->is_symlink(fe)) bytes += it->file_size(fe);
  }
  s.configMiB = static_cast<double>(bytes) / (1 << 20);
  return s;
}

void printSample(const Sample& s) {
  std::printf("%6.0f %9.1f %8ld %6ld %11.1f %10.0f\n", s.minute, s.rssMiB, s.threads, s.fds, s.configMiB,
              s.callsPerSec);
  std::fflush(stdout);
}

// ---- one head session on one VFS ----

struct Target {
  std::string vfs;
  std::unique_ptr<fakehead::FakeHead> head;
  std::shared_ptr<fakehead::Tunnel> tunnel;
  // Which hashes the VFS gives: of the content (plain folder), of the bytes it stores (the
  // encrypted folder: asked for, not compared) or none (the object store). Where the hash is not
  // the content's, big files are checked by reading them back.
  enum Hashes { Content, StoredBytes, NoHash } hashes = Content;
  bool hashesPlain() const { return hashes == Content; }
};

// What a session was told is stored under a path: content(seed, size), or for a big file
// content(seed, 1 MiB) repeated to size.
struct Stored {
  uint64_t seed = 0;
  size_t size = 0;
  bool big = false;
};

std::string expected(const Stored& st) {
  if (!st.big) return content(st.seed, st.size);
  const std::string chunk = content(st.seed, kBigChunk);
  std::string all;
  all.reserve(st.size);
  while (all.size() < st.size) all += chunk;
  return all;
}

class Session {
 public:
  Session(int id, Target& t) : t_(t), rng_(static_cast<uint64_t>(id) * 7919 + 17) {
    sess_ = Sprintf("soak-%d", id);
    dir_ = Sprintf("/s%02d", id);
  }

  void run() {
    vpb::MakeDirRequest mk;
    mk.set_sess(sess_);
    mk.set_path(dir_);
    mk.set_mode(0755);
    if (auto r = call<vpb::MakeDirResponse>("MkdirAll", mk); !r) note(gErrors, where("MkdirAll", r.error()));
    for (uint64_t round = 1; !gStop; ++round) oneRound(round);
  }

  // verifyAll reads back every file this session was told is stored; gives how many it checked.
  size_t verifyAll() {
    for (const auto& [path, st] : acked_) {
      if (st.big && t_.hashesPlain())
        checkHash(path, st);
      else
        checkWhole(path, st);
    }
    return acked_.size();
  }

 private:
  template <class Resp>
  Result<Resp> call(const std::string& method, const google::protobuf::Message& req) {
    ++gCalls;
    return t_.tunnel->UnaryCall<Resp>(kSvc + method, req, {}, kCallWait);
  }
  std::string where(const std::string& what, const Error& e) const {
    return Sprintf("%s %s on %s: %s", sess_, what, t_.vfs, ErrorText(e));
  }

  Result<std::string> openWrite(const std::string& path) {
    vpb::OpenFileRequest r;
    r.set_sess(sess_);
    r.set_path(path);
    r.set_flags(vfsz::OpenWriteOnly | vfsz::OpenCreate | vfsz::OpenTruncate);
    auto h = call<vpb::OpenFileResponse>("OpenFile", r);
    if (!h) return Unexpected(h.error());
    return h->file_handle();
  }
  Result<std::string> openRead(const std::string& path) {
    vpb::OpenRequest r;
    r.set_sess(sess_);
    r.set_path(path);
    auto h = call<vpb::OpenFileResponse>("Open", r);
    if (!h) return Unexpected(h.error());
    return h->file_handle();
  }
  Error close(const std::string& h) {
    vpb::CloseRequest r;
    r.set_file_handle(h);
    r.set_sess(sess_);
    auto c = call<vpb::CloseResponse>("Close", r);
    return c ? Error() : c.error();
  }

  // put stores data under path in writes of chunk bytes; true when the node acknowledged it.
  bool put(const std::string& path, const std::string& data, size_t chunk) {
    acked_.erase(path);  // the open truncates: what was there is gone whatever happens next
    auto h = openWrite(path);
    if (!h) {
      note(gErrors, where("OpenFile " + path, h.error()));
      return false;
    }
    for (size_t off = 0; off < data.size(); off += chunk) {
      vpb::WriteRequest w;
      w.set_file_handle(*h);
      w.set_sess(sess_);
      w.set_data(data.substr(off, chunk));
      if (auto r = call<vpb::WriteResponse>("Write", w); !r) {
        note(gErrors, where("Write " + path, r.error()));
        IgnoreError(close(*h), "the soak counts failed calls by their answers; the close only frees the handle");
        return false;
      }
    }
    if (Error e = close(*h)) {
      note(gErrors, where("Close " + path, e));
      return false;
    }
    ++gAcked;
    return true;
  }

  // get reads a whole file with Read calls.
  Result<std::string> get(const std::string& path) {
    auto h = openRead(path);
    if (!h) return h;
    std::string out;
    for (;;) {
      vpb::ReadRequest r;
      r.set_file_handle(*h);
      r.set_sess(sess_);
      r.set_size(1 << 20);
      auto part = call<vpb::ReadResponse>("Read", r);
      if (!part) {
        IgnoreError(close(*h), "the soak counts failed calls by their answers; the close only frees the handle");
        return Unexpected(part.error());
      }
      out += part->data();
      if (part->eof() || part->data().empty()) break;
    }
    if (Error e = close(*h)) return Unexpected(e);
    return out;
  }

  void checkWhole(const std::string& path, const Stored& st) {
    auto got = get(path);
    if (!got) return note(gMisses, where("read back " + path, got.error()));
    if (*got != expected(st))
      note(gMisses, Sprintf("%s read back %s on %s: %d bytes, not the %d acknowledged", sess_, path, t_.vfs,
                            got->size(), st.size));
  }
  void checkHash(const std::string& path, const Stored& st) {
    vpb::HashFileRequest r;
    r.set_sess(sess_);
    r.set_path(path);
    r.set_algo("sha256");
    auto h = call<vpb::HashFileResponse>("HashFile", r);
    if (!h) return note(gMisses, where("HashFile " + path, h.error()));
    if (t_.hashesPlain() && h->hash() != sha256Hex(expected(st)))
      note(gMisses, Sprintf("%s HashFile %s on %s: not the acknowledged content", sess_, path, t_.vfs));
  }
  void checkReadAt(const std::string& path, const Stored& st) {
    auto h = openRead(path);
    if (!h) return note(gMisses, where("Open " + path, h.error()));
    const std::string all = expected(st);
    for (int i = 0; i < 3; ++i) {
      const size_t n = std::min<size_t>(64 << 10, all.size());
      const size_t off = all.size() > n ? rng_() % (all.size() - n) : 0;
      vpb::ReadAtRequest r;
      r.set_file_handle(*h);
      r.set_sess(sess_);
      r.set_offset(static_cast<int64_t>(off));
      r.set_size(static_cast<uint32_t>(n));
      auto part = call<vpb::ReadResponse>("ReadAt", r);
      if (!part) {
        note(gMisses, where("ReadAt " + path, part.error()));
        break;
      }
      if (part->data() != all.substr(off, n))
        note(gMisses, Sprintf("%s ReadAt %s@%d on %s: wrong bytes", sess_, path, off, t_.vfs));
    }
    if (Error e = close(*h)) note(gErrors, where("Close " + path, e));
  }

  // big stores 64 MiB through one WriteStream, then checks it by hash and by a ReadStream.
  void big() {
    const std::string path = dir_ + "/big.bin";
    const Stored st{rng_(), kBigBytes, true};
    acked_.erase(path);
    auto h = openWrite(path);
    if (!h) return note(gErrors, where("OpenFile " + path, h.error()));
    ++gCalls;
    const uint64_t sent = bench::UploadStream(*t_.tunnel, *h, content(st.seed, kBigChunk), kBigBytes, sess_);
    if (Error e = close(*h)) return note(gErrors, where("Close " + path, e));
    if (sent != kBigBytes)
      return note(gErrors, Sprintf("%s WriteStream %s on %s: %d bytes", sess_, path, t_.vfs, sent));
    ++gAcked;
    acked_[path] = st;
    if (t_.hashesPlain())
      checkHash(path, st);
    else
      checkWhole(path, st);
    auto r = openRead(path);
    if (!r) return note(gMisses, where("Open " + path, r.error()));
    ++gCalls;
    const uint64_t got = bench::DownloadStream(*t_.tunnel, *r, sess_);
    if (got != kBigBytes) note(gMisses, Sprintf("%s ReadStream %s on %s: %d bytes", sess_, path, t_.vfs, got));
    if (Error e = close(*r)) note(gErrors, where("Close " + path, e));
  }

  void oneRound(uint64_t round) {
    // Small files, 1 byte to 64 KiB, written whole.
    for (int i = 0; i < 12 && !gStop; ++i) {
      const std::string path = Sprintf("%s/small-%02d.bin", dir_, static_cast<int>(rng_() % kSmallNames));
      const Stored st{rng_(), 1 + rng_() % (64 << 10), false};
      if (put(path, content(st.seed, st.size), 1 << 20)) acked_[path] = st;
    }
    // One medium file of 1–4 MiB in writes of 256 KiB.
    {
      const std::string path = Sprintf("%s/medium-%d.bin", dir_, static_cast<int>(rng_() % kMediumNames));
      const Stored st{rng_(), (size_t{1} << 20) + rng_() % (size_t{3} << 20), false};
      if (put(path, content(st.seed, st.size), 256 << 10)) acked_[path] = st;
    }
    // An upload the script refuses.
    {
      const std::string path = Sprintf("%s/refused-%d.blocked", dir_, static_cast<int>(round % 8));
      auto h = openWrite(path);
      if (h) {
        note(gVetoMisses, Sprintf("%s OpenFile %s on %s was not vetoed", sess_, path, t_.vfs));
        IgnoreError(close(*h), "the soak counts failed calls by their answers; the close only frees the handle");
      } else if (proto::CodeOf(h.error()) == proto::Code::PermissionDenied) {
        ++gVetoes;
      } else {
        note(gErrors, where("vetoed OpenFile " + path, h.error()));
      }
    }
    if (gStop || acked_.empty()) return;
    // Reads of what is stored: whole files, ReadAt, a hash.
    std::vector<const std::pair<const std::string, Stored>*> small, medium;
    for (const auto& e : acked_) (e.second.size > (64 << 10) ? medium : small).push_back(&e);
    for (int i = 0; i < 4 && !small.empty(); ++i) {
      const auto* e = small[rng_() % small.size()];
      checkWhole(e->first, e->second);
    }
    if (!medium.empty()) {
      const auto* e = medium[rng_() % medium.size()];
      if (!e->second.big) checkReadAt(e->first, e->second);
    }
    if (!small.empty() && t_.hashes != Target::NoHash) {
      const auto* e = small[rng_() % small.size()];
      checkHash(e->first, e->second);
    }
    // A listing and a stat.
    vpb::ReadDirRequest ls;
    ls.set_sess(sess_);
    ls.set_path(dir_);
    if (auto r = call<vpb::ReadDirResponse>("ReadDir", ls); !r) note(gErrors, where("ReadDir", r.error()));
    vpb::StatRequest st;
    st.set_sess(sess_);
    st.set_path(acked_.begin()->first);
    if (auto r = call<vpb::StatResponse>("Stat", st); !r) note(gErrors, where("Stat", r.error()));
    if (round % 10 == 0 && !gStop) big();
  }

  Target& t_;
  std::mt19937_64 rng_;
  std::string sess_, dir_;
  std::map<std::string, Stored> acked_;
};

// ---- set-up ----

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "soak: %s\n", what.c_str());
  std::_Exit(1);
}

struct Args {
  int minutes = 10;
  int sessions = 8;
  bool s3 = true;
  std::vector<std::string> nodeEnv;
};

Args parse(int argc, char** argv) {
  Args a;
  if (const char* m = std::getenv("VORN_SOAK_MINUTES")) a.minutes = std::atoi(m);
  for (int i = 1; i < argc; ++i) {
    const std::string s = argv[i];
    if (s.rfind("--minutes=", 0) == 0)
      a.minutes = std::atoi(s.c_str() + 10);
    else if (s.rfind("--sessions=", 0) == 0)
      a.sessions = std::atoi(s.c_str() + 11);
    else if (s == "--no-s3")
      a.s3 = false;
    else if (s.rfind("--node-env=", 0) == 0)
      a.nodeEnv.push_back(s.substr(11));
    else
      fail("unknown argument " + s + " (--minutes=N --sessions=N --no-s3 --node-env=NAME=value)");
  }
  if (a.minutes < 1 || a.sessions < 1 || a.sessions > 64) fail("--minutes must be 1 or more, --sessions 1 to 64");
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse(argc, argv);
  ::setenv("VORN_BINARY_DIR", VORN_SOAK_BINARY_DIR, 0);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  std::unique_ptr<testservers::S3rver> s3;
  if (args.s3) {
    std::string why;
    s3 = testservers::StartS3rver({"soak"}, &why);
    if (!s3) std::printf("soak: no S3 VFS (s3rver: %s)\n", why.c_str());
  }

  std::vector<Target> targets;
  for (const char* vfs : {"plain", "crypt", "s3"}) {
    if (std::string(vfs) == "s3" && !s3) continue;
    Target t;
    t.vfs = vfs;
    t.hashes = t.vfs == "plain" ? Target::Content : t.vfs == "crypt" ? Target::StoredBytes : Target::NoHash;
    auto h = fakehead::FakeHead::Start();
    if (!h) fail("fake head: " + h.error().Message());
    t.head = std::move(*h);
    targets.push_back(std::move(t));
  }

  webtest::NodeProcess node;
  node.extraEnv = args.nodeEnv;
  Error made;
  Error staged = node.Stage(
      [&](cfg::SrvConfig& s) { made = s.GenerateIdentityKey(); },
      [&] {
        for (auto& t : targets) {
          cfg::RemoteEndpoint e;
          e.ID = "head-" + t.vfs;
          e.DialAddr = t.head->Address();
          if (!made) made = e.Save(true);
          cfg::VFSConfig d;
          d.ID = t.vfs;
          d.Name = t.vfs;
          d.Permissions.assign(cfg::PermissionNames.begin(), cfg::PermissionNames.end());
          d.RemoteEndpointIDs = {e.ID};
          if (t.vfs == "s3") {
            d.Type = "S3";
            d.Target = "s3://soak/files?region=us-east-1";
            d.TargetPayload = Sprintf(
                R"({"access_key":"S3RVER","access_secret":"S3RVER","endpoint":"%s","legacy_path_style":true,"upload_concurrency":2})",
                s3->endpoint());
          } else {
            d.Type = "Disk";
            d.Target = node.root() + "/" + t.vfs;
            d.Encrypt = t.vfs == "crypt";
            if (d.Encrypt) d.PassPhrase = cfg::Secret{std::string(cfg::SecretPlain), "soak pass"};
          }
          if (!made) made = d.Save(true);
        }
        if (!made) made = webtest::NodeProcess::SaveAdmin("admin", "soak-admin-1");
      });
  if (staged) fail("staging the configuration: " + staged.Message());
  if (made) fail("staging the configuration: " + made.Message());
  if (Error e = node.Start()) fail("starting the node: " + e.Message() + "\n" + node.output());
  for (auto& t : targets) {
    auto tun = t.head->WaitTunnel(std::chrono::seconds(150));
    if (!tun) fail("no tunnel for " + t.vfs + ": " + tun.error().Message() + "\n" + node.logText());
    t.tunnel = *tun;
  }

  webtest::AdminSession api(node);
  if (!api.signIn("admin", "soak-admin-1")) fail("signing in to the node failed");
  auto script = api.post("/api/v1/scripts", nlohmann::json{{"name", "veto"},
                                                           {"code",
                                                            "if (Session.GetRelPath().endsWith('.blocked'))"
                                                            " throw new Error('blocked name');"}});
  if (script.first != 201) fail("storing the script: " + script.second.dump());
  auto handler = api.post("/api/v1/eventhandlers", nlohmann::json{{"event", "BeforeUpload"},
                                                                  {"script", script.second.value("_id", "")},
                                                                  {"execTimeoutSecs", 10},
                                                                  {"enabled", true}});
  if (handler.first != 201) fail("binding the script: " + handler.second.dump());

  std::string vfsNames;
  for (const auto& t : targets) vfsNames += (vfsNames.empty() ? "" : ", ") + t.vfs;
  std::printf("soak: vornd pid %d, %d minutes, %d sessions over %s; configuration folder %s\n",
              static_cast<int>(node.pid()), args.minutes, args.sessions, vfsNames.c_str(), node.config().c_str());
  std::printf("%6s %9s %8s %6s %11s %10s\n", "minute", "rss MiB", "threads", "fds", "config MiB", "calls/s");
  std::fflush(stdout);

  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < args.sessions; ++i)
    sessions.push_back(std::make_unique<Session>(i, targets[static_cast<size_t>(i) % targets.size()]));
  std::vector<std::thread> workers;
  for (auto& s : sessions) workers.emplace_back([&s] { s->run(); });

  // REST, as an admin app left open does it: the dashboard, the operations log and the metrics.
  std::thread poller([&] {
    webtest::AdminSession rest(node);
    if (!rest.signIn("admin", "soak-admin-1")) return note(gErrors, "REST sign-in failed");
    while (!gStop) {
      for (const char* p : {"/api/v1/dashboard", "/api/v1/oplog?limit=50"}) {
        int status = rest.call("GET", p).first;
        // A session token lasts a while only: an expired one signs in again, as the admin app does.
        if (status == 401 && rest.signIn("admin", "soak-admin-1")) status = rest.call("GET", p).first;
        if (status != 200) note(gErrors, Sprintf("REST GET %s answered %d", p, status));
      }
      (void)rest.cli->Get("/metrics");
      for (int i = 0; i < 50 && !gStop; ++i) std::this_thread::sleep_for(100ms);
    }
  });

  const auto t0 = SteadyClock::now();
  std::vector<Sample> samples;
  uint64_t lastCalls = 0;
  auto last = t0;
  for (int m = 1; m <= args.minutes && !gStop; ++m) {
    while (SteadyClock::now() < t0 + std::chrono::minutes(m) && !gStop) std::this_thread::sleep_for(200ms);
    if (gStop) break;
    const auto now = SteadyClock::now();
    Sample s = sampleNode(node.pid(), node.config());
    s.minute = m;
    const uint64_t calls = gCalls.load();
    s.callsPerSec = static_cast<double>(calls - lastCalls) / std::chrono::duration<double>(now - last).count();
    lastCalls = calls;
    last = now;
    printSample(s);
    samples.push_back(s);
  }
  const bool interrupted = gStop.load();
  gStop = true;
  for (auto& w : workers) w.join();
  poller.join();

  if (samples.size() >= 2) {
    const Sample& a = samples[1];
    const Sample& b = samples.back();
    std::printf("growth from minute 2 to minute %.0f: rss %+.1f MiB, threads %+ld, fds %+ld, config %+.1f MiB\n",
                b.minute, b.rssMiB - a.rssMiB, b.threads - a.threads, b.fds - a.fds, b.configMiB - a.configMiB);
  }
  const uint64_t missesBefore = gMisses.load();
  size_t checked = 0;
  for (auto& s : sessions) checked += s->verifyAll();
  std::printf("calls %" PRIu64 ", acknowledged uploads %" PRIu64 ", vetoed %" PRIu64 ", not vetoed %" PRIu64
              ", other errors %" PRIu64 "\n",
              gCalls.load(), gAcked.load(), gVetoes.load(), gVetoMisses.load(), gErrors.load());
  const auto stopAt = SteadyClock::now();
  const int exitCode = node.Stop();
  std::printf("node stopped with exit code %d in %.1f s\n", exitCode,
              std::chrono::duration<double>(SteadyClock::now() - stopAt).count());
  const bool ok = gMisses == 0 && gVetoMisses == 0 && exitCode == 0;
  std::printf("integrity: %s (%zu files read back at the end, %" PRIu64 " misses during the run, %" PRIu64
              " at the end)%s\n",
              ok ? "ok" : "FAILED", checked, missesBefore, gMisses.load() - missesBefore,
              interrupted ? " — interrupted before the last minute" : "");
  return ok ? 0 : 1;
}
