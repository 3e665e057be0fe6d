/*
 * Writes and reads zip archives through libarchive, and patches the AES entries of a finished
 * archive file in place. On the write side libarchive hands its output blocks to a callback that
 * forwards them to the destination Writer; an error there is kept in the shared State and reported
 * by whichever call was running. Entries are written one after another, and Close has to come last
 * because it adds the directory. MarkAE2 works on the raw file, going from the end record to the
 * directory and from there to each local header, so it needs a completely written archive. On the
 * read side Next selects an entry and Read drains it.
 */
#include "orvel/db/zip_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_io.h"

namespace vorn::orvel::db {

namespace {
// Copies libarchive's text, which belongs to the archive handle, so the error outlives the handle;
// the fallback serves when there is no handle or no text.
Error archiveError(struct archive* a, std::string_view fallback) {
  const char* msg = a ? archive_error_string(a) : nullptr;
  return Error::New(msg ? std::string(msg) : std::string(fallback));
}
}  // namespace

// ---- writer ----------------------------------------------------------------------------------

struct ZipWriter::State {
  // Freeing a write handle also closes it if that has not happened, which can still send bytes to
  // dst, so dst must outlive the writer.
  ~State() {
    if (a) archive_write_free(a);
  }
  struct archive* a = nullptr;
  Writer* dst = nullptr;
  // The callback can only tell libarchive that it failed, so the destination's own error waits
  // here and takes precedence over libarchive's message.
  Error sinkErr;
  bool entryOpen = false;
  bool closed = false;
};

ZipWriter::ZipWriter(std::unique_ptr<State> s) : s_(std::move(s)) {}

ZipWriter::~ZipWriter() = default;

Result<std::unique_ptr<ZipWriter>> ZipWriter::Open(Writer& dst, const std::string& password) {
  auto st = std::make_unique<State>();
  st->dst = &dst;
  st->a = archive_write_new();
  if (!st->a) return Unexpected(Error::New("could not start a zip archive"));
  // A last-block size of 1 keeps libarchive from padding the final block to 4096 bytes. Padding
  // would move the end record away from the end of the file, where MarkAE2 looks for it.
  if (archive_write_set_format_zip(st->a) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(st->a, 4096) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(st->a, 1) != ARCHIVE_OK ||
      archive_write_set_format_option(st->a, "zip", "compression", "deflate") != ARCHIVE_OK) {
    // The message must be taken before the handle is freed, and the pointer cleared after it, or
    // ~State would free the handle again.
    Error e = archiveError(st->a, "could not set up the zip format");
    archive_write_free(st->a);
    st->a = nullptr;
    return Unexpected(e);
  }
  if (!password.empty() && (archive_write_set_format_option(st->a, "zip", "encryption", "aes256") != ARCHIVE_OK ||
                            archive_write_set_passphrase(st->a, password.c_str()) != ARCHIVE_OK)) {
    Error e = archiveError(st->a, "could not set the archive's encryption");
    archive_write_free(st->a);
    st->a = nullptr;
    return Unexpected(e);
  }
  // Moving the unique_ptr into the ZipWriter leaves the State at the same address, so the
  // callback's client pointer stays valid.
  State* raw = st.get();
  auto writeCb = [](struct archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
    auto* s = static_cast<State*>(client);
    if (Error e = s->dst->Write(std::string_view(static_cast<const char*>(buf), n)).err) {
      s->sinkErr = e;
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open2(st->a, raw, nullptr, writeCb, nullptr, nullptr) != ARCHIVE_OK) {
    Error e = raw->sinkErr ? raw->sinkErr : archiveError(st->a, "could not open the zip archive");
    return Unexpected(e);
  }
  return std::unique_ptr<ZipWriter>(new ZipWriter(std::move(st)));
}

Error ZipWriter::CreateEntry(const std::string& name) {
  auto* a = s_->a;
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  int rc = archive_write_header(a, e);
  // Freed before rc is checked so that both outcomes release it; libarchive keeps what it needs of
  // the header.
  archive_entry_free(e);
  if (rc != ARCHIVE_OK) return s_->sinkErr ? s_->sinkErr : archiveError(a, "could not write the entry header");
  s_->entryOpen = true;
  return {};
}

IOResult ZipWriter::Write(std::string_view data) {
  int64_t done = 0;
  while (!data.empty()) {
    la_ssize_t n = archive_write_data(s_->a, data.data(), data.size());
    if (n < 0) return {done, s_->sinkErr ? s_->sinkErr : archiveError(s_->a, "could not write the entry")};
    // Without this check a call that takes nothing would repeat forever, as data would never
    // shrink.
    if (n == 0) return {done, Error::New("zip entry refused its data")};
    data.remove_prefix(static_cast<size_t>(n));
    done += n;
  }
  return {done, {}};
}

Error ZipWriter::Close() {
  if (s_->closed) return {};
  // Set before the attempt, so a repeated Close does nothing and returns no error even if the
  // first one failed; the first result is the one to check.
  s_->closed = true;
  if (archive_write_close(s_->a) != ARCHIVE_OK)
    return s_->sinkErr ? s_->sinkErr : archiveError(s_->a, "could not finish the zip archive");
  return {};
}

// ---- AE-2 -----------------------------------------------------------------------------------

namespace {

// Zip stores numbers with the low byte first; building them byte by byte needs no alignment and no
// particular host order. Bytes 01 02 give 0x0201, or 513.
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

class patcher {
 public:
  explicit patcher(int fd) : fd_(fd) {}
  Error read(uint64_t off, void* buf, size_t n) {
    ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(off));
    if (r != static_cast<ssize_t>(n)) return Error::New("zip archive is cut short");
    return {};
  }
  Error write(uint64_t off, const void* buf, size_t n) {
    if (::pwrite(fd_, buf, n, static_cast<off_t>(off)) != static_cast<ssize_t>(n))
      return Error::New(std::string("could not patch the zip archive: ") + std::strerror(errno));
    return {};
  }
  // markExtra sets the AES vendor version in the 0x9901 field of an extra block; whether one was
  // there comes back in found.
  Error markExtra(uint64_t off, size_t len, bool& found) {
    std::string extra(len, '\0');
    if (Error e = read(off, extra.data(), len)) return e;
    auto* p = reinterpret_cast<const unsigned char*>(extra.data());
    // An extra block is a row of fields, each a 2-byte ID, a 2-byte size and the data. The version
    // is the first two data bytes, at i + 4; a field of size 7 that does not match moves i on by
    // 11.
    for (size_t i = 0; i + 4 <= len;) {
      uint16_t id = le16(p + i), size = le16(p + i + 2);
      if (id == 0x9901 && size >= 2 && i + 6 <= len) {
        found = true;
        const unsigned char two[2] = {2, 0};
        return write(off + i + 4, two, 2);
      }
      i += 4 + size;
    }
    return {};
  }

 private:
  int fd_;
};

}  // namespace

// Patches land as the walk proceeds and are not undone, so an error can leave a file with some
// entries already changed.
Error MarkAE2(const std::string& path) {
  platform::UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!file) return Error::New("open " + path + ": " + std::strerror(errno));
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return Error::New("not a zip archive");
  patcher p(fd);
  unsigned char eocd[22];
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // The end record is expected in exactly the last 22 bytes, so an archive with a trailing comment
  // is refused.
  if (Error e = p.read(size - 22, eocd, 22)) return e;
  if (std::memcmp(eocd, "PK\005\006", 4) != 0) return Error::New("zip archive has no end record");
  uint64_t entries = le16(eocd + 10);
  uint64_t cdStart = le32(eocd + 16);
  // A field filled with ones means the real value is in the zip64 end record. Its 20-byte locator
  // sits directly before the 22-byte end record, hence size - 42.
  if (cdStart == 0xffffffffu || entries == 0xffff) {
    unsigned char loc[20], rec[56];
    if (Error e = p.read(size - 42, loc, 20)) return e;
    if (std::memcmp(loc, "PK\006\007", 4) != 0) return Error::New("zip archive has no zip64 locator");
    if (Error e = p.read(le64(loc + 8), rec, 56)) return e;
    entries = le64(rec + 32);
    cdStart = le64(rec + 48);
  }
  const unsigned char zero[4] = {0, 0, 0, 0};
  uint64_t at = cdStart;
  for (uint64_t n = 0; n < entries; ++n) {
    unsigned char h[46];
    if (Error e = p.read(at, h, 46)) return e;
    if (std::memcmp(h, "PK\001\002", 4) != 0) return Error::New("zip archive has a damaged directory");
    uint16_t nameLen = le16(h + 28), extraLen = le16(h + 30), commentLen = le16(h + 32);
    uint64_t local = le32(h + 42);
    bool aes = false;
    if (Error e = p.markExtra(at + 46 + nameLen, extraLen, aes)) return e;
    if (aes) {
      if (Error e = p.write(at + 16, zero, 4)) return e;
      unsigned char lh[30];
      if (Error e = p.read(local, lh, 30)) return e;
      if (std::memcmp(lh, "PK\003\004", 4) != 0) return Error::New("zip archive has a damaged entry");
      bool localAES = false;
      // The local header has its own name and extra lengths, which can differ from the
      // directory's, so the offset is computed from lh.
      if (Error e = p.markExtra(local + 30 + le16(lh + 26), le16(lh + 28), localAES)) return e;
      if (Error e = p.write(local + 14, zero, 4)) return e;
      // With its length at the end the entry is followed by a data descriptor holding a CRC too.
      if (le16(lh + 6) & 0x8) {
        // Only the last entry's end is known here, as the directory starts right behind it. An AES
        // entry with a descriptor that is followed by another entry is therefore refused.
        uint64_t next = n + 1 < entries ? 0 : cdStart;
        if (next == 0) return Error::New("zip archive with several AES entries and descriptors");
        // A descriptor is signature, CRC and two sizes: 24 bytes with 8-byte sizes, 16 with 4-byte
        // ones. The signature found at either distance before the directory shows which it is, and
        // the CRC follows 4 bytes later.
        for (uint64_t back : {24u, 16u}) {
          unsigned char sig[4];
          if (next < back || p.read(next - back, sig, 4)) continue;
          if (std::memcmp(sig, "PK\007\010", 4) == 0) {
            if (Error e = p.write(next - back + 4, zero, 4)) return e;
            break;
          }
        }
      }
    }
    // Steps over the 46 fixed bytes and the three variable parts: a 5-byte name and 11 bytes of
    // extra data without a comment make 62.
    at += 46 + nameLen + extraLen + commentLen;
  }
  return {};
}

