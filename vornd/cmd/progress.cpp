/*
 * Shows a transfer as one line on standard error that overwrites itself: update decides whether a
 * redraw is due, line composes the text and clear wipes it. The rate is an average since
 * construction, as clear leaves start_ alone.
 */
#include "vornd/cmd/progress.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

namespace vorn::cmd {

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

std::string byteSize(int64_t n) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  int u = 0;
  // Stops at the last unit, so 2048 TiB prints as "2048.0 TiB" instead of indexing past the table.
  while (v >= 1024 && u < 4) {
    v /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{} B", n) : fmt::format("{:.1f} {}", v, units[u]);
}

progressBar::progressBar(std::string label, bool enabled)
    : label_(std::move(label)), enabled_(enabled), start_(std::chrono::steady_clock::now()) {}

progressBar::~progressBar() { clear(); }

std::string progressBar::line(const std::string& label, int64_t done, int64_t total,
                              std::chrono::steady_clock::duration elapsed) {
  const double secs = std::chrono::duration<double>(elapsed).count();
  const std::string rate = secs > 0 ? byteSize(static_cast<int64_t>(static_cast<double>(done) / secs)) + "/s" : "-";
  if (total <= 0) return fmt::format("{} {} {}", label, byteSize(done), rate);
  const int pct = static_cast<int>(done * 100 / total);
  // Both divisions round down: 1536 of 4096 bytes gives 37 %, and 11 of the 30 cells.
  const int filled = pct * 30 / 100;
  return fmt::format("{} [{}{}] {:3d}% {} / {} {}", label, std::string(static_cast<size_t>(filled), '='),
                     std::string(static_cast<size_t>(30 - filled), ' '), pct, byteSize(done), byteSize(total), rate);
}

void progressBar::update(int64_t done, int64_t total) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  const bool finished = total > 0 && done >= total;
  if (drawn_ && done == lastDone_) return;
  // The finishing update is exempt from the interval, or the bar could stay short of 100 %.
  if (drawn_ && !finished && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDone_ = done;
  lastDraw_ = now;
  drawn_ = true;
  std::fprintf(stderr, "\r\033[2K%s", line(label_, done, total, now - start_).c_str());
  std::fflush(stderr);
}

void progressBar::clear() {
  if (!enabled_ || !drawn_) return;
  std::fputs("\r\033[2K", stderr);
  std::fflush(stderr);
  // Lets the next update draw at once, even for an unchanged count, and turns a repeated clear,
  // such as the destructor's, into a no-op.
  drawn_ = false;
}

}  // namespace vorn::cmd
