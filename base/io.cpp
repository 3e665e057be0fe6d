#include "base/io.h"

#include <algorithm>
#include <cstring>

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

IOResult StringReader::Read(std::span<char> buf) {
  if (pos_ >= data_.size()) return {0, ErrEOF};
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return {static_cast<int64_t>(n), {}};
}

}  // namespace vorn
