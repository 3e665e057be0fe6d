#include "vornd/cfg/import.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <charconv>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <unordered_set>

#include "base/format.h"
#include "base/hex.h"
#include "orvel/database.h"
#include "orvel/errors.h"
#include "platform/folders.h"
#include "platform/os_name.h"
#include "platform/state_file.h"
#include "platform/sys_error.h"
#include "utilz/crypto.h"
#include "utilz/json.h"
#include "utilz/listen_address.h"
#include "utilz/netlist.h"
#include "utilz/text.h"
#include "utilz/utf8.h"
#include "vfsz/backends/backends.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/config_folder.h"
#include "vornd/cfg/export.h"
#include "vornd/cfg/identity.h"
#include "vornd/cfg/log_check.h"
#include "vornd/cfg/secret.h"
#include "vornd/cfg/snapshot.h"
#include "vornd/cfg/state.h"
#include "vornd/cfg/tree.h"
#include "vornd/cfg/whole_loads.h"

namespace vorn::cfg {

namespace {

int64_t unixNow() { return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count(); }

bool fileIsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string dateOf(const StoredTime& t) {
  std::time_t secs = static_cast<std::time_t>(t.unixSeconds);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The names of the single-document and folder components.
bool isSingleDoc(std::string_view n) { return n == "settings" || n == "environment" || n == "identity"; }

// The certificates' guard for a replace that would leave no usable certificate: with
// keepLastUsable the last usable stored one is kept (its key goes into keep, with a warning),
// otherwise it is the error. The same rule runs in the preview and in the apply.
Error lastCertificateGuard(const std::vector<Certificate>& archive, const std::vector<Certificate>& stored,
                           const detail::NameSet& archiveKeys, detail::NameSet* keep, ImportReport* report,
                           bool keepLastUsable) {
  for (const auto& c : archive)
    if (c.UsableKeyPair()) return {};
  const Certificate* last = nullptr;
  const Certificate* lastOverwritten = nullptr;
  for (const auto& c : stored) {
    if (!c.UsableKeyPair()) continue;
    (archiveKeys.count(c.ID) ? lastOverwritten : last) = &c;
  }
  if (!last) last = lastOverwritten;
  if (!last) return {};
  if (keepLastUsable && !archiveKeys.count(last->ID)) {
    if (keep) keep->insert(last->ID);
    if (report)
      report->addWarning("certificate_kept", last->ID,
                         "the certificate " + Quote(last->ID) + " was kept: at least one certificate must exist");
    return {};
  }
  return Errorf("could not remove the certificate %q: %w", last->ID, ErrLastCertificate);
}

}  // namespace

void ImportReport::addWarning(std::string code, std::string subject, std::string message) {
  if (!Warnings) Warnings.emplace();
  Warnings->push_back({std::move(code), std::move(subject), std::move(message)});
}

void ImportReport::addError(std::string code, std::string subject, std::string message) {
  if (!Errors) Errors.emplace();
  Errors->push_back({std::move(code), std::move(subject), std::move(message)});
}

ComponentResult& ImportReport::component(std::string_view name) {
  for (auto& c : Components)
    if (c.Name == name) return c;
  ComponentResult c;
  c.Name = std::string(name);
  Components.push_back(std::move(c));
  return Components.back();
}

namespace detail {

// ---------------------------------------------------------------------------------------------
// Opening, selection, tokens

Result<OpenedPayload> openPayload(std::string_view archive, std::string_view passphrase) {
  auto opened = OpenArchive(archive, passphrase);
  if (!opened) return Unexpected(opened.error());
  OpenedPayload out{std::move(opened->header), {}};
  if (auto err = utilz::DecodeJSON(opened->payload, out.payload)) return Unexpected(archiveUnreadable(err));
  return out;
}

NameSet resolveImportComponents(const std::vector<std::string>& requested, const std::vector<std::string>& available) {
  std::vector<std::string> req = requested;
  if (req.empty())
    for (const auto& a : available)
      if (a != "environment") req.push_back(a);
  NameSet avail(available.begin(), available.end());
  NameSet out;
  for (const auto& r : req)
    if (avail.count(r)) out.insert(r);
  return out;
}

std::vector<std::string> selectedNames(const ImportReport& report) {
  std::vector<std::string> out;
  for (const auto& c : report.Components)
    if (c.Selected) out.push_back(c.Name);
  std::sort(out.begin(), out.end());
  return out;
}

std::string confirmMAC(std::string_view mode, std::string_view onConflict, const std::vector<std::string>& names,
                       int64_t expiry, std::string_view digest) {
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) joined += (i ? "," : "") + names[i];
  std::string input = Sprintf("%s|%s|%s|%s|%d", HexEncode(digest), mode, onConflict, joined, expiry);
  std::string key = GetConfirmKey();
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

std::string issueConfirmToken(std::string_view mode, std::string_view onConflict, const std::vector<std::string>& names,
                              std::string_view digest) {
  int64_t expiry = unixNow() + ConfirmTokenLifetimeSeconds;
  return std::to_string(expiry) + "." + HexEncode(confirmMAC(mode, onConflict, names, expiry, digest));
}

Error verifyConfirmToken(std::string_view token, std::string_view mode, std::string_view onConflict,
                         const std::vector<std::string>& names, std::string_view digest) {
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return ErrConfirmMismatch;
  std::string_view first = token.substr(0, dot), second = token.substr(dot + 1);
  auto expiry = utilz::ParseInt64(first);
  if (!expiry || *expiry < unixNow()) return ErrConfirmMismatch;
  auto given = HexDecode(second);
  if (!given) return ErrConfirmMismatch;
  std::string want = confirmMAC(mode, onConflict, names, *expiry, digest);
  if (given->size() != want.size() || CRYPTO_memcmp(given->data(), want.data(), want.size()) != 0)
    return ErrConfirmMismatch;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Checks

Result<NameSet> effectiveEndpointIDs(const ArchivePayload& p, std::string_view mode, bool selected) {
  NameSet out;
  if (selected) {
    for (const auto& e : p.remoteEndpoints) out.insert(e.ID);
    if (mode == ImportReplace) return out;
  }
  auto stored = RemEndpointsLoadWhole();
  if (!stored) return Unexpected(Errorf("could not read the current remote endpoints: %w", stored.error()));
  for (const auto& e : *stored) out.insert(e.ID);
  return out;
}

Result<NameSet> effectiveScriptIDs(const ArchivePayload& p, std::string_view mode, bool selected) {
  NameSet out;
  if (selected) {
    for (const auto& s : p.scripts) out.insert(s.ID);
    if (mode == ImportReplace) return out;
  }
  auto stored = ScriptLoadWhole();
  if (!stored) return Unexpected(Errorf("could not read the current scripts: %w", stored.error()));
  for (const auto& s : *stored) out.insert(s.ID);
  return out;
}

std::vector<std::string> adminIDs(const std::vector<Admin>& admins) {
  std::vector<std::string> out;
  out.reserve(admins.size());
  for (const auto& a : admins) out.push_back(utilz::LowerText(a.ID));
  return out;
}

void checkLogDirectory(const SrvConfig& settings, ImportReport& report) {
  if (settings.logCfg.to != "file") {
    // Any other destination is stored as the archive has it, once cleaned: one the logger would
    // refuse blocks the import, since the node could not start with it.
    LogConfig cleaned = settings.logCfg;
    cleaned.sanitize();
    if (auto refused = CheckLogConfig(cleaned))
      report.addError("log_destination_refused", refused->field,
                      "the archive's log settings would be refused by this node's logger: " + refused->err.Message());
    return;
  }
  std::string dir(utilz::TrimSpace(settings.logCfg.cfgToFile.directory));
  if (dir.empty()) return;
  if (fileIsDir(dir)) return;
  if (fileIsDir(fileParent(dir))) return;
  report.addWarning("log_directory_unusable", dir,
                    "the archive logs to " + dir +
                        ", which cannot be used on this machine: the import will fall back to the default log folder");
}

std::string usableLogDirectory(const SrvConfig& settings) {
  if (settings.logCfg.to != "file") return {};
  std::string dir(utilz::TrimSpace(settings.logCfg.cfgToFile.directory));
  if (dir.empty()) return {};
  if (!mkdirAll(dir, 0755)) return {};
  auto fallback = getLogFolder();
  if (!fallback || *fallback == dir) return {};
  return *fallback;
}

bool bindAddressLooksLocal(std::string_view address) {
  std::string host;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return true;
    host = std::string(address.substr(1, close - 1));
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return true;
    host = std::string(address.substr(0, colon));
    if (host.find(':') != std::string::npos) return true;  // too many colons: not a host and port
  }
  if (host.empty() || host == "0.0.0.0" || host == "::") return true;
  // The host as 16 bytes, IPv4 in its mapped IPv6 form, so both forms compare equal.
  unsigned char want[16] = {};
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    want[10] = want[11] = 0xff;
    std::memcpy(want + 12, &v4, 4);
    if (want[12] == 127) return true;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    std::memcpy(want, &v6, 16);
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6) && want[12] == 127) return true;
  } else {
    return true;  // a host name, or an address with a zone
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return true;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask) continue;
    unsigned char have[16] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      have[10] = have[11] = 0xff;
      std::memcpy(have + 12, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      std::memcpy(have, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    found = std::memcmp(have, want, 16) == 0;
  }
  ::freeifaddrs(list);
  return found;
}

namespace {

void refuseRecord(ImportReport& report, std::string_view what, const std::string& label, const Error& err) {
  report.addError("record_refused", label,
                  "the " + std::string(what) + " " + Quote(label) +
                      " in this archive would be refused by this node: " + err.Message());
}

// The log folder the preview judges the settings with: the archive's, or the default one when
// the apply would fall back to it (the apply creates the folder where it can; the preview only
// looks).
std::string previewLogFallback(const SrvConfig& s) {
  if (s.logCfg.to != "file") return {};
  std::string dir(utilz::TrimSpace(s.logCfg.cfgToFile.directory));
  if (dir.empty() || fileIsDir(dir) || fileIsDir(fileParent(dir))) return {};
  return platform::DataLogFolder();
}

// checkRecords runs the checks that the apply's saves run, on copies of the selected records and
// of the settings document the apply would store, and the folder path rules on the selected
// folders: whatever they refuse is a blocking error.
Error checkRecords(const ArchivePayload& p, ImportReport& report, const NameSet& selected, bool keepLastCertificate) {
  auto sel = [&](std::string_view n) { return selected.count(n) > 0; };
  if (sel("certificates")) {
    for (const auto& c : p.certificates) {
      Certificate copy = c;
      Error err = copy.sanitize();
      if (!err) err = copy.validate();
      if (err) refuseRecord(report, "certificate", c.ID, err);
    }
    if (report.Mode == ImportReplace) {
      auto stored = CertLoadWhole(false);
      if (!stored) return Errorf("could not read the current certificates: %w", stored.error());
      NameSet keys;
      for (const auto& c : p.certificates) keys.insert(c.ID);
      if (auto err = lastCertificateGuard(p.certificates, *stored, keys, nullptr, nullptr, keepLastCertificate))
        report.addError("last_certificate", "", err.Message());
    }
  }
  if (sel("remoteEndpoints"))
    for (const auto& e : p.remoteEndpoints) {
      RemoteEndpoint copy = e;
      if (!copy.Identity) continue;
      if (auto err = sealCertificateKey(*copy.Identity)) refuseRecord(report, "remote endpoint", e.ID, err);
    }
  if (sel("scripts"))
    for (const auto& s : p.scripts) {
      Script copy = s;
      copy.sanitize();
      if (auto err = copy.validate()) refuseRecord(report, "script", s.Name.empty() ? s.ID : s.Name, err);
    }
  if (sel("vfsConfigs")) {
    auto known = effectiveEndpointIDs(p, report.Mode, sel("remoteEndpoints"));
    if (!known) return known.error();
    VFSConfig::EndpointLookup lookup = [&](const std::string& id) -> Result<bool> { return known->count(id) > 0; };
    for (const auto& v : p.vfsConfigs) {
      VFSConfig copy = v;
      Error err = copy.sanitize(lookup);
      if (!err) err = copy.validate();
      if (err) refuseRecord(report, "VFS", v.Name.empty() ? v.ID : v.Name, err);
    }
  }
  if (sel("admins"))
    for (const auto& a : p.admins) {
      Admin copy = a;
      Error err = copy.sanitize();
      if (!err) err = copy.validate();
      if (err) refuseRecord(report, "administrator", a.ID, err);
    }
  // The settings the apply would store, judged whole unless a check above already named what the
  // node refuses in them.
  bool settingsNamed = false;
  if (report.Errors)
    for (const auto& e : *report.Errors)
      settingsNamed = settingsNamed || e.Code == "log_destination_refused" || e.Code == "bind_address_refused";
  if (!settingsNamed &&
      ((sel("settings") && p.settings) || (sel("environment") && p.environment) || (sel("identity") && p.identity))) {
    auto next = nextSettings(p, selected, previewLogFallback, nullptr);
    Error err = next ? next->sanitize() : next.error();
    if (!err) err = next->validate();
    if (err)
      report.addError("settings_refused", "",
                      "the settings this import would store would be refused by this node: " + err.Message());
  }
  for (std::string_view n : {"modules", "ui"}) {
    if (!sel(n)) continue;
    const auto& files = n == "modules" ? p.modules : p.ui;
    const std::string target = configSubdir(n);
    for (const auto& f : files) {
      bool unsafe =
          checkTreePath(f.path) || (report.Mode == ImportMerge && !target.empty() && pathCrossesLink(target, f.path));
      if (unsafe) report.addError("unsafe_path", f.path, ErrUnsafeArchivePath.Message());
    }
  }
  return {};
}

}  // namespace

Error checkImport(const ArchivePayload& p, ImportReport& report, const NameSet& selected, bool keepLastCertificate) {
  auto sel = [&](std::string_view n) { return selected.count(n) > 0; };
  const std::string os(platform::OSName());
  if (report.Archive && !report.Archive->sourceOs.empty() && report.Archive->sourceOs != os) {
    const std::string& src = report.Archive->sourceOs;
    report.addWarning("cross_platform", src,
                      "this archive was made on " + src + " and is being restored on " + os +
                          ": file system paths inside it may not mean anything here");
  }
  if (p.Has("identity") && !sel("identity"))
    report.addWarning("identity_ignored", "",
                      "this archive contains a node identity, which this import will leave alone");

  if (sel("vfsConfigs")) {
    auto known = effectiveEndpointIDs(p, report.Mode, sel("remoteEndpoints"));
    if (!known) return known.error();
    std::map<std::string, std::vector<std::string>> missing;  // by name, in ascending byte order
    for (const auto& v : p.vfsConfigs)
      for (const auto& e : v.RemoteEndpointIDs)
        if (!known->count(e)) missing[v.Name].push_back(e);
    for (const auto& [name, ids] : missing) {
      std::string list;
      for (size_t i = 0; i < ids.size(); ++i) list += (i ? ", " : "") + ids[i];
      report.addError("missing_endpoint_component", name,
                      "the VFS " + Quote(name) + " uses remote endpoints (" + list +
                          ") that this import would not provide: include the remote endpoints component, or the "
                          "VFS would silently lose them");
    }
  }

  if (sel("settings") && p.settings) {
    auto scripts = effectiveScriptIDs(p, report.Mode, sel("scripts"));
    if (!scripts) return scripts.error();
    for (const auto& h : p.settings->eventHandlers)
      if (!scripts->count(h.script))
        report.addWarning("dangling_script_ref", h.event,
                          "the " + h.event +
                              " event handler points at a script that will not exist after this import, so it will do "
                              "nothing");
    checkLogDirectory(*p.settings, report);
  }

  if (sel("vfsConfigs")) {
    for (const auto& v : p.vfsConfigs) {
      const vfsz::BackendDescriptor* backend = backends::Registry().Find(v.Type);
      if (!backend || !backend->hostFolder || v.Target.empty()) continue;
      if (!fileIsDir(v.Target))
        report.addWarning(
            "disk_target_missing", v.Name,
            "the VFS " + Quote(v.Name) + " stores data in " + v.Target + ", which does not exist on this machine");
    }
  }

  if (sel("certificates")) {
    StoredTime now = StoredTime::FromTimePoint(Clock::now());
    for (const auto& c : p.certificates)
      if (!c.ValidUntil.IsZero() && c.ValidUntil < now)
        report.addWarning("certificate_expired", c.CommonName,
                          "the certificate for " + c.CommonName + " expired on " + dateOf(c.ValidUntil));
  }

  if (sel("environment") && p.environment && utilz::IsValidBinding(p.environment->bindTo)) {
    // A text that is no host and port is cleaned to the default when stored; one whose port the
    // listener cannot use would be refused after every other component was written.
    if (auto addr = utilz::ParseListenAddress(p.environment->bindTo); !addr)
      report.addError(
          "bind_address_refused", p.environment->bindTo,
          "this archive binds the web interface to an address this node cannot listen on: " + addr.error().Message());
  }
  if (sel("environment") && p.environment && !bindAddressLooksLocal(p.environment->bindTo)) {
    const std::string& b = p.environment->bindTo;
    report.addWarning("bind_address_unavailable", b,
                      "this archive binds the web interface to " + b +
                          ", which is not an address of this machine: applying it would make the web interface "
                          "unreachable after the next restart");
  }

  if (sel("admins")) {
    if (report.Mode == ImportReplace && p.admins.empty())
      report.addError(
          "no_admins", "",
          "replacing the administrators with an archive that contains none would leave nobody able to sign in");
    auto stored = AdminLoadWhole(false);
    if (!stored) return Errorf("could not read the current administrators: %w", stored.error());
    NameSet ids;
    for (const auto& a : *stored) ids.insert(a.ID);
    bool keep = report.Mode == ImportMerge && report.OnConflict == ConflictSkip;
    for (const auto& a : p.admins)
      if (ids.count(a.ID))
        report.addWarning("admin_conflict", a.ID,
                          "the administrator " + Quote(a.ID) + " already exists here and will be " +
                              (keep ? "kept instead of" : "replaced by") +
                              " the one in the archive, password included");
  }
  return checkRecords(p, report, selected, keepLastCertificate);
}

// ---------------------------------------------------------------------------------------------
// Counts

namespace {

// noteItem counts one item and names it while the list has room.
void noteItem(int64_t& count, std::vector<std::string>& names, const std::string& name) {
  ++count;
  if (names.size() < ReportNamesCap) names.push_back(name);
}

// One record as the counts see it: the key it is matched by, the name the report gives it and its
// stored form (its JSON text), which tells a record that would change from one that would not.
struct KeyedName {
  std::string key;
  std::string name;
  std::string text;
};

// openSecrets replaces every sealed secret ({"status": "Encrypted", "payload": ...}) and every
// sealed text (a certificate's key) by its plain value: each save seals with a fresh nonce, so
// one value sealed twice reads differently. An empty secret reads as blank, however stored.
void openSecrets(utilz::JsonValue& v) {
  if (v.IsString()) {
    if (auto open = OpenStored(v.AsString()); open && *open != v.AsString()) v = utilz::JsonValue(std::move(*open));
    return;
  }
  if (v.IsArray())
    for (auto& x : v.AsArray()) openSecrets(x);
  if (!v.IsObject()) return;
  auto& o = v.AsObject();
  auto st = o.find("status");
  auto pl = o.find("payload");
  if (o.size() == 2 && st != o.end() && pl != o.end() && st->second.IsString() && pl->second.IsString()) {
    // No value at all reads the same whether it was stored as blank or as an empty text.
    if (pl->second.AsString().empty() && st->second.AsString() != SecretRedacted) {
      st->second = utilz::JsonValue(std::string(SecretBlank));
      return;
    }
    if (st->second.AsString() != SecretEncrypted) return;
    auto plain = Secret{std::string(SecretEncrypted), pl->second.AsString()}.Get();
    if (!plain) return;
    st->second = utilz::JsonValue(std::string(SecretPlain));
    pl->second = utilz::JsonValue(std::move(*plain));
    return;
  }
  for (auto& [k, x] : o) openSecrets(x);
}

// storedText: a record's JSON text with its secrets open, for comparing only (it is never
// written or shown); empty when it cannot be made, and such a record never counts as unchanged.
template <class T>
std::string storedText(const T& r) {
  auto text = utilz::EncodeJSON(r);
  if (!text) return {};
  utilz::JsonValue v;
  if (utilz::DecodeJSON(*text, v)) return {};
  openSecrets(v);
  auto opened = utilz::EncodeJSON(v);
  return opened ? *opened : std::string();
}

void countKeys(ComponentResult& c, const std::vector<KeyedName>& archive, const std::vector<KeyedName>& stored,
               const ImportReport& report) {
  std::map<std::string, std::string> storedTexts;
  for (const auto& r : stored) storedTexts.emplace(r.key, r.text);
  NameSet inArchive;
  for (const auto& r : archive) inArchive.insert(r.key);
  bool skip = report.Mode == ImportMerge && report.OnConflict == ConflictSkip;
  for (const auto& r : archive) {
    auto found = storedTexts.find(r.key);
    if (found == storedTexts.end())
      noteItem(c.Added, c.AddedNames, r.name);
    else if (!r.text.empty() && r.text == found->second)
      noteItem(c.Unchanged, c.UnchangedNames, r.name);
    else if (skip)
      noteItem(c.Skipped, c.SkippedNames, r.name);
    else
      noteItem(c.Overwritten, c.OverwrittenNames, r.name);
  }
  if (report.Mode == ImportReplace)
    for (const auto& r : stored)
      if (!inArchive.count(r.key)) noteItem(c.Removed, c.RemovedNames, r.name);
}

template <class T, class Load, class Key, class Label>
void countRecords(ComponentResult& c, const std::vector<T>& archive, Load load, Key key, Label label,
                  const ImportReport& report) {
  auto stored = load();
  if (!stored) return;
  std::vector<KeyedName> a, s;
  for (const auto& r : archive) a.push_back({key(r), label(r), storedText(r)});
  for (const auto& r : *stored) s.push_back({key(r), label(r), storedText(r)});
  countKeys(c, a, s, report);
}

}  // namespace

void countImport(const ArchivePayload& p, ImportReport& report, const NameSet& selected) {
  auto byID = [](const auto& r) { return r.ID; };
  auto byLowerID = [](const Admin& a) { return utilz::LowerText(a.ID); };
  // Scripts are known by their names (their identifiers are generated), VFS definitions by their
  // names too: the names the apply's messages use.
  auto byName = [](const auto& r) { return r.Name; };
  for (auto& c : report.Components) {
    if (!selected.count(c.Name)) continue;
    const std::string& n = c.Name;
    if (n == "remoteEndpoints")
      countRecords(
          c, p.remoteEndpoints, [] { return RemEndpointsLoadWhole(); }, byID, byID, report);
    else if (n == "certificates")
      countRecords(
          c, p.certificates, [] { return CertLoadWhole(false); }, byID, byID, report);
    else if (n == "vfsConfigs")
      countRecords(
          c, p.vfsConfigs, [] { return VFSConfigLoadWhole(false); }, byID, byName, report);
    else if (n == "scripts")
      countRecords(
          c, p.scripts, [] { return ScriptLoadWhole(); }, byID, byName, report);
    else if (n == "admins")
      countRecords(
          c, p.admins, [] { return AdminLoadWhole(false); }, byLowerID, byID, report);
    else if (n == "settings" || n == "environment") {
      // The settings document the apply would store for this component alone, against the stored
      // one: equal, the component changes nothing.
      auto next = nextSettings(p, NameSet{n}, previewLogFallback, nullptr);
      auto stored = LoadStoredConfig();
      const std::string text = next ? storedText(*next) : std::string();
      if (!text.empty() && stored && text == storedText(*stored))
        c.Unchanged = 1;
      else
        c.Overwritten = 1;
    } else if (isSingleDoc(n))
      c.Overwritten = 1;
    else if (n == "modules" || n == "ui") {
      const auto& files = n == "modules" ? p.modules : p.ui;
      for (const auto& f : files) noteItem(c.Added, c.AddedNames, f.path);
      // An empty web application component leaves the folder alone (see applyLocked).
      if (report.Mode == ImportReplace && (n == "modules" || !files.empty()))
        c.Removed = countTreeFiles(configSubdir(n));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Preview

Result<ImportReport> previewLocked(std::string_view archive, std::string_view passphrase,
                                   const std::vector<std::string>& components, std::string_view mode,
                                   std::string_view onConflict, bool keepLastCertificate) {
  auto opened = openPayload(archive, passphrase);
  if (!opened) return Unexpected(opened.error());
  if (opened->header.kind == ArchiveKindIdentity) return Unexpected(ErrArchiveWrongKind);
  const ArchivePayload& p = opened->payload;
  std::vector<std::string> available = p.AvailableComponents();
  NameSet selected = resolveImportComponents(components, available);
  ImportReport r;
  r.Archive = opened->header;
  r.Mode = mode == ImportMerge ? std::string(ImportMerge) : std::string(ImportReplace);
  r.OnConflict = onConflict == ConflictSkip ? std::string(ConflictSkip) : std::string(ConflictOverwrite);
  NameSet avail(available.begin(), available.end());
  for (auto n : AllComponents) {
    ComponentResult c;
    c.Name = std::string(n);
    c.Available = avail.count(n) > 0;
    c.Selected = selected.count(n) > 0;
    r.Components.push_back(std::move(c));
  }
  for (const auto& n : components)
    if (!p.Has(n))
      r.addWarning("component_unavailable", n,
                   "this archive does not contain the " + n + " component, so it was left out");
  if (auto err = checkImport(p, r, selected, keepLastCertificate)) return Unexpected(err);
  countImport(p, r, selected);
  if (!r.HasErrors())
    r.ConfirmToken = issueConfirmToken(r.Mode, r.OnConflict, selectedNames(r), utilz::GetHash32(archive));
  return r;
}

// ---------------------------------------------------------------------------------------------
// Apply
//
// The record components and the settings are written in one transaction of the main database,
// so a cut apply leaves every record as it was or every record as the archive has it. The
// folders ("modules", "ui") are staged beside their targets first; the transaction also stores
// the list of staged folders (collection TreeSwitchCollection), and once it is committed the
// staged folders are switched in. A start that finds the list completes the switch; staged
// folders without a list belong to an apply that committed nothing and are removed.

namespace {

// One record component: how its stored records are read, keyed, saved and removed; the writes
// go to the component's collection inside the apply's transaction.
template <class T>
struct RecordStore {
  std::string_view component;
  std::string_view collection;
  std::function<Result<std::vector<T>>()> loadAll;
  std::function<std::string(const T&)> key;                    // matching key
  std::function<std::string(const T&)> label;                  // what the messages name
  std::function<Error(orvel::CollectionOps&, const T&)> save;  // insert or replace a copy
  std::function<std::string(const T&)> storedID;               // the identifier a removal deletes
  std::string_view readMsg, restoreMsg, removeMsg;
};

// before, when given, sees the archive's and the stored records before anything is written: an
// error ends the apply there, and the keys it puts into keep are not removed by a replace.
template <class T>
Error applyRecords(
    const std::vector<T>& archive, ImportReport& report, orvel::Transaction& tx, const RecordStore<T>& st,
    const std::function<Error(const std::vector<T>&, const std::vector<T>&, const NameSet&, NameSet&)>& before = {}) {
  (void)report.component(st.component);
  auto stored = st.loadAll();
  if (!stored) return Errorf(st.readMsg, stored.error());
  auto coll = tx.Collection(std::string(st.collection));
  if (!coll) return Errorf(st.readMsg, coll.error());
  NameSet storedKeys;
  std::map<std::string, std::string> storedTexts;
  for (const auto& r : *stored) {
    storedKeys.insert(st.key(r));
    storedTexts.emplace(st.key(r), storedText(r));
  }
  NameSet keep;
  if (before) {
    NameSet archiveKeys;
    for (const auto& r : archive) archiveKeys.insert(st.key(r));
    if (auto err = before(archive, *stored, archiveKeys, keep)) return err;
  }
  // What was done, by count and by name (the names messages use), replaces the preview's entry.
  ComponentResult done;
  NameSet seen;
  bool skip = report.Mode == ImportMerge && report.OnConflict == ConflictSkip;
  for (const auto& r : archive) {
    std::string k = st.key(r);
    seen.insert(k);
    bool exists = storedKeys.count(k) > 0;
    // A record equal to the stored one is still written (its save may settle references the
    // apply removes), but nothing of it changes.
    const std::string text = exists ? storedText(r) : std::string();
    const bool same = exists && !text.empty() && text == storedTexts[k];
    if (exists && skip) {
      if (same)
        noteItem(done.Unchanged, done.UnchangedNames, st.label(r));
      else
        noteItem(done.Skipped, done.SkippedNames, st.label(r));
      continue;
    }
    if (auto err = st.save(**coll, r)) return Errorf(st.restoreMsg, st.label(r), err);
    if (same)
      noteItem(done.Unchanged, done.UnchangedNames, st.label(r));
    else if (exists)
      noteItem(done.Overwritten, done.OverwrittenNames, st.label(r));
    else
      noteItem(done.Added, done.AddedNames, st.label(r));
  }
  if (report.Mode == ImportReplace) {
    for (const auto& r : *stored) {
      if (seen.count(st.key(r)) || keep.count(st.key(r))) continue;
      if (auto err = (*coll)->Delete(Context(), st.storedID(r))) return Errorf(st.removeMsg, st.label(r), err);
      noteItem(done.Removed, done.RemovedNames, st.label(r));
    }
  }
  ComponentResult& e = report.component(st.component);
  e.Added = done.Added;
  e.Overwritten = done.Overwritten;
  e.Removed = done.Removed;
  e.Skipped = done.Skipped;
  e.Unchanged = done.Unchanged;
  e.UnchangedNames = std::move(done.UnchangedNames);
  e.AddedNames = std::move(done.AddedNames);
  e.OverwrittenNames = std::move(done.OverwrittenNames);
  e.RemovedNames = std::move(done.RemovedNames);
  e.SkippedNames = std::move(done.SkippedNames);
  return {};
}

// The list of staged folders an apply commits with its records: the component's name and the
// staged folder's name beside the component's folder.
struct treeSwitch {
  std::string folder;
  std::string staged;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("folder", &treeSwitch::folder), Field("staged", &treeSwitch::staged));
  }
};
struct treeSwitchList {
  std::string ID = "pending";
  std::vector<treeSwitch> folders;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("_id", &treeSwitchList::ID), Field("folders", &treeSwitchList::folders));
  }
};

std::string siblingPath(const std::string& target, const std::string& name) {
  size_t slash = target.rfind('/');
  return slash == std::string::npos ? name : target.substr(0, slash + 1) + name;
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Error applyCertificates(const ArchivePayload& p, ImportReport& report, orvel::Transaction& tx, bool keepLastUsable) {
  RecordStore<Certificate> st{"certificates",
                              CertificatesCollection,
                              [] { return CertLoadWhole(false); },
                              [](const Certificate& c) { return c.ID; },
                              [](const Certificate& c) { return c.ID; },
                              [](orvel::CollectionOps& coll, const Certificate& c) {
                                Certificate copy = c;
                                return copy.SaveIn(coll, false);
                              },
                              [](const Certificate& c) { return c.ID; },
                              "could not read the current certificates: %w",
                              "could not restore the certificate %q: %w",
                              "could not remove the certificate %q: %w"};
  // A replace that would leave no usable certificate fails before anything is written: the
  // certificates that remain are exactly the archive's, so one of them must be usable when one of
  // the stored ones is.
  auto guard = [&](const std::vector<Certificate>& archive, const std::vector<Certificate>& stored,
                   const NameSet& archiveKeys, NameSet& keep) -> Error {
    if (report.Mode != ImportReplace) return {};
    return lastCertificateGuard(archive, stored, archiveKeys, &keep, &report, keepLastUsable);
  };
  return applyRecords<Certificate>(p.certificates, report, tx, st, guard);
}

Error applyRemoteEndpoints(const ArchivePayload& p, ImportReport& report, orvel::Transaction& tx) {
  RecordStore<RemoteEndpoint> st{
      "remoteEndpoints",
      RemoteEndpointsCollection,
      [] { return RemEndpointsLoadWhole(); },
      [](const RemoteEndpoint& e) { return e.ID; },
      [](const RemoteEndpoint& e) { return e.ID; },
      [](orvel::CollectionOps& coll, const RemoteEndpoint& e) { return e.SaveIn(coll, false); },
      [](const RemoteEndpoint& e) { return e.ID; },
      "could not read the current remote endpoints: %w",
      "could not restore the remote endpoint %q: %w",
      "could not remove the remote endpoint %q: %w"};
  return applyRecords<RemoteEndpoint>(p.remoteEndpoints, report, tx, st);
}

Error applyScripts(const ArchivePayload& p, ImportReport& report, orvel::Transaction& tx) {
  RecordStore<Script> st{"scripts",
                         ScriptsCollection,
                         [] { return ScriptLoadWhole(); },
                         [](const Script& s) { return s.ID; },
                         [](const Script& s) { return s.Name; },
                         [](orvel::CollectionOps& coll, const Script& s) {
                           Script copy = s;
                           return copy.SaveIn(coll);
                         },
                         [](const Script& s) { return s.ID; },
                         "could not read the current scripts: %w",
                         "could not restore the script %q: %w",
                         "could not remove the script %q: %w"};
  return applyRecords<Script>(p.scripts, report, tx, st);
}

Error applyVFSConfigs(const ArchivePayload& p, ImportReport& report, orvel::Transaction& tx) {
  auto endpoints = tx.Collection(std::string(RemoteEndpointsCollection));
  if (!endpoints) return Errorf("could not read the current remote endpoints: %w", endpoints.error());
  // An endpoint counts as stored when this transaction sees it: those the archive brings too.
  VFSConfig::EndpointLookup known = [view = *endpoints](const std::string& id) -> Result<bool> {
    auto found = view->Exists(Context(), id);
    if (found) return *found;
    if (Is(found.error(), orvel::ErrDocumentNotFound)) return false;
    return Unexpected(found.error());
  };
  RecordStore<VFSConfig> st{"vfsConfigs",
                            VfsConfigsCollection,
                            [] { return VFSConfigLoadWhole(false); },
                            [](const VFSConfig& v) { return v.ID; },
                            [](const VFSConfig& v) { return v.Name; },
                            [&report, &known](orvel::CollectionOps& coll, const VFSConfig& v) {
                              VFSConfig copy = v;
                              size_t before = copy.RemoteEndpointIDs.size();
                              Error err = copy.SaveIn(coll, false, known);
                              if (!err && copy.RemoteEndpointIDs.size() < before)
                                report.addWarning("missing_endpoint_component", v.Name,
                                                  "the VFS " + Quote(v.Name) +
                                                      " lost remote endpoint references that could not be resolved on "
                                                      "this node");
                              return err;
                            },
                            [](const VFSConfig& v) { return v.ID; },
                            "could not read the current VFS configurations: %w",
                            "could not restore the VFS %q: %w",
                            "could not remove the VFS %q: %w"};
  return applyRecords<VFSConfig>(p.vfsConfigs, report, tx, st);
}

Error applyAdmins(const ArchivePayload& p, ImportReport& report, orvel::Transaction& tx) {
  // Keys are lower-cased on both sides, as the save stores them, so an archive "Alice" overwrites
  // the stored "alice" and is never removed as a record the archive lacks.
  RecordStore<Admin> st{"admins",
                        AdminsCollection,
                        [] { return AdminLoadWhole(false); },
                        [](const Admin& a) { return utilz::LowerText(a.ID); },
                        [](const Admin& a) { return a.ID; },
                        [](orvel::CollectionOps& coll, const Admin& a) {
                          Admin copy = a;
                          return copy.SaveIn(coll, false);
                        },
                        [](const Admin& a) { return a.ID; },
                        "could not read the current administrators: %w",
                        "could not restore the administrator %q: %w",
                        "could not remove the administrator %q: %w"};
  return applyRecords<Admin>(p.admins, report, tx, st);
}

Error applyIdentityTo(SrvConfig& s, const ArchiveIdentity& id) {
  s.vornIdKey = Secret{std::string(SecretBlank), ""};
  if (!id.key.empty()) {
    s.vornIdKey = Secret{std::string(SecretPlain), id.key};
    if (auto err = s.vornIdKey.Encrypt()) return Errorf("could not store the identity key: %w", err);
  }
  s.vornId = VornIdentity{id.cert, Secret{std::string(SecretBlank), ""}, id.inter, id.ca};
  if (!id.certKey.empty()) {
    s.vornId.key = Secret{std::string(SecretPlain), id.certKey};
    if (auto err = s.vornId.key.Encrypt()) return Errorf("could not store the identity certificate key: %w", err);
  }
  s.identityRetiredAt = id.retiredAt;
  return {};
}

Result<SrvConfig> nextSettings(const ArchivePayload& p, const NameSet& selected,
                               const std::function<std::string(const SrvConfig&)>& logFallback, ImportReport* report) {
  auto stored = LoadStoredConfig();
  if (!stored) return Unexpected(Errorf("could not read the stored configuration: %w", stored.error()));
  SrvConfig next = *stored;
  if (selected.count("settings") && p.settings) {
    next = *p.settings;
    next.ID = stored->ID;
    next.vornId = stored->vornId;
    next.vornIdKey = stored->vornIdKey;
    next.identityRetiredAt = stored->identityRetiredAt;
    next.bindTo = stored->bindTo;
    next.metricsAllowList = stored->metricsAllowList;
    next.generalAllowList = stored->generalAllowList;
    next.trustedProxies = stored->trustedProxies;
    std::string fallback = logFallback(*p.settings);
    if (!fallback.empty()) {
      if (report)
        report->addWarning("log_directory_unusable", p.settings->logCfg.cfgToFile.directory,
                           "the archive's log folder could not be used here, logging falls back to " + fallback);
      next.logCfg.cfgToFile.directory = fallback;
    }
  }
  if (selected.count("environment") && p.environment) {
    next.bindTo = p.environment->bindTo;
    next.metricsAllowList = p.environment->metricsAllowList;
    next.generalAllowList = p.environment->generalAllowList;
    next.trustedProxies = p.environment->trustedProxies;
  }
  if (selected.count("identity") && p.identity) {
    if (auto err = applyIdentityTo(next, *p.identity)) return Unexpected(err);
  }
  return next;
}

Error applyConfiguration(const ArchivePayload& p, ImportReport& report, const NameSet& selected,
                         orvel::Transaction& tx) {
  auto next = nextSettings(p, selected, usableLogDirectory, &report);
  if (!next) return next.error();
  auto coll = tx.Collection(std::string(ConfigCollection));
  if (!coll) return Errorf("could not read the stored configuration: %w", coll.error());
  if (selected.count("identity") && p.identity) {
    // The node takes on the archive's identity: the copy of an envelope it made while it gave up
    // an earlier one is no longer offered.
    auto outbox = tx.Collection(std::string(IdentityOutboxCollection));
    if (!outbox) return outbox.error();
    if (auto err = (*outbox)->Delete(Context(), std::string(PendingEnvelopeID))) return err;
    return next->writeIn(**coll);
  }
  return next->SaveIn(**coll);
}

Error finishTreeSwitchesLocked() {
  auto coll = mainCollection(TreeSwitchCollection);
  if (!coll) return coll.error();
  treeSwitchList list;
  Error read = (*coll)->GetAndDecode(Context(), list.ID, &list);
  if (read && !Is(read, orvel::ErrDocumentNotFound)) return read;
  std::map<std::string, std::string> keep;
  if (!read) {
    for (const auto& f : list.folders) {
      if (f.folder != "modules" && f.folder != "ui") continue;
      std::string target = configSubdir(f.folder);
      if (target.empty()) return ErrNoConfigFolder;
      // Only a name of a staged folder beside the target is switched in.
      if (f.staged.find('/') != std::string::npos || f.staged.rfind(f.folder + ".staging-", 0) != 0) continue;
      std::string staged = siblingPath(target, f.staged);
      if (auto err = switchDirectory(target, staged)) return err;
    }
    if (auto err = (*coll)->Delete(Context(), list.ID)) return err;
  }
  for (std::string_view n : {"modules", "ui"}) {
    std::string target = configSubdir(n);
    if (!target.empty()) dropStagedDirectories(target);
  }
  return {};
}

void finishTreeSwitches() {
  std::scoped_lock lk(packageLock());
  if (auto err = finishTreeSwitchesLocked())
    withLogger([&](loglib::Logger& l) {
      l.Err()
          .Svc("cfg")
          .Fn("finishTreeSwitches")
          .Error(err)
          .Comment("could not complete the folders of the last import; the next start tries again")
          .Write();
    });
}

ImportOutcome applyLocked(std::string_view archive, std::string_view passphrase, ImportReport report,
                          std::string_view reason) {
  auto opened = openPayload(archive, passphrase);
  if (!opened) return {std::nullopt, opened.error()};
  const ArchivePayload& p = opened->payload;
  NameSet selected;
  for (const auto& c : report.Components)
    if (c.Selected) selected.insert(c.Name);
  // A switch of folders that an earlier apply left pending comes first, so this one starts from
  // a settled configuration folder.
  if (auto err = finishTreeSwitchesLocked())
    return {std::move(report),
            Errorf("could not complete the folders of the last import, so nothing was changed: %w", err)};
  // The safety snapshot is the way back from an apply that was wanted but turned out wrong; an
  // apply without one is refused.
  auto snap = createSnapshotLocked(snapshotNote(reason), reason);
  if (!snap)
    return {std::move(report), Errorf("could not take the safety snapshot, so nothing was changed: %w", snap.error())};
  report.SafetySnapshotID = snap->id;
  // What a failed apply answers: the report as it was before the apply began (nothing of it was
  // written), with the snapshot and the error.
  ImportReport untouched = report;
  std::vector<treeSwitch> staged;
  auto dropStaged = [&] {
    for (const auto& s : staged) dropStagedDirectories(configSubdir(s.folder));
  };
  auto fail = [&](Error err) {
    dropStaged();
    return ImportOutcome{std::move(untouched), std::move(err)};
  };

  for (std::string_view n : {"modules", "ui"}) {
    if (!selected.count(n)) continue;
    const auto& files = n == "modules" ? p.modules : p.ui;
    // An archive without web application files leaves the override folder as it is: an empty
    // folder there would replace the built-in application with nothing.
    if (n == "ui" && files.empty()) continue;
    std::string target = configSubdir(n);
    Error err;
    if (target.empty()) {
      err = ErrNoConfigFolder;
    } else if (auto s = stageDirectory(target, files, report.Mode == ImportMerge)) {
      staged.push_back({std::string(n), baseName(*s)});
    } else {
      err = s.error();
    }
    if (err)
      return fail(n == "modules" ? Errorf("could not restore the modules folder: %w", err)
                                 : Errorf("could not restore the UI folder: %w", err));
  }

  auto db = MainDB();
  if (!db) return fail(orvel::ErrEngineClosed);
  auto tx = db->Transact(Context());
  if (!tx) return fail(Errorf("could not begin storing the imported records, so nothing was changed: %w", tx.error()));
  auto rollback = [&](Error err) {
    IgnoreError((*tx)->Rollback(), "the transaction's own error is the one worth reporting");
    return fail(std::move(err));
  };
  for (std::string_view n : {"certificates", "remoteEndpoints", "scripts", "vfsConfigs", "admins"}) {
    if (!selected.count(n)) continue;
    Error err;
    if (n == "certificates")
      err = applyCertificates(p, report, **tx, reason == SnapshotPreRestore);
    else if (n == "remoteEndpoints")
      err = applyRemoteEndpoints(p, report, **tx);
    else if (n == "scripts")
      err = applyScripts(p, report, **tx);
    else if (n == "vfsConfigs")
      err = applyVFSConfigs(p, report, **tx);
    else
      err = applyAdmins(p, report, **tx);
    if (err) return rollback(err);
  }
  if (selected.count("settings") || selected.count("environment") || selected.count("identity")) {
    if (auto err = applyConfiguration(p, report, selected, **tx)) return rollback(err);
  }
  if (!staged.empty()) {
    auto coll = (*tx)->Collection(std::string(TreeSwitchCollection));
    if (!coll) return rollback(coll.error());
    treeSwitchList list;
    list.folders = staged;
    if (auto id = (*coll)->Upsert(Context(), list); !id) return rollback(id.error());
  }
  if (auto err = (*tx)->Commit())
    return fail(Errorf("could not store the imported records, so nothing was changed: %w", err));

  // Committed: from here on the import has happened, whatever follows.
  if (selected.count("scripts")) scriptsChanged();
  if (!staged.empty()) {
    if (auto err = finishTreeSwitchesLocked()) {
      report.addWarning("folders_pending", "",
                        "the imported folders could not be put in place yet (" + err.Message() +
                            "): the node completes them at its next start");
      withLogger([&](loglib::Logger& l) {
        l.Err()
            .Svc("cfg")
            .Fn("applyLocked")
            .Error(err)
            .Comment("could not put the imported folders in place; the next start completes them")
            .Write();
      });
    }
  }
  RefreshAndGetAtomicConfig();
  if (selected.count("admins")) state().initCache.store(0);  // the administrators changed
  report.Applied = true;
  report.ConfirmToken.clear();
  return {std::move(report), {}};
}

ImportOutcome applyDirectLocked(std::string_view archive, std::string_view passphrase, std::string_view reason,
                                const std::vector<std::string>& components, std::string_view mode,
                                std::string_view onConflict) {
  auto report = previewLocked(archive, passphrase, components, mode, onConflict, reason == SnapshotPreRestore);
  if (!report) return {std::nullopt, report.error()};
  if (report->HasErrors()) return {std::move(*report), ErrImportBlocked};
  return applyLocked(archive, passphrase, std::move(*report), reason);
}

}  // namespace detail

Result<ImportReport> PreviewImport(std::string_view archive, std::string_view passphrase,
                                   const std::vector<std::string>& components, std::string_view mode,
                                   std::string_view onConflict) {
  std::scoped_lock lk(detail::packageLock());
  return detail::previewLocked(archive, passphrase, components, mode, onConflict);
}

ImportOutcome ApplyImport(std::string_view archive, std::string_view passphrase, std::string_view confirmToken,
                          const std::vector<std::string>& components, std::string_view mode,
                          std::string_view onConflict) {
  std::scoped_lock lk(detail::packageLock());
  auto report = detail::previewLocked(archive, passphrase, components, mode, onConflict);
  if (!report) return {std::nullopt, report.error()};
  if (confirmToken.empty()) return {std::move(*report), ErrImportNotConfirmed};
  if (detail::verifyConfirmToken(confirmToken, report->Mode, report->OnConflict, detail::selectedNames(*report),
                                 utilz::GetHash32(archive)))
    return {std::move(*report), ErrConfirmMismatch};
  if (report->HasErrors()) return {std::move(*report), ErrImportBlocked};
  return detail::applyLocked(archive, passphrase, std::move(*report), SnapshotPreImport);
}

ImportOutcome ApplyImportDirect(std::string_view archive, std::string_view passphrase,
                                const std::vector<std::string>& components, std::string_view mode,
                                std::string_view onConflict) {
  std::scoped_lock lk(detail::packageLock());
  return detail::applyDirectLocked(archive, passphrase, SnapshotPreImport, components, mode, onConflict);
}

ImportOutcome RestoreSnapshot(std::string_view id) {
  auto path = detail::snapshotPath(id);
  if (!path) return {std::nullopt, path.error()};
  auto data = platform::ReadStateFile(*path);
  if (!data) {
    if (Is(data.error(), platform::ErrNotExist)) return {std::nullopt, ErrNoSuchSnapshot};
    return {std::nullopt, data.error()};
  }
  std::scoped_lock lk(detail::packageLock());
  std::vector<std::string> all(AllComponents.begin(), AllComponents.end());
  return detail::applyDirectLocked(*data, "", SnapshotPreRestore, all, ImportReplace, ConflictOverwrite);
}

}  // namespace vorn::cfg
