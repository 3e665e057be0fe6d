// open.h — bringing the configuration up and down: Open and Close for the node service,
// OpenForMaintenance and CloseMaintenance for the command line's maintenance commands.
//
// Open runs once at service start before any other operation of the package, Close once at stop;
// after Close the package can Open a folder again in the same process. A second process that
// holds the databases makes Open fail with the database's lock error.
#pragma once

#include <functional>
#include <string>

#include "base/result.h"

namespace vorn::orvel::engine {
struct Options;
}  // namespace vorn::orvel::engine

namespace vorn::cfg {

[[nodiscard]] Error Open();
[[nodiscard]] Error Close();
[[nodiscard]] Error OpenForMaintenance();
[[nodiscard]] Error CloseMaintenance();
// CheckReadOnly is the offline check of the configuration folder (ConfigFolderPath): its entropy
// file must be readable and its databases must open read-only and close again; nothing is
// written, not even a missing folder. Databases a running node holds are not opened: that node
// opened them, which is the check made. A folder without the main database is one no node has
// started on yet. The error names what could not be read.
enum class ConfigCheck { Readable, HeldByNode, NotMadeYet };
[[nodiscard]] Result<ConfigCheck> CheckReadOnly(const std::string& folder);

// InitIfNeeded stores a default settings document when none exists.
[[nodiscard]] Error InitIfNeeded();

// MainStoreSettings gives the configuration store's engine the settings of a small store read
// far more often than written (the operations log keeps the engine's defaults and its own block
// size); OpLogStoreSettings those of the operations log. Exposed for the benchmarks, which
// compare each with the bare store at the same settings.
void MainStoreSettings(orvel::engine::Options& e);
void OpLogStoreSettings(orvel::engine::Options& e);

namespace detail {
void healIdentityKey();
}  // namespace detail

}  // namespace vorn::cfg
