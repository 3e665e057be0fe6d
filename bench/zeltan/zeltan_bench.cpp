// zeltan_bench.cpp — the cost of one script run against a bare call and a small ES5 interpreter.
//
// (1) a whole run of a tiny handler on a warm worker: fresh global, every global of the library
// installed, run, drain, teardown; (2) a run whose source returns at once; (3) the first run of
// the process (interpreter and context start), measured once before the others and again in child
// processes, one per sample. Baselines in the same run: a bare std::function call, and Duktape
// making a heap, binding as many native globals as the library installs, evaluating the same
// handler written in ES5 and destroying the heap. An engine that is made but never run starts
// nothing: its construction is measured next to a bare construction of the same record.
//
// Three handlers side by side with Duktape running the same ES5 source on a fresh heap (the tiny
// one, one doing 20 string operations and a JSON round trip of a 4 KiB document, one calling five
// natives): warm median, p99 and worst of each, and each ratio to Duktape's. Then 8 callers against
// 1, for the engine, for Duktape (a heap per run on each caller's own thread, so nothing is shared)
// and for a bare loop of arithmetic, which shows how many cores this machine gives right now: the
// engine's ratio is read against those two. Rounds of 1 and 8 alternate so that a change in the
// machine's load falls on both sides.
//
// The distribution of warm runs (median, mean, p99, worst), with and without the node's two
// extensions (GetCurrentVFS and a Session object of the same shape as the node's), a run after a
// long idle time, 1, 8 and 32 callers at once, and the resident memory after many runs are printed
// as counters, each next to its aim. Sizes can be set from the environment:
// VORN_BENCH_WARM_RUNS (100000), VORN_BENCH_IDLE_SECONDS (70), VORN_BENCH_RSS_RUNS (1000000),
// VORN_BENCH_FIRST_RUN_SAMPLES (5), VORN_BENCH_HANDLER_RUNS (20000), VORN_BENCH_SCALING_ROUNDS (3).
#include <benchmark/benchmark.h>
#include <duktape.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "zeltan/binding.h"
#include "zeltan/zeltan.h"

namespace {

using namespace vorn;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kHandler = "if (ScriptName() == \"x\") Log(\"y\");";
constexpr int kGlobals = 60;  // the library's globals of this build, timers and require included

std::shared_ptr<zeltan::ZeltanEngine> engine() {
  static auto e = zeltan::NewZeltanEngine(loglib::NewDiscard());
  return e;
}

double firstRunMicros = 0;

duk_ret_t dukNative(duk_context* ctx) {
  duk_push_true(ctx);
  return 1;
}

double duktapeMicros() {
  static const double us = [] {
    const int n = 2000;
    auto t0 = SteadyClock::now();
    for (int k = 0; k < n; ++k) {
      duk_context* ctx = duk_create_heap_default();
      for (int g = 0; g < kGlobals; ++g) {
        duk_push_c_function(ctx, dukNative, DUK_VARARGS);
        duk_put_global_string(ctx, g == 0 ? "ScriptName" : g == 1 ? "Log" : ("G" + std::to_string(g)).c_str());
      }
      if (duk_peval_string(ctx, kHandler) != 0) std::fprintf(stderr, "duktape: %s\n", duk_safe_to_string(ctx, -1));
      duk_destroy_heap(ctx);
    }
    return std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count() / n;
  }();
  return us;
}

void report(benchmark::State& state, double us) {
  state.counters["us_per_run"] = us;
  state.counters["x_duktape"] = us / duktapeMicros();
}

void BM_BareFunctionCall(benchmark::State& state) {
  std::function<int(int)> f = [](int x) { return x + 1; };
  int v = 0;
  for (auto _ : state) benchmark::DoNotOptimize(v = f(v));
}
BENCHMARK(BM_BareFunctionCall);

void BM_BareConstruction(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::make_shared<zeltan::ZeltanEngine>());
}
BENCHMARK(BM_BareConstruction);

void BM_EngineMadeNeverRun(benchmark::State& state) {
  auto log = loglib::NewDiscard();
  for (auto _ : state) benchmark::DoNotOptimize(zeltan::NewZeltanEngine(log));
}
BENCHMARK(BM_EngineMadeNeverRun);

