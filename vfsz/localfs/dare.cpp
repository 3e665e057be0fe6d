// dare.cpp — DARE package sealing and opening on OpenSSL 3.
#include "vfsz/localfs/dare.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/format.h"

namespace vorn::localfs {

namespace {

// Version bytes as they stand in h[0] of a package header. The encryptor writes only kVersion20;
// the decryptor accepts both, and their rules for nonces and for the end of a stream differ.
constexpr uint8_t kVersion10 = 0x10;
constexpr uint8_t kVersion20 = 0x20;
constexpr uint64_t kMaxPackages = uint64_t{1} << 32;  // sequence numbers are 32 bits
constexpr size_t kStreamChunk = size_t{1} << 20;      // reads of the whole-stream helpers

// Shifting byte by byte gives little-endian order on every host and needs no alignment: 0x01020304
// is stored as 04 03 02 01.
void putLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t getLE32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// randomBytes fills buf from the system's cryptographic source; its failure stops the process.
void randomBytes(uint8_t* buf, size_t n) {
  if (RAND_bytes(buf, static_cast<int>(n)) != 1) std::abort();
}

const EVP_CIPHER* cipherOf(DareSuite s) {
  return s == DareSuite::AES256GCM ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
}

}  // namespace

// DareAead is one cipher context keyed once; each package sets only its nonce.
class DareAead {
 public:
  ~DareAead() { EVP_CIPHER_CTX_free(ctx_); }

  static Result<std::unique_ptr<DareAead>> New(const DareKey& key, DareSuite suite, bool encrypt) {
    auto a = std::unique_ptr<DareAead>(new DareAead());
    a->encrypt_ = encrypt;
    a->ctx_ = EVP_CIPHER_CTX_new();
    // Cipher and key are set here without a nonce; seal and open later pass null for both, which
    // keeps them and changes the nonce alone. On failure the unique_ptr frees the context.
    if (a->ctx_ == nullptr ||
        EVP_CipherInit_ex(a->ctx_, cipherOf(suite), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
      return Unexpected(Error::New("dare: could not set up the cipher"));
    }
    return a;
  }

  // seal writes n+16 bytes (cipher text, then tag) to out.
  bool seal(const uint8_t* nonce, const uint8_t* ad, const char* in, size_t n, char* out) {
    int len = 0;
    auto* o = reinterpret_cast<unsigned char*>(out);
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1) != 1) return false;
    // A null output pointer makes OpenSSL take the 4 header bytes as associated data:
    // authenticated but not encrypted. This must come before the payload.
    if (EVP_CipherUpdate(ctx_, nullptr, &len, ad, 4) != 1) return false;
    if (EVP_CipherUpdate(ctx_, o, &len, reinterpret_cast<const unsigned char*>(in), static_cast<int>(n)) != 1)
      return false;
    int fin = 0;
    if (EVP_CipherFinal_ex(ctx_, o + len, &fin) != 1) return false;
    return EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, o + n) == 1;
  }

  // open checks the tag that follows n bytes of cipher text and writes the n plain bytes to out.
  bool open(const uint8_t* nonce, const uint8_t* ad, const char* in, size_t n, char* out) {
    int len = 0;
    auto* o = reinterpret_cast<unsigned char*>(out);
    if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0) != 1) return false;
    // The expected tag sits right behind the cipher text and has to be set before
    // EVP_CipherFinal_ex, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<char*>(in + n)) != 1) return false;
    if (EVP_CipherUpdate(ctx_, nullptr, &len, ad, 4) != 1) return false;
    if (EVP_CipherUpdate(ctx_, o, &len, reinterpret_cast<const unsigned char*>(in), static_cast<int>(n)) != 1)
      return false;
    int fin = 0;
    // By now the plain bytes are already in out, so a caller may use them only when this returns
    // true.
    return EVP_CipherFinal_ex(ctx_, o + len, &fin) == 1;
  }

 private:
  DareAead() = default;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool encrypt_ = true;
};

DareSuite DefaultDareSuite() {
#if defined(__x86_64__) || defined(__i386__)
  // GCM needs both AES rounds and carry-less multiplication to be fast, hence the two checks. The
  // static keeps the answer after the first call.
  static const bool hw = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
  return hw ? DareSuite::AES256GCM : DareSuite::ChaCha20Poly1305;
#else
  return DareSuite::ChaCha20Poly1305;
#endif
}

// ---- encryption ----

