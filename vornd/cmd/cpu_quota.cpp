/*
 * Holds one atomic override of the processor count, where 0 means none and the affinity mask is
 * asked afresh. The quota adjustment finds the process's cgroup v2 path, reads its cpu.max and
 * stores an override only when that lowers the count.
 */
#include "vornd/cmd/cpu_quota.h"

#include <sched.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "utilz/text.h"

namespace vorn::cmd {

namespace {

int allowedProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

std::atomic<int> gProcessors{0};

}  // namespace

int Processors() {
  int n = gProcessors.load();
  return n > 0 ? n : allowedProcessors();
}

void setProcessors(int n) { gProcessors.store(n); }

Error adjustToCPUQuota(const std::string& cgroupRoot, const std::string& selfCgroup) {
  std::ifstream self(selfCgroup);
  std::string line, path;
  while (std::getline(self, line))
    if (line.rfind("0::", 0) == 0) path = line.substr(3);  // the cgroup v2 entry
  if (path.empty()) return {};
  const std::string file = cgroupRoot + (path == "/" ? "" : path) + "/cpu.max";
  std::ifstream in(file);
  if (!in) return {};  // no CPU controller here
  std::string quota, period;
  if (!(in >> quota >> period)) return Errorf("could not read %s", file);
  if (quota == "max") return {};
  auto q = utilz::ParseInt64(quota), p = utilz::ParseInt64(period);
  if (!q || !p || *q <= 0 || *p <= 0) return Errorf("%s holds an invalid quota %s %s", file, quota, period);
  // Ceiling division: 150000 over 100000 gives 249999 / 100000 = 2, and 20000 over 100000 gives
  // 119999 / 100000 = 1. The clamp keeps the cast to int in range.
  const int limit = static_cast<int>(std::clamp<int64_t>((*q + *p - 1) / *p, 1, INT32_MAX));
  const int before = Processors();
  if (limit < before) setProcessors(limit);
  return {};
}

}  // namespace vorn::cmd
