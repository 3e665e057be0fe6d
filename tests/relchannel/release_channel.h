// release_channel.h — a signed release channel on loopback for the self-update tests.
//
// channel.py makes an Ed25519 signing key and a test certificate authority, and serves a folder
// over HTTPS on 127.0.0.1 with a certificate of that authority. The tests publish indexes and
// packages into the folder (signed by the same key, built with Python's tarfile), trust the
// authority through SSL_CERT_FILE and the key through VORN_RELEASE_PUBKEY or release.pub.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/servers/servers.h"
#include "tests/support/temp_dir.h"

namespace vorn::relchannel {

// One package entry: a text, a file's bytes, the signature of an earlier entry, or raw hex bytes.
struct Entry {
  std::string name;
  std::string text;
  std::string file;
  std::string signOf;
  std::string hex;
  bool useText = false;
};
[[nodiscard]] Entry TextEntry(std::string name, std::string text);
[[nodiscard]] Entry FileEntry(std::string name, std::string file);
[[nodiscard]] Entry SignatureOf(std::string name, std::string of);
[[nodiscard]] Entry HexEntry(std::string name, std::string hex);

// Release describes a package to publish.
struct Release {
  std::string version = "3.2.0";
  std::string name = "vornd";
  std::string goos = "windows";
  std::string goarch = "amd64";
  std::string binary;  // path of the program file to carry
};

class ReleaseChannel {
 public:
  ~ReleaseChannel();
  testsupport::TempDir dir;   // key, CA, server state
  testsupport::TempDir root;  // the served tree
  int pid = 0;
  int port = 0;
  std::string caFile;
  std::string pubKey;   // standard base64 of the signing key
  std::string keyFile;  // PEM private key (tests only)

  [[nodiscard]] std::string base() const;  // "https://127.0.0.1:<port>"
  // Sign gives the raw 64-byte signature of data.
  [[nodiscard]] std::string Sign(std::string_view data) const;
  // WriteIndex publishes root/<component>/channels.json with the given bytes and its signature
  // (or sig when given).
  void WriteIndex(const std::string& indexText, const std::string* sig = nullptr,
                  const std::string& component = "vornd") const;
  // BuildPackage writes a gzip tar archive of the entries to path.
  void BuildPackage(const std::string& path, const std::vector<Entry>& entries) const;
  // ManifestText is the single-binary manifest of a release (sha512 of its binary).
  [[nodiscard]] std::string ManifestText(const Release& r) const;
  // Publish builds the release's package under root/<key> and gives the index entry (JSON).
  [[nodiscard]] std::string Publish(const Release& r, std::vector<Entry> extra = {}) const;
  // IndexText: a format 1 index published at publishedOn with the entries in channel "stable".
  [[nodiscard]] static std::string IndexText(const std::string& publishedOn, const std::vector<std::string>& entries);
};

// StartReleaseChannel starts the server; nullptr with the reason when Python's cryptography is
// missing (tests then fail, or skip with VORN_SKIP_PEERS=1).
[[nodiscard]] std::unique_ptr<ReleaseChannel> StartReleaseChannel(std::string* why);

// Helpers shared by the tests.
[[nodiscard]] std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, std::string_view data);
[[nodiscard]] std::string SHA512Hex(const std::string& path);
// RFC3339Ago: the UTC time that many seconds before now, whole seconds.
[[nodiscard]] std::string RFC3339Ago(long long seconds);

// EnvGuard sets an environment variable for its lifetime and puts back what was there.
class EnvGuard {
 public:
  EnvGuard(std::string name, const std::string* value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace vorn::relchannel
