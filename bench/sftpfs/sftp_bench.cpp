// sftp_bench.cpp — upload and download throughput of the SFTP back end against OpenSSH's own
// client on the same server in the same run.
//
// A 256 MiB file goes up through OpenFile and Write (1 MiB writes) and comes down through Open and
// Read (1 MiB reads), against `sftp -b` put and get of the same file on the same loopback sshd.
// Every figure is the best of a few rounds; the summary at the end gives MiB/s and the ratios.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "base/format.h"
#include "tests/servers/servers.h"
#include "utilz/url.h"
#include "vfsz/sftpfs/sftp_fs.h"
#include "vfsz/vfsz/perms.h"

namespace {

using namespace vorn;
using Clock = std::chrono::steady_clock;

constexpr size_t kFileSize = size_t{256} << 20;
// kFileSize must stay a multiple of this, since the loops write whole chunks: 256 of them here.
constexpr size_t kChunk = size_t{1} << 20;
constexpr int kRounds = 3;

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
double mibps(double secs) { return static_cast<double>(kFileSize) / secs / (1 << 20); }

// Runs op kRounds times, so op must be repeatable; the callers overwrite the same target each
// round. Taking the minimum also drops one-time costs, such as starting the server, that fall into
// the first round. The start value of 1e9 s only has to exceed any real round.
double best(const std::function<void()>& op) {
  double b = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    auto t0 = Clock::now();
    op();
    b = std::min(b, seconds(t0));
  }
  return b;
}

// The server comes first because the URL and the local path are built from it. Members are
// destroyed in reverse order, so this hold on the file system is dropped before the server's.
struct Peer {
  std::unique_ptr<testservers::Sshd> sshd;
  vfsz::VirtualFSPtr fs;
  std::string local;  // the local file that OpenSSH's client puts, and where it gets to
  Peer() {
    std::string why;
    sshd = testservers::StartSshd(&why);
    if (!sshd) {
      std::fprintf(stderr, "sshd: %s\n", why.c_str());
      std::exit(1);
    }
    // Escaped so that characters with a meaning in a query, such as '+', survive the URL.
    std::string fp = utilz::URIEscape(sshd->hostKeySHA256);
    auto r = sftpfs::New({sftpfs::WithPermissionChecker(vfsz::NewPermissionChecker({{"/", vfsz::AllPermissions()}})),
                          sftpfs::WithPassword(sshd->password),
                          sftpfs::WithURL(Sprintf("sftp://%s@127.0.0.1:%d%s?hostKeyFingerprint=%s", sshd->user,
                                                  sshd->port, sshd->root, fp))});
    if (!r) {
      std::fprintf(stderr, "sftpfs: %s\n", r.error().Message().c_str());
      std::exit(1);
    }
    fs = *r;
    local = sshd->file("local.bin");
    std::string chunk(kChunk, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    std::ofstream out(local, std::ios::binary);
    for (size_t done = 0; done < kFileSize; done += kChunk)
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  // One OpenSSH client run of a batch command ("put a b" or "get a b").
  void openssh(const std::string& command) const {
    const std::string batch = sshd->file("batch");
    // The temporary stream closes at the end of this statement, so the batch is on file before
    // sftp reads it.
    std::ofstream(batch) << command << "\n";
    // The client logs in with a key because batch mode cannot ask for a password. The host key
    // options let it accept the test server without a prompt or a known hosts entry. Each run
    // starts a process and logs in, and that is part of its time.
    const std::string cmd = Sprintf(
        "sftp -q -b %s -i %s -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes "
        "-P %d %s@127.0.0.1 >/dev/null 2>&1",
        batch, sshd->file("user_ed25519"), sshd->port, sshd->user);
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "sftp -b %s failed\n", command.c_str());
      std::exit(1);
    }
  }
};

Peer& peer() {
  static Peer p;
  return p;
}

