#include "utilz/opgp/opgp.h"

#include <bzlib.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/io.h"
#include "platform/file_io.h"
#include "platform/sys_error.h"
#include "utilz/base64.h"
#include "utilz/crypto.h"

namespace vorn::utilz::opgp {

namespace {

// ---------------------------------------------------------------------------------------------
// Small helpers

constexpr std::string_view kPrivateType = "PGP PRIVATE KEY BLOCK";
constexpr std::string_view kPublicType = "PGP PUBLIC KEY BLOCK";
constexpr std::string_view kSignatureType = "PGP SIGNATURE";
constexpr std::string_view kMessageType = "Message";

constexpr int kTagPKESK = 1, kTagSignature = 2, kTagOnePass = 4, kTagSecretKey = 5, kTagPublicKey = 6,
              kTagCompressed = 8, kTagSED = 9, kTagMarker = 10, kTagLiteral = 11, kTagSEIPD = 18;
constexpr uint8_t kAlgoRSA = 1, kCipherAES256 = 9, kHashSHA256 = 8;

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

void put32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// An MPI: the bit count in two bytes, then the big-endian bytes without leading zeros.
void putMPI(std::string& out, const BIGNUM* bn) {
  int bits = BN_num_bits(bn);
  put16(out, static_cast<uint32_t>(bits));
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  out += bytes;
}

void putMPIBytes(std::string& out, std::string_view be) {
  size_t z = 0;
  while (z < be.size() && be[z] == 0) ++z;
  be.remove_prefix(z);
  uint32_t bits = 0;
  if (!be.empty()) {
    unsigned char top = static_cast<unsigned char>(be[0]);
    int tb = 0;
    while (top) ++tb, top >>= 1;
    bits = static_cast<uint32_t>((be.size() - 1) * 8 + static_cast<size_t>(tb));
  }
  put16(out, bits);
  out.append(be);
}

void putNewLength(std::string& out, size_t len) {
  if (len < 192) {
    out += static_cast<char>(len);
  } else if (len < 8384) {
    size_t v = len - 192;
    out += static_cast<char>((v >> 8) + 192);
    out += static_cast<char>(v & 0xFF);
  } else {
    out += static_cast<char>(0xFF);
    put32(out, static_cast<uint32_t>(len));
  }
}

std::string packet(int tag, std::string_view body) {
  std::string out;
  out += static_cast<char>(0xC0 | tag);
  putNewLength(out, body.size());
  out.append(body);
  return out;
}

uint32_t crc24(uint32_t crc, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint32_t>(p[i]) << 16;
    for (int k = 0; k < 8; ++k) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

// A bare error text for %s insertion: the error's message.
std::string text(const Error& e) { return e.Message(); }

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
  Error Write(const void* p, size_t n) override {
    IOResult r = out_.Write(std::string_view(static_cast<const char*>(p), n));
    if (r.err) return r.err;
    return static_cast<size_t>(r.n) == n ? Error() : ErrShortWrite;
  }

 private:
  Writer& out_;
};

// ArmorSink writes the armored form: header line, blank line, 64-character base64 lines, the
// CRC-24 line and the footer.
class ArmorSink : public Sink {
 public:
  using Sink::Write;
  ArmorSink(Sink& out, std::string_view type) : out_(out), type_(type) {}
  Error Write(const void* p, size_t n) override {
    if (auto err = begin()) return err;
    crc_ = crc24(crc_, static_cast<const uint8_t*>(p), n);
    pending_.append(static_cast<const char*>(p), n);
    size_t whole = pending_.size() / 48 * 48;
    if (whole == 0) return {};
    std::string lines;
    for (size_t i = 0; i < whole; i += 48) lines += Base64Encode(std::string_view(pending_).substr(i, 48)) + "\n";
    pending_.erase(0, whole);
    return out_.Write(lines);
  }
  Error Close() override {
    if (auto err = begin()) return err;
    std::string tail;
    if (!pending_.empty()) tail += Base64Encode(pending_) + "\n";
    char c[3] = {static_cast<char>(crc_ >> 16), static_cast<char>(crc_ >> 8), static_cast<char>(crc_)};
    tail += "=" + Base64Encode(std::string_view(c, 3)) + "\n-----END " + type_ + "-----\n";
    return out_.Write(tail);
  }

 private:
  Error begin() {
    if (started_) return {};
    started_ = true;
    return out_.Write("-----BEGIN " + type_ + "-----\n\n");
  }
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
  Error Write(const void* p, size_t n) override {
    if (!header_.empty()) {
      if (auto err = out_.Write(header_)) return err;
      header_.clear();
    }
    buf_.append(static_cast<const char*>(p), n);
    while (buf_.size() > kChunk) {
      char h = static_cast<char>(224 + 16);
      if (auto err = out_.Write(&h, 1)) return err;
      if (auto err = out_.Write(buf_.data(), kChunk)) return err;
      buf_.erase(0, kChunk);
    }
    return {};
  }
  Error Close() override {
    if (!header_.empty()) {
      if (auto err = out_.Write(header_)) return err;
      header_.clear();
    }
    std::string len;
    putNewLength(len, buf_.size());
    if (auto err = out_.Write(len)) return err;
    return out_.Write(buf_);
  }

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
  CFBSink(Sink& out, const EVP_CIPHER* cipher, std::string_view key) : out_(out), ctx_(EVP_CIPHER_CTX_new()) {
    unsigned char iv[16] = {0};
    ok_ = ctx_ &&
          EVP_EncryptInit_ex(ctx_.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv) == 1;
  }
  bool ok() const { return ok_; }
  Error Write(const void* p, size_t n) override {
    std::string outb(n, '\0');
    int len = 0;
    if (EVP_EncryptUpdate(ctx_.get(), reinterpret_cast<unsigned char*>(outb.data()), &len,
                          static_cast<const unsigned char*>(p), static_cast<int>(n)) != 1)
      return Error::New("cipher failure");
    return out_.Write(outb.data(), static_cast<size_t>(len));
  }

 private:
  Sink& out_;
  std::unique_ptr<EVP_CIPHER_CTX, Freer> ctx_;
  bool ok_ = false;
};

// HashSink digests what passes through on its way to the next sink.
class HashSink : public Sink {
 public:
  using Sink::Write;
  HashSink(Sink& out, const EVP_MD* md) : out_(out), ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(ctx_.get(), md, nullptr);
  }
  Error Write(const void* p, size_t n) override {
    EVP_DigestUpdate(ctx_.get(), p, n);
    return out_.Write(p, n);
  }
  std::string Final() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &n);
    return std::string(reinterpret_cast<char*>(md), n);
  }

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
  Result<size_t> Read(uint8_t* p, size_t n) override {
    if (ended_ || n == 0) return static_cast<size_t>(0);
    IOResult r = in_.Read(std::span<char>(reinterpret_cast<char*>(p), n));
    if (r.err && !Is(r.err, ErrEOF)) return Unexpected(r.err);
    if (r.err || r.n <= 0) ended_ = true;
    return static_cast<size_t>(std::max<int64_t>(r.n, 0));
  }

 private:
  Reader& in_;
  bool ended_ = false;
};

