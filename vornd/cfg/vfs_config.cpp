#include "vornd/cfg/vfs_config.h"

#include <algorithm>
#include <regex>

#include "orvel/collection.h"
#include "utilz/text.h"
#include "utilz/uid.h"
#include "vfsz/backends/backends.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/remote_endpoint.h"
#include "vornd/cfg/state.h"
#include "vornd/cfg/validation.h"

namespace vorn::cfg {

namespace {

template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

Error VFSConfig::sanitize(const EndpointLookup& known) {
  if (ID.empty()) ID = utilz::UID();
  Name = std::string(utilz::TrimSpace(Name));
  Target = std::string(utilz::TrimSpace(Target));
  TargetPayload = std::string(utilz::TrimSpace(TargetPayload));
  if (Type.empty()) Type = "Disk";
  if (PassPhrase.IsRedacted()) return ErrRedactedPassphrase;
  if (PassPhrase.IsPlain()) {
    if (PassPhrase.payload.empty())
      PassPhrase.BlankOut();
    else if (auto err = PassPhrase.Encrypt())
      return err;
  }
  ParallelLinks = std::clamp<int64_t>(ParallelLinks, 0, 8);
  if (!Permissions.empty()) {
    std::vector<std::string> kept;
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
      auto exists = known ? known(id) : detail::remoteEndpointExists(id);
      if (!exists) return exists.error();
      if (*exists) kept.push_back(std::move(id));
    }
    RemoteEndpointIDs = std::move(kept);
  }
  return {};
}

Error VFSConfig::validate() const {
  static const std::regex idPattern{std::string(VFSIDPattern)};
  FieldChecker v;
  v.Check("id", std::regex_match(ID, idPattern), "ID can only contain letters, numbers, dashes, and underscores");
  v.Check("name", !Name.empty(), "Name cannot be empty");
  const std::string typeProblem = VFSTypeProblem(Type);
  v.Check("type", typeProblem.empty(), typeProblem);
  const vfsz::BackendDescriptor* backend = backends::Registry().Find(Type);
  if (backend && backend->payloadRequired)
    v.Check("targetPayload", !TargetPayload.empty(), "Target payload is required for VFS type '" + Type + "'");
  return ValidatorToValidationErrorEx(v.Failures());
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

Error VFSConfig::SaveIn(orvel::CollectionOps& coll, bool insert, const EndpointLookup& known) {
  if (auto err = sanitize(known)) return err;
  return store(coll, insert);
}

Error VFSConfig::store(orvel::CollectionOps& coll, bool insert) {
  if (auto err = validate()) return err;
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

void VFSConfig::Redact() { PassPhrase.Redact(); }

int VFSConfig::EffectiveParallelLinks() const {
  if (ParallelLinks <= 0) return 1;
  return ParallelLinks > 8 ? 8 : static_cast<int>(ParallelLinks);
}

Result<VFSConfig> VFSConfigLoad(const std::string& id) {
  auto coll = detail::mainCollection(VfsConfigsCollection);
  if (!coll) return Unexpected(coll.error());
  VFSConfig c;
  if (auto err = (*coll)->GetAndDecode(Context(), id, &c)) return Unexpected(err);
  auto open = OpenStored(c.TargetPayload);
  if (!open) return Unexpected(open.error());
  c.TargetPayload = std::move(*open);
  return c;
}

}  // namespace vorn::cfg
