// state.h — the package-wide state of the configuration model and the values every part shares.
//
// One instance per process, empty at start; Open and OpenForMaintenance fill it, Close and
// CloseMaintenance take it down. The entropy text, the confirm key, the logger and the settings
// copy are replaced whole through atomic shared pointers, so readers never lock. The database
// handles and the stop functions are written only on the start and stop paths, before and after
// every other task that uses the package. The package logs nothing while no logger is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/periodic_job.h"
#include "base/result.h"
#include "loglib/logger.h"

namespace vorn::orvel {
class Database;
}

namespace vorn::cfg {

struct SrvConfig;

inline constexpr int MinPassphraseLength = 12;
inline const Error ErrPassphraseTooShort = Error::Sentinel("the passphrase must be at least 12 characters long");
inline constexpr std::string_view FileNameCleaningPattern = "[^A-Za-z0-9._-]+";
inline constexpr std::string_view SnapshotIDPattern = "^snap-[0-9A-Za-z]{1,40}-[a-z]{1,20}$";
inline constexpr std::string_view VFSIDPattern = "^[a-zA-Z0-9_-]+$";

// Names of the two databases in the "db" folder of the configuration folder.
inline constexpr std::string_view MainDBName = "vornd";
inline constexpr std::string_view OpLogDBName = "vornOpLog";

// The process-wide logger: set by Open (from the settings) and OpenForMaintenance (a discarding
// one when none is set); empty before. The web server reconfigures it in place.
[[nodiscard]] loglib::LoggerPtr GetLogger();
void SetLogger(loglib::LoggerPtr logger);

// GetConfirmKey gives the 32 random bytes drawn by the last Open or OpenForMaintenance (empty
// before); they key import confirm tokens and the web server's login tokens.
[[nodiscard]] std::string GetConfirmKey();

// MainDB and OpLogDB give the open databases (nullptr when not open).
[[nodiscard]] std::shared_ptr<orvel::Database> MainDB();
[[nodiscard]] std::shared_ptr<orvel::Database> OpLogDB();

namespace detail {

struct PackageState {
  std::atomic<std::shared_ptr<const std::string>> entropy;
  std::atomic<std::shared_ptr<const std::string>> confirmKey;
  std::atomic<std::shared_ptr<loglib::Logger>> logger;
  std::atomic<std::shared_ptr<const SrvConfig>> settings;
  // 0 unknown, 1 no administrator, 2 at least one
  std::atomic<int32_t> initCache{0};
  // Written on the start and stop paths only.
  std::shared_ptr<orvel::Database> mainDB;
  std::shared_ptr<orvel::Database> opLogDB;
  std::string pendingEntropyWarning;
  std::unique_ptr<PeriodicJob> cleaner;
  std::function<void()> stopOpLogWriter;
  std::unique_ptr<PeriodicJob> scheduler;
  std::unique_ptr<PeriodicJob> folderWatch;
};

PackageState& state();

// entropyText gives the loaded entropy text, or ErrNoEntropy.
[[nodiscard]] Result<std::shared_ptr<const std::string>> entropyText();

// withLogger runs fn with the process-wide logger when one is set.
template <class F>
void withLogger(F&& fn) {
  if (auto l = GetLogger()) fn(*l);
}

}  // namespace detail
}  // namespace vorn::cfg