Result<std::unique_ptr<DareEncryptor>> DareEncryptor::New(const DareKey& key, DareSuite suite, Writer& sink) {
  // Checked first because cipherOf maps every value other than AES256GCM to ChaCha20-Poly1305.
  if (suite != DareSuite::AES256GCM && suite != DareSuite::ChaCha20Poly1305) return Unexpected(ErrDareSuite);
  auto aead = DareAead::New(key, suite, true);
  if (!aead) return Unexpected(aead.error());
  auto e = std::unique_ptr<DareEncryptor>(new DareEncryptor());
  e->aead_ = std::move(*aead);
  e->suite_ = suite;
  e->sink_ = &sink;
  // One random value serves the whole stream; seal derives a distinct nonce for each package from
  // it and the sequence number.
  randomBytes(e->rand_.data(), e->rand_.size());
  e->plain_.reserve(kDarePayloadSize);
  return e;
}

DareEncryptor::~DareEncryptor() = default;

// seal appends one sealed package of the n plain bytes to the batch, handing a full batch on.
Error DareEncryptor::seal(const char* plain, size_t n, bool final) {
  // Only 32 bits of seq_ enter the nonce, so package number 2^32 would count as 0 again and repeat
  // an earlier nonce under the same key.
  if (seq_ >= kMaxPackages) return ErrDareTooLarge;
  std::string& batch = batch_[cur_];
  // Each of the two buffers is allocated on first use, so a stream that fits in one batch never
  // pays for the second.
  if (batch.empty()) batch.resize(kDareBatchPackages * kDarePackageSize);
  auto* h = reinterpret_cast<uint8_t*>(batch.data() + batchLen_);
  h[0] = kVersion20;
  h[1] = static_cast<uint8_t>(suite_);
  // The length is stored minus one, low byte first, so n must be at least 1. For n = 300 the value
  // is 299 = 0x012B, giving h[2] = 0x2B and h[3] = 0x01.
  h[2] = static_cast<uint8_t>((n - 1) & 0xFF);
  h[3] = static_cast<uint8_t>((n - 1) >> 8);
  std::memcpy(h + 4, rand_.data(), 12);
  // The top bit of the first random byte marks the last package. rand_ may have that bit set by
  // chance, so it has to be cleared on every other package.
  if (final) {
    h[4] |= 0x80;
  } else {
    h[4] &= 0x7F;
  }
  uint8_t nonce[12];
  std::memcpy(nonce, h + 4, 12);
  // XOR with the sequence number ties a package to its place: with last nonce bytes reading 0x10,
  // package 3 uses 0x13. A package moved elsewhere is opened with another nonce and fails its tag.
  // The header keeps the value without the XOR.
  putLE32(nonce + 8, getLE32(nonce + 8) ^ static_cast<uint32_t>(seq_));
  if (!aead_->seal(nonce, h, plain, n, reinterpret_cast<char*>(h) + kDareHeaderSize)) {
    return Error::New("dare: could not seal a package");
  }
  batchLen_ += kDareHeaderSize + n + kDareTagSize;
  ++seq_;
  // Flushes once another full-size package might not fit, so the next seal can write without
  // checking for room.
  if (batchLen_ + kDarePackageSize > batch.size()) return flush();
  return {};
}

// flush hands the batch to the sink; the next batch fills the other buffer, so the sink's data
// stays unchanged until its next call.
Error DareEncryptor::flush() {
  if (batchLen_ == 0) return {};
  IOResult w = sink_->Write(std::string_view(batch_[cur_].data(), batchLen_));
  if (w.err) return w.err;
  if (w.n != static_cast<int64_t>(batchLen_)) return ErrShortWrite;
  bodyBytes_ += static_cast<int64_t>(batchLen_);
  batchLen_ = 0;
  cur_ ^= 1;
  return {};
}

// An error reports 0 bytes taken even if some packages already reached the sink. The error is kept
// in failed_, so the stream cannot be resumed.
IOResult DareEncryptor::Write(std::string_view plain) {
  if (Error err = write(plain)) return {0, err};
  return {static_cast<int64_t>(plain.size()), {}};
}

