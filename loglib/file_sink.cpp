#include "loglib/file_sink.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/task_group.h"
#include "platform/file_io.h"
#include "platform/sys_error.h"

namespace vorn::loglib {

namespace {

// ---- background tasks (link updates, clean-ups, compressions) ----

// The tasks run on threads of one group for the process: a task's thread is joined when the
// next one starts, and waitBackgroundIdle waits for the group to be idle. The group is never
// destroyed, so a task still running at the process's exit is not waited for.
TaskGroup& bgTasks() {
  static auto* g = new TaskGroup;
  return *g;
}

template <class F>
void runInBackground(F f) {
  bgTasks().Go(std::function<void()>(std::move(f)));
}

// Paths being compressed right now: one file is never compressed by two tasks at once.
std::mutex& gzMutex() {
  static std::mutex* m = new std::mutex;  // guards gzBusy
  return *m;
}
std::set<std::string>& gzBusy() {
  static auto* s = new std::set<std::string>;
  return *s;
}

std::string dirOf(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string baseOf(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

bool endsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char a = s[s.size() - suffix.size() + i], b = suffix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

vorn::Error errnoError(std::string_view op, const std::string& path, int e) {
  return vorn::Errorf("%s %s: %s", op, path, std::strerror(e));
}

vorn::Error mkdirParents(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  std::string parent = dirOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto err = mkdirParents(parent)) return err;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return errnoError("mkdir", dir, errno);
  return {};
}

// The time stamp of a log file name: the first run "YYYY-MM-DDTHH-MM-SS", given back as
// "YYYY-MM-DD HH:MM:SS" with its broken-down fields; false when the name has none.
bool nameStamp(std::string_view name, std::string& key, std::tm& tm) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (size_t i = 0; i + 19 <= name.size(); ++i) {
    std::string_view c = name.substr(i, 19);
    bool ok = true;
    for (size_t k = 0; k < 19 && ok; ++k) {
      char ch = c[k];
      if (k == 4 || k == 7 || k == 13 || k == 16)
        ok = ch == '-';
      else if (k == 10)
        ok = ch == 'T';
      else
        ok = digit(ch);
    }
    if (!ok) continue;
    key.assign(c.substr(0, 10));
    key.push_back(' ');
    key.append(c.substr(11, 2));
    key.push_back(':');
    key.append(c.substr(14, 2));
    key.push_back(':');
    key.append(c.substr(17, 2));
    auto num = [&](size_t at, size_t n) {
      int v = 0;
      for (size_t k = 0; k < n; ++k) v = v * 10 + (c[at + k] - '0');
      return v;
    };
    tm = std::tm{};
    tm.tm_year = num(0, 4) - 1900;
    tm.tm_mon = num(5, 2) - 1;
    tm.tm_mday = num(8, 2);
    tm.tm_hour = num(11, 2);
    tm.tm_min = num(14, 2);
    tm.tm_sec = num(17, 2);
    tm.tm_isdst = -1;
    return true;
  }
  return false;
}

// isEmptyLogFile: true when not a single byte could be read (for ".gz" names: of the compressed
// content, or when the gzip header cannot be read). A file that cannot be opened is not empty.
bool isEmptyLogFile(const std::string& path, bool& opened) {
  opened = false;
  char buf[4096];
  if (endsWithNoCase(path, ".gz")) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    opened = true;
    gzFile gz = gzdopen(fd.get(), "rb");
    if (!gz) return true;
    (void)fd.release();  // gzclose closes it
    int n = gzread(gz, buf, sizeof buf);
    bool direct = gzdirect(gz) == 1;  // not gzip data at all
    gzclose(gz);
    return n <= 0 || direct;
  }
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  opened = true;
  ssize_t n;
  do n = ::read(fd.get(), buf, 1);
  while (n < 0 && errno == EINTR);
  return n <= 0;
}

}  // namespace

void waitBackgroundIdle() { bgTasks().Wait(); }

// ---- the sink ----

FileSink::FileSink(FileSinkConfig cfg) : cfg_(std::move(cfg)) {
  dir_ = dirOf(cfg_.path);
  base_ = baseOf(cfg_.path);
  if (base_.size() > 6 && base_.ends_with(".jsonl")) base_.resize(base_.size() - 6);
  link_ = std::make_shared<LinkState>();
}

FileSink::~FileSink() = default;

std::string FileSink::fileNameFor(std::chrono::system_clock::time_point t) const {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (cfg_.localTime)
    localtime_r(&secs, &tm);
  else
    gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
  return base_ + "." + stamp + ".jsonl";
}

