// archive.h — the sealed archive: the one file format of configuration exports (".vornx"),
// identity envelopes (".vornid") and snapshots (".vorns").
//
// Layout (integers big-endian): the magic "VORNARCH", a 2-byte format version (1), a 4-byte header
// length H (at most 1 MiB), H bytes of compact header JSON, then the body: the gzip stream of the
// payload JSON sealed with XChaCha20-Poly1305 (tag appended). The stored header bytes are the
// AEAD's additional data, so the clear header can be read without the key but not changed. The key
// is Argon2id of a pass phrase (exports, envelopes) or SHA-256(salt ‖ entropy text) (snapshots,
// which open only where the entropy file that wrote them lives). A whole file is at most 64 MiB,
// and a payload is read through a 64 MiB + 1 limit after decompression.
//
// Every function here works on byte buffers, holds no state and takes no lock; the callers hold
// the package lock where they need it. The error kinds below are sentinels, found through wraps.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "utilz/json.h"
#include "vornd/cfg/admin.h"
#include "vornd/cfg/certificate.h"
#include "vornd/cfg/remote_endpoint.h"
#include "vornd/cfg/script.h"
#include "vornd/cfg/srv_config.h"
#include "vornd/cfg/stored_time.h"
#include "vornd/cfg/validation.h"
#include "vornd/cfg/vfs_config.h"

namespace vorn::cfg {

inline const Error ErrArchiveWrongKey =
    Error::Sentinel("could not open the archive: wrong passphrase, or the file is damaged");
inline const Error ErrPassphraseRequired = Error::Sentinel("a passphrase is required");
inline const Error ErrNotAnArchive = Error::Sentinel("this file is not an VORN archive");
inline const Error ErrArchiveTooNew =
    Error::Sentinel("this archive was created by a newer version of VORN and cannot be read by this one");
inline const Error ErrArchiveTooLarge =
    Error::Sentinel(ErrorCode::ResourceExhausted, "this archive is larger than VORN will process");
inline const Error ErrArchiveWrongKind = Error::Sentinel("this archive is not the kind of file this operation expects");
inline const Error ErrUnsafeArchivePath = Error::Sentinel("this archive contains an unsafe file path and was refused");
// The pass phrase opened the archive, but what it holds cannot be decompressed or decoded: the
// file was made wrongly (the errors carry the cause after the sentinel's text).
inline const Error ErrArchiveUnreadable = Error::Sentinel("this archive opened but its contents could not be read");
// archiveUnreadable: ErrArchiveUnreadable with the cause's text after it.
[[nodiscard]] inline Error archiveUnreadable(const Error& cause) {
  return Error::Wrap(std::string(ErrArchiveUnreadable.Message()) + ": " + cause.Message(),
                     Error::Join({ErrArchiveUnreadable, cause}));
}

inline constexpr std::string_view ArchiveMagic = "VORNARCH";
inline constexpr uint16_t ArchiveFormatVersion = 1;
inline constexpr size_t ArchivePreambleSize = 14;
inline constexpr size_t MaxArchiveHeaderSize = 1048576;
inline constexpr size_t MaxArchiveSize = 67108864;

// ArchiveKind values; writers pair export and identity with argon2id, snapshot with entropy.
inline constexpr std::string_view ArchiveKindExport = "export";
inline constexpr std::string_view ArchiveKindIdentity = "identity";
inline constexpr std::string_view ArchiveKindSnapshot = "snapshot";
inline constexpr std::string_view ArchiveKDFArgon2id = "argon2id";
inline constexpr std::string_view ArchiveKDFEntropy = "entropy";

// The Argon2id parameters writers use, and the bounds readers accept.
inline constexpr uint32_t ArchiveKDFTime = 3;
inline constexpr uint32_t ArchiveKDFMemoryKiB = 65536;
inline constexpr uint8_t ArchiveKDFThreads = 4;
// A header is read before anything in the file is authenticated, so what it may ask of the key
// derivation is bounded near the writer's own cost (64 MiB, 3 passes): at most 256 MiB, 8 passes,
// 8 lanes, and 1 GiB of memory passes in all (memory × passes).
inline constexpr uint32_t MaxArchiveKDFTime = 8;
inline constexpr uint32_t MaxArchiveKDFMemoryKiB = 262144;
inline constexpr uint32_t MaxArchiveKDFThreads = 8;
inline constexpr uint64_t MaxArchiveKDFCostKiB = 1048576;

struct ComponentCount {
  std::string name;
  int64_t count = 0;
  friend bool operator==(const ComponentCount&, const ComponentCount&) = default;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("name", &ComponentCount::name), Field("count", &ComponentCount::count));
  }
};

