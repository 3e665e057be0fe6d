/*
 * Builds a sealed configuration archive and the helpers around it. An export checks the pass
 * phrase, resolves the component names against the registry, collects the payload under the
 * package lock and fills the header from it before sealing. Collection hands one payload to the
 * collect function of each selected component in turn and records the count it returns. The file
 * name is made from the same header, so both agree on kind, host and time.
 */
#include "vornd/cfg/export.h"

#include <sys/stat.h>

#include <ctime>
#include <set>

#include "utilz/text.h"
#include "utilz/utf8.h"
#include "vornd/cfg/component.h"
#include "vornd/cfg/config_folder.h"
#include "vornd/cfg/state.h"
#include "vornd/cfg/tree.h"

namespace vorn::cfg {

namespace detail {

std::mutex& packageLock() {
  static std::mutex mu;  // serialises export, import, snapshots and identity transfer
  return mu;
}

Error checkPassphrase(std::string_view passphrase) {
  if (passphrase.empty()) return ErrPassphraseRequired;
  // Counts code points, not bytes: twelve two-byte letters (24 bytes) pass, eleven of them (22
  // bytes) do not.
  if (utilz::RuneCount(passphrase) < size_t(MinPassphraseLength)) return ErrPassphraseTooShort;
  return {};
}

std::vector<std::string> resolveExportComponents(const std::vector<std::string>& names) {
  std::set<std::string, std::less<>> given(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& c : Components().All()) {
    if (!c->exportable) continue;
    // Only an empty request means the defaults; a request whose names are all unknown gives an
    // empty list. Walking the registry instead of the request fixes the order and drops
    // duplicates.
    if (names.empty() ? c->exportedByDefault : given.count(c->name) > 0) out.push_back(c->name);
  }
  return out;
}

Result<Secret> plainSecret(const Secret& s, std::string_view label) {
  Secret blank{std::string(SecretBlank), ""};
  // Tested before Get, so a redacted secret becomes Blank and its placeholder payload never
  // travels as a value.
  if (s.IsBlank() || s.IsRedacted() || s.payload.empty()) return blank;
  auto plain = s.Get();
  if (!plain) return Unexpected(Errorf("could not read the stored secret for %s: %w", label, plain.error()));
  if (plain->empty()) return blank;
  return Secret{std::string(SecretPlain), std::move(*plain)};
}

Result<ArchiveIdentity> collectIdentity(const SrvConfig& stored) {
  ArchiveIdentity id;
  auto key = stored.vornIdKey.Get();
  // A key that cannot be read is an error only when the settings hold one; a node without a key
  // gets an empty id.key and the call still succeeds.
  if (key) {
    id.key = *key;
  } else if (stored.HasIdentityKey()) {
    return Unexpected(Errorf("could not read this node's identity key: %w", key.error()));
  }
  if (auto certKey = stored.vornId.key.Get()) id.certKey = *certKey;
  id.cert = stored.vornId.cert;
  id.inter = stored.vornId.inter;
  id.ca = stored.vornId.ca;
  return id;
}

Result<ArchivePayload> collectPayload(const std::vector<std::string>& names, bool withIdentity) {
  auto stored = LoadStoredConfig();
  if (!stored) return Unexpected(Errorf("could not read the stored configuration: %w", stored.error()));
  ArchivePayload p;
  p.schemaVersion = 1;
  std::set<std::string, std::less<>> want(names.begin(), names.end());
  // The writers' order; a component an export may not carry (the identity) only with the identity.
  for (const auto& c : Components().InCollectOrder()) {
    if (!want.count(c->name) || !(c->exportable || withIdentity) || !c->collect) continue;
    // A component that collects nothing is still listed, with count 0, unlike a skipped one. The
    // first failure ends the run, so no partial payload is returned.
    auto count = c->collect(*stored, p);
    if (!count) return Unexpected(count.error());
    p.addComponent(c->name, *count);
  }
  return p;
}

std::string sanitizeForFileName(std::string_view text) {
  std::string_view t = utilz::TrimSpace(text);
  std::string out;
  // Turns a run of other characters into one dash: "  My Host!! " is trimmed, becomes "My-Host-"
  // and ends as "My-Host" once the outer dashes go.
  bool inRun = false;
  for (char c : t) {
    bool keep =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (keep) {
      out += c;
      inRun = false;
    } else if (!inRun) {
      out += '-';
      inRun = true;
    }
  }
  size_t b = out.find_first_not_of("-.");
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of("-.");
  out = out.substr(b, e - b + 1);
  // Only ASCII is left by now, so cutting at a byte count cannot split a character.
  if (out.size() > 48) out.resize(48);
  return out;
}

std::string configSubdir(std::string_view name) {
  auto folder = GetConfigFolder();
  if (!folder || folder->empty()) return {};
  return *folder + "/" + std::string(name);
}

Error ensurePrivateDir(const std::string& path) {
  if (auto err = mkdirAll(path, 0700)) return err;
  (void)::chmod(path.c_str(), 0700);
  return {};
}

}  // namespace detail

std::string ExportFileName(const ArchiveHeader& h) {
  std::string host = detail::sanitizeForFileName(h.sourceHostname);
  if (host.empty()) host = "vorn";
  std::string ext = h.kind == ArchiveKindIdentity ? ".vornid" : h.kind == ArchiveKindSnapshot ? ".vorns" : ".vornx";
  std::time_t secs = static_cast<std::time_t>(h.createdAt.unixSeconds);
  std::tm tm{};
  // UTC keeps the name independent of the node's time zone: 1765913405 gives 20251216-193005.
  gmtime_r(&secs, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", &tm);
  return "vorn-" + host + "-" + when + ext;
}

Result<BuiltExport> BuildExport(const std::vector<std::string>& components, std::string_view passphrase,
                                std::string_view note) {
  if (auto err = detail::checkPassphrase(passphrase)) return Unexpected(err);
  auto names = detail::resolveExportComponents(components);
  // Held until return, so the collection, the second read of the settings for the fingerprint and
  // the sealing happen in one hold. The pass phrase check comes earlier, so a bad one fails
  // without waiting here.
  std::scoped_lock lk(detail::packageLock());
  auto payload = detail::collectPayload(names, false);
  if (!payload) return Unexpected(payload.error());
  ArchiveHeader h = detail::newArchiveHeader(ArchiveKindExport, note);
  h.kdf = std::string(ArchiveKDFArgon2id);
  if (payload->components) h.components = *payload->components;
  if (auto stored = LoadStoredConfig()) h.sourceFingerprint = stored->IdentityFingerprint();
  auto sealed = SealArchive(h, *payload, passphrase);
  if (!sealed) return Unexpected(sealed.error());
  return BuiltExport{std::move(*sealed), ExportFileName(h)};
}

}  // namespace vorn::cfg
