/*
 * Measures the disk space of the configuration folder and the room on its file system, and turns
 * each measurement into gauges, a growth figure and rate-limited log lines. One process-wide Watch
 * holds the state: the periodic job measures every time, while ConfigFolderUsage may reuse the
 * last result. GrowthWindow and LowSpaceReport have no lock of their own and rely on Watch calling
 * them under its mutex.
 */
#include "vornd/cfg/folder_usage.h"

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/metrics.h"
#include "vornd/cfg/config_folder.h"
#include "vornd/cfg/state.h"

namespace vorn::cfg {

namespace {

using Steady = std::chrono::steady_clock;

constexpr auto kWindow = std::chrono::hours(1);
constexpr auto kWindowStep = std::chrono::minutes(1);
constexpr auto kStillLowEvery = std::chrono::hours(1);
// A dashboard polled every few seconds reuses the last measurement instead of walking the
// folder on every request.
constexpr auto kFreshFor = std::chrono::seconds(5);

std::string mib(int64_t bytes) {
  char buf[32];
  // 1 << 20 is 1048576, so 1572864 bytes print as "1.5 MiB".
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return buf;
}

class Watch {
 public:
  static Watch& get() {
    static Watch w;
    return w;
  }

  FolderUsage measure() {
    std::lock_guard lk(mu_);
    return measureLocked();
  }

  FolderUsage latest() {
    std::lock_guard lk(mu_);
    // The age comes from the steady clock, so changing the system time neither expires nor
    // prolongs a measurement. The walk runs under the lock, so callers arriving meanwhile wait and
    // can then reuse its result.
    if (last_ && Steady::now() - lastAt_ < kFreshFor) return *last_;
    return measureLocked();
  }

 private:
  Watch() {
    auto gauge = [](const char* name, const char* help) {
      // The registry owns the gauges, so the class keeps plain pointers and never frees them.
      return &prometheus::BuildGauge().Name(name).Help(help).Register(MetricsRegistry()).Add({});
    };
    bytes_ = gauge("vornd_config_folder_bytes", "Disk space taken by the configuration folder, in bytes");
    growth_ = gauge("vornd_config_folder_growth_bytes_per_hour",
                    "Growth of the configuration folder over the last hour (or since the start), in bytes an hour");
    free_ = gauge("vornd_config_folder_free_bytes", "Free space of the configuration folder's file system, in bytes");
    low_ = gauge("vornd_config_folder_low_space",
                 "1 while the configuration folder's file system has less than 5% or 1 GiB free, whichever is more");
  }

  FolderUsage measureLocked() {
    FolderUsage u;
    u.path = ConfigFolderPath();
    u.measuredAt = Clock::now();
    // Taken before the walk and used for the sample, the report and the freshness alike, so a long
    // walk already counts towards the result's age.
    const auto now = Steady::now();
    u.bytes = detail::diskBytes(u.path);
    struct statvfs vs {};
    // When this fails the space figures stay 0 and lowSpace stays false; the totalBytes test
    // further down then keeps the report from taking that for a recovery.
    if (::statvfs(u.path.c_str(), &vs) == 0) {
      // f_bavail leaves out blocks reserved for the superuser, and both block counts are in units
      // of f_frsize.
      u.freeBytes = static_cast<int64_t>(vs.f_bavail) * static_cast<int64_t>(vs.f_frsize);
      u.totalBytes = static_cast<int64_t>(vs.f_blocks) * static_cast<int64_t>(vs.f_frsize);
      u.lowBelowBytes = detail::lowSpaceBelow(u.totalBytes);
      u.lowSpace = u.freeBytes < u.lowBelowBytes;
    }
    window_.add(now, u.bytes);
    std::tie(u.growthBytes, u.growthSeconds) = window_.growth(now, u.bytes);
    bytes_->Set(static_cast<double>(u.bytes));
    // Scales the growth to an hour: 400 bytes in 10 seconds show as 144000. The first measurement
    // is compared with its own sample, a span of 0 seconds, which must not reach the division.
    growth_->Set(u.growthSeconds > 0 ? static_cast<double>(u.growthBytes) * 3600 / static_cast<double>(u.growthSeconds)
                                     : 0);
    free_->Set(static_cast<double>(u.freeBytes));
    low_->Set(u.lowSpace ? 1 : 0);
    if (u.totalBytes > 0) logLine(report_.observe(u.lowSpace, now), u);
    last_ = u;
    lastAt_ = now;
    return u;
  }

