// opgp_internal.h — what the files of the OpenPGP helpers share: the packet layer's constants and
// byte helpers, the sinks and sources that messages stream through (packets, armour, ciphers,
// compression), the key and signature records, and the message work the operations call.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <sys/types.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"
#include "platform/file_io.h"

namespace vorn::utilz::opgp::detail {

// ---------------------------------------------------------------------------------------------
// Small helpers

inline constexpr std::string_view kPrivateType = "PGP PRIVATE KEY BLOCK";
inline constexpr std::string_view kPublicType = "PGP PUBLIC KEY BLOCK";
inline constexpr std::string_view kSignatureType = "PGP SIGNATURE";
inline constexpr std::string_view kMessageType = "Message";

inline constexpr int kTagPKESK = 1, kTagSignature = 2, kTagOnePass = 4, kTagSecretKey = 5, kTagPublicKey = 6,
                     kTagCompressed = 8, kTagSED = 9, kTagMarker = 10, kTagLiteral = 11, kTagSEIPD = 18;
inline constexpr uint8_t kAlgoRSA = 1, kCipherAES256 = 9, kHashSHA256 = 8;

struct Freer {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Freer>;
using BN = std::unique_ptr<BIGNUM, Freer>;

void put32(std::string& out, uint32_t v);
void put16(std::string& out, uint32_t v);
// An MPI: the bit count in two bytes, then the big-endian bytes without leading zeros.
void putMPI(std::string& out, const BIGNUM* bn);
void putMPIBytes(std::string& out, std::string_view be);
void putNewLength(std::string& out, size_t len);
std::string packet(int tag, std::string_view body);
uint32_t crc24(uint32_t crc, const uint8_t* p, size_t n);

// A bare error text for %s insertion: the error's message.
std::string text(const Error& e);

// ---------------------------------------------------------------------------------------------
// Sinks

class Sink {
 public:
  virtual ~Sink() = default;
  virtual Error Write(const void* p, size_t n) = 0;
  Error Write(std::string_view s) { return Write(s.data(), s.size()); }
  virtual Error Close() { return {}; }
};

// WriterSink hands what it is given to a byte stream; a short write without a reason is ErrShortWrite.
class WriterSink : public Sink {
 public:
  using Sink::Write;
  explicit WriterSink(Writer& out) : out_(out) {}
  Error Write(const void* p, size_t n) override;

 private:
  Writer& out_;
};

// ArmorSink writes the armored form: header line, blank line, 64-character base64 lines, the
// CRC-24 line and the footer.
class ArmorSink : public Sink {
 public:
  using Sink::Write;
  ArmorSink(Sink& out, std::string_view type) : out_(out), type_(type) {}
  Error Write(const void* p, size_t n) override;
  Error Close() override;

 private:
  Error begin();
  Sink& out_;
  std::string type_;
  std::string pending_;
  uint32_t crc_ = 0xB704CE;
  bool started_ = false;
};

// PartialSink writes one packet of unknown length: chunks of 64 KiB as partial body lengths,
// then the rest with a definite length.
class PartialSink : public Sink {
 public:
  using Sink::Write;
  PartialSink(Sink& out, int tag) : out_(out) { header_ = static_cast<char>(0xC0 | tag); }
  Error Write(const void* p, size_t n) override;
  Error Close() override;

 private:
  static constexpr size_t kChunk = 65536;
  Sink& out_;
  std::string header_;
  std::string buf_;
};

// CFBSink encrypts with the cipher in CFB mode and a zero IV, as the integrity-protected packet asks.
class CFBSink : public Sink {
 public:
  using Sink::Write;
  CFBSink(Sink& out, const EVP_CIPHER* cipher, std::string_view key);
  bool ok() const { return ok_; }
  Error Write(const void* p, size_t n) override;

 private:
  Sink& out_;
  std::unique_ptr<EVP_CIPHER_CTX, Freer> ctx_;
  bool ok_ = false;
};

// HashSink digests what passes through on its way to the next sink.
class HashSink : public Sink {
 public:
  using Sink::Write;
  HashSink(Sink& out, const EVP_MD* md);
  Error Write(const void* p, size_t n) override;
  std::string Final();

 private:
  Sink& out_;
  std::unique_ptr<EVP_MD_CTX, Freer> ctx_;
};

// ---------------------------------------------------------------------------------------------
// Sources

class Source {
 public:
  virtual ~Source() = default;
  // Read gives up to n bytes; 0 at the end of the data.
  virtual Result<size_t> Read(uint8_t* p, size_t n) = 0;
  // ReadFull reads exactly n bytes; "unexpected EOF" when the data ends first.
  Error ReadFull(uint8_t* p, size_t n) {
    while (n > 0) {
      auto r = Read(p, n);
      if (!r) return r.error();
      if (*r == 0) return ErrUnexpectedEOF;
      p += *r;
      n -= *r;
    }
    return {};
  }
  Result<std::string> ReadAll() {
    std::string out;
    uint8_t buf[16384];
    for (;;) {
      auto r = Read(buf, sizeof buf);
      if (!r) return Unexpected(r.error());
      if (*r == 0) return out;
      out.append(reinterpret_cast<char*>(buf), *r);
    }
  }
};

// ReaderSource reads a byte stream; its end (ErrEOF) is a read of 0, and stays the end.
class ReaderSource : public Source {
 public:
  explicit ReaderSource(Reader& in) : in_(in) {}
  Result<size_t> Read(uint8_t* p, size_t n) override;

