// sysops.cpp — the traces the installer leaves outside its folders: the uninstall entry, the
// firewall rule and the removal of the uninstaller at the next restart; and marking programs
// executable.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "base/format.h"
#include "platform/reboot_moves.h"
#include "platform/registry.h"
#include "utilz/exec_command.h"
#include "utilz/files.h"
#include "vorn-setup/installer/internal.h"

namespace vorn::installer {

namespace {

// Describes one inbound allow rule. The name does double duty: netsh shows it, and
// sysRemoveFirewallRules finds the rule again by it.
struct FirewallRuleSpec {
  std::string name, description, program;
};

// Creating and removing both walk this list, so a rule added here is covered by both. Renaming an
// entry means that removal looks only for the new name, and a rule made under the old name stays
// behind.
std::vector<FirewallRuleSpec> firewallRules() {
  return {{"Quorvelle Vorn! Service", "Quorvelle Vorn! Daemon Service", daemonPath()}};
}

// Gives the local calendar day as eight digits, year first, with month and day padded: the ninth
// of March ends in "0309". With the closing NUL that needs nine of the sixteen bytes.
std::string today() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d", &tm);
  return buf;
}

// Writes the "+exit" trace from its destructor, so each early return below is traced without a
// line of its own. It keeps only the pointer, so fn must outlive the scope; the callers pass
// string literals.
struct traceScope {
  const char* fn;
  ~traceScope() { L()->Trc().Svc("installer").Fn(fn).Tag("+exit").Write(); }
};

}  // namespace

// The quotes keep a path with spaces together as one program name when the command line is split.
std::string windowUninstallCommand() { return "\"" + uninstallerPath() + "\" uninstallgui"; }

// With /s, cmd removes just the first and the last quote of what follows /k and keeps the rest.
// For a path P and the words "uninstall", it gets ""P" uninstall" and runs "P" uninstall, so the
// inner quotes still protect spaces in the path. /k keeps the console open afterwards, so the
// output can be read.
std::string consoleUninstallCommand(const std::string& words) {
  return "cmd /s /k \"\"" + uninstallerPath() + "\" " + words + "\"";
}

// Creates the product's key under the uninstall list and writes its values one by one. The first
// failure ends the work and is returned; the key and the values written before it stay, as nothing
// here undoes them.
Error sysRegisterUninstaller() {
  const char* fn = "sysRegisterUninstaller";
  L()->Trc().Svc("installer").Fn(fn).Tag("+entry").Write();
  traceScope ts{fn};
  L()->Inf().Svc("installer").Fn(fn).Comment("Registering uninstaller in the system registry").Write();
  auto reg = platform::LocalRegistry();
  // If the list itself can't be opened, the function ends here, before it has created anything.
  if (auto err = reg->OpenKey(kUninstallListKey)) {
    L()->Err().Svc("installer").Fn(fn).Error(err).Comment("Error opening registry key %s", kUninstallListKey).Write();
    return Errorf("unable to open registry: %v", err);
  }
  // sysUnregisterUninstaller builds the same path from the same two constants; the two must stay
  // alike or the entry can't be found again.
  const std::string key = std::string(kUninstallListKey) + "\\" + kProductGUID;
  if (auto err = reg->CreateKey(key)) {
    L()->Err().Svc("installer").Fn(fn).Error(err).Comment("Error creating registry key %s", key).Write();
    return Errorf("unable to create %s registry key: %v", kProductGUID, err);
  }
  // Read once, so that both uninstall commands in the table are chosen by the same answer.
  const bool window = windowMode();
  const std::string version = PackagedVersion();
  // One registry value of either type: dword decides whether d or s is written, and the other
  // member is just a filler.
  struct Val {
    const char* name;
    bool dword;
    std::string s;
    uint32_t d;
  };
  const std::vector<Val> vals = {
      {"DisplayIcon", false, daemonPath(), 0},
      {"DisplayName", false, "Quorvelle Vorn! v" + version, 0},
      {"DisplayVersion", false, version, 0},
      {"EstimatedSize", true, "", sysSizeInBytes(programFolder())},
      {"HelpLink", false, kMakerURL, 0},
      {"URLInfoAbout", false, kMakerURL, 0},
      {"URLUpdateInfo", false, kMakerURL, 0},
      {"InstallDate", false, today(), 0},
      {"InstallLocation", false, programFolder() + "/", 0},
      {"VersionMajor", true, "", 1},
      {"VersionMinor", true, "", 0},
      {"NoModify", true, "", 1},
      {"NoRepair", true, "", 1},
      {"Publisher", false, "Quorvelle, Inc.", 0},
      {"UninstallString", false, window ? windowUninstallCommand() : consoleUninstallCommand("uninstall"), 0},
      {"QuietUninstallString", false, window ? windowUninstallCommand() : consoleUninstallCommand("uninstall --silent"),
       0},
  };
  for (const auto& v : vals) {
    Error err;
    if (v.dword) {
      // The text is formatted twice. Sprintf puts in the name and turns "%%d" into "%d", giving
      // "Writing NoModify registry value: %d"; Comment then fills in the number. A name containing
      // a percent sign would upset the second pass.
      L()->Trc().Svc("installer").Fn(fn).Comment(Sprintf("Writing %s registry value: %%d", v.name), v.d).Write();
      err = reg->SetDWord(key, v.name, v.d);
    } else {
      L()->Trc().Svc("installer").Fn(fn).Comment(Sprintf("Writing %s registry value: %%s", v.name), v.s).Write();
      err = reg->SetString(key, v.name, v.s);
    }
    if (err) {
      L()->Err().Svc("installer").Fn(fn).Error(err).Comment("Error writing %s registry value", v.name).Write();
      return Errorf("unable to write %s registry value: %v", v.name, err);
    }
  }
  L()->Trc().Svc("installer").Fn(fn).Comment("All registry values written successfully").Write();
  L()->Dbg().Svc("installer").Fn(fn).Comment("Uninstaller registered successfully").Write();
  return {};
}

