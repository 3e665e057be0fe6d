// steps.cpp — the installer's steps: folders, files, the service, the uninstaller and its entry,
// removal, and the firewall rule around installs, updates and removals. Each prints its console
// lines in both modes and reports a failure that ends the flow through fail.
#include <unistd.h>

#include <filesystem>

#include "base/format.h"
#include "utilz/exec_command.h"
#include "utilz/files.h"
#include "utilz/text.h"
#include "vorn-setup/installer/console.h"
#include "vorn-setup/installer/internal.h"

namespace vorn::installer {

namespace {

// Carries out the single stages of an install, update or removal: folders and files, the service,
// the uninstaller and the firewall rules. A step logs its entry and exit through stepLog, prints
// what it is about to do, and closes that line with done or errorMark. Failures that must end the
// flow go through failStep; since fail returns in window mode, the steps return right after it,
// and the void ones tell their caller nothing directly. Order matters, because registering,
// removing and checking run the daemon from the program folder: files go in before those steps and
// are deleted after them.
struct stepLog {
  const char* fn;
  stepLog(const char* f, const char* comment) : fn(f) {
    L()->Inf().Svc("installer").Fn(fn).Tag("+entry").Comment("%s", comment).Write();
  }
  ~stepLog() { L()->Inf().Svc("installer").Fn(fn).Tag("+exit").Write(); }
};

void stepLine(std::string_view text) { Out(colorStep, text); }
void done() { Outln(colorDone, "✓ DONE"); }
void errorMark() { Outln(colorError, "✗ ERROR"); }

// failStep prints the detail lines, logs the failure and calls fail with the wrapped error.
void failStep(const char* fn, const std::vector<std::pair<std::string, std::string>>& details, Error wrapped) {
  errorMark();
  for (const auto& [label, cause] : details) {
    // An empty cause marks a label that stands alone, such as a hint to the user; otherwise label
    // and cause are printed as a pair.
    if (cause.empty()) {
      Outln(colorDetail, label);
    } else {
      Detail(label, cause);
    }
  }
  // Logged before fail, because in the console fail flushes the log and ends the process, and an
  // entry written after it would never be reached.
  L()->Err().Svc("installer").Fn(fn).Error(wrapped).Write();
  fail(wrapped);
}

// Follows the kernel's link to the running program, so the result does not depend on the working
// directory or on how the program was called. Empty means the link could not be read, which the
// caller must test.
std::string selfPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "" : p.string();
}

}  // namespace

void ensureAppFolders() {
  stepLog sl("ensureAppFolders", "Ensuring application folders exist");
  report("Creating application directories...", 0.3f);
  stepLine("» Ensuring necessary directories exist... ");
  if (auto err = ensureFolderExists(programFolder())) {
    failStep("ensureAppFolders", {{"⊙ Failed to ensure base folder exists:", err.Message()}},
             Errorf("failed to ensure base folder exists: %w", err));
    return;
  }
  // Reached only when the program folder is in place; a failure here leaves that folder behind, as
  // nothing is rolled back.
  if (auto err = ensureFolderExists(dataFolder())) {
    failStep("ensureAppFolders", {{"⊙ Failed to ensure data folder exists:", err.Message()}},
             Errorf("failed to ensure data folder exists: %w", err));
    return;
  }
  done();
  L()->Inf().Svc("installer").Fn("ensureAppFolders").Comment("Application folders are in place").Write();
}

