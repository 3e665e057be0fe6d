// archive.cpp — zip and gzip for scripts: a small zip writer of our own over zlib, libbz2, libzstd
// and liblzma (with the traditional PKWARE encryption), reading through libarchive, and gzip
// streams through zlib.
#include "zeltan/jsapi/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/format.h"
#include "base/result.h"
#include "platform/file_io.h"
#include "platform/sys_error.h"
#include "utilz/files.h"
#include "zeltan/jsapi/files.h"
#include "zeltan/jsapi/misc.h"
#include "zeltan/jsapi/outfile.h"

namespace vorn::jsapi {
namespace {

namespace fs = std::filesystem;
// This one size serves for file reads through nextPiece, for the output buffers of the compressors
// and for libarchive's block size. The buffers sit on the stack, so a much larger value would cost
// stack space in every run().
constexpr size_t kChunk = 64 * 1024;

// ---- little-endian fields ----------------------------------------------------------------------

void put16(std::string& o, uint32_t v) {
  // The low byte goes first and bits above the low 16 are dropped without an error, so the caller
  // must make sure that the value fits. For example 0x0304 is stored as 04 03.
  o.push_back(static_cast<char>(v & 0xff));
  o.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& o, uint32_t v) {
  put16(o, v & 0xffff);
  put16(o, v >> 16);
}
void put64(std::string& o, uint64_t v) {
  put32(o, static_cast<uint32_t>(v));
  put32(o, static_cast<uint32_t>(v >> 32));
}
uint32_t get16(const unsigned char* p) { return p[0] | (p[1] << 8); }
uint32_t get32(const unsigned char* p) { return get16(p) | (get16(p + 2) << 16); }
// The upper half is widened before the shift, because shifting a 32-bit value by 32 would be
// undefined. The readers check no bounds, so the caller must have 8 readable bytes at p (4 for
// get32, 2 for get16).
uint64_t get64(const unsigned char* p) { return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32); }

// ---- compressors ---------------------------------------------------------------------------------

// A compressor turns input pieces into the entry's data; Finish ends the stream.
class Compressor {
 public:
  // Callers hold a compressor through unique_ptr<Compressor>, so the destructor must be virtual
  // for the library state in the subclass to be released.
  virtual ~Compressor() = default;
  // Output is appended to out and may be empty, since the libraries buffer input until they have
  // enough. Pass non-empty input: bzip2 reports an error for a run call that can make no progress,
  // and writeEntry therefore sends the empty piece to Finish instead.
  virtual Error Feed(std::string_view in, std::string& out) = 0;
  virtual Error Finish(std::string& out) = 0;
};

class StoreC final : public Compressor {
 public:
  Error Feed(std::string_view in, std::string& out) override {
    out.append(in);
    return {};
  }
  Error Finish(std::string&) override { return {}; }
};

class DeflateC final : public Compressor {
 public:
  // Negative window bits ask zlib for a raw deflate stream with a 32 KiB window and no zlib or
  // gzip wrapper. Zip entries need it raw, because the checksum and sizes live in the zip headers.
  // A constructor cannot return an Error, so a failure is kept in ok_ and reported by the first
  // run().
  DeflateC() { ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  // This also runs when the constructor failed. zlib then finds no state in the zeroed stream and
  // just returns an error code, which is ignored.
  ~DeflateC() override { deflateEnd(&z_); }
  Error Feed(std::string_view in, std::string& out) override { return run(in, Z_NO_FLUSH, out); }
  Error Finish(std::string& out) override { return run({}, Z_FINISH, out); }

 private:
  Error run(std::string_view in, int flush, std::string& out) {
    if (!ok_) return Error::New("deflate: cannot start the compressor");
    // The cast only satisfies zlib's non-const field; deflate does not write to its input. The
    // narrowing to uInt below holds because writeEntry feeds pieces of at most kChunk bytes.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char buf[kChunk];
    int rc;
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) return Error::New("deflate: stream error");
      out.append(buf, sizeof buf - z_.avail_out);
    } while (z_.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return {};
  }
  z_stream z_{};
  bool ok_ = false;
};

class Bzip2C final : public Compressor {
 public:
  // The 9 selects the largest bzip2 block, 900 kB; the two zeros mean no diagnostic output and the
  // library's default work factor.
  Bzip2C() { ok_ = BZ2_bzCompressInit(&s_, 9, 0, 0) == BZ_OK; }
  ~Bzip2C() override { BZ2_bzCompressEnd(&s_); }
  Error Feed(std::string_view in, std::string& out) override { return run(in, BZ_RUN, out); }
  Error Finish(std::string& out) override { return run({}, BZ_FINISH, out); }

 private:
  Error run(std::string_view in, int action, std::string& out) {
    if (!ok_) return Error::New("bzip2: cannot start the compressor");
    s_.next_in = const_cast<char*>(in.data());
    s_.avail_in = static_cast<unsigned>(in.size());
    char buf[kChunk];
    for (;;) {
      s_.next_out = buf;
      s_.avail_out = sizeof buf;
      int rc = BZ2_bzCompress(&s_, action);
      // bzip2 uses negative codes for errors and positive ones for normal progress such as
      // BZ_RUN_OK or BZ_STREAM_END, so the test is for less than zero and not for inequality with
      // BZ_OK.
      if (rc < 0) return Errorf("bzip2: compression error %d", rc);
      out.append(buf, sizeof buf - s_.avail_out);
      // Feeding is over once the input is consumed, even if the library still holds data back;
      // Finish gets that out and has to loop until BZ_STREAM_END.
      if (action == BZ_FINISH ? rc == BZ_STREAM_END : s_.avail_in == 0) return {};
    }
  }
  bz_stream s_{};
  bool ok_ = false;
};

class ZstdC final : public Compressor {
 public:
  ZstdC() : c_(ZSTD_createCCtx()) {
    // The flag makes zstd append a checksum of the content to the frame, in addition to the CRC-32
    // that the zip headers carry.
    if (c_) ZSTD_CCtx_setParameter(c_, ZSTD_c_checksumFlag, 1);
  }
  ~ZstdC() override { ZSTD_freeCCtx(c_); }
  Error Feed(std::string_view in, std::string& out) override { return run(in, ZSTD_e_continue, out); }
  Error Finish(std::string& out) override { return run({}, ZSTD_e_end, out); }

