// clients_bench.cpp — throughput of the script file clients against the command-line clients on
// the same servers in the same run, and of the AES-256-GCM file format against bare OpenSSL.
//
// A 256 MiB file goes down and up: SftpClient against OpenSSH's `sftp -b` on one loopback sshd;
// FtpsClient in plain text and with explicit TLS against curl on loopback vsftpd servers.
// AES256GCMEncrypt of 64 MiB (its 200,000-round key derivation included) runs against one
// EVP AES-256-GCM pass over the same bytes. Every figure is the best of two rounds; the summary
// gives MiB/s and the ratios (above 1: faster than the baseline).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "base/format.h"
#include "bench/common/rounds.h"
#include "tests/servers/servers.h"
#include "utilz/base64.h"
#include "zeltan/clients/ftpsclient/ftps_client.h"
#include "zeltan/clients/otfe/otfe.h"
#include "zeltan/clients/sftpclient/sftp_client.h"

namespace {

using namespace vorn;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr size_t kFileSize = size_t{256} << 20;
// The baseline in aesRuns passes this size to EVP_EncryptUpdate as an int, so it has to stay below
// 2 GiB.
constexpr size_t kAESSize = size_t{64} << 20;
using benchutil::best;
using benchutil::mibps;
using benchutil::must;

// Writes whole 1 MiB chunks, so a size that is no multiple of 1 MiB is rounded up: 2.5 MiB would
// give a 3 MiB file. The bytes follow i * 131 + 7 modulo 256 (7, 138, 13, ...).
void writeFile(const std::string& path, size_t size) {
  std::string chunk(size_t{1} << 20, '\0');
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
  std::ofstream out(path, std::ios::binary);
  for (size_t done = 0; done < size; done += chunk.size())
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
}

// Keys are a row name plus " client" or " baseline", and "pbkdf2" alone. BM_FileClients builds the
// same strings to read them back; operator[] turns a misspelled key into 0 seconds instead of
// failing.
std::map<std::string, double> results;  // name → seconds

void sftpRuns() {
  std::string why;
  auto sshd = testservers::StartSshd(&why);
  must(sshd != nullptr, ("sshd: " + why).c_str());
  const std::string local = sshd->file("local"), got = sshd->file("got");
  fs::create_directories(local);
  fs::create_directories(got);
  writeFile(local + "/big.bin", kFileSize);
  // The key line has the form "type base64 comment", and the fingerprint is taken over the decoded
  // middle field. For "ssh-ed25519 AAAA host", a is 11 and b is 16, so substr(12, 4) gives "AAAA".
  // Without a comment b is npos, and substr stops at the end of the line.
  std::string line = sshd->hostKeyPub;
  size_t a = line.find(' '), b = line.find(' ', a + 1);
  std::string blob = utilz::Base64Decode(line.substr(a + 1, b - a - 1)).value_or("");
  sftpclient::SftpClient c(nullptr);
  c.Host = "127.0.0.1:" + std::to_string(sshd->port);
  c.User = sshd->user;
  c.Pass = sshd->password;
  c.HostKeySHA256 = sftpclient::FingerprintSHA256(blob);
  must(c.Connect(), "SftpClient.Connect");
  // The rounds of one figure transfer to the same target, so from the second round on the file is
  // already there and has to be overwritten for the bytes to move again.
  c.Options->UploadPolicy = c.Options->DownloadPolicy = clients::AlwaysOverwrite;
  results["sftp up client"] = best([&] { must(c.Upload(local + "/big.bin", sshd->root), "SftpClient.Upload"); });
  // Fetches the file that the upload above left under the server's root, so the upload has to run
  // first.
  results["sftp down client"] = best([&] { must(c.Download(sshd->root + "/big.bin", got), "SftpClient.Download"); });
  // Runs one sftp command per call. The temporary ofstream is destroyed at the end of its
  // statement, which flushes the batch file before sftp opens it. Process start and login fall
  // inside the timed round here, while SftpClient connected before its timing began.
  auto openssh = [&](const std::string& cmd) {
    std::ofstream(sshd->file("batch")) << cmd << "\n";
    // With BatchMode sftp can't stop at a password prompt, so the login rests on the key file.
    // With -b a failed put or get ends in a nonzero exit status, which must then catches.
    must(std::system(Sprintf("sftp -q -b %s -i %s -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                             "-o BatchMode=yes -P %d %s@127.0.0.1 >/dev/null 2>&1",
                             sshd->file("batch"), sshd->file("user_ed25519"), sshd->port, sshd->user)
                         .c_str()) == 0,
         "sftp -b");
  };
  results["sftp up baseline"] = best([&] { openssh("put " + local + "/big.bin " + sshd->root + "/ossh.bin"); });
  results["sftp down baseline"] = best([&] { openssh("get " + sshd->root + "/ossh.bin " + got + "/ossh.bin"); });
  c.Close();
}

// kind selects the server and the TLS mode and is also part of the result names, so it has to
// match the "ftp plain" and "ftp explicit" rows printed at the end.
void ftpRuns(const std::string& kind) {
  std::string why;
  auto srv = testservers::StartFtpServer(kind, &why);
  must(srv != nullptr, ("vsftpd: " + why).c_str());
  const std::string local = srv->dir.path() + "/local", got = srv->dir.path() + "/got";
  fs::create_directories(local);
  fs::create_directories(got);
  writeFile(local + "/big.bin", kFileSize);
  // OpenSSL looks up this variable when it loads its default CA locations, so it is set before
  // Connect. curl gets the same CA by --cacert instead.
  if (!srv->caFile.empty()) ::setenv("SSL_CERT_FILE", srv->caFile.c_str(), 1);
  ftpsclient::FtpsClient c(nullptr);
  c.Host = "127.0.0.1:" + std::to_string(srv->port);
  c.User = srv->user;
  c.Pass = srv->password;
  c.TLSMode = kind == "explicit" ? ftpsclient::TLS_MODE_EXPLICIT : ftpsclient::TLS_MODE_NONE;
  must(c.Connect(), "FtpsClient.Connect");
  c.Options->UploadPolicy = c.Options->DownloadPolicy = clients::AlwaysOverwrite;
  results["ftp " + kind + " up client"] = best([&] { must(c.Upload(local + "/big.bin", "/"), "FtpsClient.Upload"); });
  results["ftp " + kind + " down client"] = best([&] { must(c.Download("/big.bin", got), "FtpsClient.Download"); });
  // --ssl-reqd makes curl fail rather than fall back to plain text, so an explicit baseline figure
  // always includes TLS.
  std::string tls = kind == "explicit" ? "--ssl-reqd --cacert " + srv->caFile + " " : "";
  std::string url = Sprintf("ftp://%s:%s@127.0.0.1:%d/", srv->user, srv->password, srv->port);
  results["ftp " + kind + " up baseline"] = best([&] {
    must(std::system(("curl -s " + tls + "-T " + local + "/big.bin " + url + "curl.bin").c_str()) == 0, "curl -T");
  });
  // Reads back curl.bin, which the upload baseline stored, so these two keep their order.
  results["ftp " + kind + " down baseline"] = best([&] {
    must(std::system(("curl -s " + tls + "-o " + got + "/curl.bin " + url + "curl.bin").c_str()) == 0, "curl");
  });
  (void)c.Close();
  ::unsetenv("SSL_CERT_FILE");
}

void aesRuns() {
  std::string plain(kAESSize, '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 131 + 7);
  results["aes client"] = best([&] {
    StringReader in(plain);
    StringWriter out;
    must(!otfe::AES256GCMEncrypt("bench pass phrase", in, out), "AES256GCMEncrypt");
  });
  // The fixed cost inside the format: the 200,000-round key derivation.
  results["pbkdf2"] = best([&] {
    // 17 is the length of the pass phrase and 16 that of the salt. The round count comes from the
    // format's own constant, so this figure follows any change to it.
    unsigned char key[32];
    PKCS5_PBKDF2_HMAC("bench pass phrase", 17, reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16,
                      otfe::kPBKDF2Rounds, EVP_sha256(), sizeof key, key);
    benchmark::DoNotOptimize(key);
  });
  results["aes baseline"] = best([&] {
    unsigned char key[32] = {1}, iv[12] = {2}, tag[16];
    std::string out(plain.size(), '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0, f = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv);
    // One call covers the whole buffer. GCM adds no padding, so n equals the input size,
    // EncryptFinal adds no bytes, and out needs no spare room.
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &f);
    // The tag exists only after EncryptFinal, so it is fetched last.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  });
}

void BM_FileClients(benchmark::State& state) {
  for (auto _ : state) {
    // The reported iteration time spans everything, server start and file creation included; the
    // throughput figures come from results alone.
    auto t0 = Steady::now();
    sftpRuns();
    ftpRuns("plain");
    ftpRuns("explicit");
    aesRuns();
    state.SetIterationTime(std::chrono::duration<double>(Steady::now() - t0).count());
  }
  // The ratio is baseline seconds over client seconds: 3 s against 2 s gives 1.50.
  auto row = [&](const std::string& name, size_t bytes) {
    double c = results[name + " client"], b = results[name + " baseline"];
    state.counters[name + " MiB/s"] = mibps(bytes, c);
    state.counters[name + " ratio"] = b / c;
    std::printf("%-22s client %8.1f MiB/s   baseline %8.1f MiB/s   ratio %.2f\n", name.c_str(), mibps(bytes, c),
                mibps(bytes, b), b / c);
  };
  for (const char* n :
       {"sftp down", "sftp up", "ftp plain down", "ftp plain up", "ftp explicit down", "ftp explicit up"})
    row(n, kFileSize);
  row("aes", kAESSize);
  std::printf("%-22s %8.3f s of the AES client's %.3f s\n", "key derivation", results["pbkdf2"], results["aes client"]);
  state.counters["pbkdf2 s"] = results["pbkdf2"];
}
// A single iteration is fixed because the library would otherwise choose the count itself and
// could repeat all the transfers.
BENCHMARK(BM_FileClients)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
