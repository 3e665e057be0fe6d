// The loads of whole collections, in ascending identifier order: each LoadAll runs one query
// without a limit of its own, so it gives at most the database's default result limit; the Whole
// reads of the archives, and every load of the VFS definitions (the node serves and updates each
// one it stored), page on to the end.
#include <map>

#include "orvel/cursor.h"
#include "orvel/query.h"
#include "utilz/text.h"
#include "vornd/cfg/admin.h"
#include "vornd/cfg/certificate.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/record_loads.h"
#include "vornd/cfg/remote_endpoint.h"
#include "vornd/cfg/script.h"
#include "vornd/cfg/state.h"
#include "vornd/cfg/vfs_config.h"
#include "vornd/cfg/whole_loads.h"

namespace vorn::cfg {

using detail::loadAll;
using detail::loadPage;

namespace {

// openVFSConfigs opens the stored payload of each definition and redacts them when asked.
Error openVFSConfigs(std::vector<VFSConfig>& all, bool redacted) {
  // The definitions are changed in place, and the first payload that does not open ends the loop,
  // leaving the vector half done. Callers therefore hand on the error and drop the vector.
  for (auto& v : all) {
    auto open = OpenStored(v.TargetPayload);
    if (!open) return open.error();
    v.TargetPayload = std::move(*open);
    // Redacts after the payload was opened. Redaction does not hide the payload, so a redacted
    // definition still carries it in opened form while its pass phrase is masked.
    if (redacted) v.Redact();
  }
  return {};
}

}  // namespace

// Takes no whole flag, unlike its siblings below: true is fixed here, so both VFSConfigLoadAll and
// VFSConfigLoadWhole page on to the end. A single payload that does not open fails the entire
// load.
static Result<std::vector<VFSConfig>> vfsConfigsLoad(bool redacted) {
  auto all = loadAll<VFSConfig>(VfsConfigsCollection, true);
  if (!all) return all;
  if (Error e = openVFSConfigs(*all, redacted)) return Unexpected(e);
  return all;
}

// Only the items are touched after the page is read, so its continuation token reaches the caller
// as loadPage made it. A token that loadPage refuses comes back as the error.
Result<VFSConfigPage> VFSConfigLoadPage(bool redacted, const std::string& after, int64_t limit) {
  auto page = loadPage<VFSConfig>(VfsConfigsCollection, after, limit);
  if (!page) return page;
  if (Error e = openVFSConfigs(page->items, redacted)) return Unexpected(e);
  return page;
}

// Names are not unique: when several definitions share one, the first record of the result is
// returned. The record comes back unredacted, with its payload opened.
Result<VFSConfig> VFSConfigLoadByName(const std::string& name) {
  auto coll = detail::mainCollection(VfsConfigsCollection);
  if (!coll) return Unexpected(coll.error());
  auto q = (*coll)->Find();
  q->Where("name", orvel::OpEq, name);
  auto run = q->Run(Context());
  if (run.Err) return Unexpected(run.Err);
  std::vector<VFSConfig> found;
  if (auto err = run.Cursor->Export()->Decode(found)) return Unexpected(err);
  // A query without matches is no error in itself, so the empty result is turned into the
  // not-found error here, before found[0] is read.
  if (found.empty()) return Unexpected(orvel::ErrDocumentNotFound);
  auto open = OpenStored(found[0].TargetPayload);
  if (!open) return Unexpected(open.error());
  found[0].TargetPayload = std::move(*open);
  return found[0];
}

// Walks the definitions and saves back those that named the endpoint, returning their identifiers.
// The saves are separate, not one transaction: on a failure the result carries both the error and
// the identifiers already saved.
EndpointRemoval RemoveRemoteEndpointFromVFSConfigs(std::string_view endpointID) {
  std::string id(utilz::TrimSpace(endpointID));
  if (id.empty()) return {{}, Error::New("remote endpoint ID cannot be empty")};
  // Loaded unredacted because these same records are saved again below and must still hold their
  // secrets.
  auto all = VFSConfigLoadAll(false);
  if (!all) return {{}, all.error()};
  std::vector<std::string> changed;
  for (auto& v : *all) {
    // Rebuilding the list drops repeated entries too: removing ep1 from {ep1, ep2, ep1} leaves
    // {ep2}.
    std::vector<std::string> kept;
    for (auto& e : v.RemoteEndpointIDs)
      if (e != id) kept.push_back(e);
    // Equal sizes mean that nothing was dropped, so a definition that does not name the endpoint
    // is neither written nor reported.
    if (kept.size() == v.RemoteEndpointIDs.size()) continue;
    v.RemoteEndpointIDs = std::move(kept);
    if (auto err = v.Save(false)) return {std::move(changed), Errorf("save VFS config %q: %w", v.ID, err)};
    changed.push_back(v.ID);
  }
  return {std::move(changed), {}};
}

// An endpoint's identity is optional, and one without it passes through as stored. Where there is
// one, its key must open: a single failure fails the load instead of leaving that endpoint out.
static Result<std::vector<RemoteEndpoint>> remoteEndpointsLoad(bool whole) {
  auto all = loadAll<RemoteEndpoint>(RemoteEndpointsCollection, whole);
  if (!all) return all;
  for (auto& e : *all)
    if (e.Identity) {
      if (auto err = detail::openCertificateKey(*e.Identity)) return Unexpected(err);
    }
  return all;
}

// Built from RemEndpointsLoadAll, so the same result limit and the same key-opening failures apply
// to the map.
Result<std::map<std::string, RemoteEndpoint>> RemEnpointsLoadAllAsMap() {
  auto all = RemEndpointsLoadAll();
  if (!all) return Unexpected(all.error());
  std::map<std::string, RemoteEndpoint> out;
  for (auto& e : *all) {
    // The identifier is copied out first because the record that holds it is moved into the map by
    // the next statement.
    std::string id = e.ID;
    out.emplace(std::move(id), std::move(e));
  }
  return out;
}

static Result<std::vector<Admin>> adminsLoad(bool redacted, bool whole) {
  auto all = loadAll<Admin>(AdminsCollection, whole);
  if (!all) return all;
  if (redacted)
    for (auto& a : *all) a.Redact();
  return all;
}

// The cache has three states: 0 is not known yet, 1 is no and 2 is yes. Only 0 leads to a query.
// Since a cached no is not looked up again, code that creates the first administrator has to
// update the cache, and opening the databases sets it back to 0.
bool IsInitialized() {
  auto& cache = detail::state().initCache;
  int32_t v = cache.load();
  if (v == 2) return true;
  if (v == 1) return false;
  auto all = AdminLoadAll(false);
  bool yes = all && !all->empty();
  cache.store(yes ? 2 : 1);
  return yes;
}

// The two failures are treated differently: a key that does not open fails the whole load, while a
// certificate that does not parse only drops its own record. The result can thus be shorter than
// what is stored.
static Result<std::vector<Certificate>> certificatesLoad(bool redacted, bool whole) {
  auto all = loadAll<Certificate>(CertificatesCollection, whole);
  if (!all) return all;
  std::vector<Certificate> out;
  for (auto& c : *all) {
    if (auto err = detail::openCertificateKey(c)) return Unexpected(err);
    if (c.parse()) continue;  // a certificate that no longer parses is left out
    if (redacted) c.Redact();
    out.push_back(std::move(c));
  }
  return out;
}

// The key pair is judged on the records as CertLoadAll gave them. Redaction empties the key, so
// callers that look for usable pairs pass false.
Result<std::vector<Certificate>> CertLoadAllValid(bool redacted) {
  auto all = CertLoadAll(redacted);
  if (!all) return all;
  std::vector<Certificate> out;
  for (auto& c : *all)
    if (c.UsableKeyPair()) out.push_back(std::move(c));
  return out;
}

// Refuses to delete unless a usable certificate with another identifier remains. With 1 and 2
// usable, deleting 1 finds 2 and goes ahead; deleting 2 afterwards finds only itself and gives
// ErrLastCertificate. An unusable record can go while some other one is usable, but not when none
// is.
Error Certificate::Delete() const {
  auto valid = CertLoadAllValid(false);
  if (!valid) return valid.error();
  bool other = false;
  for (const auto& c : *valid) other = other || c.ID != ID;
  if (!other) return ErrLastCertificate;
  auto coll = detail::mainCollection(CertificatesCollection);
  if (!coll) return coll.error();
  return (*coll)->Delete(Context(), ID);
}

Result<std::vector<Script>> ScriptLoadAll() { return loadAll<Script>(ScriptsCollection); }

Result<std::vector<VFSConfig>> VFSConfigLoadAll(bool redacted) { return vfsConfigsLoad(redacted); }
Result<std::vector<RemoteEndpoint>> RemEndpointsLoadAll() { return remoteEndpointsLoad(false); }
Result<std::vector<Admin>> AdminLoadAll(bool redacted) { return adminsLoad(redacted, false); }
Result<std::vector<Certificate>> CertLoadAll(bool redacted) { return certificatesLoad(redacted, false); }

// The pages of the record lists: each record as its LoadAll gives it.
Result<RecordPage<RemoteEndpoint>> RemEndpointsLoadPage(const std::string& after, int64_t limit) {
  // Opens the identity keys as remoteEndpointsLoad does, so one key that does not open fails its
  // page, while pages without that record still load.
  auto page = loadPage<RemoteEndpoint>(RemoteEndpointsCollection, after, limit);
  if (!page) return page;
  for (auto& e : page->items)
    if (e.Identity) {
      if (auto err = detail::openCertificateKey(*e.Identity)) return Unexpected(err);
    }
  return page;
}
Result<RecordPage<Script>> ScriptLoadPage(const std::string& after, int64_t limit) {
  return loadPage<Script>(ScriptsCollection, after, limit);
}
// Redaction works on the page's items in place and leaves the continuation token alone.
Result<RecordPage<Admin>> AdminLoadPage(bool redacted, const std::string& after, int64_t limit) {
  auto page = loadPage<Admin>(AdminsCollection, after, limit);
  if (!page) return page;
  if (redacted)
    for (auto& a : page->items) a.Redact();
  return page;
}
// Dropping records after the page was read can make it shorter than the limit: 10 records of which
// 2 do not parse come back as 8. A short or even empty page is therefore not the last one; callers
// go by the continuation token.
Result<RecordPage<Certificate>> CertLoadPage(bool redacted, const std::string& after, int64_t limit) {
  auto page = loadPage<Certificate>(CertificatesCollection, after, limit);
  if (!page) return page;
  std::vector<Certificate> kept;
  for (auto& c : page->items) {
    if (auto err = detail::openCertificateKey(c)) return Unexpected(err);
    if (c.parse()) continue;  // a certificate that no longer parses is left out, as in CertLoadAll
    if (redacted) c.Redact();
    kept.push_back(std::move(c));
  }
  page->items = std::move(kept);
  return page;
}

// The whole-collection reads of the archives: every record, past the default result limit.
namespace detail {
Result<std::vector<RemoteEndpoint>> RemEndpointsLoadWhole() { return remoteEndpointsLoad(true); }
Result<std::vector<Certificate>> CertLoadWhole(bool redacted) { return certificatesLoad(redacted, true); }
// Gives the same as VFSConfigLoadAll, since vfsConfigsLoad pages to the end for both.
Result<std::vector<VFSConfig>> VFSConfigLoadWhole(bool redacted) { return vfsConfigsLoad(redacted); }
Result<std::vector<Script>> ScriptLoadWhole() { return loadAll<Script>(ScriptsCollection, true); }
Result<std::vector<Admin>> AdminLoadWhole(bool redacted) { return adminsLoad(redacted, true); }
}  // namespace detail

}  // namespace vorn::cfg
