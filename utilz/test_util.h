// test_util.h — small fixtures shared by the utilz tests (scratch folders and commands are in
// tests/support).
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/file_io.h"

namespace vorn::utilz::testing {

inline std::string ReadFile(const std::string& p) { return platform::ReadFile(p).value_or(std::string()); }

inline void WriteFile(const std::string& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

// TestData gives the path of a fixture file in utilz/testdata (VORN_SOURCE_DIR is the repo root).
inline std::string TestData(std::string_view name) {
  const char* s = std::getenv("VORN_SOURCE_DIR");
  return (s ? std::string(s) : std::string(".")) + "/utilz/testdata/" + std::string(name);
}

}  // namespace vorn::utilz::testing
