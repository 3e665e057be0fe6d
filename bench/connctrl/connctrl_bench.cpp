// connctrl_bench.cpp — the connection controller's cost over bare links.
//
// Reconcile of 1,000 VFS definitions (Disk, on temporary folders) toward two fake heads, that is
// 2,000 link sets, timed until every link is linked, with the resident memory it added; against
// the same 2,000 links made directly with the link library's New, the same options and back ends
// and started against the same two heads. Each of the two runs in a process of its own (forked
// before anything of gRPC exists), so neither inherits the other's memory. Also the file-operation
// callbacks without an event runner against a bare callback. And the event dispatch: dispatchBefore
// then dispatchAfterScripts for "Mkdir" with one synchronous handler (bound to "BeforeMakeDir")
// running an empty script, against the same pair with no handler bound and against one Run of the
// empty script on an engine made once; the last line prints both medians and the time the handler
// adds, next to its aim. The same pair through a link: the fake head calls Mkdir on a link serving
// a Disk folder, whose callbacks reach a dispatcher with the handler bound and without it. And a
// 4 KiB upload from the head through that link (OpenFile, Write, Close) with a before-upload handler
// that checks the uploaded path, against the same upload with no handler bound and against one warm
// run of that handler on an engine made once for the event; the closing lines print what the
// handler adds to the upload as a ratio to its warm run, in time and in the process's processor time.
// VORN_BENCH_VFS sets the number of definitions (1000).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/fakehead/fake_head.h"
#include "tests/support/temp_dir.h"
#include "vfsz/vfsz/vfs.h"
#include "vorn-lib/server/metrics.h"
#include "vorn-lib/server/protocol_server.h"
#include "vornd/cfg/open.h"
#include "vornd/cfg/remote_endpoint.h"
#include "vornd/cfg/script.h"
#include "vornd/cfg/srv_config.h"
#include "vornd/cfg/state.h"
#include "vornd/cfg/vfs_config.h"
#include "vornd/server/conn_controller.h"
#include "vornd/server/metrics.h"
#include "vornd/server/script_events.h"
#include "vornd/server/vfs_builder.h"
#include "zeltan/zeltan.h"

namespace {

using namespace vorn;
using namespace std::chrono_literals;
namespace vpb = ::com::quorvelle::vorn;

int vfsCount() {
  const char* v = std::getenv("VORN_BENCH_VFS");
  return v ? std::max(1, std::atoi(v)) : 1000;
}

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// benchOptions: the controller as the node makes it, with a 1 s reconnect delay and, when asked,
// the script dispatcher.
node::ConnControllerOptions benchOptions(bool scripts = false) {
  node::ConnControllerOptions o;
  o.reconnDelayMs = 1000;
  if (scripts) o.events = std::make_shared<node::scriptDispatcher>(loglib::NewDiscard());
  return o;
}

struct Outcome {
  double seconds = 0;
  long rssKiB = 0;
  int linked = 0;
  int links = 0;
};

// Stage: a configuration folder with two endpoints and n Disk VFS definitions, each toward both.
struct Stage {
  std::string root;
  std::unique_ptr<fakehead::FakeHead> h1, h2;
  std::vector<cfg::VFSConfig> defs;
  bool ok = false;

