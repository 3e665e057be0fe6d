// vfslink_bench.cpp — a head moving 256 MiB through the link to a node whose VFS is an S3 bucket
// (s3rver) or an SFTP server (the tests' sshd), against the same transfer made directly to the
// same peer in the same run.
//
// Through the link the C++ fake head downloads with Open + ReadStream and uploads with OpenFile +
// WriteStream (1 MiB messages, sent as the node's receive window allows; head_side.h), each timed
// from the open to the close. Directly: curl signing with --aws-sigv4 (one GET, one PUT of the whole file) and
// `sftp -b` get and put of the same file with the user's key. For S3 uploads a third figure shows
// what the store itself charges for the back end's multipart form: curl sending the same requests
// the back end sends (create, 8 MiB parts with 3 in flight, complete); for S3 downloads, curl
// fetching the object as the back end does (8 MiB ranges, 3 at once).
//
// Every figure is the median of three rounds; the summary at the end prints MiB/s and the ratios
// (direct time / link time: 1.00 = as fast as the direct transfer).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "bench/fileservice/head_side.h"
#include "tests/fakehead/fake_head.h"
#include "tests/servers/servers.h"
#include "tests/support/temp_dir.h"
#include "utilz/url.h"
#include "vfsz/s3fs/s3_fs.h"
#include "vfsz/sftpfs/sftp_fs.h"
#include "vfsz/vfsz/perms.h"
#include "vorn-lib/proto/vorn.pb.h"
#include "vorn-lib/server/protocol_server.h"

namespace {

using namespace vorn;
namespace ts = testservers;
namespace vpb = ::com::quorvelle::vorn;
using Clock = std::chrono::steady_clock;

constexpr size_t kFileSize = size_t{256} << 20;
constexpr size_t kChunk = size_t{1} << 20;
constexpr int kRounds = 3;
constexpr auto kLong = std::chrono::seconds(120);

double mibps(double secs) { return static_cast<double>(kFileSize) / secs / (1 << 20); }

const std::string& chunkData() {
  static const std::string s = [] {
    std::string d(kChunk, '\0');
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(i * 131 + 7);
    return d;
  }();
  return s;
}

// fail ends the run: the peers stop with the process, the links are left as they are.
[[noreturn]] void fail(const std::string& what);

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) fail("failed: " + cmd);
}

// ---- the head's side of the link ----

// A link serving one VFS to its own fake head.
struct Served : bench::LinkToHead {
  using LinkToHead::LinkToHead;

  std::string open(const std::string& path, bool write) {
    auto h = OpenHandle(path, write, kLong);
    if (!h) fail("open " + path + ": " + h.error().Message());
    return *h;
  }
  void close(const std::string& h) {
    if (Error err = CloseHandle(h, kLong)) fail("close: " + err.Message());
  }

  // download reads the file with one ReadStream; upload writes it with one WriteStream, whose
  // close waits for the back end to store the file.
  void download(const std::string& path) {
    const std::string h = open(path, false);
    const uint64_t n = bench::DownloadStream(*tunnel, h);
    if (n != kFileSize) fail(Sprintf("ReadStream of %s ended after %d bytes", path, n));
    close(h);
  }
  void upload(const std::string& path) {
    const std::string h = open(path, true);
    if (bench::UploadStream(*tunnel, h, chunkData(), kFileSize) != kFileSize)
      fail("WriteStream of " + path + " did not store the whole file");
    close(h);
  }
};

// ---- the peers, the VFSs over them and the direct clients ----

struct Peers {
  testsupport::TempDir tmp;
  std::string file;       // kFileSize bytes for curl and sftp to send
  std::string parts;      // the same file cut into 8 MiB parts (multipart baseline)
  std::string multipart;  // the script sending them
  std::string ranged;     // the script fetching an object in 8 MiB ranges
  std::unique_ptr<ts::S3rver> s3;
  std::unique_ptr<ts::Sshd> sshd;
  std::unique_ptr<Served> s3Link, sftpLink;

