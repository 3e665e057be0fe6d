// opgp_packets.cpp — the packet layer: byte helpers, packets with definite and partial lengths,
// and the sinks and sources that carry a message to and from a byte stream.
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "utilz/opgp/opgp_internal.h"

namespace vorn::utilz::opgp::detail {

// ---------------------------------------------------------------------------------------------
// Small helpers

void put32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// Big-endian, like put32. Bits above the low 16 are dropped, so callers must keep lengths in range
// or mask on purpose, as the key checksum does.
void put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// Writes a bit count, then the big-endian bytes without leading zeros. 0x1FF has 9 bits and
// becomes 00 09 01 FF; zero becomes 00 00 with no bytes after it.
void putMPI(std::string& out, const BIGNUM* bn) {
  int bits = BN_num_bits(bn);
  put16(out, static_cast<uint32_t>(bits));
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  out += bytes;
}

// Does the same as putMPI for a number held as bytes. Leading zeros must go first because the bit
// count starts at the highest set bit: 00 01 FF shrinks to two bytes, the top one has 1 bit, and
// the count is 8 + 1 = 9.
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

// Picks the shortest new-format length. 100 is the single byte 64; 1000 gives v = 808 and the
// bytes C3 28. The two-byte form ends at 8383, which is DF FF, so its first byte stays below 224,
// where the partial lengths begin.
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

// Builds a whole packet with a definite length. The tag must fit in six bits, because the two top
// bits mark the new header format.
std::string packet(int tag, std::string_view body) {
  std::string out;
  out += static_cast<char>(0xC0 | tag);
  putNewLength(out, body.size());
  out.append(body);
  return out;
}

std::string text(const Error& e) { return e.Message(); }

// ---------------------------------------------------------------------------------------------
// Sinks

Error WriterSink::Write(const void* p, size_t n) {
  IOResult r = out_.Write(std::string_view(static_cast<const char*>(p), n));
  if (r.err) return r.err;
  // A writer that takes fewer bytes without reporting an error would lose data unnoticed, so the
  // count is checked too.
  return static_cast<size_t>(r.n) == n ? Error() : ErrShortWrite;
}

Error PartialSink::Write(const void* p, size_t n) {
  // The packet header is held back until the first Write or Close, then cleared so that it goes
  // out once.
  if (!header_.empty()) {
    if (auto err = out_.Write(header_)) return err;
    header_.clear();
  }
  buf_.append(static_cast<const char*>(p), n);
  // The strict comparison leaves a full chunk in the buffer, so at least one byte is left for
  // Close after chunks have gone out. A payload of up to kChunk bytes therefore becomes a plain
  // packet with a definite length.
  while (buf_.size() > kChunk) {
    // 240 announces a partial chunk of 2^16 = 65536 bytes, so this byte and kChunk must change
    // together.
    char h = static_cast<char>(224 + 16);
    if (auto err = out_.Write(&h, 1)) return err;
    if (auto err = out_.Write(buf_.data(), kChunk)) return err;
    buf_.erase(0, kChunk);
  }
  return {};
}

// Ends the packet with a definite length, which may be 0, and the buffered rest. It must run once,
// since the buffer is not cleared. The sink below stays open.
Error PartialSink::Close() {
  if (!header_.empty()) {
    if (auto err = out_.Write(header_)) return err;
    header_.clear();
  }
  std::string len;
  putNewLength(len, buf_.size());
  if (auto err = out_.Write(len)) return err;
  return out_.Write(buf_);
}

// Only the key's pointer is passed on, so the key must be as long as the cipher expects. Callers
// test ok() before writing.
CFBSink::CFBSink(Sink& out, const EVP_CIPHER* cipher, std::string_view key) : out_(out), ctx_(EVP_CIPHER_CTX_new()) {
  unsigned char iv[16] = {0};
  ok_ = ctx_ &&
        EVP_EncryptInit_ex(ctx_.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv) == 1;
}

// CFB yields as many bytes as it is given and needs no padding, so there is no final step and the
// way data is split into writes doesn't alter the ciphertext.
Error CFBSink::Write(const void* p, size_t n) {
  std::string outb(n, '\0');
  int len = 0;
  if (EVP_EncryptUpdate(ctx_.get(), reinterpret_cast<unsigned char*>(outb.data()), &len,
                        static_cast<const unsigned char*>(p), static_cast<int>(n)) != 1)
    return Error::New("cipher failure");
  return out_.Write(outb.data(), static_cast<size_t>(len));
}

HashSink::HashSink(Sink& out, const EVP_MD* md) : out_(out), ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx_.get(), md, nullptr);
}

Error HashSink::Write(const void* p, size_t n) {
  EVP_DigestUpdate(ctx_.get(), p, n);
  return out_.Write(p, n);
}

// Ends the digest and returns it without sending it to out_. Nothing more can be hashed after
// this.
std::string HashSink::Final() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_.get(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

// ---------------------------------------------------------------------------------------------
// Sources

Result<size_t> ReaderSource::Read(uint8_t* p, size_t n) {
  // An empty request returns early so that its zero count is not mistaken for the end of the
  // input.
  if (ended_ || n == 0) return static_cast<size_t>(0);
  IOResult r = in_.Read(std::span<char>(reinterpret_cast<char*>(p), n));
  if (r.err && !Is(r.err, ErrEOF)) return Unexpected(r.err);
  // A reader may deliver its last bytes together with ErrEOF. Those bytes are returned now, and
  // the next call reports the end.
  if (r.err || r.n <= 0) ended_ = true;
  return static_cast<size_t>(std::max<int64_t>(r.n, 0));
}

Result<size_t> MemSource::Read(uint8_t* p, size_t n) {
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(p, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<size_t> BodySource::Read(uint8_t* p, size_t n) {
  if (toEnd_) return in_.Read(p, n);
  // Reads chunk lengths only when the current chunk is used up. It is a loop because the final
  // length may be 0, and the next pass then reports the end.
  while (remaining_ == 0) {
    if (!partial_) return static_cast<size_t>(0);
    uint8_t o;
    if (auto err = in_.ReadFull(&o, 1)) return Unexpected(err);
    if (o < 192) {
      remaining_ = o, partial_ = false;
    } else if (o < 224) {
      uint8_t o2;
      if (auto err = in_.ReadFull(&o2, 1)) return Unexpected(err);
      // Reverses the two-byte form of putNewLength: C3 28 gives 768 + 40 + 192 = 1000.
      remaining_ = ((o - 192u) << 8) + o2 + 192u, partial_ = false;
    } else if (o == 255) {
      uint8_t b[4];
      if (auto err = in_.ReadFull(b, 4)) return Unexpected(err);
      remaining_ = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
      partial_ = false;
    } else {
      // The low five bits are a power of two, so 240 gives 65536. partial_ stays true because
      // another length must follow this chunk.
      remaining_ = uint64_t(1) << (o & 0x1F);
    }
  }
  auto r = in_.Read(p, static_cast<size_t>(std::min<uint64_t>(n, remaining_)));
  if (!r) return r;
  // The packet promised more bytes, so an end here means truncated input, not a normal end of the
  // body.
  if (*r == 0) return Unexpected(ErrUnexpectedEOF);
  remaining_ -= *r;
  return r;
}

// Reads one packet header; an empty optional means the input ended between packets. The body reads
// from in, so in must outlive it, and the body must be drained before the next header is read.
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
    // The old format packs the tag and a length type into one byte: 0x99 is tag 6 with type 1, a
    // two-byte length. Type 3 has no length and runs to the end of the input.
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

}  // namespace vorn::utilz::opgp::detail
