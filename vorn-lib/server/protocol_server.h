// protocol_server.h — the link: the node's side of one connection to one head for one VFS.
//
// New checks the options and starts nothing. The node core then runs ReConnectLoop on a task of
// its own: it settles the transport (plaintext, TLS, automatic TLS with the id-key proved over
// the head's key), dials, announces the node with the head's Link call, opens the reverse tunnel
// on the same connection and serves the file service and the session service through it; after
// every drop it closes the head's open files and dials again after its delay, until Shutdown.
// The link also implements IOpenHandleCounter and IVFSHealthReporter.
#pragma once

#include <memory>
#include <vector>

#include "base/result.h"
#include "vorn-lib/server/errors.h"
#include "vorn-lib/server/options.h"
#include "vorn-lib/vornlib/interfaces.h"

namespace vorn::server {

[[nodiscard]] Result<std::shared_ptr<vornlib::IServer>> New(std::vector<Option> opts);

}  // namespace vorn::server