void BM_DuktapeHeapBindEval(benchmark::State& state) {
  for (auto _ : state) {
    duk_context* ctx = duk_create_heap_default();
    for (int g = 0; g < kGlobals; ++g) {
      duk_push_c_function(ctx, dukNative, DUK_VARARGS);
      duk_put_global_string(ctx, g == 0 ? "ScriptName" : g == 1 ? "Log" : ("G" + std::to_string(g)).c_str());
    }
    duk_peval_string(ctx, kHandler);
    duk_destroy_heap(ctx);
  }
  state.counters["us_per_run"] = duktapeMicros();
}
BENCHMARK(BM_DuktapeHeapBindEval)->Unit(benchmark::kMicrosecond);

void runLoop(benchmark::State& state, const char* source) {
  auto e = engine();
  zeltan::Script s{"bench", "handler.js", source, std::chrono::seconds(10)};
  for (auto _ : state) {
    Error err = e->Run(Background(), s);
    if (err) state.SkipWithError(err.Message().c_str());
  }
  auto t0 = SteadyClock::now();
  const int n = 200;
  for (int k = 0; k < n; ++k)
    IgnoreError(e->Run(Background(), s), "the benchmark measures the run; the tests check its outcome");
  report(state, std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count() / n);
}

void BM_RunTinyHandler(benchmark::State& state) { runLoop(state, kHandler); }
BENCHMARK(BM_RunTinyHandler)->Unit(benchmark::kMicrosecond);

void BM_RunReturnsAtOnce(benchmark::State& state) { runLoop(state, ""); }
BENCHMARK(BM_RunReturnsAtOnce)->Unit(benchmark::kMicrosecond);

void BM_FirstRunOfTheProcess(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(firstRunMicros);
  report(state, firstRunMicros);
}
BENCHMARK(BM_FirstRunOfTheProcess)->Iterations(1);

// ---- distributions, callers, idle, memory --------------------------------------------------

size_t envSize(const char* name, size_t dflt) {
  const char* v = std::getenv(name);
  if (!v || !*v) return dflt;
  return static_cast<size_t>(std::strtoull(v, nullptr, 10));
}

// processCpuMicros is the CPU time of every thread of the process so far: on a loaded machine it
// tells the cost of a run where the wall time tells the wait for a core.
double processCpuMicros() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec); };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

// majorFaults counts the page faults of the process that had to read from storage; minorFaults
// those that only mapped a page (memory given back to the system and touched again).
long majorFaults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_majflt;
}
// waits counts the times a thread of the process gave up its core to wait (a hand-off, a timer).
long waits() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw;
}
long minorFaults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

int threadCount() {
  std::ifstream in("/proc/self/status");
  std::string key;
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return 0;
}

double residentMiB() {
  std::ifstream in("/proc/self/statm");
  size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The node's extensions: GetCurrentVFS and a Session object of the node's shape.
std::shared_ptr<zeltan::ZeltanEngine> engineWithExtensions() {
  static auto e = [] {
    auto eng = zeltan::NewZeltanEngine(loglib::NewDiscard());
    eng->AddExtension(zeltan::GetCurrentVFSExtension([] { return vfsz::VirtualFSPtr(); }));
    eng->AddExtension([](zeltan::Runtime& rt) {
      auto text = [](std::string v) {
        return zeltan::NativeFn([v = std::move(v)](zeltan::Args&) -> zeltan::Value { return v; });
      };
      auto unavailable = [](const std::string& member) {
        return zeltan::NativeFn(
            [msg = "Session." + member + " is not available"](zeltan::Args& a) { return a.Throw(msg); });
      };
      const zeltan::Value remove(zeltan::NativeFn([](zeltan::Args&) -> zeltan::Value { return zeltan::Undefined{}; }));
      zeltan::Map session = {
          {"GetRelPath", text("/a/b.txt")},
          {"GetAbsPath", text("/a/b.txt")},
          {"GetRelTargetPath", text("")},
          {"GetAbsTargetPath", text("")},
          {"GetUserID", text("user")},
          {"GetLoggedInUserID", text("user")},
          {"GetID", text("session-1")},
          {"GetCurrentVFSName", text("disk")},
          {"CurrentVFSID", text("disk")},
          {"GetProtocol", text("VORN")},
          {"GetVirtualSite", unavailable("GetVirtualSite")},
          {"GetRemoteAddress", unavailable("GetRemoteAddress")},
          {"GetSrvConfig", unavailable("GetSrvConfig")},
          {"Terminate", unavailable("Terminate")},
          {"BlockOperation", unavailable("BlockOperation")},
          {"AddQuestion", unavailable("AddQuestion")},
          {"RemoveFromDirList", remove},
          {"RemoveFromListDir", remove},
      };
      rt.Set("Session", zeltan::Value(std::move(session)));
      rt.SetFunction("CtxRelPath", text("/a/b.txt"));
    });
    return eng;
  }();
  return e;
}

struct Spread {
  double median = 0, mean = 0, p99 = 0, worst = 0;
};

Spread spreadOf(std::vector<double> us) {
  Spread out;
  if (us.empty()) return out;
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double v : us) sum += v;
  out.median = us[us.size() / 2];
  out.mean = sum / static_cast<double>(us.size());
  out.p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  out.worst = us.back();
  return out;
}