class MemSource : public Source {
 public:
  explicit MemSource(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(uint8_t* p, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(p, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// ArmorSource reads one armored block: Open finds the header and gives the block type, Read gives
// the decoded body, checking the CRC-24 line at the end when there is one.
class ArmorSource : public Source {
 public:
  explicit ArmorSource(Source& in) : in_(in) {}

  Result<std::string> Open() {
    for (;;) {
      auto line = nextLine();
      if (!line) return Unexpected(line.error());
      if (!*line) return Unexpected(ErrEOF);
      std::string_view l = trimRight(**line);
      constexpr std::string_view b = "-----BEGIN ", e = "-----";
      if (l.size() > b.size() + e.size() && l.substr(0, b.size()) == b && l.substr(l.size() - e.size()) == e) {
        type_ = std::string(l.substr(b.size(), l.size() - b.size() - e.size()));
        break;
      }
    }
    // Header fields up to the blank line.
    for (;;) {
      auto line = nextLine();
      if (!line) return Unexpected(line.error());
      if (!*line) return Unexpected(Error::New("unexpected EOF in armor header"));
      std::string_view l = trimRight(**line);
      if (l.empty()) break;
      if (l.find(": ") == std::string_view::npos) {
        // No header block: this line is already body text.
        pendingLine_ = std::string(l);
        break;
      }
    }
    return type_;
  }

  Result<size_t> Read(uint8_t* p, size_t n) override {
    while (out_.size() - outPos_ == 0 && !done_) {
      out_.clear();
      outPos_ = 0;
      std::string l;
      if (pendingLine_) {
        l = std::move(*pendingLine_);
        pendingLine_.reset();
      } else {
        auto line = nextLine();
        if (!line) return Unexpected(line.error());
        if (!*line) return Unexpected(Error::New("armor: unexpected end of the armored block"));
        l = std::string(trimRight(**line));
      }
      if (l.rfind("-----END ", 0) == 0 || (!l.empty() && l[0] == '=')) {
        if (auto err = flushQuad(true)) return Unexpected(err);
        if (l[0] == '=') {
          auto sum = Base64Decode(l.substr(1));
          if (!sum || sum->size() != 3) return Unexpected(Error::New("armor: invalid checksum line"));
          uint32_t want =
              (uint32_t(uint8_t((*sum)[0])) << 16) | (uint32_t(uint8_t((*sum)[1])) << 8) | uint8_t((*sum)[2]);
          crcWanted_ = want;
        }
        done_ = true;
        break;
      }
      for (char c : l) {
        if (c == ' ' || c == '\t' || c == '\r') continue;
        quad_ += c;
        if (quad_.size() == 4 && quad_.back() != '=') {
          if (auto err = flushQuad(false)) return Unexpected(err);
        }
      }
    }
    size_t k = std::min(n, out_.size() - outPos_);
    if (k == 0) {
      if (crcWanted_ && *crcWanted_ != crc_) return Unexpected(Error::New("armor invalid"));
      return 0;
    }
    std::memcpy(p, out_.data() + outPos_, k);
    outPos_ += k;
    return k;
  }

 private:
  Error flushQuad(bool end) {
    if (quad_.empty()) return {};
    if (!end && quad_.size() < 4) return {};
    size_t use = end ? quad_.size() : quad_.size() / 4 * 4;
    if (end && use % 4 != 0) return Error::New("armor: invalid base64 data");
    auto dec = Base64Decode(quad_.substr(0, use));
    if (!dec) return Error::New("armor: " + dec.error().Message());
    quad_.erase(0, use);
    crc_ = crc24(crc_, reinterpret_cast<const uint8_t*>(dec->data()), dec->size());
    out_ += *dec;
    return {};
  }

  static std::string_view trimRight(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  }

  // The next line without its line feed; nullopt at the end of the data.
  Result<std::optional<std::string>> nextLine() {
    std::string line;
    for (;;) {
      if (bufPos_ == buf_.size()) {
        buf_.resize(8192);
        auto r = in_.Read(reinterpret_cast<uint8_t*>(buf_.data()), buf_.size());
        if (!r) return Unexpected(r.error());
        buf_.resize(*r);
        bufPos_ = 0;
        if (*r == 0) {
          if (line.empty()) return std::optional<std::string>();
          return std::optional<std::string>(std::move(line));
        }
      }
      size_t nl = buf_.find('\n', bufPos_);
      if (nl == std::string::npos) {
        line.append(buf_, bufPos_, std::string::npos);
        bufPos_ = buf_.size();
        if (line.size() > (1u << 20)) return Unexpected(Error::New("armor: line too long"));
        continue;
      }
      line.append(buf_, bufPos_, nl - bufPos_);
      bufPos_ = nl + 1;
      return std::optional<std::string>(std::move(line));
    }
  }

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
  Result<size_t> Read(uint8_t* p, size_t n) override {
    if (toEnd_) return in_.Read(p, n);
    while (remaining_ == 0) {
      if (!partial_) return static_cast<size_t>(0);
      uint8_t o;
      if (auto err = in_.ReadFull(&o, 1)) return Unexpected(err);
      if (o < 192) {
        remaining_ = o, partial_ = false;
      } else if (o < 224) {
        uint8_t o2;
        if (auto err = in_.ReadFull(&o2, 1)) return Unexpected(err);
        remaining_ = ((o - 192u) << 8) + o2 + 192u, partial_ = false;
      } else if (o == 255) {
        uint8_t b[4];
        if (auto err = in_.ReadFull(b, 4)) return Unexpected(err);
        remaining_ = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
        partial_ = false;
      } else {
        remaining_ = uint64_t(1) << (o & 0x1F);
      }
    }
    auto r = in_.Read(p, static_cast<size_t>(std::min<uint64_t>(n, remaining_)));
    if (!r) return r;
    if (*r == 0) return Unexpected(ErrUnexpectedEOF);
    remaining_ -= *r;
    return r;
  }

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
Result<std::optional<PacketHeader>> ReadPacket(Source& in) {
  uint8_t b;
  auto r = in.Read(&b, 1);
  if (!r) return Unexpected(r.error());
  if (*r == 0) return std::optional<PacketHeader>();
  if (!(b & 0x80)) return Unexpected(Error::New("tag byte does not have MSB set"));
  PacketHeader h;
  if (b & 0x40) {
    h.tag = b & 0x3F;
    h.body = std::make_unique<BodySource>(in, 0, true, false);  // the first length is read like a partial one
  } else {
    h.tag = (b >> 2) & 0x0F;
    int lt = b & 3;
    if (lt == 3) {
      h.body = std::make_unique<BodySource>(in, 0, false, true);
    } else {
      size_t nb = lt == 0 ? 1 : (lt == 1 ? 2 : 4);
      uint8_t lb[4];
      if (auto err = in.ReadFull(lb, nb)) return Unexpected(err);
      uint64_t len = 0;
      for (size_t i = 0; i < nb; ++i) len = (len << 8) | lb[i];
      h.body = std::make_unique<BodySource>(in, len, false, false);
    }
  }
  return std::optional<PacketHeader>(std::move(h));
}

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
  std::string fingerprint() const {
    std::string h;
    h += static_cast<char>(0x99);
    put16(h, static_cast<uint32_t>(publicBody.size()));
    h += publicBody;
    unsigned char md[20];
    unsigned int len = 0;
    EVP_Digest(h.data(), h.size(), md, &len, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char*>(md), 20);
  }
  // The key ID: the last 8 bytes of the fingerprint.
  std::string keyID() const { return fingerprint().substr(12); }
};

PKey makePKey(const Key& k, bool priv) {
  std::unique_ptr<OSSL_PARAM_BLD, Freer> bld(OSSL_PARAM_BLD_new());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, k.n.get());
  OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, k.e.get());
  BN dp, dq, qinv;
  if (priv) {
    std::unique_ptr<BN_CTX, Freer> ctx(BN_CTX_new());
    BN one(BN_new()), pm1(BN_new()), qm1(BN_new());
    dp.reset(BN_new());
    dq.reset(BN_new());
    BN_one(one.get());
    BN_sub(pm1.get(), k.p.get(), one.get());
    BN_sub(qm1.get(), k.q.get(), one.get());
    BN_mod(dp.get(), k.d.get(), pm1.get(), ctx.get());
    BN_mod(dq.get(), k.d.get(), qm1.get(), ctx.get());
    qinv.reset(BN_mod_inverse(nullptr, k.q.get(), k.p.get(), ctx.get()));
    if (!qinv) return nullptr;
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, k.d.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, k.p.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, k.q.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv.get());
  }
  std::unique_ptr<OSSL_PARAM, Freer> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, Freer> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* out = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &out, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return PKey(out);
}

std::string publicBodyOf(const Key& k) {
  std::string b;
  b += static_cast<char>(4);
  put32(b, k.created);
  b += static_cast<char>(kAlgoRSA);
  putMPI(b, k.n.get());
  putMPI(b, k.e.get());
  return b;
}

std::string secretBodyOf(const Key& k) {
  std::string b = publicBodyOf(k);
  b += static_cast<char>(0);  // not protected
  std::string secret;
  BN u(BN_new());
  std::unique_ptr<BN_CTX, Freer> ctx(BN_CTX_new());
  BN_mod_inverse(u.get(), k.p.get(), k.q.get(), ctx.get());
  putMPI(secret, k.d.get());
  putMPI(secret, k.p.get());
  putMPI(secret, k.q.get());
  putMPI(secret, u.get());
  uint32_t sum = 0;
  for (unsigned char c : secret) sum += c;
  b += secret;
  put16(b, sum & 0xFFFF);
  return b;
}

// Parses the public part of a key packet body; false when it is not a version 4 RSA key.
bool parsePublic(Cursor& c, Key& k) {
  size_t start = c.p;
  if (c.u8() != 4) return false;
  k.created = c.u32();
  uint8_t algo = c.u8();
  if (!c.ok || (algo != 1 && algo != 2 && algo != 3)) return false;
  k.n = c.mpi();
  k.e = c.mpi();
  if (!c.ok || !k.n || !k.e) return false;
  k.publicBody = std::string(c.s.substr(start, c.p - start));
  return true;
}

enum class KeyKind { Public, Private, Signature };

struct Block {
  int tag = 0;
  std::string body;
};

// Reads one armored block of the expected type and its first packet, with the messages of each kind.
Result<Block> decodeBlock(Source& in, KeyKind kind) {
  ArmorSource armor(in);
  auto type = armor.Open();
  if (!type) return Unexpected(Errorf("error decoding OpenPGP Armor: %s", text(type.error())));
  std::string_view want = kind == KeyKind::Private  ? kPrivateType
                          : kind == KeyKind::Public ? kPublicType
                                                    : kSignatureType;
  if (*type != want) {
    if (kind == KeyKind::Private) return Unexpected(Error::New("invalid private key file: error decoding private key"));
    if (kind == KeyKind::Public) return Unexpected(Error::New("invalid public key file: error decoding public key"));
    return Unexpected(Error::New("invalid signature file: error decoding signature"));
  }
  auto readErr = [&] {
    if (kind == KeyKind::Private) return Error::New("error reading private key");
    if (kind == KeyKind::Public) return Error::New("error reading public key");
    return Error::New("error reading signature");
  };
  auto h = ReadPacket(armor);
  if (!h || !*h) return Unexpected(readErr());
  auto body = (**h).body->ReadAll();
  if (!body) return Unexpected(readErr());
  return Block{(**h).tag, std::move(*body)};
}

Result<Key> decodePrivateKey(Source& in) {
  auto b = decodeBlock(in, KeyKind::Private);
  if (!b) return Unexpected(b.error());
  const Error bad = Error::New("invalid private key: error parsing private key");
  if (b->tag != kTagSecretKey) return Unexpected(bad);
  Cursor c{b->body};
  Key k;
  if (!parsePublic(c, k) || c.u8() != 0) return Unexpected(bad);
  size_t secretStart = c.p;
  k.d = c.mpi();
  k.p = c.mpi();
  k.q = c.mpi();
  BN u = c.mpi();
  if (!c.ok || !k.d || !k.p || !k.q || !u) return Unexpected(bad);
  uint32_t sum = 0;
  for (size_t i = secretStart; i < c.p; ++i) sum += static_cast<unsigned char>(c.s[i]);
  if (c.u16() != (sum & 0xFFFF) || !c.ok) return Unexpected(bad);
  k.pkey = makePKey(k, true);
  if (!k.pkey) return Unexpected(bad);
  return k;
}

Result<Key> decodePublicKey(Source& in) {
  auto b = decodeBlock(in, KeyKind::Public);
  if (!b) return Unexpected(b.error());
  const Error bad = Error::New("invalid public key: error parsing public key");
  if (b->tag != kTagPublicKey) return Unexpected(bad);
  Cursor c{b->body};
  Key k;
  if (!parsePublic(c, k)) return Unexpected(bad);
  k.pkey = makePKey(k, false);
  if (!k.pkey) return Unexpected(bad);
  return k;
}

struct Signature {
  uint8_t type = 0, pkAlgo = 0, hashAlgo = 0;
  std::string hashedPart;  // version through the hashed subpackets
  std::string left16;
  std::string value;  // the RSA signature, big-endian
};

Result<Signature> decodeSignature(Source& in) {
  auto b = decodeBlock(in, KeyKind::Signature);
  if (!b) return Unexpected(b.error());
  const Error bad = Error::New("invalid signature: error parsing signature");
  if (b->tag != kTagSignature) return Unexpected(bad);
  Cursor c{b->body};
  Signature s;
  if (c.u8() != 4) return Unexpected(bad);
  s.type = c.u8();
  s.pkAlgo = c.u8();
  s.hashAlgo = c.u8();
  uint32_t hl = c.u16();
  c.bytes(hl);
  if (!c.ok) return Unexpected(bad);
  s.hashedPart = std::string(b->body.substr(0, c.p));
  uint32_t ul = c.u16();
  c.bytes(ul);
  s.left16 = std::string(c.bytes(2));
  s.value = std::string(c.mpiBytes());
  if (!c.ok) return Unexpected(bad);
  return s;
}

// The most a key or signature file may hold: an armored RSA key of 16384 bits is below 20 KiB.
constexpr size_t kMaxSmallFile = size_t{1} << 20;

// Opens a key or signature file and reads it whole (they are small).
Result<std::string> readSmallFile(const std::string& path) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Unexpected(platform::SysError("open", path, errno));
  platform::FdReader src(std::move(fd));
  return ReadAll(src, kMaxSmallFile);
}