 private:
  Error run(std::string_view in, ZSTD_EndDirective mode, std::string& out) {
    if (!c_) return Error::New("zstd: cannot start the compressor");
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    char buf[kChunk];
    for (;;) {
      ZSTD_outBuffer ob{buf, sizeof buf, 0};
      // The return value means different things by mode. With ZSTD_e_end it is the number of bytes
      // still to be flushed, so 0 marks a complete frame. With ZSTD_e_continue it is merely a
      // hint, so there the test below looks at whether the input was consumed.
      size_t left = ZSTD_compressStream2(c_, &ob, &ib, mode);
      if (ZSTD_isError(left)) return Errorf("zstd: %s", ZSTD_getErrorName(left));
      out.append(buf, ob.pos);
      if (mode == ZSTD_e_end ? left == 0 : ib.pos == ib.size) return {};
    }
  }
  // Owned by this object and freed in the destructor. It is null when creation failed, which run()
  // reports and ZSTD_freeCCtx accepts.
  ZSTD_CCtx* c_;
};

class XzC final : public Compressor {
 public:
  // This encoder produces a complete .xz stream with its own header and index, here at preset 6
  // with a CRC-64 integrity check.
  XzC() { ok_ = lzma_easy_encoder(&s_, 6, LZMA_CHECK_CRC64) == LZMA_OK; }
  ~XzC() override { lzma_end(&s_); }
  Error Feed(std::string_view in, std::string& out) override { return run(in, LZMA_RUN, out); }
  Error Finish(std::string& out) override { return run({}, LZMA_FINISH, out); }

 private:
  Error run(std::string_view in, lzma_action action, std::string& out) {
    if (!ok_) return Error::New("xz: cannot start the compressor");
    s_.next_in = reinterpret_cast<const uint8_t*>(in.data());
    s_.avail_in = in.size();
    uint8_t buf[kChunk];
    for (;;) {
      s_.next_out = buf;
      s_.avail_out = sizeof buf;
      lzma_ret rc = lzma_code(&s_, action);
      // LZMA_STREAM_END is the normal result of the last LZMA_FINISH call, so both it and LZMA_OK
      // are success. Any other code ends the entry.
      if (rc != LZMA_OK && rc != LZMA_STREAM_END) return Errorf("xz: compression error %d", static_cast<int>(rc));
      out.append(reinterpret_cast<char*>(buf), sizeof buf - s_.avail_out);
      if (action == LZMA_FINISH ? rc == LZMA_STREAM_END : s_.avail_in == 0) return {};
    }
  }
  // liblzma requires this initializer before first use; it also lets lzma_end run on a stream
  // whose encoder was never set up.
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool ok_ = false;
};

// An unknown method falls back to deflate, as it does in versionFor. A new method has to be added
// to both functions, or the header would announce a number that does not match the data.
std::unique_ptr<Compressor> compressorFor(int method) {
  switch (method) {
    case kZipStore:
      return std::make_unique<StoreC>();
    case kZipBzip2:
      return std::make_unique<Bzip2C>();
    case kZipZstd:
      return std::make_unique<ZstdC>();
    case kZipXz:
      return std::make_unique<XzC>();
    default:
      return std::make_unique<DeflateC>();
  }
}

// The zip version needed to extract each method.
uint32_t versionFor(int method) {
  // The number is ten times the version of the zip format, so 46 stands for 4.6 and 20 for 2.0.
  // writeEntry raises it to 45 when the entry uses zip64 fields.
  switch (method) {
    case kZipStore:
      return 10;
    case kZipBzip2:
      return 46;
    case kZipZstd:
    case kZipXz:
      return 63;
    default:
      return 20;
  }
}

// ---- traditional PKWARE encryption --------------------------------------------------------------

class ZipCrypto {
 public:
  // The password is run through the key state byte by byte, and the state left at the end is the
  // starting point for the data. One object therefore serves for one entry and cannot be rewound.
  explicit ZipCrypto(std::string_view password) {
    for (unsigned char c : password) update(c);
  }
  // Encrypts in place. The key state moves on with the plain byte, not the encrypted one, so c is
  // saved before data[i] is overwritten. As each byte depends on those before it, calls must
  // follow the order of the bytes in the archive: first the 12-byte head, then the compressed
  // pieces.
  void Encrypt(std::string& data, size_t from = 0) {
    for (size_t i = from; i < data.size(); ++i) {
      auto c = static_cast<unsigned char>(data[i]);
      data[i] = static_cast<char>(c ^ streamByte());
      update(c);
    }
  }

 private:
  unsigned char streamByte() const {
    // t has at most 16 bits, so the product below is at most 65535 * 65534 = 4294770690 and still
    // fits in 32 bits. Setting bit 1 keeps t from being 0 or 1, for which the product would be 0.
    uint32_t t = (keys_[2] | 2) & 0xffff;
    return static_cast<unsigned char>((t * (t ^ 1)) >> 8);
  }
  void update(unsigned char c) {
    // The order matters: the second key uses the new value of the first, and the third uses the
    // top byte of the new second key. The arithmetic is meant to wrap at 32 bits.
    keys_[0] = crcByte(keys_[0], c);
    keys_[1] = (keys_[1] + (keys_[0] & 0xff)) * 134775813u + 1;
    keys_[2] = crcByte(keys_[2], static_cast<unsigned char>(keys_[1] >> 24));
  }
  static uint32_t crcByte(uint32_t crc, unsigned char c) {
    // One step of the CRC-32 register (no pre- or post-inversion), as the scheme defines it.
    crc ^= c;
    // The term 0u - (crc & 1) is all ones when the lowest bit is set and zero otherwise, so the
    // polynomial is mixed in without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    return crc;
  }
  std::array<uint32_t, 3> keys_{305419896u, 591751049u, 878082192u};
};

// ---- the zip writer -------------------------------------------------------------------------------

struct DosTime {
  uint32_t time = 0, date = 0;
};

// Packs local time into the two 16-bit fields of a zip header, where seconds are halved and years
// count from 1980. For 2024-03-15 14:30:10 the time is 14<<11 | 30<<5 | 5 = 29637 and the date is
// 44<<9 | 3<<5 | 15 = 22639. Odd seconds are rounded down.
DosTime dosTime(time_t t) {
  struct tm tm {};
  // The format has no dates before 1980. Such times, a time of zero or less, and a failed
  // conversion become the earliest valid date; month and day start at 1, so plain zeros would not
  // be a real date.
  if (t <= 0 || !localtime_r(&t, &tm) || tm.tm_year < 80) return {0, (1 << 5) | 1};  // 1980-01-01
  return {static_cast<uint32_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2)),
          static_cast<uint32_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday)};
}