// Copies the agreement first, then the daemon, then makes the daemon executable. The error is
// returned although failStep has already reported it, so that a caller in window mode, where fail
// comes back, can stop the flow without reporting it again. Files copied before a failure stay in
// place.
Error installFiles(const EmbeddedTree& tree) {
  stepLog sl("installFiles", "Installing the agreement and the daemon program");
  if (auto err = copyFileWithProgress(tree, kEulaFile, eulaPath())) {
    failStep("installFiles", {{"⊙ Unable to install file: vorn-eula.pdf", ""}, {"⊙ Reason:", err.Message()}},
             Errorf("unable to install Vorn EULA file: %w", err));
    return err;
  }
  if (auto err = copyFileWithProgress(tree, kDaemonFile, daemonPath())) {
    failStep("installFiles", {{"⊙ Unable to install file:", kDaemonFile}, {"⊙ Reason:", err.Message()}},
             Errorf("unable to install Vorn daemon binary: %w", err));
    return err;
  }
  // Later steps run this file with "svc" and "check-config", so without the execute permission the
  // registration would fail next.
  if (auto err = sysChmodPlusX(daemonPath())) {
    failStep("installFiles", {{"⊙ Unable to install file:", kDaemonFile}, {"⊙ Reason:", err.Message()}},
             Errorf("unable to install Vorn daemon binary: %w", err));
    return err;
  }
  L()->Inf().Svc("installer").Fn("installFiles").Comment("All Vorn files installed successfully").Write();
  return {};
}

void installVornService() {
  stepLog sl("installVornService", "Registering the Vorn service");
  stepLine("» Installing Vorn system service... ");
  // Makes the step repeatable: a run over an existing installation leaves the registration as it
  // is. If the manager cannot be asked, the answer is false as well, and the command below then
  // runs and reports its own outcome.
  if (sysServiceExists(kServiceName)) {
    L()->Inf().Svc("installer").Fn("installVornService").Comment("Vorn service already exists, skipping").Write();
    Outln(colorDone, "✓ SKIPPED");
    return;
  }
  // The daemon registers itself, so installFiles must have succeeded. The run is limited by
  // svcRun, 30 s by default.
  auto res = utilz::ExecuteCommand(timing().svcRun, true, daemonPath(), {"svc", "install"});
  if (res.Err) {
    // The exit code and the program's output go to the log only; the console and the window get
    // just the error's message.
    L()->Err()
        .Svc("installer")
        .Fn("installVornService")
        .Error(res.Err)
        .Num("resCode", res.ExitCode)
        .Str("resOut", res.Output)
        .Write();
    failStep("installVornService", {{"⊙ Failed to install Vorn service:", res.Err.Message()}},
             Errorf("failed to install Vorn service: %w", res.Err));
    return;
  }
  done();
  L()->Inf().Svc("installer").Fn("installVornService").Comment("Vorn service installed").Write();
}

void startVornService() {
  stepLog sl("startVornService", "Starting the Vorn service");
  stepLine("» Starting the Vorn service... ");
  // sysStartService comes back without an error only once the service has been seen running, so
  // DONE means more than an accepted request. It may block for about startWait.
  if (auto err = sysStartService(kServiceName)) {
    failStep("startVornService",
             {{"⊙ Unable to start service", kServiceName},
              {"⊙ Reason:", err.Message()},
              {"⊙ Please start it manually and try again", ""}},
             Errorf("unable to start Vorn service: %w", err));
    return;
  }
  done();
  L()->Inf().Svc("installer").Fn("startVornService").Comment("Vorn service started").Write();
}

void stopVornService() {
  stepLog sl("stopVornService", "Stopping the Vorn service");
  // A service that is absent or not running needs no stop, which makes the step usable in a flow
  // whether or not the node runs. Both cases return before stepLine, so the console shows nothing
  // and only the log records the skip.
  if (!sysServiceExists(kServiceName)) {
    L()->Inf().Svc("installer").Fn("stopVornService").Comment("Vorn service does not exist, skipping stop").Write();
    return;
  }
  if (!sysIsServiceActive(kServiceName)) {
    L()->Inf().Svc("installer").Fn("stopVornService").Comment("Vorn service is not active, skipping stop").Write();
    return;
  }
  stepLine("» Stopping Vorn service... ");
  if (auto err = sysStopService(kServiceName)) {
    failStep("stopVornService",
             {{"⊙ Unable to stop Vorn service", ""},
              {"⊙ Reason:", err.Message()},
              {"⊙ Please stop it manually and try again", ""}},
             Errorf("unable to stop Vorn service: %w", err));
    return;
  }
  done();
  L()->Inf().Svc("installer").Fn("stopVornService").Comment("Vorn service stopped").Write();
}

