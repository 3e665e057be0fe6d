// test_logger.h — a Logger for the clients' tests that keeps every line as "<level> <fn>: <msg>".
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "zeltan/clients/clients.h"

namespace vorn::clients::testing {

class RecordingLogger final : public Logger {
 public:
  void Debug(std::string_view fn, std::string_view msg) override { add("debug", fn, msg); }
  void Error(std::string_view fn, std::string_view msg) override { add("error", fn, msg); }
  void Info(std::string_view fn, std::string_view msg) override { add("info", fn, msg); }
  void Trace(std::string_view fn, std::string_view msg) override { add("trace", fn, msg); }

  std::vector<std::string> Lines() const {
    std::scoped_lock lk(mu_);
    return lines_;
  }
  // Has: some line holds text.
  bool Has(std::string_view text) const {
    std::scoped_lock lk(mu_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::string All() const {
    std::scoped_lock lk(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }
  void Clear() {
    std::scoped_lock lk(mu_);
    lines_.clear();
  }

 private:
  void add(const char* level, std::string_view fn, std::string_view msg) {
    std::scoped_lock lk(mu_);
    lines_.push_back(std::string(level) + " " + std::string(fn) + ": " + std::string(msg));
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vorn::clients::testing
