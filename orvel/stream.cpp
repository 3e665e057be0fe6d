/*
 * Buffers byte streams in both directions and opens files as sinks or sources. Small writes
 * collect until the next one would not fit, and small reads are served from a block fetched ahead;
 * requests that reach the buffer size bypass it. Buffered output reaches the writer below only
 * through Flush, so the last bytes need an explicit call.
 */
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
  // An exact fit stays buffered: with a capacity of 4 and "abc" held, "d" is appended and nothing
  // is written yet.
  if (buf_.size() + data.size() <= cap_) {
    buf_.append(data);
    return {all, {}};
  }
  // Older bytes must go out before the new data, or a direct write would overtake them. If this
  // fails, none of the new data is taken.
  if (Error e = Flush()) return {0, e};
  if (data.size() >= cap_) return dst_.Write(data);
  buf_.append(data);
  return {all, {}};
}

Error BufferedWriter::Flush() {
  if (buf_.empty()) return {};
  IOResult r = dst_.Write(buf_);
  // Compared before clear(), which would set the size to 0.
  const bool whole = r.n == static_cast<int64_t>(buf_.size());
  // The buffer is emptied even when the write failed, so a later Flush does not send these bytes
  // again.
  buf_.clear();
  if (r.err) return r.err;
  return whole ? Error() : ErrShortWrite;
}

BufferedReader::BufferedReader(Reader& src, size_t size)
    : src_(src), cap_(size ? size : 1), buf_(std::make_unique<char[]>(cap_)) {}

IOResult BufferedReader::Read(std::span<char> buf) {
  if (buf.empty()) return {0, {}};
  if (pos_ == end_) {
    // The held error is given once; the read after it asks the source again.
    if (err_) return {0, std::exchange(err_, Error())};
    // A read at least as large as the buffer goes straight to the source.
    if (buf.size() >= cap_) return src_.Read(buf);
    IOResult r = src_.Read(std::span<char>(buf_.get(), cap_));
    pos_ = 0;
    end_ = static_cast<size_t>(std::max<int64_t>(r.n, 0));
    if (end_ == 0) return {0, r.err};
    // Held back because this call returns bytes without an error.
    err_ = r.err;
  }
  size_t k = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), buf_.get() + pos_, k);
  pos_ += k;
  return {static_cast<int64_t>(k), {}};
}

Result<std::unique_ptr<FileSink>> CreateFileSink(const std::string& path, unsigned mode) {
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return Unexpected(sysError("open", path, errno));
  return std::make_unique<FileSink>(std::move(fd));
}

Result<std::unique_ptr<FileSource>> OpenFileSource(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Unexpected(sysError("open", path, errno));
  return std::make_unique<FileSource>(std::move(fd));
}

}  // namespace vorn::orvel
