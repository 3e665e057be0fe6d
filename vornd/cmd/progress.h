// progress.h — a one-line transfer bar on standard error (bytes, percent, rate) for commands that
// move an archive or a package, drawn only when standard error is a terminal and cleared before
// the command prints its result, so standard output carries only the command's own text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vorn::cmd {

class progressBar {
 public:
  // label names the transfer ("Uploading", "Downloading"); enabled is normally stderrIsTerminal().
  progressBar(std::string label, bool enabled);
  ~progressBar();
  progressBar(const progressBar&) = delete;
  progressBar& operator=(const progressBar&) = delete;

  // update draws the bar for done of total bytes (total 0: unknown), at most every 100 ms.
  void update(int64_t done, int64_t total);
  // clear removes the bar's line; drawing starts afresh on the next update.
  void clear();

  // line is the bar's text for done of total bytes after elapsed (for tests and for update).
  [[nodiscard]] static std::string line(const std::string& label, int64_t done, int64_t total,
                                        std::chrono::steady_clock::duration elapsed);

 private:
  std::string label_;
  bool enabled_;
  bool drawn_ = false;
  int64_t lastDone_ = -1;
  std::chrono::steady_clock::time_point start_, lastDraw_;
};

// stderrIsTerminal: standard error is a terminal.
[[nodiscard]] bool stderrIsTerminal();
// byteSize gives a byte count in binary units ("512 B", "1.5 KiB", "23.4 MiB").
[[nodiscard]] std::string byteSize(int64_t n);

}  // namespace vorn::cmd