Result<Key> decodePrivateKeyFile(const std::string& path) {
  auto data = readSmallFile(path);
  if (!data) return Unexpected(Errorf("error opening private key: %s", text(data.error())));
  MemSource src(std::move(*data));
  return decodePrivateKey(src);
}

Result<Key> decodePublicKeyFile(const std::string& path) {
  auto data = readSmallFile(path);
  if (!data) return Unexpected(Errorf("error opening public key: %s", text(data.error())));
  MemSource src(std::move(*data));
  return decodePublicKey(src);
}

Result<Signature> decodeSignatureFile(const std::string& path) {
  auto data = readSmallFile(path);
  if (!data) return Unexpected(Errorf("error opening signature file: %s", text(data.error())));
  MemSource src(std::move(*data));
  return decodeSignature(src);
}

const EVP_MD* hashByID(uint8_t id) {
  switch (id) {
    case 2:
      return EVP_sha1();
    case 8:
      return EVP_sha256();
    case 9:
      return EVP_sha384();
    case 10:
      return EVP_sha512();
    case 11:
      return EVP_sha224();
    default:
      return nullptr;
  }
}

const EVP_CIPHER* cipherByID(uint8_t id) {
  switch (id) {
    case 7:
      return EVP_aes_128_cfb128();
    case 8:
      return EVP_aes_192_cfb128();
    case 9:
      return EVP_aes_256_cfb128();
    default:
      return nullptr;
  }
}