double warmMedianUs = 0;

void warmRuns(benchmark::State& state, const std::shared_ptr<zeltan::ZeltanEngine>& e, const char* source) {
  const size_t n = envSize("VORN_BENCH_WARM_RUNS", 100000);
  zeltan::Script s{"bench", "handler.js", source, std::chrono::seconds(10)};
  Spread sp;
  double cpuUs = 0, waitsPerRun = 0;
  for (auto _ : state) {
    for (int k = 0; k < 200; ++k)
      IgnoreError(e->Run(Background(), s), "the benchmark measures the run; the tests check its outcome");  // warm up
    std::vector<double> us;
    us.reserve(n);
    const double cpu0 = processCpuMicros();
    const long waits0 = waits();
    for (size_t k = 0; k < n; ++k) {
      auto t0 = SteadyClock::now();
      Error err = e->Run(Background(), s);
      us.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
      if (err) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
    }
    cpuUs = (processCpuMicros() - cpu0) / static_cast<double>(n);
    waitsPerRun = static_cast<double>(waits() - waits0) / static_cast<double>(n);
    sp = spreadOf(std::move(us));
  }
  state.counters["cpu_us_per_run"] = cpuUs;
  state.counters["waits_per_run"] = waitsPerRun;
  state.counters["cpu_x_duktape"] = cpuUs / duktapeMicros();
  state.counters["runs"] = static_cast<double>(n);
  state.counters["median_us"] = sp.median;
  state.counters["mean_us"] = sp.mean;
  state.counters["p99_us"] = sp.p99;
  state.counters["worst_us"] = sp.worst;
  state.counters["x_duktape"] = sp.median / duktapeMicros();
  std::printf(
      "warm runs%s: median %.1f us (aim <= 250), mean %.1f us (aim <= 300), p99 %.1f us (aim <= 1000), "
      "worst %.1f us (aim <= 20000); median vs Duktape %.2fx (aim <= 1x); CPU %.1f us and %.2f waits of a "
      "thread per run\n",
      e == engine() ? "" : " with the node's extensions", sp.median, sp.mean, sp.p99, sp.worst,
      sp.median / duktapeMicros(), cpuUs, waitsPerRun);
  if (e == engine()) warmMedianUs = sp.median;
}

void BM_WarmRunsTinyHandler(benchmark::State& state) { warmRuns(state, engine(), kHandler); }
BENCHMARK(BM_WarmRunsTinyHandler)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WarmRunsWithTheNodesExtensions(benchmark::State& state) {
  warmRuns(state, engineWithExtensions(),
           "if (Session.GetRelPath() == '/x' || GetCurrentVFS() !== null) Log('y'); var x = 1 + 1;");
}
BENCHMARK(BM_WarmRunsWithTheNodesExtensions)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- three handlers beside Duktape -------------------------------------------------------------