// Removes the product's key as a whole, so a value added to the table in sysRegisterUninstaller
// needs no matching change here. A failure to open the list or to delete the key is returned to
// the caller.
Error sysUnregisterUninstaller() {
  const char* fn = "sysUnregisterUninstaller";
  L()->Trc().Svc("installer").Fn(fn).Tag("+entry").Write();
  traceScope ts{fn};
  L()->Inf().Svc("installer").Fn(fn).Comment("Unregistering uninstaller from the system registry").Write();
  auto reg = platform::LocalRegistry();
  if (auto err = reg->OpenKey(kUninstallListKey)) {
    L()->Err().Svc("installer").Fn(fn).Error(err).Comment("Error opening registry key %s", kUninstallListKey).Write();
    return Errorf("unable to open registry: %v", err);
  }
  const std::string key = std::string(kUninstallListKey) + "\\" + kProductGUID;
  if (auto err = reg->DeleteKey(key)) {
    L()->Err().Svc("installer").Fn(fn).Error(err).Comment("Error deleting registry key %s", key).Write();
    return Errorf("unable to delete %s registry key: %v", kProductGUID, err);
  }
  L()->Inf().Svc("installer").Fn(fn).Comment("Uninstaller unregistered successfully").Write();
  return {};
}

// Despite its name, this returns units of 1024 bytes, the unit Windows expects in EstimatedSize.
// It adds up the file lengths below dir and rounds down: 1,536,000 bytes give 1500, and 1023 bytes
// give 0. Entries that can't be read are logged and left out, so trouble on disk lowers the
// estimate but doesn't stop the registration.
uint32_t sysSizeInBytes(const std::string& dir) {
  const char* fn = "sysSizeInBytes";
  L()->Trc().Svc("installer").Fn(fn).Tag("+entry").Str("dirPath", dir).Write();
  traceScope ts{fn};
  namespace fs = std::filesystem;
  uint64_t total = 0;
  std::error_code ec;
  auto note = [&](const std::string& p, const std::error_code& e) {
    L()->Err().Svc("installer").Fn(fn).Str("error", e.message()).Comment("Error accessing path %s", p).Write();
  };
  // When dir can't be opened, the iterator equals end and ec is set: the error is logged once, the
  // loop doesn't run and the result is 0.
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) note(dir, ec);
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code se;
    // symlink_status looks at the entry itself, not at a link's target, so a link isn't mistaken
    // for the file or folder it points to.
    auto st = it->symlink_status(se);
    if (se) {
      note(it->path().string(), se);
      continue;
    }
    // A folder adds nothing of its own; the iterator still goes down into it and reaches its
    // files.
    if (fs::is_directory(st)) continue;
    if (fs::is_regular_file(st)) {
      auto sz = it->file_size(se);
      if (se) {
        note(it->path().string(), se);
        continue;
      }
      total += sz;
    } else if (fs::is_symlink(st)) {
      // A link counts with its own length as lstat reports it, whereas file_size would follow it
      // and count the target.
      struct stat ls {};
      if (::lstat(it->path().c_str(), &ls) == 0) total += static_cast<uint64_t>(ls.st_size);
    }
  }
  if (ec && it != end) note(dir, ec);
  auto kb = static_cast<uint32_t>(total / 1024);
  L()->Inf().Svc("installer").Fn(fn).Str("dirPath", dir).Num("sizeKB", kb).Comment("Directory size calculated").Write();
  return kb;
}

