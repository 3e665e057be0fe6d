// file_service_bench.cpp — 1 GiB through the remote file service on loopback.
//
// A link serves a local folder, and in a second link an encrypted folder, to the fake head, which
// downloads a 1 GiB file with Open + ReadStream (1 MiB chunks) and with 8 MiB ReadAt calls (one at
// a time, and two in flight as a downloading head keeps them), and uploads one with OpenFile +
// WriteStream (1 MiB messages, sent as the node's receive window allows). Baselines measured in the same run, on the
// same file:
//  - plain gRPC from this process over loopback with the same HTTP/2 window: the file streamed in
//    1 MiB messages by a server stream, uploaded by a client stream, read by 8 MiB unary calls;
//  - the file read and written on local disk directly (read, write, pread of the same sizes);
//    for the encrypted folder also through its own VFS, without the link;
//  - the bare tunnel stream: 1 GiB of 1 MiB messages from memory through a reverse tunnel into
//    the same kind of fake head, with the same stream window as the file service's downloads.
// Every figure is the median of 3 runs; the summary at the end prints MiB/s (with the 3 runs) and
// the ratios of the medians.
// VORN_BENCH_DIR chooses the volume of the folders (default /var/tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "bench/fileservice/head_side.h"
#include "bench/grpctunnel/tunnel_setup.h"
#include "tests/support/temp_dir.h"
#include "vfsz/localfs/crypt_fs.h"
#include "vfsz/localfs/local_fs.h"
#include "vfsz/vfsz/perms.h"
#include "vorn-lib/server/metrics.h"
#include "vorn-lib/server/protocol_server.h"

namespace {

using namespace vorn;
using Clock = std::chrono::steady_clock;
namespace vpb = ::com::quorvelle::vorn;

constexpr size_t kFileSize = size_t{1} << 30;
constexpr size_t kChunk = size_t{1} << 20;
constexpr size_t kReadAt = size_t{8} << 20;
constexpr int kRounds = 3;
const std::string kSvc = "/com.quorvelle.vorn.VornService/";

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
double mibps(double secs) { return static_cast<double>(kFileSize) / secs / (1 << 20); }

const std::string& chunkData() {
  static const std::string s = bench::PatternBytes(kChunk);
  return s;
}

// Median seconds of kRounds runs of op (each must move the whole file), each timed alone after
// the page cache was written back, so no round pays for the dirty pages of an earlier one. The
// runs' own figures go to runs.
double medianOf(const std::function<uint64_t()>& op, benchmark::State& state, std::vector<double>* runs) {
  std::vector<double> t;
  for (int i = 0; i < kRounds; ++i) {
    ::sync();
    auto t0 = Clock::now();
    const uint64_t moved = op();
    const double s = seconds(t0);
    if (moved < kFileSize) {
      state.SkipWithError(("moved " + std::to_string(moved) + " bytes, not the whole file").c_str());
      return 0;
    }
    t.push_back(s);
  }
  *runs = t;
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// ---- local disk ----

uint64_t diskRead(const std::string& path) {
  static std::string buf(kChunk, '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  uint64_t total = 0;
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buf.data(), buf.size())) > 0;) total += static_cast<uint64_t>(n);
  if (fd >= 0) ::close(fd);
  return total;
}

uint64_t diskWrite(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  uint64_t total = 0;
  for (size_t done = 0; fd >= 0 && done < kFileSize; done += kChunk)
    if (::write(fd, chunkData().data(), kChunk) == static_cast<ssize_t>(kChunk)) total += kChunk;
  if (fd >= 0 && ::close(fd) != 0) return 0;
  return total;
}

uint64_t diskPread(const std::string& path) {
  static std::string buf(kReadAt, '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  uint64_t total = 0;
  for (size_t off = 0; fd >= 0 && off < kFileSize; off += kReadAt) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(off));
    if (n <= 0) break;
    total += static_cast<uint64_t>(n);
  }
  if (fd >= 0) ::close(fd);
  return total;
}

// The same through a VFS, without the link (the encrypted folder's own speed).
uint64_t vfsRead(vfsz::VirtualFS& fs, const std::string& path) {
  static std::string buf(kChunk, '\0');
  auto f = fs.Open(Background(), path, 0);
  if (!f) return 0;
  uint64_t total = 0;
  for (;;) {
    auto r = (*f)->Read(buf);
    total += static_cast<uint64_t>(r.n);
    if (r.err) break;
  }
  IgnoreError((*f)->Close(), "the benchmark measures the call; the tests check its outcome");
  return total;
}

