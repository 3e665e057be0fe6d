// cpu_quota_test.cpp — the processor count under a cgroup v2 CPU quota, on a fake cgroup tree.
#include "vornd/cmd/cpu_quota.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vorn::cmd {
namespace {

namespace fs = std::filesystem;

// Runs each quota against a temporary tree whose "self" file puts the process in /node.slice. The
// process number in the folder name keeps simultaneous runs apart.
TEST(CPUQuota, Table) {
  const fs::path root = fs::temp_directory_path() / ("cgroup-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "sys/node.slice");
  std::ofstream(root / "self") << "0::/node.slice\n";
  const int before = Processors();
  struct Row {
    const char* name;
    const char* cpuMax;  // nullptr: no file
    bool fails;
    int want;  // 0: unchanged
  };
  // On a machine with one processor the quota of one and a half lowers nothing, hence the min with
  // before.
  const std::vector<Row> rows = {
      {"no quota", "max 100000\n", false, 0},
      {"no CPU controller", nullptr, false, 0},
      {"one and a half processors round up", "150000 100000\n", false, std::min(2, before)},
      {"below one processor is one", "20000 100000\n", false, 1},
      {"a quota above the processors changes nothing", "100000000 100000\n", false, 0},
      {"unreadable quota", "lots\n", true, 0},
      {"invalid quota", "-5 100000\n", true, 0},
  };
  for (const auto& r : rows) {
    // Zero clears the override of the previous row; the adjustment only lowers the count, so a
    // leftover 1 would hide later results.
    setProcessors(0);
    fs::remove(root / "sys/node.slice/cpu.max");
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read.
    if (r.cpuMax) std::ofstream(root / "sys/node.slice/cpu.max") << r.cpuMax;
    Error err = adjustToCPUQuota((root / "sys").string(), (root / "self").string());
    EXPECT_EQ(static_cast<bool>(err), r.fails) << r.name;
    EXPECT_EQ(Processors(), r.want ? r.want : before) << r.name;
  }
  setProcessors(0);
  fs::remove_all(root);
}

}  // namespace
}  // namespace vorn::cmd
