// control_test.cpp — the pure parts of the service control: the program path to register and
// the names of the states. The operations themselves run against the service manager stand-in
// in vornd/cmd/svc_test.cpp, through the commands.
#include "vornd/service/control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vorn::service {
namespace {

namespace fs = std::filesystem;

// Every row goes in through setProgramPath and comes out of exePath. The process id in the folder
// name keeps test processes that run at once out of each other's files.
TEST(Control, ExePathTable) {
  const fs::path dir = fs::temp_directory_path() / ("exepath-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "folder");
  fs::create_directories(dir / "direxe.exe");
  fs::create_directories(dir / "both");
  std::ofstream(dir / "both.exe") << "x";
  std::ofstream(dir / "vornd") << "x";
  std::ofstream(dir / "other.exe") << "x";
  const std::string d = dir.string();
  struct Row {
    const char* name;
    std::string arg, want, wantErr;
  };
  // The ".exe" fallback is tried for a missing file and for a folder alike: "both" is a folder but
  // yields both.exe, while "folder" has no folder.exe beside it and keeps its own error. A
  // fallback that is itself a folder is reported under its ".exe" path.
  const std::vector<Row> rows = {
      {"an existing file", d + "/vornd", d + "/vornd", ""},
      {"a folder", d + "/folder", "", d + "/folder is a directory"},
      {"no extension, the .exe beside it", d + "/other", d + "/other.exe", ""},
      {"a folder without extension, the .exe beside it", d + "/both", d + "/both.exe", ""},
      {"no extension, the .exe is a folder", d + "/direxe", "", d + "/direxe.exe is a directory"},
      {"nothing there: the first error", d + "/missing", "", "stat " + d + "/missing: no such file or directory"},
      {"with an extension nothing else is tried", d + "/missing.bin", "",
       "stat " + d + "/missing.bin: no such file or directory"},
      {"a relative path is made absolute", "exepath-" + std::to_string(::getpid()) + "/./vornd", d + "/vornd", ""},
  };
  // The relative row starts with the test folder's name, so it resolves only from the temporary
  // directory; the old working directory is kept to be restored after the loop.
  const fs::path cwd = fs::current_path();
  fs::current_path(fs::temp_directory_path());
  for (const auto& r : rows) {
    setProgramPath(r.arg);
    auto got = exePath();
    if (r.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << r.name << ": " << got.error().Message();
      EXPECT_EQ(*got, r.want) << r.name;
    } else {
      ASSERT_FALSE(got.has_value()) << r.name;
      EXPECT_EQ(got.error().Message(), r.wantErr) << r.name;
    }
  }
  fs::current_path(cwd);
  // The program path is process-wide state, so it is cleared for tests that run later.
  setProgramPath("");
  fs::remove_all(dir);
}

TEST(Control, StateCodesAndNames) {
  const std::vector<std::pair<uint32_t, std::string>> rows = {
      {0, "unknown"}, {1, "stopped"},          {2, "start pending"}, {3, "stop pending"},
      {4, "running"}, {5, "continue pending"}, {6, "pause pending"}, {7, "paused"},
      {8, "unknown"}, {9, "non-existent"},     {42, "unknown"},
  };
  for (const auto& [code, name] : rows) {
    EXPECT_EQ(serviceStatusToString(code), name) << code;
    // Codes 8 and 42 have no name of their own and both collapse to 0, while 9 keeps its value.
    EXPECT_EQ(serviceStatusToInt(code), name == "unknown" ? 0u : code) << code;
  }
}

}  // namespace
}  // namespace vorn::service