void stopAndRemoveVornService() {
  stepLog sl("stopAndRemoveVornService", "Stopping and removing the Vorn service");
  stepLine("» Stopping and removing Vorn service... ");
  // The removal is left to the daemon's own command, so it has to run before
  // removeInstallationFiles deletes that program. Unlike installVornService, nothing checks first
  // whether the service exists: the command's result alone decides.
  auto res = utilz::ExecuteCommand(timing().svcRun, true, daemonPath(), {"svc", "remove"});
  if (res.Err) {
    L()->Err()
        .Svc("installer")
        .Fn("stopAndRemoveVornService")
        .Error(res.Err)
        .Num("res", res.ExitCode)
        .Str("outp", res.Output)
        .Write();
    failStep("stopAndRemoveVornService", {{"⊙ Failed to remove Vorn service:", res.Err.Message()}},
             Errorf("failed to remove Vorn service: %w", res.Err));
    return;
  }
  done();
  L()->Inf().Svc("installer").Fn("stopAndRemoveVornService").Comment("Vorn service removed").Write();
}

void installUninstaller() {
  const char* fn = "installUninstaller";
  stepLog sl(fn, "Putting the uninstaller in place");
  stepLine("» Configuring uninstaller... ");
  // The service runs by now: a failure here leaves an installation that a second run of the
  // installer or an uninstall completes, and says so. The uninstaller and its entry go in before
  // the signature, so that whatever fails, the product can be removed.
  const std::vector<std::pair<std::string, std::string>> incomplete = {
      {"⊙ The installation is incomplete: run the installer again, or uninstall it with: vorn-setup uninstall", ""}};
  // Adds the "incomplete" hint to the failure's own detail line and wraps the cause. A failed copy
  // thus prints its label with the reason, then the hint, and passes on "failed to copy
  // uninstaller binary: " followed by the cause.
  auto failLast = [&](const std::string& label, const Error& cause, const std::string& what) {
    std::vector<std::pair<std::string, std::string>> details = {{label, cause.Message()}};
    details.insert(details.end(), incomplete.begin(), incomplete.end());
    failStep(fn, details, Errorf("%s: %w", what, cause));
  };
  std::string self = selfPath();
  if (self.empty()) {
    failLast(
        "⊙ Failed to get executable path:", Error::New("readlink /proc/self/exe: the running program cannot be found"),
        "failed to get executable path");
    return;
  }
  // The folder has to exist before the comparison and the copy below, both of which use a path
  // inside it.
  if (auto err = ensureFolderExists(uninstallerFolder())) {
    failLast("⊙ Failed to create uninstaller directory:", err, "failed to create uninstaller directory");
    return;
  }
  // Run from the uninstaller folder, the program would copy itself and its signature onto
  // themselves: the files in place are this very program, so they stay as they are.
  std::error_code ec;
  // Compares the files themselves rather than the path texts, so a link to the uninstaller is
  // recognised too. On a first install there is no file to compare with; that gives false, and the
  // copy goes ahead.
  bool isSelf = std::filesystem::equivalent(self, uninstallerPath(), ec) && !ec;
  if (isSelf) {
    L()->Inf()
        .Svc("installer")
        .Fn(fn)
        .Comment("Running from the uninstaller folder, keeping the files in place")
        .Write();
  } else if (auto err = copyLocalFile(self, uninstallerPath())) {
    failLast("⊙ Failed to copy uninstaller binary:", err, "failed to copy uninstaller binary");
    return;
  }
  // Applies to the kept file as well as to a fresh copy, so the step does not rely on
  // copyLocalFile carrying the permissions over.
  if (auto err = sysChmodPlusX(uninstallerPath())) {
    failLast("⊙ Failed to copy uninstaller binary:", err, "failed to copy uninstaller binary");
    return;
  }
  if (auto err = sysRegisterUninstaller()) {
    failLast("⊙ Failed to register uninstaller with Windows Control Panel:", err,
             "failed to register uninstaller with Windows Control Panel");
    return;
  }
  // A window run leaves no signature here; checkProgramSignature accepts its absence for the
  // uninstaller under the conditions placedUninstaller tests. In a console run the signature is
  // required: for a program /tmp/vorn-setup the source is /tmp/vorn-setup.sig, and failing to copy
  // it fails the step.
  if (!isSelf && !windowMode()) {
    if (auto err = copyLocalFile(self + ".sig", uninstallerSigPath())) {
      failLast("⊙ Failed to copy uninstaller signature:", err, "failed to copy uninstaller signature");
      return;
    }
  }
  done();
  L()->Inf().Svc("installer").Fn(fn).Comment("Uninstaller configured").Write();
}

