#include "orvel/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vorn::orvel {

namespace {
Error sysError(std::string_view what, const std::string& path, int e) {
  return Error::New(std::string(what) + " " + path + ": " + std::strerror(e));
}
}  // namespace

BufferedWriter::BufferedWriter(Writer& dst, size_t size) : dst_(dst), cap_(size ? size : 1) { buf_.reserve(cap_); }

IOResult BufferedWriter::Write(std::string_view data) {
  const auto all = static_cast<int64_t>(data.size());
  if (buf_.size() + data.size() <= cap_) {
    buf_.append(data);
    return {all, {}};
  }
  if (Error e = Flush()) return {0, e};
  if (data.size() >= cap_) return dst_.Write(data);
  buf_.append(data);
  return {all, {}};
}

Error BufferedWriter::Flush() {
  if (buf_.empty()) return {};
  IOResult r = dst_.Write(buf_);
  const bool whole = r.n == static_cast<int64_t>(buf_.size());
  buf_.clear();
  if (r.err) return r.err;
  return whole ? Error() : ErrShortWrite;
}

BufferedReader::BufferedReader(Reader& src, size_t size)
    : src_(src), cap_(size ? size : 1), buf_(std::make_unique<char[]>(cap_)) {}

IOResult BufferedReader::Read(std::span<char> buf) {
  if (buf.empty()) return {0, {}};
  if (pos_ == end_) {
    if (err_) return {0, std::exchange(err_, Error())};
    // A read at least as large as the buffer goes straight to the source.
    if (buf.size() >= cap_) return src_.Read(buf);
    IOResult r = src_.Read(std::span<char>(buf_.get(), cap_));
    pos_ = 0;
    end_ = static_cast<size_t>(std::max<int64_t>(r.n, 0));
    if (end_ == 0) return {0, r.err};
    err_ = r.err;
  }
  size_t k = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), buf_.get() + pos_, k);
  pos_ += k;
  return {static_cast<int64_t>(k), {}};
}

FileSink::~FileSink() {
  IgnoreError(Close(), "a destructor has nobody to report to; a caller that cares closes first");
}

Result<std::unique_ptr<FileSink>> FileSink::Create(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Unexpected(sysError("open", path, errno));
  return std::make_unique<FileSink>(fd);
}

IOResult FileSink::Write(std::string_view data) {
  if (fd_ < 0) return {0, Error::New("write on a closed file")};
  int64_t done = 0;
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {done, Error::New(std::string("write: ") + std::strerror(errno))};
    }
    data.remove_prefix(static_cast<size_t>(n));
    done += n;
  }
  return {done, {}};
}

Error FileSink::Close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return Error::New(std::string("close: ") + std::strerror(errno));
  return {};
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<FileSource>> FileSource::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(sysError("open", path, errno));
  return std::make_unique<FileSource>(fd);
}

IOResult FileSource::Read(std::span<char> buf) {
  if (buf.empty()) return {0, {}};
  for (;;) {
    ssize_t r = ::read(fd_, buf.data(), buf.size());
    if (r > 0) return {r, {}};
    if (r == 0) return {0, ErrEOF};
    if (errno != EINTR) return {0, Error::New(std::string("read: ") + std::strerror(errno))};
  }
}

}  // namespace vorn::orvel
