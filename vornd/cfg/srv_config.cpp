/*
 * Keeps the node's settings as one document in the config collection and publishes a copy of it in
 * memory for readers. Saving runs in a fixed order: the stored identity key is carried over if
 * this copy has none, values are repaired, the result is validated, and only then is the document
 * upserted. Saving does not touch the in-memory copy, so a change becomes visible to its readers
 * only after a refresh, which swaps in a new immutable object. The update policy also decides here
 * whether a given moment lies inside its daily window.
 */
#include "vornd/cfg/srv_config.h"

#include <ctime>

#include "base/hex.h"
#include "base/timecalc.h"
#include "orvel/database.h"
#include "utilz/crypto.h"
#include "utilz/listen_address.h"
#include "utilz/netlist.h"
#include "utilz/text.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/log_check.h"
#include "vornd/cfg/state.h"

namespace vorn::cfg {

namespace {

constexpr std::string_view kDefaultCSP =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
    "connect-src 'self'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

std::string trimmed(std::string_view s) { return std::string(utilz::TrimSpace(s)); }

Result<std::shared_ptr<orvel::Collection>> configCollection() { return detail::mainCollection(ConfigCollection); }

// The status alone is not enough: a plain or encrypted secret with an empty payload counts as no
// key, and so does a blank one that still carries a payload.
bool keyPresent(const Secret& s) { return (s.IsPlain() || s.IsEncrypted()) && !s.payload.empty(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Parts

void CORSConfig::EmptyToDefaultVal() {
  if (origins.empty()) origins = "*";
  if (requestHeaders.empty()) requestHeaders = "Origin,Authorization,Content-Type,Accept,X-OTP";
  if (exposedHeaders.empty())
    exposedHeaders = "Content-Length,Cache-Control,Content-Language,Content-Type,Expires,Last-Modified,X-Total-Count";
  if (methods.empty()) methods = "GET,POST,PUT,PATCH,DELETE,OPTIONS";
  // Zero is treated as unset, so a max age of 0 cannot be stored; it turns into 15.
  if (maxAgeSeconds <= 0) maxAgeSeconds = 15;
}

namespace detail {

// Accepts one or two hour digits and exactly two minute digits: "7:05" gives 7 * 60 + 5 = 425,
// while "7:5" and "24:00" are refused. On failure minutes keeps its former value.
bool parseTimeOfDay(std::string_view t, int& minutes) {
  size_t colon = t.find(':');
  // Also covers a missing colon, since npos is neither 1 nor 2.
  if (colon != 1 && colon != 2) return false;
  if (t.size() != colon + 3) return false;
  int h = 0, m = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i == colon) continue;
    if (t[i] < '0' || t[i] > '9') return false;
    (i < colon ? h : m) = (i < colon ? h : m) * 10 + (t[i] - '0');
  }
  if (h > 23 || m > 59) return false;
  minutes = h * 60 + m;
  return true;
}

}  // namespace detail

void UpdatePolicy::sanitize() {
  std::string m = trimmed(mode);
  for (auto& c : m)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Anything but "auto", in whatever case or padding, falls back to "notify", so a typo cannot
  // switch automatic mode on.
  mode = m == "auto" ? "auto" : "notify";
  windowStart = trimmed(windowStart);
  windowEnd = trimmed(windowEnd);
  // Half a window means no window: with one end missing both are cleared, and InWindow then
  // accepts every time.
  if (windowStart.empty() || windowEnd.empty()) {
    windowStart.clear();
    windowEnd.clear();
  }
  baseUrl = trimmed(baseUrl);
  while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.pop_back();
}

Error UpdatePolicy::validate() const {
  ValidationError v;
  if (!baseUrl.empty()) {
    if (auto err = utilz::CheckSecureURL("update base url", baseUrl)) v.AddError("updatePolicy.baseUrl", err.Message());
  }
  int unused = 0;
  if (!windowStart.empty() && !detail::parseTimeOfDay(windowStart, unused))
    v.AddError("updatePolicy.windowStart", "must be a time of day as HH:MM on a 24 hour clock");
  if (!windowEnd.empty() && !detail::parseTimeOfDay(windowEnd, unused))
    v.AddError("updatePolicy.windowEnd", "must be a time of day as HH:MM on a 24 hour clock");
  if (v.Empty()) return {};
  return v.AsError();
}

// Normalizes the mode itself, so the answer is the same whether or not sanitize has run on this
// policy.
bool UpdatePolicy::Automatic() const {
  std::string m = trimmed(mode);
  for (auto& c : m)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return m == "auto";
}

bool UpdatePolicy::HasWindow() const {
  return !utilz::TrimSpace(windowStart).empty() && !utilz::TrimSpace(windowEnd).empty();
}

// Without a window, or with an end that does not parse, every time is inside. The comparison uses
// the host's local time zone, in minutes since midnight.
bool UpdatePolicy::InWindow(TimePoint t) const {
  if (!HasWindow()) return true;
  int start = 0, end = 0;
  if (!detail::parseTimeOfDay(utilz::TrimSpace(windowStart), start)) return true;
  if (!detail::parseTimeOfDay(utilz::TrimSpace(windowEnd), end)) return true;
  std::time_t secs = Clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  int now = local.tm_hour * 60 + local.tm_min;
  // Equal ends make an empty window, not a whole day.
  if (start == end) return false;
  // The end is exclusive: with 02:00 to 04:00, 03:59 is inside and 04:00 is not.
  if (start < end) return start <= now && now < end;
  // The window crosses midnight. For 22:00 to 04:00 start is 1320 and end is 240, so 23:30 (1410)
  // and 03:00 (180) are inside and 12:00 (720) is not.
  return now >= start || now < end;
}

// ---------------------------------------------------------------------------------------------
// The document

SrvConfig NewSrvConfig() {
  SrvConfig c;
  c.bindTo = ":7993";
  c.vornIdKey.status = SecretBlank;
  c.vornId.key.status = SecretBlank;
  c.logCfg.setDefaults();
  c.metricsAllowList = IPNetList{}.Add("127.0.0.1", "localhost");
  c.jwtLifeSpan = "15m";
  c.jwtSeqUpperBound = 3;
  c.corsCfg.EmptyToDefaultVal();
  c.secCfg = SecConfig{false, "1; mode=block", "nosniff", "deny", 31536000, true, std::string(kDefaultCSP)};
  c.reconnectDelayMsec = 1000;
  c.opLogCleanEveryMin = 10;
  c.opLogKeepForDays = 1827;
  c.snapshotEveryHours = 24;
  c.snapshotKeep = 10;
  c.updatePolicy.mode = "notify";
  return c;
}

// Repairs out-of-range values in place instead of reporting them; the only error it can return
// comes from sealing a key.
Error SrvConfig::sanitize() {
  if (!utilz::IsValidBinding(bindTo)) bindTo = ":7993";
  if (!ParseDuration(jwtLifeSpan)) jwtLifeSpan = "15m";
  if (jwtSeqUpperBound <= 0) jwtSeqUpperBound = 3;
  corsCfg.EmptyToDefaultVal();
  if (secCfg.hstsMaxAge < 0) secCfg.hstsMaxAge = 0;
  // The bare one-directive policy is replaced as well as an empty one, so that exact value cannot
  // be kept as a custom setting.
  if (secCfg.csp.empty() || secCfg.csp == "default-src 'self'") secCfg.csp = std::string(kDefaultCSP);
  // A too small delay goes to the default, not to the limit: 49 becomes 1000, while 50 stays.
  if (reconnectDelayMsec < 50) reconnectDelayMsec = 1000;
  if (opLogCleanEveryMin <= 0) opLogCleanEveryMin = 10;
  if (opLogKeepForDays <= 0) opLogKeepForDays = 1827;
  // Zero is left alone because it switches the snapshot schedule off; larger periods are capped,
  // so 400 becomes 336.
  if (snapshotEveryHours < 0) snapshotEveryHours = 0;
  if (snapshotEveryHours > 336) snapshotEveryHours = 336;
  if (snapshotKeep <= 0) snapshotKeep = 1;
  if (snapshotKeep > 100) snapshotKeep = 100;
  logCfg.sanitize();
  updatePolicy.sanitize();
  // Keys: a blank one holds nothing, a plain one is sealed before it can reach the database. The
  // link certificate's key is sealed the same way as the identity key.
  for (Secret* s : {&vornIdKey, &vornId.key}) {
    // A key that is already encrypted matches neither branch and passes through unchanged.
    if (s->IsBlank())
      s->payload.clear();
    else if (s->IsPlain() && !s->payload.empty()) {
      if (auto err = s->Encrypt()) return err;
    }
  }
  return {};
}

Error SrvConfig::validate() const {
  if (!utilz::IsValidBinding(bindTo)) return ErrInvalidBinding;
  // What the running node would refuse when it applies the settings is refused here, before
  // anything is stored: a listen address the listener cannot use, a log destination the logger
  // does not take.
  ValidationError v;
  if (auto addr = utilz::ParseListenAddress(bindTo); !addr) v.AddError("bindTo", addr.error().Message());
  if (auto refused = CheckLogConfig(logCfg)) v.AddError(refused->field, refused->err.Message());
  if (Error policy = updatePolicy.validate()) {
    // The policy's field errors are merged into this list so the caller gets them together with
    // the others; an error of another kind is returned as it is.
    const ValidationError* p = As<ValidationError>(policy);
    if (!p || !p->Errors) return policy;
    for (const auto& [field, message] : *p->Errors) v.AddError(field, message);
  }
  if (v.Empty()) return {};
  return v.AsError();
}

// Stores the document without looking up the stored identity key, so this is the path that can
// blank the key on purpose. Save would put it back.
Error SrvConfig::write() {
  auto coll = configCollection();
  if (!coll) return coll.error();
  return writeIn(**coll);
}

Error SrvConfig::writeIn(orvel::CollectionOps& coll) {
  // Repair must come before validation, which then judges the values that will really be stored.
  // If either fails, nothing is written.
  if (auto err = sanitize()) return err;
  if (auto err = validate()) return err;
  // The fixed ID makes each write replace the same single document.
  ID = std::string(ConfigDocID);
  auto id = coll.Upsert(Context(), *this);
  if (!id) return id.error();
  return {};
}

Error SrvConfig::Save() {
  if (auto err = preserveStoredIdentityKey()) return err;
  return write();
}

Error SrvConfig::SaveIn(orvel::CollectionOps& coll) {
  // The key is looked up in the main config collection, even though the write goes to coll.
  if (auto err = preserveStoredIdentityKey()) return err;
  return writeIn(coll);
}

Error SrvConfig::Load() {
  auto coll = configCollection();
  if (!coll) return coll.error();
  return (*coll)->GetAndDecode(Context(), std::string(ConfigDocID), this);
}

Result<SrvConfig> LoadStoredConfig() {
  SrvConfig c = NewSrvConfig();
  if (auto err = c.Load()) return Unexpected(err);
  return c;
}

// Unlike LoadStoredConfig, returns the identity key decrypted in memory; the link certificate's
// key stays as it was stored.
Result<SrvConfig> LoadConfig() {
  auto c = LoadStoredConfig();
  if (!c) return c;
  if (c->vornIdKey.IsEncrypted()) {
    if (auto err = c->vornIdKey.Decrypt()) return Unexpected(Errorf("could not decrypt VornIdKey: %w", err));
  }
  return c;
}

// Turns 32 random bytes into 64 hex characters and seals them. Only this object changes, so the
// caller must save it.
Error SrvConfig::GenerateIdentityKey() {
  std::string raw = utilz::RandomBytes(32);
  vornIdKey.status = SecretPlain;
  vornIdKey.payload = HexEncode(raw);
  return vornIdKey.Encrypt();
}

bool SrvConfig::HasIdentityKey() const { return keyPresent(vornIdKey); }

std::string SrvConfig::IdentityFingerprint() const {
  auto plain = vornIdKey.Get();
  if (!plain || plain->empty()) return {};
  // The hash is taken over the key's hex text, not over the bytes it encodes; decoding first would
  // change every fingerprint.
  return HexEncode(utilz::GetHash32(*plain));
}

// Keeps a save from a copy without the key from erasing the stored one.
Error SrvConfig::preserveStoredIdentityKey() {
  if (HasIdentityKey()) return {};
  auto stored = LoadStoredConfig();
  if (!stored) {
    // No document yet means a first save with nothing to preserve. Any other load error stops the
    // save, since a key might exist that could not be read.
    if (Is(stored.error(), orvel::ErrDocumentNotFound)) return {};
    return Errorf("could not check the stored identity key: %w", stored.error());
  }
  if (stored->HasIdentityKey()) {
    vornIdKey.status = stored->vornIdKey.status;
    vornIdKey.payload = stored->vornIdKey.payload;
  }
  return {};
}

// Returns true if a key was created and false if one was there already. A settings document must
// exist, because a failed load is returned as an error.
Result<bool> EnsureIdentityKey() {
  auto stored = LoadStoredConfig();
  if (!stored) return Unexpected(stored.error());
  if (stored->HasIdentityKey()) return false;
  if (auto err = stored->GenerateIdentityKey())
    return Unexpected(Errorf("could not generate a new identity key: %w", err));
  if (auto err = stored->Save()) return Unexpected(Errorf("could not save the new identity key: %w", err));
  return true;
}

SrvConfig GetAtomicConfig() {
  auto c = detail::state().settings.load();
  // Before the first refresh this is a default-constructed object, without the defaults from
  // NewSrvConfig.
  return c ? *c : SrvConfig{};
}

// Avoids copying the settings and never returns null. The object a caller holds stays the same
// when a later refresh publishes another.
std::shared_ptr<const SrvConfig> AtomicConfigSnapshot() {
  auto c = detail::state().settings.load();
  if (c) return c;
  static const auto empty = std::make_shared<const SrvConfig>();
  return empty;
}

namespace detail {

Result<SrvConfig> refreshAtomicConfig() {
  SrvConfig c;
  if (auto err = c.Load()) {
    withLogger([&](loglib::Logger& l) {
      l.Wrn()
          .Svc("cfg")
          .Fn("RefreshAndGetAtomicConfig")
          .Error(err)
          .Comment("could not reload the configuration, keeping the in memory copy")
          .Write();
    });
    return Unexpected(err);
  }
  // Reached only after a successful load, so a failed one leaves the previous settings published.
  state().settings.store(std::make_shared<const SrvConfig>(c));
  return c;
}

}  // namespace detail

// A failed reload is logged but not reported to the caller, who gets the older in-memory settings;
// use detail::refreshAtomicConfig where the difference matters.
SrvConfig RefreshAndGetAtomicConfig() {
  auto c = detail::refreshAtomicConfig();
  if (!c) return GetAtomicConfig();
  return *c;
}

}  // namespace vorn::cfg
