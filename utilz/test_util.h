// test_util.h — small fixtures shared by the utilz tests.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/file_io.h"

namespace vorn::utilz::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-utilz-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& p) { return platform::ReadFile(p).value_or(std::string()); }

inline void WriteFile(const std::string& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

// RunShell runs a shell command and gives its standard output; rc receives the exit status.
inline std::string RunShell(const std::string& cmd, int* rc = nullptr) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) {
    if (rc) *rc = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int status = ::pclose(f);
  if (rc) *rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

// TestData gives the path of a fixture file in utilz/testdata (VORN_SOURCE_DIR is the repo root).
inline std::string TestData(std::string_view name) {
  const char* s = std::getenv("VORN_SOURCE_DIR");
  return (s ? std::string(s) : std::string(".")) + "/utilz/testdata/" + std::string(name);
}

}  // namespace vorn::utilz::testing