struct ArchiveHeader {
  int64_t format = 0;
  std::string kind;
  int64_t schemaVersion = 0;
  StoredTime createdAt;
  std::string product;
  std::string productVersion;
  std::string sourceHostname;
  std::string sourceOs;
  std::string sourceFingerprint;
  std::string note;
  std::vector<ComponentCount> components;
  StoredTime expiresAt;  // zero: no expiry
  std::string kdf;
  uint32_t kdfTime = 0;
  uint32_t kdfMemoryKiB = 0;
  uint8_t kdfThreads = 0;
  std::vector<uint8_t> salt;
  std::vector<uint8_t> nonce;

  // IsExpired: an expiry is set and the current time is after it.
  [[nodiscard]] bool IsExpired() const;

  static auto JsonFields() {
    using utilz::Field;
    using utilz::OmitEmpty;
    using H = ArchiveHeader;
    return utilz::Fields(
        Field("format", &H::format), Field("kind", &H::kind), Field("schemaVersion", &H::schemaVersion),
        Field("createdAt", &H::createdAt), Field("product", &H::product), Field("productVersion", &H::productVersion),
        Field("sourceHostname", &H::sourceHostname), Field("sourceOs", &H::sourceOs),
        Field("sourceFingerprint", &H::sourceFingerprint, OmitEmpty), Field("note", &H::note, OmitEmpty),
        Field("components", &H::components, OmitEmpty), Field("expiresAt", &H::expiresAt), Field("kdf", &H::kdf),
        Field("kdfTime", &H::kdfTime, OmitEmpty), Field("kdfMemoryKiB", &H::kdfMemoryKiB, OmitEmpty),
        Field("kdfThreads", &H::kdfThreads, OmitEmpty), Field("salt", &H::salt), Field("nonce", &H::nonce));
  }
};

// ArchiveEnvironment: the machine-bound settings.
struct ArchiveEnvironment {
  std::string bindTo;
  IPNetList metricsAllowList;
  IPNetList generalAllowList;
  std::optional<std::vector<std::string>> trustedProxies;
  static auto JsonFields() {
    using utilz::Field;
    using E = ArchiveEnvironment;
    return utilz::Fields(Field("bindTo", &E::bindTo), Field("metricsAllowList", &E::metricsAllowList),
                         Field("generalAllowList", &E::generalAllowList), Field("trustedProxies", &E::trustedProxies));
  }
};

// ArchiveIdentity: the node identity key, its link certificate set and, in envelopes, the nonce.
struct ArchiveIdentity {
  std::string key;
  std::string cert;
  std::string certKey;
  std::string inter;
  std::string ca;
  std::string nonce;
  StoredTime retiredAt;
  static auto JsonFields() {
    using utilz::Field;
    using utilz::OmitEmpty;
    using I = ArchiveIdentity;
    return utilz::Fields(Field("key", &I::key), Field("cert", &I::cert, OmitEmpty),
                         Field("certKey", &I::certKey, OmitEmpty), Field("inter", &I::inter, OmitEmpty),
                         Field("ca", &I::ca, OmitEmpty), Field("nonce", &I::nonce, OmitEmpty),
                         Field("retiredAt", &I::retiredAt));
  }
};

// ArchiveFile: one file of a packed folder; mode holds the permission bits only.
struct ArchiveFile {
  std::string path;
  uint32_t mode = 0;
  std::vector<uint8_t> content;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("path", &ArchiveFile::path), Field("mode", &ArchiveFile::mode),
                         Field("content", &ArchiveFile::content));
  }
};

struct ArchivePayload {
  int64_t schemaVersion = 0;
  std::optional<std::vector<ComponentCount>> components;  // null when nothing was collected
  std::optional<SrvConfig> settings;
  std::optional<ArchiveEnvironment> environment;
  std::optional<ArchiveIdentity> identity;
  std::vector<RemoteEndpoint> remoteEndpoints;
  std::vector<Certificate> certificates;
  std::vector<VFSConfig> vfsConfigs;
  std::vector<Script> scripts;
  std::vector<Admin> admins;
  std::vector<ArchiveFile> modules;
  std::vector<ArchiveFile> ui;
  // Components that have no field above (registered beside the built-in ones), by name, as JSON
  // text: written after the keys above in name order, read back from the keys of registered
  // components; and what their descriptors decoded of them on opening.
  std::map<std::string, utilz::RawJSON, std::less<>> more;
  std::map<std::string, std::shared_ptr<const void>, std::less<>> decoded;

