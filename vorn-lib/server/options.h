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

class headLink;
using Option = std::function<void(headLink&)>;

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
// ScriptCallRunner takes the work of one call to run where the node's scripts run and returns at
// once, true; false (the work left untouched) when it cannot take it now.
using ScriptCallRunner = std::function<bool(std::function<void()>&)>;
// WithScriptCallRunner: a call on a local folder whose callbacks may run a script (and that would
// otherwise answer at once) is handed to run, so that the script runs on the thread that serves
// the call instead of on another one that the call's thread waits for.
[[nodiscard]] Option WithScriptCallRunner(ScriptCallRunner run);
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