// An output file: read-write, created 0666 (less the umask) when missing, truncated when present.
int openOutput(const std::string& path, mode_t mode = 0666) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
}

// Opens the input for reading and the output as openOutput does, with the operations' messages.
Error openInOut(const std::string& input, const std::string& output, platform::UniqueFd& in, platform::UniqueFd& out) {
  in.reset(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Error::New("error opening input file");
  out.reset(openOutput(output));
  if (!out) return Error::New("error creating output file");
  return {};
}

// ---------------------------------------------------------------------------------------------
// Message work

Error encryptPGP(Source& in, Sink& out, const Key& pub) {
  ArmorSink armor(out, kMessageType);
  // Session key, sealed to the key with PKCS #1 v1.5.
  std::string session = RandomBytes(32);
  std::string m;
  m += static_cast<char>(kCipherAES256);
  m += session;
  uint32_t sum = 0;
  for (unsigned char ch : session) sum += ch;
  put16(m, sum & 0xFFFF);
  std::unique_ptr<EVP_PKEY_CTX, Freer> ctx(EVP_PKEY_CTX_new(pub.pkey.get(), nullptr));
  size_t outLen = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &outLen, reinterpret_cast<const unsigned char*>(m.data()), m.size()) != 1)
    return Errorf("error creating entity for encryption: %s", "could not seal the session key");
  std::string sealed(outLen, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(sealed.data()), &outLen,
                       reinterpret_cast<const unsigned char*>(m.data()), m.size()) != 1)
    return Errorf("error creating entity for encryption: %s", "could not seal the session key");
  sealed.resize(outLen);
  std::string pkesk;
  pkesk += static_cast<char>(3);
  pkesk += pub.keyID();
  pkesk += static_cast<char>(kAlgoRSA);
  putMPIBytes(pkesk, sealed);
  const Error writeErr = Error::New("error writing encrypted file");
  if (armor.Write(packet(kTagPKESK, pkesk))) return writeErr;

  PartialSink seipd(armor, kTagSEIPD);
  if (seipd.Write("\x01", 1)) return writeErr;
  CFBSink cfb(seipd, EVP_aes_256_cfb128(), session);
  if (!cfb.ok()) return Errorf("error creating entity for encryption: %s", "cipher failure");
  HashSink plain(cfb, EVP_sha1());
  std::string prefix = RandomBytes(16);
  prefix += prefix.substr(14, 2);
  if (plain.Write(prefix)) return writeErr;
  PartialSink literal(plain, kTagLiteral);
  if (literal.Write(std::string_view("b\0\0\0\0\0", 6))) return writeErr;
  uint8_t buf[65536];
  for (;;) {
    auto r = in.Read(buf, sizeof buf);
    if (!r) return writeErr;
    if (*r == 0) break;
    if (literal.Write(buf, *r)) return writeErr;
  }
  // Closing: the literal packet, the integrity check, the encrypted packet and the armor. As with
  // the library's writers, failures of these closes are not reported.
  IgnoreError(literal.Close(), "as with the library's writers, failures of these closes are not reported");
  IgnoreError(plain.Write("\xD3\x14", 2), "as with the library's writers, failures of these closes are not reported");
  std::string mdc = plain.Final();
  IgnoreError(cfb.Write(mdc), "as with the library's writers, failures of these closes are not reported");
  IgnoreError(seipd.Close(), "as with the library's writers, failures of these closes are not reported");
  IgnoreError(armor.Close(), "as with the library's writers, failures of these closes are not reported");
  return {};
}

// CFBSource decrypts an integrity-protected packet's body.
class CFBSource : public Source {
 public:
  CFBSource(Source& in, const EVP_CIPHER* cipher, std::string_view key) : in_(in), ctx_(EVP_CIPHER_CTX_new()) {
    unsigned char iv[16] = {0};
    EVP_DecryptInit_ex(ctx_.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv);
  }
  Result<size_t> Read(uint8_t* p, size_t n) override {
    auto r = in_.Read(p, n);
    if (!r || *r == 0) return r;
    int len = 0;
    std::string tmp(reinterpret_cast<char*>(p), *r);
    EVP_DecryptUpdate(ctx_.get(), p, &len, reinterpret_cast<const unsigned char*>(tmp.data()), static_cast<int>(*r));
    return static_cast<size_t>(len);
  }

 private:
  Source& in_;
  std::unique_ptr<EVP_CIPHER_CTX, Freer> ctx_;
};

// MDCSource passes the decrypted data on while holding back the final 22 bytes (the integrity
// packet); at the end it checks them against the SHA-1 of everything before.
class MDCSource : public Source {
 public:
  explicit MDCSource(Source& in) : in_(in), ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr);
  }
  Result<size_t> Read(uint8_t* p, size_t n) override {
    while (!eof_ && held_.size() < n + kTail) {
      uint8_t buf[16384];
      auto r = in_.Read(buf, sizeof buf);
      if (!r) return r;
      if (*r == 0) {
        eof_ = true;
        break;
      }
      held_.append(reinterpret_cast<char*>(buf), *r);
    }
    size_t avail = held_.size() > kTail ? held_.size() - kTail : 0;
    size_t k = std::min(n, avail);
    if (k == 0 && eof_) {
      if (!checked_) {
        checked_ = true;
        if (held_.size() != kTail || held_[0] != '\xD3' || held_[1] != '\x14')
          return Unexpected(Error::New("openpgp: invalid data: MDC packet not found"));
        EVP_DigestUpdate(ctx_.get(), held_.data(), 2);
        unsigned char md[20];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_.get(), md, &len);
        if (std::memcmp(md, held_.data() + 2, 20) != 0)
          return Unexpected(Error::New("openpgp: invalid data: hash mismatch"));
      }
      return static_cast<size_t>(0);
    }
    std::memcpy(p, held_.data(), k);
    EVP_DigestUpdate(ctx_.get(), held_.data(), k);
    held_.erase(0, k);
    return k;
  }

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
  InflateSource(Source& in, bool raw) : in_(in) {
    std::memset(&z_, 0, sizeof z_);
    ok_ = inflateInit2(&z_, raw ? -15 : 15) == Z_OK;
  }
  ~InflateSource() override { inflateEnd(&z_); }
  bool ok() const { return ok_; }
  Result<size_t> Read(uint8_t* p, size_t n) override {
    if (done_) return static_cast<size_t>(0);
    z_.next_out = p;
    z_.avail_out = static_cast<uInt>(n);
    while (z_.avail_out == n) {
      if (z_.avail_in == 0 && !inEOF_) {
        auto r = in_.Read(inBuf_, sizeof inBuf_);
        if (!r) return r;
        if (*r == 0) inEOF_ = true;
        z_.next_in = inBuf_;
        z_.avail_in = static_cast<uInt>(*r);
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        done_ = true;
        break;
      }
      if (rc != Z_OK && !(rc == Z_BUF_ERROR && !inEOF_))
        return Unexpected(Error::New("openpgp: invalid compressed data"));
      if (inEOF_ && z_.avail_in == 0 && z_.avail_out == n) return Unexpected(ErrUnexpectedEOF);
    }
    return n - z_.avail_out;
  }

 private:
  Source& in_;
  z_stream z_;
  uint8_t inBuf_[16384];
  bool ok_ = false, inEOF_ = false, done_ = false;
};

