// reboot_moves.h — the stand-in of deleting files at the next restart of the machine: a list of
// pending deletions under the stand-ins' state folder, kept in the order they were scheduled, and
// the routine that carries it out (what the system does early in its next start).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace vorn::platform {

// ScheduleDeleteAtReboot adds a path to the pending list (the list is written whole).
[[nodiscard]] Error ScheduleDeleteAtReboot(const std::string& path);
[[nodiscard]] Result<std::vector<std::string>> PendingDeletions();
// RunPendingDeletions deletes each listed path in order: a file is removed, a folder only when it
// is empty by then; a missing path is skipped. The list is emptied. Gives the paths not deleted.
[[nodiscard]] Result<std::vector<std::string>> RunPendingDeletions();
// RunPendingDeletionsAtStart is what a program that stands for the machine's start calls first:
// the pending deletions are carried out, and nothing is touched (not even the state folder) when
// none is pending. Failures are left for the next start.
void RunPendingDeletionsAtStart();

}  // namespace vorn::platform