// A JSON document of 4 KiB as a script text literal (no quotes or backslashes inside).
std::string jsonDoc4KiB() {
  std::string doc = "[";
  for (int k = 0; doc.size() < 4096 - 80; ++k) {
    if (k > 0) doc += ",";
    doc += "{\"id\":" + std::to_string(k) + ",\"name\":\"file-" + std::to_string(k) +
           ".txt\",\"size\":" + std::to_string(k * 37) + ",\"tags\":[\"a\",\"b\"]}";
  }
  doc += "]";
  doc.append(4096 - doc.size(), ' ');
  return doc;
}

// ES5, so that Duktape runs the very same text.
std::string stringsAndJsonHandler() {
  return "var s = ScriptName();"
         "var a = s + '-' + s;"
         "var b = a.toUpperCase();"
         "var c = b.toLowerCase();"
         "var d = c.replace('handler', 'h');"
         "var e = d.split('-');"
         "var f = e.join('/');"
         "var g = f.indexOf('js');"
         "var h = f.slice(1, 5);"
         "var i = f.substring(2);"
         "var j = ('  ' + i + '  ').trim();"
         "var k = j.charCodeAt(0);"
         "var l = String.fromCharCode(k + 1);"
         "var m = l + j.length;"
         "var n = m.lastIndexOf('s');"
         "var o = j.substr(0, 3);"
         "var p = o.concat('!', h);"
         "var q = p.split('').reverse().join('');"
         "var r = q.charAt(1) + g + n;"
         "var t = r.toString().length;"
         "var doc = JSON.parse('" +
         jsonDoc4KiB() +
         "');"
         "doc.push({id: t, name: r});"
         "var out = JSON.stringify(doc);"
         "if (out.length < 4000 || r == '') Log('short');";
}

constexpr const char* kFiveNativesHandler =
    "var a = ScriptName(); var b = ScriptID(); var c = ExecutionTimeout();"
    "var d = ExtractName('/a/b/c.txt'); var e = NumToStrPad(7, 3);"
    "if (a == '' || b == '' || c < 0 || d == '' || e == '') Log('empty');";

// Duktape's stand-ins for the natives the handlers call, each doing the same small work.
duk_ret_t dukScriptName(duk_context* ctx) {
  duk_push_string(ctx, "handler.js");
  return 1;
}
duk_ret_t dukScriptID(duk_context* ctx) {
  duk_push_string(ctx, "bench");
  return 1;
}
duk_ret_t dukExecutionTimeout(duk_context* ctx) {
  duk_push_int(ctx, 10);
  return 1;
}
duk_ret_t dukExtractName(duk_context* ctx) {
  std::string path = duk_safe_to_string(ctx, 0);
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  duk_push_lstring(ctx, name.data(), name.size());
  return 1;
}
duk_ret_t dukNumToStrPad(duk_context* ctx) {
  std::string digits = std::to_string(duk_to_int(ctx, 0));
  const int width = duk_to_int(ctx, 1);
  if (static_cast<int>(digits.size()) < width) digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  duk_push_lstring(ctx, digits.data(), digits.size());
  return 1;
}

// dukRunOnce is one Duktape run as the engine makes one: a fresh heap, as many native globals as
// the library installs (the handlers' own among them), the source, the heap destroyed.
bool dukRunOnce(const std::string& source) {
  duk_context* ctx = duk_create_heap_default();
  struct Named {
    const char* name;
    duk_c_function fn;
  };
  static const Named kNamed[] = {
      {"ScriptName", dukScriptName},   {"ScriptID", dukScriptID},       {"ExecutionTimeout", dukExecutionTimeout},
      {"ExtractName", dukExtractName}, {"NumToStrPad", dukNumToStrPad}, {"Log", dukNative}};
  constexpr int kNamedCount = static_cast<int>(sizeof kNamed / sizeof kNamed[0]);
  for (int g = 0; g < kGlobals; ++g) {
    duk_push_c_function(ctx, g < kNamedCount ? kNamed[g].fn : dukNative, DUK_VARARGS);
    duk_put_global_string(ctx, g < kNamedCount ? kNamed[g].name : ("G" + std::to_string(g)).c_str());
  }
  const bool ok = duk_peval_lstring(ctx, source.data(), source.size()) == 0;
  if (!ok) std::fprintf(stderr, "duktape: %s\n", duk_safe_to_string(ctx, -1));
  duk_destroy_heap(ctx);
  return ok;
}