// ---- reader ----------------------------------------------------------------------------------

struct ZipReader::State {
  ~State() {
    if (a) archive_read_free(a);
  }
  struct archive* a = nullptr;
};

ZipReader::ZipReader(std::unique_ptr<State> s) : s_(std::move(s)) {}

ZipReader::~ZipReader() = default;

Result<std::unique_ptr<ZipReader>> ZipReader::Open(const std::string& path, const std::string& password) {
  auto st = std::make_unique<State>();
  st->a = archive_read_new();
  if (!st->a) return Unexpected(Error::New("could not start a zip reader"));
  archive_read_support_format_zip(st->a);
  if (!password.empty()) archive_read_add_passphrase(st->a, password.c_str());
  if (archive_read_open_filename(st->a, path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return Unexpected(archiveError(st->a, "not a zip archive"));
  return std::unique_ptr<ZipReader>(new ZipReader(std::move(st)));
}

Result<std::optional<ZipEntryInfo>> ZipReader::Next() {
  struct archive_entry* e = nullptr;
  int rc = archive_read_next_header(s_->a, &e);
  if (rc == ARCHIVE_EOF) return std::optional<ZipEntryInfo>{};
  // A mere warning still comes with a usable entry, so only results worse than ARCHIVE_WARN fail.
  if (rc < ARCHIVE_WARN) return Unexpected(archiveError(s_->a, "could not read the next zip entry"));
  ZipEntryInfo info;
  const char* name = archive_entry_pathname(e);
  info.name = name ? name : "";
  // Zip marks a directory by a trailing slash in its name, so the name counts even when the file
  // type does not say so.
  info.isDir = archive_entry_filetype(e) == AE_IFDIR || (!info.name.empty() && info.name.back() == '/');
  info.encrypted = archive_entry_is_encrypted(e) != 0;
  unsigned perm = archive_entry_perm(e) & 07777;
  info.mode = perm ? perm : 0644;
  return std::optional<ZipEntryInfo>(std::move(info));
}

IOResult ZipReader::Read(std::span<char> buf) {
  // Answered early because a read of 0 bytes would otherwise be taken for the end of the entry.
  if (buf.empty()) return {0, {}};
  la_ssize_t r = archive_read_data(s_->a, buf.data(), buf.size());
  if (r < 0) return {0, archiveError(s_->a, "could not read the zip entry")};
  if (r == 0) return {0, ErrEOF};
  return {r, {}};
}

}  // namespace vorn::orvel::db
