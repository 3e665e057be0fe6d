// cfg_bench.cpp — the configuration model's records against the collections they sit on.
//
// Saves and loads 1,000 VFS definitions (each with a sealed payload and a sealed pass phrase) and
// 1,000 scripts through the model, and writes and queries the same JSON documents through the
// collections directly, in the same run and on the same database; hashes and checks a "strong"
// password against a bare PBKDF2 derivation. Each figure is the best of a few rounds; the summary
// printed at the end gives the ratios (model rate / direct rate).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "orvel/cursor.h"
#include "orvel/database.h"
#include "orvel/query.h"
#include "tests/support/temp_dir.h"
#include "vornd/cfg/config_folder.h"
#include "vornd/cfg/script.h"
#include "vornd/cfg/secret.h"
#include "vornd/cfg/state.h"
#include "vornd/cfg/vfs_config.h"

namespace {

using namespace vorn;
using SteadyClock = std::chrono::steady_clock;
// The save loops and the rates in summary() both follow this count, but the labels that main
// passes to summary() spell out "1,000" and must be changed along with it.
constexpr int kRecords = 1000;
constexpr int kRounds = 3;

// Uses the steady clock, so an adjustment of the system time during a run cannot distort a figure.
double seconds(SteadyClock::time_point t0) { return std::chrono::duration<double>(SteadyClock::now() - t0).count(); }

// Calls setup before each round and starts the clock only afterwards, so the clearing of a
// collection is never counted. The lowest time wins, as noise can only add to a round: rounds of
// 0.52, 0.48 and 0.50 s give 0.48. The start value of 1e9 s merely has to exceed any real round.
double best(const std::function<void()>& setup, const std::function<void()>& fn) {
  double b = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    setup();
    auto t0 = SteadyClock::now();
    fn();
    b = std::min(b, seconds(t0));
  }
  return b;
}

// One configuration folder with the main database open, for the whole run.
struct Env {
  // The environment variables are set before the first call into the configuration model, so that
  // the run works in its scratch directory and not in a real configuration.
  Env() {
    dir = testsupport::MakeScratchDir("cfg-bench", testsupport::DiskBase());
    ::setenv("VORN_CONFIG_DIR", (dir + "/config").c_str(), 1);
    ::setenv("VORN_STANDIN_ROOT", (dir + "/standin").c_str(), 1);
    auto folder = cfg::GetConfigFolder();
    // Done before anything in this program seals a value or opens the database.
    IgnoreError(cfg::detail::ensureEntropy(*folder),
                "benchmark set-up: the tests check this call; a failure shows in the figures");
    auto db = orvel::OpenOrCreate(*folder + "/db", "vornd", {orvel::WithLogger(loglib::NewDiscard())});
    // The handle is put straight into the model's state, and the destructor closes it through the
    // same field.
    cfg::detail::state().mainDB = *db;
  }
  // The database is closed before its files are deleted. The error_code form of remove_all reports
  // a failure through ec instead of throwing out of a destructor.
  ~Env() {
    IgnoreError(cfg::detail::state().mainDB->Close(Context()), "benchmark clean-up: nothing is measured after it");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

// Closed by main before static destruction: the database logs through the logging library's
// globals while it closes, so it must not outlive them.
std::unique_ptr<Env> theEnv;

// Created on first use: the password benchmark does not call this, so a run filtered to it opens
// no database.
Env& env() {
  if (!theEnv) theEnv = std::make_unique<Env>();
  return *theEnv;
}

std::shared_ptr<orvel::Collection> coll(const std::string& name) { return *cfg::MainDB()->Collection(name); }

// Empties a collection by querying it without conditions and deleting the IDs found. If the query
// yields no cursor, nothing is deleted.
void clear(const std::string& name) {
  auto c = coll(name);
  auto run = c->Find()->Run(Context());
  if (run.Cursor)
    IgnoreError(c->DeleteMany(Context(), *run.Cursor->AllIDs()),
                "benchmark set-up: the tests check this call; a failure shows in the figures");
}

// Depends on i alone, so the model and the direct path get the same definitions. Adding 10000
// keeps the IDs at one width, from "vfs-10000" to "vfs-10999", so text order equals number order.
cfg::VFSConfig vfs(int i) {
  cfg::VFSConfig v;
  v.ID = "vfs-" + std::to_string(10000 + i);
  v.Name = "bucket " + std::to_string(i);
  v.Type = "S3";
  v.Target = "s3://bucket-" + std::to_string(i) + "/data";
  v.TargetPayload = R"({"accessKeyId":"AKIAEXAMPLE)" + std::to_string(i) +
                    R"(","secretAccessKey":"wJalrXUtnFEMI/K7MDENG/bPxRfiCY)" + std::to_string(i) +
                    R"(","region":"eu-central-1"})";
  v.Encrypt = true;
  // Starts out as plain text; the direct path has to seal it itself before encoding.
  v.PassPhrase = cfg::Secret{"Plain", "a pass phrase of some length " + std::to_string(i)};
  v.Permissions = {"DirList", "FileGet", "FilePut"};
  return v;
}

