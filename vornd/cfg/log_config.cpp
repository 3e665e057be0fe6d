/*
 * Fills, cleans and translates the log settings. A record usually gets its defaults and is then
 * cleaned, after which LoggerOptionsFromConfig turns it into the logger's options. Both
 * getLoggerFor and CheckLogConfig use that one translation, so a check judges the same options a
 * logger would be made from. The translation has fallbacks of its own for a record that was not
 * cleaned.
 */
#include "vornd/cfg/log_config.h"

#include "loglib/check_options.h"
#include "utilz/text.h"
#include "vornd/cfg/config_folder.h"
#include "vornd/cfg/log_check.h"

namespace vorn::cfg {

void LogConfig::setDefaults() {
  // The folder is asked for before the first field is written, which is what keeps the record
  // untouched on a failure.
  auto folder = cfg::detail::getLogFolder();
  if (!folder) return;
  to = "file";
  detail = "Info";
  cfgToStdout = LogToStdoutCfg{};
  cfgToFile = LogToFileCfg{"JSON", *folder, "10 MB", 1000, true};
  cfgToSyslog = LogToSyslogCfg{};
}

void LogConfig::sanitize() {
  // The comparison is exact, case included: "File" is not known and becomes "file".
  if (to != "stdout" && to != "stderr" && to != "file" && to != "syslog") to = "file";
  if (detail != "Trace" && detail != "Debug" && detail != "Info" && detail != "Warn" && detail != "Error")
    detail = "Info";
  // Only the chosen destination's details are cleaned; invalid values of the others stay as they
  // are.
  if (to == "file") {
    auto& f = cfgToFile;
    if (f.encoding != "W3C" && f.encoding != "JSON") f.encoding = "JSON";
    if (f.directory.empty()) {
      // Without a default folder the directory stays empty, and the translation then uses the
      // relative folder "vornd".
      if (auto folder = cfg::detail::getLogFolder()) f.directory = *folder;
    }
    if (!utilz::ParseByteSize(f.maxFileSize)) f.maxFileSize = "10 MB";
    if (f.maxFiles <= 0) f.maxFiles = 1000;
  } else if (to == "syslog") {
    // Address, tag and marker are left alone, so an empty address is still there for the logger to
    // refuse.
    if (cfgToSyslog.network != "tcp" && cfgToSyslog.network != "udp") cfgToSyslog.network = "udp";
  }
}

namespace detail {

loglib::Severity severityFromDetail(const std::string& d) {
  if (d == "Trace") return loglib::SeverityTrace;
  if (d == "Debug") return loglib::SeverityDebug;
  if (d == "Warn") return loglib::SeverityWarn;
  if (d == "Error") return loglib::SeverityError;
  return loglib::SeverityInfo;
}

int64_t maxFileSizeBytes(const std::string& text) {
  auto n = utilz::ParseByteSize(text);
  // A size above INT64_MAX also falls back to 10 MiB (10 * 1024 * 1024), as the cast below could
  // not represent it.
  if (!n || *n > static_cast<uint64_t>(INT64_MAX)) return 10485760;
  return static_cast<int64_t>(*n);
}

Result<loglib::LoggerPtr> getLoggerFor(const std::string& name, const LogConfig& c) {
  return loglib::New(name.empty() ? "vornd" : name, LoggerOptionsFromConfig(c));
}

}  // namespace detail

std::vector<loglib::LoggerOption> LoggerOptionsFromConfig(const LogConfig& c) {
  std::vector<loglib::LoggerOption> opts{loglib::OptSeverity(detail::severityFromDetail(c.detail))};
  if (c.to == "file") {
    loglib::FileOptions fo;
    fo.LogDir = c.cfgToFile.directory.empty() ? "vornd" : c.cfgToFile.directory + "/vornd";
    fo.MaxFilesToKeep = static_cast<int>(c.cfgToFile.maxFiles);
    fo.MaxSizeInBytes = detail::maxFileSizeBytes(c.cfgToFile.maxFileSize);
    fo.GzipOnRotation = c.cfgToFile.gzipOnRotation;
    fo.RotateDaily = true;
    opts.push_back(loglib::OptDestination(loglib::DstFile));
    opts.push_back(loglib::OptFileOptions(fo));
  } else if (c.to == "stdout" || c.to == "stderr") {
    opts.push_back(loglib::OptDestination(c.to == "stdout" ? loglib::DstStdout : loglib::DstStderr));
    opts.push_back(loglib::OptColorOutput(c.cfgToStdout.colorOutput));
  } else if (c.to == "syslog") {
    opts.push_back(loglib::OptDestination(loglib::DstSyslog));
    opts.push_back(loglib::OptSyslogOptions(
        {c.cfgToSyslog.network, c.cfgToSyslog.address, c.cfgToSyslog.tag, c.cfgToSyslog.marker}));
  } else {
    // An unknown destination goes to stderr in colour, whereas sanitize would have made it "file".
    opts.push_back(loglib::OptDestination(loglib::DstStderr));
    opts.push_back(loglib::OptColorOutput(true));
  }
  return opts;
}

std::optional<LogRefusal> CheckLogConfig(const LogConfig& c) {
  Error err = loglib::CheckOptions(LoggerOptionsFromConfig(c));
  if (!err) return std::nullopt;
  // The field is chosen from the destination, not read from the error. For syslog an empty network
  // is named before the address; stdout and stderr have no detail field to blame and keep the
  // plain "logCfg".
  std::string field = "logCfg";
  if (c.to == "file")
    field = "logCfg.cfgToFile.directory";
  else if (c.to == "syslog")
    field = c.cfgToSyslog.network.empty() ? "logCfg.cfgToSyslog.network" : "logCfg.cfgToSyslog.address";
  return LogRefusal{std::move(field), std::move(err)};
}

}  // namespace vorn::cfg
