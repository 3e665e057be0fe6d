// main.cpp — the vornd program entry: the processor count adjusted to a container's CPU quota,
// then the command tree on the process arguments.
#include "vornd/cmd/cpu_quota.h"
#include "vornd/cmd/tree.h"

int main(int argc, char** argv) {
  // A quota that cannot be read changes nothing (the adjustment undoes itself) and prints nothing.
  (void)vorn::cmd::adjustToCPUQuota();
  return vorn::cmd::Execute(argc, argv);
}