void BM_HandlersBesideDuktape(benchmark::State& state) {
  const size_t n = envSize("VORN_BENCH_HANDLER_RUNS", 20000);
  struct Handler {
    const char* name;
    std::string source;
  };
  const Handler handlers[] = {{"trivial handler", kHandler},
                              {"20 string operations + JSON of 4 KiB", stringsAndJsonHandler()},
                              {"5 natives", kFiveNativesHandler}};
  auto e = engine();
  for (auto _ : state) {
    for (const Handler& h : handlers) {
      zeltan::Script s{"bench", "handler.js", h.source, std::chrono::seconds(10)};
      for (int k = 0; k < 200; ++k) {  // warm up both
        IgnoreError(e->Run(Background(), s), "the benchmark measures the run; the tests check its outcome");
        (void)dukRunOnce(h.source);
      }
      // Blocks of each in turn, so that a change of the machine's load falls on both.
      std::vector<double> ours, duk;
      ours.reserve(n);
      duk.reserve(n);
      const size_t block = std::max<size_t>(1, n / 20);
      for (size_t done = 0; done < n; done += block) {
        for (size_t k = 0; k < block; ++k) {
          auto t0 = SteadyClock::now();
          Error err = e->Run(Background(), s);
          ours.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
          if (err) {
            state.SkipWithError(err.Message().c_str());
            return;
          }
        }
        for (size_t k = 0; k < block; ++k) {
          auto t0 = SteadyClock::now();
          if (!dukRunOnce(h.source)) {
            state.SkipWithError("duktape failed");
            return;
          }
          duk.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
        }
      }
      const Spread a = spreadOf(std::move(ours)), b = spreadOf(std::move(duk));
      std::printf(
          "%s: median %.1f us, p99 %.1f us, worst %.1f us; Duktape median %.1f us, p99 %.1f us, worst %.1f us; "
          "ratio to Duktape: median %.2fx, p99 %.2fx, worst %.2fx\n",
          h.name, a.median, a.p99, a.worst, b.median, b.p99, b.worst, a.median / b.median, a.p99 / b.p99,
          a.worst / b.worst);
      const std::string key = h.name == handlers[0].name   ? "trivial"
                              : h.name == handlers[1].name ? "strings_json"
                                                           : "natives";
      state.counters[key + "_median_us"] = a.median;
      state.counters[key + "_p99_us"] = a.p99;
      state.counters[key + "_x_duktape"] = a.median / b.median;
    }
  }
}
BENCHMARK(BM_HandlersBesideDuktape)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- 8 callers against 1, beside Duktape and a bare loop ---------------------------------------

struct Rate {
  double perSecond = 0;
  double medianUs = 0;
};