// nextPiece gives the next piece of in, up to kChunk bytes; empty at the end.
Result<std::string> nextPiece(Reader& in) {
  std::string buf(kChunk, '\0');
  IOResult r = in.Read(buf);
  if (r.err && !Is(r.err, ErrEOF)) return Unexpected(r.err);
  buf.resize(static_cast<size_t>(std::max<int64_t>(r.n, 0)));
  return buf;
}

struct EntrySpec {
  std::string name;
  // Written into both headers and also used to pick the compressor and the version, so the spec
  // must not change between writeEntry and writeCentral.
  int method = kZipDeflate;
  DosTime when;
  // Holds the low 16 bits of st_mode, file type included. writeCentral moves them to the upper
  // half of the external attributes.
  uint32_t mode = 0;  // 0: no attributes
  // Empty means that the entry is written without encryption; writeEntry decides by this alone.
  std::string password;
};

// writeEntry writes one local header, the entry's data from src and patches the header with the
// checksum and sizes; it gives what the central directory needs.
struct WrittenEntry {
  uint32_t crc = 0, flags = 0, version = 20;
  // csize counts the bytes stored in the archive, including the 12-byte encryption head when there
  // is one; usize counts the bytes read from the source.
  uint64_t csize = 0, usize = 0;
  // Fixed before any data is written, because it decides whether the local header reserves room
  // for 64-bit sizes. writeCentral follows the same choice.
  bool zip64 = false;
};

