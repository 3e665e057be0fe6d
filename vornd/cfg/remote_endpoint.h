// remote_endpoint.h — the heads the node dials: identifier, dial address, recorded peer
// certificate and notes, in collection "remoteEndpoints".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "utilz/json.h"
#include "vornd/cfg/certificate.h"

namespace vorn::cfg {

inline constexpr std::string_view RemoteEndpointsCollection = "remoteEndpoints";

struct RemoteEndpoint {
  std::string ID;
  std::string DialAddr;
  std::optional<Certificate> Identity;  // null when none is recorded
  std::string Notes;

  // Save stores the record with its identity's key password and key in their stored form.
  [[nodiscard]] Error Save(bool insert) const;
  // SaveIn is Save into the given collection (a transaction's view).
  [[nodiscard]] Error SaveIn(orvel::CollectionOps& coll, bool insert) const;
  [[nodiscard]] Error Delete() const;

  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("_id", &RemoteEndpoint::ID), Field("dialAddr", &RemoteEndpoint::DialAddr),
                         Field("identity", &RemoteEndpoint::Identity), Field("notes", &RemoteEndpoint::Notes));
  }
};

[[nodiscard]] Result<RemoteEndpoint> RemEndpointLoad(const std::string& id);
[[nodiscard]] Result<std::vector<RemoteEndpoint>> RemEndpointsLoadAll();
[[nodiscard]] Result<std::map<std::string, RemoteEndpoint>> RemEnpointsLoadAllAsMap();

namespace detail {
// remoteEndpointExists: the endpoint is stored (a read error other than "not found" is returned).
[[nodiscard]] Result<bool> remoteEndpointExists(const std::string& id);
}  // namespace detail

struct ArchiveComponent;
// RemoteEndpointsComponent: the archive component of the remote endpoints (component.cpp registers it).
[[nodiscard]] ArchiveComponent RemoteEndpointsComponent();

}  // namespace vorn::cfg
