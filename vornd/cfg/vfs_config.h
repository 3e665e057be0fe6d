// vfs_config.h — the VFS definitions the node serves to heads, in collection "VfsConfigs".
//
// The target payload holds the back end's credentials: it is stored sealed behind the
// stored-credential marker and opened on every load, so callers and archives see its JSON text.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "utilz/json.h"
#include "vornd/cfg/secret.h"

namespace vorn::orvel {
class CollectionOps;
}

namespace vorn::cfg {

inline constexpr std::string_view VfsConfigsCollection = "VfsConfigs";

// The permission names. The VFS types are those of the back-end registry (vfsz/backends).
inline constexpr std::array<std::string_view, 12> PermissionNames = {
    "DirList", "DirMake",    "DirEditMetadata",  "DirRename",  "DirDelete",  "FileGet",
    "FilePut", "FileModify", "FileEditMetadata", "FileRename", "FileDelete", "Symlink"};

inline const Error ErrRedactedPassphrase =
    Error::Sentinel(ErrorCode::Invalid, "cannot save a VFS configuration with a redacted passphrase");
// ErrRedactedSecret: a save sent back a withheld secret of the payload or the target, and no
// definition is stored under its identifier to take the value from.
inline const Error ErrRedactedSecret =
    Error::Sentinel(ErrorCode::Invalid, "cannot save a VFS configuration with a redacted secret that is not stored");

// RedactedField: the field (JSON key) of a definition whose redacted secret could not be kept,
// carried by ErrRedactedSecret's errors (As<RedactedField>).
struct RedactedField {
  std::string field;
};

// RedactedValue stands in an answer for each secret of a definition's payload (a JSON text member)
// and target (a URL's password or query value, percent-encoded there); sent back on save, it keeps
// the stored value.
inline constexpr std::string_view RedactedValue = "[redacted]";

struct VFSConfig {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Target;
  std::string TargetPayload;
  bool Encrypt = false;
  Secret PassPhrase;
  std::vector<std::string> Permissions;
  std::vector<std::string> RemoteEndpointIDs;
  int64_t ParallelLinks = 0;

  // Save normalises and checks the record in place, then stores it (insert: refuse a taken
  // identifier; else insert or replace).
  [[nodiscard]] Error Save(bool insert);
  // An endpoint lookup answers whether a remote endpoint of that identifier will be stored;
  // without one the sanitising asks the stored endpoints.
  using EndpointLookup = std::function<Result<bool>(const std::string&)>;
  // SaveIn is Save into the given collection (a transaction's view), with the endpoints looked up
  // through known.
  [[nodiscard]] Error SaveIn(orvel::CollectionOps& coll, bool insert, const EndpointLookup& known);
  [[nodiscard]] Error Delete() const;
  // Redact withholds every secret for display: the pass phrase (status "Redacted"), and each
  // secret the back end's descriptor names in the payload and the target (RedactedValue in their
  // place, every other byte as stored).
  void Redact();
  // keepStoredSecrets puts back, from the definition stored under the same identifier, every
  // secret that comes redacted: the pass phrase and each RedactedValue of payload and target. A
  // redacted secret with no stored value fails with ErrRedactedPassphrase or ErrRedactedSecret.
  [[nodiscard]] Error keepStoredSecrets();
  // WithholdsSecrets: the record carries a redacted secret that a save takes from the stored one.
  [[nodiscard]] bool WithholdsSecrets() const;
  // EffectiveParallelLinks: 1 for 0 or less, at most 8.
  [[nodiscard]] int EffectiveParallelLinks() const;
  [[nodiscard]] Error sanitize(const EndpointLookup& known = {});
  [[nodiscard]] Error validate() const;
  // store checks the sanitised record and writes it with its payload sealed.
  [[nodiscard]] Error store(orvel::CollectionOps& coll, bool insert);

  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("_id", &VFSConfig::ID), Field("name", &VFSConfig::Name), Field("type", &VFSConfig::Type),
                         Field("target", &VFSConfig::Target), Field("targetPayload", &VFSConfig::TargetPayload),
                         Field("encrypt", &VFSConfig::Encrypt), Field("passPhrase", &VFSConfig::PassPhrase),
                         Field("permissions", &VFSConfig::Permissions),
                         Field("remoteEndpointIDs", &VFSConfig::RemoteEndpointIDs),
                         Field("parallelLinks", &VFSConfig::ParallelLinks));
  }
};

// VFSTypeProblem: why a definition's type is refused ("Unknown VFS type 'disk' (known types: ...)"),
// or "" for a registered type. Types are compared exactly; Save stores an empty type as "Disk".
[[nodiscard]] std::string VFSTypeProblem(std::string_view type);

[[nodiscard]] Result<VFSConfig> VFSConfigLoad(const std::string& id);
// VFSConfigLoadAll gives every stored definition, however many there are.
[[nodiscard]] Result<std::vector<VFSConfig>> VFSConfigLoadAll(bool redacted);
// RecordPage: one page of stored records and the continuation token of the next page (empty
// after the last).
template <class T>
struct RecordPage {
  std::vector<T> items;
  std::string next;
};
using VFSConfigPage = RecordPage<VFSConfig>;
// VFSConfigLoadPage gives at most limit definitions (up to the database's result limits) that
// follow the page of the continuation token after (from the first when empty). A token that
// belongs to no such page fails with the database's continuation error.
[[nodiscard]] Result<VFSConfigPage> VFSConfigLoadPage(bool redacted, const std::string& after, int64_t limit);
[[nodiscard]] Result<VFSConfig> VFSConfigLoadByName(const std::string& name);
// EndpointRemoval: the identifiers of the definitions changed, also those changed before a failure (err).
struct [[nodiscard]] EndpointRemoval {
  std::vector<std::string> changed;
  Error err;
};
// RemoveRemoteEndpointFromVFSConfigs drops the endpoint from every definition that names it.
EndpointRemoval RemoveRemoteEndpointFromVFSConfigs(std::string_view endpointID);

struct ArchiveComponent;
// VFSConfigsComponent: the archive component of the VFS definitions (component.cpp registers it).
[[nodiscard]] ArchiveComponent VFSConfigsComponent();

}  // namespace vorn::cfg
