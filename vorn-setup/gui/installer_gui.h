// installer_gui.h — InstallerGUI, the one record an installer or uninstaller window shares with its
// worker task: the window draws from it and writes the user's decision; the worker waits for that
// decision, runs the flow and writes progress and the outcome back.
//
// Every field is read and written under the record's read-write lock. Writers ask the window for
// a redraw (through the redraw hook, which never blocks) and wake the worker, which waits on a
// condition variable for the state to leave the question screen instead of polling.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "vorn-setup/installer/installer.h"

namespace vorn::gui {

enum InstallState : int {
  StateEula = 0,
  StateUninstallWarning = 1,
  StateRunning = 2,
  StateDone = 3,
  StateAborted = 4,
};

// The flows a worker runs; replaceable for tests.
using FlowFn = std::function<installer::ResultPtr(const Context&, installer::ProgressCallback)>;

class InstallerGUI {
 public:
  // redraw: asks the window for a new frame; may be empty; called from any task.
  InstallerGUI(std::function<void()> redraw, InstallState state, std::string message, bool isUninstaller,
               std::string installType);
  // The installer's initial record (state 0) and the uninstaller's (state 1).
  static std::shared_ptr<InstallerGUI> NewInstaller(std::function<void()> redraw, std::string installType);
  static std::shared_ptr<InstallerGUI> NewUninstaller(std::function<void()> redraw);

  // Readers.
  [[nodiscard]] std::pair<std::string, float> GetProgress() const;
  [[nodiscard]] InstallState GetState() const;
  [[nodiscard]] installer::ResultPtr GetResult() const;
  [[nodiscard]] std::string GetInstallType() const;
  [[nodiscard]] bool IsEulaAccepted() const;
  [[nodiscard]] bool IsUninstallWarningAccepted() const;
  [[nodiscard]] bool IsUninstaller() const;

  // Writers.
  void UpdateProgress(const std::string& message, float fraction);
  void SetCompleted(installer::ResultPtr result);
  void SetError(vorn::Error err);
  void AcceptEula();
  void DeclineEula();
  void AcceptUninstallWarning();
  void DeclineUninstallWarning();

  // Workers: wait for the decision, run the flow (DoInstallWithProgress or
  // DoUninstallWithProgress unless another is given) and record its outcome. They return when
  // the user declined, the context ended or the flow ended.
  void DoInstall(const Context& ctx, FlowFn flow = {});
  void DoUninstall(const Context& ctx, FlowFn flow = {});

 private:
  void doWork(const Context& ctx, FlowFn flow, bool uninstall);
  void finalStep(const char* unknownMessage);
  void changed();

  std::function<void()> window_;  // the redraw request of the window
  float progress_ = 0;
  std::string message_;
  InstallState state_;
  installer::ResultPtr result_;
  bool eulaAccepted_ = false;
  bool warningAccepted_ = false;
  bool isUninstaller_;
  std::string installType_;
  mutable std::shared_mutex mutex_;  // guards every field above
  std::mutex waitMu_;                // with waitCv_: wakes the worker after each change
  std::condition_variable_any waitCv_;
};

// Texts by install type: acceptance, refusal, success, failure without an error, prefix of a
// failure with an error.
struct TypeMessages {
  const char* accept;
  const char* decline;
  const char* success;
  const char* failed;
  const char* failedPrefix;
};
[[nodiscard]] const TypeMessages& MessagesFor(const std::string& installType);

// The state titles of the installer window and of the uninstaller window's normal screen.
[[nodiscard]] std::string InstallerStateTitle(InstallState st, const std::string& installType, bool successful);
[[nodiscard]] std::string UninstallerStateTitle(InstallState st, bool successful);
// The text of the installer window's error line for a result (none: "Installation failed with
// unknown error").
[[nodiscard]] std::string ErrorLineText(const installer::ResultPtr& r);

}  // namespace vorn::gui
