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
#include "platform/file_io.h"
#include "tests/servers/peers.h"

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

inline std::string readFile(const std::string& path) { return platform::ReadFile(path).value_or(std::string()); }

}  // namespace vorn::loglib::testing

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace vorn::loglib::testing {

// Child is a helper process the test started (a listener); its standard output is collected line
// by line, and it is ended when the Child goes away.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    // The argument list is built before the fork: the child of a process with other threads may
    // not allocate (another thread can hold the allocator's lock at the fork, and the child would
    // wait on it for ever instead of starting the helper).
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
    reader_ = std::thread([this] {
      std::string buf;
      char chunk[65536];
      for (;;) {
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t pos;
        while ((pos = buf.find('\n')) != std::string::npos) {
          {
            std::scoped_lock lk(mu_);
            lines_.push_back(buf.substr(0, pos));
          }
          cv_.notify_all();
          buf.erase(0, pos + 1);
        }
      }
    });
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  // waitLines waits until at least n lines starting with prefix arrived; gives all such lines.
  std::vector<std::string> waitLines(const std::string& prefix, size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    std::vector<std::string> out;
    cv_.wait_for(lk, timeout, [&] {
      out.clear();
      for (auto& l : lines_)
        if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
      return out.size() >= n;
    });
    return out;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;  // guards lines_
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// requireTool fails the test when a tool is missing, and skips it when the developer opted out
// with VORN_SKIP_PEERS=1.
#define LOGLIB_REQUIRE_TOOL(path)                                                       \
  do {                                                                                  \
    if (::access((path), X_OK) != 0) {                                                  \
      if (::vorn::testservers::PeersRequired()) FAIL() << (path) << " is missing";      \
      GTEST_SKIP() << (path) << " is not installed (scripts/install-deps installs it)"; \
    }                                                                                   \
  } while (0)

inline std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace vorn::loglib::testing
