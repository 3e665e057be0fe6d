// core.cpp — settings registry, fixed locations, the run's log, window mode, the error slot,
// fail and the carried files.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/format.h"
#include "platform/file_io.h"
#include "platform/folders.h"
#include "utilz/text.h"
#include "vorn-setup/installer/internal.h"

namespace vorn::installer {

namespace {

std::mutex settingsMu;  // guards the two maps below
// std::less<> lets find take a string_view key without building a std::string first.
std::map<std::string, bool, std::less<>> bools;
std::map<std::string, std::string, std::less<>> strings;

std::mutex logMu;  // guards runLog
// Stays null until initLogger or the first call of L() fills it.
loglib::LoggerPtr runLog;

std::shared_mutex slotMu;  // guards slotErr
vorn::Error slotErr;

// progressCallback: written only before and after a window flow, read by its task.
ProgressCallback progressCallback;

// The carried files are registered before main runs, so their table is made on first use.
struct carried {
  std::mutex mu;  // guards files and version
  std::vector<EmbeddedFile> files;
  std::string version;
};
carried& carriedFiles() {
  static carried c;
  return c;
}

class memTree final : public EmbeddedTree {
 public:
  memTree(std::string prefix, std::vector<EmbeddedFile> files) : prefix_(std::move(prefix)), files_(std::move(files)) {}
  Result<std::string_view> Open(const std::string& name) const override {
    // Names are relative to the prefix: with prefix "data/windows/", Open("a.txt") finds the path
    // "data/windows/a.txt". The view points at the registered bytes themselves, so nothing is
    // copied here.
    for (const auto& f : files_)
      if (f.Path == prefix_ + name) return std::string_view(reinterpret_cast<const char*>(f.Data), f.Size);
    return Unexpected(Errorf("open %s: file does not exist", name));
  }

