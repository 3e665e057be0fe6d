/*
 * Sets up a local release channel for tests and fills it with signed packages and indexes.
 * StartReleaseChannel launches the Python script as a child process, waits for the port it reports
 * and collects the key files. The ReleaseChannel it returns then writes below the root folder that
 * was handed to the child, and runs the same script as short separate commands to sign and pack.
 * The usual order is Publish for each release, IndexText over the entries it returned, then
 * WriteIndex.
 */
#include "tests/relchannel/release_channel.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/hex.h"
#include "base/timefmt.h"
#include "platform/file_io.h"
#include "tests/support/wait.h"
#include "utilz/crypto.h"
#include "utilz/json.h"
#include "vornd/update/relz/package.h"

namespace vorn::relchannel {

namespace {

// Without VORN_SOURCE_DIR the path is relative, so the test must then run from the source root.
std::string script() {
  const char* s = std::getenv("VORN_SOURCE_DIR");
  return (s ? std::string(s) : std::string(".")) + "/tests/relchannel/channel.py";
}

// Gives the command's exit code, or -1 when it did not exit normally, for example when a signal
// ended it. Callers need only compare with 0.
int run(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The result carries its own quotes, so callers add none. Text that cannot be encoded becomes an
// empty JSON string, which keeps the surrounding document well formed.
std::string jsonText(const std::string& s) {
  auto t = utilz::EncodeJSON(s);
  return t ? *t : "\"\"";
}

}  // namespace

// useText marks the text as set even when it is empty; BuildPackage could not tell an empty text
// from an unset one otherwise.
Entry TextEntry(std::string name, std::string text) {
  Entry e;
  e.name = std::move(name);
  e.text = std::move(text);
  e.useText = true;
  return e;
}
Entry FileEntry(std::string name, std::string file) {
  Entry e;
  e.name = std::move(name);
  e.file = std::move(file);
  return e;
}
// Here "of" is the name of another entry, as with manifest.json in Publish, and not the data to
// sign.
Entry SignatureOf(std::string name, std::string of) {
  Entry e;
  e.name = std::move(name);
  e.signOf = std::move(of);
  return e;
}
Entry HexEntry(std::string name, std::string hex) {
  Entry e;
  e.name = std::move(name);
  e.hex = std::move(hex);
  return e;
}

// A file that is missing or unreadable looks the same as an empty one; the wait for the port file
// relies on this.
std::string ReadAll(const std::string& path) { return platform::ReadFile(path).value_or(std::string()); }

void WriteAll(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string SHA512Hex(const std::string& path) {
  auto sum = utilz::FileSHA512(path);
  return sum ? HexEncode(*sum) : "";
}

std::string RFC3339Ago(long long seconds) {
  return FormatRFC3339(std::chrono::system_clock::now() - std::chrono::seconds(seconds));
}

// A null value removes the variable for the guard's lifetime. The old value is copied first,
// because setenv may invalidate the pointer getenv returned.
EnvGuard::EnvGuard(std::string name, const std::string* value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = v;
  }
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}
// had_ keeps a variable that was unset apart from one that was set but empty. Guards on the same
// name must end in reverse order of their creation, as nested scopes do.
EnvGuard::~EnvGuard() {
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ReleaseChannel::~ReleaseChannel() { testservers::StopPeer(pid); }

std::string ReleaseChannel::base() const { return "https://127.0.0.1:" + std::to_string(port); }

// The scratch files have fixed names, so calls on one channel must not overlap. An empty result
// means the signing command failed.
std::string ReleaseChannel::Sign(std::string_view data) const {
  const std::string in = dir.path() + "/sign.in", out = dir.path() + "/sign.out";
  WriteAll(in, data);
  if (run("/usr/bin/python3 " + script() + " sign --key " + keyFile + " --in " + in + " --out " + out) != 0) return "";
  return ReadAll(out);
}

// With a null sig the index is signed as given; any other sig, even an empty one, is stored
// unchanged, so a test can pair an index with a signature that does not match.
void ReleaseChannel::WriteIndex(const std::string& indexText, const std::string* sig,
                                const std::string& component) const {
  const std::string folder = root.path() + "/" + component;
  WriteAll(folder + "/channels.json", indexText);
  WriteAll(folder + "/channels.sig", sig ? *sig : Sign(indexText));
}

// Writes the entries in their given order to a JSON spec for the script. Each entry gets one
// source, the first that is set of text, file and signature; hex is what remains, so an entry with
// nothing set becomes empty hex.
void ReleaseChannel::BuildPackage(const std::string& path, const std::vector<Entry>& entries) const {
  std::string spec = "{\"entries\":[";
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (i) spec += ",";
    spec += "{\"name\":" + jsonText(e.name) + ",";
    if (e.useText)
      spec += "\"text\":" + jsonText(e.text);
    else if (!e.file.empty())
      spec += "\"file\":" + jsonText(e.file);
    else if (!e.signOf.empty())
      spec += "\"sign\":" + jsonText(e.signOf);
    else
      spec += "\"hex\":" + jsonText(e.hex);
    spec += "}";
  }
  spec += "]}";
  const std::string specFile = dir.path() + "/spec.json";
  WriteAll(specFile, spec);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  (void)run("/usr/bin/python3 " + script() + " package --key " + keyFile + " --out " + path + " --spec " + specFile);
}

// The hash here covers the bare binary, while the one in Publish's index entry covers the finished
// package.
std::string ReleaseChannel::ManifestText(const Release& r) const {
  return "{\"name\":" + jsonText(r.name) + ",\"version\":" + jsonText(r.version) + ",\"goos\":" + jsonText(r.goos) +
         ",\"goarch\":" + jsonText(r.goarch) + ",\"sha512\":\"" + SHA512Hex(r.binary) + "\"}";
}

// Returns the index entry but leaves the index alone. Version 1.2.3 for linux and amd64 gives the
// key vornd/1.2.3/vornd-1.2.3-linux-amd64.tar.gz, relative to the root; r.name does not affect it.
std::string ReleaseChannel::Publish(const Release& r, std::vector<Entry> extra) const {
  const std::string key = "vornd/" + r.version + "/vornd-" + r.version + "-" + r.goos + "-" + r.goarch + ".tar.gz";
  std::vector<Entry> entries = {TextEntry("manifest.json", ManifestText(r)),
                                SignatureOf("manifest.sig", "manifest.json"), FileEntry(r.name, r.binary)};
  // Extras follow the three standard entries and replace none, even under an equal name.
  for (auto& e : extra) entries.push_back(std::move(e));
  const std::string path = root.path() + "/" + key;
  BuildPackage(path, entries);
  // The package must be built by now, since its hash is taken from the file on disk.
  return "{\"name\":" + jsonText(r.name) + ",\"version\":" + jsonText(r.version) + ",\"goos\":" + jsonText(r.goos) +
         ",\"goarch\":" + jsonText(r.goarch) + ",\"key\":" + jsonText(key) + ",\"sha512\":\"" + SHA512Hex(path) + "\"}";
}

// Entries are finished JSON objects and go in unescaped: A and B give "stable":[A,B], none gives
// an empty list.
std::string ReleaseChannel::IndexText(const std::string& publishedOn, const std::vector<std::string>& entries) {
  std::string out = "{\"formatVersion\":1,\"publishedOn\":\"" + publishedOn + "\",\"channels\":{\"stable\":[";
  for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
  return out + "]}}";
}

// On failure returns null with the reason in *why, so why must not be null.
std::unique_ptr<ReleaseChannel> StartReleaseChannel(std::string* why) {
  if (run("/usr/bin/python3 -c 'import cryptography' 2>/dev/null") != 0) {
    *why = "python3-cryptography is not installed";
    return nullptr;
  }
  auto c = std::make_unique<ReleaseChannel>();
  const std::string d = c->dir.path();
  // A child of the test that ends with it (a detached server outlived a test that was cut short).
  auto pid =
      testservers::StartPeer(d + "/log", "/usr/bin/python3", {script(), "serve", "--dir", d, "--root", c->root.path()});
  if (!pid) {
    *why = pid.error().Message();
    return nullptr;
  }
  // Set before the wait, so that the destructor stops the child if the port never arrives.
  c->pid = *pid;
  (void)testsupport::WaitFor(
      [&] {
        const std::string s = ReadAll(d + "/port");
        if (!s.empty()) c->port = std::atoi(s.c_str());
        return !s.empty();
      },
      std::chrono::seconds(20));
  // Covers both a timeout and a port file that holds no number.
  if (c->port == 0) {
    *why = "the release channel did not start: " + ReadAll(d + "/log");
    return nullptr;
  }
  c->caFile = d + "/ca.pem";
  c->keyFile = d + "/release.key";
  // Read once, after the port is known; trailing newlines are cut so that pubKey holds only the
  // key text.
  c->pubKey = ReadAll(d + "/release.pub");
  while (!c->pubKey.empty() && (c->pubKey.back() == '\n')) c->pubKey.pop_back();
  return c;
}

}  // namespace vorn::relchannel