// rateOf runs `one` on that many threads at once for about a second: runs per second and the
// median time of one run.
Rate rateOf(int callers, const std::function<void()>& one) {
  std::atomic<bool> stop{false}, measure{false};
  std::vector<std::vector<double>> us(static_cast<size_t>(callers));
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c)
    threads.emplace_back([&, c] {
      auto& mine = us[static_cast<size_t>(c)];
      mine.reserve(100000);
      for (int k = 0; k < 20; ++k) one();  // this caller's worker warms up
      while (!stop.load()) {
        auto t0 = SteadyClock::now();
        one();
        if (measure.load()) mine.push_back(std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  measure.store(true);
  auto t0 = SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  measure.store(false);
  const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  stop.store(true);
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& v : us) all.insert(all.end(), v.begin(), v.end());
  Rate r;
  r.perSecond = static_cast<double>(all.size()) / secs;
  r.medianUs = spreadOf(std::move(all)).median;
  return r;
}

double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_EightCallersAgainstOne(benchmark::State& state) {
  const size_t rounds = std::max<size_t>(1, envSize("VORN_BENCH_SCALING_ROUNDS", 3));
  zeltan::Script s{"bench", "handler.js", kHandler, std::chrono::seconds(10)};
  const std::function<void()> ours = [&] {
    IgnoreError(engine()->Run(Background(), s), "the benchmark measures the run; the tests check its outcome");
  };
  // The same runs with their exit line below the logger's threshold: no hand-over to the log's
  // writer thread, so the difference is what that hand-over costs the runs.
  static auto quiet = zeltan::NewZeltanEngine(
      *loglib::New("log", {loglib::OptDestination(loglib::DstDiscard), loglib::OptSeverity(loglib::SeverityError)}));
  const std::function<void()> unlogged = [&] {
    IgnoreError(quiet->Run(Background(), s), "the benchmark measures the run; the tests check its outcome");
  };
  const std::function<void()> duk = [] { (void)dukRunOnce(kHandler); };
  const std::function<void()> bare = [] {
    volatile double x = 1;
    for (int k = 0; k < 20000; ++k) x = x * 1.0000001 + 1e-9;
  };
  struct Side {
    const char* name;
    const std::function<void()>* one;
    std::vector<double> rateRatio, medianRatio;
    double eightPerSecond = 0;  // the last round's
  } sides[] = {{"engine", &ours, {}, {}},
               {"Duktape", &duk, {}, {}},
               {"bare loop", &bare, {}, {}},
               {"engine without exit lines", &unlogged, {}, {}}};
  for (auto _ : state) {
    for (size_t r = 0; r < rounds; ++r)
      for (Side& side : sides) {
        const Rate one = rateOf(1, *side.one), eight = rateOf(8, *side.one);
        side.rateRatio.push_back(one.perSecond > 0 ? eight.perSecond / one.perSecond : 0);
        side.medianRatio.push_back(one.medianUs > 0 ? eight.medianUs / one.medianUs : 0);
        side.eightPerSecond = eight.perSecond;
      }
  }
  const double ourRate = medianOf(sides[0].rateRatio), dukRate = medianOf(sides[1].rateRatio),
               bareRate = medianOf(sides[2].rateRatio), ourMedian = medianOf(sides[0].medianRatio),
               dukMedian = medianOf(sides[1].medianRatio);
  state.counters["x_one_caller"] = ourRate;
  state.counters["duktape_x_one_caller"] = dukRate;
  state.counters["bare_x_one_caller"] = bareRate;
  state.counters["median_8_vs_1"] = ourMedian;
  std::printf(
      "8 callers against 1 (median of %zu rounds, %u cores): engine %.2fx the runs per second (aim >= 4x), "
      "Duktape %.2fx, a bare loop %.2fx (what the machine gives now); engine against Duktape %.2fx, against "
      "the bare loop %.2fx; median run at 8 callers against 1: engine %.2fx (aim <= 2x), Duktape %.2fx\n",
      rounds, std::thread::hardware_concurrency(), ourRate, dukRate, bareRate, dukRate > 0 ? ourRate / dukRate : 0.0,
      bareRate > 0 ? ourRate / bareRate : 0.0, ourMedian, dukMedian);
  std::printf(
      "8 callers, runs per second in the last round: engine %.0f, the same runs without their exit line %.0f "
      "(%.2fx); 8 callers against 1 without exit lines %.2fx\n",
      sides[0].eightPerSecond, sides[3].eightPerSecond,
      sides[0].eightPerSecond > 0 ? sides[3].eightPerSecond / sides[0].eightPerSecond : 0.0,
      medianOf(sides[3].rateRatio));
}
BENCHMARK(BM_EightCallersAgainstOne)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double oneCallerRate = 0;

// Callers: that many threads run the tiny handler at once for a fixed time; runs per second.
void BM_Callers(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  zeltan::Script s{"bench", "handler.js", kHandler, std::chrono::seconds(10)};
  double rate = 0, cpuUs = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> runs{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c)
      threads.emplace_back([&] {
        auto e = engine();
        for (int k = 0; k < 20; ++k)
          IgnoreError(e->Run(Background(), s),
                      "the benchmark measures the run; the tests check its outcome");  // this caller's worker warms up
        while (!stop.load()) {
          IgnoreError(e->Run(Background(), s), "the benchmark measures the run; the tests check its outcome");
          runs.fetch_add(1);
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint64_t r0 = runs.load();
    const double cpu0 = processCpuMicros();
    auto t0 = SteadyClock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const uint64_t r1 = runs.load();
    const double secs = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    cpuUs = r1 > r0 ? (processCpuMicros() - cpu0) / static_cast<double>(r1 - r0) : 0;
    stop.store(true);
    for (auto& t : threads) t.join();
    rate = static_cast<double>(r1 - r0) / secs;
  }
  if (callers == 1) oneCallerRate = rate;
  state.counters["runs_per_s"] = rate;
  state.counters["x_one_caller"] = oneCallerRate > 0 ? rate / oneCallerRate : 0;
  state.counters["cpu_us_per_run"] = cpuUs;
  // The CPU time per run tells contention apart from a machine whose cores are busy elsewhere: it
  // stays flat as callers are added when nothing of the runs is shared.
  std::printf(
      "%d caller(s): %.0f runs/s, %.2fx one caller (aim for 8 callers: >= 4x; cores here: %u); "
      "CPU %.1f us per run\n",
      callers, rate, oneCallerRate > 0 ? rate / oneCallerRate : 0.0, std::thread::hardware_concurrency(), cpuUs);
}
BENCHMARK(BM_Callers)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A run after the engine has been idle for a long time.
void BM_RunAfterIdle(benchmark::State& state) {
  const size_t idle = envSize("VORN_BENCH_IDLE_SECONDS", 70);
  zeltan::Script s{"bench", "handler.js", kHandler, std::chrono::seconds(10)};
  double us = 0, warmUs = 0;
  long faults = 0, minor = 0, warmMinor = 0;
  for (auto _ : state) {
    IgnoreError(engine()->Run(Background(), s), "the benchmark measures the run; the tests check its outcome");
    // The same run just after another, for its page faults next to the run after idle.
    long minor0 = minorFaults();
    auto w0 = SteadyClock::now();
    IgnoreError(engine()->Run(Background(), s), "the benchmark measures the run; the tests check its outcome");
    warmUs = std::chrono::duration<double, std::micro>(SteadyClock::now() - w0).count();
    warmMinor = minorFaults() - minor0;
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    const long faults0 = majorFaults();
    minor0 = minorFaults();
    auto t0 = SteadyClock::now();
    IgnoreError(engine()->Run(Background(), s), "the benchmark measures the run; the tests check its outcome");
    us = std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count();
    faults = majorFaults() - faults0;
    minor = minorFaults() - minor0;
  }
  state.counters["idle_s"] = static_cast<double>(idle);
  state.counters["us"] = us;
  state.counters["major_faults"] = static_cast<double>(faults);
  state.counters["minor_faults"] = static_cast<double>(minor);
  state.counters["x_warm_median"] = warmMedianUs > 0 ? us / warmMedianUs : 0;
  // Pages of the program that the system dropped while it was idle are read back in by the run.
  std::printf(
      "run after %zu s idle: %.1f us (aim <= 2000), %.2fx the warm median; %ld pages read back in, %ld pages "
      "mapped anew (a run just before the idle time: %.1f us, %ld mapped anew)\n",
      idle, us, warmMedianUs > 0 ? us / warmMedianUs : 0.0, faults, minor, warmUs, warmMinor);
}
BENCHMARK(BM_RunAfterIdle)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first run of a process, one child process per sample: without a warm-up, and after a
// warm-up where the process starts (the warm-up's own time printed beside).

// childSample runs this program once more with the arguments and reads the numbers it prints.
std::vector<double> childSample(const char* mode) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // the sample ends with the benchmark, however that ends
    dup2(fds[1], 1);
    close(fds[0]);
    execl("/proc/self/exe", "zeltan_bench", "--first-run-only", mode, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t r; (r = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(r));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::vector<double> v;
  const char* p = out.c_str();
  for (char* end = nullptr;; p = end) {
    double d = std::strtod(p, &end);
    if (end == p) break;
    v.push_back(d);
  }
  return v;
}

void BM_FirstRunInAChildProcess(benchmark::State& state) {
  const size_t samples = envSize("VORN_BENCH_FIRST_RUN_SAMPLES", 5);
  std::vector<double> us, warmedUs, warmUpUs;
  for (auto _ : state) {
    for (size_t k = 0; k < samples; ++k) {
      if (auto v = childSample("--cold"); !v.empty()) us.push_back(v[0]);
      if (auto v = childSample("--warm-up"); v.size() >= 2) {
        warmedUs.push_back(v[0]);
        warmUpUs.push_back(v[1]);
      }
    }
  }
  Spread sp = spreadOf(us), warmed = spreadOf(warmedUs), warmUp = spreadOf(warmUpUs);
  state.counters["samples"] = static_cast<double>(us.size());
  state.counters["median_us"] = sp.median;
  state.counters["worst_us"] = sp.worst;
  state.counters["warmed_median_us"] = warmed.median;
  state.counters["x_duktape"] = sp.median / duktapeMicros();
  std::printf(
      "first run of a process (%zu children): median %.1f us, worst %.1f us (aim <= 15000); after WarmUp where "
      "the process starts: median %.1f us, worst %.1f us (%.2fx the cold one), WarmUp itself %.1f us\n",
      us.size(), sp.median, sp.worst, warmed.median, warmed.worst, sp.median > 0 ? warmed.median / sp.median : 0.0,
      warmUp.median);
}
BENCHMARK(BM_FirstRunInAChildProcess)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resident memory over many runs, from 8 callers; the peak is sampled as the runs go.
void BM_ResidentMemoryAfterManyRuns(benchmark::State& state) {
  const size_t total = envSize("VORN_BENCH_RSS_RUNS", 1000000);
  const int callers = 8;
  zeltan::Script s{"bench", "handler.js", kHandler, std::chrono::seconds(10)};
  double start = 0, peak = 0, end = 0;
  for (auto _ : state) {
    start = residentMiB();
    std::atomic<int64_t> left{static_cast<int64_t>(total)};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done.load()) {
        peak = std::max(peak, residentMiB());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c)
      threads.emplace_back([&] {
        auto e = engine();
        while (left.fetch_sub(1) > 0)
          IgnoreError(e->Run(Background(), s), "the benchmark measures the run; the tests check its outcome");
      });
    for (auto& t : threads) t.join();
    done.store(true);
    sampler.join();
    end = residentMiB();
    peak = std::max(peak, end);
  }
  state.counters["runs"] = static_cast<double>(total);
  state.counters["rss_start_mib"] = start;
  state.counters["rss_peak_mib"] = peak;
  state.counters["rss_end_mib"] = end;
  state.counters["threads"] = threadCount();
  std::printf(
      "resident memory over %zu runs from %d callers: %.0f MiB at the start, peak %.0f MiB, %.0f MiB at the end "
      "(aim: flat, <= 200 MB); %d threads in the process\n",
      total, callers, start, peak, end, threadCount());
}
BENCHMARK(BM_ResidentMemoryAfterManyRuns)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--first-run-only") {
    if (argc > 2 && std::string(argv[2]) == "--warm-up") {
      // As a host that warms the engine where it starts and has other things to do before its first
      // event: the warm-up itself is timed too.
      auto w0 = SteadyClock::now();
      zeltan::WarmUp();
      const double warmUs = std::chrono::duration<double, std::micro>(SteadyClock::now() - w0).count();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      auto t0 = SteadyClock::now();
      IgnoreError(engine()->Run(Background(), zeltan::Script{"first", "first.js", kHandler, std::chrono::seconds(10)}),
                  "the benchmark measures the run; the tests check its outcome");
      std::printf("%.1f %.1f\n", std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count(), warmUs);
      std::fflush(stdout);
      std::_Exit(0);
    }
    auto t0 = SteadyClock::now();
    IgnoreError(engine()->Run(Background(), zeltan::Script{"first", "first.js", kHandler, std::chrono::seconds(10)}),
                "the benchmark measures the run; the tests check its outcome");
    std::printf("%.1f\n", std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
    std::fflush(stdout);
    std::_Exit(0);
  }
  // The first run of the process, before anything else touches the interpreter.
  auto t0 = SteadyClock::now();
  IgnoreError(engine()->Run(Background(), zeltan::Script{"first", "first.js", kHandler, std::chrono::seconds(10)}),
              "the benchmark measures the run; the tests check its outcome");
  firstRunMicros = std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