Error decryptPGP(Source& in, Sink& out, const Key& priv) {
  ArmorSource armor(in);
  auto type = armor.Open();
  if (!type) return Errorf("error reading OpenPGP Armor: %s", text(type.error()));
  if (*type != kMessageType) return Error::New("invalid message type");
  const Error readMsg = Error::New("error reading message");
  const Error readEnc = Error::New("error reading encrypted file");

  std::optional<std::string> session;
  uint8_t cipherID = 0;
  std::string myID = priv.keyID();
  std::unique_ptr<BodySource> seipd;
  for (;;) {
    auto h = ReadPacket(armor);
    if (!h || !*h) return readMsg;
    PacketHeader& ph = **h;
    if (ph.tag == kTagSEIPD) {
      seipd = std::move(ph.body);
      break;
    }
    if (ph.tag == kTagSED) return readMsg;  // no integrity protection: refused
    auto body = ph.body->ReadAll();
    if (!body) return readMsg;
    if (ph.tag != kTagPKESK || session) continue;
    Cursor c{*body};
    if (c.u8() != 3) continue;
    std::string id(c.bytes(8));
    uint8_t algo = c.u8();
    std::string_view mpi = c.mpiBytes();
    if (!c.ok || (algo != 1 && algo != 2) || (id != myID && id != std::string(8, '\0'))) continue;
    std::unique_ptr<EVP_PKEY_CTX, Freer> ctx(EVP_PKEY_CTX_new(priv.pkey.get(), nullptr));
    size_t modLen = static_cast<size_t>(EVP_PKEY_get_size(priv.pkey.get()));
    std::string padded(modLen > mpi.size() ? modLen - mpi.size() : 0, '\0');
    padded.append(mpi);
    std::string m(modLen, '\0');
    size_t mLen = m.size();
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(m.data()), &mLen,
                         reinterpret_cast<const unsigned char*>(padded.data()), padded.size()) != 1)
      continue;
    m.resize(mLen);
    if (m.size() < 3) continue;
    const EVP_CIPHER* ciph = cipherByID(static_cast<uint8_t>(m[0]));
    std::string key = m.substr(1, m.size() - 3);
    uint32_t sum = 0;
    for (unsigned char ch : key) sum += ch;
    uint32_t want = (uint32_t(uint8_t(m[m.size() - 2])) << 8) | uint8_t(m[m.size() - 1]);
    if (!ciph || (sum & 0xFFFF) != want || key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(ciph))) continue;
    session = key;
    cipherID = static_cast<uint8_t>(m[0]);
  }
  if (!session) return readMsg;
  uint8_t version;
  if (seipd->ReadFull(&version, 1) || version != 1) return readMsg;
  const EVP_CIPHER* cipher = cipherByID(cipherID);
  CFBSource cfb(*seipd, cipher, *session);
  MDCSource plain(cfb);
  size_t bs = static_cast<size_t>(EVP_CIPHER_get_block_size(EVP_aes_128_ecb()));
  std::string prefix(bs + 2, '\0');
  if (plain.ReadFull(reinterpret_cast<uint8_t*>(prefix.data()), prefix.size())) return readMsg;
  if (prefix[bs - 2] != prefix[bs] || prefix[bs - 1] != prefix[bs + 1]) return readMsg;  // wrong key

  // Inner packets: an optional compressed packet, then the literal data.
  Source* level = &plain;
  std::unique_ptr<PacketHeader> keepOuter;
  std::unique_ptr<InflateSource> inflater;
  std::unique_ptr<BodySource> literal;
  for (;;) {
    auto h = ReadPacket(*level);
    if (!h || !*h) return readMsg;
    auto ph = std::make_unique<PacketHeader>(std::move(**h));
    if (ph->tag == kTagLiteral) {
      literal = std::move(ph->body);
      break;
    }
    if (ph->tag == kTagCompressed && !inflater) {
      uint8_t algo;
      if (ph->body->ReadFull(&algo, 1)) return readMsg;
      if (algo == 0) {
        keepOuter = std::move(ph);
        level = keepOuter->body.get();
        continue;
      }
      if (algo != 1 && algo != 2) return readMsg;
      keepOuter = std::move(ph);
      inflater = std::make_unique<InflateSource>(*keepOuter->body, algo == 1);
      if (!inflater->ok()) return readMsg;
      level = inflater.get();
      continue;
    }
    if (ph->tag == kTagOnePass || ph->tag == kTagMarker) {
      if (!ph->body->ReadAll()) return readMsg;
      continue;
    }
    return readMsg;
  }
  uint8_t hdr[2];
  if (literal->ReadFull(hdr, 2)) return readMsg;
  std::string skip(hdr[1] + 4u, '\0');
  if (literal->ReadFull(reinterpret_cast<uint8_t*>(skip.data()), skip.size())) return readMsg;

  uint8_t buf[65536];
  for (;;) {
    auto r = literal->Read(buf, sizeof buf);
    if (!r) return readEnc;
    if (*r == 0) break;
    if (out.Write(buf, *r)) return readEnc;
  }
  // Read to the end so that the integrity check runs (trailing packets, such as signatures, are skipped).
  for (;;) {
    auto r = plain.Read(buf, sizeof buf);
    if (!r) return readEnc;
    if (*r == 0) break;
  }
  return {};
}

std::string signatureHashedPart(const Key& k, uint32_t now) {
  std::string hashed;
  hashed += static_cast<char>(5);
  hashed += static_cast<char>(2);  // signature creation time
  put32(hashed, now);
  hashed += static_cast<char>(22);
  hashed += static_cast<char>(33);  // issuer fingerprint
  hashed += static_cast<char>(4);
  hashed += k.fingerprint();
  std::string part;
  part += static_cast<char>(4);
  part += static_cast<char>(0x00);  // signature of a binary document
  part += static_cast<char>(kAlgoRSA);
  part += static_cast<char>(kHashSHA256);
  put16(part, static_cast<uint32_t>(hashed.size()));
  part += hashed;
  return part;
}

