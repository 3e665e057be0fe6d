// internal.h — the installer's own services behind its flows: the run's log, the prompts, the
// error slot and fail, file copying, the service manager calls, the uninstall entry, firewall
// rule and delayed deletion, the steps, and the downgrade guard. Declared here for the flows and
// for tests; the flows of installer.h are the public surface.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "loglib/logger.h"
#include "vorn-setup/installer/installer.h"

namespace vorn::installer {

// ---- fixed locations (the stand-in root moves all of them, platform/folders.h)
[[nodiscard]] std::string programFolder();
[[nodiscard]] std::string daemonPath();  // program folder / "vornd"
[[nodiscard]] std::string dataFolder();
[[nodiscard]] std::string eulaPath();  // data folder / "vorn-eula.pdf"
[[nodiscard]] std::string uninstallerFolder();
[[nodiscard]] std::string uninstallerPath();  // uninstaller folder / "vorn-setup"
[[nodiscard]] std::string uninstallerSigPath();
inline constexpr const char* kServiceName = "vornd";
inline constexpr const char* kDaemonFile = "vornd";
inline constexpr const char* kEulaFile = "vorn-eula.pdf";
inline constexpr const char* kProductGUID = "{6F3B2C1A-9D4E-4B7F-A2C8-5E1D0F9B3A47}";
inline constexpr const char* kUninstallListKey =
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr const char* kMakerURL = "https://www.quorvelle.com";
inline constexpr const char* kEulaURL = "https://www.quorvelle.com/vorn/eula";
inline constexpr const char* kWebURL = "http://127.0.0.1:7993";

// Time limits, replaceable by tests. Defaults: the service waits poll every 500 ms for 30 s,
// each "svc" run and firewall run may take 30 s, the version probe 10 s.
struct Timing {
  std::chrono::milliseconds servicePoll{500};
  std::chrono::milliseconds startWait{30000};
  std::chrono::milliseconds stopWait{30000};
  std::chrono::milliseconds svcRun{30000};
  std::chrono::milliseconds versionProbe{10000};
  std::chrono::milliseconds setupCodeWait{15000};
};
Timing& timing();

// ---- the set-up code
// setupCodePath: the file in which a node without an administrator keeps its one-time set-up code
// (data folder / "setup-code", readable only by the service's account).
[[nodiscard]] std::string setupCodePath();
// readSetupCode waits (at most timing().setupCodeWait) for the started node to write its set-up
// code and gives it; empty when none came (the node has an administrator, or it is slow).
[[nodiscard]] std::string readSetupCode();

// ---- log (initLogger makes the run's logger; L() is it, or a discarding one before)
[[nodiscard]] Error initLogger(const std::string& name);
[[nodiscard]] loglib::LoggerPtr L();
void flushLog();
// logName: name + "-YYYYMMDD-HHMMSS" in local time.
[[nodiscard]] std::string logName(const std::string& name, std::chrono::system_clock::time_point t);

// ---- banner, agreement and question
void printBanner(std::string_view installType);
void printEULA();
[[nodiscard]] bool yesNo(std::string_view question);
void printSeparator(int n);

// ---- window mode and fail
[[nodiscard]] bool windowMode();
void report(const std::string& message, float fraction);
// fail: console: flush the log and end the process with exit code 1; window: record the error
// (empty: "an unexpected error occurred") in the slot, report its text at 0 and return.
void fail(vorn::Error err = {});

// ---- the check of the installer's own program file against tampering
// checkProgramSignature: the file's bytes against "<program>.sig" under the build's key; nil when
// they match. A missing signature file is an error too, except for the uninstaller in the
// uninstaller folder when only its owner can change it and its folder (the window flow copies no
// signature beside it).
[[nodiscard]] Error checkProgramSignature(const std::string& program);
// checkOwnProgram: checkProgramSignature of the running program, logged when it fails.
[[nodiscard]] Error checkOwnProgram();
// consoleCheckOwnProgram: checkOwnProgram; on failure prints the error and fails the run.
[[nodiscard]] bool consoleCheckOwnProgram();

// ---- the carried files, as a read-only tree
class EmbeddedTree {
 public:
  // Open gives the bytes of a file of the tree; an error for a name it does not hold.
  [[nodiscard]] virtual Result<std::string_view> Open(const std::string& name) const = 0;
  virtual ~EmbeddedTree() = default;
};
[[nodiscard]] Result<std::shared_ptr<EmbeddedTree>> openEmbeddedSubTree(const std::string& dir);

// ---- copying and folders
[[nodiscard]] Error copyFileWithProgress(const EmbeddedTree& tree, const std::string& src, const std::string& dst);
[[nodiscard]] Error copyFileForGUI(const EmbeddedTree& tree, const std::string& src, const std::string& dst);
[[nodiscard]] Error copyFileForCLI(const EmbeddedTree& tree, const std::string& src, const std::string& dst);
[[nodiscard]] Error copyLocalFile(const std::string& src, const std::string& dst);
[[nodiscard]] Error ensureFolderExists(const std::string& dir);

// ---- service manager
[[nodiscard]] bool sysServiceExists(const std::string& name);
[[nodiscard]] bool sysIsServiceActive(const std::string& name);
[[nodiscard]] Error sysStartService(const std::string& name);
[[nodiscard]] Error sysStopService(const std::string& name);
[[nodiscard]] Error sysWaitForService(const std::string& name, std::chrono::nanoseconds timeout);

// ---- uninstall entry, firewall, delayed deletion
[[nodiscard]] Error sysRegisterUninstaller();
[[nodiscard]] Error sysUnregisterUninstaller();
[[nodiscard]] uint32_t sysSizeInBytes(const std::string& dir);
[[nodiscard]] Error sysCreateFirewallRules();
[[nodiscard]] Error sysRemoveFirewallRules();
[[nodiscard]] Error sysScheduleDelayedDeletion(const std::string& path);
[[nodiscard]] Error sysRemoveUninstallerDelayed();
[[nodiscard]] Error sysRemoveUninstaller();
[[nodiscard]] Error sysChmodPlusX(const std::string& file);
[[nodiscard]] std::string windowUninstallCommand();
[[nodiscard]] std::string consoleUninstallCommand(const std::string& words);

// ---- steps
void ensureAppFolders();
[[nodiscard]] Error installFiles(const EmbeddedTree& tree);
void installVornService();
void startVornService();
void stopVornService();
void stopAndRemoveVornService();
void installUninstaller();
void removeUninstallerIfExists();
void removeInstallationFiles();
void postInstall();
void preUpdate();
void postUpdate();
void preUninstall();

// ---- downgrade guard
[[nodiscard]] Result<std::string> installedVersion(const std::string& binPath);
[[nodiscard]] Error refuseDowngrade(const std::string& installed, const std::string& packaged, bool allow);
[[nodiscard]] Error guardAgainstDowngrade();

// ---- flows
[[nodiscard]] std::string getInstallType();

}  // namespace vorn::installer