vorn::Error FileSink::openCurrentTime(platform::UniqueFd& fd, std::string& name) {
  name = fileNameFor(cfg_.clock ? cfg_.clock() : std::chrono::system_clock::now());
  std::string path = dir_ + "/" + name;
  for (int attempt = 0; attempt < 2; ++attempt) {
    fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(cfg_.fileMode)));
    if (fd) return {};
    int e = errno;
    if (e != ENOENT || attempt == 1) return errnoError("open", path, e);
    if (auto err = mkdirParents(dir_)) return err;
  }
  return {};
}

// Points the link at the sink's current file. Link updates of one sink are serialised and always
// use the latest file name, so a late update never points the link back at an older file.
void FileSink::updateLink(const std::shared_ptr<LinkState>& ls, const std::string& dir, const std::string& link) {
  MutexLock lk(ls->mu);
  std::string target = ls->target;
  if (target.empty()) return;
  // Made under a temporary name and moved over the link, so readers always find one.
  std::string tmp = link + ".tmplink";
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return;
  if (::rename(tmp.c_str(), link.c_str()) != 0) ::unlink(tmp.c_str());
  (void)dir;
}

vorn::Error FileSink::rotateLocked() {
  platform::UniqueFd fd;
  std::string name;
  if (auto err = openCurrentTime(fd, name)) return err;
  fd_ = std::move(fd);
  size_ = 0;
  curName_ = name;
  rotations_.fetch_add(1);
  {
    MutexLock lk(link_->mu);
    link_->target = name;
  }
  // The link, the listing and the clean-up run in the background, outside the sink's lock.
  auto ls = link_;
  std::string dir = dir_, link = cfg_.path, base = base_;
  CleanupFunc cleanup = cfg_.cleanup;
  runInBackground([ls, dir, link, base, cleanup] {
    updateLink(ls, dir, link);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    struct Cand {
      std::string name;
      struct timespec mtime;
    };
    std::vector<Cand> cands;
    std::string prefix = base + ".";
    std::string linkName = base + ".jsonl", errorName = base + ".error.jsonl";
    while (auto* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (!n.starts_with(prefix)) continue;
      if (!(n.ends_with(".jsonl") || n.ends_with(".jsonl.gz"))) continue;
      if (n == linkName || n == errorName) continue;
      struct stat st {};
      std::string p = dir + "/" + std::string(n);
      if (::lstat(p.c_str(), &st) != 0) continue;
      cands.push_back({std::string(n), st.st_mtim});
    }
    ::closedir(d);
    std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& b) {
      if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec < b.mtime.tv_sec;
      return a.mtime.tv_nsec < b.mtime.tv_nsec;
    });
    std::vector<std::string> names;
    names.reserve(cands.size());
    for (auto& c : cands) names.push_back(std::move(c.name));
    if (cleanup) cleanup(link, names);
  });
  return {};
}

vorn::Error FileSink::Write(std::string_view data) {
  MutexLock lk(mu_);
  return writeLocked(data);
}

vorn::Error FileSink::WriteLines(std::string_view bytes, std::span<const LineRef> lines) {
  MutexLock lk(mu_);
  vorn::Error last;
  size_t from = 0, upto = 0;
  int64_t grown = size_;
  for (const LineRef& l : lines) {
    upto += l.size;
    grown += static_cast<int64_t>(l.size);
    if (cfg_.maxSize > 0 && grown > cfg_.maxSize) {
      last = writeLocked(bytes.substr(from, upto - from));
      from = upto;
      grown = size_;
    }
  }
  if (upto > from) last = writeLocked(bytes.substr(from, upto - from));
  return last;
}

vorn::Error FileSink::writeLocked(std::string_view data) {
  if (!fd_) {
    // First write: the folder, the file of this second, then a rotation (which runs the first
    // clean-up) and the link.
    if (auto err = mkdirParents(dir_)) return err;
    platform::UniqueFd fd;
    std::string name;
    if (auto err = openCurrentTime(fd, name)) return err;
    fd_ = std::move(fd);
    curName_ = name;
    if (auto err = rotateLocked()) return err;
    updateLink(link_, dir_, cfg_.path);
  }
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      size_ += static_cast<int64_t>(done);
      return errnoError("write", dir_ + "/" + curName_, e);
    }
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(done);
  if (cfg_.maxSize > 0 && size_ > cfg_.maxSize) return rotateLocked();
  return {};
}

vorn::Error FileSink::RotateNow() {
  MutexLock lk(mu_);
  return rotateLocked();
}

vorn::Error FileSink::Close() {
  MutexLock lk(mu_);
  if (int e = fd_.Close(); e != 0) return errnoError("close", dir_ + "/" + curName_, e);
  return {};
}

// ---- clean-up ----