  Peers() {
    std::string why;
    s3 = ts::StartS3rver({"bench"}, &why);
    if (!s3) quit("s3rver: " + why);
    sshd = ts::StartSshd(&why);
    if (!sshd) quit("sshd: " + why);
    file = tmp.path() + "/data.bin";
    {
      std::ofstream out(file, std::ios::binary);
      for (size_t done = 0; done < kFileSize; done += kChunk)
        out.write(chunkData().data(), static_cast<std::streamsize>(kChunk));
    }
    ::chmod(tmp.path().c_str(), 0755);
    ::chmod(file.c_str(), 0644);
    parts = tmp.path() + "/parts";
    std::filesystem::create_directories(parts);
    if (std::system(("split -b 8M -d -a 4 " + file + " " + parts + "/p.").c_str()) != 0) quit("split failed");
    multipart = tmp.path() + "/multipart.sh";
    std::ofstream(multipart) << R"(#!/bin/bash
# multipart.sh PARTS URL: create a multipart upload, send the parts 3 at a time, complete it.
set -e
P=$1; U=$2
B=(curl -sf --aws-sigv4 aws:amz:us-east-1:s3 --user S3RVER:S3RVER -H x-amz-content-sha256:UNSIGNED-PAYLOAD)
id=$("${B[@]}" -X POST "$U?uploads" | sed -n 's:.*<UploadId>\(.*\)</UploadId>.*:\1:p')
[ -n "$id" ]
rm -f "$P"/h.*
ls "$P" | grep '^p\.' | nl -v1 -w1 -s' ' | xargs -P3 -n2 sh -c \
  "curl -sf --aws-sigv4 aws:amz:us-east-1:s3 --user S3RVER:S3RVER -H x-amz-content-sha256:UNSIGNED-PAYLOAD -o /dev/null -D '$P/h.'\$0 -T '$P/'\$1 '$U?partNumber='\$0'&uploadId=$id'"
x="<CompleteMultipartUpload>"
for h in $(ls "$P" | grep '^h\.' | sort -t. -k2 -n); do
  e=$(tr -d '\r' < "$P/$h" | sed -n 's/^[Ee][Tt][Aa][Gg]: //p')
  x="$x<Part><PartNumber>${h#h.}</PartNumber><ETag>$e</ETag></Part>"
done
"${B[@]}" -o /dev/null -X POST -d "$x</CompleteMultipartUpload>" "$U?uploadId=$id"
)";

    ranged = tmp.path() + "/ranged.sh";
    std::ofstream(ranged) << R"(#!/bin/bash
# ranged.sh URL SIZE: fetch the object in 8 MiB ranges, 3 at a time.
set -e
U=$1; S=$2; P=$((8 << 20))
seq 0 $(( (S + P - 1) / P - 1 )) | xargs -P3 -I{} sh -c \
  "curl -sf --aws-sigv4 aws:amz:us-east-1:s3 --user S3RVER:S3RVER -H x-amz-content-sha256:UNSIGNED-PAYLOAD -o /dev/null \
   -r \$(( {} * $P ))-\$(( ({} + 1) * $P - 1 )) '$U'"
)";

    auto perms = vfsz::NewPermissionChecker({{"/", vfsz::AllPermissions()}});
    auto s3fs =
        s3fs::New({s3fs::WithPermissionChecker(perms), s3fs::WithAccessKey("S3RVER"), s3fs::WithAccessSecret("S3RVER"),
                   s3fs::WithEndpoint(s3->endpoint()), s3fs::WithLegacyPathStyle(true), s3fs::WithURL("s3://bench")});
    if (!s3fs) quit("s3fs: " + s3fs.error().Message());
    auto sftp = sftpfs::New({sftpfs::WithPermissionChecker(perms), sftpfs::WithPassword(sshd->password),
                             sftpfs::WithURL(Sprintf("sftp://%s@127.0.0.1:%d%s?hostKeyFingerprint=%s", sshd->user,
                                                     sshd->port, sshd->root, utilz::URIEscape(sshd->hostKeySHA256)))});
    if (!sftp) quit("sftpfs: " + sftp.error().Message());
    s3Link = std::make_unique<Served>(*s3fs);
    sftpLink = std::make_unique<Served>(*sftp);
  }
  // quit ends a run whose set-up failed, stopping what it started already.
  [[noreturn]] void quit(const std::string& why) {
    s3.reset();
    sshd.reset();
    std::error_code ec;
    std::filesystem::remove_all(tmp.path(), ec);
    fail(why);
  }
  ~Peers() {
    s3Link.reset();
    sftpLink.reset();
  }

  std::string s3URL(const std::string& key) const { return s3->endpoint() + "/bench/" + key; }
  std::string curl() const {
    return "curl -sf -o /dev/null --aws-sigv4 aws:amz:us-east-1:s3 --user S3RVER:S3RVER "
           "-H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' ";
  }
  // One OpenSSH client run of a batch command ("put a b" or "get a b").
  void openssh(const std::string& command) const {
    const std::string batch = sshd->file("batch");
    std::ofstream(batch) << command << "\n";
    run(
        Sprintf("sftp -q -b %s -i %s -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes "
                "-P %d %s@127.0.0.1 >/dev/null 2>&1",
                batch, sshd->file("user_ed25519"), sshd->port, sshd->user));
  }
};

std::unique_ptr<Peers> thePeers;  // stopped (servers and folders) at the end of main or at exit

