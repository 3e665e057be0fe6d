// installer.h — the installer's flows: console install and uninstall, the same flows behind a
// window with progress reports, the install-type detection, the error slot of a running flow and
// the process-wide settings that the command line fills.
//
// One flow runs at a time in a process. Window mode is the state in which the process-wide
// progress callback is set (only while DoInstallWithProgress or DoUninstallWithProgress runs): it
// changes how file copies report, how a failing step reports (fail) and which uninstall commands
// are registered. Console flows end the process with exit code 1 at the first failing step.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vorn::installer {

// The outcome of one window flow; made once and not changed afterwards.
struct InstallationResult {
  bool Success = false;
  std::string Message;     // success text; on failure the error's text where the flow sets it
  std::string BrowserURL;  // a successful new installation only: the web interface address
  // a successful new installation: the node's one-time set-up code, which the set-up page asks
  // for (empty when the node wrote none in time; SetupCodePath then says where to read it)
  std::string SetupCode;
  std::string SetupCodePath;
  bool IsFromBackup = false;
  vorn::Error Error;  // the failure, or none
};
using ResultPtr = std::shared_ptr<const InstallationResult>;

using ProgressCallback = std::function<void(const std::string& message, float fraction)>;

// Install type names.
inline constexpr std::string_view TypeNew = "new installation";
inline constexpr std::string_view TypeUpdate = "update";
inline constexpr std::string_view TypeRepair = "repair";
inline constexpr std::string_view TypeUninstall = "uninstallation";

// GetInstallType: "repair" or "update" when the daemon program is installed ("repair" with the
// setting repair), else "new installation".
[[nodiscard]] std::string GetInstallType();

// Console flows; they end the process with exit code 1 on failure.
void DoInstall();
void DoUninstall();
// Window flows: the callback gets every (message, fraction) report on the calling task.
[[nodiscard]] ResultPtr DoInstallWithProgress(const Context& ctx, ProgressCallback cb);
[[nodiscard]] ResultPtr DoUninstallWithProgress(const Context& ctx, ProgressCallback cb);
// SetProgressCallback sets the process-wide callback directly (empty leaves window mode).
void SetProgressCallback(ProgressCallback cb);

// The installation-error slot: the failure of the flow that runs now (window mode).
void SetInstallationError(vorn::Error err);
[[nodiscard]] vorn::Error GetInstallationError();
void ClearInstallationError();
[[nodiscard]] bool HasInstallationError();

// The settings registry of the command line's flags (silent, allow-downgrade, repair, bakfile,
// nodename, saname, sapass, saemail). A key never set reads as false or empty. Thread-safe.
void SetBool(std::string_view key, bool v);
[[nodiscard]] bool GetBool(std::string_view key);
void SetString(std::string_view key, std::string v);
[[nodiscard]] std::string GetString(std::string_view key);
void ResetSettings();

// The files the installer carries: the daemon program and the end-user agreement, under the
// tree "data/windows". The program's build registers them before main runs (tests register
// their own).
struct EmbeddedFile {
  std::string Path;  // "data/windows/vornd"
  const unsigned char* Data = nullptr;
  size_t Size = 0;
};
void SetEmbeddedFiles(std::vector<EmbeddedFile> files, std::string packagedVersion);
// PackagedVersion: the version of the carried daemon ("3.1.2").
[[nodiscard]] std::string PackagedVersion();

}  // namespace vorn::installer