// Works in two halves, the program and then its entry in the uninstall list. A missing program
// skips only the first half, so a leftover entry is still removed. If the program's removal cannot
// be arranged, the step returns before the second half and the entry stays along with the program.
// Neither failure calls fail, so the flow goes on.
void removeUninstallerIfExists() {
  const char* fn = "removeUninstallerIfExists";
  stepLog sl(fn, "Removing the uninstaller");
  if (utilz::FileExists(uninstallerPath())) {
    stepLine("» Removing uninstaller... ");
    if (auto err = sysRemoveUninstaller()) {
      errorMark();
      Detail("⊙ Failed to schedule uninstaller for delayed deletion:", err.Message());
      Outln(colorDetail, "⊙ The uninstaller will need to be removed manually after reboot:");
      Outln(colorDetail, "  ⋮  " + uninstallerPath());
      if (!windowMode()) Outln(colorDetail, "  ⋮  " + uninstallerSigPath());
      Outln(colorDetail, "  ⋮  " + uninstallerFolder());
      L()->Err()
          .Svc("installer")
          .Fn(fn)
          .Error(err)
          .Comment("Failed to schedule uninstaller for delayed deletion")
          .Write();
      return;
    }
    Outln(colorDone, "✓ DONE (scheduled for deletion on next reboot)");
  } else {
    L()->Inf().Svc("installer").Fn(fn).Comment("No uninstaller to remove").Write();
  }
  stepLine("» Unregistering uninstaller from Windows Control Panel... ");
  if (auto err = sysUnregisterUninstaller()) {
    errorMark();
    Detail("⊙ Failed to unregister uninstaller from the Control Panel:", err.Message());
    Outln(colorDetail, "⊙ This is not critical, but you may want to remove the shortcut manually");
    L()->Err().Svc("installer").Fn(fn).Error(err).Comment("Failed to unregister the uninstaller").Write();
    return;
  }
  done();
}

void removeInstallationFiles() {
  const char* fn = "removeInstallationFiles";
  stepLog sl(fn, "Removing the installed files");
  stepLine("» Removing installation files... ");
  std::error_code ec;
  // A folder that does not exist is no error for remove_all, so the step can be repeated after a
  // partial removal. The service must be gone by now, since its program is deleted here.
  std::filesystem::remove_all(programFolder(), ec);
  if (ec) {
    Error err = Errorf("remove %s: %s", programFolder(), ec.message());
    failStep(fn, {{"⊙ Failed to remove binaries directory:", err.Message()}},
             Errorf("failed to remove binaries directory: %w", err));
    return;
  }
  // Takes the whole folder, not just what installFiles put there: the agreement goes, and so does
  // the set-up code the node keeps in it. A failure above has already returned, so this data is
  // untouched when the program folder could not be removed.
  std::filesystem::remove_all(dataFolder(), ec);
  if (ec) {
    Error err = Errorf("remove %s: %s", dataFolder(), ec.message());
    failStep(fn, {{"⊙ Failed to remove data directory:", err.Message()}},
             Errorf("failed to remove data directory: %w", err));
    return;
  }
  done();
}

