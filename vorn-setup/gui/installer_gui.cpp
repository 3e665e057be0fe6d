/*
 * Holds the state an installer or uninstaller window shows and runs the matching flow against it.
 * A session starts at a question, the EULA or the uninstall warning; doWork sleeps until an accept
 * or decline changes the record, then runs the flow and stores its outcome. The fields are guarded
 * by mutex_, and every change is followed by changed(), which wakes the worker and asks for a
 * redraw. mutex_ must be released before that call.
 */
#include "vorn-setup/gui/installer_gui.h"

#include <cstdio>
#include <ctime>
#include <exception>

#include "utilz/fault.h"

namespace vorn::gui {

// The type is matched exactly, and anything else gets the "Operation" texts. The tables are
// static, so the returned reference stays valid.
const TypeMessages& MessagesFor(const std::string& t) {
  static const TypeMessages fresh{"Initializing installation...", "Installation cancelled - EULA not accepted",
                                  "Installation completed successfully", "Installation failed",
                                  "Installation failed: "};
  static const TypeMessages update{"Initializing update...", "Update cancelled - EULA not accepted",
                                   "Update completed successfully", "Update failed", "Update failed: "};
  static const TypeMessages repair{"Initializing repair...", "Repair cancelled - EULA not accepted",
                                   "Repair completed successfully", "Repair failed", "Repair failed: "};
  static const TypeMessages upgrade{"Initializing upgrade...", "Upgrade cancelled - EULA not accepted",
                                    "Upgrade completed successfully", "Upgrade failed", "Upgrade failed: "};
  static const TypeMessages other{"Initializing operation...", "Operation cancelled - EULA not accepted",
                                  "Operation completed successfully", "Operation failed", "Operation failed: "};
  if (t == "new installation") return fresh;
  if (t == "update") return update;
  if (t == "repair") return repair;
  if (t == "upgrade") return upgrade;
  return other;
}

// StateDone only says that the work has ended, so successful decides between the two texts.
// StateAborted counts as failed whatever the flag says.
std::string InstallerStateTitle(InstallState st, const std::string& t, bool successful) {
  switch (st) {
    case StateEula:
      return "Accept EULA";
    case StateRunning:
      if (t == "new installation") return "Installing...";
      if (t == "update") return "Updating...";
      if (t == "repair") return "Repairing...";
      if (t == "upgrade") return "Upgrading...";
      return "Processing...";
    case StateDone:
      if (successful) return MessagesFor(t).success;
      return MessagesFor(t).failed;
    case StateAborted:
      return MessagesFor(t).failed;
    default:
      return "Preparing...";
  }
}

std::string UninstallerStateTitle(InstallState st, bool successful) {
  switch (st) {
    case StateRunning:
      return "Uninstalling...";
    case StateDone:
      return successful ? "Uninstallation completed successfully" : "Uninstallation failed";
    case StateAborted:
      return "Uninstallation failed";
    default:
      return "Preparing...";
  }
}

// The bare error goes before the message: with the error "disk full" and the message "Update
// failed: disk full", the line reads "disk full". A null result is allowed and gives the general
// text.
std::string ErrorLineText(const installer::ResultPtr& r) {
  if (r && r->Error) return r->Error.Message();
  if (r && !r->Message.empty()) return r->Message;
  return "Installation failed with unknown error";
}

InstallerGUI::InstallerGUI(std::function<void()> redraw, InstallState st, std::string msg, bool uninstaller,
                           std::string type)
    : window_(std::move(redraw)),
      message_(std::move(msg)),
      state_(st),
      isUninstaller_(uninstaller),
      installType_(std::move(type)) {}

std::shared_ptr<InstallerGUI> InstallerGUI::NewInstaller(std::function<void()> redraw, std::string type) {
  return std::make_shared<InstallerGUI>(std::move(redraw), StateEula, "Please accept the EULA to continue...", false,
                                        std::move(type));
}

// The type "uninstall" has no entry of its own in MessagesFor, so SetCompleted and SetError use
// the "Operation" texts for this session.
std::shared_ptr<InstallerGUI> InstallerGUI::NewUninstaller(std::function<void()> redraw) {
  return std::make_shared<InstallerGUI>(std::move(redraw), StateUninstallWarning,
                                        "Please confirm uninstallation to continue...", true, "uninstall");
}

// Text and fraction are copied under one lock, so they belong to the same update.
std::pair<std::string, float> InstallerGUI::GetProgress() const {
  std::shared_lock lk(mutex_);
  return {message_, progress_};
}
InstallState InstallerGUI::GetState() const {
  std::shared_lock lk(mutex_);
  return state_;
}
// The caller shares ownership, so the result stays alive even if the record later takes another
// one.
installer::ResultPtr InstallerGUI::GetResult() const {
  std::shared_lock lk(mutex_);
  return result_;
}
std::string InstallerGUI::GetInstallType() const {
  std::shared_lock lk(mutex_);
  return installType_;
}
bool InstallerGUI::IsEulaAccepted() const {
  std::shared_lock lk(mutex_);
  return eulaAccepted_;
}
bool InstallerGUI::IsUninstallWarningAccepted() const {
  std::shared_lock lk(mutex_);
  return warningAccepted_;
}
bool InstallerGUI::IsUninstaller() const {
  std::shared_lock lk(mutex_);
  return isUninstaller_;
}

// The empty lock closes a gap: the waiter holds waitMu_ from testing its condition until it
// sleeps, so passing through the mutex keeps the notification from falling in between and being
// lost. Callers must not hold mutex_, because the waiter takes it while holding waitMu_ and the
// redraw callback may call a getter.
void InstallerGUI::changed() {
  { std::scoped_lock lk(waitMu_); }
  waitCv_.notify_all();
  if (window_) window_();
}

void InstallerGUI::UpdateProgress(const std::string& msg, float fraction) {
  {
    std::unique_lock lk(mutex_);
    message_ = msg;
    progress_ = fraction;
  }
  changed();
}

// Marks the work as ended, successful or not, and fills the bar. Without success, the result's own
// message goes before its error, the reverse of ErrorLineText.
void InstallerGUI::SetCompleted(installer::ResultPtr r) {
  {
    std::unique_lock lk(mutex_);
    state_ = StateDone;
    progress_ = 1;
    const auto& m = MessagesFor(installType_);
    if (r && r->Success) {
      message_ = m.success;
    } else if (r && !r->Message.empty()) {
      message_ = r->Message;
    } else if (r && r->Error) {
      message_ = std::string(m.failedPrefix) + r->Error.Message();
    } else {
      message_ = m.failed;
    }
    // Moved last, since the choice of message above still reads r.
    result_ = std::move(r);
  }
  changed();
}

void InstallerGUI::SetError(vorn::Error err) {
  {
    std::unique_lock lk(mutex_);
    state_ = StateAborted;
    const auto& m = MessagesFor(installType_);
    // For an update, "disk full" becomes "Update failed: disk full", while an empty error leaves
    // "Update failed". The text must be built before err is moved into the result.
    message_ = err ? std::string(m.failedPrefix) + err.Message() : std::string(m.failed);
    auto r = std::make_shared<installer::InstallationResult>();
    r->Message = message_;
    r->Error = std::move(err);
    result_ = std::move(r);
  }
  changed();
}

void InstallerGUI::AcceptEula() {
  {
    std::unique_lock lk(mutex_);
    eulaAccepted_ = true;
    state_ = StateRunning;
    message_ = MessagesFor(installType_).accept;
  }
  changed();
}

void InstallerGUI::DeclineEula() {
  {
    std::unique_lock lk(mutex_);
    eulaAccepted_ = false;
    state_ = StateAborted;
    message_ = MessagesFor(installType_).decline;
    // The result carries a message but no error, so ErrorLineText shows the cancellation text.
    auto r = std::make_shared<installer::InstallationResult>();
    r->Message = message_;
    result_ = std::move(r);
  }
  changed();
}

void InstallerGUI::AcceptUninstallWarning() {
  {
    std::unique_lock lk(mutex_);
    warningAccepted_ = true;
    state_ = StateRunning;
    message_ = "Initializing uninstallation...";
  }
  changed();
}

void InstallerGUI::DeclineUninstallWarning() {
  {
    std::unique_lock lk(mutex_);
    warningAccepted_ = false;
    state_ = StateAborted;
    message_ = "Uninstallation cancelled by user";
    auto r = std::make_shared<installer::InstallationResult>();
    r->Message = message_;
    result_ = std::move(r);
  }
  changed();
}

// Closes a session that is still marked running when doWork ends, for instance when the flow
// throws and the stack unwinds. After SetCompleted or SetError the state has already moved on, so
// their outcome is kept; a session that never got an answer is left as it was.
void InstallerGUI::finalStep(const char* unknownMessage) {
  {
    std::unique_lock lk(mutex_);
    if (state_ == StateRunning) {
      if (!result_) {
        auto r = std::make_shared<installer::InstallationResult>();
        // With no result stored, the error recorded by the installer is the best account; the
        // fallback text is used only when there is none.
        if (installer::HasInstallationError()) {
          r->Error = installer::GetInstallationError();
          r->Message = r->Error.Message();
        } else {
          r->Message = unknownMessage;
        }
        result_ = std::move(r);
      }
      state_ = StateDone;
    }
  }
  changed();
}

void InstallerGUI::doWork(const Context& ctx, FlowFn flow, bool uninstall) {
  // The destructor runs finalStep on each way out of doWork, early returns included.
  struct final {
    InstallerGUI* g;
    const char* msg;
    ~final() { g->finalStep(msg); }
  } fin{this,
        uninstall ? "Uninstallation completed with unknown status" : "Installation completed with unknown status"};
  for (;;) {
    // Tested before the acceptance, so a declined session ends without the flow being called.
    if (GetState() == StateAborted) return;
    if (uninstall ? IsUninstallWarningAccepted() : IsEulaAccepted()) {
      // The callback holds a bare this, so the object must outlive the flow and whatever keeps the
      // callback.
      installer::ProgressCallback cb = [this](const std::string& m, float f) { UpdateProgress(m, f); };
      {
        std::unique_lock lk(mutex_);
        state_ = StateRunning;
        progress_ = 0;
        message_ = uninstall ? "Initializing uninstallation..." : "Initializing installation...";
      }
      changed();
      installer::ResultPtr r = flow(ctx, cb);
      if (r && r->Success) {
        SetCompleted(r);
      } else {
        // A missing result counts as a failure with an empty error, which gives the general
        // failure text.
        SetError(r ? r->Error : vorn::Error{});
      }
      return;
    }
    // Tested after the acceptance, so an accepted session still enters the flow when the context
    // has ended; the flow receives the context and can test it.
    if (ctx.IsDone()) return;
    // Wait for the next change of the record, or for the context to end.
    std::unique_lock lk(waitMu_);
    // Waking up decides nothing by itself: the loop goes round and tests abort, acceptance and
    // context again. The lock order is waitMu_, then mutex_.
    waitCv_.wait(lk, ctx.Done(), [&] {
      std::shared_lock s(mutex_);
      return state_ == StateAborted || (uninstall ? warningAccepted_ : eulaAccepted_);
    });
  }
}

// An empty flow selects the installer's own. The last argument picks which acceptance doWork waits
// for and which texts it shows.
void InstallerGUI::DoInstall(const Context& ctx, FlowFn flow) {
  doWork(ctx, flow ? std::move(flow) : FlowFn(installer::DoInstallWithProgress), false);
}

void InstallerGUI::DoUninstall(const Context& ctx, FlowFn flow) {
  doWork(ctx, flow ? std::move(flow) : FlowFn(installer::DoUninstallWithProgress), true);
}

}  // namespace vorn::gui
