#include "orvel/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorn::orvel {

namespace {
Error sysError(std::string_view what, const std::string& path, int e) {
  return Error::New(std::string(what) + " " + path + ": " + std::strerror(e));
}
}  // namespace

Error ReadFull(ByteSource& src, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = src.Read(buf + got, n - got);
    if (!r) return r.error();
    if (*r == 0) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
    got += *r;
  }
  return {};
}

BufferedWriter::BufferedWriter(ByteSink& dst, size_t size) : dst_(dst), cap_(size ? size : 1) { buf_.reserve(cap_); }

Error BufferedWriter::Write(std::string_view data) {
  if (buf_.size() + data.size() <= cap_) {
    buf_.append(data);
    return {};
  }
  if (Error e = Flush()) return e;
  if (data.size() >= cap_) return dst_.Write(data);
  buf_.append(data);
  return {};
}

Error BufferedWriter::Flush() {
  if (buf_.empty()) return {};
  Error e = dst_.Write(buf_);
  buf_.clear();
  return e;
}

BufferedReader::BufferedReader(ByteSource& src, size_t size)
    : src_(src), cap_(size ? size : 1), buf_(std::make_unique<char[]>(cap_)) {}

Result<size_t> BufferedReader::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (pos_ == end_) {
    // A read at least as large as the buffer goes straight to the source.
    if (n >= cap_) return src_.Read(buf, n);
    auto r = src_.Read(buf_.get(), cap_);
    if (!r) return r;
    pos_ = 0;
    end_ = *r;
    if (end_ == 0) return size_t{0};
  }
  size_t k = std::min(n, end_ - pos_);
  std::memcpy(buf, buf_.get() + pos_, k);
  pos_ += k;
  return k;
}

Result<size_t> StringSource::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

FileSink::~FileSink() { (void)Close(); }

Result<std::unique_ptr<FileSink>> FileSink::Create(const std::string& path, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Unexpected(sysError("open", path, errno));
  return std::make_unique<FileSink>(fd);
}

Error FileSink::Write(std::string_view data) {
  if (fd_ < 0) return Error::New("write on a closed file");
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::string("write: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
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

Result<size_t> FileSource::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Unexpected(Error::New(std::string("read: ") + std::strerror(errno)));
  }
}

}  // namespace vorn::orvel