// The function takes over src and reads it from its current position to the end. The header goes
// out first with empty checksum and sizes, which are filled in afterwards through WriteAt, so the
// output must allow writing at earlier offsets. knownCrc matters only with a password; without one
// the caller may pass 0.
Result<WrittenEntry> writeEntry(OutFile& out, const EntrySpec& spec, platform::UniqueFd src, uint64_t expectedSize,
                                uint32_t knownCrc) {
  WrittenEntry w;
  // The limit lies 65535 bytes below 0xFFFFFFFF, which leaves a little room for growth. Being
  // based on the expected size, the choice can turn out wrong if the source grows or its data
  // swells, and the check after the loop catches that.
  w.zip64 = expectedSize >= 0xFFFF0000ull;
  // For a deflated zip64 entry this gives max(20, 45) = 45, while zstd and xz keep their 63.
  w.version = std::max(versionFor(spec.method), w.zip64 ? 45u : 0u);
  bool utf8 =
      std::any_of(spec.name.begin(), spec.name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  // Bit 11 says that the name is UTF-8 and is set only if the name has a non-ASCII byte; bit 0
  // marks an encrypted entry. A non-ASCII name with a password gives 2048 + 1 = 2049.
  w.flags = (utf8 ? 1u << 11 : 0) | (spec.password.empty() ? 0 : 1u);
  std::string hdr;
  put32(hdr, 0x04034b50);
  put16(hdr, w.version);
  put16(hdr, w.flags);
  put16(hdr, static_cast<uint32_t>(spec.method));
  put16(hdr, spec.when.time);
  put16(hdr, spec.when.date);
  put32(hdr, 0);  // crc, patched
  // In a zip64 entry, all ones in the 32-bit size fields tell a reader to take the sizes from the
  // extra field. These two stay as they are, and only the extra field is patched later.
  put32(hdr, w.zip64 ? 0xFFFFFFFFu : 0);
  put32(hdr, w.zip64 ? 0xFFFFFFFFu : 0);
  put16(hdr, static_cast<uint32_t>(spec.name.size()));
  // The extra field takes 20 bytes: 2 for the id, 2 for the length and 8 for each of the two
  // sizes.
  put16(hdr, w.zip64 ? 20 : 0);
  hdr += spec.name;
  if (w.zip64) {
    put16(hdr, 1);
    put16(hdr, 16);
    put64(hdr, 0);
    put64(hdr, 0);
  }
  // The patches below are computed from this offset, so it must be taken before the header is
  // written.
  uint64_t start = out.Size();
  if (Error e = out.Write(hdr)) return Unexpected(e);

  auto comp = compressorFor(spec.method);
  std::optional<ZipCrypto> crypt;
  std::string piece;
  if (!spec.password.empty()) {
    crypt.emplace(spec.password);
    // Traditional encryption puts 12 bytes before the data. The random bytes make the key state,
    // and so the encrypted data, differ between archives made with the same password.
    auto head = localutil::RandomBuf(12);
    if (!head) return Unexpected(head.error());
    piece = *head;
    // A reader decrypts the head and compares its last byte with the top byte of the CRC to test
    // the password. The byte comes before the data, so the checksum must be known in advance,
    // which is why cryptoZipNew reads the source twice.
    piece[11] = static_cast<char>(knownCrc >> 24);  // the check byte
    crypt->Encrypt(piece);
    if (Error e = out.Write(piece)) return Unexpected(e);
    w.csize += piece.size();
  }
  platform::FdReader in(std::move(src));
  uLong crc = crc32(0, nullptr, 0);
  for (;;) {
    auto r = nextPiece(in);
    if (!r) return Unexpected(r.error());
    piece.clear();
    // The empty piece that marks the end of the source is what triggers Finish, so an empty file
    // also gets a proper end of stream. The loop stops only after that final output has been
    // encrypted and written.
    Error ce = r->empty() ? comp->Finish(piece) : comp->Feed(*r, piece);
    if (ce) return Unexpected(ce);
    // The checksum covers the plain, uncompressed bytes. The last round adds nothing, as the
    // length is 0 and the data pointer of a std::string is not null; with a null pointer crc32
    // would return its starting value and lose the result.
    crc = crc32(crc, reinterpret_cast<const Bytef*>(r->data()), static_cast<uInt>(r->size()));
    w.usize += r->size();
    // Encryption comes after compression, since encrypted bytes no longer compress.
    if (crypt) crypt->Encrypt(piece);
    if (Error e = out.Write(piece)) return Unexpected(e);
    w.csize += piece.size();
    if (r->empty()) break;
  }
  w.crc = static_cast<uint32_t>(crc);
  // The check byte already written came from knownCrc. If the content differs from what was
  // measured, readers could reject the correct password, so the entry is given up.
  if (!spec.password.empty() && w.crc != knownCrc)
    return Unexpected(Error::New("the file changed while it was packed"));
  // Without zip64 the sizes have 32 bits, and 0xFFFFFFFF itself is reserved as the zip64 marker,
  // hence the comparison with "or equal". The header cannot be enlarged any more at this point.
  if (!w.zip64 && (w.usize >= 0xFFFFFFFFull || w.csize >= 0xFFFFFFFFull))
    return Unexpected(Error::New("the file grew beyond 4 GiB while it was packed"));
  std::string patch;
  put32(patch, w.crc);
  if (!w.zip64) {
    put32(patch, static_cast<uint32_t>(w.csize));
    put32(patch, static_cast<uint32_t>(w.usize));
  }
  // The CRC sits 14 bytes into the header: 4 for the signature and 2 each for version, flags,
  // method, time and date. The 32-bit sizes follow it directly at 18 and 22, so one write of 12
  // bytes covers all three fields.
  if (Error e = out.WriteAt(patch, start + 14)) return Unexpected(e);
  if (w.zip64) {
    std::string sizes;
    // The extra field lists the uncompressed size first, the reverse of the fixed fields. Its
    // values start after the 30 fixed bytes, the name and the 4 bytes of id and length.
    put64(sizes, w.usize);
    put64(sizes, w.csize);
    if (Error e = out.WriteAt(sizes, start + 30 + spec.name.size() + 4)) return Unexpected(e);
  }
  return w;
}

// Writes the directory with its single record, then the end records, in one go. It must follow
// writeEntry directly, since the current size of the output is taken as the start of the
// directory.
Error writeCentral(OutFile& out, const EntrySpec& spec, const WrittenEntry& w) {
  uint64_t cdStart = out.Size();
  std::string cd;
  put32(cd, 0x02014b50);
  put16(cd, (3u << 8) | 63u);  // made on a POSIX system: the mode is in the high external bits
  put16(cd, w.version);
  put16(cd, w.flags);
  put16(cd, static_cast<uint32_t>(spec.method));
  put16(cd, spec.when.time);
  put16(cd, spec.when.date);
  put32(cd, w.crc);
  put32(cd, w.zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(w.csize));
  put32(cd, w.zip64 ? 0xFFFFFFFFu : static_cast<uint32_t>(w.usize));
  put16(cd, static_cast<uint32_t>(spec.name.size()));
  // Only the two sizes go into the extra field. The offset of the local header is 0 and fits its
  // 32-bit field, so it needs no 64-bit copy.
  put16(cd, w.zip64 ? 20 : 0);
  put16(cd, 0);  // comment
  put16(cd, 0);  // disk
  put16(cd, 0);  // internal attributes
  // For a regular file with permissions 0644 the mode is 0x81A4, and the field becomes 0x81A40000.
  // A mode of 0 leaves the field empty.
  put32(cd, spec.mode << 16);
  put32(cd, 0);  // the one entry starts the file
  cd += spec.name;
  if (w.zip64) {
    put16(cd, 1);
    put16(cd, 16);
    put64(cd, w.usize);
    put64(cd, w.csize);
  }
  // Taken before the end records are appended to the same string, because they do not count as
  // part of the directory.
  uint64_t cdSize = cd.size();
  // With one entry the count and the directory size stay small, so only the start offset can
  // outgrow 32 bits. This is separate from w.zip64: the source may be huge and yet compress to an
  // archive that needs no 64-bit end record.
  bool big = cdStart >= 0xFFFFFFFFull;
  if (big) {
    // The 64-bit end record comes right after the directory. The locator below carries this
    // position so that a reader can find the record from the end of the file.
    uint64_t z64 = cdStart + cdSize;
    put32(cd, 0x06064b50);
    // The size of the record leaves out its own first 12 bytes, the signature and this field: 56 -
    // 12 = 44.
    put64(cd, 44);
    put16(cd, 45);
    put16(cd, 45);
    put32(cd, 0);
    put32(cd, 0);
    put64(cd, 1);
    put64(cd, 1);
    put64(cd, cdSize);
    put64(cd, cdStart);
    put32(cd, 0x07064b50);
    put32(cd, 0);
    put64(cd, z64);
    put32(cd, 1);
  }
  put32(cd, 0x06054b50);
  put16(cd, 0);
  put16(cd, 0);
  put16(cd, 1);
  put16(cd, 1);
  put32(cd, static_cast<uint32_t>(cdSize));
  put32(cd, big ? 0xFFFFFFFFu : static_cast<uint32_t>(cdStart));
  // The comment length is zero, so the end record is exactly the last 22 bytes of the archive.
  put16(cd, 0);
  return out.Write(cd);
}

// Folders are cut off first, so a dot in a folder name does not count: "v1.2/readme" gives an
// empty string, and "a/b.TAR.GZ" gives ".gz". The dot is part of the result.
std::string lowerExt(std::string_view name) {
  auto slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// Expects the result of lowerExt, in lower case and with its dot. An empty extension matches
// nothing, so files without one are compressed.
bool isCompressedExt(const std::string& ext) {
  static const std::array<std::string_view, 32> kExts = {
      ".7z",  ".avi", ".br",   ".bz2", ".cab", ".docx", ".gif",  ".gz",   ".jar", ".jpeg", ".jpg",
      ".lz",  ".lz4", ".lzma", ".m4v", ".mov", ".mp3",  ".mp4",  ".mpeg", ".mpg", ".png",  ".pptx",
      ".rar", ".sz",  ".tbz2", ".tgz", ".tsz", ".txz",  ".xlsx", ".xz",   ".zip", ".zipx"};
  return std::find(kExts.begin(), kExts.end(), ext) != kExts.end();
}

std::string baseName(const std::string& p) { return fs::path(p).filename().string(); }

// Reads the whole file through the caller's descriptor and then rewinds it. cryptoZipNew passes
// that same descriptor on to writeEntry, which would find the end of the file at once without the
// rewind. On failure err is set and the 0 returned has no meaning, so err has to be checked first.
uint32_t crcOfFile(int fd, Error& err) {
  platform::FdReader r = platform::FdReader::Borrow(fd);
  uLong crc = crc32(0, nullptr, 0);
  for (;;) {
    auto piece = nextPiece(r);
    if (!piece) {
      err = piece.error();
      return 0;
    }
    if (piece->empty()) break;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(piece->data()), static_cast<uInt>(piece->size()));
  }
  ::lseek(fd, 0, SEEK_SET);
  return static_cast<uint32_t>(crc);
}

// ---- reading: the central directory's methods --------------------------------------------------

struct CentralEntry {
  std::string name;
  uint32_t method = 0, flags = 0;
  uint32_t aesMethod = 0;  // the method inside a WinZip AES entry (method 99)
  // Set once an archive entry has been matched to this record, so that entries with the same name
  // are paired with different records.
  bool used = false;
};

// Gives the records in directory order, with the names exactly as stored. unzipWith needs this
// next to libarchive for the compression method and the original name. A file that does not parse
// gives one general error, and an archive without entries gives an empty vector.
Result<std::vector<CentralEntry>> readCentral(const std::string& path) {
  platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return Unexpected(platform::SysError("open", path, errno));
  const int fd = file.get();
  struct stat st {};
  ::fstat(fd, &st);
  auto readAt = [&](uint64_t off, size_t n) -> Result<std::string> {
    std::string b(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, b.data() + got, n - got, static_cast<off_t>(off + got));
      // pread may be interrupted or deliver fewer bytes than asked for, so the loop continues
      // until n bytes are there. Reaching the end of the file early means that an offset in the
      // archive is wrong.
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return Unexpected(Error::New("zip: not a valid zip file"));
      got += static_cast<size_t>(r);
    }
    return b;
  };
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < 22) return Unexpected(Error::New("zip: not a valid zip file"));
  // The end record has 22 fixed bytes and a comment of up to 65535, so it starts within the last
  // 65557 bytes. For a file of 100000 bytes the tail begins at offset 34443.
  size_t tailLen = static_cast<size_t>(std::min<uint64_t>(size, 65535 + 22));
  auto tail = readAt(size - tailLen, tailLen);
  if (!tail) return Unexpected(tail.error());
  const auto* t = reinterpret_cast<const unsigned char*>(tail->data());
  size_t eocd = std::string::npos;
  // The search runs backwards from the last position where 22 bytes still fit, so the signature
  // nearest to the end wins. The condition tests i and then lowers it, which lets offset 0 be
  // checked without the unsigned counter wrapping.
  for (size_t i = tailLen - 22 + 1; i-- > 0;)
    if (get32(t + i) == 0x06054b50) {
      eocd = i;
      break;
    }
  if (eocd == std::string::npos) return Unexpected(Error::New("zip: not a valid zip file"));
  uint64_t count = get16(t + eocd + 10), cdSize = get32(t + eocd + 12), cdOff = get32(t + eocd + 16);
  uint64_t eocdAbs = size - tailLen + eocd;
  // A field filled with ones says that the real value may be in the 64-bit record. Its 20-byte
  // locator stands directly before the end record. If no locator is found there, the values
  // already read are kept as they are.
  if ((count == 0xFFFF || cdOff == 0xFFFFFFFF || cdSize == 0xFFFFFFFF) && eocdAbs >= 20) {
    auto loc = readAt(eocdAbs - 20, 20);
    if (loc && get32(reinterpret_cast<const unsigned char*>(loc->data())) == 0x07064b50) {
      uint64_t recOff = get64(reinterpret_cast<const unsigned char*>(loc->data()) + 8);
      auto rec = readAt(recOff, 56);
      if (!rec) return Unexpected(rec.error());
      const auto* r = reinterpret_cast<const unsigned char*>(rec->data());
      if (get32(r) != 0x06064b50) return Unexpected(Error::New("zip: not a valid zip file"));
      count = get64(r + 32), cdSize = get64(r + 40), cdOff = get64(r + 48);
    }
  }
  // The directory must lie within the file, and the limit of 1 GiB bounds the memory allocated for
  // it in the next step.
  if (cdOff + cdSize > size || cdSize > (1ull << 30)) return Unexpected(Error::New("zip: not a valid zip file"));
  auto cd = readAt(cdOff, static_cast<size_t>(cdSize));
  if (!cd) return Unexpected(cd.error());
  std::vector<CentralEntry> out;
  const auto* p = reinterpret_cast<const unsigned char*>(cd->data());
  size_t pos = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // A record has 46 fixed bytes followed by name, extra field and comment. The fixed part is
    // checked before its lengths are read, and the whole record before the name is copied, so a
    // wrong count or length ends in an error and not in a read past the buffer.
    if (pos + 46 > cd->size() || get32(p + pos) != 0x02014b50)
      return Unexpected(Error::New("zip: not a valid zip file"));
    size_t nameLen = get16(p + pos + 28), extraLen = get16(p + pos + 30), commentLen = get16(p + pos + 32);
    if (pos + 46 + nameLen + extraLen + commentLen > cd->size())
      return Unexpected(Error::New("zip: not a valid zip file"));
    CentralEntry e;
    e.flags = get16(p + pos + 8);
    e.method = get16(p + pos + 10);
    e.name.assign(reinterpret_cast<const char*>(p + pos + 46), nameLen);
    // The extra field is a series of blocks with a 2-byte id, a 2-byte length and the data. A
    // block that overruns the field ends the walk without failing the archive.
    for (size_t x = pos + 46 + nameLen, end = x + extraLen; x + 4 <= end;) {
      uint32_t id = get16(p + x), len = get16(p + x + 2);
      if (x + 4 + len > end) break;
      // The data of an AES block holds a 2-byte version, a 2-byte vendor id, a strength byte and
      // then the real method, which puts the method at x + 4 + 5 = x + 9.
      if (id == 0x9901 && len >= 7) e.aesMethod = get16(p + x + 9);
      x += 4 + len;
    }
    out.push_back(std::move(e));
    pos += 46 + nameLen + extraLen + commentLen;
  }
  return out;
}

