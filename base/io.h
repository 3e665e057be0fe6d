// io.h — the byte streams every layer shares: Reader, Writer, their result, the end-of-data errors,
// and the few helpers built on them.
//
// A Reader hands out bytes in order: a Read of a non-empty buffer gives at least one byte or an
// error, and a read may give bytes together with an error (the bytes count). The end of the data
// is ErrEOF, compared with Is. A Writer takes bytes in order: a count below the size of the data
// always comes with an error. None of these types is safe for concurrent use unless it says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace vorn {

// The end of the data where a read may end ("EOF"), an end inside an element that was begun
// ("unexpected EOF"), and a writer that took fewer bytes without saying why ("short write").
inline const Error ErrEOF = Error::Sentinel("EOF");
inline const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
inline const Error ErrShortWrite = Error::Sentinel("short write");
// A source that holds more bytes than its reader accepts (ReadAll).
inline const Error ErrTooLarge = Error::Sentinel(ErrorCode::ResourceExhausted, "data exceeds the read limit");

// IOResult: the bytes a read or write moved, and the error that ended it (none when it did not).
struct IOResult {
  int64_t n = 0;
  Error err;
};

// IgnoreError drops an IOResult (its count and its error) on purpose; see the Error form in error.h.
inline void IgnoreError(const IOResult& /*result*/, std::string_view /*reason*/) noexcept {}

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; end of data is ErrEOF.
  [[nodiscard]] virtual IOResult Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes data; a count below data.size() comes with an error.
  [[nodiscard]] virtual IOResult Write(std::string_view data) = 0;
};

// ReadFull reads exactly buf.size() bytes: ErrEOF when the source ends before the first one,
// ErrUnexpectedEOF when it ends after some of them; another error of the source comes back as it is.
// The count says how many bytes arrived in every case.
[[nodiscard]] IOResult ReadFull(Reader& src, std::span<char> buf);

// ReadFill reads until buf is full, the source ends or it fails, and gives the bytes read with the
// error of the read that stopped it (ErrEOF at the end). A read that fills the buffer and reports
// the end at once gives a full count with ErrEOF; otherwise a full buffer comes without error.
[[nodiscard]] IOResult ReadFill(Reader& src, std::span<char> buf);

// ReadAll reads src to its end and gives every byte. limit is the most the caller accepts: a source
// with more comes back as an error "data exceeds the read limit of <limit> bytes" that wraps
// ErrTooLarge, after at most limit + 1 bytes were read. Another error of the source comes back as it
// is (the bytes before it are dropped). sizeHint, the size the caller expects (0 when unknown), sizes
// the first buffer, so a file of known size is read without regrowth.
[[nodiscard]] Result<std::string> ReadAll(Reader& src, size_t limit, size_t sizeHint = 0);

// The buffer size of Copy when the caller names none (64 KiB).
inline constexpr size_t kCopyChunk = size_t{64} << 10;

// Copy moves what src yields to dst, through a buffer of bufSize bytes, until src ends or a read or
// write fails. The count is the bytes dst took. The end of src (ErrEOF) is success; otherwise the
// error is the first of src or dst, or ErrShortWrite for a write that took fewer bytes without
// saying why. Bytes a read gives together with its error are written before the copy stops. A read
// of no bytes and no error is asked again.
[[nodiscard]] IOResult Copy(Reader& src, Writer& dst, size_t bufSize = kCopyChunk);
// CopyBuffer is Copy through the caller's buffer, which must not be empty.
[[nodiscard]] IOResult CopyBuffer(Reader& src, Writer& dst, std::span<char> buf);

// StringReader yields the bytes of a text; StringWriter collects what is written.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  IOResult Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

class StringWriter final : public Writer {
 public:
  IOResult Write(std::string_view data) override {
    out.append(data);
    return {static_cast<int64_t>(data.size()), {}};
  }
  std::string out;
};

}  // namespace vorn
