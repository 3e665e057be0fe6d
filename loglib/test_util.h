// test_util.h — helpers of the loglib tests: a sink that keeps every line, and time masking.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "loglib/async_writer.h"
#include "loglib/internal.h"
#include "loglib/logger.h"

namespace vorn::loglib::testing {

// The lines a CaptureSink received, shared with the test.
struct Captured {
  std::mutex mu;  // guards lines
  std::vector<std::string> lines;
  std::vector<Severity> levels;
  std::vector<std::string> snapshot() {
    std::scoped_lock lk(mu);
    return lines;
  }
};

class CaptureSink : public LineSink {
 public:
  explicit CaptureSink(std::shared_ptr<Captured> c) : c_(std::move(c)) {}
  vorn::Error WriteLine(Severity level, std::string_view line) override {
    std::scoped_lock lk(c_->mu);
    c_->lines.emplace_back(line);
    c_->levels.push_back(level);
    return {};
  }

 private:
  std::shared_ptr<Captured> c_;
};

inline LoggerOption captureInto(std::shared_ptr<Captured> c) {
  return optSinkForTest([c] { return std::make_unique<CaptureSink>(c); });
}

// maskTime replaces the line's time value with T.
inline std::string maskTime(const std::string& line) {
  static const std::regex re(R"(^\{"time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}")");
  return std::regex_replace(line, re, R"({"time":"T")");
}

}  // namespace vorn::loglib::testing

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vorn::loglib::testing {

// TempDir is a fresh folder removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "loglib-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    path_ = p ? p : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace vorn::loglib::testing
