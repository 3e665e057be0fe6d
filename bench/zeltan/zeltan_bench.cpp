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
// The distribution of warm runs (median, mean, p99, worst), with and without the node's two
// extensions (GetCurrentVFS and a Session object of the same shape as the node's), a run after a
// long idle time, 1, 8 and 32 callers at once, and the resident memory after many runs are printed
// as counters, each next to its aim. Sizes can be set from the environment:
// VORN_BENCH_WARM_RUNS (100000), VORN_BENCH_IDLE_SECONDS (70), VORN_BENCH_RSS_RUNS (1000000),
// VORN_BENCH_FIRST_RUN_SAMPLES (5).
#include <benchmark/benchmark.h>
#include <duktape.h>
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
  for (int k = 0; k < n; ++k) (void)e->Run(Background(), s);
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

namespace zi = zeltan::internal;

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
      auto text = [](std::string v) { return zi::NativeFn([v = std::move(v)](zi::Args&) -> zi::Value { return v; }); };
      auto unavailable = [](const std::string& member) {
        return zi::NativeFn([msg = "Session." + member + " is not available"](zi::Args& a) { return a.Throw(msg); });
      };
      const zi::Value remove(zi::NativeFn([](zi::Args&) -> zi::Value { return zi::Undefined{}; }));
      zi::Map session = {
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
      rt.Set("Session", zi::Value(std::move(session)));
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
    for (int k = 0; k < 200; ++k) (void)e->Run(Background(), s);  // warm up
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
        for (int k = 0; k < 20; ++k) (void)e->Run(Background(), s);  // this caller's worker warms up
        while (!stop.load()) {
          (void)e->Run(Background(), s);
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
      "%d caller(s): %.0f runs/s, %.2fx one caller (aim for 8 callers: >= 5x; cores here: %u); "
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
    (void)engine()->Run(Background(), s);
    // The same run just after another, for its page faults next to the run after idle.
    long minor0 = minorFaults();
    auto w0 = SteadyClock::now();
    (void)engine()->Run(Background(), s);
    warmUs = std::chrono::duration<double, std::micro>(SteadyClock::now() - w0).count();
    warmMinor = minorFaults() - minor0;
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    const long faults0 = majorFaults();
    minor0 = minorFaults();
    auto t0 = SteadyClock::now();
    (void)engine()->Run(Background(), s);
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

// The first run of a process, one child process per sample.

void BM_FirstRunInAChildProcess(benchmark::State& state) {
  const size_t samples = envSize("VORN_BENCH_FIRST_RUN_SAMPLES", 5);
  std::vector<double> us;
  for (auto _ : state) {
    for (size_t k = 0; k < samples; ++k) {
      int fds[2];
      if (pipe(fds) != 0) break;
      pid_t pid = fork();
      if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        execl("/proc/self/exe", "zeltan_bench", "--first-run-only", static_cast<char*>(nullptr));
        _exit(127);
      }
      close(fds[1]);
      std::string out;
      char buf[256];
      for (ssize_t r; (r = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(r));
      close(fds[0]);
      int status = 0;
      waitpid(pid, &status, 0);
      if (!out.empty()) us.push_back(std::strtod(out.c_str(), nullptr));
    }
  }
  Spread sp = spreadOf(us);
  state.counters["samples"] = static_cast<double>(us.size());
  state.counters["median_us"] = sp.median;
  state.counters["worst_us"] = sp.worst;
  state.counters["x_duktape"] = sp.median / duktapeMicros();
  std::printf("first run of a process (%zu children): median %.1f us, worst %.1f us (aim <= 15000)\n", us.size(),
              sp.median, sp.worst);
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
        while (left.fetch_sub(1) > 0) (void)e->Run(Background(), s);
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
    auto t0 = SteadyClock::now();
    (void)engine()->Run(Background(), zeltan::Script{"first", "first.js", kHandler, std::chrono::seconds(10)});
    std::printf("%.1f\n", std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count());
    std::fflush(stdout);
    std::_Exit(0);
  }
  // The first run of the process, before anything else touches the interpreter.
  auto t0 = SteadyClock::now();
  (void)engine()->Run(Background(), zeltan::Script{"first", "first.js", kHandler, std::chrono::seconds(10)});
  firstRunMicros = std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