// The body is 400 filler characters and a short function; for i = 7 that makes 428 characters.
cfg::Script script(int i) {
  return cfg::Script{"script-" + std::to_string(10000 + i), "script " + std::to_string(i), "",
                     std::string(400, 'x') + "function run() { return " + std::to_string(i) + "; }"};
}

// Best times in seconds for a whole pass over kRecords records, not per record. Zero means that
// the benchmark has not run, which summary() relies on.
struct Figures {
  double modelSave = 0, directSave = 0, modelLoad = 0, directLoad = 0;
};
Figures vfsFig, scriptFig;
double pwSet = 0, pwCheck = 0, pwBare = 0;

// The order of the steps matters: each load reads what the last round of the save before it left
// behind.
void BM_VFSDefinitions(benchmark::State& state) {
  env();
  for (auto _ : state) {
    // Clearing before each round makes every save an insert into an empty collection, never an
    // overwrite. Building the definition with vfs(i) is part of the measured time.
    vfsFig.modelSave =
        best([] { clear("VfsConfigs"); },
             [] {
               for (int i = 0; i < kRecords; ++i) {
                 auto v = vfs(i);
                 IgnoreError(v.Save(false), "the benchmark measures the call; the tests check its outcome");
               }
             });
    vfsFig.modelLoad = best([] {}, [] { benchmark::DoNotOptimize(cfg::VFSConfigLoadAll(false)); });
    // Direct: the same documents as the model stores them, sealed values included.
    std::vector<std::string> docs;
    // Sealing and encoding happen here, outside the timing, so the direct figure holds only the
    // writes. The cost of both therefore shows up in the model's side of the ratio.
    for (int i = 0; i < kRecords; ++i) {
      auto v = vfs(i);
      IgnoreError(v.PassPhrase.Encrypt(),
                  "benchmark set-up: the tests check this call; a failure shows in the figures");
      v.TargetPayload = *cfg::SealStored(v.TargetPayload);
      docs.push_back(*utilz::EncodeJSON(v));
    }
    // A collection of its own keeps these writes from touching the model's records.
    vfsFig.directSave = best([] { clear("DirectVfs"); },
                             [&] {
                               auto c = coll("DirectVfs");
                               for (const auto& d : docs)
                                 IgnoreError(c->UpsertJSON(Context(), d),
                                             "the benchmark measures the call; the tests check its outcome");
                             });
    vfsFig.directLoad = best([] {},
                             [] {
                               // Decodes into the same record type as the model returns, so that
                               // both sides pay for building the objects.
                               auto run = coll("DirectVfs")->Find()->Run(Context());
                               std::vector<cfg::VFSConfig> out;
                               IgnoreError(run.Cursor->Export()->Decode(out),
                                           "the benchmark measures the call; the tests check its outcome");
                               benchmark::DoNotOptimize(out);
                             });
    // Only the model's save time goes to the benchmark library; the other three figures appear in
    // the printed summary alone.
    state.SetIterationTime(vfsFig.modelSave);
  }
}