// Holds back the last 1 to kDarePayloadSize bytes, since only Close knows which package is final.
// With nothing held, a write of exactly one payload seals nothing; one more byte then seals that
// payload as non-final and is itself held.
Error DareEncryptor::write(std::string_view plain) {
  if (failed_) return failed_;
  if (closed_) return Error::New("dare: write after close");
  if (plain.empty()) return {};
  // Top up the package held back; it is sealed only once more data follows.
  if (!plain_.empty() || plain.size() <= kDarePayloadSize) {
    size_t take = std::min(plain.size(), kDarePayloadSize - plain_.size());
    plain_.append(plain.data(), take);
    plain.remove_prefix(take);
    if (plain.empty()) return {};
    if (Error err = seal(plain_.data(), plain_.size(), false)) return failed_ = err;
    plain_.clear();
  }
  // Whole packages straight from the caller's bytes while more than one package remains.
  while (plain.size() > kDarePayloadSize) {
    if (Error err = seal(plain.data(), kDarePayloadSize, false)) return failed_ = err;
    plain.remove_prefix(kDarePayloadSize);
  }
  // The loop stops with at least one byte left, so plain_ is never empty here and Close will have
  // a final package to seal.
  plain_.assign(plain.data(), plain.size());
  if (Error err = flush()) return failed_ = err;
  return {};
}

// Must be called to end a stream, because only this seals the held bytes with the final mark; the
// destructor does not. If nothing was ever written, no package is made and the output is empty. A
// second call does nothing but repeat an earlier failure.
Error DareEncryptor::Close() {
  if (failed_) return failed_;
  if (closed_) return {};
  closed_ = true;
  if (!plain_.empty()) {
    if (Error err = seal(plain_.data(), plain_.size(), true)) return failed_ = err;
    plain_.clear();
  }
  if (Error err = flush()) return failed_ = err;
  return {};
}

// ---- decryption ----

DareDecryptor::DareDecryptor(const DareKey& key, Reader& src, uint64_t firstSeq, size_t skip)
    : key_(key), src_(&src), firstSeq_(firstSeq), seq_(firstSeq), skip_(skip) {}

// The parameter is empty after the move, so src_ is taken from ownSrc_. Members are initialised in
// declaration order, so the class must declare ownSrc_ before src_.
DareDecryptor::DareDecryptor(const DareKey& key, std::unique_ptr<Reader> src, uint64_t firstSeq, size_t skip)
    : key_(key), ownSrc_(std::move(src)), src_(ownSrc_.get()), firstSeq_(firstSeq), seq_(firstSeq), skip_(skip) {}

namespace {

// atReader reads a positioned source in order from a start position.
class atReader final : public Reader {
 public:
  atReader(DareReadAtFn src, int64_t pos) : src_(std::move(src)), pos_(pos) {}
  IOResult Read(std::span<char> buf) override {
    if (buf.empty()) return {0, {}};
    // A short read is fine, as pos_ advances by the count actually returned; a count of zero is
    // taken as the end.
    auto r = src_(buf.data(), buf.size(), pos_);
    if (!r) return {0, r.error()};
    if (*r == 0) return {0, ErrEOF};
    pos_ += static_cast<int64_t>(*r);
    return {static_cast<int64_t>(*r), {}};
  }

 private:
  DareReadAtFn src_;
  int64_t pos_;
};

}  // namespace

Result<std::unique_ptr<DareDecryptor>> NewDareDecryptorAt(const DareKey& key, DareReadAtFn src, int64_t plainOffset) {
  if (plainOffset < 0) return Unexpected(ErrDareNegativeOffset);
  // Works because all packages before the last carry a full payload. An offset of two payloads
  // plus 5 gives seq 2 and skip 5, and reading starts at byte 2 * kDarePackageSize.
  const uint64_t seq = static_cast<uint64_t>(plainOffset) / kDarePayloadSize;
  const size_t skip = static_cast<size_t>(static_cast<uint64_t>(plainOffset) % kDarePayloadSize);
  return std::make_unique<DareDecryptor>(
      key, std::make_unique<atReader>(std::move(src), static_cast<int64_t>(seq * kDarePackageSize)), seq, skip);
}

// OPENSSL_cleanse is used because a plain memset just before destruction may be optimised away.
DareDecryptor::~DareDecryptor() { OPENSSL_cleanse(key_.data(), key_.size()); }