void runCleanup(const RetentionSettings& s, const std::string& linkPath, const std::vector<std::string>& candidates,
                std::chrono::system_clock::time_point now) {
  std::string dir = dirOf(linkPath);
  std::string current;
  {
    char buf[4096];
    ssize_t n = ::readlink(linkPath.c_str(), buf, sizeof buf - 1);
    if (n > 0) current = baseOf(std::string(buf, static_cast<size_t>(n)));
  }
  struct Entry {
    retentionEntry e;
    std::string key;  // time stamp, a zero byte, the name
    bool hasStart = false;
    std::chrono::system_clock::time_point start;
    bool removed = false;
  };
  std::vector<Entry> entries;
  std::string newest;
  int64_t total = 0;
  for (const auto& name : candidates) {
    Entry en;
    en.e.name = name;
    std::string path = dir + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) en.e.size = st.st_size;
    bool opened = false;
    en.e.empty = isEmptyLogFile(path, opened);
    total += en.e.size;
    std::string stamp;
    std::tm tm{};
    if (nameStamp(name, stamp, tm)) {
      time_t t = s.localTime ? std::mktime(&tm) : timegm(&tm);
      en.hasStart = true;
      en.start = std::chrono::system_clock::from_time_t(t);
    }
    en.key = stamp;
    en.key.push_back('\0');
    en.key += name;
    entries.push_back(std::move(en));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  // The newest file is the last by time stamp. (The greatest name in byte order would be a name
  // without a stamp, such as vornd.old.jsonl, and leave the file being written unprotected when
  // the link is missing.)
  if (!entries.empty()) newest = entries.back().e.name;

  int64_t excess = static_cast<int64_t>(entries.size()) - s.maxFilesToKeep - 1;
  for (size_t i = 0; i < entries.size(); ++i) {
    auto& en = entries[i];
    if (en.e.name == current || en.e.name == newest || en.e.empty) continue;
    bool byAge = false;
    if (s.maxAge.count() > 0 && i + 1 < entries.size() && entries[i + 1].hasStart)
      byAge = now - entries[i + 1].start > s.maxAge;
    bool remove = excess > 0 || (s.maxTotalBytes > 0 && total > s.maxTotalBytes) || byAge;
    if (!remove) continue;
    std::string path = dir + "/" + en.e.name;
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
      --excess;
      total -= en.e.size;
      en.removed = true;
    }
  }
  if (!s.gzip) return;
  for (const auto& en : entries) {
    if (en.removed || en.e.name == current || en.e.name == newest || en.e.empty) continue;
    if (endsWithNoCase(en.e.name, ".gz")) continue;
    std::string path = dir + "/" + en.e.name;
    {
      std::scoped_lock lk(gzMutex());
      if (!gzBusy().insert(path).second) continue;  // another clean-up compresses it already
    }
    runInBackground([path] {
      tryGzipFile(path);
      std::scoped_lock lk(gzMutex());
      gzBusy().erase(path);
    });
  }
}

void tryGzipFile(const std::string& path) {
  platform::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return;
  platform::AtomicOptions opts;
  opts.mode = 0644;
  struct stat st {};
  if (::fstat(in.get(), &st) == 0) opts.mode = st.st_mode & 0777;
  // The compressed file appears whole or not at all; the original goes only after it is in place.
  Error err = platform::WriteFileAtomicWith(path + ".gz", opts, [&](int out) -> Error {
    // The compressed copy keeps the original's bits exactly, whatever the umask.
    if (::fchmod(out, static_cast<mode_t>(opts.mode)) != 0) return platform::SysError("chmod", path + ".gz", errno);
    // zlib closes the descriptor it is given; the file layer keeps its own for the flush.
    platform::UniqueFd zfd(::dup(out));
    if (!zfd) return platform::SysError("dup", path + ".gz", errno);
    gzFile gz = gzdopen(zfd.get(), "wb9");
    if (!gz) return Error::New("gzdopen failed");
    (void)zfd.release();  // gzclose closes it
    bool ok = true;
    platform::FdReader src = platform::FdReader::Borrow(in.get());
    std::string buf(size_t{64} << 10, '\0');
    for (;;) {
      IOResult n = src.Read(buf);
      if (n.err) {
        ok = Is(n.err, ErrEOF);
        break;
      }
      if (gzwrite(gz, buf.data(), static_cast<unsigned>(n.n)) != static_cast<int>(n.n)) {
        ok = false;
        break;
      }
    }
    if (gzclose(gz) != Z_OK) ok = false;
    return ok ? Error() : Error::New("compression failed");
  });
  if (!err) ::unlink(path.c_str());
}

}  // namespace vorn::loglib