void upload(const std::string& path) {
  static std::string chunk = [] {
    std::string c(kChunk, '\0');
    for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>(i * 131 + 7);
    return c;
  }();
  auto f = peer().fs->OpenFile(Background(), path, vfsz::OpenCopyTarget);
  if (!f) std::abort();
  for (size_t done = 0; done < kFileSize; done += kChunk) {
    if ((*f)->Write(chunk).err) std::abort();
  }
  // Close is inside the timed call and checked, because a write error may only surface here.
  if ((*f)->Close()) std::abort();
}

// Returns the bytes received. The end of the file arrives as an error too, so every error just
// ends the loop, and the caller compares the total with kFileSize to notice a transfer that broke
// off.
size_t download(const std::string& path) {
  static std::string buf(kChunk, '\0');
  auto f = peer().fs->Open(Background(), path, 0);
  if (!f) std::abort();
  size_t total = 0;
  for (;;) {
    auto r = (*f)->Read(buf);
    // Counted before the error is looked at, since the last read may carry both data and an error.
    total += static_cast<size_t>(r.n);
    if (r.err) break;
  }
  IgnoreError((*f)->Close(), "the benchmark measures the call; the tests check its outcome");
  return total;
}

// Measured once per process; the benchmarks and the summary in main all share this figure.
double opensshPutSecs() {
  static const double s = best([] { peer().openssh("put " + peer().local + " " + peer().sshd->root + "/ossh.bin"); });
  return s;
}
// The get fetches the ossh.bin that the put leaves on the server, so the put is forced first, even
// when a filter selects only this benchmark.
double opensshGetSecs() {
  static const double s = [] {
    (void)opensshPutSecs();
    return best([] { peer().openssh("get " + peer().sshd->root + "/ossh.bin " + peer().sshd->file("got.bin")); });
  }();
  return s;
}

// Zero means the benchmark did not run; main then leaves out its summary line.
double upSecs = 0, downSecs = 0;

void BM_OpenSSHPut(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(opensshPutSecs());
  state.counters["MiB/s"] = mibps(opensshPutSecs());
}
void BM_OpenSSHGet(benchmark::State& state) {
  for (auto _ : state) state.SetIterationTime(opensshGetSecs());
  state.counters["MiB/s"] = mibps(opensshGetSecs());
}
void BM_SftpFSUpload(benchmark::State& state) {
  for (auto _ : state) {
    upSecs = best([] { upload("/up.bin"); });
    state.SetIterationTime(upSecs);
  }
  state.counters["MiB/s"] = mibps(upSecs);
  // Times are divided the other way round from rates: 1.0 s for OpenSSH over 0.5 s here gives 2.0,
  // twice as fast.
  state.counters["vs_openssh"] = opensshPutSecs() / upSecs;
}
void BM_SftpFSDownload(benchmark::State& state) {
  // Puts the file in place before any timing starts, so this benchmark does not depend on the
  // upload one.
  upload("/down.bin");
  for (auto _ : state) {
    bool shortRead = false;
    // The flag is kept across rounds, so one short round is enough to mark the result, even if it
    // was not the fastest.
    downSecs = best([&] { shortRead |= download("/down.bin") != kFileSize; });
    if (shortRead) state.SkipWithError("short read");
    state.SetIterationTime(downSecs);
  }
  state.counters["MiB/s"] = mibps(downSecs);
  state.counters["vs_openssh"] = opensshGetSecs() / downSecs;
}

// One iteration is enough because each figure already covers kRounds rounds; manual time makes the
// framework show that best instead of the loop's own duration.
BENCHMARK(BM_OpenSSHPut)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSSHGet)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SftpFSUpload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SftpFSDownload)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (upSecs > 0) {
    std::printf("upload 256 MiB: %.0f MiB/s; OpenSSH sftp put %.0f MiB/s; ratio %.2f\n", mibps(upSecs),
                mibps(opensshPutSecs()), opensshPutSecs() / upSecs);
  }
  if (downSecs > 0) {
    std::printf("download 256 MiB: %.0f MiB/s; OpenSSH sftp get %.0f MiB/s; ratio %.2f\n", mibps(downSecs),
                mibps(opensshGetSecs()), opensshGetSecs() / downSecs);
  }
  benchmark::Shutdown();
  return 0;
}