  static void logLine(detail::LowSpaceReport::Line line, const FolderUsage& u) {
    using Line = detail::LowSpaceReport::Line;
    if (line == Line::None) return;
    detail::withLogger([&](loglib::Logger& l) {
      auto e = line == Line::Recovered ? l.Inf() : l.Wrn();
      e.Svc("cfg")
          .Fn("watchConfigFolder")
          .Str("folder", u.path)
          .Num("freeBytes", u.freeBytes)
          .Num("totalBytes", u.totalBytes)
          .Num("folderBytes", u.bytes);
      if (line == Line::Recovered)
        e.Comment("the configuration folder's file system has room again: " + mib(u.freeBytes) + " free");
      else
        e.Comment("the configuration folder's file system is running low on space: " + mib(u.freeBytes) + " free of " +
                  mib(u.totalBytes) + " (the warning holds below " + mib(u.lowBelowBytes) +
                  "); free space there or move the folder, or the node stops storing its settings and "
                  "operations log (repeated every hour while it stays low)");
      e.Write();
    });
  }

  std::mutex mu_;
  std::optional<FolderUsage> last_;
  Steady::time_point lastAt_{};
  detail::GrowthWindow window_;
  detail::LowSpaceReport report_;
  prometheus::Gauge* bytes_;
  prometheus::Gauge* growth_;
  prometheus::Gauge* free_;
  prometheus::Gauge* low_;
};

}  // namespace

FolderUsage ConfigFolderUsage() { return Watch::get().latest(); }

namespace detail {

// Dividing first keeps the product from overflowing and loses less than 5 bytes. For 100 GiB the
// 5% gives 5 GiB; for 10 GiB it would give half a GiB, so the 1 GiB floor wins.
int64_t lowSpaceBelow(int64_t totalBytes) { return std::max(kLowSpaceFloorBytes, totalBytes / 100 * kLowSpacePercent); }

int64_t diskBytes(const std::string& folder) {
  int64_t n = 0;
  std::error_code ec;
  // Files come and go while the store works: whatever vanishes between listing and stat is
  // simply not counted.
  for (std::filesystem::recursive_directory_iterator
           it(folder, std::filesystem::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    // lstat does not follow links, so a link's target is not counted through it. On Linux
    // st_blocks counts units of 512 bytes whatever the file system's block size, so a sparse file
    // adds only what is allocated.
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) n += static_cast<int64_t>(st.st_blocks) * 512;
  }
  return n;
}

void GrowthWindow::add(Steady::time_point at, int64_t bytes) {
  if (!samples_.empty() && at - samples_.back().first < kWindowStep) return;
  // After this the front goes only while the sample behind it is also at least an hour old, which
  // keeps one sample at or beyond the hour to measure from. With one a minute, minute 90 leaves
  // minutes 30 to 90, 61 samples.
  samples_.emplace_back(at, bytes);
  while (samples_.size() > 1 && at - samples_[1].first >= kWindow) samples_.pop_front();
}

std::pair<int64_t, int64_t> GrowthWindow::growth(Steady::time_point at, int64_t bytes) const {
  if (samples_.empty()) return {0, 0};
  const auto& [t0, b0] = samples_.front();
  // Uses the caller's current size, not the last kept sample, so the figure is up to date even
  // when add dropped that size as too soon.
  return {bytes - b0, std::chrono::duration_cast<std::chrono::seconds>(at - t0).count()};
}

// A change of state is answered at once, whatever was logged before; only the repeats while the
// space stays low wait for the hour.
LowSpaceReport::Line LowSpaceReport::observe(bool low, Steady::time_point at) {
  if (!low) {
    if (!low_) return Line::None;
    low_ = false;
    return Line::Recovered;
  }
  if (!low_) {
    low_ = true;
    lastLine_ = at;
    return Line::Low;
  }
  // lastLine_ moves only when a line is due, so quiet calls do not push the next one back: low at
  // minute 0, nothing at 1 and 59, StillLow at 60.
  if (at - lastLine_ < kStillLowEvery) return Line::None;
  lastLine_ = at;
  return Line::StillLow;
}

FolderUsage measureConfigFolder() { return Watch::get().measure(); }

// The first measurement runs on the caller's thread, so this returns only after a full walk of the
// folder.
std::unique_ptr<PeriodicJob> watchConfigFolder(std::chrono::nanoseconds period) {
  (void)measureConfigFolder();  // the gauges are there, with a figure, from the start
  return std::make_unique<PeriodicJob>(period, [](const std::stop_token&) { (void)measureConfigFolder(); });
}

}  // namespace detail
}  // namespace vorn::cfg