// ---- paths ----------------------------------------------------------------------------------------

std::string slashes(std::string_view s) {
  std::string o(s);
  std::replace(o.begin(), o.end(), '\\', '/');
  return o;
}

// Shared by unzip and cryptoUnzip; a null password means plain extraction. It stops at the first
// failure and returns false, and the entries committed before that stay in the target folder.
bool unzipWith(const RunLog& log, const std::string& archivePath, const std::string& target,
               const std::string* password) {
  constexpr std::string_view fn = "Unzip";
  std::string head = password ? Sprintf("unzipping (encrypted) %s -> %s", archivePath, target)
                              : Sprintf("unzipping %s -> %s", archivePath, target);
  log.logTrace(fn, head);
  // The destructor writes the closing trace line on every way out of the function, failures
  // included. The gzip and zip functions below use the same pattern.
  struct Done {
    const RunLog& log;
    std::string text;
    ~Done() { log.logTrace("Unzip", text + " [done]"); }
  } done{log, head};
  const char* openText = password ? "cannot open encrypted archive %s: %s" : "cannot open archive %s: %s";

  auto central = readCentral(archivePath);
  if (!central) {
    log.logError(fn, Sprintf(openText, archivePath, ErrorText(central.error())));
    return false;
  }
  // An archive without entries is complete as it is (the reader refuses it as no zip at all).
  if (central->empty()) return true;
  std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_format_zip_seekable(a.get());
  if (password) archive_read_add_passphrase(a.get(), password->c_str());
  if (archive_read_open_filename(a.get(), archivePath.c_str(), kChunk) != ARCHIVE_OK) {
    log.logError(fn, Sprintf(openText, archivePath, archive_error_string(a.get())));
    return false;
  }
  size_t index = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return true;
    const char* rawName = entry ? archive_entry_pathname(entry) : nullptr;
    // libarchive can return a null name, for example when it cannot convert the stored characters.
    // The directory record at the same position then supplies one.
    std::string name = rawName ? rawName : (index < central->size() ? (*central)[index].name : std::string());
    // Codes below ARCHIVE_WARN are failures; a mere warning still yields a usable entry.
    if (rc < ARCHIVE_WARN) {
      log.logError(fn, Sprintf("failed to open entry %s: %s", name, archive_error_string(a.get())));
      return false;
    }
    // The entry's method as the central directory records it (same order, checked by name).
    // (The reader turns "\" into "/" in names; the name as stored is the one reported.)
    CentralEntry* ce = nullptr;
    auto same = [&](const CentralEntry& c) { return !c.used && slashes(c.name) == slashes(name); };
    // The record at the same position is tried first, as the order normally agrees; the scan below
    // covers the case where it does not. Two entries named "a.txt" each get their own record
    // because a used one no longer matches.
    if (index < central->size() && same((*central)[index])) ce = &(*central)[index];
    for (size_t k = 0; !ce && k < central->size(); ++k)
      if (same((*central)[k])) ce = &(*central)[k];
    if (ce) {
      ce->used = true;
      name = ce->name;
    }
    ++index;

    // The check uses the name as stored, and it comes before anything is created on disk for this
    // entry. One refused name ends the whole extraction.
    ExtractTarget dest = SafeExtractPath(target, name);
    if (!dest.ok) {
      log.logError(fn, Sprintf("refusing to extract %q: path traversal detected", name));
      return false;
    }
    std::error_code ec;
    if (archive_entry_filetype(entry) == AE_IFDIR) {
      fs::create_directories(dest.path, ec);
      if (!ec) fs::permissions(dest.path, static_cast<fs::perms>(archive_entry_perm(entry) & 07777), ec);
      if (ec) {
        log.logError(fn, Sprintf("failed to create directory %s: %s", dest.path, ec.message()));
        return false;
      }
      continue;
    }
    fs::create_directories(fs::path(dest.path).parent_path(), ec);
    if (ec) {
      log.logError(fn, Sprintf("failed to create parent directory for %s: %s", dest.path, ec.message()));
      return false;
    }
    // Method 99 only says that the data is AES-encrypted, so with a password the method inside
    // counts. Without a password the 99 stays and is refused below as unsupported.
    uint32_t method = ce ? (ce->method == 99 && password ? ce->aesMethod : ce->method) : 0;
    if (method != kZipStore && method != kZipDeflate) {
      log.logError(fn, Sprintf("failed to open entry %s: zip: unsupported compression algorithm %d", name, method));
      return false;
    }
    // A link entry is written as a plain file holding the link's text: extraction never makes a
    // link that a later entry could write through.
    std::string linkText;
    bool isLink = archive_entry_filetype(entry) == AE_IFLNK;
    if (isLink && archive_entry_symlink(entry)) linkText = archive_entry_symlink(entry);
    const void* buf = nullptr;
    size_t len = 0;
    la_int64_t off = 0;
    // The first block is read before the destination is opened, so an entry that cannot be decoded
    // fails without its output file being touched. A link has no blocks to copy and starts at the
    // end marker, which skips the copy loop.
    int first = isLink ? ARCHIVE_EOF : archive_read_data_block(a.get(), &buf, &len, &off);
    if (first < ARCHIVE_WARN) {
      log.logError(fn, Sprintf("failed to open entry %s: %s", name, archive_error_string(a.get())));
      return false;
    }
    OutFile out;
    if (Error e = out.Open(dest.path)) {
      log.logError(fn, Sprintf("failed to create file %s: %s", dest.path, ErrorText(e)));
      return false;
    }
    // linkText is empty for ordinary files, so this writes content for links alone. An empty file
    // also skips the loop and goes straight to Commit.
    Error we = out.Write(linkText);
    for (int r = first; !we && r != ARCHIVE_EOF;) {
      // Blocks are placed at the offset that libarchive reports and are not simply appended,
      // because its interface allows gaps between blocks.
      if (len > 0) we = out.WriteAt({static_cast<const char*>(buf), len}, static_cast<uint64_t>(off));
      if (we) break;
      r = archive_read_data_block(a.get(), &buf, &len, &off);
      if (r < ARCHIVE_WARN)
        we = Error::New(archive_error_string(a.get()) ? archive_error_string(a.get()) : "read error");
    }
    if (!we) we = out.Commit();
    if (we) {
      log.logError(fn, Sprintf("failed to write %s: %s", dest.path, ErrorText(we)));
      return false;
    }
  }
}

}  // namespace

