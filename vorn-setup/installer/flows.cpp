// flows.cpp — install-type detection and the console and window flows.
#include <cstdio>

#include "base/format.h"
#include "utilz/files.h"
#include "vorn-setup/installer/console.h"
#include "vorn-setup/installer/internal.h"

namespace vorn::installer {

namespace {

// flushOnExit flushes the run's log on every way out of a flow.
struct flushOnExit {
  // Covers the normal returns only; a path that ends in _Exit skips this destructor, which is why
  // fail flushes by itself.
  ~flushOnExit() { flushLog(); }
};

// Turns the error that a step left through fail into the flow's result, with its text as the
// message.
ResultPtr failedFromSlot() {
  auto r = std::make_shared<InstallationResult>();
  r->Error = GetInstallationError();
  r->Message = r->Error.Message();
  return r;
}

ResultPtr failedWith(vorn::Error err, std::string message) {
  auto r = std::make_shared<InstallationResult>();
  r->Error = std::move(err);
  r->Message = std::move(message);
  return r;
}

// The code and its path are filled in only together with an address, so the results of an update
// or an uninstallation, which pass the message alone, carry neither.
ResultPtr succeeded(std::string message, std::string url = {}, std::string setupCode = {}) {
  auto r = std::make_shared<InstallationResult>();
  r->Success = true;
  r->Message = std::move(message);
  r->BrowserURL = std::move(url);
  if (!r->BrowserURL.empty()) {
    r->SetupCode = std::move(setupCode);
    r->SetupCodePath = setupCodePath();
  }
  return r;
}

// setupCodeLines: the closing lines of a new installation about the code the set-up page asks
// for: the code itself, or where to read it when the node wrote none in time (it writes none once
// it has an administrator, as after a reinstallation over kept data).
void setupCodeLines(const std::string& code) {
  if (!code.empty()) {
    Outln(colorStep, "⊙ The set-up page asks once for this one-time set-up code, to create the first administrator:");
    Outln(colorValue, "  " + code);
    Outln(colorLabel, "  (it is also in " + setupCodePath() + ", readable only by the service's account)");
  } else {
    Outln(colorStep, "⊙ If the set-up page asks for a one-time set-up code, read it from:");
    Outln(colorValue, "  " + setupCodePath());
  }
}

void closingRule() { printSeparator(79); }

// The console flow for a machine without the daemon. It does not look at the error slot between
// steps, because a step that calls fail ends the process here.
void doNewInstallation(const EmbeddedTree& tree) {
  ensureAppFolders();
  IgnoreError(installFiles(tree), "installFiles reports each file it could not place; the installation goes on");
  installVornService();
  startVornService();
  postInstall();
  installUninstaller();
  Blank();
  closingRule();
  Blank();
  Outln(colorSuccess, "✓ Vorn installation completed successfully.");
  Outln(colorStep, "⊙ You can now access the Vorn web interface on this machine at:");
  Outln(colorValue, std::string("  ") + kWebURL);
  Outln(colorLabel, "  (or externally, on the same port, using the hostname or IP address of this machine)");
  // Read only after the service was started, since the node writes the code; this can pause for up
  // to timing().setupCodeWait.
  setupCodeLines(readSetupCode());
  Blank();
  closingRule();
}

void doUpdateOrRepairInstallation(const EmbeddedTree& tree, const std::string& type) {
  // A repair skips the version check and goes straight to the replacement.
  if (type == TypeUpdate) {
    Out(colorStep, "» Checking the installed Vorn! version... ");
    // Asked before preUpdate and before the service is stopped, so a refused downgrade leaves the
    // running installation as it was.
    if (auto err = guardAgainstDowngrade()) {
      Outln(colorError, "✗ ERROR");
      Outln(colorDetail, "⊙ " + err.Message());
      fail(err);
      return;
    }
    Outln(colorDone, "✓ DONE");
  }
  Blank();
  preUpdate();
  // The service is stopped before its files are replaced and started after, so that it comes up
  // from the new ones.
  stopVornService();
  IgnoreError(installFiles(tree), "installFiles reports each file it could not place; the installation goes on");
  startVornService();
  postUpdate();
  installUninstaller();
  Blank();
  Outln(colorSuccess, "✓ Update/Repair installation completed successfully.");
  Blank();
  closingRule();
}

// Takes the service away before the files it runs from, and leaves the uninstaller itself for
// last.
void doUninstall() {
  preUninstall();
  stopAndRemoveVornService();
  removeInstallationFiles();
  removeUninstallerIfExists();
  Blank();
  Outln(colorSuccess, "✓ Uninstallation completed successfully.");
  Blank();
  Outln(colorNote, "⸭ Note: On Windows, the uninstaller files have been scheduled for deletion");
  Outln(colorNote, "  on the next system restart. This is normal behavior.");
  Blank();
  closingRule();
}

void logType(const std::string& type) { L()->Inf().Svc("selector").Str("install_type", type).Write(); }

// Window flows.

ResultPtr doNewInstallationWithProgress(const Context& ctx, const EmbeddedTree& tree) {
  // The context is looked at here and not between the steps below, so a cancellation that arrives
  // later does not stop the sequence halfway.
  if (auto err = ctx.Err()) return failedWith(err, "");
  report("Creating application directories...", 0.1f);
  ensureAppFolders();
  // The step returns nothing: in window mode fail stores its error in the slot and comes back, so
  // the slot has to be read before the next step builds on this one.
  if (HasInstallationError()) return failedFromSlot();
  report("Installing application files...", 0.25f);
  // Here a failed copy ends the flow, whereas the console flow goes on to the service.
  if (auto err = installFiles(tree)) return failedWith(err, "");
  report("Installing Vorn service...", 0.5f);
  installVornService();
  if (HasInstallationError()) return failedFromSlot();
  report("Starting Vorn service...", 0.7f);
  startVornService();
  if (HasInstallationError()) return failedFromSlot();
  report("Running post-install tasks...", 0.85f);
  postInstall();
  report("Configuring uninstaller...", 0.95f);
  installUninstaller();
  // Also catches an error that postInstall left in the slot, as there is no check directly after
  // it.
  if (HasInstallationError()) return failedFromSlot();
  // Waits for the code before completion is reported, so the window stays at the 0.95 step
  // meanwhile.
  std::string code = readSetupCode();
  report("Installation completed successfully", 1.0f);
  return succeeded("Vorn installation completed successfully.\nYou can now access the web interface:", kWebURL,
                   std::move(code));
}

ResultPtr doUpdateOrRepairInstallationWithProgress(const Context& ctx, const EmbeddedTree& tree,
                                                   const std::string& type) {
  if (auto err = ctx.Err()) return failedWith(err, "");
  if (type == TypeUpdate) {
    report("Checking the installed Vorn! version...", 0.05f);
    // The refusal text is passed as the message too, unlike the other direct failures in this
    // function, which leave it empty.
    if (auto err = guardAgainstDowngrade()) return failedWith(err, err.Message());
  }
  report("Running pre-update maintenance tasks...", 0.15f);
  preUpdate();
  report("Stopping Vorn service...", 0.3f);
  stopVornService();
  // Covers preUpdate as well, whose errors are not checked before the service is stopped.
  if (HasInstallationError()) return failedFromSlot();
  report("Installing updated files...", 0.6f);
  if (auto err = installFiles(tree)) return failedWith(err, "");
  report("Starting Vorn service...", 0.8f);
  startVornService();
  if (HasInstallationError()) return failedFromSlot();
  report("Running post-update maintenance tasks...", 0.95f);
  postUpdate();
  report("Configuring uninstaller...", 0.98f);
  installUninstaller();
  // Covers postUpdate and installUninstaller together; by now the service is already running
  // again.
  if (HasInstallationError()) return failedFromSlot();
  report("Update/Repair completed successfully", 1.0f);
  return succeeded("Update/Repair installation completed successfully.");
}

ResultPtr doUninstallationWithProgress(const Context& ctx) {
  if (auto err = ctx.Err()) return failedWith(err, "");
  report("Performing pre-uninstallation tasks...", 0.1f);
  preUninstall();
  report("Stopping and removing Vorn service...", 0.3f);
  stopAndRemoveVornService();
  // An error left by preUninstall is also noticed here, before any installation file is removed.
  if (HasInstallationError()) return failedFromSlot();
  report("Removing installation files...", 0.9f);
  removeInstallationFiles();
  if (HasInstallationError()) return failedFromSlot();
  // The slot is not read after this step here; doUninstallWithContext does that once the result is
  // back.
  removeUninstallerIfExists();
  report("Uninstallation completed successfully", 1.0f);
  return succeeded("Uninstallation completed successfully.");
}

// Prepares a window installation and picks the flow by type. The slot is cleared first, since an
// error kept from an earlier run in the same process would make the first check below fail.
ResultPtr doInstallWithContext(const Context& ctx) {
  ClearInstallationError();
  if (auto err = ctx.Err()) return failedWith(err, "");
  report("Initializing installation...", 0);
  if (auto err = initLogger("vorn-setup")) return failedWith(err, "");
  flushOnExit fl;
  report("Determining installation type...", 0.02f);
  std::string type = getInstallType();
  logType(type);
  report("Validating installer signature...", 0.04f);
  // fail returns in window mode, so the slot check on the next line is what really ends the flow.
  if (auto err = checkOwnProgram()) fail(err);
  if (HasInstallationError()) return failedFromSlot();
  if (type == TypeNew) {
    report("Processing license agreement...", 0.15f);
    // The setting is process-wide and outlives this flow, until SetBool or ResetSettings changes
    // it.
    SetBool("silent", true);
  }
  report("Preparing installation files...", 0.06f);
  auto tree = openEmbeddedSubTree("data/windows");
  if (!tree) {
    L()->Err()
        .Svc("installer")
        .Fn("doInstallWithContext")
        .Error(tree.error())
        .Comment("Failed to create sub-VFS, setup cannot continue")
        .Write();
    return failedWith(tree.error(), "");
  }
  report("Starting installation process...", 0.08f);
  ResultPtr res = type == TypeNew ? doNewInstallationWithProgress(ctx, **tree)
                                  : doUpdateOrRepairInstallationWithProgress(ctx, **tree, type);
  // An error in the slot turns a reported success into a failure, while a result that already
  // carries its own error is kept as it is.
  if (HasInstallationError() && !res->Error) return failedFromSlot();
  return res;
}

ResultPtr doUninstallWithContext(const Context& ctx) {
  ClearInstallationError();
  if (auto err = ctx.Err()) return failedWith(err, "");
  report("Initializing uninstallation...", 0);
  if (auto err = initLogger("vorn-setup")) return failedWith(err, "");
  flushOnExit fl;
  report("Preparing uninstallation...", 0.03f);
  SetBool("silent", true);
  report("Starting uninstallation process...", 0.05f);
  auto res = doUninstallationWithProgress(ctx);
  // Catches an error left by the last step, removeUninstallerIfExists, after which the flow itself
  // has already built a success.
  if (HasInstallationError() && !res->Error) return failedFromSlot();
  return res;
}

// callbackScope sets the process-wide callback for one window flow and clears it on every way out.
struct callbackScope {
  // While this object lives windowMode() is true, so fail stores errors instead of ending the
  // process.
  explicit callbackScope(ProgressCallback cb) { SetProgressCallback(std::move(cb)); }
  ~callbackScope() { SetProgressCallback(nullptr); }
};

}  // namespace

// An installed daemon means an update, or a repair when the "repair" setting is on. Without the
// daemon the type is new, even if a repair was asked for.
std::string getInstallType() {
  if (utilz::FileExists(daemonPath())) {
    if (GetBool("repair")) {
      L()->Trc().Svc("selector").Tag("repair_match").Write();
      return std::string(TypeRepair);
    }
    L()->Trc().Svc("selector").Tag("update_match").Write();
    return std::string(TypeUpdate);
  }
  return std::string(TypeNew);
}

// Makes the same choice as getInstallType but writes no trace lines.
std::string GetInstallType() {
  if (utilz::FileExists(daemonPath())) return std::string(GetBool("repair") ? TypeRepair : TypeUpdate);
  return std::string(TypeNew);
}

void DoInstall() {
  if (auto err = initLogger("vorn-setup")) {
    Outln(colorDetail, "Failed to initialize logger: " + err.Message());
    // _Exit leaves the stdio buffers unflushed, so the message above could be lost without this.
    std::fflush(stdout);
    std::_Exit(1);
  }
  flushOnExit fl;
  std::string type = getInstallType();
  logType(type);
  printBanner(type);
  // A false answer ends the run here, before the licence question and before any file is placed.
  if (!consoleCheckOwnProgram()) return;
  // Only a new installation asks for the licence; an update or a repair goes straight on.
  if (type == TypeNew) {
    if (GetBool("silent")) {
      Outln(colorDone, "✓ Silent mode enabled, proceeding with installation without confirmation.");
    } else {
      printEULA();
      if (!yesNo("▶ Do you accept the EULA?")) {
        Outln(colorError, "✗ ERROR");
        Outln(colorDetail, "⊙ Installation aborted by user.");
        return;
      }
    }
    Blank();
  }
  printSeparator(78);
  Blank();
  auto tree = openEmbeddedSubTree("data/windows");
  if (!tree) {
    L()->Err().Svc("installer").Fn("DoInstall").Error(tree.error()).Comment("Failed to create sub-VFS").Write();
    Outln(colorError, "✗ ERROR: Failed to create sub-VFS, setup cannot continue: " + tree.error().Message());
    // On the console this flushes the log and ends the process with exit code 1, so the return
    // below matters only if a callback is set.
    fail(Errorf("failed to create sub-VFS, setup cannot continue: %w", tree.error()));
    return;
  }
  if (type == TypeNew) {
    doNewInstallation(**tree);
  } else {
    doUpdateOrRepairInstallation(**tree, type);
  }
}

void DoUninstall() {
  if (auto err = initLogger("vorn-setup")) {
    Outln(colorDetail, "Failed to initialize logger: " + err.Message());
    // A run that could not even open its log has failed: exit code 1, not a silent success.
    std::fflush(stdout);
    std::_Exit(1);
  }
  flushOnExit fl;
  printBanner(TypeUninstall);
  if (!consoleCheckOwnProgram()) return;
  printSeparator(78);
  Blank();
  // With "silent" set the removal starts without a question, so a script can run it unattended.
  if (GetBool("silent")) {
    Outln(colorDone, "✓ Silent mode enabled, proceeding with uninstallation without confirmation.");
  } else {
    Outln(colorError, "⚠ WARNING: This will remove all application files and data.");
    Outln(colorDetail, "⊙ This action cannot be undone, and all data will be lost.");
    Blank();
    if (!yesNo("▶ Are you sure you want to uninstall the application?")) {
      // Nothing was removed: not a success, so a script that asked for the removal learns it.
      Outln(colorDetail, "⊙ Uninstallation aborted by user: nothing was removed.");
      fail(vorn::Error::New("the uninstallation was not confirmed"));
      return;
    }
  }
  Blank();
  doUninstall();
}

// The callback is set before the flow's first report and stays until its result is ready; cs then
// clears it, which puts the process back into console behaviour.
ResultPtr DoInstallWithProgress(const Context& ctx, ProgressCallback cb) {
  callbackScope cs(std::move(cb));
  return doInstallWithContext(ctx);
}

ResultPtr DoUninstallWithProgress(const Context& ctx, ProgressCallback cb) {
  callbackScope cs(std::move(cb));
  return doUninstallWithContext(ctx);
}

}  // namespace vorn::installer
