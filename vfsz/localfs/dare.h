// dare.h — DARE streams: authenticated encryption of data at rest in packages of 64 KiB.
//
// A stream is a sequence of packages, each a 16-byte header, 1 to 65,536 bytes of payload sealed
// with AES-256-GCM or ChaCha20-Poly1305, and a 16-byte tag. The header holds the version (0x10 or
// 0x20), the cipher suite, the payload length minus one (little-endian u16) and 12 bytes that make
// the package nonce; the first four header bytes are the associated data.
//  - Version 1.0: bytes 4..7 are the sequence number (u32), bytes 8..15 random; the nonce is bytes 4..15.
//  - Version 2.0: bytes 4..15 are random and the same in every package, except that bit 0x80 of
//    byte 4 marks the final package; the nonce is those bytes with the sequence number XOR-ed into
//    their last four (u32). Every package but the final one is full, and nothing follows the final one.
// Sequence numbers start at 0. An empty plain text is an empty stream.
//
// The encryptor writes version 2.0; the decryptor reads either version and either suite, told by
// the first package. Package order, truncation, trailing data and every changed byte are detected.
// None of the classes here is safe for concurrent use; each stream belongs to one task.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace vorn::localfs {

inline constexpr size_t kDarePayloadSize = 65536;
inline constexpr size_t kDareHeaderSize = 16;
inline constexpr size_t kDareTagSize = 16;
inline constexpr size_t kDarePackageSize = kDarePayloadSize + kDareHeaderSize + kDareTagSize;  // 65,568

enum class DareSuite : uint8_t { AES256GCM = 0x00, ChaCha20Poly1305 = 0x01 };

using DareKey = std::array<uint8_t, 32>;

inline const Error ErrDareAuthentication = Error::Sentinel("dare: authentication failed");
inline const Error ErrDareVersion = Error::Sentinel("dare: unsupported version");
inline const Error ErrDareSuite = Error::Sentinel("dare: unsupported cipher suite");
inline const Error ErrDarePayloadSize = Error::Sentinel("dare: invalid payload size");
inline const Error ErrDareOutOfOrder = Error::Sentinel("dare: package out of order");
inline const Error ErrDareTruncated = Error::Sentinel("dare: unexpected end of stream");
inline const Error ErrDareTrailingData = Error::Sentinel("dare: unexpected data after the final package");
inline const Error ErrDareTooLarge = Error::Sentinel("dare: stream too large");
inline const Error ErrDareNegativeOffset = Error::Sentinel("dare: negative offset");

// A positioned byte source: reads up to n bytes at off; fewer than n only at the end of the input.
// (The streams read and write the shared byte streams of base/io.h; only a positioned read, which
// they have no type for, is a function.)
using DareReadAtFn = std::function<Result<size_t>(char* buf, size_t n, int64_t off)>;

// DefaultDareSuite is AES-256-GCM when the processor has AES and carry-less multiply
// instructions, else ChaCha20-Poly1305 (faster in software).
[[nodiscard]] DareSuite DefaultDareSuite();

class DareAead;

// Packages sealed or opened per batch: one host call moves this many.
inline constexpr size_t kDareBatchPackages = 16;

// DareEncryptor seals plain text into a DARE 2.0 stream, one package per 64 KiB. Packages are
// sealed straight from the caller's bytes and handed to the sink in batches (all the packages one
// Write completes, at most kDareBatchPackages at a time). It holds back one package until it
// knows whether more follows, so that the last one carries the final flag. Close must be called
// to finish the stream. The sink's data of one call stays unchanged until its next call has
// returned (batches alternate between two buffers), so a sink may write it behind. The sink must
// outlive the encryptor; a short write of the sink is ErrShortWrite. A failed Write takes nothing
// (its count is 0) and every later call gives the same error.
class DareEncryptor final : public Writer {
 public:
  [[nodiscard]] static Result<std::unique_ptr<DareEncryptor>> New(const DareKey& key, DareSuite suite, Writer& sink);
  ~DareEncryptor() override;

  IOResult Write(std::string_view plain) override;
  // Close seals what is buffered as the final package; an empty stream gets no package.
  [[nodiscard]] Error Close();
  // Bytes handed to the sink so far.
  int64_t BodyBytes() const { return bodyBytes_; }

