// copy.cpp — copying the carried files and local files into place, and making folders.
//
// Every copy streams through a 32 KiB buffer into a temporary file in the destination's folder
// (the file layer's atomic write: ".<name>.vorn-setup-tmp-<random>") that replaces the destination
// flushed once the content is complete, so a failed copy or a power cut leaves an existing file
// whole and a running program's file is replaced rather than written into.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "base/format.h"
#include "base/io.h"
#include "platform/file_io.h"
#include "platform/sys_error.h"
#include "vorn-setup/installer/console.h"
#include "vorn-setup/installer/internal.h"

namespace vorn::installer {

namespace {

constexpr size_t kChunk = 32 * 1024;

// streamTo copies everything from src to a temporary file beside dst, then renames it over dst.
// onChunk sees each piece's size before it is written. Failures remove the temporary file.
// inFd, when not negative, is a host file that the kernel may copy on its own (copy_file_range);
// src is read when it cannot.
Error streamTo(const std::string& dst, Reader& src, const std::function<void(size_t)>& onChunk,
               const std::function<void()>& onCreated, int inFd = -1) {
  platform::AtomicOptions opts;
  opts.mode = 0666;
  opts.tempTag = ".vorn-setup-tmp";
  opts.hidden = true;
  platform::AtomicFile out;
  if (Error err = out.Open(dst, opts)) return err;
  const int fd = out.fd();
  if (onCreated) onCreated();
  char buf[kChunk];
  Error err;
  bool copied = false;
  if (inFd >= 0) {
    // The kernel moves the bytes without a round trip through this process; a file system that
    // cannot (EXDEV, EINVAL, ENOSYS before any byte) falls back to the buffered loop.
    size_t total = 0;
    for (;;) {
      ssize_t n = ::copy_file_range(inFd, nullptr, fd, nullptr, size_t{1} << 30, 0);
      if (n > 0) {
        total += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) {
        copied = true;
        break;
      }
      if (errno == EINTR) continue;
      if (total == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
      err = platform::SysError("write", dst, errno);
      copied = true;
      break;
    }
  }
  for (; !copied;) {
    IOResult n = src.Read(buf);
    if (n.err && !Is(n.err, ErrEOF)) {
      err = n.err;
      break;
    }
    if (n.n > 0) {
      if (onChunk) onChunk(static_cast<size_t>(n.n));
      err = platform::WriteAll(fd, std::string_view(buf, static_cast<size_t>(n.n)), dst);
      if (err) break;
    }
    if (n.err || n.n <= 0) break;
  }
  if (err) return err;  // out removes the temporary file
  return out.Commit();
}

// viewReader yields carried bytes in place (they live as long as the program).
class viewReader final : public Reader {
 public:
  explicit viewReader(std::string_view data) : data_(data) {}
  IOResult Read(std::span<char> buf) override {
    if (buf.empty()) return {0, {}};
    if (data_.empty()) return {0, ErrEOF};
    size_t k = std::min(buf.size(), data_.size());
    std::copy_n(data_.data(), k, buf.data());
    data_.remove_prefix(k);
    return {static_cast<int64_t>(k), {}};
  }

 private:
  std::string_view data_;
};

std::string byteSize(uint64_t n) {
  const char* units[] = {"B", "kB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  int u = 0;
  while (v >= 1000 && u < 4) {
    v /= 1000;
    ++u;
  }
  return u == 0 ? Sprintf("%d B", n) : Sprintf("%.1f %s", v, units[u]);
}

// consoleBar draws "<description> [===>---] n / total" across the terminal's width on standard
// output, at most every 65 ms; Finish draws it full and ends the line.
class consoleBar {
 public:
  consoleBar(std::string description, uint64_t total) : desc_(std::move(description)), total_(total) { draw(); }
  void Add(uint64_t n) {
    cur_ += n;
    auto now = std::chrono::steady_clock::now();
    if (now - last_ >= std::chrono::milliseconds(65)) draw();
  }
  void Finish() {
    if (done_) return;
    done_ = true;
    cur_ = total_;
    draw();
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  ~consoleBar() { Finish(); }

 private:
  static int width() {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
  }
  static int visible(const std::string& s) {
    int n = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\x1b') {
        while (i < s.size() && s[i] != 'm') ++i;
        continue;
      }
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++n;
    }
    return n;
  }
  void draw() {
    last_ = std::chrono::steady_clock::now();
    int pct = total_ == 0 ? 100 : static_cast<int>(cur_ * 100 / total_);
    std::string counts = Sprintf(" %3d%% ", pct);
    std::string tail = " " + byteSize(cur_) + "/" + byteSize(total_);
    int room = width() - visible(desc_) - static_cast<int>(counts.size() + tail.size()) - 3;
    room = std::max(room, 10);
    int filled = total_ == 0 ? room : static_cast<int>(static_cast<double>(cur_) / static_cast<double>(total_) * room);
    std::string bar;
    if (filled > 0)
      bar += green + std::string(static_cast<size_t>(filled - 1), '=') + (filled >= room ? "=" : ">") + reset;
    bar += std::string(static_cast<size_t>(room - filled), '-');
    std::string line = "\r" + desc_ + counts + grey + "[" + reset + bar + grey + "]" + reset + tail;
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

 public:
  static inline const std::string grey = Esc("\x1b[38;2;164;164;164m");
  static inline const std::string blue = Esc("\x1b[38;2;0;158;255m");
  static inline const std::string green = Esc("\x1b[38;2;0;193;89m");
  static inline const std::string reset = Esc("\x1b[0m");

 private:
  std::string desc_;
  uint64_t total_;
  uint64_t cur_ = 0;
  bool done_ = false;
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace

Error copyFileWithProgress(const EmbeddedTree& tree, const std::string& src, const std::string& dst) {
  L()->Trc().Svc("installer").Fn("copyFileWithProgress").Tag("+entry").Str("src", src).Str("dst", dst).Write();
  Error err = windowMode() ? copyFileForGUI(tree, src, dst) : copyFileForCLI(tree, src, dst);
  L()->Trc().Svc("installer").Fn("copyFileWithProgress").Tag("+exit").Write();
  return err;
}

Error copyFileForGUI(const EmbeddedTree& tree, const std::string& src, const std::string& dst) {
  auto data = tree.Open(src);
  if (!data) {
    L()->Err()
        .Svc("installer")
        .Fn("copyFileForGUI")
        .Tag("open")
        .Error(data.error())
        .Comment("Error opening source file %s", src)
        .Write();
    return data.error();
  }
  viewReader in(*data);
  Error err = streamTo(dst, in, nullptr, [&] { report(Sprintf("Copying %s...", src), 0.4f); });
  if (err) {
    L()->Err().Svc("installer").Fn("copyFileForGUI").Tag("copy").Error(err).Comment("Error copying file").Write();
    return err;
  }
  L()->Inf()
      .Svc("installer")
      .Fn("copyFileForGUI")
      .Comment("File copied successfully: %s -> %s (%d bytes)", src, dst, data->size())
      .Write();
  return {};
}

Error copyFileForCLI(const EmbeddedTree& tree, const std::string& src, const std::string& dst) {
  auto data = tree.Open(src);
  if (!data) {
    L()->Err()
        .Svc("installer")
        .Fn("copyFileWithProgress")
        .Tag("open")
        .Error(data.error())
        .Comment("Error opening source file %s", src)
        .Write();
    return data.error();
  }
  std::unique_ptr<consoleBar> bar;
  viewReader in(*data);
  Error err = streamTo(
      dst, in, [&](size_t n) { bar->Add(n); },
      [&] {
        bar = std::make_unique<consoleBar>(
            consoleBar::grey + "» Copying file " + consoleBar::blue + "'" + src + "'" + consoleBar::reset + "...",
            data->size());
      });
  if (bar) bar->Finish();
  if (err) {
    L()->Err().Svc("installer").Fn("copyFileWithProgress").Tag("copy").Error(err).Comment("Error copying file").Write();
    return err;
  }
  return {};
}

Error copyLocalFile(const std::string& src, const std::string& dst) {
  L()->Trc().Svc("installer").Fn("copyLocalFile").Tag("+entry").Str("src", src).Str("dst", dst).Write();
  platform::UniqueFd file(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  const int in = file.get();
  if (!file) {
    Error err = platform::SysError("open", src, errno);
    L()->Err()
        .Svc("installer")
        .Fn("copyLocalFile")
        .Tag("open")
        .Error(err)
        .Comment("Error opening source file %s", src)
        .Write();
    return err;
  }
  platform::FdReader source = platform::FdReader::Borrow(in, src);
  Error err = streamTo(dst, source, nullptr, nullptr, in);
  file.reset();
  if (err)
    L()->Err()
        .Svc("installer")
        .Fn("copyLocalFile")
        .Tag("copy")
        .Error(err)
        .Comment("Error copying file content")
        .Write();
  L()->Trc().Svc("installer").Fn("copyLocalFile").Tag("+exit").Write();
  return err;
}

Error ensureFolderExists(const std::string& dir) {
  L()->Trc().Svc("installer").Fn("ensureFolderExists").Tag("+entry").Str("dir", dir).Write();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  L()->Inf().Svc("installer").Fn("ensureFolderExists").Comment("Creating directory %s", dir).Write();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec) {
    // create_directories reports success for an existing non-folder path component.
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) {
    Error err = platform::SysError("mkdir", dir, ec.value());
    L()->Err()
        .Svc("installer")
        .Fn("ensureFolderExists")
        .Tag("mkdir")
        .Error(err)
        .Comment("Error creating directory %s", dir)
        .Write();
    return err;
  }
  ::chmod(dir.c_str(), 0755);
  L()->Inf().Svc("installer").Fn("ensureFolderExists").Comment("Directory %s created successfully", dir).Write();
  L()->Trc().Svc("installer").Fn("ensureFolderExists").Tag("+exit").Write();
  return {};
}

}  // namespace vorn::installer
