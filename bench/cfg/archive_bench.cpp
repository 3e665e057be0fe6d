// archive_bench.cpp — the configuration archives against the pieces they are made of.
//
// BuildExport and a "replace" ApplyImportDirect of a configuration with 1,000 records in each of
// the five record collections and 100 module files, against writing the same stored documents to
// collections directly; the Argon2id derivation (64 MiB, 3 passes, 4 lanes) is timed apart, as an
// export pays it once and an apply twice (the preview and the apply each open the archive).
// SealArchive and OpenArchive of a 32 MiB payload under the entropy key, against zlib's gzip plus
// libsodium's XChaCha20-Poly1305 alone on the same bytes. Each figure is the best of a few rounds;
// the summary printed at the end gives the ratios (archive rate / baseline rate).
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "bench/cfg/records.h"
#include "orvel/cursor.h"
#include "orvel/database.h"
#include "orvel/query.h"
#include "tests/support/temp_dir.h"
#include "utilz/crypto.h"
#include "vornd/cfg/admin.h"
#include "vornd/cfg/archive.h"
#include "vornd/cfg/certificate.h"
#include "vornd/cfg/export.h"
#include "vornd/cfg/import.h"
#include "vornd/cfg/open.h"
#include "vornd/cfg/remote_endpoint.h"
#include "vornd/cfg/script.h"
#include "vornd/cfg/state.h"
#include "vornd/cfg/vfs_config.h"
#include "vornd/cfg/whole_loads.h"