// ---- public ----------------------------------------------------------------------------------------

int ZipMethodFor(std::string_view compression, std::string_view entryName) {
  // The extension outranks the requested compression: "photo.JPG" is stored even if xz was asked
  // for, since such formats gain little from a second pass. Unknown or empty compression names end
  // in deflate.
  if (isCompressedExt(lowerExt(entryName))) return kZipStore;
  if (compression == "store") return kZipStore;
  if (compression == "bzip2") return kZipBzip2;
  if (compression == "zstd") return kZipZstd;
  if (compression == "xz") return kZipXz;
  return kZipDeflate;
}

// Joins the name to the target and cleans the result before comparing, so ".." parts are resolved
// first. With target "/out" the name "../etc/x" becomes "/etc/x" and is refused. Backslashes count
// as separators here. The path is returned even when ok is false, so the caller must check ok.
ExtractTarget SafeExtractPath(std::string_view target, std::string_view entryName) {
  std::string root = utilz::CleanPath(slashes(target), utilz::PathStyle::Posix);
  std::string rel = slashes(entryName);
  std::string joined = utilz::CleanPath(root + "/" + rel, utilz::PathStyle::Posix);
  if (root == ".") {
    // The current folder holds every relative path that does not climb out of it.
    bool climbs = joined == ".." || joined.rfind("../", 0) == 0;
    return {joined, !climbs};
  }
  // The slash after the root matters: without it "/outside/x" would pass as lying inside "/out".
  // The root "/" needs its own case, because adding a slash to it would give "//", which no
  // cleaned path starts with.
  bool inside = joined == root || root == "/" || joined.rfind(root + "/", 0) == 0;
  return {joined, inside};
}

