#include "loglib/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <shared_mutex>
#include <vector>

#include "base/format.h"
#include "loglib/check_options.h"
#include "loglib/console_sink.h"
#include "loglib/file_sink.h"
#include "loglib/internal.h"
#include "loglib/line_format.h"
#include "loglib/syslog_sink.h"

namespace vorn::loglib {

// The settings a logger is configured with; options change a copy of them.
struct LoggerSettings {
  std::string logName;
  Severity severity = SeverityInfo;
  Destination dest = DstStderr;
  bool colorOutput = false;
  FileOptions file;
  SyslogOptions syslog;
  std::function<std::unique_ptr<LineSink>()> sinkFactory;  // tests: replaces the destination's sink
};

LoggerOption optSinkForTest(std::function<std::unique_ptr<LineSink>()> factory) {
  return [f = std::move(factory)](LoggerSettings& s) { s.sinkFactory = f; };
}

LoggerOption OptDestination(Destination d) {
  return [d](LoggerSettings& s) { s.dest = d; };
}
LoggerOption OptSeverity(Severity sev) {
  return [sev](LoggerSettings& s) { s.severity = sev; };
}
LoggerOption OptColorOutput(bool on) {
  return [on](LoggerSettings& s) { s.colorOutput = on; };
}
LoggerOption OptFileOptions(FileOptions o) {
  return [o = std::move(o)](LoggerSettings& s) { s.file = o; };
}
LoggerOption OptSyslogOptions(SyslogOptions o) {
  return [o = std::move(o)](LoggerSettings& s) { s.syslog = o; };
}

namespace {

constexpr std::chrono::seconds kStallLimit{3};
// The lines a destination queues for its writer task: a task that logs waits only when that many
// (or kMaxQueuedBytes) are waiting, so many tasks logging at once do not wait on one another.
constexpr size_t kLineQueue = 1024;

std::string sanitizeSoftwareName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')
      out.push_back(c);
  }
  if (out.empty()) out = "log";
  return out;
}

// validateOpts checks a settings copy and fills in the defaults of negative file settings.
vorn::Error validateOpts(LoggerSettings& s) {
  if (s.severity == SeverityNone)
    return vorn::Error::New("severity level must be set, and cannot be set to SeverityNone");
  if (s.severity < SeverityTrace || s.severity > SeverityError)
    return vorn::Error::New("severity level must be set to one of the predefined values");
  if (s.dest < DstDiscard || s.dest > DstSyslog)
    return vorn::Errorf("unknown log destination %d", static_cast<int>(s.dest));
  if (s.dest == DstFile) {
    if (s.file.LogDir.empty()) return vorn::Error::New("log directory must be set when logging to file");
    if (s.file.MaxFilesToKeep < 0) s.file.MaxFilesToKeep = 365;
    if (s.file.MaxSizeInBytes < 0) s.file.MaxSizeInBytes = 8388608;
  }
  if (s.dest == DstSyslog) {
    if (s.syslog.Network.empty()) return vorn::Error::New("network must be set when logging to syslog");
    if (s.syslog.Address.empty()) return vorn::Error::New("address must be set when logging to syslog");
  }
  return {};
}

// mkdirAll creates a folder and its missing parents with the given permission bits; the folders
// it made are appended to made when it is given.
vorn::Error mkdirAll(const std::string& dir, mode_t mode, std::vector<std::string>* made = nullptr) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return vorn::Errorf("mkdir %s: not a directory", dir);
  }
  auto slash = dir.find_last_of('/', dir.size() > 1 ? dir.size() - 2 : 0);
  if (slash != std::string::npos && slash > 0) {
    if (auto err = mkdirAll(dir.substr(0, slash), mode, made)) return err;
  }
  if (::mkdir(dir.c_str(), mode) == 0) {
    if (made) made->push_back(dir);
    return {};
  }
  if (errno != EEXIST) return vorn::Errorf("mkdir %s: %s", dir, std::strerror(errno));
  return {};
}

// checkMkdirAll answers what mkdirAll would answer for the folder by making it, then removes the
// levels it made, deepest first, so the check leaves nothing behind. Only making the folder tells:
// access() grants root what mkdir then refuses (a folder under /proc, a read-only mount).
vorn::Error checkMkdirAll(const std::string& dir, mode_t mode) {
  std::vector<std::string> made;
  vorn::Error err = mkdirAll(dir, mode, &made);
  for (auto it = made.rbegin(); it != made.rend(); ++it) (void)::rmdir(it->c_str());
  return err;
}

