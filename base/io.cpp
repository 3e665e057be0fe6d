#include "base/io.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace vorn {

IOResult ReadFull(Reader& src, std::span<char> buf) {
  IOResult r = ReadFill(src, buf);
  if (Is(r.err, ErrEOF)) {
    if (r.n == static_cast<int64_t>(buf.size()))
      r.err = Error();
    else if (r.n > 0)
      r.err = ErrUnexpectedEOF;
  }
  return r;
}

IOResult ReadFill(Reader& src, std::span<char> buf) {
  int64_t n = 0;
  while (n < static_cast<int64_t>(buf.size())) {
    IOResult r = src.Read(buf.subspan(static_cast<size_t>(n)));
    n += std::max<int64_t>(r.n, 0);
    if (r.err) return {n, r.err};
  }
  return {n, {}};
}

namespace {

Error tooLarge(size_t limit) {
  return Error::Wrap("data exceeds the read limit of " + std::to_string(limit) + " bytes", ErrTooLarge);
}

}  // namespace

Result<std::string> ReadAll(Reader& src, size_t limit, size_t sizeHint) {
  constexpr size_t kMinPiece = size_t{64} << 10;
  // The buffer never grows past limit + 1 bytes: the byte past the limit shows a source that is too
  // large. The first buffer holds one byte past the hint, so the end of a source of the expected
  // size shows in the same round; past it the buffer doubles, so a large source is copied about
  // once in all rather than on every growth.
  const size_t cap = limit == SIZE_MAX ? limit : limit + 1;
  const size_t first = sizeHint >= cap - 1 ? cap : std::max(sizeHint + 1, kMinPiece);
  std::string out(std::min(first, cap), '\0');
  size_t len = 0;
  for (;;) {
    if (len == out.size()) out.resize(std::min(cap, len + std::max(len, kMinPiece)));
    IOResult r = src.Read(std::span<char>(out.data() + len, out.size() - len));
    len += static_cast<size_t>(std::max<int64_t>(r.n, 0));
    if (len > limit) return Unexpected(tooLarge(limit));
    if (Is(r.err, ErrEOF)) break;
    if (r.err) return Unexpected(r.err);
    // A reader that gives neither a byte nor an error breaks its contract; its end is taken as the end
    // rather than asked again forever.
    if (r.n <= 0) break;
  }
  out.resize(len);
  return out;
}

IOResult CopyBuffer(Reader& src, Writer& dst, std::span<char> buf) {
  IOResult res;
  for (;;) {
    IOResult r = src.Read(buf);
    if (r.n > 0) {
      IOResult w = dst.Write(std::string_view(buf.data(), static_cast<size_t>(r.n)));
      if (w.n > 0) res.n += w.n;
      if (w.err) {
        res.err = w.err;
        return res;
      }
      if (w.n != r.n) {
        res.err = ErrShortWrite;
        return res;
      }
    }
    if (r.err) {
      if (!Is(r.err, ErrEOF)) res.err = r.err;
      return res;
    }
  }
}

IOResult Copy(Reader& src, Writer& dst, size_t bufSize) {
  std::string buf(std::max<size_t>(bufSize, 1), '\0');
  return CopyBuffer(src, dst, buf);
}

IOResult StringReader::Read(std::span<char> buf) {
  if (pos_ >= data_.size()) return {0, ErrEOF};
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return {static_cast<int64_t>(n), {}};
}

}  // namespace vorn
