// options.h — the options of a link's New, applied in the order given (a later one wins).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "loglib/logger.h"
#include "vorn-lib/server/fs_op.h"

namespace vorn::vfsz {
class VirtualFS;
}

namespace vorn::server {

class server;
using Option = std::function<void(server&)>;

[[nodiscard]] Option WithLogger(loglib::LoggerPtr log);
[[nodiscard]] Option WithNodeID(std::string nodeID);
[[nodiscard]] Option WithDialAddr(std::string addr);
[[nodiscard]] Option WithVFS(std::string name, std::shared_ptr<vfsz::VirtualFS> vfs);
[[nodiscard]] Option WithReconnLoopDelayMillisec(int64_t ms);
[[nodiscard]] Option WithLinkIndex(uint32_t index);
[[nodiscard]] Option WithMetrics();
[[nodiscard]] Option WithFsOpCallback(FsOpCallbackFunc cb);
[[nodiscard]] Option WithFsOpBeforeCallback(FsOpBeforeCallbackFunc cb);
[[nodiscard]] Option WithFsOpAfterCallback(FsOpAfterCallbackFunc cb);
[[nodiscard]] Option WithFsOpDirFilterCallback(FsOpDirFilterCallbackFunc cb);
// WithFsOpCallbacksWait tells which operations' callbacks may wait. Without it, an operation
// whose callbacks are set counts as one that may wait.
[[nodiscard]] Option WithFsOpCallbacksWait(FsOpCallbacksWaitFunc f);
[[nodiscard]] Option WithOnDisconnect(FsOpDisconnectCallbackFunc cb);
[[nodiscard]] Option WithLinkedCallback(LinkedCallbackFunc cb);
[[nodiscard]] Option WithBackoffLoopErrLog(std::chrono::nanoseconds every);
[[nodiscard]] Option WithAgentVersion(std::string version);
[[nodiscard]] Option WithConnectorName(std::string name);
[[nodiscard]] Option WithIDKey(std::string idKey);
// WithCert: own certificate, its key, the intermediate and the CA certificate (PEM texts).
[[nodiscard]] Option WithCert(std::string cert, std::string key, std::string inter, std::string ca);
[[nodiscard]] Option WithAutoTLS();
// WithRequireTLS: automatic TLS that only links to a head proving the id-key.
[[nodiscard]] Option WithRequireTLS();

}  // namespace vorn::server
