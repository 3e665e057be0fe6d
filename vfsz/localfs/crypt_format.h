// crypt_format.h — the stored form of a file of the encrypted folder.
//
// A stored file is a 36-byte header (the magic bytes 0x15 0x17 0x2A, the version 0x10 and a
// 32-byte random nonce) followed by a DARE stream of the plain content. Each file has a key of its
// own: HKDF-SHA-256 of the folder's pass phrase with the nonce as salt and no info. A file is
// always written whole from its first byte, with a new nonce, so two writes of the same content
// differ on disk. Sizes and offsets of the plain content map to stored ones without decrypting.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "vfsz/localfs/dare.h"

namespace vorn::localfs {

inline constexpr std::array<uint8_t, 3> kCryptMagic = {0x15, 0x17, 0x2A};
inline constexpr uint8_t kCryptVersion = 0x10;
inline constexpr int64_t kCryptHeaderSize = 36;
// The longest DARE stream: 2^32 full packages (2^48 plain bytes, 2^37 bytes of headers and tags).
inline constexpr int64_t kMaxDareStreamSize = (int64_t{1} << 48) + (int64_t{1} << 37);

inline const Error ErrUnrecognizedFormat = Error::Sentinel("unrecognized file format");
// The input ends inside a fixed-size field after some of its bytes (the byte streams' own value).
using vorn::ErrUnexpectedEOF;

using CryptNonce = std::array<uint8_t, 32>;

// cryptHeader is the header of one stored file as held in memory.
struct cryptHeader {
  uint8_t version = kCryptVersion;
  CryptNonce nonce{};

  // write puts magic, version and nonce into one 36-byte block and hands it to the sink at once.
  [[nodiscard]] Error write(Writer& sink) const;
  // read takes the header from the start of a stored file: a file that ends before the first
  // byte gives eof (the caller's end-of-file error), inside a field ErrUnexpectedEOF; another
  // magic gives ErrUnrecognizedFormat, another version "unsupported crypt version %v".
  [[nodiscard]] static Result<cryptHeader> read(Reader& src, const Error& eof);
};

// NewCryptNonce draws 32 bytes from the system's cryptographic source (its failure stops the process).
[[nodiscard]] CryptNonce NewCryptNonce();

// DeriveFileKey is HKDF-SHA-256(ikm = the pass phrase's bytes as given, salt = nonce, info = none), 32 bytes.
[[nodiscard]] DareKey DeriveFileKey(std::string_view passPhrase, const CryptNonce& nonce);

// PlainSize maps the size of a stored file to the size of its plain content; sizes that no valid
// stored file has are passed on (below 36 bytes unchanged, impossible bodies as the body length).
[[nodiscard]] int64_t PlainSize(int64_t storedSize);

// Where the plain byte at offset p lives: package `package` (its sequence number), which starts
// at `filePos` of the stored file, and `skip` plain bytes into that package.
struct StoredPosition {
  int64_t package = 0;
  int64_t filePos = 0;
  int64_t skip = 0;
};
[[nodiscard]] StoredPosition PlainOffsetToStored(int64_t plainOffset);

// EncryptStoredFile writes a whole new stored file into sink: a new nonce, the header, then the
// DARE 2.0 stream of everything src yields under the derived key. *bodyBytes receives the
// stream's length.
[[nodiscard]] Error EncryptStoredFile(std::string_view passPhrase, DareSuite suite, Reader& src, Writer& sink,
                                      int64_t* bodyBytes = nullptr);

// DecryptStoredFile reads a whole stored file from src (header first) and writes its plain
// content into dst; eof is the error for a source that is empty. *plainBytes receives the bytes written.
[[nodiscard]] Error DecryptStoredFile(std::string_view passPhrase, Reader& src, Writer& dst, const Error& eof,
                                      int64_t* plainBytes = nullptr);

}  // namespace vorn::localfs