 private:
  std::string prefix_;
  std::vector<EmbeddedFile> files_;
};

}  // namespace

void SetBool(std::string_view key, bool v) {
  std::scoped_lock lk(settingsMu);
  bools[std::string(key)] = v;
}
bool GetBool(std::string_view key) {
  std::scoped_lock lk(settingsMu);
  auto it = bools.find(key);
  // A key that was never set reads as false, the same as one set to false.
  return it != bools.end() && it->second;
}
void SetString(std::string_view key, std::string v) {
  std::scoped_lock lk(settingsMu);
  strings[std::string(key)] = std::move(v);
}
std::string GetString(std::string_view key) {
  std::scoped_lock lk(settingsMu);
  auto it = strings.find(key);
  return it == strings.end() ? "" : it->second;
}
void ResetSettings() {
  std::scoped_lock lk(settingsMu);
  bools.clear();
  strings.clear();
}

std::string programFolder() { return platform::ProgramFolder(); }
std::string daemonPath() { return programFolder() + "/" + kDaemonFile; }
std::string dataFolder() { return platform::DataFolder(); }
std::string eulaPath() { return dataFolder() + "/" + kEulaFile; }
std::string setupCodePath() { return dataFolder() + "/setup-code"; }

// Polls for the code every 100 ms until it appears or timing().setupCodeWait has passed, then
// returns an empty string. The deadline is tested after the read, so the file is tried at least
// once even when the wait is zero.
std::string readSetupCode() {
  const auto until = std::chrono::steady_clock::now() + timing().setupCodeWait;
  for (;;) {
    // The node writes the file whole under a temporary name and renames it, so a read sees all
    // of it or nothing.
    if (auto text = platform::ReadFile(setupCodePath())) {
      std::string code(utilz::TrimSpace(*text));
      // An empty text, or one of more than 64 bytes after trimming, is treated like a file that is
      // not there yet, and the polling goes on.
      if (!code.empty() && code.size() <= 64) return code;
    }
    if (std::chrono::steady_clock::now() >= until) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}
std::string uninstallerFolder() { return platform::UninstallerFolder(); }
std::string uninstallerPath() { return uninstallerFolder() + "/" + platform::ExecutableName("vorn-setup"); }
std::string uninstallerSigPath() { return uninstallerPath() + ".sig"; }

// Hands out a reference to the one shared record, so a change made through it holds for the later
// steps of the process.
Timing& timing() {
  static Timing t;
  return t;
}

// Joins the name and the local time: "vorn-setup" at 15:04:05 on 2 January 2006 gives
// "vorn-setup-20060102-150405".
std::string logName(const std::string& name, std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return name + "-" + buf;
}

Error initLogger(const std::string& name) {
  std::error_code ec;
  std::string tmp = std::filesystem::temp_directory_path(ec).string();
  if (ec) tmp = "/tmp";
  loglib::FileOptions fo;
  fo.LogDir = tmp;
  fo.MaxFilesToKeep = 10;
  fo.MaxSizeInBytes = 10485760;
  fo.GzipOnRotation = false;
  fo.UseLocalTime = true;
  auto lg = loglib::New(logName(name, std::chrono::system_clock::now()),
                        {loglib::OptSeverity(loglib::SeverityTrace), loglib::OptDestination(loglib::DstFile),
                         loglib::OptColorOutput(true), loglib::OptFileOptions(fo)});
  std::scoped_lock lk(logMu);
  // On failure a discarding logger is put in place, so L() stays usable for a caller that goes on,
  // and the error is still returned.
  if (!lg) {
    runLog = loglib::NewDiscard();
    return lg.error();
  }
  runLog = *lg;
  return {};
}

// Gives a usable logger even before initLogger has run: the first call then installs a discarding
// one. The lock covers both the check and the copy of the pointer, since initLogger may replace
// it.
loglib::LoggerPtr L() {
  std::scoped_lock lk(logMu);
  if (!runLog) runLog = loglib::NewDiscard();
  return runLog;
}

void flushLog() { L()->Flush(); }

// A set progress callback is what makes this a window run; fail and copyFileWithProgress choose
// their behaviour by it.
bool windowMode() { return static_cast<bool>(progressCallback); }

void report(const std::string& message, float fraction) {
  if (progressCallback) progressCallback(message, fraction);
}

void SetProgressCallback(ProgressCallback cb) { progressCallback = std::move(cb); }

// The slot holds one error: a later one replaces the earlier, and an empty one clears it.
void SetInstallationError(vorn::Error err) {
  std::unique_lock lk(slotMu);
  slotErr = std::move(err);
}
vorn::Error GetInstallationError() {
  std::shared_lock lk(slotMu);
  return slotErr;
}
void ClearInstallationError() { SetInstallationError({}); }
bool HasInstallationError() {
  std::shared_lock lk(slotMu);
  return static_cast<bool>(slotErr);
}

// Ends a console run with exit code 1, but returns in window mode, so callers must still leave
// their own step after calling it. The log is flushed first because _Exit runs no destructors, and
// a flow's flushOnExit would not get its turn.
void fail(vorn::Error err) {
  flushLog();
  if (!err) err = vorn::Error::New("an unexpected error occurred");
  if (windowMode()) {
    // Stored before the report, so the error is already in the slot when the callback runs.
    SetInstallationError(err);
    report(err.Message(), 0);
    return;
  }
  // _Exit does not flush the stdio buffers, so output still waiting there would be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

void SetEmbeddedFiles(std::vector<EmbeddedFile> files, std::string version) {
  auto& c = carriedFiles();
  std::scoped_lock lk(c.mu);
  c.files = std::move(files);
  c.version = std::move(version);
}

std::string PackagedVersion() {
  auto& c = carriedFiles();
  std::scoped_lock lk(c.mu);
  return c.version;
}

// Selects the files under dir and copies their table entries into a tree of its own, which
// therefore needs no lock later. The slash added to dir keeps a sibling such as "data/windows-old"
// out of "data/windows". A folder without files is reported as missing.
Result<std::shared_ptr<EmbeddedTree>> openEmbeddedSubTree(const std::string& dir) {
  auto& c = carriedFiles();
  std::scoped_lock lk(c.mu);
  std::string prefix = dir + "/";
  std::vector<EmbeddedFile> in;
  for (const auto& f : c.files)
    if (f.Path.rfind(prefix, 0) == 0) in.push_back(f);
  if (in.empty()) return Unexpected(Errorf("open %s: file does not exist", dir));
  return std::shared_ptr<EmbeddedTree>(std::make_shared<memTree>(prefix, std::move(in)));
}

}  // namespace vorn::installer