// Adds each listed rule through netsh and stops at the first failure, keeping the rules already
// added. A rule names a program and no port, so it admits inbound TCP on whichever port that
// program listens.
Error sysCreateFirewallRules() {
  // The logged name contains "Windows" and so differs from the function's name; search the log for
  // this spelling. The removal below does the same.
  const char* fn = "sysCreateWindowsFirewallRules";
  L()->Trc().Svc("installer").Fn(fn).Tag("+entry").Write();
  traceScope ts{fn};
  L()->Inf().Svc("installer").Fn(fn).Comment("Creating Windows Firewall rules for Quorvelle Vorn binaries").Write();
  for (const auto& r : firewallRules()) {
    L()->Inf()
        .Svc("installer")
        .Fn(fn)
        .Str("name", r.name)
        .Str("program", r.program)
        .Comment("Creating firewall rule")
        .Write();
    auto res =
        utilz::ExecuteCommand(timing().svcRun, true, "netsh",
                              {"advfirewall", "firewall", "add", "rule", "name=" + r.name, "dir=in", "action=allow",
                               "protocol=TCP", "enable=yes", "program=" + r.program, "description=" + r.description});
    if (res.Err) {
      L()->Err()
          .Svc("installer")
          .Fn(fn)
          .Str("name", r.name)
          .Error(res.Err)
          .Str("output", res.Output)
          .Comment("Error creating firewall rule")
          .Write();
      return Errorf("failed to create firewall rule %s: %v - output: %s", r.name, res.Err, res.Output);
    }
    L()->Inf().Svc("installer").Fn(fn).Str("name", r.name).Comment("Firewall rule created successfully").Write();
  }
  L()->Inf().Svc("installer").Fn(fn).Comment("All firewall rules created successfully").Write();
  return {};
}

// Deletes by name alone, which in netsh takes every rule of that name, including repeats left by
// several installations. It stops at the first failure, so later rules in the list are then not
// tried.
Error sysRemoveFirewallRules() {
  const char* fn = "sysRemoveWindowsFirewallRules";
  L()->Trc().Svc("installer").Fn(fn).Tag("+entry").Write();
  traceScope ts{fn};
  L()->Inf().Svc("installer").Fn(fn).Comment("Removing Windows Firewall rules for Quorvelle Vorn binaries").Write();
  for (const auto& r : firewallRules()) {
    L()->Inf().Svc("installer").Fn(fn).Str("name", r.name).Comment("Removing firewall rule").Write();
    auto res = utilz::ExecuteCommand(timing().svcRun, true, "netsh",
                                     {"advfirewall", "firewall", "delete", "rule", "name=" + r.name});
    if (res.Err) {
      L()->Err()
          .Svc("installer")
          .Fn(fn)
          .Str("name", r.name)
          .Error(res.Err)
          .Str("output", res.Output)
          .Comment("Error removing firewall rule")
          .Write();
      return Errorf("failed to remove firewall rule %s: %v - output: %s", r.name, res.Err, res.Output);
    }
    L()->Inf().Svc("installer").Fn(fn).Str("name", r.name).Comment("Firewall rule removed successfully").Write();
  }
  L()->Inf().Svc("installer").Fn(fn).Comment("All firewall rules removed successfully").Write();
  return {};
}