// Takes the same steps as BM_VFSDefinitions, but a script has nothing to seal, so encoding is the
// only preparation of the direct documents.
void BM_Scripts(benchmark::State& state) {
  env();
  for (auto _ : state) {
    scriptFig.modelSave =
        best([] { clear("Scripts"); },
             [] {
               for (int i = 0; i < kRecords; ++i)
                 IgnoreError(script(i).Save(), "the benchmark measures the call; the tests check its outcome");
             });
    scriptFig.modelLoad = best([] {}, [] { benchmark::DoNotOptimize(cfg::ScriptLoadAll()); });
    std::vector<std::string> docs;
    for (int i = 0; i < kRecords; ++i) docs.push_back(*utilz::EncodeJSON(script(i)));
    scriptFig.directSave = best([] { clear("DirectScripts"); },
                                [&] {
                                  auto c = coll("DirectScripts");
                                  for (const auto& d : docs)
                                    IgnoreError(c->UpsertJSON(Context(), d),
                                                "the benchmark measures the call; the tests check its outcome");
                                });
    scriptFig.directLoad = best([] {},
                                [] {
                                  auto run = coll("DirectScripts")->Find()->Run(Context());
                                  std::vector<cfg::Script> out;
                                  IgnoreError(run.Cursor->Export()->Decode(out),
                                              "the benchmark measures the call; the tests check its outcome");
                                  benchmark::DoNotOptimize(out);
                                });
    state.SetIterationTime(scriptFig.modelSave);
  }
}

// Set must run before Check, which tests the password against the value left in p by the last
// round of Set.
void BM_PasswordStrong(benchmark::State& state) {
  for (auto _ : state) {
    cfg::PasswordType p;
    pwSet = best([] {},
                 [&] {
                   IgnoreError(p.Set("correct horse battery staple", "strong"),
                               "the benchmark measures the call; the tests check its outcome");
                 });
    pwCheck = best([] {}, [&] { benchmark::DoNotOptimize(p.Check("correct horse battery staple")); });
    pwBare = best([] {},
                  [] {
                    unsigned char salt[16] = {1, 2, 3}, out[64];
                    const char pw[] = "correct horse battery staple";
                    // The length is sizeof pw - 1 = 28, which leaves out the terminating NUL. A
                    // 64-byte result is exactly one SHA-512 block, so the 10,000 iterations run
                    // once.
                    PKCS5_PBKDF2_HMAC(pw, sizeof pw - 1, salt, 16, 10000, EVP_sha512(), 64, out);
                    benchmark::DoNotOptimize(out);
                  });
    state.SetIterationTime(pwSet);
  }
}

// One iteration is enough because best() does the repeating inside the body. Manual time makes the
// library report the value given to SetIterationTime instead of timing the whole body, preparation
// included.
BENCHMARK(BM_VFSDefinitions)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scripts)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PasswordStrong)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The ratio of rates is the inverse ratio of times. With 0.5 s for the model and 0.2 s direct, the
// rates are 2000/s and 5000/s and the ratio is 0.2 / 0.5 = 0.40; below 1 the model is the slower
// one. A benchmark left out by a filter prints nothing and so never divides by zero.
void summary(const char* what, const Figures& f) {
  if (f.modelSave <= 0) return;
  std::printf(
      "%s: save %.0f/s model vs %.0f/s direct, ratio %.2f; load-all %.1f ms model vs %.1f ms direct, ratio %.2f\n",
      what, kRecords / f.modelSave, kRecords / f.directSave, f.directSave / f.modelSave, f.modelLoad * 1e3,
      f.directLoad * 1e3, f.directLoad / f.modelLoad);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  summary("1,000 VFS definitions", vfsFig);
  summary("1,000 scripts", scriptFig);
  // Guards the divisions below when the password benchmark was filtered out.
  if (pwSet > 0)
    std::printf(
        "password \"strong\": Set %.2f ms, Check %.2f ms, bare PBKDF2-HMAC-SHA-512 x10000 %.2f ms, ratios %.2f / "
        "%.2f\n",
        pwSet * 1e3, pwCheck * 1e3, pwBare * 1e3, pwBare / pwSet, pwBare / pwCheck);
  std::fflush(stdout);
  theEnv.reset();
  benchmark::Shutdown();
  return 0;
}
