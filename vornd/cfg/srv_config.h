// srv_config.h — the node's settings document, its cleaning and checks, the node identity key it
// holds, and the in-memory copy that every running part of the node reads.
//
// The document lives in collection "Config" of the main database under "_CONFIG_". Writers load
// it (LoadStoredConfig), change it, Save it and then call RefreshAndGetAtomicConfig; readers only
// take GetAtomicConfig, a copy of the in-memory value, which is replaced whole on every refresh
// and never locked. The copy is loaded without defaults: a key missing from the stored document
// reads as its zero value there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/timefmt.h"
#include "utilz/json.h"
#include "vornd/cfg/event_handler.h"
#include "vornd/cfg/log_config.h"
#include "vornd/cfg/secret.h"
#include "vornd/cfg/stored_time.h"
#include "vornd/cfg/validation.h"

namespace vorn::orvel {
class CollectionOps;
}

namespace vorn::cfg {

inline constexpr std::string_view ConfigCollection = "Config";
inline constexpr std::string_view ConfigDocID = "_CONFIG_";

inline const Error ErrInvalidBinding = Error::Sentinel("invalid binding");

struct VornIdentity {
  std::string cert;   // client certificate, PEM
  Secret key;         // its private key
  std::string inter;  // intermediate certificates, PEM
  std::string ca;     // CA certificates, PEM
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("cert", &VornIdentity::cert), Field("key", &VornIdentity::key),
                         Field("inter", &VornIdentity::inter), Field("ca", &VornIdentity::ca));
  }
};

struct CORSConfig {
  bool enable = false;
  std::string origins;
  std::string requestHeaders;
  std::string exposedHeaders;
  std::string methods;
  int64_t maxAgeSeconds = 0;
  // EmptyToDefaultVal fills empty texts and a maximum age of 0 or less with their defaults.
  void EmptyToDefaultVal();
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("enable", &CORSConfig::enable), Field("origins", &CORSConfig::origins),
                         Field("requestHeaders", &CORSConfig::requestHeaders),
                         Field("exposedHeaders", &CORSConfig::exposedHeaders), Field("methods", &CORSConfig::methods),
                         Field("maxAgeSeconds", &CORSConfig::maxAgeSeconds));
  }
};

struct SecConfig {
  bool enable = false;
  std::string xssProtection;
  std::string contentTypeOpts;
  std::string frameOpts;
  int64_t hstsMaxAge = 0;
  bool hstsIncludeSubDomains = false;
  std::string csp;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("enable", &SecConfig::enable), Field("xssProtection", &SecConfig::xssProtection),
                         Field("contentTypeOpts", &SecConfig::contentTypeOpts),
                         Field("frameOpts", &SecConfig::frameOpts), Field("hstsMaxAge", &SecConfig::hstsMaxAge),
                         Field("hstsIncludeSubDomains", &SecConfig::hstsIncludeSubDomains),
                         Field("csp", &SecConfig::csp));
  }
};

struct UpdatePolicy {
  std::string mode;  // "notify" or "auto"
  std::string windowStart;
  std::string windowEnd;
  std::string baseUrl;

  void sanitize();
  // validate checks the base address and the window ends (a ValidationError).
  [[nodiscard]] Error validate() const;
  [[nodiscard]] bool Automatic() const;
  [[nodiscard]] bool HasWindow() const;
  // InWindow: whether the point in time, in the machine's local time, lies in the window; true
  // without a window or with an end that does not parse; false when both ends are equal.
  [[nodiscard]] bool InWindow(TimePoint t) const;

  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("mode", &UpdatePolicy::mode), Field("windowStart", &UpdatePolicy::windowStart),
                         Field("windowEnd", &UpdatePolicy::windowEnd), Field("baseUrl", &UpdatePolicy::baseUrl));
  }
};

struct SrvConfig {
  std::string ID;
  std::string bindTo;
  bool useHttps = false;
  VornIdentity vornId;
  Secret vornIdKey;
  LogConfig logCfg;
  IPNetList metricsAllowList;
  IPNetList generalAllowList;
  std::string jwtLifeSpan;
  int64_t jwtSeqUpperBound = 0;
  bool useCSRF = false;
  CORSConfig corsCfg;
  SecConfig secCfg;
  std::optional<std::vector<std::string>> trustedProxies;  // absent is not an empty list
  int64_t reconnectDelayMsec = 0;
  int64_t opLogCleanEveryMin = 0;
  int64_t opLogKeepForDays = 0;
  std::vector<EventHandler> eventHandlers;
  bool requireEncryption = false;
  int64_t snapshotEveryHours = 0;
  int64_t snapshotKeep = 0;
  StoredTime identityRetiredAt;  // zero: not retired
  UpdatePolicy updatePolicy;