uint64_t vfsWrite(vfsz::VirtualFS& fs, const std::string& path) {
  auto f = fs.OpenFile(Background(), path, vfsz::OpenCopyTarget);
  if (!f) return 0;
  uint64_t total = 0;
  for (size_t done = 0; done < kFileSize; done += kChunk) total += static_cast<uint64_t>((*f)->Write(chunkData()).n);
  if ((*f)->Close()) return 0;
  return total;
}

// ---- plain gRPC: the same calls served from the host file named by file_handle ----

struct PlainFileService final : vpb::VornService::Service {
  grpc::Status ReadStream(grpc::ServerContext*, const vpb::ReadStreamRequest* req,
                          grpc::ServerWriter<vpb::ReadStreamResponse>* w) override {
    int fd = ::open(req->file_handle().c_str(), O_RDONLY);
    if (fd < 0) return {grpc::StatusCode::NOT_FOUND, req->file_handle()};
    std::string buf(kChunk, '\0');
    vpb::ReadStreamResponse r;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
      r.set_data(buf.data(), static_cast<size_t>(n));
      if (!w->Write(r)) break;
    }
    ::close(fd);
    return grpc::Status::OK;
  }
  grpc::Status WriteStream(grpc::ServerContext*,
                           grpc::ServerReaderWriter<vpb::WriteStreamResponse, vpb::WriteStreamRequest>* s) override {
    vpb::WriteStreamRequest m;
    if (!s->Read(&m)) return {grpc::StatusCode::INVALID_ARGUMENT, "no header"};
    int fd = ::open(m.file_handle().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return {grpc::StatusCode::INTERNAL, m.file_handle()};
    vpb::WriteStreamResponse ans;
    ans.set_ready(true);
    s->Write(ans);
    int64_t total = 0;
    while (s->Read(&m))
      if (::write(fd, m.data().data(), m.data().size()) == static_cast<ssize_t>(m.data().size()))
        total += static_cast<int64_t>(m.data().size());
    ::close(fd);
    ans.set_ready(false);
    ans.set_bytes_written(total);
    s->Write(ans);
    return grpc::Status::OK;
  }
  grpc::Status ReadAt(grpc::ServerContext*, const vpb::ReadAtRequest* req, vpb::ReadResponse* resp) override {
    int fd = ::open(req->file_handle().c_str(), O_RDONLY);
    if (fd < 0) return {grpc::StatusCode::NOT_FOUND, req->file_handle()};
    std::string* data = resp->mutable_data();
    data->resize(req->size());
    ssize_t n = ::pread(fd, data->data(), data->size(), req->offset());
    ::close(fd);
    data->resize(n > 0 ? static_cast<size_t>(n) : 0);
    resp->set_eof(n == 0);
    return grpc::Status::OK;
  }
};

bench::PlainSetup& plain() {
  static PlainFileService* svc = new PlainFileService;
  static bench::PlainSetup* p = new bench::PlainSetup(*svc);
  return *p;
}

uint64_t grpcReadStream(const std::string& path) {
  grpc::ClientContext ctx;
  vpb::ReadStreamRequest req;
  req.set_file_handle(path);
  auto reader = plain().stub->ReadStream(&ctx, req);
  vpb::ReadStreamResponse r;
  uint64_t total = 0;
  while (reader->Read(&r)) total += r.data().size();
  return reader->Finish().ok() ? total : 0;
}

uint64_t grpcWriteStream(const std::string& path) {
  grpc::ClientContext ctx;
  auto s = plain().stub->WriteStream(&ctx);
  vpb::WriteStreamRequest m;
  m.set_file_handle(path);
  vpb::WriteStreamResponse ans;
  if (!s->Write(m) || !s->Read(&ans)) return 0;
  m.Clear();
  m.set_data(chunkData());
  for (size_t done = 0; done < kFileSize; done += kChunk)
    if (!s->Write(m)) break;
  s->WritesDone();
  if (!s->Read(&ans)) return 0;
  return s->Finish().ok() ? static_cast<uint64_t>(ans.bytes_written()) : 0;
}

