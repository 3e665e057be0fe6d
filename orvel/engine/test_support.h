// test_support.h — a recording logger for the database's tests (their scratch folders are
// testsupport::TempDir, tests/support/temp_dir.h).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "orvel/log.h"

namespace vorn::orvel::testutil {

class RecordingSink final : public LogSink {
 public:
  bool Enabled(LogLevel) const override { return true; }
  void Write(const LogLine& line) override {
    std::lock_guard lk(mu_);
    lines_.push_back(line);
  }
  std::vector<LogLine> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool has(std::string_view fn, std::string_view tag) const {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_)
      if (l.fn == fn && l.tag == tag) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LogLine> lines_;
};

}  // namespace vorn::orvel::testutil