namespace {

using namespace vorn;
using SteadyClock = std::chrono::steady_clock;
// Per collection, so the five together hold 5,000 documents; storedDocs uses the same number as
// its query limit.
constexpr int kRecords = 1000;
constexpr int kModules = 100;
constexpr int kRounds = 3;
constexpr const char* kPass = "correct horse battery staple";

double seconds(SteadyClock::time_point t0) { return std::chrono::duration<double>(SteadyClock::now() - t0).count(); }

// Returns the shortest of the rounds, in seconds, since interference from the machine can only
// lengthen a run: 1.2, 1.0 and 1.1 give 1.0. setup runs before each round, outside the timer. With
// no rounds the result would stay at 1e9.
double best(const std::function<void()>& setup, const std::function<void()>& fn, int rounds = kRounds) {
  double b = 1e9;
  for (int r = 0; r < rounds; ++r) {
    setup();
    auto t0 = SteadyClock::now();
    fn();
    b = std::min(b, seconds(t0));
  }
  return b;
}

// A configuration folder opened for maintenance, for the whole run.
struct Env {
  // The variables must point into the scratch folder before the configuration is opened. A failed
  // open is printed and does not stop the run.
  Env() {
    dir = testsupport::MakeScratchDir("cfg-archive-bench", testsupport::DiskBase());
    ::setenv("VORN_CONFIG_DIR", (dir + "/config").c_str(), 1);
    ::setenv("VORN_STANDIN_ROOT", (dir + "/standin").c_str(), 1);
    if (auto err = cfg::OpenForMaintenance()) std::fprintf(stderr, "open: %s\n", err.Message().c_str());
  }
  // The database is closed before its files are deleted. remove_all takes an error code so that a
  // failed removal does not throw out of the destructor.
  ~Env() {
    IgnoreError(cfg::CloseMaintenance(), "benchmark clean-up: nothing is measured after it");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
};

// Closed by main before static destruction (the database logs through the logger's globals).
std::unique_ptr<Env> theEnv;
// Created on first use, so a run whose filter selects no benchmark opens nothing; both benchmarks
// share the one folder.
Env& env() {
  if (!theEnv) theEnv = std::make_unique<Env>();
  return *theEnv;
}

using benchcfg::num;

// fill stores 1,000 records in each collection and 100 module files.
void fill() {
  benchcfg::fillRecords(kRecords);
  std::string modules = cfg::detail::configSubdir("modules");
  std::filesystem::create_directories(modules);
  for (int i = 0; i < kModules; ++i) {
    // "wb" truncates, so filling again rewrites the same files rather than growing them.
    std::FILE* f = std::fopen((modules + "/m" + num(i) + ".js").c_str(), "wb");
    // Each module is a little over 2,000 bytes, nearly all one repeated letter, so the modules add
    // little to a compressed archive.
    std::string body = "export function f" + num(i) + "() { return " + std::string(2000, 'y') + "; }\n";
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
  }
}

// The stored documents of the five collections, as JSON, for the direct writes.
std::vector<std::pair<std::string, std::vector<std::string>>> storedDocs() {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (std::string name : {"remoteEndpoints", "Certificates", "VfsConfigs", "Scripts", "Admins"}) {
    auto coll = *cfg::MainDB()->Collection(name);
    // The limit equals the number stored by fill, so the direct writes cover the same 1,000
    // documents per collection.
    auto run = coll->Find()->Limit(kRecords).Run(Context());
    std::vector<std::string> docs;
    std::vector<utilz::RawJSON> raw;
    IgnoreError(run.Cursor->Export()->Decode(raw),
                "benchmark set-up: the tests check this call; a failure shows in the figures");
    for (auto& r : raw) docs.push_back(r.text);
    // The prefix sends the writes to collections of their own, such as "DirectScripts", leaving
    // the configuration's records untouched.
    out.emplace_back("Direct" + name, std::move(docs));
  }
  return out;
}

void clear(const std::string& name) {
  auto c = *cfg::MainDB()->Collection(name);
  // The limit is far above the 1,000 documents a round writes, so one pass empties the collection.
  auto run = c->Find()->Limit(100000).Run(Context());
  if (run.Cursor)
    IgnoreError(c->DeleteMany(Context(), *run.Cursor->AllIDs()),
                "benchmark set-up: the tests check this call; a failure shows in the figures");
}

// Times in seconds, kept outside the benchmarks because main prints the summary after they finish.
// Zero means the benchmark did not run, and main then leaves out its line.
double buildExport = 0, applyImport = 0, direct = 0, argon = 0;
double seal = 0, open = 0, baseSeal = 0, baseOpen = 0;
size_t payloadBytes = 0, exportBytes = 0;

void BM_ExportAndApply(benchmark::State& state) {
  env();
  fill();
  for (auto _ : state) {
    std::string archive;
    // No setup is needed, since exporting leaves the records as they are; archive keeps the last
    // round's result for the apply below.
    buildExport = best([] {}, [&] { archive = cfg::BuildExport({}, kPass, "bench")->archive; });
    exportBytes = archive.size();
    // Prints the count per component from the header, so that a reader can see what the timed
    // export really held.
    auto split = cfg::detail::splitArchive(archive);
    if (split)
      for (const auto& c : split->header.components)
        std::fprintf(stderr, "exported %s: %lld\n", c.name.c_str(), static_cast<long long>(c.count));
    // Two rounds instead of kRounds. The archive came from this same configuration, so the second
    // replace meets the same records as the first.
    applyImport = best([] {},
                       [&] {
                         auto out = cfg::ApplyImportDirect(archive, kPass, {}, "replace", "overwrite");
                         if (out.err) std::fprintf(stderr, "apply: %s\n", out.err.Message().c_str());
                       },
                       2);
    // Read after the apply and outside the timer, so the direct figure covers writes alone.
    auto docs = storedDocs();
    // The target collections are emptied before each round; otherwise later rounds would time
    // overwriting existing documents instead of inserting them.
    direct = best(
        [&] {
          for (auto& [n, d] : docs) clear(n);
        },
        [&] {
          for (auto& [name, list] : docs) {
            auto c = *cfg::MainDB()->Collection(name);
            for (const auto& d : list)
              IgnoreError(c->UpsertJSON(Context(), d), "the benchmark measures the call; the tests check its outcome");
          }
        });
    // A header with just the fields for the key derivation, using the archive's own cost constants
    // so that the time matches what an export pays. A fixed salt will do, as the cost does not
    // depend on its value.
    cfg::ArchiveHeader h;
    h.kdf = "argon2id";
    h.salt.assign(16, 7);
    h.kdfTime = cfg::ArchiveKDFTime;
    h.kdfMemoryKiB = cfg::ArchiveKDFMemoryKiB;
    h.kdfThreads = cfg::ArchiveKDFThreads;
    argon = best([] {}, [&] { benchmark::DoNotOptimize(cfg::detail::deriveArchiveKey(h, kPass)); });
    // The benchmark table shows the export time only; the other figures appear in the summary.
    state.SetIterationTime(buildExport);
  }
}

// A payload of about 32 MiB of script text: words drawn from a small vocabulary, so it
// compresses like source code rather than like zeros or noise.
cfg::ArchivePayload bigPayload() {
  static const char* words[] = {"function", "return", "const", "let",  "await", "fetch(", "if (",
                                "} else {", "log(",   "vfs.",  "path", "name",  "size",   "event",
                                "handler",  "=>",     ";\n",   "  ",   "0x1f",  "true"};
  // A fixed seed, so every run seals the same text and figures from different runs can be
  // compared.
  uint32_t x = 12345;
  cfg::ArchivePayload p;
  p.schemaVersion = 1;
  size_t total = 0;
  // Scripts are added until the code reaches 32 MiB. Each holds 64 KiB plus at most a few bytes,
  // so the loop ends after 512 scripts.
  for (int i = 0; total < (32u << 20); ++i) {
    std::string code;
    code.reserve(64 << 10);
    while (code.size() < (64u << 10)) {
      // A linear congruential step that relies on unsigned wrap-around. The word is taken from the
      // upper half because the low bits of such a generator repeat quickly; the 20 must match the
      // size of words.
      x = x * 1664525u + 1013904223u;
      code += words[(x >> 16) % 20];
      code += std::to_string((x >> 8) % 1000);
      code += ' ';
    }
    // The size is added before code is moved into the payload, after which it can no longer be
    // relied on.
    total += code.size();
    p.scripts.push_back(cfg::Script{"s" + num(i), "script " + num(i), "", std::move(code)});
  }
  p.addComponent("scripts", int64_t(p.scripts.size()));
  return p;
}

void BM_SealAndOpen32MiB(benchmark::State& state) {
  env();
  for (auto _ : state) {
    cfg::ArchivePayload p = bigPayload();
    // Encoded once, outside the timers. The baseline compresses this text, and its length is the
    // byte count behind the rates of both sides.
    std::string json = *utilz::EncodeJSON(p);
    payloadBytes = json.size();
    cfg::ArchiveHeader h = cfg::detail::newArchiveHeader(cfg::ArchiveKindSnapshot, "");
    // Replaces the derivation set by newArchiveHeader, so that Argon2id does not swamp the cost of
    // compressing and encrypting.
    h.kdf = "entropy";
    std::string archive;
    seal = best([] {}, [&] { archive = *cfg::SealArchive(h, p, ""); });
    // Opens the archive left by the last sealing round.
    open = best([] {}, [&] { benchmark::DoNotOptimize(cfg::OpenArchive(archive, "")); });
    // The baseline: gzip at the default level and the AEAD, with no header, JSON or limits.
    std::string key = utilz::RandomBytes(32), nonce = utilz::RandomBytes(24), gz, sealedBody;
    baseSeal = best([] {},
                    [&] {
                      // compressBound allows for the zlib wrapper, and gzip's header and trailer
                      // are larger, hence the extra bytes. With room for the whole output, one
                      // deflate call with Z_FINISH is enough.
                      uLongf n = compressBound(json.size()) + 64;
                      gz.resize(n);
                      z_stream zs{};
                      // 15 is the largest window, 32 KiB, and adding 16 selects the gzip format
                      // instead of zlib's.
                      deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
                      zs.next_in = reinterpret_cast<Bytef*>(json.data());
                      zs.avail_in = uInt(json.size());
                      zs.next_out = reinterpret_cast<Bytef*>(gz.data());
                      zs.avail_out = uInt(gz.size());
                      deflate(&zs, Z_FINISH);
                      // Cut to the bytes really produced, so that the spare room is not encrypted
                      // too; the next round enlarges it again.
                      gz.resize(zs.total_out);
                      deflateEnd(&zs);
                      // The cipher adds a 16-byte authentication tag to the text.
                      sealedBody.resize(gz.size() + 16);
                      unsigned long long clen = 0;
                      crypto_aead_xchacha20poly1305_ietf_encrypt(
                          reinterpret_cast<unsigned char*>(sealedBody.data()), &clen,
                          reinterpret_cast<const unsigned char*>(gz.data()), gz.size(), nullptr, 0, nullptr,
                          reinterpret_cast<const unsigned char*>(nonce.data()),
                          reinterpret_cast<const unsigned char*>(key.data()));
                    });
    baseOpen = best([] {},
                    [&] {
                      // The plain text is shorter than the sealed body by the 16-byte tag.
                      std::string plain(sealedBody.size() - 16, '\0');
                      unsigned long long plen = 0;
                      (void)!crypto_aead_xchacha20poly1305_ietf_decrypt(
                          reinterpret_cast<unsigned char*>(plain.data()), &plen, nullptr,
                          reinterpret_cast<const unsigned char*>(sealedBody.data()), sealedBody.size(), nullptr, 0,
                          reinterpret_cast<const unsigned char*>(nonce.data()),
                          reinterpret_cast<const unsigned char*>(key.data()));
                      // The unpacked size is known from json, so one inflate call can finish and
                      // no time goes into growing the buffer.
                      std::string out(json.size(), '\0');
                      z_stream zs{};
                      inflateInit2(&zs, 15 + 16);
                      zs.next_in = reinterpret_cast<Bytef*>(plain.data());
                      zs.avail_in = uInt(plen);
                      zs.next_out = reinterpret_cast<Bytef*>(out.data());
                      zs.avail_out = uInt(out.size());
                      inflate(&zs, Z_FINISH);
                      inflateEnd(&zs);
                      benchmark::DoNotOptimize(out);
                    });
    state.SetIterationTime(seal);
  }
}

// One iteration is enough, as the repetition happens inside best.
BENCHMARK(BM_ExportAndApply)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SealAndOpen32MiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // libsodium must be initialised before its other functions are used. It returns 1 if that was
  // already done, so only a negative result is a failure.
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // The ratios divide the baseline's time by the archive's, which equals archive rate over
  // baseline rate: 500 ms of direct writes against a 250 ms export gives 2.00.
  if (buildExport > 0) {
    std::printf(
        "BuildExport of 5 x 1,000 records + 100 modules (%zu bytes): %.0f ms; ApplyImportDirect (replace): %.0f ms; "
        "direct writes of the same 5,000 documents: %.0f ms; ratios %.2f (export) / %.2f (apply); "
        "Argon2id derivation alone %.0f ms\n",
        exportBytes, buildExport * 1e3, applyImport * 1e3, direct * 1e3, direct / buildExport, direct / applyImport,
        argon * 1e3);
  }
  if (seal > 0) {
    // Both sides are rated on the size of the JSON, not of the compressed output. With 0.5 s to
    // seal and 0.4 s for the baseline, the ratio is 0.80.
    double mb = double(payloadBytes) / (1 << 20);
    std::printf(
        "32 MiB payload (%.1f MiB JSON): SealArchive %.0f MiB/s vs gzip+XChaCha20-Poly1305 %.0f MiB/s, ratio %.2f; "
        "OpenArchive %.0f MiB/s vs %.0f MiB/s, ratio %.2f\n",
        mb, mb / seal, mb / baseSeal, baseSeal / seal, mb / open, mb / baseOpen, baseOpen / open);
  }
  // Puts the summary out before the database is closed and the scratch folder removed.
  std::fflush(stdout);
  theEnv.reset();
  benchmark::Shutdown();
  return 0;
}