std::string trailer(size_t hashedLen) {
  std::string t = "\x04\xFF";
  put32(t, static_cast<uint32_t>(hashedLen));
  return t;
}

uint32_t nowSeconds() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Operations

Error GenerateKeyFiles(const std::string& folder, const std::string& name, int bits) {
  if (bits < 1024 || bits > 16384)
    return Errorf("error generating RSA key: %s", Sprintf("crypto/rsa: %d-bit keys are not supported", bits));
  EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (raw == nullptr) return Errorf("error generating RSA key: %s", "key generation failed");
  PKey pkey(raw);
  Key k;
  BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr;
  EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_RSA_E, &e);
  EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_RSA_D, &d);
  EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_RSA_FACTOR1, &p);
  EVP_PKEY_get_bn_param(raw, OSSL_PKEY_PARAM_RSA_FACTOR2, &q);
  k.n.reset(n), k.e.reset(e), k.d.reset(d), k.p.reset(p), k.q.reset(q);
  if (!n || !e || !d || !p || !q) return Errorf("error generating RSA key: %s", "key parameters unavailable");
  if (BN_cmp(k.p.get(), k.q.get()) > 0) std::swap(k.p, k.q);  // OpenPGP keeps p < q
  k.created = nowSeconds();
  k.publicBody = publicBodyOf(k);

  std::string base = folder + "/" + name;
  // The private key file holds an unprotected secret key: only its owner may read it.
  platform::UniqueFd priv(openOutput(base + ".privkey", 0600));
  if (!priv)
    return Errorf("error writing private key to file: %s", text(platform::SysError("open", base + ".privkey", errno)));
  (void)::fchmod(priv.get(), 0600);
  platform::UniqueFd pub(openOutput(base + ".pubkey"));
  if (!pub)
    return Errorf("error writing public key to file: %s", text(platform::SysError("open", base + ".pubkey", errno)));

  auto writeKey = [](int fd, std::string_view type, int tag, const std::string& body, std::string_view what) -> Error {
    platform::FdWriter out = platform::FdWriter::Borrow(fd);
    WriterSink file(out);
    ArmorSink armor(file, type);
    if (armor.Write(packet(tag, body)) || armor.Close())
      return Errorf("error serializing %s key: %s", what, "write failed");
    return {};
  };
  if (auto err = writeKey(priv.get(), kPrivateType, kTagSecretKey, secretBodyOf(k), "private"))
    return Errorf("error encoding private key: %s", text(err));
  if (auto err = writeKey(pub.get(), kPublicType, kTagPublicKey, k.publicBody, "public"))
    return Errorf("error encoding public key: %s", text(err));
  return {};
}

Error EncryptFile(const std::string& input, const std::string& output, const std::string& public_key_file) {
  auto pub = decodePublicKeyFile(public_key_file);
  if (!pub) return Error::New("error creating entity for encryption");
  platform::UniqueFd in, out;
  if (Error err = openInOut(input, output, in, out)) return err;
  platform::FdReader inStream(std::move(in));
  platform::FdWriter outStream(std::move(out));
  ReaderSource src(inStream);
  WriterSink dst(outStream);
  return encryptPGP(src, dst, *pub);
}

Error DecryptFile(const std::string& input, const std::string& output, const std::string& private_key_file) {
  auto priv = decodePrivateKeyFile(private_key_file);
  if (!priv) return Error::New("error creating entity for decryption");
  platform::UniqueFd in, out;
  if (Error err = openInOut(input, output, in, out)) return err;
  platform::FdReader inStream(std::move(in));
  platform::FdWriter outStream(std::move(out));
  ReaderSource src(inStream);
  WriterSink dst(outStream);
  return decryptPGP(src, dst, *priv);
}

Error SignFile(const std::string& input, const std::string& output, const std::string& public_key_file,
               const std::string& private_key_file) {
  auto pub = decodePublicKeyFile(public_key_file);
  if (!pub) return Error::New("error creating entity for signature");
  auto priv = decodePrivateKeyFile(private_key_file);
  if (!priv) return Error::New("error creating entity for signature");
  platform::UniqueFd in, out;
  if (Error err = openInOut(input, output, in, out)) return err;

  std::unique_ptr<EVP_MD_CTX, Freer> md(EVP_MD_CTX_new());
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  platform::FdReader inStream(std::move(in));
  ReaderSource src(inStream);
  uint8_t buf[65536];
  for (;;) {
    auto r = src.Read(buf, sizeof buf);
    if (!r) return Errorf("error signing input: %s", text(r.error()));
    if (*r == 0) break;
    EVP_DigestUpdate(md.get(), buf, *r);
  }
  std::string part = signatureHashedPart(*priv, nowSeconds());
  std::string tr = trailer(part.size());
  EVP_DigestUpdate(md.get(), part.data(), part.size());
  EVP_DigestUpdate(md.get(), tr.data(), tr.size());
  unsigned char digest[32];
  unsigned int dlen = 0;
  EVP_DigestFinal_ex(md.get(), digest, &dlen);

  std::unique_ptr<EVP_PKEY_CTX, Freer> ctx(EVP_PKEY_CTX_new(priv->pkey.get(), nullptr));
  size_t sigLen = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &sigLen, digest, dlen) != 1)
    return Errorf("error signing input: %s", "RSA signing failed");
  std::string sig(sigLen, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sigLen, digest, dlen) != 1)
    return Errorf("error signing input: %s", "RSA signing failed");
  sig.resize(sigLen);

  std::string body = part;
  std::string unhashed;
  unhashed += static_cast<char>(9);
  unhashed += static_cast<char>(16);  // issuer key ID
  unhashed += priv->keyID();
  put16(body, static_cast<uint32_t>(unhashed.size()));
  body += unhashed;
  body.append(reinterpret_cast<char*>(digest), 2);
  putMPIBytes(body, sig);

  platform::FdWriter outStream(std::move(out));
  WriterSink file(outStream);
  ArmorSink armor(file, kSignatureType);
  if (armor.Write(packet(kTagSignature, body)) || armor.Close())
    return Errorf("error signing input: %s", "could not write the signature");
  return {};
}

