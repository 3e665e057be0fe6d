#include "vornd/cfg/config_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/folders.h"
#include "platform/state_file.h"
#include "platform/sys_error.h"
#include "utilz/crypto.h"
#include "utilz/text.h"
#include "vornd/cfg/state.h"

namespace vorn::cfg {

namespace {

Error makeFolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return platform::SysError("mkdir", path, ec.value());
  return {};
}

}  // namespace

std::string ConfigFolderPath() {
  const char* env = std::getenv("VORN_CONFIG_DIR");
  std::string folder(env ? utilz::TrimSpace(env) : std::string_view());
  return folder.empty() ? platform::DataFolder() : folder;
}

Result<std::string> GetConfigFolder() {
  std::string folder = ConfigFolderPath();
  if (auto err = makeFolder(folder)) return Unexpected(err);
  return folder;
}

namespace detail {

Result<std::string> getLogFolder() {
  std::string folder = platform::DataLogFolder();
  if (auto err = makeFolder(folder)) return Unexpected(err);
  return folder;
}

Error ensureEntropy(const std::string& folder) {
  std::string path = folder + "/entropy";
  // Anything but a plain absence is read (and its error returned): a file that cannot be looked
  // at is never taken as missing and written over.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
    auto text = platform::ReadStateFile(path);
    if (!text) return text.error();
    state().entropy.store(std::make_shared<const std::string>(std::move(*text)));
    tightenEntropyPermissions(path);
    return {};
  }
  auto text = std::make_shared<const std::string>(utilz::RandomString(512));
  state().entropy.store(text);
  // Written under a temporary name (0600), synced and renamed: a crash never leaves a short file
  // that later starts would take as the entropy.
  return platform::WriteStateFile(path, *text, 0600);
}

void tightenEntropyPermissions(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    state().pendingEntropyWarning =
        "could not read the entropy file permissions: " + platform::SysError("stat", path, errno).Message();
    return;
  }
  if ((st.st_mode & 0177) == 0) return;
  if (::chmod(path.c_str(), 0600) != 0) {
    state().pendingEntropyWarning = "the entropy file is readable by other local users and could not be tightened: " +
                                    platform::SysError("chmod", path, errno).Message();
    return;
  }
  state().pendingEntropyWarning =
      "the entropy file was readable by other local users, its permissions were tightened to 0600";
}

void reportEntropyPermissions() {
  auto& warning = state().pendingEntropyWarning;
  if (warning.empty()) return;
  withLogger(
      [&](loglib::Logger& l) { l.Wrn().Svc("cfg").Fn("reportEntropyPermissions").Comment("%s", warning).Write(); });
  warning.clear();
}

}  // namespace detail
}  // namespace vorn::cfg