Error sysScheduleDelayedDeletion(const std::string& path) {
  const char* fn = "sysScheduleDelayedDeletion";
  L()->Trc().Svc("installer").Fn(fn).Tag("+entry").Str("path", path).Write();
  traceScope ts{fn};
  L()->Inf().Svc("installer").Fn(fn).Comment("Scheduling file/directory for delayed deletion on next reboot").Write();
  // Windows paths end at the first NUL, so a path with one inside would be cut short there and
  // could name another file. It's refused before anything is scheduled.
  if (path.find('\0') != std::string::npos) {
    L()->Err().Svc("installer").Fn(fn).Comment("Error converting path to UTF-16").Write();
    return Errorf("failed to convert path to UTF-16: %v", Error::New("invalid argument"));
  }
  if (auto err = platform::ScheduleDeleteAtReboot(path)) {
    L()->Err().Svc("installer").Fn(fn).Error(err).Comment("MoveFileEx failed").Write();
    return Errorf("failed to schedule delayed deletion: %v", err);
  }
  L()->Inf().Svc("installer").Fn(fn).Comment("File/directory scheduled for delayed deletion successfully").Write();
  return {};
}

// Schedules the binary, its signature and then the folder. The folder goes last because at restart
// Windows removes a directory only if it's empty by then. After a failure, the items handled
// earlier stay scheduled.
Error sysRemoveUninstallerDelayed() {
  const char* fn = "sysRemoveUninstallerDelayed";
  L()->Trc().Svc("installer").Fn(fn).Tag("+entry").Write();
  traceScope ts{fn};
  struct Item {
    std::string path;
    bool folder;
    const char* what;
  };
  for (const Item& it : {Item{uninstallerPath(), false, "binary"}, Item{uninstallerSigPath(), false, "signature"},
                         Item{uninstallerFolder(), true, "directory"}}) {
    // What is already gone is passed over, so a partly removed uninstaller is no error, and with
    // nothing left the function succeeds.
    if (it.folder ? !utilz::DirExists(it.path) : !utilz::FileExists(it.path)) continue;
    // The path is filled in by the second formatting pass, so a percent sign in it stays plain
    // text; only the fixed word from the table goes through the first.
    L()->Inf()
        .Svc("installer")
        .Fn(fn)
        .Comment(Sprintf("Scheduling uninstaller %s for deletion: %%s", it.what), it.path)
        .Write();
    if (auto err = sysScheduleDelayedDeletion(it.path)) {
      L()->Err()
          .Svc("installer")
          .Fn(fn)
          .Error(err)
          .Comment("Failed to schedule uninstaller %s for deletion", it.what)
          .Write();
      return Errorf(Sprintf("failed to schedule uninstaller %s for deletion: %%v", it.what), err);
    }
  }
  L()->Inf()
      .Svc("installer")
      .Fn(fn)
      .Comment("All uninstaller files scheduled for delayed deletion successfully")
      .Write();
  return {};
}

// Windows won't delete a program file while it runs, so the removal waits for the restart. On
// success the files are therefore still on disk.
Error sysRemoveUninstaller() {
  const char* fn = "sysRemoveUninstaller";
  L()->Trc().Svc("installer").Fn(fn).Tag("+entry").Write();
  traceScope ts{fn};
  L()->Inf().Svc("installer").Fn(fn).Comment("Using delayed deletion for Windows uninstaller removal").Write();
  if (auto err = sysRemoveUninstallerDelayed()) {
    L()->Err()
        .Svc("installer")
        .Fn(fn)
        .Error(err)
        .Comment("Failed to schedule uninstaller for delayed deletion")
        .Write();
    return Errorf("failed to schedule uninstaller for delayed deletion: %v", err);
  }
  L()->Inf().Svc("installer").Fn(fn).Comment("Uninstaller scheduled for delayed deletion successfully").Write();
  return {};
}

// Sets the whole mode and doesn't just add execute bits: 0600 becomes 0755, and 0777 loses write
// access for group and others.
Error sysChmodPlusX(const std::string& file) {
  const char* fn = "sysChmodPlusX";
  L()->Trc().Svc("installer").Fn(fn).Tag("+entry").Str("file", file).Write();
  traceScope ts{fn};
  // Programs here run only with their execute bits, so this machine sets them (0755).
  if (::chmod(file.c_str(), 0755) != 0) {
    // errno is turned into text before the logging below, whose own system calls could change it.
    Error err = Errorf("chmod %s: %s", file, std::strerror(errno));
    L()->Err().Svc("installer").Fn(fn).Error(err).Comment("Error marking file executable").Write();
    return err;
  }
  L()->Dbg().Svc("installer").Fn(fn).Comment("File marked executable").Write();
  return {};
}

}  // namespace vorn::installer
