#include "vornd/cfg/export.h"

#include <sys/stat.h>

#include <ctime>
#include <set>

#include "utilz/text.h"
#include "utilz/utf8.h"
#include "vornd/cfg/config_folder.h"
#include "vornd/cfg/state.h"
#include "vornd/cfg/tree.h"
#include "vornd/cfg/whole_loads.h"

namespace vorn::cfg {

namespace detail {

std::mutex& packageLock() {
  static std::mutex mu;  // serialises export, import, snapshots and identity transfer
  return mu;
}

Error checkPassphrase(std::string_view passphrase) {
  if (passphrase.empty()) return ErrPassphraseRequired;
  if (utilz::RuneCount(passphrase) < size_t(MinPassphraseLength)) return ErrPassphraseTooShort;
  return {};
}

std::vector<std::string> resolveExportComponents(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  if (names.empty()) {
    for (auto n : ExportableComponents)
      if (n != "ui") out.emplace_back(n);
    return out;
  }
  std::set<std::string, std::less<>> given(names.begin(), names.end());
  for (auto n : ExportableComponents)
    if (given.count(n)) out.emplace_back(n);
  return out;
}

Result<Secret> plainSecret(const Secret& s, std::string_view label) {
  Secret blank{std::string(SecretBlank), ""};
  if (s.IsBlank() || s.IsRedacted() || s.payload.empty()) return blank;
  auto plain = s.Get();
  if (!plain) return Unexpected(Errorf("could not read the stored secret for %s: %w", label, plain.error()));
  if (plain->empty()) return blank;
  return Secret{std::string(SecretPlain), std::move(*plain)};
}

Result<ArchiveIdentity> collectIdentity(const SrvConfig& stored) {
  ArchiveIdentity id;
  auto key = stored.vornIdKey.Get();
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
  auto wanted = [&](std::string_view n) { return want.count(n) > 0; };

  if (wanted("settings")) {
    SrvConfig s = *stored;
    s.ID.clear();
    s.bindTo.clear();
    s.metricsAllowList = IPNetList{};
    s.generalAllowList = IPNetList{};
    s.trustedProxies.reset();
    s.vornId = VornIdentity{};
    s.vornIdKey = Secret{std::string(SecretBlank), ""};
    s.identityRetiredAt = StoredTime{};
    p.settings = std::move(s);
    p.addComponent("settings", 1);
  }
  if (wanted("environment")) {
    p.environment =
        ArchiveEnvironment{stored->bindTo, stored->metricsAllowList, stored->generalAllowList, stored->trustedProxies};
    p.addComponent("environment", 1);
  }
  if (withIdentity && wanted("identity")) {
    auto id = collectIdentity(*stored);
    if (!id) return Unexpected(id.error());
    p.identity = std::move(*id);
    p.addComponent("identity", 1);
  }
  if (wanted("remoteEndpoints")) {
    auto all = RemEndpointsLoadWhole();
    if (!all) return Unexpected(Errorf("could not read the remote endpoints: %w", all.error()));
    for (auto& e : *all) {
      if (!e.Identity) continue;
      auto s = plainSecret(e.Identity->KeyPass, "remote endpoint " + e.ID);
      if (!s) return Unexpected(s.error());
      e.Identity->KeyPass = std::move(*s);
    }
    p.addComponent("remoteEndpoints", int64_t(all->size()));
    p.remoteEndpoints = std::move(*all);
  }
  if (wanted("certificates")) {
    auto all = CertLoadWhole(false);
    if (!all) return Unexpected(Errorf("could not read the certificates: %w", all.error()));
    for (auto& c : *all) {
      auto s = plainSecret(c.KeyPass, "certificate " + c.ID);
      if (!s) return Unexpected(s.error());
      c.KeyPass = std::move(*s);
    }
    p.addComponent("certificates", int64_t(all->size()));
    p.certificates = std::move(*all);
  }
  if (wanted("vfsConfigs")) {
    auto all = VFSConfigLoadWhole(false);
    if (!all) return Unexpected(Errorf("could not read the VFS configurations: %w", all.error()));
    for (auto& v : *all) {
      auto s = plainSecret(v.PassPhrase, "VFS " + v.Name);
      if (!s) return Unexpected(s.error());
      v.PassPhrase = std::move(*s);
    }
    p.addComponent("vfsConfigs", int64_t(all->size()));
    p.vfsConfigs = std::move(*all);
  }
  if (wanted("scripts")) {
    auto all = ScriptLoadWhole();
    if (!all) return Unexpected(Errorf("could not read the scripts: %w", all.error()));
    p.addComponent("scripts", int64_t(all->size()));
    p.scripts = std::move(*all);
  }
  if (wanted("admins")) {
    auto all = AdminLoadWhole(false);
    if (!all) return Unexpected(Errorf("could not read the administrators: %w", all.error()));
    for (auto& a : *all) {
      auto s = plainSecret(a.AuthenticatorSecret, "administrator " + a.ID);
      if (!s) return Unexpected(s.error());
      a.AuthenticatorSecret = std::move(*s);
    }
    p.addComponent("admins", int64_t(all->size()));
    p.admins = std::move(*all);
  }
  if (wanted("modules")) {
    auto files = packDirectory(configSubdir("modules"));
    if (!files) return Unexpected(Errorf("could not read the modules folder: %w", files.error()));
    p.addComponent("modules", int64_t(files->size()));
    p.modules = std::move(*files);
  }
  if (wanted("ui")) {
    auto files = packDirectory(configSubdir("ui"));
    if (!files) return Unexpected(Errorf("could not read the UI folder: %w", files.error()));
    p.addComponent("ui", int64_t(files->size()));
    p.ui = std::move(*files);
  }
  return p;
}

std::string sanitizeForFileName(std::string_view text) {
  std::string_view t = utilz::TrimSpace(text);
  std::string out;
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
  gmtime_r(&secs, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", &tm);
  return "vorn-" + host + "-" + when + ext;
}

Result<BuiltExport> BuildExport(const std::vector<std::string>& components, std::string_view passphrase,
                                std::string_view note) {
  if (auto err = detail::checkPassphrase(passphrase)) return Unexpected(err);
  auto names = detail::resolveExportComponents(components);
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