 private:
  Reader& in_;
  bool ended_ = false;
};

class MemSource : public Source {
 public:
  explicit MemSource(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(uint8_t* p, size_t n) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// ArmorSource reads one armored block: Open finds the header and gives the block type, Read gives
// the decoded body, checking the CRC-24 line at the end when there is one.
class ArmorSource : public Source {
 public:
  explicit ArmorSource(Source& in) : in_(in) {}

  Result<std::string> Open();

  Result<size_t> Read(uint8_t* p, size_t n) override;

 private:
  Error flushQuad(bool end);

  static std::string_view trimRight(std::string_view s);

  // The next line without its line feed; nullopt at the end of the data.
  Result<std::optional<std::string>> nextLine();

  Source& in_;
  std::string buf_;
  size_t bufPos_ = 0;
  std::string type_;
  std::optional<std::string> pendingLine_;
  std::string quad_;
  std::string out_;
  size_t outPos_ = 0;
  uint32_t crc_ = 0xB704CE;
  std::optional<uint32_t> crcWanted_;
  bool done_ = false;
};

// A packet's header and a reader of its body (definite, partial or, for old packets, to the end).
class BodySource : public Source {
 public:
  BodySource(Source& in, uint64_t first, bool partial, bool toEnd)
      : in_(in), remaining_(first), partial_(partial), toEnd_(toEnd) {}
  Result<size_t> Read(uint8_t* p, size_t n) override;

 private:
  Source& in_;
  uint64_t remaining_;
  bool partial_;
  bool toEnd_;
};

struct PacketHeader {
  int tag = 0;
  std::unique_ptr<BodySource> body;
};

// ReadPacket reads the next packet header; nullopt at a clean end of the data.
Result<std::optional<PacketHeader>> ReadPacket(Source& in);

// A cursor over a packet body held in memory.
struct Cursor {
  std::string_view s;
  size_t p = 0;
  bool ok = true;
  uint8_t u8() {
    if (p >= s.size()) return ok = false, 0;
    return static_cast<uint8_t>(s[p++]);
  }
  uint32_t u16() { return (uint32_t(u8()) << 8) | u8(); }
  uint32_t u32() { return (u16() << 16) | u16(); }
  std::string_view bytes(size_t n) {
    if (p + n > s.size()) return ok = false, std::string_view();
    auto v = s.substr(p, n);
    p += n;
    return v;
  }
  BN mpi() {
    uint32_t bits = u16();
    auto b = bytes((bits + 7) / 8);
    if (!ok) return nullptr;
    return BN(BN_bin2bn(reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()), nullptr));
  }
  std::string_view mpiBytes() {
    uint32_t bits = u16();
    return bytes((bits + 7) / 8);
  }
};

// ---------------------------------------------------------------------------------------------
// Keys

struct Key {
  uint32_t created = 0;
  std::string publicBody;  // version, time, algorithm and the public MPIs
  BN n, e, d, p, q;
  PKey pkey;
  // The version 4 fingerprint: SHA-1 over 0x99, the body length and the public body.
  std::string fingerprint() const;
  // The key ID: the last 8 bytes of the fingerprint.
  std::string keyID() const { return fingerprint().substr(12); }
};

std::string publicBodyOf(const Key& k);
std::string secretBodyOf(const Key& k);

struct Signature {
  uint8_t type = 0, pkAlgo = 0, hashAlgo = 0;
  std::string hashedPart;  // version through the hashed subpackets
  std::string left16;
  std::string value;  // the RSA signature, big-endian
};

Result<Key> decodePrivateKeyFile(const std::string& path);
Result<Key> decodePublicKeyFile(const std::string& path);
Result<Signature> decodeSignatureFile(const std::string& path);

const EVP_MD* hashByID(uint8_t id);
const EVP_CIPHER* cipherByID(uint8_t id);

// An output file: read-write, created 0666 (less the umask) when missing, truncated when present.
int openOutput(const std::string& path, mode_t mode = 0666);

// Opens the input for reading and the output as openOutput does, with the operations' messages.
Error openInOut(const std::string& input, const std::string& output, platform::UniqueFd& in, platform::UniqueFd& out);

// ---------------------------------------------------------------------------------------------
// Message work

Error encryptPGP(Source& in, Sink& out, const Key& pub);

// CFBSource decrypts an integrity-protected packet's body.
class CFBSource : public Source {
 public:
  CFBSource(Source& in, const EVP_CIPHER* cipher, std::string_view key);
  Result<size_t> Read(uint8_t* p, size_t n) override;

 private:
  Source& in_;
  std::unique_ptr<EVP_CIPHER_CTX, Freer> ctx_;
};

// MDCSource passes the decrypted data on while holding back the final 22 bytes (the integrity
// packet); at the end it checks them against the SHA-1 of everything before.
class MDCSource : public Source {
 public:
  explicit MDCSource(Source& in);
  Result<size_t> Read(uint8_t* p, size_t n) override;

 private:
  static constexpr size_t kTail = 22;
  Source& in_;
  std::unique_ptr<EVP_MD_CTX, Freer> ctx_;
  std::string held_;
  bool eof_ = false, checked_ = false;
};

// InflateSource undoes the compressed packet's ZIP (raw deflate) or ZLIB compression.
class InflateSource : public Source {
 public:
  InflateSource(Source& in, bool raw);
  ~InflateSource() override { inflateEnd(&z_); }
  bool ok() const { return ok_; }
  Result<size_t> Read(uint8_t* p, size_t n) override;

 private:
  Source& in_;
  z_stream z_;
  uint8_t inBuf_[16384];
  bool ok_ = false, inEOF_ = false, done_ = false;
};

Error decryptPGP(Source& in, Sink& out, const Key& priv);

std::string signatureHashedPart(const Key& k, uint32_t now);
std::string trailer(size_t hashedLen);
uint32_t nowSeconds();

}  // namespace vorn::utilz::opgp::detail
