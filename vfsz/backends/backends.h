// backends.h — the node's storage back ends, one descriptor each, found by their type word.
//
// Registry() holds every built-in back end from its first call on, in the order the admin app
// offers them: "Disk", "SFTP", "S3", "Azure", "GCP". The list is one explicit call per back end in
// backends.cpp (no registration by static initialisers, which a static library's link would drop),
// so adding a back end is its own folder plus one line there. Every layer that handles a VFS type
// (the configuration model, the node's build, the prober, the scripts) asks this registry: an
// unknown type is refused by all of them alike.
#pragma once

#include "vfsz/vfsz/backend.h"

namespace vorn::backends {

// Registry: the registry of the built-in back ends; tests may add and remove their own.
[[nodiscard]] vfsz::BackendRegistry& Registry();

}  // namespace vorn::backends
