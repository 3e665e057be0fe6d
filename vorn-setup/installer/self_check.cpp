// self_check.cpp — the installer's check of its own program file against tampering: the bytes of
// the running program against "<program>.sig" beside it, a raw Ed25519 signature made by the build
// with the key whose public half the program carries. A missing signature fails the check as a
// wrong one does, except for the uninstaller the installer placed itself.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "platform/file_io.h"
#include "utilz/crypto.h"
#include "vorn-setup/installer/console.h"
#include "vorn-setup/installer/internal.h"

namespace vorn::installer {

extern const unsigned char kProgramKey[32];

namespace {

// heldByInstaller: the path is owned by this user or by root and no one else may write to it.
bool heldByInstaller(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  const bool owner = st.st_uid == ::geteuid() || st.st_uid == 0;
  return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// placedUninstaller: the program is the uninstaller the installer put in its own folder, the only
// copy that may lack a signature file (the window flow copies none). Recognised by its place, as
// a regular file that, like its folder, only its owner (this user or root) can change: whoever
// could put an altered program there could change the installation itself.
bool placedUninstaller(const std::string& program) {
  std::error_code ec;
  if (!std::filesystem::equivalent(program, uninstallerPath(), ec) || ec) return false;
  struct stat st {};
  if (::lstat(uninstallerPath().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return heldByInstaller(uninstallerPath()) && heldByInstaller(uninstallerFolder());
}

}  // namespace

Error checkProgramSignature(const std::string& program) {
  const std::string sigPath = program + ".sig";
  std::error_code ec;
  if (!std::filesystem::exists(sigPath, ec) && !ec) {
    if (!placedUninstaller(program))
      return Errorf("the installer program %s has no signature %s beside it: it cannot be checked for tampering",
                    program, sigPath);
    L()->Wrn()
        .Svc("installer")
        .Fn("checkProgramSignature")
        .Str("path", sigPath)
        .Comment("The uninstaller placed by the installer has no signature beside it, its check is skipped")
        .Write();
    return {};
  }
  auto sig = platform::ReadFile(sigPath);
  if (!sig) return Errorf("failed to read the installer signature: %w", sig.error());
  auto bytes = platform::ReadFile(program);
  if (!bytes) return Errorf("failed to read the installer program: %w", bytes.error());
  std::string_view key(reinterpret_cast<const char*>(kProgramKey), sizeof kProgramKey);
  if (utilz::Ed25519VerifyBytes(key, *bytes, *sig))
    return Errorf("the installer program %s does not match its signature %s: it has been altered", program, sigPath);
  return {};
}

Error checkOwnProgram() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::New("readlink /proc/self/exe: the running program cannot be found");
  auto err = checkProgramSignature(self.string());
  if (err)
    L()->Err().Svc("installer").Fn("checkOwnProgram").Error(err).Comment("Installer signature check failed").Write();
  return err;
}

bool consoleCheckOwnProgram() {
  auto err = checkOwnProgram();
  if (!err) return true;
  Outln(colorError, "✗ ERROR: The installer program file failed its signature check: " + err.Message());
  fail(err);
  return false;
}

}  // namespace vorn::installer