// Packs one file under its bare name, without its folders. The details come from fstat on the open
// descriptor, so size, time and mode belong to the same file that is then read. Unlike
// cryptoZipNew, it does not refuse when the archive already exists.
bool zip(const RunLog& log, const std::string& src, const std::string& archivePath, std::string_view compression) {
  constexpr std::string_view fn = "Zip";
  log.logTrace(fn, Sprintf("zipping file: %s", src));
  struct Done {
    const RunLog& log;
    std::string src;
    ~Done() { log.logTrace("Zip", Sprintf("zipping file: %s [done]", src)); }
  } done{log, src};
  if (!localFileExists(src)) {
    log.logDebug(fn, Sprintf("file not found: %s", src));
    return false;
  }
  platform::UniqueFd fd(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    log.logError(fn,
                 Sprintf("failed to get file info: %s [%s]", src, ErrorText(platform::SysError("stat", src, errno))));
    return false;
  }
  OutFile out;
  if (Error e = out.Open(archivePath)) {
    log.logError(fn, Sprintf("failed to create zip file: %s [%s]", archivePath, ErrorText(e)));
    return false;
  }
  EntrySpec spec;
  spec.name = baseName(src);
  spec.method = ZipMethodFor(compression, spec.name);
  spec.when = dosTime(st.st_mtime);
  spec.mode = st.st_mode & 0xFFFF;
  // The size serves only to choose zip64. No checksum is needed in advance, as there is no
  // password, so 0 is passed.
  auto w = writeEntry(out, spec, std::move(fd), static_cast<uint64_t>(st.st_size), 0);
  Error err = w ? writeCentral(out, spec, *w) : w.error();
  if (!err) err = out.Commit();
  if (err) {
    log.logError(fn, Sprintf("failed to zip file(s): %s [%s]", src, ErrorText(err)));
    return false;
  }
  return true;
}

bool cryptoZipNew(const RunLog& log, const std::string& src, const std::string& archivePath,
                  const std::string& password) {
  constexpr std::string_view fn = "Zip";
  log.logTrace(fn, Sprintf("zipping file: %s", src));
  struct Done {
    const RunLog& log;
    std::string src;
    ~Done() { log.logTrace("Zip", Sprintf("zipping file: %s [done]", src)); }
  } done{log, src};
  if (!localFileExists(src)) {
    log.logDebug(fn, Sprintf("file not found: %s", src));
    return false;
  }
  // An early way out with a clear message. A file could still appear after this test, so the final
  // Commit(true) covers that as well.
  if (utilz::FileExists(archivePath)) {
    log.logDebug(fn, Sprintf("zip file already exists: %s", archivePath));
    return false;
  }
  OutFile out;
  if (Error e = out.Open(archivePath)) {
    log.logDebug(fn, Sprintf("failed to create zip file: %s [%s]", archivePath, ErrorText(e)));
    return false;
  }
  platform::UniqueFd fd(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    log.logDebug(fn, Sprintf("failed to open file: %s [%s]", src, ErrorText(platform::SysError("open", src, errno))));
    return false;
  }
  struct stat st {};
  ::fstat(fd.get(), &st);
  EntrySpec spec;
  spec.name = baseName(src);
  spec.method = kZipDeflate;
  spec.when = {0, 0};  // no modification time, no attributes
  spec.password = password;
  Error err;
  // First of two passes over the source. writeEntry needs the checksum for the encryption head and
  // compares it with its own result from the second pass.
  uint32_t crc = crcOfFile(fd.get(), err);
  if (err) {
    log.logDebug(fn, Sprintf("failed to copy file to zip archive: %s [%s]", src, ErrorText(err)));
    return false;
  }
  auto w = writeEntry(out, spec, std::move(fd), static_cast<uint64_t>(st.st_size), crc);
  if (!w) {
    log.logDebug(fn, Sprintf("failed to copy file to zip archive: %s [%s]", src, ErrorText(w.error())));
    return false;
  }
  err = writeCentral(out, spec, *w);
  // The archive appears only when complete, and never over one made meanwhile.
  if (!err) err = out.Commit(true);
  if (err) {
    log.logDebug(fn, Sprintf("failed to finish zip archive: %s [%s]", archivePath, ErrorText(err)));
    return false;
  }
  return true;
}

bool unzip(const RunLog& log, const std::string& archivePath, const std::string& target) {
  return unzipWith(log, archivePath, target, nullptr);
}

bool cryptoUnzip(const RunLog& log, const std::string& archivePath, const std::string& target,
                 const std::string& password) {
  return unzipWith(log, archivePath, target, &password);
}

std::string GzipDefaultDest(const std::string& src) { return src + ".gz"; }

// The test respects case: "a.gz" becomes "a", while "a.tgz" and "A.GZ" get ".out" added. The
// source and the default destination therefore differ.
std::string GunzipDefaultDest(const std::string& src) {
  if (src.size() >= 3 && src.compare(src.size() - 3, 3, ".gz") == 0) return src.substr(0, src.size() - 3);
  return src + ".out";
}