Error VerifyFileFrom(const std::string& input, const std::string& signature_file, const std::string& public_key_file) {
  auto pub = decodePublicKeyFile(public_key_file);
  if (!pub) return Errorf("error creating entity for signature verification: %s", text(pub.error()));
  auto sig = decodeSignatureFile(signature_file);
  if (!sig) return Errorf("error decoding signature: %s", text(sig.error()));
  platform::UniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Errorf("error opening input file: %s", text(platform::SysError("open", input, errno)));

  const EVP_MD* mdType = hashByID(sig->hashAlgo);
  if (mdType == nullptr)
    return Errorf("signature verification failed: %s", Sprintf("unsupported hash function %d", int(sig->hashAlgo)));
  std::unique_ptr<EVP_MD_CTX, Freer> md(EVP_MD_CTX_new());
  EVP_DigestInit_ex(md.get(), mdType, nullptr);
  platform::FdReader inStream(std::move(in));
  ReaderSource src(inStream);
  uint8_t buf[65536];
  for (;;) {
    auto r = src.Read(buf, sizeof buf);
    if (!r) return Errorf("error hashing input file: %s", text(r.error()));
    if (*r == 0) break;
    EVP_DigestUpdate(md.get(), buf, *r);
  }
  std::string tr = trailer(sig->hashedPart.size());
  EVP_DigestUpdate(md.get(), sig->hashedPart.data(), sig->hashedPart.size());
  EVP_DigestUpdate(md.get(), tr.data(), tr.size());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  EVP_DigestFinal_ex(md.get(), digest, &dlen);

  if (sig->type != 0x00) return Errorf("signature verification failed: %s", "unsupported signature type");
  if (sig->pkAlgo != 1 && sig->pkAlgo != 3)
    return Errorf("signature verification failed: %s", "public key and signature use different algorithms");
  if (std::memcmp(digest, sig->left16.data(), 2) != 0)
    return Errorf("signature verification failed: %s", "hash tag doesn't match");
  size_t modLen = static_cast<size_t>(EVP_PKEY_get_size(pub->pkey.get()));
  std::string value = sig->value;
  if (value.size() < modLen) value.insert(0, modLen - value.size(), '\0');
  std::unique_ptr<EVP_PKEY_CTX, Freer> ctx(EVP_PKEY_CTX_new(pub->pkey.get(), nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), mdType) != 1 ||
      EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(value.data()), value.size(), digest, dlen) != 1)
    return Errorf("signature verification failed: %s", "RSA verification failure");
  return {};
}

// ---------------------------------------------------------------------------------------------
// Pass-phrase messages

namespace {

constexpr int kTagSKESK = 3;
constexpr uint8_t kS2KCountByte = 224;

// The S2K key: salt and pass phrase hashed repeatedly until count bytes went in (at least once);
// longer keys use further contexts preloaded with zero bytes.
std::string s2kKey(uint8_t type, const EVP_MD* md, std::string_view salt, uint32_t count, std::string_view pass,
                   size_t keyLen) {
  std::string key;
  std::string data = std::string(salt) + std::string(pass);
  for (size_t round = 0; key.size() < keyLen; ++round) {
    std::unique_ptr<EVP_MD_CTX, Freer> ctx(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx.get(), md, nullptr);
    std::string zeros(round, '\0');
    EVP_DigestUpdate(ctx.get(), zeros.data(), zeros.size());
    if (type == 3) {
      uint64_t total = std::max<uint64_t>(count, data.size());
      while (total > 0) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(total, data.size()));
        EVP_DigestUpdate(ctx.get(), data.data(), k);
        total -= k;
      }
    } else {
      EVP_DigestUpdate(ctx.get(), type == 0 ? pass.data() : data.data(), type == 0 ? pass.size() : data.size());
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), out, &n);
    key.append(reinterpret_cast<char*>(out), n);
  }
  key.resize(keyLen);
  return key;
}

uint32_t s2kCount(uint8_t c) { return (16u + (c & 15u)) << ((c >> 4) + 6u); }

// CFB without resynchronisation, zero IV, one shot (the session key of a session-key packet).
Result<std::string> cfbOnce(const EVP_CIPHER* cipher, std::string_view key, std::string_view in, bool enc) {
  std::unique_ptr<EVP_CIPHER_CTX, Freer> ctx(EVP_CIPHER_CTX_new());
  unsigned char iv[16] = {0};
  std::string out(in.size(), '\0');
  int len = 0;
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv,
                        enc ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1)
    return Unexpected(Error::New("cipher failure"));
  return out;
}

class symmetricWriter final : public SymmetricWriter {
 public:
  symmetricWriter(Writer& out, const std::string& session)
      : out_(out),
        seipd_(out_, kTagSEIPD),
        cfb_(seipd_, EVP_aes_256_cfb128(), session),
        plain_(cfb_, EVP_sha1()),
        literal_(plain_, kTagLiteral) {}
  Error Start() {
    if (!cfb_.ok()) return Error::New("cipher failure");
    if (Error e = seipd_.Write("\x01", 1)) return e;
    std::string prefix = RandomBytes(16);
    prefix += prefix.substr(14, 2);
    if (Error e = plain_.Write(prefix)) return e;
    return literal_.Write(std::string_view("u\0\0\0\0\0", 6));
  }
  IOResult Write(std::string_view data) override {
    if (closed_) return {0, Error::New("the message is already closed")};
    if (Error e = literal_.Write(data)) return {0, e};
    return {static_cast<int64_t>(data.size()), {}};
  }
  Error Close() override {
    if (closed_) return {};
    closed_ = true;
    if (Error e = literal_.Close()) return e;
    if (Error e = plain_.Write("\xD3\x14", 2)) return e;
    std::string mdc = plain_.Final();
    if (Error e = cfb_.Write(mdc)) return e;
    return seipd_.Close();
  }

 private:
  WriterSink out_;
  PartialSink seipd_;
  CFBSink cfb_;
  HashSink plain_;
  PartialSink literal_;
  bool closed_ = false;
};

// BunzipSource undoes the compressed packet's BZip2 compression.
class BunzipSource : public Source {
 public:
  explicit BunzipSource(Source& in) : in_(in) {
    std::memset(&z_, 0, sizeof z_);
    ok_ = BZ2_bzDecompressInit(&z_, 0, 0) == BZ_OK;
  }
  ~BunzipSource() override { BZ2_bzDecompressEnd(&z_); }
  bool ok() const { return ok_; }
  Result<size_t> Read(uint8_t* p, size_t n) override {
    if (done_) return static_cast<size_t>(0);
    z_.next_out = reinterpret_cast<char*>(p);
    z_.avail_out = static_cast<unsigned>(n);
    while (z_.avail_out == n) {
      if (z_.avail_in == 0 && !inEOF_) {
        auto r = in_.Read(inBuf_, sizeof inBuf_);
        if (!r) return r;
        if (*r == 0) inEOF_ = true;
        z_.next_in = reinterpret_cast<char*>(inBuf_);
        z_.avail_in = static_cast<unsigned>(*r);
      }
      int rc = BZ2_bzDecompress(&z_);
      if (rc == BZ_STREAM_END) {
        done_ = true;
        break;
      }
      if (rc != BZ_OK) return Unexpected(Error::New("openpgp: invalid compressed data"));
      if (inEOF_ && z_.avail_in == 0 && z_.avail_out == n) return Unexpected(ErrUnexpectedEOF);
    }
    return n - z_.avail_out;
  }

 private:
  Source& in_;
  bz_stream z_;
  uint8_t inBuf_[16384];
  bool ok_ = false, inEOF_ = false, done_ = false;
};

