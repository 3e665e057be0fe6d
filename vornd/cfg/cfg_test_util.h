// cfg_test_util.h — a configuration folder in a temporary folder for the package's tests.
//
// TestFolder points VORN_CONFIG_DIR at a fresh folder and VORN_STANDIN_ROOT at another, so the
// default folders (the machine's data folder and its "log" folder) are also taken inside the
// temporary tree and no test writes outside it. It restores both variables when it ends.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "orvel/database.h"
#include "platform/file_io.h"
#include "tests/support/temp_dir.h"
#include "utilz/json.h"
#include "vornd/cfg/config_folder.h"
#include "vornd/cfg/state.h"

namespace vorn::cfg::testutil {

// jsonText: the value's compact JSON text.
inline std::string jsonText(const auto& v) { return *utilz::EncodeJSON(v); }

class TestFolder {
 public:
  TestFolder() {
    saveEnv("VORN_CONFIG_DIR", oldConfig_, hadConfig_);
    saveEnv("VORN_STANDIN_ROOT", oldRoot_, hadRoot_);
    ::setenv("VORN_CONFIG_DIR", config().c_str(), 1);
    ::setenv("VORN_STANDIN_ROOT", standin().c_str(), 1);
  }
  ~TestFolder() {
    restoreEnv("VORN_CONFIG_DIR", oldConfig_, hadConfig_);
    restoreEnv("VORN_STANDIN_ROOT", oldRoot_, hadRoot_);
  }
  std::string root() const { return root_.path(); }
  std::string config() const { return root_.path() + "/config"; }
  std::string standin() const { return root_.path() + "/standin"; }

 private:
  static void saveEnv(const char* name, std::string& value, bool& had) {
    const char* v = std::getenv(name);
    had = v != nullptr;
    value = v ? v : "";
  }
  static void restoreEnv(const char* name, const std::string& value, bool had) {
    if (had)
      ::setenv(name, value.c_str(), 1);
    else
      ::unsetenv(name);
  }
  testsupport::TempDir root_{"cfg-test"};
  std::string oldConfig_, oldRoot_;
  bool hadConfig_ = false, hadRoot_ = false;
};

inline std::string readFile(const std::string& path) { return platform::ReadFile(path).value_or(std::string()); }

inline unsigned fileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// withEntropy stores an entropy text in the package state (and clears it at the end).
class WithEntropy {
 public:
  explicit WithEntropy(std::string text) {
    detail::state().entropy.store(std::make_shared<const std::string>(std::move(text)));
  }
  ~WithEntropy() { detail::state().entropy.store(nullptr); }
};

// OpenedMain is a temporary configuration folder with its entropy loaded and the main database
// open in the package state, as the maintenance open leaves it, without the settings.
class OpenedMain {
 public:
  OpenedMain() {
    auto folder = GetConfigFolder();
    EXPECT_TRUE(folder.has_value());
    EXPECT_FALSE(detail::ensureEntropy(*folder));
    auto db = orvel::OpenOrCreate(*folder + "/db", std::string(MainDBName), {orvel::WithLogger(loglib::NewDiscard())});
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Message());
    if (db) detail::state().mainDB = *db;
  }
  ~OpenedMain() {
    if (auto db = detail::state().mainDB)
      IgnoreError(db->Close(Context()), "the test is over; a close failure is seen by the next test's open");
    detail::state().mainDB = nullptr;
    detail::state().entropy.store(nullptr);
    detail::state().settings.store(nullptr);
  }
  TestFolder folder;
};

}  // namespace vorn::cfg::testutil
