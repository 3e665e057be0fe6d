// main.cpp — the vorn-setup program entry.
#include <string>
#include <vector>

#include "platform/reboot_moves.h"
#include "vorn-setup/cmd/execute.h"

int main(int argc, char** argv) {
  // Deletions scheduled for the next restart happen first, as the system would do them.
  vorn::platform::RunPendingDeletionsAtStart();
  return vorn::setupcmd::Execute(std::vector<std::string>(argv + 1, argv + argc));
}
