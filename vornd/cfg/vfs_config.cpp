/*
 * Prepares VFS records for storage, withholds their secrets from answers, and defines how the
 * records travel in archives. A save runs sanitize, validate and store in that order: sanitize
 * first swaps redaction markers for the stored secrets and then encrypts a plain passphrase, and
 * store seals the payload in a copy. VFSConfigLoad opens the payload again, so the markers are
 * resolved against readable text. Redact and the restore functions are counterparts that must
 * agree on the marker's exact written form. The archive component reuses sanitize and validate as
 * a trial run before its own saves.
 */
#include "vornd/cfg/vfs_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include "base/format.h"
#include "orvel/collection.h"
#include "orvel/errors.h"
#include "utilz/text.h"
#include "utilz/uid.h"
#include "utilz/url.h"
#include "vfsz/backends/backends.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/record_component.h"
#include "vornd/cfg/remote_endpoint.h"
#include "vornd/cfg/state.h"
#include "vornd/cfg/validation.h"
#include "vornd/cfg/whole_loads.h"

namespace vorn::cfg {

namespace {

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// ---- secrets withheld from answers ----------------------------------------------------------------
//
// Redaction rewrites only the secret values and keeps every other byte of payload and target, so
// that a record sent back as it was answered is put together again byte for byte from the stored
// one: a client's read-modify-write neither loses a secret nor a member the client did not know.

// The marker as a JSON text member and as a percent-encoded URL part.
const std::string kRedactedJSON = "\"" + std::string(RedactedValue) + "\"";
const std::string kRedactedURL = utilz::URIEscape(RedactedValue);

// The error carries the field's name as a typed value, and its text starts with that of
// ErrRedactedSecret, followed by the part that could not be restored.
Error redactedError(std::string field, const std::string& what) {
  return Error::Typed(RedactedField{std::move(field)}, ErrRedactedSecret.Message() + ": " + what, ErrRedactedSecret);
}

// Compares byte by byte. The casts are needed because tolower is undefined for negative char
// values, which bytes above 127 can be.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// jsonMember: one member of a payload's top-level object, with the byte range of its value.
struct jsonMember {
  // The key is kept decoded, so a name written with escapes equals the plain one. begin and end
  // are a half-open range in the original text, and for a string they include both quotes.
  std::string key;
  size_t begin = 0;
  size_t end = 0;
  bool isString = false;
  std::string value;  // decoded, for a string value
};

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// stringEnd: the index after the closing quote of the string token that begins at i.
size_t stringEnd(std::string_view t, size_t i) {
  // The character after a backslash is skipped, so an escaped quote does not end the token.
  for (++i; i < t.size() && t[i] != '"'; ++i)
    if (t[i] == '\\') ++i;
  // Clamped to the text's length, so an unterminated string cannot give an index past the end.
  return std::min(i + 1, t.size());
}

// Finds the index just after the value at i. It checks no syntax and relies on topMembers having
// decoded the whole text first.
size_t valueEnd(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return stringEnd(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // Braces and brackets share one counter, which is enough in valid JSON: {"a":[1,2]} goes 1, 2,
    // 1, 0 and ends at the last brace.
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        // Strings are jumped over whole, because a bracket inside one must not change the depth.
        i = stringEnd(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  // Numbers, true, false and null have no closing mark, so they end at a comma, a closing bracket
  // or white space.
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' &&
         t[i] != '\r')
    ++i;
  return i;
}

// topMembers: the members of a text that is one JSON object; nullopt for any other text.
std::optional<std::vector<jsonMember>> topMembers(std::string_view t) {
  utilz::JsonValue whole;
  // The full decode comes first because the scan below only looks for offsets and would misread
  // malformed text.
  if (utilz::DecodeJSON(t, whole) || !whole.IsObject()) return std::nullopt;
  std::vector<jsonMember> out;
  // In {"a": "x"} the key token spans 1 to 4, the colon at 4 moves i to 5, and the value is found
  // at 6 to 9 with "x" decoded beside it.
  size_t i = skipSpace(t, 0) + 1;  // past "{"
  while (true) {
    i = skipSpace(t, i);
    if (i >= t.size() || t[i] == '}') break;
    if (t[i] == ',') {
      ++i;
      continue;
    }
    jsonMember m;
    const size_t keyEnd = stringEnd(t, i);
    if (utilz::DecodeJSON(t.substr(i, keyEnd - i), m.key)) return std::nullopt;
    i = skipSpace(t, keyEnd) + 1;  // past ":"
    m.begin = skipSpace(t, i);
    m.end = valueEnd(t, m.begin);
    if (m.begin < t.size() && t[m.begin] == '"') {
      m.isString = true;
      if (utilz::DecodeJSON(t.substr(m.begin, m.end - m.begin), m.value)) return std::nullopt;
    }
    i = m.end;
    out.push_back(std::move(m));
  }
  return out;
}

// secretValues: what the type's back end takes as secrets of this payload and target.
std::set<std::string> secretValues(const std::string& type, const std::string& target, const std::string& payload,
                                   bool* hasSecrets = nullptr) {
  std::set<std::string> out;
  const vfsz::BackendDescriptor* d = backends::Registry().Find(type);
  // Tells a type that knows no secrets from one that merely found none in this record;
  // redactPayload treats a payload that is no JSON object differently in the two cases.
  if (hasSecrets) *hasSecrets = d && d->secrets;
  if (!d || !d->secrets) return out;
  // Empty values are dropped, or every empty string member would be replaced by the marker, and
  // restorePayload refuses a marker whose stored value is empty.
  for (auto& s : d->secrets(target, payload))
    if (!s.empty()) out.insert(std::move(s));
  return out;
}

std::string redactPayload(const std::string& payload, const std::set<std::string>& secrets, bool typeHasSecrets) {
  if (payload.empty() || !typeHasSecrets) return payload;
  auto members = topMembers(payload);
  // A payload that is no JSON object may still hold a typed-in credential: it is withheld whole.
  if (!members) return std::string(RedactedValue);
  std::string out = payload;
  // Replacing from the last member to the first keeps the offsets of the members still to come
  // valid, since the marker's length differs from the secret's.
  for (auto m = members->rbegin(); m != members->rend(); ++m)
    if (m->isString && secrets.count(m->value)) out.replace(m->begin, m->end - m->begin, kRedactedJSON);
  return out;
}

// Takes the marker as the whole payload, the marker as single members, or no marker at all. A
// member the client changed holds no marker and keeps its new value.
Result<std::string> restorePayload(const std::string& incoming, const std::string& stored) {
  // The counterpart of withholding a payload that is no JSON object: the stored text comes back
  // entire, or the save is refused when there is none.
  if (incoming == RedactedValue) {
    if (stored.empty()) return Unexpected(redactedError("targetPayload", "the target payload"));
    return stored;
  }
  // A cheap text search spares parsing in the usual case; which members really hold the marker is
  // decided in the loop below.
  if (incoming.find(kRedactedJSON) == std::string::npos) return incoming;
  auto members = topMembers(incoming);
  if (!members) return incoming;
  // A stored payload that is empty or no object gives no members, so every marked member of the
  // incoming one is then refused.
  const auto kept = topMembers(stored).value_or(std::vector<jsonMember>{});
  // An exact name wins over one that differs only in case, even if the latter comes first: with
  // "Key" and "key" stored, asking for "key" gives the second. The pointers refer into kept, which
  // outlives them.
  auto storedOf = [&](const std::string& key) -> const jsonMember* {
    for (const auto& k : kept)
      if (k.key == key) return &k;
    for (const auto& k : kept)
      if (equalFold(k.key, key)) return &k;
    return nullptr;
  };
  std::string out = incoming;
  for (auto m = members->rbegin(); m != members->rend(); ++m) {
    if (!m->isString || m->value != RedactedValue) continue;
    const jsonMember* k = storedOf(m->key);
    // Without a non-empty stored string there is nothing the marker could stand for; letting it
    // through would save the marker itself as the secret.
    if (!k || !k->isString || k->value.empty())
      return Unexpected(redactedError("targetPayload", Sprintf("%q of the target payload", m->key)));
    // Copies the stored token as written, with its quotes and escapes, so that the bytes match;
    // the decoded value would need encoding again and could come out differently.
    out.replace(m->begin, m->end - m->begin, stored.substr(k->begin, k->end - k->begin));
  }
  return out;
}

// urlParts: where a target URL writes its password and its query values.
struct urlParts {
  // npos means that the URL has no password; passEnd has a meaning only when passBegin is set.
  size_t passBegin = std::string::npos;
  size_t passEnd = 0;
  struct queryValue {
    // The key stays as written in the URL, not unescaped, and restoreTarget compares it in that
    // form.
    std::string key;
    size_t begin = 0;
    size_t end = 0;
  };
  std::vector<queryValue> query;
};

urlParts partsOf(std::string_view t) {
  urlParts p;
  const size_t scheme = t.find("://");
  if (scheme == std::string_view::npos) return p;
  const size_t auth = scheme + 3;
  const size_t authEnd = std::min(t.find_first_of("/?#", auth), t.size());
  // The last "@" before the path ends the user part, so an unescaped "@" in a password still
  // belongs to the password.
  const size_t at = t.substr(auth, authEnd - auth).rfind('@');
  if (at != std::string_view::npos) {
    const size_t colon = t.substr(auth, at).find(':');
    // The first ":" ends the user name, so later ones belong to the password. An empty password,
    // as in "u:@h", is not recorded.
    if (colon != std::string_view::npos && colon + 1 < at) {
      p.passBegin = auth + colon + 1;
      p.passEnd = auth + at;
    }
  }
  const size_t q = t.find('?', auth);
  if (q == std::string_view::npos) return p;
  const size_t qEnd = std::min(t.find('#', q), t.size());
  for (size_t i = q + 1; i < qEnd;) {
    const size_t amp = std::min(t.find('&', i), qEnd);
    const size_t eq = t.substr(i, amp - i).find('=');
    // An item without "=" has no value to withhold and is left out.
    if (eq != std::string_view::npos) p.query.push_back({std::string(t.substr(i, eq)), i + eq + 1, amp});
    i = amp + 1;
  }
  return p;
}

// Compares the unescaped form, so the marker is recognised however the client percent-encoded it.
// A part that cannot be unescaped is not the marker.
bool isRedactedURLPart(std::string_view written) {
  auto v = utilz::QueryUnescape(written);
  return v && *v == RedactedValue;
}

// redactTarget withholds a password written in the URL's user part, and each query value that is
// a secret of the back end.
std::string redactTarget(const std::string& target, const std::set<std::string>& secrets) {
  const urlParts p = partsOf(target);
  std::vector<std::pair<size_t, size_t>> spans;
  // The password in the user part is withheld whatever the back end reports, while query values
  // are checked against its secrets.
  if (p.passBegin != std::string::npos) spans.emplace_back(p.passBegin, p.passEnd);
  for (const auto& q : p.query) {
    auto v = utilz::QueryUnescape(std::string_view(target).substr(q.begin, q.end - q.begin));
    if (v && !v->empty() && secrets.count(*v)) spans.emplace_back(q.begin, q.end);
  }
  // The loop below replaces from the end of the text, which keeps the remaining offsets valid only
  // if the spans are in ascending order.
  std::sort(spans.begin(), spans.end());
  std::string out = target;
  for (auto s = spans.rbegin(); s != spans.rend(); ++s) out.replace(s->first, s->second - s->first, kRedactedURL);
  return out;
}

Result<std::string> restoreTarget(const std::string& incoming, const std::string& stored) {
  const urlParts in = partsOf(incoming);
  const urlParts st = partsOf(stored);
  // The swaps are collected first, with offsets into the unchanged incoming URL, and applied
  // together once every marker has found its stored value.
  std::vector<std::tuple<size_t, size_t, std::string>> swaps;
  const std::string_view inText(incoming);
  const std::string_view stText(stored);
  if (in.passBegin != std::string::npos && isRedactedURLPart(inText.substr(in.passBegin, in.passEnd - in.passBegin))) {
    // A marker with no stored password behind it is refused, since it would otherwise be saved as
    // the password.
    if (st.passBegin == std::string::npos) return Unexpected(redactedError("target", "the target's password"));
    swaps.emplace_back(in.passBegin, in.passEnd, std::string(stText.substr(st.passBegin, st.passEnd - st.passBegin)));
  }
  for (const auto& q : in.query) {
    if (!isRedactedURLPart(inText.substr(q.begin, q.end - q.begin))) continue;
    // Keys must match exactly as written, without the case folding used for payload members; of
    // repeated stored keys the first one counts.
    auto k = std::find_if(st.query.begin(), st.query.end(), [&](const auto& s) { return s.key == q.key; });
    if (k == st.query.end() || k->begin == k->end)
      return Unexpected(redactedError("target", Sprintf("%q of the target", q.key)));
    swaps.emplace_back(q.begin, q.end, std::string(stText.substr(k->begin, k->end - k->begin)));
  }
  std::string out = incoming;
  std::sort(swaps.begin(), swaps.end());
  for (auto s = swaps.rbegin(); s != swaps.rend(); ++s)
    out.replace(std::get<0>(*s), std::get<1>(*s) - std::get<0>(*s), std::get<2>(*s));
  return out;
}

bool targetWithholds(const std::string& target) {
  const urlParts p = partsOf(target);
  const std::string_view t(target);
  if (p.passBegin != std::string::npos && isRedactedURLPart(t.substr(p.passBegin, p.passEnd - p.passBegin)))
    return true;
  return std::any_of(p.query.begin(), p.query.end(),
                     [&](const auto& q) { return isRedactedURLPart(t.substr(q.begin, q.end - q.begin)); });
}

}  // namespace

// A test on the text alone, without reading the store, so that keepStoredSecrets loads the old
// record only when some marker is present.
bool VFSConfig::WithholdsSecrets() const {
  return PassPhrase.IsRedacted() || TargetPayload == RedactedValue ||
         TargetPayload.find(kRedactedJSON) != std::string::npos || targetWithholds(Target);
}

Error VFSConfig::keepStoredSecrets() {
  if (!WithholdsSecrets()) return {};
  std::optional<VFSConfig> stored;
  if (!ID.empty()) {
    auto r = VFSConfigLoad(ID);
    if (r)
      stored = std::move(*r);
    else if (!Is(r.error(), orvel::ErrDocumentNotFound))
      return r.error();
  }
  if (PassPhrase.IsRedacted()) {
    if (!stored || stored->PassPhrase.IsRedacted() || stored->PassPhrase.payload.empty()) return ErrRedactedPassphrase;
    // The passphrase is taken over in its stored form; sanitize encrypts afterwards only if it is
    // still plain.
    PassPhrase = stored->PassPhrase;
  }
  // Payload and target are both restored into locals before either is assigned, so a refusal for
  // the target does not leave a half-restored pair.
  auto payload = restorePayload(TargetPayload, stored ? stored->TargetPayload : std::string());
  if (!payload) return payload.error();
  auto target = restoreTarget(Target, stored ? stored->Target : std::string());
  if (!target) return target.error();
  TargetPayload = std::move(*payload);
  Target = std::move(*target);
  return {};
}

Error VFSConfig::sanitize(const EndpointLookup& known) {
  // The identifier is set first, since keepStoredSecrets looks up the stored record by it; a
  // record that arrives without one gets a fresh identifier.
  if (ID.empty()) ID = utilz::UID();
  Name = std::string(utilz::TrimSpace(Name));
  Target = std::string(utilz::TrimSpace(Target));
  // Trimming has to precede the restore, because a wholly withheld payload is recognised only if
  // it equals the marker exactly.
  TargetPayload = std::string(utilz::TrimSpace(TargetPayload));
  if (Type.empty()) Type = "Disk";
  // A redacted secret sent back keeps the stored value; where none is stored it is refused.
  if (auto err = keepStoredSecrets()) return err;
  // Runs after the restore so that it never encrypts the marker. An empty plain passphrase is
  // blanked out instead of encrypted.
  if (PassPhrase.IsPlain()) {
    if (PassPhrase.payload.empty())
      PassPhrase.BlankOut();
    else if (auto err = PassPhrase.Encrypt())
      return err;
  }
  // Out-of-range values are corrected and not refused: 12 becomes 8 and -3 becomes 0, which
  // EffectiveParallelLinks reads as 1.
  ParallelLinks = std::clamp<int64_t>(ParallelLinks, 0, 8);
  if (!Permissions.empty()) {
    std::vector<std::string> kept;
    // Unknown permission names are dropped without an error; the order of the others is kept.
    for (auto& p : Permissions)
      if (listed(PermissionNames, p)) kept.push_back(p);
    Permissions = std::move(kept);
  }
  if (!RemoteEndpointIDs.empty()) {
    // Each named endpoint is looked up by its identifier, so no number of endpoints hides one.
    std::vector<std::string> kept;
    for (const auto& raw : RemoteEndpointIDs) {
      std::string id(utilz::TrimSpace(raw));
      if (id.empty()) continue;
      // A caller inside a transaction passes its own lookup, because endpoints written there may
      // not be visible through the default one.
      auto exists = known ? known(id) : detail::remoteEndpointExists(id);
      // A failed lookup ends the save. Treating it as "not found" would drop a reference that may
      // be good.
      if (!exists) return exists.error();
      if (*exists) kept.push_back(std::move(id));
    }
    RemoteEndpointIDs = std::move(kept);
  }
  return {};
}

Error VFSConfig::validate() const {
  static const std::regex idPattern{std::string(VFSIDPattern)};
  // Every check runs even after a failure, so the caller gets all bad fields in one error.
  FieldChecker v;
  v.Check("id", std::regex_match(ID, idPattern), "ID can only contain letters, numbers, dashes, and underscores");
  v.Check("name", !Name.empty(), "Name cannot be empty");
  const std::string typeProblem = VFSTypeProblem(Type);
  v.Check("type", typeProblem.empty(), typeProblem);
  // An unknown type has no descriptor, so the payload rule is skipped and only the type is
  // reported.
  const vfsz::BackendDescriptor* backend = backends::Registry().Find(Type);
  if (backend && backend->payloadRequired)
    v.Check("targetPayload", !TargetPayload.empty(), "Target payload is required for VFS type '" + Type + "'");
  return ValidatorToValidationError(v.Failures());
}

std::string VFSTypeProblem(std::string_view type) {
  const vfsz::BackendRegistry& r = backends::Registry();
  if (r.Find(type)) return {};
  std::string known;
  for (const std::string& t : r.Types()) known += (known.empty() ? "" : ", ") + t;
  return "Unknown VFS type '" + std::string(type) + "' (known types: " + known + ")";
}

Error VFSConfig::Save(bool insert) {
  if (auto err = sanitize()) return err;
  if (auto err = validate()) return err;
  auto coll = detail::mainCollection(VfsConfigsCollection);
  if (!coll) return coll.error();
  return store(**coll, insert);
}

// Leaves validation to store, which runs it for both ways of saving. The caller supplies the
// collection, so the write can join its transaction.
Error VFSConfig::SaveIn(orvel::CollectionOps& coll, bool insert, const EndpointLookup& known) {
  if (auto err = sanitize(known)) return err;
  return store(coll, insert);
}

Error VFSConfig::store(orvel::CollectionOps& coll, bool insert) {
  if (auto err = validate()) return err;
  // Only this copy receives the sealed payload. The object itself keeps the readable text, so
  // saving it a second time does not seal it twice.
  VFSConfig stored = *this;
  auto sealed = SealStored(TargetPayload);
  if (!sealed) return sealed.error();
  stored.TargetPayload = std::move(*sealed);
  auto id = insert ? coll.Insert(Context(), stored) : coll.Upsert(Context(), stored);
  if (!id) return id.error();
  return {};
}

Error VFSConfig::Delete() const {
  auto coll = detail::mainCollection(VfsConfigsCollection);
  if (!coll) return coll.error();
  return (*coll)->Delete(Context(), ID);
}

void VFSConfig::Redact() {
  PassPhrase.Redact();
  bool typeHasSecrets = false;
  // The secrets must be gathered before either field is rewritten: the back end reads both, and
  // from a redacted payload it would report the marker in place of a secret.
  const std::set<std::string> secrets = secretValues(Type, Target, TargetPayload, &typeHasSecrets);
  TargetPayload = redactPayload(TargetPayload, secrets, typeHasSecrets);
  Target = redactTarget(Target, secrets);
}

// Applies the bounds again for records that did not pass through sanitize; 0 or less means one
// link.
int VFSConfig::EffectiveParallelLinks() const {
  if (ParallelLinks <= 0) return 1;
  return ParallelLinks > 8 ? 8 : static_cast<int>(ParallelLinks);
}

Result<VFSConfig> VFSConfigLoad(const std::string& id) {
  auto coll = detail::mainCollection(VfsConfigsCollection);
  if (!coll) return Unexpected(coll.error());
  VFSConfig c;
  if (auto err = (*coll)->GetAndDecode(Context(), id, &c)) return Unexpected(err);
  // Undoes the sealing done in store, so callers work with the readable payload.
  auto open = OpenStored(c.TargetPayload);
  if (!open) return Unexpected(open.error());
  c.TargetPayload = std::move(*open);
  return c;
}

// ---------------------------------------------------------------------------------------------
// The archive component

namespace {

// stat follows links, so a link to a folder counts as a folder; any failure of the call gives
// false.
bool targetIsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

ArchiveComponent VFSConfigsComponent() {
  RecordSpec<VFSConfig> s;
  s.name = "vfsConfigs";
  s.collection = VfsConfigsCollection;
  s.member = &ArchivePayload::vfsConfigs;
  s.collectRank = 60;
  s.applyRank = 14;
  s.loadWhole = [] { return detail::VFSConfigLoadWhole(false); };
  s.toArchive = [](VFSConfig& v) { return detail::archiveSecret(v.PassPhrase, "VFS " + v.Name); };
  s.key = [](const VFSConfig& v) { return v.ID; };
  // Definitions are known by their names: the names the apply's messages use.
  s.label = [](const VFSConfig& v) { return v.Name; };
  // Opens the endpoints collection only to see that it can be read; the save step opens it again
  // for itself.
  s.before = [](const ImportStep&, orvel::Transaction& tx, const std::vector<VFSConfig>&, const std::vector<VFSConfig>&,
                const detail::NameSet&, detail::NameSet&) -> Error {
    auto endpoints = tx.Collection(std::string(RemoteEndpointsCollection));
    if (!endpoints) return Errorf("could not read the current remote endpoints: %w", endpoints.error());
    return {};
  };
  s.save = [](const ImportStep& step, orvel::Transaction& tx, orvel::CollectionOps& coll, const VFSConfig& v) -> Error {
    auto endpoints = tx.Collection(std::string(RemoteEndpointsCollection));
    if (!endpoints) return endpoints.error();
    // An endpoint counts as stored when this transaction sees it: those the archive brings too.
    VFSConfig::EndpointLookup known = [view = *endpoints](const std::string& id) -> Result<bool> {
      // Three outcomes are kept apart: the store's answer, "not found" as a plain no, and any
      // other error passed on so that sanitize stops instead of dropping the reference.
      auto found = view->Exists(Context(), id);
      if (found) return *found;
      if (Is(found.error(), orvel::ErrDocumentNotFound)) return false;
      return Unexpected(found.error());
    };
    VFSConfig copy = v;
    // sanitize drops unresolved references silently, so comparing the counts is the way to notice
    // it: 3 before and 2 after gives the warning, once the save has succeeded.
    size_t before = copy.RemoteEndpointIDs.size();
    Error err = copy.SaveIn(coll, false, known);
    if (!err && copy.RemoteEndpointIDs.size() < before)
      step.report.addWarning(
          "missing_endpoint_component", v.Name,
          "the VFS " + Quote(v.Name) + " lost remote endpoint references that could not be resolved on this node");
    return err;
  };
  s.collectFailure = "could not read the VFS configurations: %w";
  s.readFailure = "could not read the current VFS configurations: %w";
  s.restoreFailure = "could not restore the VFS %q: %w";
  s.removeFailure = "could not remove the VFS %q: %w";
  s.checks = {
      {CheckStage::References,
       [](const ImportStep& step) -> Error {
         if (!step.Selected("vfsConfigs")) return {};
         auto known = detail::effectiveEndpointIDs(step.payload, step.report.Mode, step.Selected("remoteEndpoints"));
         if (!known) return known.error();
         // Definitions that share a name share one entry, and their missing endpoints are reported
         // together.
         std::map<std::string, std::vector<std::string>> missing;  // by name, in ascending byte order
         for (const auto& v : step.payload.vfsConfigs)
           for (const auto& e : v.RemoteEndpointIDs)
             if (!known->count(e)) missing[v.Name].push_back(e);
         for (const auto& [name, ids] : missing) {
           std::string list;
           for (size_t i = 0; i < ids.size(); ++i) list += (i ? ", " : "") + ids[i];
           step.report.addError("missing_endpoint_component", name,
                                "the VFS " + Quote(name) + " uses remote endpoints (" + list +
                                    ") that this import would not provide: include the remote endpoints component, "
                                    "or the VFS would silently lose them");
         }
         return {};
       }},
      {CheckStage::Targets,
       [](const ImportStep& step) -> Error {
         if (!step.Selected("vfsConfigs")) return {};
         for (const auto& v : step.payload.vfsConfigs) {
           const vfsz::BackendDescriptor* backend = backends::Registry().Find(v.Type);
           // Only back ends marked as using a host folder are checked; an unknown type is left to
           // the Records check, where validate reports it.
           if (!backend || !backend->hostFolder || v.Target.empty()) continue;
           if (!targetIsFolder(v.Target))
             step.report.addWarning(
                 "disk_target_missing", v.Name,
                 "the VFS " + Quote(v.Name) + " stores data in " + v.Target + ", which does not exist on this machine");
         }
         return {};
       }},
      {CheckStage::Records, [](const ImportStep& step) -> Error {
         if (!step.Selected("vfsConfigs")) return {};
         auto known = detail::effectiveEndpointIDs(step.payload, step.report.Mode, step.Selected("remoteEndpoints"));
         if (!known) return known.error();
         // Answers from the set of endpoints that will exist after the import, since those the
         // archive brings are not stored yet. It captures known by reference and must not outlive
         // this call.
         VFSConfig::EndpointLookup lookup = [&](const std::string& id) -> Result<bool> { return known->count(id) > 0; };
         for (const auto& v : step.payload.vfsConfigs) {
           // A trial run of the save on a copy, whose trimming and encryption are thrown away. A
           // refused record is noted in the report and the loop goes on, so later bad records are
           // reported as well.
           VFSConfig copy = v;
           Error err = copy.sanitize(lookup);
           if (!err) err = copy.validate();
           if (err) detail::refuseRecord(step.report, "VFS", v.Name.empty() ? v.ID : v.Name, err);
         }
         return {};
       }}};
  return RecordComponent(std::move(s));
}

}  // namespace vorn::cfg
