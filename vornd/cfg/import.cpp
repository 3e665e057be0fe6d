/*
 * Previews and applies archives: it opens one, works out which components to take, checks and
 * counts them against what is stored, and then writes them. Each public entry takes the package
 * lock and runs previewLocked first; applyLocked acts on the resulting report, so the selection,
 * mode and conflict rule come from there. An apply takes a safety snapshot, stages folders, writes
 * records and settings in one transaction and switches the folders in after the commit. Findings
 * about the archive go into the report as warnings or errors, while a returned Error means the
 * work itself could not go on.
 */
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
#include "utilz/text.h"
#include "utilz/utf8.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/component.h"
#include "vornd/cfg/config_folder.h"
#include "vornd/cfg/export.h"
#include "vornd/cfg/identity.h"
#include "vornd/cfg/log_check.h"
#include "vornd/cfg/record_component.h"
#include "vornd/cfg/secret.h"
#include "vornd/cfg/snapshot.h"
#include "vornd/cfg/state.h"
#include "vornd/cfg/tree.h"
#include "vornd/cfg/whole_loads.h"

namespace vorn::cfg {

namespace {

int64_t unixNow() { return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count(); }

// Follows symbolic links, as stat does, so a link to a folder counts as one. A failing stat, such
// as for a missing path or a parent that may not be searched, gives false.
bool fileIsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The list is created with its first entry, so a report without warnings has no list at all
// instead of an empty one. addError does the same for errors.
void ImportReport::addWarning(std::string code, std::string subject, std::string message) {
  if (!Warnings) Warnings.emplace();
  Warnings->push_back({std::move(code), std::move(subject), std::move(message)});
}

void ImportReport::addError(std::string code, std::string subject, std::string message) {
  if (!Errors) Errors.emplace();
  Errors->push_back({std::move(code), std::move(subject), std::move(message)});
}

// Finds the entry by name or appends a new one. The reference points into Components, so it should
// not be kept across another append.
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
  // Decryption and decoding fail differently: an error from OpenArchive is passed on as it is,
  // while a payload that opened but cannot be decoded is reported through archiveUnreadable.
  auto opened = OpenArchive(archive, passphrase);
  if (!opened) return Unexpected(opened.error());
  OpenedPayload out{std::move(opened->header), {}};
  if (auto err = decodePayload(opened->payload, out.payload)) return Unexpected(archiveUnreadable(err));
  return out;
}

// An empty request means the components of the archive that are imported by default; a named
// component is taken even if it is not one of those. Names the archive lacks drop out: a request
// for modules and ui with only ui available gives ui. previewLocked warns about the dropped ones.
NameSet resolveImportComponents(const std::vector<std::string>& requested, const std::vector<std::string>& available) {
  std::vector<std::string> req = requested;
  if (req.empty())
    for (const auto& a : available) {
      auto c = Components().Find(a);
      if (c && c->importedByDefault) req.push_back(a);
    }
  NameSet avail(available.begin(), available.end());
  NameSet out;
  for (const auto& r : req)
    if (avail.count(r)) out.insert(r);
  return out;
}

// Sorted so that the names enter the confirm token in one fixed order, whatever order the report
// lists its components in.
std::vector<std::string> selectedNames(const ImportReport& report) {
  std::vector<std::string> out;
  for (const auto& c : report.Components)
    if (c.Selected) out.push_back(c.Name);
  std::sort(out.begin(), out.end());
  return out;
}

// Joins what the user confirmed into one text and signs it with HMAC-SHA-256: the archive's hash
// in hex, the mode, the conflict rule, the names joined by commas and the expiry. Selecting
// modules and ui gives "modules,ui" in the fourth place. Changing one of these parts changes the
// result, so a token fits only the import that was previewed.
std::string confirmMAC(std::string_view mode, std::string_view onConflict, const std::vector<std::string>& names,
                       int64_t expiry, std::string_view digest) {
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) joined += (i ? "," : "") + names[i];
  std::string input = Sprintf("%s|%s|%s|%s|%d", HexEncode(digest), mode, onConflict, joined, expiry);
  std::string key = GetConfirmKey();
  // EVP_MAX_MD_SIZE is the largest digest OpenSSL makes; HMAC sets len to the real size, and only
  // those bytes are returned.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

std::string issueConfirmToken(std::string_view mode, std::string_view onConflict, const std::vector<std::string>& names,
                              std::string_view digest) {
  // The expiry stands readable in front of the dot and is signed as well, so verifyConfirmToken
  // can read it from the token while a changed expiry no longer matches the signature.
  int64_t expiry = unixNow() + ConfirmTokenLifetimeSeconds;
  return std::to_string(expiry) + "." + HexEncode(confirmMAC(mode, onConflict, names, expiry, digest));
}

Error verifyConfirmToken(std::string_view token, std::string_view mode, std::string_view onConflict,
                         const std::vector<std::string>& names, std::string_view digest) {
  // The part before the first dot is the expiry, the rest is the hex signature. Each way to fail
  // gives the same ErrConfirmMismatch, whether the token is malformed, expired or made for another
  // import.
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return ErrConfirmMismatch;
  std::string_view first = token.substr(0, dot), second = token.substr(dot + 1);
  auto expiry = utilz::ParseInt64(first);
  // The last second still counts: with an expiry of 1000 the token passes at 1000 and is refused
  // at 1001.
  if (!expiry || *expiry < unixNow()) return ErrConfirmMismatch;
  auto given = HexDecode(second);
  if (!given) return ErrConfirmMismatch;
  std::string want = confirmMAC(mode, onConflict, names, *expiry, digest);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, and it needs equal lengths, so
  // the sizes are compared first.
  if (given->size() != want.size() || CRYPTO_memcmp(given->data(), want.data(), want.size()) != 0)
    return ErrConfirmMismatch;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Checks

Result<NameSet> effectiveEndpointIDs(const ArchivePayload& p, std::string_view mode, bool selected) {
  // Gives the endpoint IDs that will exist after the import. With a and b in the archive and b and
  // c stored, a replace gives a and b, a merge gives a, b and c, and an unselected component gives
  // b and c. A replace returns early because the stored records will be gone, so they need not be
  // read.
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
  // Same rule as effectiveEndpointIDs, applied to scripts: archive only for a selected replace,
  // both for a merge, stored only when scripts are not selected.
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

// IDs are put in lower case so that callers compare them without regard to case. Order and
// duplicates are kept.
std::vector<std::string> adminIDs(const std::vector<Admin>& admins) {
  std::vector<std::string> out;
  out.reserve(admins.size());
  for (const auto& a : admins) out.push_back(utilz::LowerText(a.ID));
  return out;
}

// A refused destination is an error and blocks the import, while an unusable folder is only a
// warning, because the apply can replace the folder through usableLogDirectory.
void checkLogDirectory(const SrvConfig& settings, ImportReport& report) {
  if (settings.logCfg.to != "file") {
    // Any other destination is stored as the archive has it, once cleaned: one the logger would
    // refuse blocks the import, since the node could not start with it.
    LogConfig cleaned = settings.logCfg;
    // Works on a copy, so the archive's settings stay as they were while the logger's check sees
    // the cleaned form.
    cleaned.sanitize();
    if (auto refused = CheckLogConfig(cleaned))
      report.addError("log_destination_refused", refused->field,
                      "the archive's log settings would be refused by this node's logger: " + refused->err.Message());
    return;
  }
  std::string dir(utilz::TrimSpace(settings.logCfg.cfgToFile.directory));
  if (dir.empty()) return;
  if (fileIsDir(dir)) return;
  // A missing folder whose parent exists is accepted without a warning, since the apply tries to
  // create it.
  if (fileIsDir(fileParent(dir))) return;
  report.addWarning("log_directory_unusable", dir,
                    "the archive logs to " + dir +
                        ", which cannot be used on this machine: the import will fall back to the default log folder");
}

// Returns the folder to use instead of the archive's, or an empty text to keep the archive's.
// Unlike the preview's version it really creates the folder.
std::string usableLogDirectory(const SrvConfig& settings) {
  if (settings.logCfg.to != "file") return {};
  std::string dir(utilz::TrimSpace(settings.logCfg.cfgToFile.directory));
  if (dir.empty()) return {};
  // mkdirAll returns an Error, so the negation means success: the folder exists now and no
  // replacement is needed.
  if (!mkdirAll(dir, 0755)) return {};
  auto fallback = getLogFolder();
  // With no default folder to be had, or one equal to the folder that just failed, there is
  // nothing better to offer and the setting stays.
  if (!fallback || *fallback == dir) return {};
  return *fallback;
}

// Answers false only when the host is a literal address that no interface of this machine carries.
// Whatever cannot be judged, such as a host name, a malformed text or a failing interface query,
// counts as local, so a doubtful case does not raise a finding.
bool bindAddressLooksLocal(std::string_view address) {
  std::string host;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    // The bracket form needs a colon right after the closing bracket. In "[::]:80" the bracket
    // closes at index 3, index 4 is the colon, and the two characters between the brackets become
    // the host "::".
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') return true;
    host = std::string(address.substr(1, close - 1));
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return true;
    host = std::string(address.substr(0, colon));
    if (host.find(':') != std::string::npos) return true;  // too many colons: not a host and port
  }
  // An empty host or an all-zero address means every interface, which fits whatever machine the
  // archive is restored on.
  if (host.empty() || host == "0.0.0.0" || host == "::") return true;
  // The host as 16 bytes, IPv4 in its mapped IPv6 form, so both forms compare equal.
  unsigned char want[16] = {};
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    want[10] = want[11] = 0xff;
    std::memcpy(want + 12, &v4, 4);
    // The whole 127 block is loopback, not just one address, so only the first IPv4 byte is
    // tested. In the mapped form that byte stands at index 12.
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
    // getifaddrs also lists interfaces without an address and leaves the pointer null for them;
    // reading the family there would crash.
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
    // The loop ends at the first match through found, and the list is freed after it in both
    // cases.
    found = std::memcmp(have, want, 16) == 0;
  }
  ::freeifaddrs(list);
  return found;
}

// Recorded as an error and not a warning, so that previewLocked issues no token and the apply is
// blocked before a record the node refuses is reached.
void refuseRecord(ImportReport& report, std::string_view what, const std::string& label, const Error& err) {
  report.addError("record_refused", label,
                  "the " + std::string(what) + " " + Quote(label) +
                      " in this archive would be refused by this node: " + err.Message());
}

namespace {

// The log folder the preview judges the settings with: the archive's, or the default one when
// the apply would fall back to it (the apply creates the folder where it can; the preview only
// looks).
std::string previewLogFallback(const SrvConfig& s) {
  // An empty result means the archive's folder is kept. The tests match those of
  // checkLogDirectory, so the settings are judged with the fallback in just the cases where that
  // warning is given.
  if (s.logCfg.to != "file") return {};
  std::string dir(utilz::TrimSpace(s.logCfg.cfgToFile.directory));
  if (dir.empty() || fileIsDir(dir) || fileIsDir(fileParent(dir))) return {};
  return platform::DataLogFolder();
}

// checkSettingsDocument judges the settings document the apply would store, whole, unless a
// check before already named what the node refuses in it.
void checkSettingsDocument(const ImportStep& step) {
  const ImportReport& report = step.report;
  // These codes come from checks in earlier stages and name the exact field. Judging the whole
  // document again would report the same fault a second time in vaguer words.
  bool settingsNamed = false;
  if (report.Errors)
    for (const auto& e : *report.Errors)
      settingsNamed = settingsNamed || e.Code == "log_destination_refused" || e.Code == "bind_address_refused";
  if (settingsNamed) return;
  // Only a selected document component that the archive really holds changes the settings. Without
  // one the stored document stays as it is and is not judged, so an old flaw in it does not block
  // an import of records.
  bool touched = false;
  for (const auto& c : Components().All())
    touched = touched || (c->kind == ComponentKind::Document && step.Selected(c->name) && c->held(step.payload));
  if (!touched) return;
  // Builds the document the same way the apply does, but with the fallback that creates no folder
  // and without a report for the merges to write to.
  auto next = nextSettings(step.payload, step.selected, previewLogFallback, nullptr);
  Error err = next ? next->sanitize() : next.error();
  if (!err) err = next->validate();
  if (err)
    step.report.addError("settings_refused", "",
                         "the settings this import would store would be refused by this node: " + err.Message());
}

// The order is the order of the notices, and Document has to come after the stages whose errors
// checkSettingsDocument looks for. A stage left out of this list would never have its checks run.
constexpr CheckStage kCheckStages[] = {
    CheckStage::Identity,    CheckStage::References, CheckStage::Settings, CheckStage::Targets,  CheckStage::Expiry,
    CheckStage::Environment, CheckStage::Accounts,   CheckStage::Records,  CheckStage::Document, CheckStage::Folders};

}  // namespace

// The checks run stage by stage, each stage's in the components' apply order, so that the
// notices of each list come in that order; the apply's own checks (what the saves would refuse)
// come last, so that an apply does not fail on them after others were written.
Error checkImport(const ArchivePayload& p, ImportReport& report, const NameSet& selected, bool keepLastCertificate) {
  // An archive that names no source system gets no warning. A different system is only a warning,
  // because records without paths still restore well.
  const std::string os(platform::OSName());
  if (report.Archive && !report.Archive->sourceOs.empty() && report.Archive->sourceOs != os) {
    const std::string& src = report.Archive->sourceOs;
    report.addWarning("cross_platform", src,
                      "this archive was made on " + src + " and is being restored on " + os +
                          ": file system paths inside it may not mean anything here");
  }
  // The step holds what each check needs in one place; checks add their findings to its report and
  // return an Error only to stop the import altogether.
  const ImportStep step{p, report, selected, keepLastCertificate};
  const auto components = Components().InApplyOrder();
  for (CheckStage stage : kCheckStages) {
    if (stage == CheckStage::Document) checkSettingsDocument(step);
    for (const auto& c : components)
      for (const auto& check : c->checks)
        if (check.stage == stage)
          if (auto err = check.run(step)) return err;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Counts

void noteItem(int64_t& count, std::vector<std::string>& names, const std::string& name) {
  // The count goes on after the list of names is full, so the number stays right while the report
  // stays bounded. A reader must not take the length of the list for the count.
  ++count;
  if (names.size() < ReportNamesCap) names.push_back(name);
}

namespace {

// openSecrets replaces every sealed secret ({"status": "Encrypted", "payload": ...}) and every
// sealed text (a certificate's key) by its plain value: each save seals with a fresh nonce, so
// one value sealed twice reads differently. An empty secret reads as blank, however stored.
void openSecrets(utilz::JsonValue& v) {
  if (v.IsString()) {
    // OpenStored is tried on each string, and only a result that differs replaces it. Ordinary
    // text that comes back unchanged or fails to open stays as it is.
    if (auto open = OpenStored(v.AsString()); open && *open != v.AsString()) v = utilz::JsonValue(std::move(*open));
    return;
  }
  if (v.IsArray())
    for (auto& x : v.AsArray()) openSecrets(x);
  if (!v.IsObject()) return;
  auto& o = v.AsObject();
  auto st = o.find("status");
  auto pl = o.find("payload");
  // Only an object with exactly these two string members is treated as a secret; one that has a
  // status and a payload among other members is walked like any object.
  if (o.size() == 2 && st != o.end() && pl != o.end() && st->second.IsString() && pl->second.IsString()) {
    // No value at all reads the same whether it was stored as blank or as an empty text.
    if (pl->second.AsString().empty() && st->second.AsString() != SecretRedacted) {
      st->second = utilz::JsonValue(std::string(SecretBlank));
      return;
    }
    if (st->second.AsString() != SecretEncrypted) return;
    auto plain = Secret{std::string(SecretEncrypted), pl->second.AsString()}.Get();
    // A secret that cannot be opened stays sealed, so it will normally compare as different and
    // the record counts as changed.
    if (!plain) return;
    st->second = utilz::JsonValue(std::string(SecretPlain));
    pl->second = utilz::JsonValue(std::move(*plain));
    return;
  }
  for (auto& [k, x] : o) openSecrets(x);
}

}  // namespace

// Gives a text that can be compared for equal content: decoded, secrets opened, encoded again. A
// failure at one of these steps gives an empty text, which countKeys never treats as unchanged.
// The result can hold secrets in plain, so it is for comparing and not for reports or logs.
std::string storedJSONText(const Result<std::string>& encoded) {
  if (!encoded) return {};
  utilz::JsonValue v;
  if (utilz::DecodeJSON(*encoded, v)) return {};
  openSecrets(v);
  auto opened = utilz::EncodeJSON(v);
  return opened ? *opened : std::string();
}

// Sorts records into added, unchanged, skipped, overwritten and removed by key. Say the archive
// has a=1, b=2, c=3 and the store b=2, c=9, d=4: a replace reports a added, b unchanged, c
// overwritten and d removed. A merge that skips conflicts reports c as skipped and leaves d out,
// since it stays.
void countKeys(ComponentResult& c, const std::vector<KeyedName>& archive, const std::vector<KeyedName>& stored,
               const ImportReport& report) {
  std::map<std::string, std::string> storedTexts;
  // emplace keeps the first text if a key occurs twice among the stored records.
  for (const auto& r : stored) storedTexts.emplace(r.key, r.text);
  NameSet inArchive;
  for (const auto& r : archive) inArchive.insert(r.key);
  // Skipping applies to merges only; a replace overwrites even when the report carries the skip
  // rule.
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

void countImport(const ArchivePayload& p, ImportReport& report, const NameSet& selected) {
  const ImportStep step{p, report, selected};
  // A component's own count function goes first. A document component without one counts as a
  // single item, and others without one keep their zero counts.
  for (auto& c : report.Components) {
    if (!selected.count(c.Name)) continue;
    auto component = Components().Find(c.Name);
    if (!component) continue;
    if (component->count) {
      component->count(step, c);
    } else if (component->kind == ComponentKind::Document) {
      // The settings document the apply would store for this component alone, against the stored
      // one: equal, the component changes nothing.
      auto next = nextSettings(p, NameSet{c.Name}, previewLogFallback, nullptr);
      auto stored = LoadStoredConfig();
      const std::string text = next ? storedText(*next) : std::string();
      // An empty text means the comparison failed, so the component counts as overwritten instead
      // of being shown as unchanged.
      if (!text.empty() && stored && text == storedText(*stored))
        c.Unchanged = 1;
      else
        c.Overwritten = 1;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Preview

Result<ImportReport> previewLocked(std::string_view archive, std::string_view passphrase,
                                   const std::vector<std::string>& components, std::string_view mode,
                                   std::string_view onConflict, bool keepLastCertificate) {
  // Opens the archive, settles the options, then checks and counts without storing the import. The
  // order matters: countImport reads the mode and conflict rule from the report, and the token is
  // made last from the final selection and only when no check found an error.
  auto opened = openPayload(archive, passphrase);
  if (!opened) return Unexpected(opened.error());
  // An identity envelope goes through AcceptIdentityEnvelope instead, which tests its expiry and
  // the nonce ledger; this path does neither.
  if (opened->header.kind == ArchiveKindIdentity) return Unexpected(ErrArchiveWrongKind);
  const ArchivePayload& p = opened->payload;
  std::vector<std::string> available = p.AvailableComponents();
  NameSet selected = resolveImportComponents(components, available);
  ImportReport r;
  r.Archive = opened->header;
  // Any mode other than merge becomes replace, and any rule other than skip becomes overwrite. The
  // later steps and the token use these settled values, so an empty mode and an explicit replace
  // give the same import.
  r.Mode = mode == ImportMerge ? std::string(ImportMerge) : std::string(ImportReplace);
  r.OnConflict = onConflict == ConflictSkip ? std::string(ConflictSkip) : std::string(ConflictOverwrite);
  NameSet avail(available.begin(), available.end());
  // The registered components are all listed, including those the archive lacks, so the report can
  // show them as unavailable.
  for (const auto& n : Components().Names()) {
    ComponentResult c;
    c.Name = n;
    c.Available = avail.count(n) > 0;
    c.Selected = selected.count(n) > 0;
    r.Components.push_back(std::move(c));
  }
  for (const auto& n : components)
    if (!p.Has(n))
      r.addWarning("component_unavailable", n,
                   "this archive does not contain the " + n + " component, so it was left out");
  // From here an Error means the checks could not be completed. Findings about the archive are in
  // the report and still lead to a normal answer.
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
// One fixed ID means one pending list at most. finishTreeSwitchesLocked looks it up by that ID, so
// the value has to stay the same across versions of the node.
struct treeSwitchList {
  std::string ID = "pending";
  std::vector<treeSwitch> folders;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("_id", &treeSwitchList::ID), Field("folders", &treeSwitchList::folders));
  }
};

// Keeps the target's parent and changes the last part: "/a/ui" with "ui.staging-1" gives
// "/a/ui.staging-1". baseName goes the other way, so the stored list holds names only and does not
// depend on where the configuration folder lies.
std::string siblingPath(const std::string& target, const std::string& name) {
  size_t slash = target.rfind('/');
  return slash == std::string::npos ? name : target.substr(0, slash + 1) + name;
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Replaces the key and the whole certificate set in memory; the caller does the storing. Both
// secrets are blanked first, so an identity with only a certificate does not leave the old key
// beside it.
Error applyIdentityTo(SrvConfig& s, const ArchiveIdentity& id) {
  s.vornIdKey = Secret{std::string(SecretBlank), ""};
  if (!id.key.empty()) {
    s.vornIdKey = Secret{std::string(SecretPlain), id.key};
    // Encrypted here, so the configuration that gets written holds the key sealed. On an error s
    // is half changed and must not be written; the callers shown return without storing it.
    if (auto err = s.vornIdKey.Encrypt()) return Errorf("could not store the identity key: %w", err);
  }
  s.vornId = VornIdentity{id.cert, Secret{std::string(SecretBlank), ""}, id.inter, id.ca};
  if (!id.certKey.empty()) {
    s.vornId.key = Secret{std::string(SecretPlain), id.certKey};
    if (auto err = s.vornId.key.Encrypt()) return Errorf("could not store the identity certificate key: %w", err);
  }
  // The retirement time travels with the identity: a snapshot of a retired node restores it as
  // retired, while AcceptIdentityEnvelope clears the time beforehand.
  s.identityRetiredAt = id.retiredAt;
  return {};
}

// Starts from a copy of the stored document and lets each selected document component merge its
// part, in apply order. Each merge sees the untouched stored document as well as the result so
// far. Nothing is written, which is why the preview, the counts and the apply can share it.
Result<SrvConfig> nextSettings(const ArchivePayload& p, const NameSet& selected,
                               const std::function<std::string(const SrvConfig&)>& logFallback, ImportReport* report) {
  auto stored = LoadStoredConfig();
  if (!stored) return Unexpected(Errorf("could not read the stored configuration: %w", stored.error()));
  SrvConfig next = *stored;
  for (const auto& c : Components().InApplyOrder()) {
    if (c->kind != ComponentKind::Document || !selected.count(c->name) || !c->held(p)) continue;
    if (auto err = c->merge(p, *stored, next, logFallback, report)) return Unexpected(err);
  }
  return next;
}

Error applyConfiguration(const ArchivePayload& p, ImportReport& report, const NameSet& selected,
                         orvel::Transaction& tx) {
  // Passes the real fallback, which may create the log folder, and the report, so that the merges
  // can add notices to it.
  auto next = nextSettings(p, selected, usableLogDirectory, &report);
  if (!next) return next.error();
  auto coll = tx.Collection(std::string(ConfigCollection));
  if (!coll) return Errorf("could not read the stored configuration: %w", coll.error());
  // The flag needs all three: a component that replaces the identity, selected, and present in the
  // archive. Otherwise the pending envelope copy must survive, since it may be the only way to
  // collect an identity already given up.
  bool identity = false;
  for (const auto& c : Components().All())
    identity = identity || (c->replacesIdentity && selected.count(c->name) && c->held(p));
  if (identity) {
    // The node takes on the archive's identity: the copy of an envelope it made while it gave up
    // an earlier one is no longer offered.
    auto outbox = tx.Collection(std::string(IdentityOutboxCollection));
    if (!outbox) return outbox.error();
    // Deleted in the import's own transaction, so a rollback brings the copy back together with
    // the old settings.
    if (auto err = (*outbox)->Delete(Context(), std::string(PendingEnvelopeID))) return err;
    return next->writeIn(**coll);
  }
  return next->SaveIn(**coll);
}

namespace {

// folderComponents: the components that are folders of the configuration folder.
std::vector<std::shared_ptr<const ArchiveComponent>> folderComponents() {
  std::vector<std::shared_ptr<const ArchiveComponent>> out;
  for (auto& c : Components().InApplyOrder())
    if (c->kind == ComponentKind::Folder) out.push_back(std::move(c));
  return out;
}

}  // namespace

// Completes a committed switch and then clears leftovers. The list is deleted only after each
// switch in it succeeded, so an error leaves it for the next attempt. The caller holds the package
// lock.
Error finishTreeSwitchesLocked() {
  auto coll = mainCollection(TreeSwitchCollection);
  if (!coll) return coll.error();
  treeSwitchList list;
  Error read = (*coll)->GetAndDecode(Context(), list.ID, &list);
  // A missing list is the normal case: there is nothing to switch and only the clean-up below
  // runs. Other read errors stop here, because a list that could not be read may still name staged
  // folders.
  if (read && !Is(read, orvel::ErrDocumentNotFound)) return read;
  const auto folders = folderComponents();
  auto isFolder = [&](const std::string& name) {
    for (const auto& c : folders)
      if (c->folder == name) return true;
    return false;
  };
  if (!read) {
    for (const auto& f : list.folders) {
      // The list comes from the database, so its names are held against the registered folder
      // components before they are turned into paths.
      if (!isFolder(f.folder)) continue;
      std::string target = configSubdir(f.folder);
      if (target.empty()) return ErrNoConfigFolder;
      // Only a name of a staged folder beside the target is switched in.
      if (f.staged.find('/') != std::string::npos || f.staged.rfind(f.folder + ".staging-", 0) != 0) continue;
      // Only names that start with the component's own staging prefix get here: "ui.staging-7" is
      // accepted for the folder ui, "modules.staging-7" is not.
      std::string staged = siblingPath(target, f.staged);
      if (auto err = switchDirectory(target, staged)) return err;
    }
    if (auto err = (*coll)->Delete(Context(), list.ID)) return err;
  }
  // Runs only once no list is left, since each error above returns first. Earlier, it would remove
  // staged folders that a committed import still has to switch in.
  for (const auto& c : folders) {
    std::string target = configSubdir(c->folder);
    if (!target.empty()) dropStagedDirectories(target);
  }
  return {};
}

// The form for callers without the lock; code that already holds it calls
// finishTreeSwitchesLocked. A failure is logged and not returned, and the list stays stored for
// another try.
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

// Carries out a report that previewLocked made for the same archive, with the package lock held
// since then, so the checks still match the stored state. Up to the commit a failure is answered
// with the report and an error; after it, trouble becomes a warning.
ImportOutcome applyLocked(std::string_view archive, std::string_view passphrase, ImportReport report,
                          std::string_view reason) {
  // The archive is opened again because the report carries the header and the selection but not
  // the payload.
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
  // Filled after the finishTreeSwitchesLocked call above on purpose: its clean-up removes staged
  // folders that no stored list names, which would include these.
  std::vector<treeSwitch> staged;
  auto dropStaged = [&] {
    for (const auto& s : staged) dropStagedDirectories(configSubdir(s.folder));
  };
  // Moves the untouched report out, so it can be used once; each use returns at once.
  auto fail = [&](Error err) {
    dropStaged();
    return ImportOutcome{std::move(untouched), std::move(err)};
  };

  // A restore sets keepLastCertificate just as applyDirectLocked does for the preview, so the
  // checks and the writes follow the same rule.
  const ImportStep step{p, report, selected, reason == SnapshotPreRestore};
  const auto components = Components().InApplyOrder();
  for (const auto& c : components) {
    if (c->kind != ComponentKind::Folder || !selected.count(c->name)) continue;
    const auto& files = c->files(p);
    // For such a component an archive without files means leaving the current folder alone, so it
    // is not staged and cannot be switched.
    if (c->keepWhenEmpty && files.empty()) continue;
    std::string target = configSubdir(c->folder);
    Error err;
    if (target.empty()) {
      err = ErrNoConfigFolder;
    } else if (auto s = stageDirectory(target, files, report.Mode == ImportMerge)) {
      staged.push_back({c->folder, baseName(*s)});
    } else {
      err = s.error();
    }
    // Folders are staged before the transaction opens, so a full disk or a missing folder shows up
    // while no record has been touched. fail then removes what was staged so far.
    if (err) return fail(Errorf(c->restoreFailure, err));
  }

  auto db = MainDB();
  if (!db) return fail(orvel::ErrEngineClosed);
  auto tx = db->Transact(Context());
  if (!tx) return fail(Errorf("could not begin storing the imported records, so nothing was changed: %w", tx.error()));
  auto rollback = [&](Error err) {
    IgnoreError((*tx)->Rollback(), "the transaction's own error is the one worth reporting");
    return fail(std::move(err));
  };
  // Document components share one settings document, so they are only noted here and written
  // together once by applyConfiguration, after the records.
  bool settings = false;
  for (const auto& c : components) {
    if (!selected.count(c->name)) continue;
    if (c->kind == ComponentKind::Document) settings = true;
    if (c->kind != ComponentKind::Records) continue;
    if (auto err = c->apply(step, **tx)) return rollback(err);
  }
  if (settings) {
    if (auto err = applyConfiguration(p, report, selected, **tx)) return rollback(err);
  }
  // Storing the list in the same transaction ties the folders to the records: committed, the
  // switch will be completed even after a crash; rolled back, the staged folders are just
  // leftovers.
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
  for (const auto& c : components)
    if (c->applied && selected.count(c->name)) c->applied();
  // A failure here cannot be answered as a failed import, since the records are already stored, so
  // it becomes a warning and the stored list lets a later run finish.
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
  report.Applied = true;
  // previewLocked put a fresh token in this report; it is cleared so that the answer to a finished
  // import does not carry one for running it again.
  report.ConfirmToken.clear();
  return {std::move(report), {}};
}

// Applies without a confirm token, but runs the same preview and stops at its errors. The snapshot
// reason also decides whether the restore rule for certificates applies.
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
  // The preview runs again under the same lock as the apply, so the checks judge the stored state
  // of now and not the one the user saw.
  auto report = detail::previewLocked(archive, passphrase, components, mode, onConflict);
  if (!report) return {std::nullopt, report.error()};
  // The refusals keep this order: no token, wrong token, then errors in the archive. Each still
  // returns the new report, so the caller can show it, and without errors it carries a new token
  // to confirm with.
  if (confirmToken.empty()) return {std::move(*report), ErrImportNotConfirmed};
  // Compared with the options as previewLocked settled them and with the hash of the archive given
  // now, so another file or another selection fails even with a token that has not expired.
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

// The snapshot file is read before the lock is taken, so an unknown id is answered without waiting
// for an import under way.
ImportOutcome RestoreSnapshot(std::string_view id) {
  auto path = detail::snapshotPath(id);
  if (!path) return {std::nullopt, path.error()};
  auto data = platform::ReadStateFile(*path);
  if (!data) {
    if (Is(data.error(), platform::ErrNotExist)) return {std::nullopt, ErrNoSuchSnapshot};
    return {std::nullopt, data.error()};
  }
  std::scoped_lock lk(detail::packageLock());
  // Asks for each component by name, so those not imported by default are restored too. One the
  // snapshot does not hold gives a warning and stays as it is.
  return detail::applyDirectLocked(*data, "", SnapshotPreRestore, Components().Names(), ImportReplace,
                                   ConflictOverwrite);
}

}  // namespace vorn::cfg
