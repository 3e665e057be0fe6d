// self_check.cpp — the installer's check of its own program file against tampering: the bytes of
// the running program against "<program>.sig" beside it, a raw Ed25519 signature made by the build
// with the key whose public half the program carries.
#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "platform/file_io.h"
#include "utilz/crypto.h"
#include "vorn-setup/installer/console.h"
#include "vorn-setup/installer/internal.h"

namespace vorn::installer {

extern const unsigned char kProgramKey[32];

Error checkProgramSignature(const std::string& program) {
  const std::string sigPath = program + ".sig";
  std::error_code ec;
  if (!std::filesystem::exists(sigPath, ec) && !ec) {
    // An uninstaller copied by the window flow carries no signature file: nothing to check.
    L()->Wrn()
        .Svc("installer")
        .Fn("checkProgramSignature")
        .Str("path", sigPath)
        .Comment("No signature beside the program, its check is skipped")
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