namespace {

// firewallStep: the two-level console lines of a firewall step; never fails the flow.
bool firewallStep(const char* fn, std::string_view stepText, std::string_view taskText, Error (*op)(),
                  std::string_view failLabel, std::string_view notCritical) {
  // fn is the calling step's name, so the log shows these entries under postInstall, preUpdate and
  // the like rather than under this helper.
  stepLog sl(fn, "Firewall rule task");
  Out(colorStep, stepText);
  // Ends the heading's line, so that the task and its outcome stand on a line of their own below
  // it.
  Outln(colorDone, "▷");
  Out(colorLabel, taskText);
  if (auto err = op()) {
    errorMark();
    Detail(failLabel, err.Message());
    Outln(colorDetail, notCritical);
    L()->Err().Svc("installer").Fn(fn).Error(err).Write();
    // The error itself stops here, shown and logged; callers learn only that the task failed, and
    // fail is not called.
    return false;
  }
  done();
  return true;
}

// checkConfiguration runs the installed program's offline check of its configuration (it opens
// it read-only and closes it again) and shows the outcome; a failed check never fails the update,
// which is in place and running by now.
void checkConfiguration() {
  // Logs under postUpdate, the step it belongs to, so its entry and exit lines appear there as a
  // second pair.
  stepLog sl("postUpdate", "Configuration check task");
  Out(colorLabel, "  ⋮ Validating Vorn configuration... ");
  auto res = utilz::ExecuteCommand(timing().svcRun, true, daemonPath(), {"check-config"});
  // What the program printed is preferred to the run's own error as the reason shown. Output of
  // "bad port" with a line end is shown as "bad port"; blank output, as may happen when the
  // program could not be run, trims to nothing and the error's message is shown instead.
  const std::string said(utilz::TrimSpace(res.Output));
  if (res.Err) {
    errorMark();
    Detail("  ⊙ Failed to validate Vorn configuration:", said.empty() ? res.Err.Message() : said);
    Outln(colorDetail, "  ⊙ The update is installed, but the service may not work with this configuration: check it");
    L()->Err()
        .Svc("installer")
        .Fn("postUpdate")
        .Error(res.Err)
        .Num("resCode", res.ExitCode)
        .Str("resOut", said)
        .Comment("Vorn configuration check failed")
        .Write();
    return;
  }
  done();
  L()->Inf().Svc("installer").Fn("postUpdate").Str("resOut", said).Comment("Vorn configuration checked").Write();
}

}  // namespace

// The outcome is ignored on purpose: an installation without the rule still counts as installed,
// and the printed lines tell the user to create it by hand.
void postInstall() {
  firewallStep("postInstall", "» Running post-install tasks... ", "  ⋮ Creating Windows Firewall rules... ",
               sysCreateFirewallRules, "  ⊙ Failed to create Windows Firewall rules:",
               "  ⊙ This is not critical, but you may want to create the rules manually");
}

// Pausing means deleting the rules, with the same call preUninstall uses. Nothing remembers them:
// postUpdate creates them anew, so a flow that calls this needs that step to get them back.
void preUpdate() {
  firewallStep("preUpdate", "» Running pre-update tasks... ", "  ⋮ Pausing Windows Firewall rules... ",
               sysRemoveFirewallRules,
               "  ⊙ Failed to pause Windows Firewall rules:", "  ⊙ This is not critical, update can continue");
}

void postUpdate() {
  if (firewallStep("postUpdate", "» Running post-update tasks... ", "  ⋮ Re-enabling Windows Firewall rules... ",
                   sysCreateFirewallRules, "  ⊙ Failed to create Windows Firewall rules:",
                   "  ⊙ This is not critical, but you may want to check and verify the rules manually")) {
    // Needs the updated daemon at daemonPath, as that program reads the configuration. Its outcome
    // is not passed on, so postUpdate looks the same to its caller either way.
    checkConfiguration();
  }
}

// Here the removal is meant to last, with no later step of the uninstall to restore the rules. A
// failure leaves them behind and is only shown and logged.
void preUninstall() {
  firewallStep("preUninstall", "» Running pre-uninstall tasks... ", "  ⋮ Removing Windows Firewall rules... ",
               sysRemoveFirewallRules,
               "  ⊙ Failed to remove Windows Firewall rules:", "  ⊙ This is not critical, uninstallation can continue");
}

}  // namespace vorn::installer
