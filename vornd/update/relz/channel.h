// channel.h — the release channel: its signed index, the release keyset and the capped fetches.
//
// For a base address B and a component C the channel holds B/C/channels.json (the index) and
// B/C/channels.sig (the raw 64-byte Ed25519 signature over the index's exact bytes). The index is
// verified against the release keyset before a single byte of it is parsed. Keysets come from the
// environment variable, else "release.pub" in the configuration folder, else the built-in keyset;
// the first source that yields a key is used alone.
//
// All operations keep no state between calls and may run in several tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "utilz/json.h"
#include "vornd/update/relz/floor.h"

namespace vorn::relz {

inline constexpr int64_t kIndexLimit = 1048576;  // each of channels.json and channels.sig
inline constexpr int kIndexFormat = 1;

struct Component {
  std::string name;
  std::string version;
  std::string dataLayoutVersion;
  std::string minCompatibleDataLayoutVersion;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(
        Field("name", &Component::name), Field("version", &Component::version),
        Field("dataLayoutVersion", &Component::dataLayoutVersion, utilz::OmitEmpty),
        Field("minCompatibleDataLayoutVersion", &Component::minCompatibleDataLayoutVersion, utilz::OmitEmpty));
  }
};

struct ChannelRelease {
  std::string name;
  std::string version;
  std::string goos;
  std::string goarch;
  std::string key;     // package path below the base address
  std::string sha512;  // hexadecimal, compared without regard to case
  std::string image;
  std::string imageDigest;
  std::vector<Component> components;
  std::string relNotes;
  static auto JsonFields() {
    using utilz::Field;
    using utilz::OmitEmpty;
    return utilz::Fields(Field("name", &ChannelRelease::name), Field("version", &ChannelRelease::version),
                         Field("goos", &ChannelRelease::goos), Field("goarch", &ChannelRelease::goarch),
                         Field("key", &ChannelRelease::key), Field("sha512", &ChannelRelease::sha512),
                         Field("image", &ChannelRelease::image, OmitEmpty),
                         Field("imageDigest", &ChannelRelease::imageDigest, OmitEmpty),
                         Field("components", &ChannelRelease::components, OmitEmpty),
                         Field("relNotes", &ChannelRelease::relNotes, OmitEmpty));
  }
};

struct ChannelIndex {
  int64_t formatVersion = 0;
  FileTime publishedOn;
  std::map<std::string, std::vector<ChannelRelease>> channels;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("formatVersion", &ChannelIndex::formatVersion),
                         Field("publishedOn", &ChannelIndex::publishedOn), Field("channels", &ChannelIndex::channels));
  }
};

// A release keyset: standard base64 texts of 32-byte Ed25519 public keys, in trust order.
using Keyset = std::vector<std::string>;

// The built-in keyset text compiled into the program.
extern const std::string_view BuiltinKeyset;

// ParseKeyList reads the text form: lines trimmed, empty and "#" lines skipped, several keys per
// line separated by commas, empty items dropped.
[[nodiscard]] Keyset ParseKeyList(std::string_view text);
// ResolveKeys: the environment variable's keys, else folder/release.pub's, else the built-in ones.
[[nodiscard]] Keyset ResolveKeys(const std::string& folder, const std::string& envName, std::string_view builtin);
// verifyWithKeyset: no error when one key of the set verifies the signature over message; else
// the last key's error ("no release public key configured; refusing to verify" for an empty set).
[[nodiscard]] Error verifyWithKeyset(const Keyset& keys, std::string_view message, std::string_view signature);

// FetchIndex fetches B/C/channels.json and channels.sig (1 MiB each) and verifies them.
[[nodiscard]] Result<ChannelIndex> FetchIndex(std::string_view base, std::string_view component, const Keyset& keys);
// VerifyIndex checks the signature over the exact bytes, then decodes and checks the format.
[[nodiscard]] Result<ChannelIndex> VerifyIndex(const Keyset& keys, std::string_view index, std::string_view sig);
// SelectNamed picks the first release of the channel for the platform (and the name and version
// when given, compared as exact text).
[[nodiscard]] Result<ChannelRelease> SelectNamed(const ChannelIndex& index, std::string_view channel,
                                                 std::string_view name, std::string_view goos, std::string_view goarch,
                                                 std::string_view version);

// ---- HTTP fetches -----------------------------------------------------------------------------

// httpGet sends one GET with a whole-request time limit, proxies from the environment and
// redirects (to http and https only) followed; SSL_CERT_FILE / SSL_CERT_DIR replace the trusted
// roots. The body goes to sink piece by piece; sink returning false aborts the transfer with the
// error it set. A status other than 200 gives "server responded %d" before any body is taken.
// progress, when given, is told after each piece the bytes taken so far and the length the
// server announced (0 when it announced none).
using BodySink = std::function<bool(std::string_view piece, Error& err)>;
using DownloadProgress = std::function<void(int64_t done, int64_t total)>;
[[nodiscard]] Error httpGet(const std::string& url, std::chrono::seconds limit, const BodySink& sink,
                            const DownloadProgress& progress = {});
// fetchCapped downloads into memory through a cap ("response exceeds the %d byte limit").
[[nodiscard]] Result<std::string> fetchCapped(const std::string& url, int64_t limit);

// TrimTrailingSlashes removes every trailing "/".
[[nodiscard]] std::string TrimTrailingSlashes(std::string_view s);

}  // namespace vorn::relz