class logger;

}  // namespace

int64_t dailyRotateKey(bool local) {
  time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  if (local)
    localtime_r(&now, &tm);
  else
    gmtime_r(&now, &tm);
  return static_cast<int64_t>(tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

namespace {

class logger final : public Logger, public std::enable_shared_from_this<logger> {
 public:
  explicit logger(std::string name) {
    s_.logName = std::move(name);
    daily_ = std::make_shared<DailyRotation>();
  }

  void Close() override { closeOrFlush(); }
  void Flush() override { closeOrFlush(); }
  LogEntry Trc() override { return Sev(SeverityTrace); }
  LogEntry Dbg() override { return Sev(SeverityDebug); }
  LogEntry Inf() override { return Sev(SeverityInfo); }
  LogEntry Wrn() override { return Sev(SeverityWarn); }
  LogEntry Err() override { return Sev(SeverityError); }

  LogEntry Sev(Severity sev) override {
    // The threshold is mirrored in an atomic so that an entry below it costs one load, no lock.
    if (sev < threshold_.load(std::memory_order_relaxed) || sev <= SeverityNone) return LogEntry();
    std::shared_lock lk(mu_);
    if (!plog_ || sev < plog_->threshold) return LogEntry();
    auto* st = detail::acquireEntryState();
    st->level = sev;
    st->writer = plog_;
    st->rotateDaily = s_.file.RotateDaily;
    st->useLocalTime = s_.file.UseLocalTime;
    if (st->rotateDaily) {
      st->daily = daily_;
      st->fileWriter = daily_->fileWriterRef.load();
    }
    auto& b = st->buf;
    b.append("{\"time\":\"");
    appendLineTime(b, std::chrono::system_clock::now(), plog_->localTime);
    b.append("\",\"level\":\"");
    b.append(levelWord(sev));
    b.append("\",\"service\":");
    appendJSONString(b, s_.logName);
    return LoggerAccess::make(st);
  }

  vorn::Error Reconfigure(std::vector<LoggerOption> opts) override {
    std::unique_lock lk(mu_);
    LoggerSettings next = s_;
    for (auto& o : opts)
      if (o) o(next);
    if (auto err = validateOpts(next)) return err;

    // Flush the old destination first, watching for a stall.
    std::shared_ptr<AsyncWriter> old = plog_ ? plog_->aw : nullptr;
    bool flushed = true;
    if (old) flushed = old->flushUnlessStalled(kStallLimit);

    bool local = next.file.UseLocalTime;
    int64_t currentDay = 0;
    std::shared_ptr<FileSink> fileRef;
    std::unique_ptr<LineSink> sink;
    switch (next.dest) {
      case DstFile: {
        const auto& f = next.file;
        std::string path = (std::filesystem::path(f.LogDir) / (next.logName + ".jsonl")).string();
        mode_t dirMode = f.DirMode ? (f.DirMode & 0777) : 0755;
        if (auto err = mkdirAll(f.LogDir, dirMode))
          return vorn::Errorf("loglib: create log directory %s: %w", f.LogDir, err);
        FileSinkConfig cfg;
        cfg.path = path;
        cfg.fileMode = f.FileMode ? (f.FileMode & 0777) : 0644;
        cfg.maxSize = f.MaxSizeInBytes;
        cfg.localTime = f.UseLocalTime;
        std::weak_ptr<logger> self = weak_from_this();
        cfg.cleanup = [self](const std::string& link, const std::vector<std::string>& candidates) {
          if (auto l = self.lock()) l->fileCleaner(link, candidates);
        };
        auto fs = std::make_shared<FileSink>(std::move(cfg));
        if (f.RotateDaily) {
          fileRef = fs;
          currentDay = dailyRotateKey(f.UseLocalTime);
        }
        sink = std::make_unique<FileLineSink>(fs);
        if (f.DebugToStderr)
          sink = std::make_unique<TeeSink>(
              std::move(sink),
              std::make_unique<ConsoleSink>(std::make_unique<borrowedWriter>(STDERR_FILENO), next.colorOutput));
        break;
      }
      case DstStdout:
        sink = std::make_unique<ConsoleSink>(std::make_unique<borrowedWriter>(STDOUT_FILENO), next.colorOutput);
        break;
      case DstStderr:
        sink = std::make_unique<ConsoleSink>(std::make_unique<borrowedWriter>(STDERR_FILENO), next.colorOutput);
        break;
      case DstSyslog:
        sink = newSyslogWriter(next.syslog.Network, next.syslog.Address, next.syslog.Tag, next.syslog.Marker);
        break;
      default:
        sink = std::make_unique<ConsoleSink>(nullptr, next.colorOutput);
        break;
    }
    if (next.sinkFactory) sink = next.sinkFactory();
    auto lw = std::make_shared<LineWriter>();
    lw->threshold = next.severity;
    lw->localTime = local;
    lw->aw = std::make_shared<AsyncWriter>(std::move(sink), kLineQueue);

    s_ = std::move(next);
    plog_ = lw;
    daily_->currentDay.store(currentDay);
    daily_->fileWriterRef.store(fileRef);
    closed_ = false;
    threshold_.store(s_.severity, std::memory_order_relaxed);

    // Retire the old destination; report lines it had to drop on the new one.
    if (old) {
      uint64_t dropped = old->closeWatched(kStallLimit, flushed);
      // Written to the new line writer directly, since entries wait while mu_ is held.
      if (dropped > 0) writeDropped(lw, dropped);
    }
    return {};
  }

  std::shared_ptr<DailyRotation> daily() const { return daily_; }

  // The clean-up step of the file sink, with the logger's current retention settings.
  void fileCleaner(const std::string& link, const std::vector<std::string>& candidates) {
    RetentionSettings rs;
    {
      std::shared_lock lk(mu_);
      rs.logDir = s_.file.LogDir;
      rs.maxFilesToKeep = s_.file.MaxFilesToKeep;
      rs.maxTotalBytes = s_.file.MaxTotalBytes;
      rs.maxAge = s_.file.MaxAge;
      rs.gzip = s_.file.GzipOnRotation;
      rs.localTime = s_.file.UseLocalTime;
    }
    runCleanup(rs, link, candidates, std::chrono::system_clock::now());
  }

 private:
  void writeDropped(const std::shared_ptr<LineWriter>& lw, uint64_t dropped) {
    if (SeverityWarn < lw->threshold) return;
    std::string b;
    b.append("{\"time\":\"");
    appendLineTime(b, std::chrono::system_clock::now(), lw->localTime);
    b.append("\",\"level\":\"warn\",\"service\":");
    appendJSONString(b, s_.logName);
    b.append(",\"subsystem\":\"loglib\",\"droppedLines\":");
    b.append(std::to_string(dropped));
    b.append(
        ",\"comment\":\"the previous log destination stopped accepting lines and was abandoned with lines still "
        "queued; those lines were dropped\"}\n");
    IgnoreError(lw->aw->WriteEntry(SeverityWarn, b), "a line that cannot be written has no log left to go to");
  }

  void closeOrFlush() {
    std::unique_lock lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (plog_ && plog_->aw) (void)plog_->aw->retire(kStallLimit);
  }

  // mu_: read side for handing out entries and for the clean-up's settings copy; write side for
  // Reconfigure, Close and Flush, held for their whole run.
  std::shared_mutex mu_;
  LoggerSettings s_;
  std::shared_ptr<LineWriter> plog_;
  bool closed_ = false;
  std::atomic<int> threshold_{SeverityInfo};
  std::shared_ptr<DailyRotation> daily_;
};

}  // namespace

std::shared_ptr<DailyRotation> dailyRotationOf(const std::shared_ptr<Logger>& l) {
  auto* impl = dynamic_cast<logger*>(l.get());
  return impl ? impl->daily() : nullptr;
}

Result<LoggerPtr> New(std::string_view name, std::vector<LoggerOption> opts) {
  auto l = std::make_shared<logger>(sanitizeSoftwareName(name));
  if (auto err = l->Reconfigure(std::move(opts))) return Unexpected(err);
  return LoggerPtr(l);
}

vorn::Error CheckOptions(std::vector<LoggerOption> opts) {
  LoggerSettings s;
  for (auto& o : opts)
    if (o) o(s);
  if (auto err = validateOpts(s)) return err;
  if (s.dest == DstFile) {
    const mode_t dirMode = s.file.DirMode ? static_cast<mode_t>(s.file.DirMode & 0777) : 0755;
    if (auto err = checkMkdirAll(s.file.LogDir, dirMode))
      return vorn::Errorf("loglib: create log directory %s: %w", s.file.LogDir, err);
  }
  return {};
}

LoggerPtr NewDiscard() {
  auto l = New("log", {OptDestination(DstDiscard)});
  return *l;
}

}  // namespace vorn::loglib
