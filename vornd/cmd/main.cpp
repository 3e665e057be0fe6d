// main.cpp — the vornd program entry: deletions scheduled for the next start, the processor count
// adjusted to a container's CPU quota, then the command tree on the process arguments.
#include "platform/reboot_moves.h"
#include "vornd/cmd/cpu_quota.h"
#include "vornd/cmd/tree.h"

int main(int argc, char** argv) {
  // Deletions scheduled for the next restart happen before anything else, as the system would do them.
  vorn::platform::RunPendingDeletionsAtStart();
  // A quota that cannot be read changes nothing (the adjustment undoes itself) and prints nothing.
  IgnoreError(vorn::cmd::adjustToCPUQuota(),
              "a quota that cannot be read changes nothing; the adjustment undoes itself");
  return vorn::cmd::Execute(argc, argv);
}