  // Has: the payload's component list names the component (exact comparison).
  [[nodiscard]] bool Has(std::string_view name) const;
  // AvailableComponents: the registered components' names, in their order, that the payload lists.
  [[nodiscard]] std::vector<std::string> AvailableComponents() const;
  // addComponent appends one entry to the component list.
  void addComponent(std::string_view name, int64_t count);

  static auto JsonFields() {
    using utilz::Field;
    using utilz::OmitEmpty;
    using P = ArchivePayload;
    return utilz::Fields(
        Field("schemaVersion", &P::schemaVersion), Field("components", &P::components),
        Field("settings", &P::settings, OmitEmpty), Field("environment", &P::environment, OmitEmpty),
        Field("identity", &P::identity, OmitEmpty), Field("remoteEndpoints", &P::remoteEndpoints, OmitEmpty),
        Field("certificates", &P::certificates, OmitEmpty), Field("vfsConfigs", &P::vfsConfigs, OmitEmpty),
        Field("scripts", &P::scripts, OmitEmpty), Field("admins", &P::admins, OmitEmpty),
        Field("modules", &P::modules, OmitEmpty), Field("ui", &P::ui, OmitEmpty));
  }
};

// SplitArchive is what splitArchive gives: the header bytes as stored, the decoded header and the body.
struct SplitArchive {
  std::string headerBytes;
  ArchiveHeader header;
  std::string body;
};

// OpenedArchive is what OpenArchive gives: the header and the decompressed payload JSON.
struct OpenedArchive {
  ArchiveHeader header;
  std::string payload;
};

// SealArchive fills the header's salt, nonce and (argon2id) KDF parameters, then seals the
// payload: JSON, gzip, XChaCha20-Poly1305 with the header JSON as additional data.
[[nodiscard]] Result<std::string> SealArchive(ArchiveHeader& header, const ArchivePayload& payload,
                                              std::string_view passphrase);
// OpenArchive splits, derives the key, decrypts and decompresses; the pass phrase is ignored for
// entropy archives.
[[nodiscard]] Result<OpenedArchive> OpenArchive(std::string_view archive, std::string_view passphrase);

namespace detail {

// newArchiveHeader: format 1, the kind, schema 1, now (UTC), product "vornd", the program's version,
// the host name ("unknown" when unreadable), this system's name and the note.
[[nodiscard]] ArchiveHeader newArchiveHeader(std::string_view kind, std::string_view note);
// splitArchive reads the preamble and the clear header; nothing is decrypted.
[[nodiscard]] Result<SplitArchive> splitArchive(std::string_view archive);
// deriveArchiveKey gives the 32-byte key of a header (as read or about to be written).
[[nodiscard]] Result<std::string> deriveArchiveKey(const ArchiveHeader& header, std::string_view passphrase);
// sealCompressed is SealArchive from step 3 on: it seals gzip bytes as they are given.
[[nodiscard]] Result<std::string> sealCompressed(ArchiveHeader& header, std::string_view gzipped,
                                                 std::string_view passphrase);
// gzipBytes compresses at the default level with the gzip wrapper.
[[nodiscard]] Result<std::string> gzipBytes(std::string_view data);
// gunzipLimited decompresses every member of a gzip stream, giving at most limit bytes.
[[nodiscard]] Result<std::string> gunzipLimited(std::string_view data, size_t limit);
// encodePayload writes the payload's JSON: its fields, then the components it carries under
// their names; decodePayload reads it back, with those of the registered components.
[[nodiscard]] Result<std::string> encodePayload(const ArchivePayload& payload);
[[nodiscard]] Error decodePayload(std::string_view json, ArchivePayload& payload);
// hostName: the machine's host name, "unknown" when it cannot be read.
[[nodiscard]] std::string hostName();

}  // namespace detail

// The web server's backup routes and the command line show a header without the pass phrase.
using detail::splitArchive;

}  // namespace vorn::cfg
