/*
 * Keeps the paths to be deleted at the next start as a JSON list, and carries the deletions out
 * when asked. Scheduling and running each hold the same lock file from load to save, because the
 * list is written whole and two overlapping changes would lose an entry. PendingDeletions reads
 * without taking the lock, and both locked routines use it for their load.
 */
#include "platform/reboot_moves.h"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "platform/folders.h"
#include "platform/state_file.h"
#include "platform/sys_error.h"

namespace vorn::platform {

namespace {

using json = nlohmann::ordered_json;
std::string pendingDeletionsFile() { return StandinStateFolder() + "/pending-deletions.json"; }
std::string pendingDeletionsLockFile() { return StandinStateFolder() + "/pending-deletions.lock"; }

Error savePendingDeletions(const std::vector<std::string>& list) {
  return WriteStateFile(pendingDeletionsFile(), json{{"pending", list}}.dump(2) + "\n");
}

}  // namespace

Result<std::vector<std::string>> PendingDeletions() {
  auto data = ReadStateFile(pendingDeletionsFile());
  if (!data) {
    // A list never written means nothing is pending. Other read failures stay errors, so
    // ScheduleDeleteAtReboot stops before it would replace a list it could not read.
    if (Is(data.error(), ErrNotExist)) return std::vector<std::string>{};
    return Unexpected(data.error());
  }
  try {
    return json::parse(*data).at("pending").get<std::vector<std::string>>();
  } catch (const std::exception& e) {
    return Unexpected(Errorf("the pending deletions %s are damaged: %s", pendingDeletionsFile(), e.what()));
  }
}

Error ScheduleDeleteAtReboot(const std::string& path) {
  StateLock lock(pendingDeletionsLockFile());
  if (lock.error()) return lock.error();
  auto list = PendingDeletions();
  if (!list) return list.error();
  list->push_back(path);
  return savePendingDeletions(*list);
}

Result<std::vector<std::string>> RunPendingDeletions() {
  StateLock lock(pendingDeletionsLockFile());
  if (lock.error()) return Unexpected(lock.error());
  auto list = PendingDeletions();
  if (!list) return Unexpected(list.error());
  std::vector<std::string> left;
  // List order decides whether a folder goes: with /a/f before /a, the file is gone when rmdir
  // reaches /a; the other way round, /a is not empty and lands in left.
  for (const auto& p : *list) {
    struct stat st {};
    // lstat looks at a symbolic link itself, so a link to a folder is unlinked and its target
    // stays.
    if (::lstat(p.c_str(), &st) != 0) continue;
    int rc = S_ISDIR(st.st_mode) ? ::rmdir(p.c_str()) : ::unlink(p.c_str());
    if (rc != 0) left.push_back(p);
  }
  if (auto err = savePendingDeletions({})) return Unexpected(err);
  return left;
}

void RunPendingDeletionsAtStart() {
  auto list = PendingDeletions();
  if (!list || list->empty()) return;
  IgnoreError(RunPendingDeletions(), "what could not be deleted now is dropped, as at a restart");
}

}  // namespace vorn::platform