bool gzipFile(const RunLog& log, const std::string& src, const std::string& dstIn) {
  constexpr std::string_view fn = "GzipFile";
  std::string dst = dstIn.empty() ? GzipDefaultDest(src) : dstIn;
  std::string head = Sprintf("gzip %s -> %s", src, dst);
  log.logTrace(fn, head);
  struct Done {
    const RunLog& log;
    std::string text;
    ~Done() { log.logTrace("GzipFile", text + " [done]"); }
  } done{log, head};
  platform::UniqueFd fd(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    log.logError(fn,
                 Sprintf("cannot open source file: %s [%s]", src, ErrorText(platform::SysError("open", src, errno))));
    return false;
  }
  platform::FdReader in(std::move(fd));
  OutFile out;
  if (Error e = out.Open(dst)) {
    log.logError(fn, Sprintf("cannot create destination file: %s [%s]", dst, ErrorText(e)));
    return false;
  }
  z_stream z{};
  // Adding 16 to the window bits makes zlib write the gzip header and trailer itself, unlike the
  // raw stream that DeflateC produces for zip entries.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    log.logError(fn, Sprintf("failed to compress file: %s [%s]", src, "cannot start the compressor"));
    return false;
  }
  // Created only after a successful deflateInit2, so deflateEnd runs on an initialized stream on
  // each later return.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, deflateEnd);
  std::string name = baseName(src);
  gz_header gh{};
  // zlib keeps the pointers to gh and to the name and reads them while it writes the header, so
  // both must outlive the first deflate calls.
  gh.name = reinterpret_cast<Bytef*>(name.data());
  // Zero means that no time is recorded, and 255 in the next line is the gzip code for an unknown
  // system, so neither depends on the file's date or the machine.
  gh.time = 0;
  gh.os = 255;
  deflateSetHeader(&z, &gh);
  char buf[kChunk];
  for (;;) {
    auto piece = nextPiece(in);
    if (!piece) {
      log.logError(fn, Sprintf("failed to compress file: %s [%s]", src, ErrorText(piece.error())));
      return false;
    }
    // The empty piece switches deflate to Z_FINISH, which flushes what is held back and writes the
    // trailer. An empty source thus still gives a valid gzip file.
    bool last = piece->empty();
    z.next_in = reinterpret_cast<Bytef*>(piece->data());
    z.avail_in = static_cast<uInt>(piece->size());
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      Error we = out.Write({buf, sizeof buf - z.avail_out});
      if (we || rc == Z_STREAM_ERROR) {
        log.logError(fn, Sprintf("failed to compress file: %s [%s]", src, we ? ErrorText(we) : "stream error"));
        return false;
      }
    } while (z.avail_out == 0 || (last && rc != Z_STREAM_END));
    if (last) break;
  }
  if (Error e = out.Commit()) {
    log.logError(fn, Sprintf("failed to finalize gzip stream: %s", ErrorText(e)));
    return false;
  }
  return true;
}

bool gunzipFile(const RunLog& log, const std::string& src, const std::string& dstIn) {
  constexpr std::string_view fn = "GunzipFile";
  std::string dst = dstIn.empty() ? GunzipDefaultDest(src) : dstIn;
  std::string head = Sprintf("gunzip %s -> %s", src, dst);
  log.logTrace(fn, head);
  struct Done {
    const RunLog& log;
    std::string text;
    ~Done() { log.logTrace("GunzipFile", text + " [done]"); }
  } done{log, head};
  platform::UniqueFd fd(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    log.logError(fn,
                 Sprintf("cannot open source file: %s [%s]", src, ErrorText(platform::SysError("open", src, errno))));
    return false;
  }
  platform::FdReader in(std::move(fd));
  auto firstPiece = nextPiece(in);
  // Checks the fixed 10-byte gzip header: the two magic bytes, method 8 for deflate, and the top
  // three flag bits, which are reserved and must be zero. This happens before the destination is
  // opened, so a file that is not gzip leaves it untouched.
  auto validHead = [](const std::string& p) {
    return p.size() >= 10 && static_cast<unsigned char>(p[0]) == 0x1f && static_cast<unsigned char>(p[1]) == 0x8b &&
           p[2] == 8 && (static_cast<unsigned char>(p[3]) & 0xe0) == 0;
  };
  if (!firstPiece || !validHead(*firstPiece)) {
    std::string why = !firstPiece               ? ErrorText(firstPiece.error())
                      : firstPiece->size() < 10 ? "unexpected EOF"
                                                : "gzip: invalid header";
    log.logError(fn, Sprintf("not a valid gzip file: %s [%s]", src, why));
    return false;
  }
  OutFile out;
  if (Error e = out.Open(dst)) {
    log.logError(fn, Sprintf("cannot create destination file: %s [%s]", dst, ErrorText(e)));
    return false;
  }
  z_stream z{};
  inflateInit2(&z, 15 + 16);
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
  auto fail = [&](const std::string& why) {
    log.logError(fn, Sprintf("failed to decompress file: %s [%s]", src, why));
    return false;
  };
  std::string piece = std::move(*firstPiece);
  // The first header has been checked, so the stream counts as inside a member. The end of the
  // input is accepted only while this is false; otherwise the file was cut off.
  bool inMember = true;
  char buf[kChunk];
  for (;;) {
    if (piece.empty()) {
      auto next = nextPiece(in);
      if (!next) return fail(ErrorText(next.error()));
      piece = std::move(*next);
      if (piece.empty()) {
        if (inMember) return fail("unexpected EOF");
        break;
      }
    }
    if (!inMember) {
      // Another member must follow a finished one.
      if (static_cast<unsigned char>(piece[0]) != 0x1f) return fail("gzip: invalid header");
      inflateReset(&z);
      inMember = true;
    }
    z.next_in = reinterpret_cast<Bytef*>(piece.data());
    z.avail_in = static_cast<uInt>(piece.size());
    int rc = Z_OK;
    while (z.avail_in > 0 && rc != Z_STREAM_END) {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_DATA_ERROR)
        return fail(z.msg && std::strstr(z.msg, "check") ? "gzip: invalid checksum"
                                                         : std::string("flate: ") + (z.msg ? z.msg : "corrupt input"));
      // Z_BUF_ERROR only says that no progress was possible with the current buffers, so it is not
      // treated as damage.
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return fail(z.msg ? z.msg : "decompression error");
      if (Error we = out.Write({buf, sizeof buf - z.avail_out})) return fail(ErrorText(we));
    }
    // Output still held by the inflater.
    while (rc != Z_STREAM_END && z.avail_in == 0) {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_DATA_ERROR) return fail(std::string("flate: ") + (z.msg ? z.msg : "corrupt input"));
      size_t got = sizeof buf - z.avail_out;
      if (Error we = out.Write({buf, got})) return fail(ErrorText(we));
      if (got == 0) break;
    }
    // Removes what inflate consumed and keeps the rest. If a member ends 100 bytes before the end
    // of the piece, those 100 bytes stay and are examined as the start of the next member;
    // otherwise the piece becomes empty and a new one is read.
    piece.erase(0, piece.size() - z.avail_in);
    if (rc == Z_STREAM_END) inMember = false;
  }
  // Reached only when the input ended between members, so a truncated or damaged file returns
  // through fail without a commit.
  if (Error e = out.Commit()) return fail(ErrorText(e));
  return true;
}

}  // namespace vorn::jsapi