// Tries to have need unread bytes in in_. Reaching the end of the source is not an error here, so
// callers must check inLen_ - inPos_ themselves. It may move the unread bytes to the front, which
// invalidates pointers into in_.
Error DareDecryptor::fill(size_t need) {
  if (inLen_ - inPos_ >= need || srcEnded_) return {};
  if (in_.empty()) in_.resize(kDareBatchPackages * kDarePackageSize + kDareHeaderSize);
  if (inPos_ > 0) {
    std::memmove(in_.data(), in_.data() + inPos_, inLen_ - inPos_);
    inLen_ -= inPos_;
    inPos_ = 0;
  }
  while (inLen_ < need) {
    // Asks for all the free room, not just the missing bytes, so one read can bring in many
    // packages.
    IOResult r = src_->Read(std::span<char>(in_.data() + inLen_, in_.size() - inLen_));
    inLen_ += static_cast<size_t>(std::max<int64_t>(r.n, 0));
    if (r.err && !Is(r.err, ErrEOF)) return r.err;
    // Bytes that came along with the end were counted above. A read of zero bytes without an error
    // also ends the source, which keeps this loop from spinning.
    if (r.err || r.n <= 0) {
      srcEnded_ = true;
      break;
    }
  }
  return {};
}

// Opens the next package into dst, which must have room for a full payload, and returns its plain
// size. Zero means a proper end, as a package holds at least one byte. inPos_ and seq_ move on
// only after the tag has matched.
Result<size_t> DareDecryptor::nextPackage(char* dst) {
  if (Error err = fill(kDareHeaderSize)) return Unexpected(err);
  const size_t have = inLen_ - inPos_;
  if (have == 0) {
    // The end of the input is the end of the stream only where a stream may end.
    if (version_ == kVersion10 || (version_ == 0 && (seq_ == 0 || firstSeq_ > 0))) {
      done_ = true;
      return 0;
    }
    return Unexpected(ErrDareTruncated);
  }
  if (have < kDareHeaderSize) return Unexpected(ErrDareTruncated);
  if (seq_ >= kMaxPackages) return Unexpected(ErrDareTooLarge);
  const auto* h = reinterpret_cast<const uint8_t*>(in_.data() + inPos_);

  const uint8_t version = h[0];
  const uint8_t suite = h[1];
  if (version != kVersion10 && version != kVersion20) return Unexpected(ErrDareVersion);
  if (version_ != 0 && version != version_) return Unexpected(ErrDareVersion);
  if (suite > static_cast<uint8_t>(DareSuite::ChaCha20Poly1305)) return Unexpected(ErrDareSuite);
  if (version_ != 0 && suite != suite_) return Unexpected(ErrDareSuite);
  const size_t n = (size_t{h[2]} | size_t{h[3]} << 8) + 1;
  const bool final = version == kVersion20 && (h[4] & 0x80) != 0;
  // Only the final package may be short; the offset arithmetic of NewDareDecryptorAt depends on
  // it.
  if (version == kVersion20 && !final && n != kDarePayloadSize) return Unexpected(ErrDarePayloadSize);

  // The first package read fixes version, suite and random value for the rest. Its final bit is
  // masked out of ref_, since a stream of one package has it set already.
  if (version_ == 0) {
    version_ = version;
    suite_ = suite;
    auto a = DareAead::New(key_, static_cast<DareSuite>(suite), false);
    if (!a) return Unexpected(a.error());
    aead_ = std::move(*a);
    std::memcpy(ref_.data(), h + 4, 12);
    ref_[0] &= 0x7F;
  }

  uint8_t nonce[12];
  if (version == kVersion10) {
    // Version 1.0 carries the sequence number openly in the first four nonce bytes, so order is
    // checked directly and the nonce is used as it stands.
    if (getLE32(h + 4) != static_cast<uint32_t>(seq_)) return Unexpected(ErrDareOutOfOrder);
    std::memcpy(nonce, h + 4, 12);
  } else {
    std::array<uint8_t, 12> want = ref_;
    if (final) want[0] |= 0x80;
    if (CRYPTO_memcmp(want.data(), h + 4, 12) != 0) return Unexpected(ErrDareAuthentication);
    std::memcpy(nonce, h + 4, 12);
    putLE32(nonce + 8, getLE32(nonce + 8) ^ static_cast<uint32_t>(seq_));
  }

  // The whole package, and after a final one a byte more to see that nothing follows.
  const size_t whole = kDareHeaderSize + n + kDareTagSize;
  if (Error err = fill(whole + (final ? 1 : 0))) return Unexpected(err);
  if (inLen_ - inPos_ < whole) return Unexpected(ErrDareTruncated);
  h = reinterpret_cast<const uint8_t*>(in_.data() + inPos_);  // fill may have moved the bytes
  uint8_t ad[4];
  std::memcpy(ad, h, 4);
  if (!aead_->open(nonce, ad, reinterpret_cast<const char*>(h) + kDareHeaderSize, n, dst)) {
    return Unexpected(ErrDareAuthentication);
  }
  inPos_ += whole;
  ++seq_;
  if (final) {
    final_ = true;
    // The tag matched, but with bytes behind the final package the call fails and Read does not
    // hand out this package.
    if (inLen_ > inPos_) return Unexpected(ErrDareTrailingData);
  }
  return n;
}

