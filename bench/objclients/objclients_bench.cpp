// objclients_bench.cpp — throughput of the object-store clients of scripts against curl moving the
// same bytes to the same peer in the same run.
//
// A 256 MiB file goes down and up through S3Client (s3rver; curl signs with --aws-sigv4 and an
// unsigned payload), AzureClient (azurite over HTTPS; curl with a container signature made for
// the run) and GCSClient (the GCS fake; curl with a token of the fake, a resumable upload of one
// chunk); S3 also moves a 20 MiB file, which takes the multipart path. Both sides read and write
// local files. Every figure is the best of two rounds; the summary gives MiB/s and the ratios
// (client rate over curl's: above 1, the client is faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "bench/common/rounds.h"
#include "cloud/azure.h"
#include "cloud/http.h"
#include "tests/servers/servers.h"
#include "tests/support/command.h"
#include "tests/support/temp_dir.h"
#include "zeltan/clients/azureclient/azure_client.h"
#include "zeltan/clients/gcsclient/gcs_client.h"
#include "zeltan/clients/s3client/s3_client.h"

namespace {

using namespace vorn;
namespace ts = testservers;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// The shift is done in size_t: 268435456 bytes here and 20971520 for the multipart file.
constexpr size_t kBig = size_t{256} << 20;
constexpr size_t kMultipart = size_t{20} << 20;
using benchutil::best;
using benchutil::mibps;
using benchutil::must;

// Only exit status 0 counts as success. The curl commands pass -f, which turns an HTTP error
// answer into a non-zero status, so a refused transfer is not timed as a good one. The message
// keeps the first 60 characters of the command.
void sh(const std::string& cmd) { must(std::system(cmd.c_str()) == 0, cmd.substr(0, 60)); }

// Repeats a 1 MiB pattern whose byte i is (i * 131 + 7) mod 256, starting 7, 138, 13. Whole chunks
// are written, so size should be a multiple of 1 MiB, as both callers' sizes are: 256 and 20
// chunks.
void writeFile(const std::string& path, size_t size) {
  std::string chunk(size_t{1} << 20, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
  std::ofstream out(path, std::ios::binary);
  for (size_t done = 0; done < size; done += chunk.size())
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
}

// Uploads read from up and downloads land in got. dir is declared first because the other two
// members are initialised from its path.
struct Files {
  testsupport::TempDir dir;
  std::string up, got;
  Files() : up(dir.path() + "/up"), got(dir.path() + "/got") {
    fs::create_directories(up);
    fs::create_directories(got);
    writeFile(up + "/big.bin", kBig);
    writeFile(up + "/mp.bin", kMultipart);
  }
};

// The run functions fill this and the summary joins the two sides by name, so the text before "
// client" and " curl" must be the same on both. A missing key reads as 0.
std::map<std::string, double> results;  // "<store> <direction> client|curl" → seconds

// Needs a connected client. Each upload comes before the download of the same file, which relies
// on the object being there. AlwaysOverwrite is set because later rounds meet files that already
// exist, and they have to move the bytes again.
template <class C>
void clientRuns(C& c, const std::string& store, const Files& f, bool multipart) {
  c.Options->UploadPolicy = c.Options->DownloadPolicy = clients::AlwaysOverwrite;
  results[store + " up client"] = best([&] { must(c.Upload(f.up + "/big.bin", "/"), store + " Upload"); });
  results[store + " down client"] = best([&] { must(c.Download("/big.bin", f.got), store + " Download"); });
  if (!multipart) return;
  results[store + " 20MiB up client"] = best([&] { must(c.Upload(f.up + "/mp.bin", "/"), store + " Upload"); });
  results[store + " 20MiB down client"] = best([&] { must(c.Download("/mp.bin", f.got), store + " Download"); });
}

// The server handle lives to the end of the function, past the last transfer. curl uses an object
// of its own, curl.bin, and leaves those of the client alone.
void s3Runs(const Files& f) {
  std::string why;
  auto s3 = ts::StartS3rver({"bench"}, &why);
  must(s3 != nullptr, "s3rver: " + why);
  s3client::S3Client c(nullptr);
  c.Configure("s3://bench?pathStyle=true&endpoint=" + s3->endpoint(),
              R"({"access_key":"S3RVER","access_secret":"S3RVER"})");
  must(c.Connect(), "S3Client.Connect");
  clientRuns(c, "s3", f, true);
  // With an unsigned payload the signature covers a fixed word in place of a hash of the body, so
  // curl need not hash the file first.
  const std::string curl =
      "curl -sf --aws-sigv4 aws:amz:us-east-1:s3 --user S3RVER:S3RVER "
      "-H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' ";
  const std::string url = s3->endpoint() + "/bench/curl.bin";
  // The first of each pair has to equal the key prefix used in clientRuns: "s3 20MiB" gives "s3
  // 20MiB up curl" beside "s3 20MiB up client". Both turns use the same object, so each uploads
  // before it downloads.
  for (const auto& [name, file] : {std::pair<std::string, std::string>{"s3", "big.bin"}, {"s3 20MiB", "mp.bin"}}) {
    results[name + " up curl"] = best([&] { sh(curl + "-o /dev/null -T " + f.up + "/" + file + " '" + url + "'"); });
    results[name + " down curl"] = best([&] { sh(curl + "-o " + f.got + "/curl.bin '" + url + "'"); });
  }
}

// The container is created through the cloud layer first, then the client connects to it, and curl
// comes last. The server's CA file is handed to all three, as each makes its own HTTPS
// connections.
void azureRuns(const Files& f) {
  std::string why;
  auto az = ts::StartAzurite(&why);
  must(az != nullptr, "azurite: " + why);
  // The account is part of the host name, so the URL path begins with the container.
  const std::string host = std::string(ts::AzuriteAccount) + "." + az->endpoint();
  cloud::Settings hs;
  hs.caBundle = az->caFile;
  auto raw = cloud::azure::ContainerClient::NewWithSharedKey("https://" + host + "/bench", ts::AzuriteAccount,
                                                             ts::AzuriteKey, cloud::SharedClient(hs));
  // CreateContainer gives an error that is empty on success, hence the negation; raw is tested
  // first so that a failed result is not dereferenced.
  must(raw && !(*raw)->CreateContainer(Background()), "create the container");
  azureclient::AzureClient c(nullptr);
  c.Configure("azblob://bench@" + host + "/", std::string(R"({"account_name":")") + ts::AzuriteAccount +
                                                  R"(","account_key":")" + ts::AzuriteKey + R"("})");
  c.SetCABundle(az->caFile);
  must(c.Connect(), "AzureClient.Connect");
  clientRuns(c, "azure", f, false);
  // One signature serves both directions, so it has to allow writing as well as reading. It is
  // made before the timed calls and has to outlast all the curl rounds; two hours leaves ample
  // room.
  auto sas = cloud::azure::ServiceSAS(ts::AzuriteAccount, ts::AzuriteKey, "bench", "", "racwd",
                                      Clock::now() + std::chrono::hours(2));
  must(sas.has_value(), "ServiceSAS");
  const std::string curl =
      "curl -sf --cacert " + az->caFile + " -H 'x-ms-version: " + std::string(cloud::azure::APIVersion) + "' ";
  const std::string url = "https://" + host + "/bench/curl.bin?" + *sas;
  // The service requires x-ms-blob-type when a blob is put in a single request, which is how curl
  // sends the whole file.
  results["azure up curl"] =
      best([&] { sh(curl + "-o /dev/null -H 'x-ms-blob-type: BlockBlob' -T " + f.up + "/big.bin '" + url + "'"); });
  results["azure down curl"] = best([&] { sh(curl + "-o " + f.got + "/curl.bin '" + url + "'"); });
}

// The client takes its credentials from a file in the fake's folder. SetEndpoint comes before
// Connect, so that the connection goes to the fake.
void gcsRuns(const Files& f) {
  std::string why;
  auto g = ts::StartGCSFake({"bench"}, &why);
  must(g != nullptr, "gcs fake: " + why);
  gcsclient::GCSClient c(nullptr);
  c.Configure("gcs://bench", R"({"credentials_file":")" + g->dir.path() + R"(/credentials.json"})");
  c.SetEndpoint(g->endpoint());
  must(c.Connect(), "GCSClient.Connect");
  clientRuns(c, "gcs", f, false);
  // Fetched once, outside the timed calls, and used for both the upload and the download.
  const std::string token = g->AccessToken();
  must(!token.empty(), "the fake's token");
  const std::string auth = "-H 'Authorization: Bearer " + token + "' ";
  // Every round opens its own session, and that POST is part of the measured time. The session's
  // address comes from the Location header; tr strips the carriage return that ends a header line,
  // which would otherwise become part of the URL.
  results["gcs up curl"] = best([&] {
    // One resumable session, then the whole file as its only chunk.
    std::string loc = testsupport::RunShell("curl -sf -D - -o /dev/null -X POST " + auth +
                                            "-H 'Content-Type: application/json' -d '{}' '" + g->endpoint() +
                                            "/upload/storage/v1/b/bench/o?uploadType=resumable&name=curl.bin' | " +
                                            "tr -d '\\r' | sed -n 's/^[Ll]ocation: //p'")
                          .line();
    must(!loc.empty(), "the upload session");
    // The last byte position is inclusive, so the header reads "bytes 0-268435455/268435456".
    sh("curl -sf -o /dev/null -T " + f.up + "/big.bin -H 'Content-Range: bytes 0-" + std::to_string(kBig - 1) + "/" +
       std::to_string(kBig) + "' '" + loc + "'");
  });
  // alt=media asks for the object's content; without it the answer would be its metadata.
  results["gcs down curl"] = best([&] {
    sh("curl -sf -o " + f.got + "/curl.bin " + auth + "'" + g->endpoint() +
       "/storage/v1/b/bench/o/curl.bin?alt=media'");
  });
}

// The iteration time spans everything, including writing the files and starting the servers. The
// useful figures are the counters, which row takes from results after the loop.
void BM_ObjectClients(benchmark::State& state) {
  for (auto _ : state) {
    auto t0 = Steady::now();
    Files f;
    // The stores run one after another, so their transfers do not compete for the disk and the
    // processor.
    s3Runs(f);
    azureRuns(f);
    gcsRuns(f);
    state.SetIterationTime(std::chrono::duration<double>(Steady::now() - t0).count());
  }
  // results holds seconds, so curl's time over the client's equals the client's rate over curl's.
  // For 256 MiB in 2 s against 3 s, that is 128.0 and 85.3 MiB/s, ratio 1.50.
  auto row = [&](const std::string& name, size_t bytes) {
    double c = results[name + " client"], b = results[name + " curl"];
    state.counters[name + " MiB/s"] = mibps(bytes, c);
    state.counters[name + " ratio"] = b / c;
    std::printf("%-18s client %8.1f MiB/s   curl %8.1f MiB/s   ratio %.2f\n", name.c_str(), mibps(bytes, c),
                mibps(bytes, b), b / c);
  };
  for (const char* n : {"s3 down", "s3 up", "azure down", "azure up", "gcs down", "gcs up"}) row(n, kBig);
  // These rows moved the smaller file, so they need its size for a correct rate.
  row("s3 20MiB down", kMultipart);
  row("s3 20MiB up", kMultipart);
}
// One iteration is enough because best already repeats each transfer.
BENCHMARK(BM_ObjectClients)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
