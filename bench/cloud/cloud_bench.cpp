// cloud_bench.cpp — 256 MiB through the Azure, GCS and S3 back ends against curl moving the same
// bytes to the same peer in the same run.
//
// The peers are those of the tests (azurite over HTTPS, the GCS fake over HTTP on loopback). Azure
// runs with a container signature made for the run (the back end and curl both use it); GCS with
// a token of the fake for curl and the service-account flow for the back end; S3 runs on s3rver,
// curl signing with --aws-sigv4 and an unsigned payload. Each benchmark
// reports MiB/s and its ratio to curl's rate for the same direction.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "cloud/util.h"
#include "tests/servers/servers.h"
#include "tests/support/command.h"
#include "tests/support/temp_dir.h"
#include "utilz/base64.h"
#include "utilz/url.h"
#include "vfsz/azurefs/azure_fs_impl.h"
#include "vfsz/gcsfs/gcs_fs.h"
#include "vfsz/s3fs/s3_fs.h"
#include "vfsz/vfsz/helpers.h"

namespace {

using namespace vorn;
namespace ts = testservers;
using Clock = std::chrono::steady_clock;

// 268,435,456 bytes. It must stay a multiple of kChunk, because the loops that write the file and
// the upload advance by whole chunks and would otherwise overshoot.
constexpr size_t kSize = size_t{256} << 20;
constexpr size_t kChunk = size_t{1} << 20;

// Servers, scratch directory and the curl credentials shared by all benchmarks. A server that did
// not start is a null handle. The sas and gcsToken strings stay empty until azureFS() and gcsFS()
// fill them, so those must run before curlRate() for the same service.
struct Peers {
  std::unique_ptr<ts::Azurite> az;
  std::unique_ptr<ts::GCSFake> gcs;
  std::unique_ptr<ts::S3rver> s3;
  testsupport::TempDir tmp;
  std::string file;  // kSize bytes for curl
  std::string sas;
  std::string gcsToken;
  std::map<std::string, double> curlRate;  // "azure-up", ... bytes per second
};

std::unique_ptr<Peers> thePeers;  // stopped at the end of main

// The first call starts all three servers and writes curl's input file, whichever benchmarks were
// selected. Later calls return the same object through a plain pointer, so nothing may call this
// once main has reset thePeers.
Peers& peers() {
  static Peers* p = [] {
    thePeers = std::make_unique<Peers>();
    Peers* p = thePeers.get();
    std::string why;
    p->az = ts::StartAzurite(&why);
    // A failed start is reported but does not end the run: the file system getter for this peer
    // then returns null and its benchmarks are skipped, while the others go on.
    if (!p->az) std::fprintf(stderr, "azurite: %s\n", why.c_str());
    p->gcs = ts::StartGCSFake({"bench"}, &why);
    if (!p->gcs) std::fprintf(stderr, "gcs fake: %s\n", why.c_str());
    p->s3 = ts::StartS3rver({"bench"}, &why);
    if (!p->s3) std::fprintf(stderr, "s3rver: %s\n", why.c_str());
    p->file = p->tmp.path() + "/data.bin";
    std::string chunk(kChunk, '\0');
    // The same formula fills the chunk in upload(), so curl and the back ends send identical
    // bytes. The values run 7, 138, 13 and so on, modulo 256.
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    // The stream is local to the lambda, so it is flushed and closed before peers() returns and
    // curl can read the file.
    std::ofstream out(p->file, std::ios::binary);
    for (size_t done = 0; done < kSize; done += kChunk) out.write(chunk.data(), chunk.size());
    return p;
  }();
  return *p;
}

// A container signature (read, add, create, write, delete, list) valid for a day.
std::string containerSAS(const std::string& container) {
  const std::string perms = "racwdl", start = "2020-01-01T00:00:00Z", expiry = "2099-01-01T00:00:00Z";
  const std::string version = "2021-12-02";
  // The text that is signed has one field per line in a fixed order. The empty lines stand for
  // optional fields left unset and must remain, as the service rebuilds the same text to verify
  // the signature. Permissions, times, protocol and version must match the query string returned
  // below.
  std::string sts = perms + "\n" + start + "\n" + expiry + "\n/blob/" + ts::AzuriteAccount + "/" + container +
                    "\n\n\nhttps\n" + version + "\nc\n\n\n\n\n\n\n";
  std::string sig = utilz::Base64Encode(cloud::HMACSHA256(*utilz::Base64Decode(ts::AzuriteKey), sts));
  // The signature is Base64 and may hold '+', '/' and '=', which have to be escaped in a query
  // string; the colons in the times are escaped too.
  return "sv=" + version + "&sr=c&sp=" + perms + "&st=" + utilz::URIEscape(start) + "&se=" + utilz::URIEscape(expiry) +
         "&spr=https&sig=" + utilz::URIEscape(sig);
}

// Runs a shell command and gives its wall time in seconds (negative when it failed).
double timed(const std::string& cmd) {
  // Wall time covers starting the shell and curl as well as the transfer. The negative result lets
  // curlRate() tell a failed command from a very fast one.
  auto t0 = Clock::now();
  int rc = std::system(cmd.c_str());
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return rc == 0 ? s : -1;
}

// Needs two clients: one with the account key to create the container, since a container signature
// does not permit that, and one with the signature, which is the client measured. The result is
// built once and kept, so a failure is kept as null too.
vfsz::VirtualFSPtr azureFS() {
  Peers& p = peers();
  if (!p.az) return nullptr;
  static vfsz::VirtualFSPtr fs = [&]() -> vfsz::VirtualFSPtr {
    auto pc = vfsz::NewPermissionChecker({{"/", vfsz::AllPermissions()}});
    auto keyed = azurefs::New({azurefs::WithPermissionChecker(pc), azurefs::WithAccountName(ts::AzuriteAccount),
                               azurefs::WithAccountKey(ts::AzuriteKey), azurefs::WithContainerName("bench"),
                               azurefs::WithEndpoint(p.az->endpoint()), azurefs::WithCABundle(p.az->caFile)});
    if (!keyed) return nullptr;
    // The cast reaches the client inside the back end, because the call to create a container is
    // made on that and not on the file system interface.
    IgnoreError(static_cast<azurefs::azureFS*>(keyed->get())->azClient->CreateContainer(Background()),
                "the container may exist from an earlier run; the benchmark needs it either way");
    // Stored in the shared state so that curl signs its requests with the very signature the back
    // end uses.
    p.sas = containerSAS("bench");
    auto fs = azurefs::New({azurefs::WithPermissionChecker(pc), azurefs::WithAccountName(ts::AzuriteAccount),
                            azurefs::WithSASToken(p.sas), azurefs::WithContainerName("bench"),
                            azurefs::WithEndpoint(p.az->endpoint()), azurefs::WithCABundle(p.az->caFile),
                            azurefs::WithUploadConcurrency(4)});
    return fs ? *fs : nullptr;
  }();
  return fs;
}

// Besides building the back end, this fetches the bearer token that curlRate() needs for the gcs
// names. The script exchanges a signed JWT, valid for 3600 s, at the token_uri of the fake's
// credentials file and prints the token as a single line.
vfsz::VirtualFSPtr gcsFS() {
  Peers& p = peers();
  if (!p.gcs) return nullptr;
  static vfsz::VirtualFSPtr fs = [&]() -> vfsz::VirtualFSPtr {
    auto pc = vfsz::NewPermissionChecker({{"/", vfsz::AllPermissions()}});
    auto fs = gcsfs::New({gcsfs::WithPermissionChecker(pc), gcsfs::WithBucketName("bench"),
                          gcsfs::WithCredentialsJSON(p.gcs->credentialsJSON),
                          gcsfs::WithEndpointOverride(p.gcs->endpoint())});
    // A token for curl, through the same assertion flow (signed here by Python's cryptography).
    p.gcsToken = testsupport::RunShell(
                     "/usr/bin/python3 -c 'import json,time,base64,urllib.request,urllib.parse\n"
                     "from cryptography.hazmat.primitives import hashes, serialization\n"
                     "from cryptography.hazmat.primitives.asymmetric import padding\n"
                     "c=json.load(open(\"" +
                     p.gcs->dir.path() +
                     "/credentials.json\"))\n"
                     "b=lambda d: base64.urlsafe_b64encode(d).rstrip(b\"=\").decode()\n"
                     "h=b(b\"{\\\"alg\\\":\\\"RS256\\\",\\\"typ\\\":\\\"JWT\\\"}\")\n"
                     "n=int(time.time()); "
                     "cl=b(json.dumps({\"iss\":c[\"client_email\"],\"aud\":c[\"token_uri\"],\"iat\":n,\"exp\":n+3600})."
                     "encode())\n"
                     "k=serialization.load_pem_private_key(c[\"private_key\"].encode(),None)\n"
                     "s=b(k.sign((h+\".\"+cl).encode(),padding.PKCS1v15(),hashes.SHA256()))\n"
                     "d=urllib.parse.urlencode({\"grant_type\":\"urn:ietf:params:oauth:grant-type:jwt-bearer\","
                     "\"assertion\":h+\"."
                     "\"+cl+\".\"+s}).encode()\n"
                     "print(json.load(urllib.request.urlopen(c[\"token_uri\"],d))[\"access_token\"])'")
                     .line();
    return fs ? *fs : nullptr;
  }();
  return fs;
}

// The key pair is the one curl passes with --user. Path style puts the bucket into the path,
// matching the /bench/curl.bin address used for curl.
vfsz::VirtualFSPtr s3FS() {
  Peers& p = peers();
  if (!p.s3) return nullptr;
  static vfsz::VirtualFSPtr fs = [&]() -> vfsz::VirtualFSPtr {
    auto pc = vfsz::NewPermissionChecker({{"/", vfsz::AllPermissions()}});
    auto fs =
        s3fs::New({s3fs::WithPermissionChecker(pc), s3fs::WithAccessKey("S3RVER"), s3fs::WithAccessSecret("S3RVER"),
                   s3fs::WithEndpoint(p.s3->endpoint()), s3fs::WithLegacyPathStyle(true), s3fs::WithURL("s3://bench")});
    return fs ? *fs : nullptr;
  }();
  return fs;
}

// Measures curl once per name and keeps the rate, so repeated runs of a benchmark compare against
// the same baseline. The prefix picks the service, and anything that is neither s3 nor azure is
// treated as gcs. The "-down" names fetch the curl.bin object that the matching "-up" name stored,
// so the upload has to come first.
double curlRate(const std::string& name) {
  Peers& p = peers();
  auto it = p.curlRate.find(name);
  if (it != p.curlRate.end()) return it->second;
  double secs = -1;
  if (name.starts_with("s3")) {
    // With -f curl exits with an error on an HTTP failure status, which timed() turns into a
    // negative time; without it an error page would count as a transfer.
    const std::string base =
        "curl -sf -o /dev/null --aws-sigv4 aws:amz:us-east-1:s3 --user S3RVER:S3RVER "
        "-H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' ";
    const std::string url = p.s3->endpoint() + "/bench/curl.bin";
    // The -T option makes curl send the file with PUT; without it the same command is a GET.
    secs = timed(base + (name == "s3-up" ? "-T " + p.file + " " : std::string()) + "'" + url + "'");
  } else if (name.starts_with("azure")) {
    // The account name becomes part of the host, so the endpoint must be a bare host and port
    // here. The S3 and GCS endpoints are used as they stand.
    const std::string url =
        "https://" + std::string(ts::AzuriteAccount) + "." + p.az->endpoint() + "/bench/curl.bin?" + p.sas;
    const std::string base = "curl -sf -o /dev/null --cacert " + p.az->caFile + " ";
    if (name == "azure-up")
      secs =
          timed(base + "-T " + p.file + " -H 'x-ms-blob-type: BlockBlob' -H 'x-ms-version: 2021-12-02' '" + url + "'");
    else
      secs = timed(base + "-H 'x-ms-version: 2021-12-02' '" + url + "'");
  } else {
    const std::string auth = "-H 'Authorization: Bearer " + p.gcsToken + "' ";
    if (name == "gcs-up") {
      // A resumable upload takes two requests: the POST opens a session and answers with its
      // address in the Location header, which is cut out of the dumped headers after the carriage
      // returns are removed. Only the PUT that follows is timed.
      std::string loc = testsupport::RunShell("curl -sf -D - -o /dev/null -X POST " + auth +
                                              "-H 'Content-Type: application/json' -d '{}' '" + p.gcs->endpoint() +
                                              "/upload/storage/v1/b/bench/o?uploadType=resumable&name=curl.bin' | " +
                                              "tr -d '\\r' | sed -n 's/^[Ll]ocation: //p'")
                            .line();
      // The range is inclusive, so its end is one less than the size: bytes 0-268435455/268435456
      // declares the whole object in one request.
      secs = timed("curl -sf -o /dev/null -T " + p.file + " -H 'Content-Range: bytes 0-" + std::to_string(kSize - 1) +
                   "/" + std::to_string(kSize) + "' '" + loc + "'");
    } else {
      secs = timed("curl -sf -o /dev/null " + auth + "'" + p.gcs->endpoint() +
                   "/storage/v1/b/bench/o/curl.bin?alt=media'");
    }
  }
  // A failed command is kept as rate 0, which report() shows as ratio 0.
  double rate = secs > 0 ? static_cast<double>(kSize) / secs : 0;
  p.curlRate[name] = rate;
  return rate;
}

// Called after the timed loop, so a curl transfer started here does not count towards the
// benchmark's own time. A ratio above 1 means that the back end was faster: 256 MiB in 2 s is 128
// MiB/s, and against 160 MiB/s for curl gives 0.8.
void report(benchmark::State& state, double bytesPerSec, const std::string& curlName) {
  double base = curlRate(curlName);
  state.counters["MiB/s"] = bytesPerSec / (1 << 20);
  state.counters["curl_MiB/s"] = base / (1 << 20);
  state.counters["ratio"] = base > 0 ? bytesPerSec / base : 0;
}

// Leaves /ours.bin behind, which download() reads. The file system getter has already run as the
// argument fs, so the credentials curl needs are in place when report() is reached.
void upload(benchmark::State& state, vfsz::VirtualFSPtr fs, const std::string& curlName) {
  if (!fs) {
    state.SkipWithError("peer unavailable");
    return;
  }
  std::string chunk(kChunk, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
  double rate = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto f = fs->OpenFile(Background(), "/ours.bin", vfsz::OpenCopyTarget);
    if (!f) {
      state.SkipWithError(f.error().Message().c_str());
      return;
    }
    for (size_t done = 0; done < kSize; done += kChunk)
      IgnoreError((*f)->Write(chunk), "the benchmark measures the call; the tests check its outcome");
    // Close belongs to the measured time, and its error skips the benchmark, so no rate is
    // reported for an upload that could not be finished.
    if (Error e = (*f)->Close()) {
      state.SkipWithError(e.Message().c_str());
      return;
    }
    rate = static_cast<double>(kSize) / std::chrono::duration<double>(Clock::now() - t0).count();
  }
  report(state, rate, curlName);
}

// Expects the /ours.bin object stored by upload() through the same back end.
void download(benchmark::State& state, vfsz::VirtualFSPtr fs, const std::string& curlName) {
  if (!fs) {
    state.SkipWithError("peer unavailable");
    return;
  }
  double rate = 0;
  std::string buf(kChunk, '\0');
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto f = fs->Open(Background(), "/ours.bin", 0);
    if (!f) {
      state.SkipWithError(f.error().Message().c_str());
      return;
    }
    int64_t total = 0;
    for (;;) {
      auto r = (*f)->Read(buf);
      // Bytes are added before the error is looked at, so data delivered together with the end of
      // the file still counts.
      total += r.n;
      // The end of the file and a real failure both leave the loop here; the size check below is
      // what tells them apart.
      if (r.err) break;
    }
    IgnoreError((*f)->Close(), "the benchmark measures the call; the tests check its outcome");
    if (total != static_cast<int64_t>(kSize)) {
      state.SkipWithError("short download");
      return;
    }
    rate = static_cast<double>(kSize) / std::chrono::duration<double>(Clock::now() - t0).count();
  }
  report(state, rate, curlName);
}

void BM_AzureUpload(benchmark::State& s) { upload(s, azureFS(), "azure-up"); }
void BM_AzureDownload(benchmark::State& s) { download(s, azureFS(), "azure-down"); }
void BM_GCSUpload(benchmark::State& s) { upload(s, gcsFS(), "gcs-up"); }
void BM_GCSDownload(benchmark::State& s) { download(s, gcsFS(), "gcs-down"); }
void BM_S3Upload(benchmark::State& s) { upload(s, s3FS(), "s3-up"); }
void BM_S3Download(benchmark::State& s) { download(s, s3FS(), "s3-down"); }

// Registration order is run order, so each upload precedes the download that depends on its
// objects. Real time is used because much of a transfer is waiting for the peer, which the CPU
// time of this thread would not show.
BENCHMARK(BM_AzureUpload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AzureDownload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GCSUpload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GCSDownload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S3Upload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S3Download)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  thePeers.reset();  // the peers' servers and folders go with their handles
  benchmark::Shutdown();
  return 0;
}
