// test_support.h — temporary folders and a recording logger for the database's tests.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "orvel/log.h"

namespace vorn::orvel::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvel-test-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    path_ = p ? p : tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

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

}  // namespace vorn::orvel::testing