// plainReader owns the chain from the caller's bytes to the literal data.
class plainReader final : public PlainReader {
 public:
  explicit plainReader(Reader& in) : src_(in) {}
  Error Open(const std::string& pass);
  IOResult Read(std::span<char> buf) override {
    if (done_) return {0, ErrEOF};
    if (buf.empty()) return {0, {}};
    auto r = literal_->Read(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
    if (!r) return {0, r.error()};
    if (*r > 0) return {static_cast<int64_t>(*r), {}};
    // The literal data ended: read to the end so that the integrity check runs.
    uint8_t rest[16384];
    for (;;) {
      auto t = mdc_->Read(rest, sizeof rest);
      if (!t) return {0, t.error()};
      if (*t == 0) break;
    }
    done_ = true;
    return {0, ErrEOF};
  }

 private:
  ReaderSource src_;
  std::unique_ptr<BodySource> seipd_;
  std::unique_ptr<CFBSource> cfb_;
  std::unique_ptr<MDCSource> mdc_;
  std::unique_ptr<PacketHeader> outer_;
  std::unique_ptr<Source> decomp_;
  std::unique_ptr<BodySource> literal_;
  bool done_ = false;
};

Error plainReader::Open(const std::string& pass) {
  struct Candidate {
    uint8_t cipher;
    std::string key;  // the session key, or the S2K key with the encrypted session key
    std::string esk;
  };
  std::optional<Candidate> cand;
  bool sawPublic = false;
  for (;;) {
    auto h = ReadPacket(src_);
    if (!h) return h.error();
    if (!*h) return Error::New("openpgp: no encrypted data packet");
    PacketHeader& ph = **h;
    if (ph.tag == kTagSEIPD) {
      seipd_ = std::move(ph.body);
      break;
    }
    if (ph.tag == kTagSED)
      return Error::New("openpgp: symmetrically encrypted data without integrity protection is refused");
    if (ph.tag == 20) return Error::New("openpgp: AEAD-encrypted data is not supported");
    auto body = ph.body->ReadAll();
    if (!body) return body.error();
    if (ph.tag == kTagPKESK) {
      sawPublic = true;
      continue;
    }
    if (ph.tag != kTagSKESK || cand) continue;
    Cursor c{*body};
    uint8_t version = c.u8(), cipher = c.u8(), s2kType = c.u8();
    if (!c.ok || version != 4) return Error::New("openpgp: unsupported session-key packet version");
    const EVP_CIPHER* ciph = cipherByID(cipher);
    if (!ciph) return Error::New(Sprintf("openpgp: unsupported cipher %d", int(cipher)));
    const EVP_MD* md = hashByID(c.u8());
    std::string_view salt;
    uint32_t count = 0;
    if (s2kType == 1 || s2kType == 3) salt = c.bytes(8);
    if (s2kType == 3) count = s2kCount(c.u8());
    if (!c.ok || !md || (s2kType != 0 && s2kType != 1 && s2kType != 3))
      return Error::New("openpgp: unsupported string-to-key specifier");
    std::string_view esk = c.s.substr(c.p);
    cand =
        Candidate{cipher, s2kKey(s2kType, md, salt, count, pass, static_cast<size_t>(EVP_CIPHER_get_key_length(ciph))),
                  std::string(esk)};
  }
  if (!cand) {
    return Error::New(sawPublic ? "openpgp: the message is encrypted only to public keys"
                                : "openpgp: no session-key packet for a pass phrase");
  }
  uint8_t cipherID = cand->cipher;
  std::string session = cand->key;
  if (!cand->esk.empty()) {
    auto d = cfbOnce(cipherByID(cand->cipher), cand->key, cand->esk, false);
    if (!d) return d.error();
    cipherID = d->empty() ? 0 : static_cast<uint8_t>((*d)[0]);
    const EVP_CIPHER* inner = cipherByID(cipherID);
    if (!inner || d->size() - 1 != static_cast<size_t>(EVP_CIPHER_get_key_length(inner)))
      return Error::New("openpgp: incorrect key (the pass phrase does not open the message)");
    session = d->substr(1);
  }
  uint8_t version;
  if (Error e = seipd_->ReadFull(&version, 1)) return e;
  if (version != 1) return Error::New("openpgp: unsupported integrity-protected data version");
  cfb_ = std::make_unique<CFBSource>(*seipd_, cipherByID(cipherID), session);
  mdc_ = std::make_unique<MDCSource>(*cfb_);
  uint8_t prefix[18];
  if (Error e = mdc_->ReadFull(prefix, sizeof prefix)) return e;
  if (prefix[14] != prefix[16] || prefix[15] != prefix[17])
    return Error::New("openpgp: incorrect key (the pass phrase does not open the message)");
  Source* level = mdc_.get();
  for (;;) {
    auto h = ReadPacket(*level);
    if (!h) return h.error();
    if (!*h) return Error::New("openpgp: no literal data packet");
    auto ph = std::make_unique<PacketHeader>(std::move(**h));
    if (ph->tag == kTagLiteral) {
      literal_ = std::move(ph->body);
      break;
    }
    if (ph->tag == kTagCompressed && !outer_) {
      uint8_t algo;
      if (Error e = ph->body->ReadFull(&algo, 1)) return e;
      outer_ = std::move(ph);
      if (algo == 0) {
        level = outer_->body.get();
      } else if (algo == 1 || algo == 2) {
        auto z = std::make_unique<InflateSource>(*outer_->body, algo == 1);
        if (!z->ok()) return Error::New("openpgp: could not start decompression");
        decomp_ = std::move(z);
        level = decomp_.get();
      } else if (algo == 3) {
        auto z = std::make_unique<BunzipSource>(*outer_->body);
        if (!z->ok()) return Error::New("openpgp: could not start decompression");
        decomp_ = std::move(z);
        level = decomp_.get();
      } else {
        return Error::New(Sprintf("openpgp: unsupported compression algorithm %d", int(algo)));
      }
      continue;
    }
    if (ph->tag == kTagOnePass || ph->tag == kTagMarker || ph->tag == kTagSignature) {
      if (auto r = ph->body->ReadAll(); !r) return r.error();
      continue;
    }
    return Error::New(Sprintf("openpgp: unexpected packet %d in the message", ph->tag));
  }
  uint8_t hdr[2];
  if (Error e = literal_->ReadFull(hdr, 2)) return e;
  std::string skip(hdr[1] + 4u, '\0');
  return literal_->ReadFull(reinterpret_cast<uint8_t*>(skip.data()), skip.size());
}

}  // namespace

Result<std::unique_ptr<SymmetricWriter>> NewSymmetricWriter(const std::string& passphrase, Writer& out) {
  std::string salt = RandomBytes(8);
  std::string s2k = s2kKey(3, EVP_sha256(), salt, s2kCount(kS2KCountByte), passphrase, 32);
  std::string session = RandomBytes(32);
  std::string inner;
  inner += static_cast<char>(kCipherAES256);
  inner += session;
  auto esk = cfbOnce(EVP_aes_256_cfb128(), s2k, inner, true);
  if (!esk) return Unexpected(esk.error());
  std::string body;
  body += static_cast<char>(4);
  body += static_cast<char>(kCipherAES256);
  body += static_cast<char>(3);
  body += static_cast<char>(kHashSHA256);
  body += salt;
  body += static_cast<char>(kS2KCountByte);
  body += *esk;
  WriterSink head(out);
  if (Error e = head.Write(packet(kTagSKESK, body))) return Unexpected(e);
  auto w = std::make_unique<symmetricWriter>(out, session);
  if (Error e = w->Start()) return Unexpected(e);
  return std::unique_ptr<SymmetricWriter>(std::move(w));
}

Result<std::unique_ptr<PlainReader>> OpenSymmetric(const std::string& passphrase, Reader& in) {
  auto r = std::make_unique<plainReader>(in);
  if (Error e = r->Open(passphrase)) return Unexpected(e);
  return std::unique_ptr<PlainReader>(std::move(r));
}

}  // namespace vorn::utilz::opgp
