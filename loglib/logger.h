// logger.h — the process-wide structured logger and its destinations.
//
// A Logger hands out LogEntry values at a severity, drops them cheaply below its threshold, and
// writes each finished entry as one JSON line to its destination: nothing, standard output,
// standard error (both in a readable console form), a rotating JSON-lines file or a syslog server.
// Each destination has one writer task of its own; a logging task waits only until that task takes
// its finished line, never for the line to be written.
//
//   auto log = loglib::New("vornd", {loglib::OptSeverity(loglib::SeverityDebug),
//                                    loglib::OptDestination(loglib::DstFile),
//                                    loglib::OptFileOptions({.LogDir = "/var/log/vorn"})});
//   (*log)->Inf().Svc("vorn-srv").Comment("Server started.").Write();
//
// Reconfigure swaps in a new destination while the logger is in use: the new one is built first,
// the old one is drained and closed, or abandoned (with a warn line counting the dropped lines on
// the new destination) when it makes no progress for 3 s.
//
// Thread safety: every operation may be called from any task at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "loglib/log_entry.h"

namespace vorn::loglib {

// Where a logger writes.
enum Destination : int {
  DstDiscard = 0,  // no output at all
  DstStdout = 1,   // console form on standard output
  DstStderr = 2,   // console form on standard error
  DstFile = 3,     // rotating JSON-lines file <LogDir>/<name>.jsonl
  DstSyslog = 4,   // one syslog message per line
};

// Settings of DstFile.
struct FileOptions {
  std::string LogDir{};                // folder of the log files; required for DstFile
  int MaxFilesToKeep = 0;              // files kept besides the current one; 0 none; negative 365
  int64_t MaxSizeInBytes = 0;          // size rotation limit; 0 off; negative 8 MiB
  int64_t MaxTotalBytes = 0;           // limit of the summed size of all log files; <= 0 no limit
  std::chrono::nanoseconds MaxAge{0};  // rotated files older than this are removed; <= 0 no limit
  bool GzipOnRotation = false;         // compress rotated files
  bool UseLocalTime = false;           // local time in lines, file names and daily rotation
  bool DebugToStderr = false;          // also copy every line in console form to standard error
  bool RotateDaily = false;            // also rotate at the first line of each calendar day
  uint32_t FileMode = 0;               // permission bits of new files (low 9 bits); 0 means 0644
  uint32_t DirMode = 0;                // permission bits of a created folder (low 9 bits); 0 means 0755
};

// Settings of DstSyslog.
struct SyslogOptions {
  std::string Network{};  // "udp", "tcp", "unix" or "unixgram" (and udp4/udp6/tcp4/tcp6); required
  std::string Address{};  // host:port, or a local socket path beginning with "/"; required
  std::string Tag{};      // program tag of every message
  std::string Marker{};   // text written directly before the JSON line
};

// The settings record that options change; opaque to callers.
struct LoggerSettings;
// An option changes one or more settings; options are applied in the order given.
using LoggerOption = std::function<void(LoggerSettings&)>;

[[nodiscard]] LoggerOption OptDestination(Destination d);
[[nodiscard]] LoggerOption OptSeverity(Severity s);
[[nodiscard]] LoggerOption OptColorOutput(bool on);
// OptFileOptions replaces all file settings at once.
[[nodiscard]] LoggerOption OptFileOptions(FileOptions o);
// OptSyslogOptions replaces all syslog settings at once.
[[nodiscard]] LoggerOption OptSyslogOptions(SyslogOptions o);

class Logger {
 public:
  virtual ~Logger() = default;

  // Close writes out what was handed over and closes the destination; later lines are dropped
  // until the next successful Reconfigure. Closing twice does nothing.
  virtual void Close() = 0;
  virtual LogEntry Dbg() = 0;
  virtual LogEntry Err() = 0;
  // Flush is Close, step for step (the service stop sequence calls it last).
  virtual void Flush() = 0;
  virtual LogEntry Inf() = 0;
  // Reconfigure applies the options to a copy of the settings, validates it and swaps in a new
  // destination. On error nothing changes and the logger goes on writing as before.
  [[nodiscard]] virtual vorn::Error Reconfigure(std::vector<LoggerOption> opts) = 0;
  // Sev gives an entry at any severity: 0 or below is never written, above 5 is written as "info".
  virtual LogEntry Sev(Severity s) = 0;
  virtual LogEntry Trc() = 0;
  virtual LogEntry Wrn() = 0;
};

using LoggerPtr = std::shared_ptr<Logger>;

// New makes a logger whose lines carry the service `name` (characters other than ASCII letters,
// digits, "-", "." and "_" removed; "log" when nothing is left). Defaults: DstStderr, SeverityInfo,
// no colour. The options are applied as by Reconfigure, whose error New returns.
[[nodiscard]] Result<LoggerPtr> New(std::string_view name, std::vector<LoggerOption> opts = {});
// NewDiscard makes a logger named "log" that writes nothing; for components given no logger.
[[nodiscard]] LoggerPtr NewDiscard();

}  // namespace vorn::loglib
