/*
 * Keeps remote endpoint records in their collection and describes them to the archive. Both ways
 * of writing meet in SaveIn: Save calls it with the main collection, an import with its
 * transaction's collection. The identity's certificate key is sealed on the way in and opened
 * again by RemEndpointLoad, so callers work with the opened form. Storage and sealing errors go
 * back to the caller.
 */
#include "vornd/cfg/remote_endpoint.h"

#include "orvel/collection.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/record_component.h"
#include "vornd/cfg/whole_loads.h"

namespace vorn::cfg {

Error RemoteEndpoint::Save(bool insert) const {
  auto coll = detail::mainCollection(RemoteEndpointsCollection);
  if (!coll) return coll.error();
  return SaveIn(**coll, insert);
}

Error RemoteEndpoint::SaveIn(orvel::CollectionOps& coll, bool insert) const {
  // Sealing rewrites the identity in place, so it is done on a copy: the caller's record keeps its
  // usable key and the method can stay const.
  RemoteEndpoint stored = *this;
  if (stored.Identity) {
    if (auto err = detail::sealCertificateKey(*stored.Identity)) return err;
  }
  auto id = insert ? coll.Insert(Context(), stored) : coll.Upsert(Context(), stored);
  if (!id) return id.error();
  return {};
}

Error RemoteEndpoint::Delete() const {
  auto coll = detail::mainCollection(RemoteEndpointsCollection);
  if (!coll) return coll.error();
  return (*coll)->Delete(Context(), ID);
}

Result<RemoteEndpoint> RemEndpointLoad(const std::string& id) {
  auto coll = detail::mainCollection(RemoteEndpointsCollection);
  if (!coll) return Unexpected(coll.error());
  RemoteEndpoint e;
  if (auto err = (*coll)->GetAndDecode(Context(), id, &e)) return Unexpected(err);
  if (e.Identity) {
    // A key that cannot be opened fails the whole load, so no caller receives a record whose key
    // is still sealed.
    if (auto err = detail::openCertificateKey(*e.Identity)) return Unexpected(err);
  }
  return e;
}

namespace detail {

Result<bool> remoteEndpointExists(const std::string& id) {
  auto coll = mainCollection(RemoteEndpointsCollection);
  if (!coll) return Unexpected(coll.error());
  auto found = (*coll)->Exists(Context(), id);
  if (!found) {
    // Only "not found" becomes false. Other errors are passed on, so that an unreadable collection
    // is not mistaken for a missing endpoint.
    if (Is(found.error(), orvel::ErrDocumentNotFound)) return false;
    return Unexpected(found.error());
  }
  return *found;
}

}  // namespace detail
// ---------------------------------------------------------------------------------------------
// The archive component

ArchiveComponent RemoteEndpointsComponent() {
  RecordSpec<RemoteEndpoint> s;
  s.name = "remoteEndpoints";
  s.collection = RemoteEndpointsCollection;
  s.member = &ArchivePayload::remoteEndpoints;
  s.collectRank = 40;
  s.applyRank = 12;
  s.loadWhole = [] { return detail::RemEndpointsLoadWhole(); };
  s.toArchive = [](RemoteEndpoint& e) -> Error {
    if (!e.Identity) return {};
    return detail::archiveSecret(e.Identity->KeyPass, "remote endpoint " + e.ID);
  };
  s.key = [](const RemoteEndpoint& e) { return e.ID; };
  s.label = s.key;
  s.save = [](const ImportStep&, orvel::Transaction&, orvel::CollectionOps& coll, const RemoteEndpoint& e) {
    // Passing false selects the upsert, so restoring an endpoint whose identifier is already
    // stored replaces it.
    return e.SaveIn(coll, false);
  };
  s.collectFailure = "could not read the remote endpoints: %w";
  s.readFailure = "could not read the current remote endpoints: %w";
  s.restoreFailure = "could not restore the remote endpoint %q: %w";
  s.removeFailure = "could not remove the remote endpoint %q: %w";
  // This is a trial run of the sealing that SaveIn does. The sealed copy is thrown away; a failure
  // is recorded against that endpoint and the loop goes on, so one import reports all such
  // endpoints.
  s.checks = {{CheckStage::Records, [](const ImportStep& step) -> Error {
                 if (!step.Selected("remoteEndpoints")) return {};
                 for (const auto& e : step.payload.remoteEndpoints) {
                   RemoteEndpoint copy = e;
                   if (!copy.Identity) continue;
                   if (auto err = detail::sealCertificateKey(*copy.Identity))
                     detail::refuseRecord(step.report, "remote endpoint", e.ID, err);
                 }
                 return {};
               }}};
  return RecordComponent(std::move(s));
}

}  // namespace vorn::cfg