 private:
  DareEncryptor() = default;
  Error write(std::string_view plain);
  Error seal(const char* plain, size_t n, bool final);
  Error flush();

  std::unique_ptr<DareAead> aead_;
  DareSuite suite_ = DareSuite::AES256GCM;
  Writer* sink_ = nullptr;
  std::array<uint8_t, 12> rand_{};
  uint64_t seq_ = 0;
  std::string plain_;     // the package held back
  std::string batch_[2];  // sealed packages not yet handed to the sink, and the previous batch
  int cur_ = 0;           // which of batch_ is being filled
  size_t batchLen_ = 0;
  int64_t bodyBytes_ = 0;
  bool closed_ = false;
  Error failed_;
};

// DareDecryptor opens a DARE 1.0 or 2.0 stream package by package. The source yields the stream
// from the start of package firstSeq (0 for a whole stream; k for a positioned read that starts
// at package k, in which case an empty source is an empty remainder, not a truncation); the first
// skip plain bytes of that package are passed over. The source is read ahead in blocks of
// kDareBatchPackages packages; given by reference it must outlive the decryptor.
class DareDecryptor final : public Reader {
 public:
  DareDecryptor(const DareKey& key, Reader& src, uint64_t firstSeq = 0, size_t skip = 0);
  DareDecryptor(const DareKey& key, std::unique_ptr<Reader> src, uint64_t firstSeq, size_t skip);
  ~DareDecryptor() override;

  // Read gives up to buf.size() plain bytes; the end of the stream is ErrEOF. Plain bytes are
  // released only after their package is authenticated; a failure after some bytes comes with the
  // next Read.
  IOResult Read(std::span<char> buf) override;
  // Final: the stream's final package (version 2.0) has been opened.
  [[nodiscard]] bool Final() const { return final_; }

 private:
  // nextPackage opens the next package into dst (room for a whole payload), giving its length.
  Result<size_t> nextPackage(char* dst);
  // fill makes at least need bytes available in in_ unless the source ends first.
  Error fill(size_t need);

  DareKey key_;
  std::unique_ptr<Reader> ownSrc_;  // the source when the decryptor holds it
  Reader* src_;
  std::unique_ptr<DareAead> aead_;
  uint64_t firstSeq_ = 0;
  uint64_t seq_ = 0;
  uint8_t version_ = 0;  // of the first package; 0 before it
  uint8_t suite_ = 0;
  std::array<uint8_t, 12> ref_{};  // 2.0: the random bytes of the first package, final bit cleared
  bool final_ = false;
  bool done_ = false;
  bool srcEnded_ = false;
  Error failed_;
  std::string in_;  // read-ahead of the source
  size_t inPos_ = 0, inLen_ = 0;
  std::string plain_;  // a package's plain text that did not go straight to the caller
  size_t plainPos_ = 0;
  size_t skip_ = 0;
};

// NewDareDecryptorAt reads the plain content from plainOffset on, over a positioned source of the
// stream (position 0 is its first byte): it starts at package plainOffset / 64 KiB and passes
// over the bytes before the offset. An offset at or past the end gives an empty stream.
[[nodiscard]] Result<std::unique_ptr<DareDecryptor>> NewDareDecryptorAt(const DareKey& key, DareReadAtFn src,
                                                                        int64_t plainOffset);

// DareEncryptStream encrypts everything src yields into dst as a DARE 2.0 stream; *plainBytes
// and *bodyBytes (when given) receive what was read and written, also on failure. A sink that
// writes behind passes drain, which must wait until dst has finished with its last data (the
// encryptor's buffers go when the stream is done); its failure is the stream's.
[[nodiscard]] Error DareEncryptStream(const DareKey& key, DareSuite suite, Reader& src, Writer& dst,
                                      int64_t* plainBytes = nullptr, int64_t* bodyBytes = nullptr,
                                      const std::function<Error()>& drain = nullptr);
// DareDecryptStream decrypts a whole stream into dst; *plainBytes receives the bytes written.
[[nodiscard]] Error DareDecryptStream(const DareKey& key, Reader& src, Writer& dst, int64_t* plainBytes = nullptr);

}  // namespace vorn::localfs
