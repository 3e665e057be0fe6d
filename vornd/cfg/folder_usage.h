// folder_usage.h — how much disk the configuration folder takes, how fast that grows, and whether
// the file system it sits on runs low on space.
//
// A watcher task started by Open measures the folder once at the start and then every minute:
// the disk space of its files (allocated blocks, as du counts them), and the free and total
// space of its file system. Each figure is in the metrics ("vornd_config_folder_bytes",
// "vornd_config_folder_growth_bytes_per_hour", "vornd_config_folder_free_bytes",
// "vornd_config_folder_low_space"); the dashboard reads them through ConfigFolderUsage.
//
// The file system runs low when less than 5% of it, or less than 1 GiB, is free, whichever is
// more: the operations log alone can take gigabytes a day on a busy node, so a small margin is
// gone before anyone looks. A warning is logged when the space runs low and again every hour
// while it stays low; a line says when there is room again.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "base/periodic_job.h"
#include "base/timefmt.h"
#include "utilz/json.h"

namespace vorn::cfg {

inline constexpr int64_t kLowSpaceFloorBytes = int64_t{1} << 30;
inline constexpr int kLowSpacePercent = 5;

// FolderUsage is one measurement of the configuration folder.
struct FolderUsage {
  std::string path;
  int64_t bytes = 0;          // disk space of the folder's files
  int64_t growthBytes = 0;    // what bytes grew by over growthSeconds (negative when it shrank)
  int64_t growthSeconds = 0;  // the span of the growth: the last hour, or since the start
  int64_t freeBytes = 0;      // free space of the folder's file system
  int64_t totalBytes = 0;     // size of that file system
  int64_t lowBelowBytes = 0;  // the free space under which it runs low
  bool lowSpace = false;
  TimePoint measuredAt{};
  static auto JsonFields() {
    using utilz::Field;
    using F = FolderUsage;
    return utilz::Fields(Field("path", &F::path), Field("bytes", &F::bytes), Field("growthBytes", &F::growthBytes),
                         Field("growthSeconds", &F::growthSeconds), Field("freeBytes", &F::freeBytes),
                         Field("totalBytes", &F::totalBytes), Field("lowBelowBytes", &F::lowBelowBytes),
                         Field("lowSpace", &F::lowSpace), Field("measuredAt", &F::measuredAt));
  }
};

// ConfigFolderUsage gives the latest measurement, measuring again when it is older than a few
// seconds (or when there is none yet).
[[nodiscard]] FolderUsage ConfigFolderUsage();

namespace detail {

// lowSpaceBelow: the free space under which a file system of totalBytes runs low.
[[nodiscard]] int64_t lowSpaceBelow(int64_t totalBytes);
// diskBytes sums the allocated space of every file under folder (0 when it cannot be read).
[[nodiscard]] int64_t diskBytes(const std::string& folder);

// GrowthWindow keeps the folder's sizes of the last hour, one a minute at most, and gives the
// growth over them.
class GrowthWindow {
 public:
  void add(std::chrono::steady_clock::time_point at, int64_t bytes);
  // growth: bytes now less the oldest kept size, and the seconds between them.
  [[nodiscard]] std::pair<int64_t, int64_t> growth(std::chrono::steady_clock::time_point at, int64_t bytes) const;

 private:
  std::deque<std::pair<std::chrono::steady_clock::time_point, int64_t>> samples_;  // at most 61
};

// LowSpaceReport decides which low-space line a measurement logs.
class LowSpaceReport {
 public:
  enum class Line { None, Low, StillLow, Recovered };
  [[nodiscard]] Line observe(bool low, std::chrono::steady_clock::time_point at);

 private:
  bool low_ = false;
  std::chrono::steady_clock::time_point lastLine_{};
};

// measureConfigFolder measures the folder now: updates the metrics, logs the low-space lines and
// keeps the measurement for ConfigFolderUsage.
FolderUsage measureConfigFolder();
// watchConfigFolder starts the watcher job (a measurement now, then one every period); stopping
// (or dropping) the job ends its wait and joins it.
[[nodiscard]] std::unique_ptr<PeriodicJob> watchConfigFolder(std::chrono::nanoseconds period = std::chrono::minutes(1));

}  // namespace detail
}  // namespace vorn::cfg