// Fills dst as far as it can across packages. An error met after some bytes were copied is kept in
// failed_ and returned by the next call.
IOResult DareDecryptor::Read(std::span<char> dst) {
  if (failed_ && plainPos_ >= plain_.size()) return {0, failed_};
  char* buf = dst.data();
  const size_t n = dst.size();
  size_t out = 0;
  while (out < n) {
    if (plainPos_ < plain_.size()) {
      size_t take = std::min(n - out, plain_.size() - plainPos_);
      std::memcpy(buf + out, plain_.data() + plainPos_, take);
      plainPos_ += take;
      out += take;
      continue;
    }
    if (done_ || final_ || failed_) break;
    // A package goes straight into buf when a whole payload fits there and nothing is skipped.
    const bool direct = skip_ == 0 && n - out >= kDarePayloadSize;
    if (!direct) {
      // Gives nextPackage room for a full payload; the size is cut to the real length afterwards.
      plain_.resize(kDarePayloadSize);
      plainPos_ = 0;
    }
    auto got = nextPackage(direct ? buf + out : plain_.data());
    if (!got) {
      plain_.clear();
      plainPos_ = 0;
      failed_ = got.error();
      if (out > 0) break;  // what was opened before the failure goes out first
      return {0, failed_};
    }
    if (direct) {
      out += *got;
      continue;
    }
    plain_.resize(*got);
    if (skip_ > 0) {
      // Bytes to pass over that reach beyond this package (a stream of smaller packages) are
      // passed over in the packages that follow.
      plainPos_ = std::min(skip_, plain_.size());
      // With skip_ = 100 and a package of 60 bytes, all 60 are passed over and 40 remain for the
      // next one.
      skip_ -= plainPos_;
    }
  }
  // An empty dst yields 0 without an error, so it is not mistaken for the end.
  if (out == 0 && n > 0) return {0, ErrEOF};
  return {static_cast<int64_t>(out), {}};
}

// ---- whole streams ----

Error DareEncryptStream(const DareKey& key, DareSuite suite, Reader& src, Writer& dst, int64_t* plainBytes,
                        int64_t* bodyBytes, const std::function<Error()>& drain) {
  int64_t in = 0;
  auto enc = DareEncryptor::New(key, suite, dst);
  if (!enc) return enc.error();
  std::string buf(kStreamChunk, '\0');
  Error err;
  for (;;) {
    IOResult r = src.Read(buf);
    if (r.err && !Is(r.err, ErrEOF)) {
      // Leaves without Close, so packages already written lack a final one and will be reported as
      // truncated when opened.
      err = r.err;
      break;
    }
    if (r.n > 0) {
      in += r.n;
      if ((err = (*enc)->Write(std::string_view(buf.data(), static_cast<size_t>(r.n))).err)) break;
    }
    if (r.err || r.n <= 0) {
      err = (*enc)->Close();
      break;
    }
  }
  // Runs after failures too, while the encryptor and its batch buffers still exist, as the sink
  // may still be using them. An earlier error takes precedence over one from drain.
  if (drain)
    if (Error d = drain(); d && !err) err = d;
  if (plainBytes) *plainBytes = in;
  if (bodyBytes) *bodyBytes = (*enc)->BodyBytes();
  return err;
}

Error DareDecryptStream(const DareKey& key, Reader& src, Writer& dst, int64_t* plainBytes) {
  DareDecryptor dec(key, src);
  std::string buf(kStreamChunk, '\0');
  int64_t out = 0;
  Error err;
  for (;;) {
    IOResult r = dec.Read(buf);
    if (r.n > 0) {
      // Each chunk is passed on as soon as its packages are opened, so on a later error dst
      // already holds the beginning of the plain text, and plainBytes tells how much was fully
      // written.
      IOResult w = dst.Write(std::string_view(buf.data(), static_cast<size_t>(r.n)));
      if (w.err || w.n != r.n) {
        err = w.err ? w.err : ErrShortWrite;
        break;
      }
      out += r.n;
    }
    if (r.err) {
      if (!Is(r.err, ErrEOF)) err = r.err;
      break;
    }
  }
  if (plainBytes) *plainBytes = out;
  return err;
}

}  // namespace vorn::localfs