  Stage() {
    root = testsupport::MakeScratchDir("vorn-connctrl-bench", testsupport::DiskBase());
    ::setenv("VORN_CONFIG_DIR", (root + "/config").c_str(), 1);
    ::setenv("VORN_STANDIN_ROOT", (root + "/standin").c_str(), 1);
    for (auto* h : {&h1, &h2}) {
      auto s = fakehead::FakeHead::Start();
      if (!s) return;
      *h = std::move(*s);
      (*h)->OnLink([](const vpb::LinkRequest&, const Metadata&, Metadata&) -> Result<vpb::LinkResponse> {
        vpb::LinkResponse r;
        r.set_max_parallel_links(8);
        return r;
      });
    }
    if (cfg::Open()) return;
    auto s = cfg::LoadStoredConfig();
    if (!s || s->GenerateIdentityKey() || s->write()) return;
    (void)cfg::RefreshAndGetAtomicConfig();
    for (auto [id, addr] : {std::pair{"e1", h1->Address()}, std::pair{"e2", h2->Address()}}) {
      cfg::RemoteEndpoint e;
      e.ID = id;
      e.DialAddr = addr;
      if (e.Save(false)) return;
    }
    for (int i = 0; i < vfsCount(); ++i) {
      cfg::VFSConfig d;
      d.ID = "vfs-" + std::to_string(i);
      d.Name = d.ID;
      d.Type = "Disk";
      d.Target = root + "/roots/" + d.ID;
      d.Permissions = {"DirList", "FileGet"};
      d.RemoteEndpointIDs = {"e1", "e2"};
      if (d.Save(false)) return;
      defs.push_back(d);
    }
    ok = true;
  }
  ~Stage() {
    IgnoreError(cfg::Close(), "benchmark clean-up: nothing is measured after it");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

// waitLinked polls until every link reports linked (at most two minutes).
template <class F>
int waitLinked(F linkedNow, int want) {
  const auto end = std::chrono::steady_clock::now() + 120s;
  int n = 0;
  while ((n = linkedNow()) < want && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  return n;
}

Outcome runController() {
  Stage st;
  Outcome o;
  if (!st.ok) return o;
  node::RegisterConnCtrlGauge();
  server::InitVornLibMetrics();
  auto cc = node::newConnController(loglib::NewDiscard(), benchOptions());
  const long before = rssKiB();
  const auto t0 = std::chrono::steady_clock::now();
  IgnoreError(cc->Reconcile(), "the benchmark counts the links made; a failed reconcile shows as fewer");
  o.links = static_cast<int>(cc->LinkCounts().first);
  o.linked = waitLinked([&] { return static_cast<int>(cc->LinkCounts().second); }, 2 * vfsCount());
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  o.rssKiB = rssKiB() - before;
  cc->Close(5s);
  return o;
}

Outcome runDirect() {
  Stage st;
  Outcome o;
  if (!st.ok) return o;
  server::InitVornLibMetrics();
  auto resolved = node::resolveVornIdentity(cfg::GetAtomicConfig());
  if (!resolved) return o;
  const node::vornIdentity id = *resolved;
  auto log = loglib::NewDiscard();
  std::vector<std::shared_ptr<vornlib::IServer>> links;
  std::vector<std::thread> loops;
  const long before = rssKiB();
  const auto t0 = std::chrono::steady_clock::now();
  for (const auto& d : st.defs) {
    for (auto [ep, addr] : {std::pair{"e1", st.h1->Address()}, std::pair{"e2", st.h2->Address()}}) {
      auto fs = node::vfsToVfsz({}, d);
      if (!fs || !*fs) continue;
      std::vector<server::Option> opts = {
          server::WithLogger(log),
          server::WithNodeID(ep),
          server::WithDialAddr(addr),
          server::WithVFS(d.ID, *fs),
          server::WithReconnLoopDelayMillisec(1000),
          server::WithMetrics(),
          server::WithFsOpCallback([](server::FsOpRecord) {}),
          server::WithFsOpAfterCallback([](server::FsOpAfterRecord) {}),
          server::WithFsOpBeforeCallback([](server::FsOpBeforeRecord) { return Error{}; }),
          server::WithFsOpDirFilterCallback(
              [](server::FsOpBeforeRecord) -> Result<std::vector<std::string>> { return std::vector<std::string>{}; }),
          server::WithOnDisconnect([](std::vector<std::string>) {}),
          server::WithBackoffLoopErrLog(60s),
          server::WithAgentVersion("0.0.0"),
          server::WithConnectorName(node::connectorName()),
          server::WithLinkedCallback([](const std::string&, const std::string&, uint32_t) {})};
      id.appendAuthOptions(opts);
      auto s = server::New(std::move(opts));
      if (!s) continue;
      links.push_back(*s);
      loops.emplace_back([l = *s] { l->ReConnectLoop(); });
    }
  }
  o.links = static_cast<int>(links.size());
  o.linked = waitLinked(
      [&] {
        int n = 0;
        for (auto& l : links) n += l->Status().Linked ? 1 : 0;
        return n;
      },
      2 * vfsCount());
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  o.rssKiB = rssKiB() - before;
  for (auto& l : links) IgnoreError(l->Shutdown(), "benchmark clean-up: nothing is measured after it");
  for (auto& t : loops) t.join();
  return o;
}

// inChild runs one measurement in a forked process and reads its outcome back.
Outcome inChild(Outcome (*run)()) {
  int p[2];
  if (::pipe(p) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a measurement ends with the benchmark, however that ends
    ::close(p[0]);
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
      rl.rlim_cur = rl.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &rl);
    }
    Outcome o = run();
    (void)!::write(p[1], &o, sizeof o);
    ::_exit(0);
  }
  ::close(p[1]);
  Outcome o;
  if (::read(p[0], &o, sizeof o) != static_cast<ssize_t>(sizeof o)) o = {};
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return o;
}

std::map<std::string, Outcome> results;

void measure(benchmark::State& s, const std::string& name, Outcome (*run)()) {
  for (auto _ : s) {
    Outcome o = inChild(run);
    s.SetIterationTime(o.seconds);
    s.counters["links"] = o.links;
    s.counters["linked"] = o.linked;
    s.counters["rss_MiB"] = static_cast<double>(o.rssKiB) / 1024.0;
    s.counters["KiB_per_link"] = o.links ? static_cast<double>(o.rssKiB) / o.links : 0;
    results[name] = o;
    if (o.linked < 2 * vfsCount()) s.SkipWithError("not every link linked");
  }
}

void BM_DirectLinks(benchmark::State& s) { measure(s, "direct", runDirect); }
void BM_ControllerReconcile(benchmark::State& s) { measure(s, "controller", runController); }

// ---- the callbacks ---------------------------------------------------------------------------------

server::FsOpBeforeRecord beforeRecord() {
  server::FsOpBeforeRecord r;
  r.Op = "Open";
  r.Sess = "session-1";
  r.User = "user-1";
  r.VfsName = "vfs-1";
  r.Src = "/some/folder/file.bin";
  return r;
}

server::FsOpAfterRecord afterRecord() {
  server::FsOpAfterRecord r;
  r.Op = "Mkdir";
  r.Sess = "session-1";
  r.User = "user-1";
  r.VfsName = "vfs-1";
  r.Src = "/some/folder";
  return r;
}

// The callbacks as a link holds them: through the dispatcher's weak reference.
void BM_DispatchBefore(benchmark::State& s) {
  auto d = std::make_shared<node::fsOpDispatcher>(nullptr);
  std::weak_ptr<node::fsOpDispatcher> w = d;
  server::FsOpBeforeCallbackFunc cb = [w](server::FsOpBeforeRecord r) -> Error {
    if (auto c = w.lock()) return c->dispatchBefore(r);
    return {};
  };
  const auto rec = beforeRecord();
  for (auto _ : s) benchmark::DoNotOptimize(cb(rec));
}
void BM_DispatchAfterScripts(benchmark::State& s) {
  auto d = std::make_shared<node::fsOpDispatcher>(nullptr);
  std::weak_ptr<node::fsOpDispatcher> w = d;
  server::FsOpAfterCallbackFunc cb = [w](server::FsOpAfterRecord r) {
    if (auto c = w.lock()) c->dispatchAfterScripts(r);
  };
  const auto rec = afterRecord();
  for (auto _ : s) cb(rec);
}
void BM_BareBeforeCallback(benchmark::State& s) {
  server::FsOpBeforeCallbackFunc cb = [](server::FsOpBeforeRecord) -> Error { return {}; };
  const auto rec = beforeRecord();
  for (auto _ : s) benchmark::DoNotOptimize(cb(rec));
}
void BM_BareAfterCallback(benchmark::State& s) {
  server::FsOpAfterCallbackFunc cb = [](server::FsOpAfterRecord) {};
  const auto rec = afterRecord();
  for (auto _ : s) cb(rec);
}

// ---- the event dispatch -------------------------------------------------------------------------

// The before-upload handler of the upload figures: it refuses programs by the uploaded path.
constexpr const char* kUploadHandler =
    "var p = Session.GetRelPath();\n"
    "if (/\\.(exe|bat|cmd)$/i.test(p)) throw new Error('programs are not taken: ' + p);\n";

// eventStage: a configuration of its own (opened once, in this process) with a stored empty script
// and the upload handler's; bind says whether a handler of the event runs the script.
struct eventStage {
  std::string root;
  bool ok = false;
  eventStage() {
    root = testsupport::MakeScratchDir("vorn-events-bench", testsupport::DiskBase());
    ::setenv("VORN_CONFIG_DIR", (root + "/config").c_str(), 1);
    ::setenv("VORN_STANDIN_ROOT", (root + "/standin").c_str(), 1);
    if (cfg::Open()) return;
    cfg::Script sc;
    sc.ID = "empty";
    sc.Name = "empty.js";
    sc.Code = ";";
    cfg::Script up;
    up.ID = "upload";
    up.Name = "upload.js";
    up.Code = kUploadHandler;
    ok = !sc.Save() && !up.Save();
  }
  bool bind(bool on, const std::string& event = "BeforeMakeDir", const std::string& script = "empty") {
    auto s = cfg::LoadStoredConfig();
    if (!s) return false;
    s->eventHandlers.clear();
    if (on) {
      cfg::EventHandler h;
      h.ID = "h1";
      h.event = event;
      h.script = script;
      h.enabled = true;
      s->eventHandlers.push_back(h);
    }
    if (s->write()) return false;
    (void)cfg::RefreshAndGetAtomicConfig();
    return true;
  }
  ~eventStage() {
    IgnoreError(cfg::Close(), "benchmark clean-up: nothing is measured after it");
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  static std::unique_ptr<eventStage>& instance() {
    static std::unique_ptr<eventStage> st;
    return st;
  }
  static eventStage& get() {
    if (!instance()) instance() = std::make_unique<eventStage>();
    return *instance();
  }
};

// The median of one dispatch pair without and with the bound handler, for the closing line.
std::pair<double, double> mkdirMedianUs;

// waits counts the times a thread of the process (the head's included) gave up its core to wait:
// each hand-off from one thread to another costs one.
long waits() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw;
}

// The same per thread, from /proc: thread id -> (name, waits so far).
std::map<long, std::pair<std::string, long>> threadWaits() {
  std::map<long, std::pair<std::string, long>> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string dir = e.path().string();
    std::string name;
    std::ifstream(dir + "/comm") >> name;
    std::ifstream st(dir + "/status");
    std::string line;
    long n = 0;
    while (std::getline(st, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n = std::atol(line.c_str() + 24);
    out[std::atol(e.path().filename().c_str())] = {name, n};
  }
  return out;
}

// Waits per call by whose thread waited: the head's (the benchmark's caller and the fake head's
// threads), gRPC's shared threads (its executor and timers serve both ends), the node's carrier
// thread, and the node's other threads (tunnel workers, script workers, record workers).
struct WaitsByRole {
  double head = 0, grpc = 0, carrier = 0, nodeOther = 0;
  double node() const { return carrier + nodeOther; }
};

WaitsByRole waitsByRole(const std::map<long, std::pair<std::string, long>>& before, size_t calls) {
  WaitsByRole w;
  if (calls == 0) return w;
  const long self = static_cast<long>(::getpid());
  for (const auto& [tid, now] : threadWaits()) {
    auto it = before.find(tid);
    const double d = static_cast<double>(now.second - (it == before.end() ? 0 : it->second.second));
    const std::string& name = now.first;
    auto starts = [&](const char* p) { return name.rfind(p, 0) == 0; };
    if (tid == self || starts("fakehead") || starts("grpcpp_sync_ser"))
      w.head += d;
    else if (starts("default-executo") || starts("event_engine") || starts("grpc_global_tim") ||
             starts("timer_manager") || starts("resolver-execut"))
      w.grpc += d;
    else if (starts("vorn-carrier"))
      w.carrier += d;
    else
      w.nodeOther += d;
  }
  const double n = static_cast<double>(calls);
  w.head /= n;
  w.grpc /= n;
  w.carrier /= n;
  w.nodeOther /= n;
  return w;
}

// The waits per call without and with the bound handler, for the closing lines.
std::pair<double, double> mkdirWaits, linkWaits;

// medianInto keeps the median of the samples as the figure with or without the handler, and sets
// the counters: the median, the 99th percentile, the waits per call, and with the handler what it
// adds.
void medianInto(benchmark::State& s, std::vector<double>& us, std::pair<double, double>& medians, bool bound,
                long waits0, std::pair<double, double>& waitsPerCall) {
  if (us.empty()) return;
  const double w = static_cast<double>(waits() - waits0) / static_cast<double>(us.size());
  (bound ? waitsPerCall.second : waitsPerCall.first) = w;
  s.counters["waits_per_call"] = w;
  std::sort(us.begin(), us.end());
  const double median = us[us.size() / 2];
  (bound ? medians.second : medians.first) = median;
  s.counters["median_us"] = median;
  s.counters["p99_us"] = us[us.size() * 99 / 100];
  if (bound && medians.first > 0) {
    s.counters["added_us"] = median - medians.first;
    s.counters["x_no_handler"] = median / medians.first;
  }
}

void mkdirPair(benchmark::State& s, bool bound) {
  auto& st = eventStage::get();
  if (!st.ok || !st.bind(bound)) {
    s.SkipWithError("the configuration could not be staged");
    return;
  }
  auto cc = node::newConnController(loglib::NewDiscard(), benchOptions(true));
  server::FsOpBeforeRecord before = beforeRecord();
  before.Op = "Mkdir";
  const server::FsOpAfterRecord after = afterRecord();
  std::vector<double> us;
  const long waits0 = waits();
  for (auto _ : s) {
    const auto t0 = std::chrono::steady_clock::now();
    if (Error err = cc->Dispatch().dispatchBefore(before)) {
      s.SkipWithError(err.Message().c_str());
      break;
    }
    cc->Dispatch().dispatchAfterScripts(after);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  medianInto(s, us, mkdirMedianUs, bound, waits0, mkdirWaits);
}
void BM_MkdirNoHandler(benchmark::State& s) { mkdirPair(s, false); }
void BM_MkdirOneHandler(benchmark::State& s) { mkdirPair(s, true); }
void BM_EngineRunEmpty(benchmark::State& s) {
  auto engine = zeltan::NewZeltanEngine(loglib::NewDiscard());
  const zeltan::Script script{"empty", "empty.js", ";", {}};
  for (auto _ : s) {
    if (Error err = engine->Run(Background(), script)) {
      s.SkipWithError(err.Message().c_str());
      break;
    }
  }
}

// ---- the same handler on a file-service call through the link --------------------------------------

// linkStage: a link serving a Disk folder to a fake head, its before- and after-operation callbacks
// reaching a file-operation dispatcher with a script dispatcher, as the node's links reach theirs:
// calls that no script waits for are answered at once, and a call with a script is served on a
// script worker.
struct linkStage {
  std::shared_ptr<node::fsOpDispatcher> dispatch =
      std::make_shared<node::fsOpDispatcher>(std::make_shared<node::scriptDispatcher>(loglib::NewDiscard()));
  std::unique_ptr<fakehead::FakeHead> head;
  std::shared_ptr<vornlib::IServer> link;
  std::thread loop;
  std::shared_ptr<fakehead::Tunnel> tunnel;
  bool ok = false;
  // oplog: the link also hands every operation record to the operations log, as the node's do.
  explicit linkStage(const std::string& dir, bool oplog = false) {
    std::filesystem::create_directories(dir);
    auto h = fakehead::FakeHead::Start();
    if (!h) return;
    head = std::move(*h);
    cfg::VFSConfig d;
    d.ID = d.Name = "served";
    d.Type = "Disk";
    d.Target = dir;
    d.Permissions = {"DirList", "DirMake", "FileGet", "FilePut", "FileModify"};
    auto fs = node::vfsToVfsz({}, d);
    if (!fs || !*fs) return;
    std::weak_ptr<node::fsOpDispatcher> w = dispatch;
    std::vector<server::Option> extra;
    if (oplog)
      extra.push_back(server::WithFsOpCallback([w](server::FsOpRecord r) {
        if (auto c = w.lock()) c->opLogCallback(std::move(r));
      }));
    std::vector<server::Option> opts = {
        server::WithLogger(loglib::NewDiscard()),
        server::WithNodeID("bench"),
        server::WithDialAddr(head->Address()),
        server::WithVFS(d.ID, *fs),
        server::WithIDKey("bench-key"),
        server::WithMetrics(),
        server::WithFsOpAfterCallback([w](server::FsOpAfterRecord r) {
          if (auto c = w.lock()) c->dispatchAfterScripts(r);
        }),
        server::WithFsOpBeforeCallback([w](server::FsOpBeforeRecord r) -> Error {
          if (auto c = w.lock()) return c->dispatchBefore(r);
          return {};
        }),
        server::WithFsOpCallbacksWait([w](std::string_view op) {
          if (auto c = w.lock()) return c->callbacksWait(op);
          return false;
        }),
        server::WithScriptCallRunner([](std::function<void()>& work) { return zeltan::RunOnScriptWorker(work); })};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto l = server::New(std::move(opts));
    if (!l) return;
    link = *l;
    loop = std::thread([l = link] { l->ReConnectLoop(); });
    auto t = head->WaitTunnel();
    if (!t) return;
    tunnel = *t;
    ok = true;
  }
  ~linkStage() {
    if (link) IgnoreError(link->Shutdown(), "benchmark clean-up: nothing is measured after it");
    if (loop.joinable()) loop.join();
  }
  static std::unique_ptr<linkStage>& instance() {
    static std::unique_ptr<linkStage> st;
    return st;
  }
};

// The median of one Mkdir call from the head, without and with the bound handler.
std::pair<double, double> linkMedianUs;
// The waits per call by role, for the closing lines: Mkdir without and with the handler, Stat, and
// the upload without and with its handler.
std::pair<WaitsByRole, WaitsByRole> linkRoles, uploadRoles;
WaitsByRole statRoles, statOpLogRoles;
double statMedianUs = 0, statOpLogMedianUs = 0;

// byRole sets the counters of the waits per call by role and keeps them in out.
void byRole(benchmark::State& s, const std::map<long, std::pair<std::string, long>>& tw0, size_t calls,
            WaitsByRole& out) {
  if (calls == 0) return;
  out = waitsByRole(tw0, calls);
  s.counters["node_waits"] = out.node();
  s.counters["carrier_waits"] = out.carrier;
  s.counters["head_waits"] = out.head;
  s.counters["grpc_waits"] = out.grpc;
}

// Stat from the head through the link: the quick call that touches no disk (Mkdir syncs its folder,
// which is a wait for the device in every call).
void linkStat(benchmark::State& s, bool oplog) {
  auto& st = eventStage::get();
  if (!st.ok || !st.bind(false)) {
    s.SkipWithError("the configuration could not be staged");
    return;
  }
  static std::unique_ptr<linkStage> withOpLog;
  auto& ls = oplog ? withOpLog : linkStage::instance();
  if (!ls) ls = std::make_unique<linkStage>(st.root + (oplog ? "/served-oplog" : "/served"), oplog);
  if (!ls->ok) {
    s.SkipWithError("the link did not come up");
    return;
  }
  std::vector<double> us;
  const long waits0 = waits();
  const auto tw0 = threadWaits();
  vpb::StatRequest r;
  r.set_path("/");
  for (auto _ : s) {
    const auto t0 = std::chrono::steady_clock::now();
    auto a = ls->tunnel->UnaryCall<vpb::StatResponse>("/com.quorvelle.vorn.VornService/Stat", r);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!a) {
      s.SkipWithError(a.error().Message().c_str());
      break;
    }
  }
  std::pair<double, double> medians, perCall;
  medianInto(s, us, medians, false, waits0, perCall);
  (oplog ? statOpLogMedianUs : statMedianUs) = medians.first;
  byRole(s, tw0, us.size(), oplog ? statOpLogRoles : statRoles);
  if (oplog) ls.reset();  // its link ends before the configuration does
}
void BM_LinkStat(benchmark::State& s) { linkStat(s, false); }
// The same with the operations log on: each call's record is stored (durably, in batches).
void BM_LinkStatOpLog(benchmark::State& s) { linkStat(s, true); }

void linkMkdir(benchmark::State& s, bool bound) {
  auto& st = eventStage::get();
  if (!st.ok || !st.bind(bound)) {
    s.SkipWithError("the configuration could not be staged");
    return;
  }
  auto& ls = linkStage::instance();
  if (!ls) ls = std::make_unique<linkStage>(st.root + "/served");
  if (!ls->ok) {
    s.SkipWithError("the link did not come up");
    return;
  }
  static int next = 0;
  std::vector<double> us;
  const long waits0 = waits();
  const auto tw0 = threadWaits();
  for (auto _ : s) {
    vpb::MakeDirRequest r;
    r.set_path("/d" + std::to_string(next++));
    const auto t0 = std::chrono::steady_clock::now();
    auto a = ls->tunnel->UnaryCall<vpb::MakeDirResponse>("/com.quorvelle.vorn.VornService/Mkdir", r);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!a) {
      s.SkipWithError(a.error().Message().c_str());
      break;
    }
  }
  medianInto(s, us, linkMedianUs, bound, waits0, linkWaits);
  byRole(s, tw0, us.size(), bound ? linkRoles.second : linkRoles.first);
}
void BM_LinkMkdirNoHandler(benchmark::State& s) { linkMkdir(s, false); }
void BM_LinkMkdirOneHandler(benchmark::State& s) { linkMkdir(s, true); }

// The median of one 4 KiB upload from the head (OpenFile, Write, Close), without and with the
// before-upload handler, and of one warm run of that handler; and the processor time of the whole
// process (head, link and engine threads) per upload and per warm run, which waiting for a core on
// a busy machine does not inflate.
std::pair<double, double> uploadMedianUs, uploadWaits, uploadCpuUs;
double warmUploadRunUs = 0, warmUploadCpuUs = 0;

double cpuUs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

void linkUpload(benchmark::State& s, bool bound) {
  auto& st = eventStage::get();
  if (!st.ok || !st.bind(bound, "BeforeUpload", "upload")) {
    s.SkipWithError("the configuration could not be staged");
    return;
  }
  auto& ls = linkStage::instance();
  if (!ls) ls = std::make_unique<linkStage>(st.root + "/served");
  if (!ls->ok) {
    s.SkipWithError("the link did not come up");
    return;
  }
  const std::string data(4096, 'v');
  static int next = 0;
  std::vector<double> us;
  const long waits0 = waits();
  const auto tw0 = threadWaits();
  const double cpu0 = cpuUs();
  for (auto _ : s) {
    vpb::OpenFileRequest o;
    o.set_path("/u" + std::to_string(next++ % 64) + ".bin");
    o.set_flags(vfsz::OpenWriteOnly | vfsz::OpenCreate | vfsz::OpenTruncate);
    o.set_sess("s1");
    o.set_user("u1");
    const auto t0 = std::chrono::steady_clock::now();
    auto h = ls->tunnel->UnaryCall<vpb::OpenFileResponse>("/com.quorvelle.vorn.VornService/OpenFile", o);
    if (!h) {
      s.SkipWithError(h.error().Message().c_str());
      break;
    }
    vpb::WriteRequest w;
    w.set_file_handle(h->file_handle());
    w.set_data(data);
    auto wr = ls->tunnel->UnaryCall<vpb::WriteResponse>("/com.quorvelle.vorn.VornService/Write", w);
    vpb::CloseRequest c;
    c.set_file_handle(h->file_handle());
    auto cl = ls->tunnel->UnaryCall<vpb::CloseResponse>("/com.quorvelle.vorn.VornService/Close", c);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!wr || !cl) {
      s.SkipWithError((wr ? cl.error() : wr.error()).Message().c_str());
      break;
    }
  }
  if (!us.empty()) {
    const double cpu = (cpuUs() - cpu0) / static_cast<double>(us.size());
    (bound ? uploadCpuUs.second : uploadCpuUs.first) = cpu;
    s.counters["cpu_us_per_call"] = cpu;
  }
  medianInto(s, us, uploadMedianUs, bound, waits0, uploadWaits);
  byRole(s, tw0, us.size() * 3, bound ? uploadRoles.second : uploadRoles.first);
}
void BM_LinkUploadNoHandler(benchmark::State& s) { linkUpload(s, false); }
void BM_LinkUploadOneHandler(benchmark::State& s) { linkUpload(s, true); }

// The handler's warm run: its engine made once for an upload's event, then run again and again.
void BM_EngineRunUploadHandler(benchmark::State& s) {
  node::scriptEventContext ev{"BeforeUpload", "served", "/u1.bin", "", "s1", "u1", nullptr};
  auto engine = node::newScriptEngine(loglib::NewDiscard(), nullptr, ev);
  const zeltan::Script script{"upload", "upload.js", kUploadHandler, std::chrono::seconds(30)};
  std::vector<double> us;
  const double cpu0 = cpuUs();
  for (auto _ : s) {
    const auto t0 = std::chrono::steady_clock::now();
    Error err = engine->Run(Background(), script);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (err) {
      s.SkipWithError(err.Message().c_str());
      break;
    }
  }
  if (us.empty()) return;
  warmUploadCpuUs = (cpuUs() - cpu0) / static_cast<double>(us.size());
  s.counters["cpu_us_per_call"] = warmUploadCpuUs;
  std::sort(us.begin(), us.end());
  warmUploadRunUs = us[us.size() / 2];
  s.counters["median_us"] = warmUploadRunUs;
  s.counters["p99_us"] = us[us.size() * 99 / 100];
}

BENCHMARK(BM_DirectLinks)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ControllerReconcile)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareBeforeCallback);
BENCHMARK(BM_DispatchBefore);
BENCHMARK(BM_BareAfterCallback);
BENCHMARK(BM_DispatchAfterScripts);
BENCHMARK(BM_MkdirNoHandler);
BENCHMARK(BM_EngineRunEmpty)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MkdirOneHandler)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LinkStat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LinkStatOpLog)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LinkMkdirNoHandler)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LinkMkdirOneHandler)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineRunUploadHandler)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LinkUploadNoHandler)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LinkUploadOneHandler)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  auto d = results.find("direct"), c = results.find("controller");
  if (d != results.end() && c != results.end() && d->second.seconds > 0 && d->second.rssKiB > 0) {
    std::printf(
        "%d link sets: controller %.2f s, %.1f KiB per link; direct links %.2f s, %.1f KiB per link; "
        "time ratio %.2f (aim <= 2), memory ratio %.2f (aim <= 1.25)\n",
        c->second.links, c->second.seconds, c->second.links ? double(c->second.rssKiB) / c->second.links : 0,
        d->second.seconds, d->second.links ? double(d->second.rssKiB) / d->second.links : 0,
        c->second.seconds / d->second.seconds, double(c->second.rssKiB) / double(d->second.rssKiB));
  }
  if (mkdirMedianUs.first > 0 && mkdirMedianUs.second > 0)
    std::printf(
        "Mkdir through the dispatch: %.1f us with one bound before-handler, %.2f us without; the handler adds "
        "%.1f us at the median (aim <= 300 us), %.1fx the call without a handler; %.2f waits of a thread "
        "per call with it, %.2f without\n",
        mkdirMedianUs.second, mkdirMedianUs.first, mkdirMedianUs.second - mkdirMedianUs.first,
        mkdirMedianUs.second / mkdirMedianUs.first, mkdirWaits.second, mkdirWaits.first);
  if (linkMedianUs.first > 0 && linkMedianUs.second > 0)
    std::printf(
        "Mkdir from the head through the link: %.1f us with one bound before-handler, %.1f us without; the "
        "handler adds %.1f us at the median (aim <= 300 us); %.2f waits of a thread per call with it, %.2f "
        "without\n",
        linkMedianUs.second, linkMedianUs.first, linkMedianUs.second - linkMedianUs.first, linkWaits.second,
        linkWaits.first);
  auto roles = [](const char* what, const WaitsByRole& w) {
    std::printf(
        "  %s: %.2f waits of the node's threads per call (%.2f of the carrier's thread, %.2f of its other "
        "threads; aim <= 2), %.2f of the head's, %.2f of gRPC's shared threads\n",
        what, w.node(), w.carrier, w.nodeOther, w.head, w.grpc);
  };
  if (statMedianUs > 0) {
    std::printf("Stat from the head through the link: %.1f us at the median\n", statMedianUs);
    roles("Stat", statRoles);
  }
  if (statOpLogMedianUs > 0) {
    std::printf("Stat through the link with the operations log on: %.1f us at the median\n", statOpLogMedianUs);
    roles("Stat, operations log on", statOpLogRoles);
  }
  if (linkMedianUs.first > 0) {
    roles("Mkdir without a handler (its folder's sync waits for the device)", linkRoles.first);
    if (linkMedianUs.second > 0) roles("Mkdir with the before-handler", linkRoles.second);
  }
  if (uploadMedianUs.first > 0) {
    roles("each call of the upload without a handler", uploadRoles.first);
    if (uploadMedianUs.second > 0) roles("each call of the upload with the before-upload handler", uploadRoles.second);
  }
  if (uploadMedianUs.first > 0 && uploadMedianUs.second > 0 && warmUploadRunUs > 0)
    std::printf(
        "4 KiB upload from the head through the link: %.1f us with a before-upload handler, %.1f us without; the "
        "handler adds %.1f us at the median, %.2fx its warm run of %.1f us (aim <= 2); %.2f waits of a thread per "
        "upload with it, %.2f without\n",
        uploadMedianUs.second, uploadMedianUs.first, uploadMedianUs.second - uploadMedianUs.first,
        (uploadMedianUs.second - uploadMedianUs.first) / warmUploadRunUs, warmUploadRunUs, uploadWaits.second,
        uploadWaits.first);
  if (uploadCpuUs.first > 0 && uploadCpuUs.second > 0 && warmUploadCpuUs > 0)
    std::printf(
        "The same in processor time of the process: the handler adds %.1f us per upload (%.1f with it, %.1f "
        "without), %.2fx the %.1f us of its warm run (aim <= 2)\n",
        uploadCpuUs.second - uploadCpuUs.first, uploadCpuUs.second, uploadCpuUs.first,
        (uploadCpuUs.second - uploadCpuUs.first) / warmUploadCpuUs, warmUploadCpuUs);
  linkStage::instance().reset();   // the link ends before its controller's configuration
  eventStage::instance().reset();  // its configuration's tasks end before the process does
  benchmark::Shutdown();
  return 0;
}
