// zeltan_bench.cpp — the cost of one script run against a bare call and a small ES5 interpreter.
//
// (1) a whole run of a tiny handler on a warm worker: fresh global, every global of the library
// installed, run, drain, teardown; (2) a run whose source returns at once; (3) the first run of
// the process (interpreter and context start), measured once before the others. Baselines in the
// same run: a bare std::function call, and Duktape making a heap, binding as many native globals
// as the library installs, evaluating the same handler written in ES5 and destroying the heap.
// An engine that is made but never run starts nothing: its construction is measured next to a
// bare construction of the same record.
#include <benchmark/benchmark.h>
#include <duktape.h>

#include <chrono>
#include <cstdio>
#include <functional>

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

}  // namespace

int main(int argc, char** argv) {
  // The first run of the process, before anything else touches the interpreter.
  auto t0 = SteadyClock::now();
  (void)engine()->Run(Background(), zeltan::Script{"first", "first.js", kHandler, std::chrono::seconds(10)});
  firstRunMicros = std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