uint64_t grpcReadAt(const std::string& path) {
  uint64_t total = 0;
  for (size_t off = 0; off < kFileSize; off += kReadAt) {
    grpc::ClientContext ctx;
    vpb::ReadAtRequest req;
    req.set_file_handle(path);
    req.set_size(kReadAt);
    req.set_offset(static_cast<int64_t>(off));
    vpb::ReadResponse resp;
    if (!plain().stub->ReadAt(&ctx, req, &resp).ok()) return 0;
    total += resp.data().size();
  }
  return total;
}

// ---- the head's side of a tunnel ----

uint64_t download(fakehead::Tunnel& t, const std::string& h) { return bench::DownloadStream(t, h); }
uint64_t upload(fakehead::Tunnel& t, const std::string& h) { return bench::UploadStream(t, h, chunkData(), kFileSize); }

// ---- the file service: a link serving one folder to its own fake head ----

struct Served : bench::LinkToHead {
  explicit Served(vfsz::VirtualFSPtr vfs) : LinkToHead(std::move(vfs), /*metrics=*/true) {}

  std::string handle(const std::string& path, bool write) {
    auto h = OpenHandle(path, write);
    return h ? *h : "";
  }
  bool close(const std::string& id) { return !CloseHandle(id); }

  uint64_t readStream(const std::string& path) {
    const std::string h = handle(path, false);
    if (h.empty()) return 0;
    const uint64_t n = download(*tunnel, h);
    return close(h) ? n : 0;
  }

  uint64_t writeStream(const std::string& path) {
    const std::string h = handle(path, true);
    if (h.empty()) return 0;
    const uint64_t n = upload(*tunnel, h);
    return close(h) ? n : 0;
  }

  uint64_t readAt(const std::string& path) {
    const std::string h = handle(path, false);
    if (h.empty()) return 0;
    // Each answer fits the head's window, as the download's stream does (no grant round trip).
    fakehead::StreamOptions window;
    window.initial_window = fakehead::kHttp2Window;
    uint64_t total = 0;
    for (size_t off = 0; off < kFileSize; off += kReadAt) {
      vpb::ReadAtRequest r;
      r.set_file_handle(h);
      r.set_size(kReadAt);
      r.set_offset(static_cast<int64_t>(off));
      auto a = tunnel->UnaryCall<vpb::ReadResponse>(kSvc + "ReadAt", r, window, std::chrono::seconds(60));
      if (!a) {
        std::fprintf(stderr, "ReadAt: %s\n", a.error().Message().c_str());
        break;
      }
      total += a->data().size();
    }
    return close(h) ? total : 0;
  }

  // readAtTwoInFlight reads the file in 8 MiB ReadAt calls as a downloading head that cares for
  // speed does: the call for offset n + 8 MiB is out before the answer for n has come, and each
  // answer that comes sends the next call, so two are always in flight, taken in order.
  uint64_t readAtTwoInFlight(const std::string& path) {
    const std::string h = handle(path, false);
    if (h.empty()) return 0;
    fakehead::StreamOptions window;
    window.initial_window = fakehead::kHttp2Window;
    std::deque<std::shared_ptr<fakehead::Stream>> inFlight;
    size_t next = 0;
    auto send = [&] {
      vpb::ReadAtRequest r;
      r.set_file_handle(h);
      r.set_size(kReadAt);
      r.set_offset(static_cast<int64_t>(next));
      inFlight.push_back(tunnel->Call(kSvc + "ReadAt", r, window));
      next += kReadAt;
    };
    while (inFlight.size() < 2 && next < kFileSize) send();
    uint64_t total = 0;
    bool ok = true;
    while (ok && !inFlight.empty()) {
      auto s = std::move(inFlight.front());
      inFlight.pop_front();
      auto bytes = s->Recv(std::chrono::seconds(60));
      if (bytes && next < kFileSize) send();
      vpb::ReadResponse a;
      auto closed = s->WaitClosed(std::chrono::seconds(60));
      ok = bytes && a.ParseFromString(*bytes) && closed && closed->status.ok();
      if (!ok)
        std::fprintf(stderr, "ReadAt (two in flight): %s\n", bytes ? "no clean end" : bytes.error().Message().c_str());
      total += a.data().size();
    }
    for (auto& s : inFlight)
      IgnoreError(s->WaitClosed(std::chrono::seconds(60)),
                  "the benchmark measures the call; the tests check its outcome");
    return close(h) && ok ? total : 0;
  }
};