void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  if (thePeers) {
    (void)thePeers->s3Link.release();
    (void)thePeers->sftpLink.release();
  }
  std::exit(1);
}

Peers& peers() {
  if (!thePeers) thePeers = std::make_unique<Peers>();
  return *thePeers;
}

// ---- rounds ----

std::map<std::string, std::vector<double>> figures;  // seconds of every round, per figure

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void measure(benchmark::State& state, const std::string& name, const std::function<void()>& op) {
  for (auto _ : state) {
    std::vector<double> secs;
    for (int i = 0; i < kRounds; ++i) {
      ::sync();
      auto t0 = Clock::now();
      op();
      secs.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    figures[name] = secs;
    state.SetIterationTime(median(secs));
    state.counters["MiB/s"] = mibps(median(secs));
  }
}

void BM_S3CurlPut(benchmark::State& s) {
  Peers& p = peers();
  measure(s, "s3 up direct", [&] { run(p.curl() + "-T " + p.file + " '" + p.s3URL("src.bin") + "'"); });
}
void BM_S3CurlMultipart(benchmark::State& s) {
  Peers& p = peers();
  measure(s, "s3 up direct multipart", [&] { run("bash " + p.multipart + " " + p.parts + " " + p.s3URL("mp.bin")); });
}
void BM_S3CurlGet(benchmark::State& s) {
  Peers& p = peers();
  measure(s, "s3 down direct", [&] { run(p.curl() + "'" + p.s3URL("src.bin") + "'"); });
}
void BM_S3CurlRanged(benchmark::State& s) {
  Peers& p = peers();
  measure(s, "s3 down direct ranged",
          [&] { run("bash " + p.ranged + " '" + p.s3URL("src.bin") + "' " + std::to_string(kFileSize)); });
}
void BM_S3LinkUpload(benchmark::State& s) {
  measure(s, "s3 up link", [] { peers().s3Link->upload("/up.bin"); });
}
void BM_S3LinkDownload(benchmark::State& s) {
  measure(s, "s3 down link", [] { peers().s3Link->download("/src.bin"); });
}
void BM_SftpPut(benchmark::State& s) {
  Peers& p = peers();
  measure(s, "sftp up direct", [&] { p.openssh("put " + p.file + " " + p.sshd->root + "/src.bin"); });
}
void BM_SftpGet(benchmark::State& s) {
  Peers& p = peers();
  measure(s, "sftp down direct", [&] { p.openssh("get " + p.sshd->root + "/src.bin /dev/null"); });
}
void BM_SftpLinkUpload(benchmark::State& s) {
  measure(s, "sftp up link", [] { peers().sftpLink->upload("/up.bin"); });
}
void BM_SftpLinkDownload(benchmark::State& s) {
  measure(s, "sftp down link", [] { peers().sftpLink->download("/src.bin"); });
}

// The direct uploads come first: they store the source files of the downloads.
#define ONE_RUN Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_S3CurlPut)->ONE_RUN;
BENCHMARK(BM_S3CurlMultipart)->ONE_RUN;
BENCHMARK(BM_S3CurlGet)->ONE_RUN;
BENCHMARK(BM_S3CurlRanged)->ONE_RUN;
BENCHMARK(BM_S3LinkUpload)->ONE_RUN;
BENCHMARK(BM_S3LinkDownload)->ONE_RUN;
BENCHMARK(BM_SftpPut)->ONE_RUN;
BENCHMARK(BM_SftpGet)->ONE_RUN;
BENCHMARK(BM_SftpLinkUpload)->ONE_RUN;
BENCHMARK(BM_SftpLinkDownload)->ONE_RUN;

// One line per link figure: its rounds and median MiB/s, then each baseline's median MiB/s with
// the ratio baseline time / link time.
void summary(const std::string& what, const std::vector<std::string>& bases) {
  auto it = figures.find(what);
  if (it == figures.end()) return;
  std::printf("%-14s:", what.c_str());
  for (double s : it->second) std::printf(" %.0f", mibps(s));
  const double m = median(it->second);
  std::printf(" MiB/s, median %.0f", mibps(m));
  for (const auto& b : bases)
    if (auto f = figures.find(b); f != figures.end())
      std::printf("; %s %.0f MiB/s, ratio %.2f", b.c_str(), mibps(median(f->second)), median(f->second) / m);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  summary("s3 down link", {"s3 down direct", "s3 down direct ranged"});
  summary("s3 up link", {"s3 up direct", "s3 up direct multipart"});
  summary("sftp down link", {"sftp down direct"});
  summary("sftp up link", {"sftp up direct"});
  thePeers.reset();
  benchmark::Shutdown();
  return 0;
}