  // sanitize cleans every field; it fails only when a plain key cannot be sealed.
  [[nodiscard]] Error sanitize();
  [[nodiscard]] Error validate() const;
  // Save keeps the stored identity key when this document has none, then writes it.
  [[nodiscard]] Error Save();
  [[nodiscard]] Error write();
  // SaveIn and writeIn are Save and write into the given collection (a transaction's view of
  // "Config"); the stored identity key that SaveIn keeps is read from the committed store.
  [[nodiscard]] Error SaveIn(orvel::CollectionOps& coll);
  [[nodiscard]] Error writeIn(orvel::CollectionOps& coll);
  // Load fills this document from the stored one: present keys replace, absent keys stay.
  [[nodiscard]] Error Load();
  [[nodiscard]] Error GenerateIdentityKey();
  [[nodiscard]] bool HasIdentityKey() const;
  [[nodiscard]] bool IsIdentityRetired() const { return !identityRetiredAt.IsZero(); }
  // IdentityFingerprint: lower-case hex SHA-256 of the key's 64-character text; empty without key.
  [[nodiscard]] std::string IdentityFingerprint() const;
  [[nodiscard]] Error preserveStoredIdentityKey();

  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(
        Field("_id", &SrvConfig::ID), Field("bindTo", &SrvConfig::bindTo), Field("useHttps", &SrvConfig::useHttps),
        Field("vornId", &SrvConfig::vornId), Field("vornIdKey", &SrvConfig::vornIdKey),
        Field("logCfg", &SrvConfig::logCfg), Field("metricsAllowList", &SrvConfig::metricsAllowList),
        Field("generalAllowList", &SrvConfig::generalAllowList), Field("jwtLifeSpan", &SrvConfig::jwtLifeSpan),
        Field("jwtSeqUpperBound", &SrvConfig::jwtSeqUpperBound), Field("useCSRF", &SrvConfig::useCSRF),
        Field("corsCfg", &SrvConfig::corsCfg), Field("secCfg", &SrvConfig::secCfg),
        Field("trustedProxies", &SrvConfig::trustedProxies),
        Field("reconnectDelayMsec", &SrvConfig::reconnectDelayMsec),
        Field("opLogCleanEveryMin", &SrvConfig::opLogCleanEveryMin),
        Field("opLogKeepForDays", &SrvConfig::opLogKeepForDays), Field("eventHandlers", &SrvConfig::eventHandlers),
        Field("requireEncryption", &SrvConfig::requireEncryption),
        Field("snapshotEveryHours", &SrvConfig::snapshotEveryHours), Field("snapshotKeep", &SrvConfig::snapshotKeep),
        Field("identityRetiredAt", &SrvConfig::identityRetiredAt), Field("updatePolicy", &SrvConfig::updatePolicy));
  }
};

// NewSrvConfig gives a document with every default.
[[nodiscard]] SrvConfig NewSrvConfig();
// LoadStoredConfig: the stored values over the defaults, the identity key as stored.
[[nodiscard]] Result<SrvConfig> LoadStoredConfig();
// LoadConfig: as LoadStoredConfig, with an encrypted identity key opened in memory.
[[nodiscard]] Result<SrvConfig> LoadConfig();
// EnsureIdentityKey makes and saves a key when the stored settings have none; true when it did.
[[nodiscard]] Result<bool> EnsureIdentityKey();
// GetAtomicConfig gives a copy of the in-memory settings (an empty document before the first
// refresh of the process).
[[nodiscard]] SrvConfig GetAtomicConfig();
// AtomicConfigSnapshot gives the in-memory settings themselves, shared and never changed (an empty
// document before the first refresh): for a reader on a hot path that only looks.
[[nodiscard]] std::shared_ptr<const SrvConfig> AtomicConfigSnapshot();
// RefreshAndGetAtomicConfig reloads the in-memory copy and gives it; a failed load keeps the old
// copy and logs one warning.
SrvConfig RefreshAndGetAtomicConfig();

namespace detail {
// parseTimeOfDay reads "H:MM" or "HH:MM" (00:00 to 23:59) as minutes since midnight.
[[nodiscard]] bool parseTimeOfDay(std::string_view text, int& minutes);
// refreshAtomicConfig is RefreshAndGetAtomicConfig that also reports the load error.
[[nodiscard]] Result<SrvConfig> refreshAtomicConfig();
}  // namespace detail

}  // namespace vorn::cfg