// The two folders with their 1 GiB source file, and a link serving each.
struct Folders {
  std::string dir;
  vfsz::VirtualFSPtr plainFS, cryptFS;
  std::unique_ptr<Served> plainLink, cryptLink;
  Folders() {
    const char* base = std::getenv("VORN_BENCH_DIR");
    dir = testsupport::MakeScratchDir("vorn-bench-fsvc", base && *base ? base : "/var/tmp");
    std::filesystem::create_directories(dir + "/plain");
    std::filesystem::create_directories(dir + "/crypt");
    auto perms = vfsz::NewPermissionChecker({{"/", vfsz::AllPermissions()}});
    plainFS = localfs::New({localfs::WithRoot(dir + "/plain"), localfs::WithPermissionChecker(perms)}).value();
    cryptFS = localfs::NewCryptFS("bench pass phrase",
                                  {localfs::WithRoot(dir + "/crypt"), localfs::WithPermissionChecker(perms)})
                  .value();
    if (diskWrite(host("/src.bin")) != kFileSize || vfsWrite(*cryptFS, "/src.bin") != kFileSize) std::abort();
    plainLink = std::make_unique<Served>(plainFS);
    cryptLink = std::make_unique<Served>(cryptFS);
  }
  ~Folders() {
    plainLink.reset();
    cryptLink.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string host(const std::string& path) const { return dir + "/plain" + path; }
};

Folders& folders() {
  static Folders f;
  return f;
}

std::map<std::string, double> figures;                  // median seconds per benchmark name
std::map<std::string, std::vector<double>> runFigures;  // the runs' seconds per benchmark name

// measure times op; a row that uses the folders has them made (1 GiB written per folder, two
// links started) before its first timed run, so no run of the first such row pays for that.
void measure(benchmark::State& state, const std::string& name, const std::function<uint64_t()>& op,
             bool usesFolders = true) {
  if (usesFolders) (void)folders();
  for (auto _ : state) {
    const double s = medianOf(op, state, &runFigures[name]);
    if (s <= 0) return;
    figures[name] = s;
    state.SetIterationTime(s);
    state.counters["MiB/s"] = mibps(s);
  }
}

// The bare tunnel: 1 GiB of 1 MiB messages from memory, and an upload the node only counts, with
// the same head-side loops as the file service's.
bench::TunnelSetup& bareTunnel() {
  static bench::TunnelSetup* t = new bench::TunnelSetup(std::make_shared<bench::PayloadVorn>());
  return *t;
}
void BM_BareTunnelStream(benchmark::State& s) {
  (void)bareTunnel();
  measure(
      s, "tunnel read", [] { return download(*bareTunnel().tunnel, ""); }, false);
}
void BM_BareTunnelUpload(benchmark::State& s) {
  (void)bareTunnel();
  measure(
      s, "tunnel write", [] { return upload(*bareTunnel().tunnel, ""); }, false);
}

void BM_DiskRead(benchmark::State& s) {
  measure(s, "disk read", [] { return diskRead(folders().host("/src.bin")); });
}
void BM_DiskWrite(benchmark::State& s) {
  measure(s, "disk write", [] { return diskWrite(folders().host("/disk.bin")); });
}
void BM_DiskPread8MiB(benchmark::State& s) {
  measure(s, "disk pread", [] { return diskPread(folders().host("/src.bin")); });
}
void BM_GrpcReadStream(benchmark::State& s) {
  measure(s, "grpc read", [] { return grpcReadStream(folders().host("/src.bin")); });
}
void BM_GrpcWriteStream(benchmark::State& s) {
  measure(s, "grpc write", [] { return grpcWriteStream(folders().host("/grpc.bin")); });
}
void BM_GrpcReadAt8MiB(benchmark::State& s) {
  measure(s, "grpc readat", [] { return grpcReadAt(folders().host("/src.bin")); });
}
void BM_CryptVFSRead(benchmark::State& s) {
  measure(s, "crypt vfs read", [] { return vfsRead(*folders().cryptFS, "/src.bin"); });
}
void BM_CryptVFSWrite(benchmark::State& s) {
  measure(s, "crypt vfs write", [] { return vfsWrite(*folders().cryptFS, "/vfs.bin"); });
}

// The file service; range(0) 1 serves the encrypted folder.
Served& link(benchmark::State& s) { return s.range(0) ? *folders().cryptLink : *folders().plainLink; }
std::string kind(benchmark::State& s) { return s.range(0) ? "crypt " : "plain "; }
void BM_ServiceReadStream(benchmark::State& s) {
  measure(s, kind(s) + "read", [&] { return link(s).readStream("/src.bin"); });
}
void BM_ServiceWriteStream(benchmark::State& s) {
  measure(s, kind(s) + "write", [&] { return link(s).writeStream("/up.bin"); });
}
void BM_ServiceReadAt8MiB(benchmark::State& s) {
  measure(s, kind(s) + "readat", [&] { return link(s).readAt("/src.bin"); });
}
void BM_ServiceReadAt8MiBTwoInFlight(benchmark::State& s) {
  measure(s, kind(s) + "readat x2", [&] { return link(s).readAtTwoInFlight("/src.bin"); });
}

#define ONE_RUN Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_BareTunnelStream)->ONE_RUN;
BENCHMARK(BM_BareTunnelUpload)->ONE_RUN;
BENCHMARK(BM_DiskRead)->ONE_RUN;
BENCHMARK(BM_DiskWrite)->ONE_RUN;
BENCHMARK(BM_DiskPread8MiB)->ONE_RUN;
BENCHMARK(BM_GrpcReadStream)->ONE_RUN;
BENCHMARK(BM_GrpcWriteStream)->ONE_RUN;
BENCHMARK(BM_GrpcReadAt8MiB)->ONE_RUN;
BENCHMARK(BM_CryptVFSRead)->ONE_RUN;
BENCHMARK(BM_CryptVFSWrite)->ONE_RUN;
BENCHMARK(BM_ServiceReadStream)->Arg(0)->Arg(1)->ONE_RUN;
BENCHMARK(BM_ServiceWriteStream)->Arg(0)->Arg(1)->ONE_RUN;
BENCHMARK(BM_ServiceReadAt8MiB)->Arg(0)->Arg(1)->ONE_RUN;
BENCHMARK(BM_ServiceReadAt8MiBTwoInFlight)->Arg(0)->Arg(1)->ONE_RUN;

// One summary line per file-service figure: MiB/s, then the baselines' MiB/s with the ratio
// baseline time / service time (1.00 = as fast as the baseline, 0.50 = half its speed).
void summary(const std::string& what, const std::string& grpc, const std::string& disk, const std::string& own,
             const std::string& tunnel) {
  auto it = figures.find(what);
  if (it == figures.end()) {
    std::printf("%-15s: not measured (see the errors above)\n", what.c_str());
    return;
  }
  const double s = it->second;
  std::string runs;
  for (double r : runFigures[what]) runs += (runs.empty() ? "" : " ") + std::to_string(static_cast<int>(mibps(r)));
  std::printf("%-15s: %5.0f MiB/s [%s]", what.c_str(), mibps(s), runs.c_str());
  // The ratio of the medians, then run i of the baseline against run i of the service.
  auto ratio = [&](const char* label, const std::string& base) {
    auto b = figures.find(base);
    if (b == figures.end()) return;
    std::string perRun;
    const auto& mine = runFigures[what];
    const auto& theirs = runFigures[base];
    for (size_t i = 0; i < mine.size() && i < theirs.size(); ++i)
      perRun += (perRun.empty() ? "" : " ") + Sprintf("%.2f", theirs[i] / mine[i]);
    std::printf("; %s %.0f MiB/s, ratio %.2f [%s]", label, mibps(b->second), b->second / s, perRun.c_str());
  };
  ratio("plain gRPC", grpc);
  ratio("local disk", disk);
  if (!own.empty()) ratio("encrypted folder directly", own);
  ratio("bare tunnel stream", tunnel);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  summary("plain read", "grpc read", "disk read", "", "tunnel read");
  summary("plain write", "grpc write", "disk write", "", "tunnel write");
  summary("plain readat", "grpc readat", "disk pread", "", "tunnel read");
  summary("crypt read", "grpc read", "disk read", "crypt vfs read", "tunnel read");
  summary("crypt write", "grpc write", "disk write", "crypt vfs write", "tunnel write");
  summary("crypt readat", "grpc readat", "disk pread", "", "tunnel read");
  summary("plain readat x2", "grpc readat", "disk pread", "", "tunnel read");
  summary("crypt readat x2", "grpc readat", "disk pread", "", "tunnel read");
  benchmark::Shutdown();
  return 0;
}
