#include "vornd/cfg/remote_endpoint.h"

#include "orvel/collection.h"
#include "vornd/cfg/collections.h"

namespace vorn::cfg {

Error RemoteEndpoint::Save(bool insert) const {
  auto coll = detail::mainCollection(RemoteEndpointsCollection);
  if (!coll) return coll.error();
  return SaveIn(**coll, insert);
}

Error RemoteEndpoint::SaveIn(orvel::CollectionOps& coll, bool insert) const {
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
    if (Is(found.error(), orvel::ErrDocumentNotFound)) return false;
    return Unexpected(found.error());
  }
  return *found;
}

}  // namespace detail
}  // namespace vorn::cfg
