// log_config.h — the log settings of the settings document and their translation into the
// process-wide logger's options.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "loglib/logger.h"
#include "utilz/json.h"

namespace vorn::cfg {

struct LogToStdoutCfg {
  bool colorOutput = false;
  static auto JsonFields() { return utilz::Fields(utilz::Field("colorOutput", &LogToStdoutCfg::colorOutput)); }
};

struct LogToFileCfg {
  std::string encoding;     // "W3C" or "JSON"; lines are always JSON
  std::string directory;    // folder that holds the "vornd" log folder
  std::string maxFileSize;  // human byte size ("10 MB")
  int64_t maxFiles = 0;
  bool gzipOnRotation = false;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("encoding", &LogToFileCfg::encoding), Field("directory", &LogToFileCfg::directory),
                         Field("maxFileSize", &LogToFileCfg::maxFileSize), Field("maxFiles", &LogToFileCfg::maxFiles),
                         Field("gzipOnRotation", &LogToFileCfg::gzipOnRotation));
  }
};

struct LogToSyslogCfg {
  std::string network;
  std::string address;
  std::string tag;
  std::string marker;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("network", &LogToSyslogCfg::network), Field("address", &LogToSyslogCfg::address),
                         Field("tag", &LogToSyslogCfg::tag), Field("marker", &LogToSyslogCfg::marker));
  }
};

struct LogConfig {
  std::string to;      // "stdout", "stderr", "file", "syslog"
  std::string detail;  // "Trace", "Debug", "Info", "Warn", "Error"
  LogToStdoutCfg cfgToStdout;
  LogToFileCfg cfgToFile;
  LogToSyslogCfg cfgToSyslog;

  // setDefaults fills every default; the record stays untouched when the default log folder
  // cannot be made.
  void setDefaults();
  // sanitize replaces invalid values: to, detail, then the chosen destination's details.
  void sanitize();

  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("to", &LogConfig::to), Field("detail", &LogConfig::detail),
                         Field("cfgToStdout", &LogConfig::cfgToStdout), Field("cfgToFile", &LogConfig::cfgToFile),
                         Field("cfgToSyslog", &LogConfig::cfgToSyslog));
  }
};

// LoggerOptionsFromConfig gives severity, destination and one destination option, from the
// record as it is (not cleaned first).
[[nodiscard]] std::vector<loglib::LoggerOption> LoggerOptionsFromConfig(const LogConfig& c);

namespace detail {
// severityFromDetail maps "Trace" … "Error" to the logger's severities; anything else is Info.
[[nodiscard]] loglib::Severity severityFromDetail(const std::string& detail);
// maxFileSizeBytes reads maxFileSize, 10485760 when it does not parse.
[[nodiscard]] int64_t maxFileSizeBytes(const std::string& text);
// getLoggerFor makes a logger named `name` ("vornd" when empty) from the settings.
[[nodiscard]] Result<loglib::LoggerPtr> getLoggerFor(const std::string& name, const LogConfig& c);
}  // namespace detail

}  // namespace vorn::cfg
