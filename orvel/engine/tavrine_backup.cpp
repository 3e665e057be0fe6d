// tavrine_backup.cpp — the engine's backup stream: a flag byte, then every record of one snapshot
// as u32le key length, key, u32le value length, value (as stored), in ascending key order.
//
// Restore reads the whole stream into a spool file first and checks every length and every byte
// count, so a cut or damaged stream is refused before anything of the store is touched. Only a
// complete stream clears the store and is loaded from the spool.

#include <fcntl.h>
#include <rocksdb/write_batch.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orvel/engine/engine_core.h"
#include "orvel/errors.h"
#include "platform/file_io.h"

namespace vorn::orvel::engine {

namespace {

constexpr size_t kStreamBuffer = 4 * 1024 * 1024;
constexpr size_t kRestoreChunk = 64 * 1024 * 1024;
constexpr size_t kCopyPiece = 1024 * 1024;

// spoolFile is an unlinked temporary file in the store's folder: it never outlives the restore.
// Its writer and reader share one file offset.
class spoolFile {
 public:
  Error open(const std::string& folder) {
    std::string tmpl = folder + "/restore-spool-XXXXXX";
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return Error::New(std::string("could not create the restore spool: ") + std::strerror(errno));
    ::unlink(tmpl.c_str());
    int second = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    writer_ = std::make_unique<FileSink>(platform::UniqueFd(fd));
    if (second < 0) return Error::New(std::string("could not open the restore spool: ") + std::strerror(errno));
    reader_ = std::make_unique<FileSource>(platform::UniqueFd(second));
    fd_ = second;
    return {};
  }
  Writer& writer() { return *writer_; }
  Reader& reader() { return *reader_; }
  Error rewind() {
    if (::lseek(fd_, 0, SEEK_SET) < 0)
      return Error::New(std::string("could not rewind the restore spool: ") + std::strerror(errno));
    return {};
  }

 private:
  std::unique_ptr<FileSink> writer_;
  std::unique_ptr<FileSource> reader_;
  int fd_ = -1;
};

// readExactly fills buf from src: ErrEOF before the first byte, ErrUnexpectedEOF after some.
Error readExactly(Reader& src, char* buf, size_t n) { return ReadFull(src, std::span<char>(buf, n)).err; }

// copyExactly moves n bytes from src to dst in pieces; an early end is ErrUnexpectedEOF.
Error copyExactly(Reader& src, Writer& dst, uint64_t n, std::string& piece) {
  while (n > 0) {
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, kCopyPiece));
    piece.resize(k);
    if (Error e = readExactly(src, piece.data(), k)) return Is(e, ErrEOF) ? ErrUnexpectedEOF : e;
    if (Error e = dst.Write(piece).err) return e;
    n -= k;
  }
  return {};
}

}  // namespace

Error writeUint32(Writer& sink, uint32_t v) {
  char b[4] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>((v >> 16) & 0xff),
               static_cast<char>((v >> 24) & 0xff)};
  return sink.Write(std::string_view(b, 4)).err;
}

Result<uint32_t> readUint32(Reader& src) {
  unsigned char b[4];
  if (Error e = readExactly(src, reinterpret_cast<char*>(b), 4)) return Unexpected(e);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
         (static_cast<uint32_t>(b[3]) << 24);
}

Error TavrineEngine::Backup(const Context& ctx, Writer& sink) {
  auto& c = *core_;
  std::shared_lock lk(c.mu);
  if (!c.db) return ErrEngineClosed;
  auto fail = [&](std::string_view tag, Error e) {
    c.log(LogLevel::Error, "Backup", tag, e);
    return e;
  };
  const rocksdb::Snapshot* snap = c.db->GetSnapshot();
  struct Release {
    rocksdb::DB* db;
    const rocksdb::Snapshot* s;
    ~Release() {
      if (s) db->ReleaseSnapshot(s);
    }
  } release{c.db.get(), snap};
  rocksdb::ReadOptions ro;
  ro.snapshot = snap;
  ro.fill_cache = false;
  std::unique_ptr<rocksdb::Iterator> it(c.db->NewIterator(ro));
  if (!it) return fail("snapshot.NewIter", Error::New("could not open a store iterator"));

  std::unique_ptr<BufferedWriter> own;
  Writer* w = &sink;
  BufferedWriter* bw = dynamic_cast<BufferedWriter*>(&sink);
  if (!bw || bw->Size() < kStreamBuffer) {
    own = std::make_unique<BufferedWriter>(sink, kStreamBuffer);
    bw = own.get();
    w = own.get();
  }

  char flag = c.encrypted ? '\x01' : '\x00';
  if (Error e = w->Write(std::string_view(&flag, 1)).err) return e;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    if (Error e = ctx.Err()) return fail("ctx.Err", e);
    rocksdb::Slice k = it->key();
    rocksdb::Slice v = it->value();
    if (Error e = writeUint32(*w, static_cast<uint32_t>(k.size()))) return fail("writeUint32-keyLen", e);
    if (Error e = w->Write(k.ToStringView()).err) return fail("w.Write(key)", e);
    if (Error e = writeUint32(*w, static_cast<uint32_t>(v.size()))) return fail("writeUint32-valueLen", e);
    if (Error e = w->Write(v.ToStringView()).err) return fail("w.Write(value)", e);
  }
  if (Error e = statusError(it->status())) return fail("iter.Error", e);
  return bw->Flush();
}

Error TavrineEngine::Restore(const Context& ctx, Reader& source) {
  auto& c = *core_;
  std::unique_lock lk(c.mu);
  if (!c.db) return ErrEngineClosed;
  auto fail = [&](std::string_view tag, Error e) {
    c.log(LogLevel::Error, "Restore", tag, e);
    return e;
  };

  char flag = 0;
  if (Error e = readExactly(source, &flag, 1)) return fail("io.ReadFull", e);
  if (static_cast<unsigned char>(flag) > 1)
    return fail("encryptionFlag", NewError("invalid encryption flag in backup"));
  if (flag == 1 && !c.encrypted) return fail("backupEncrypted", NewError("backup is encrypted but engine is not"));
  if (flag == 0 && c.encrypted) return fail("backupNotEncrypted", NewError("backup is not encrypted but engine is"));

  std::unique_ptr<BufferedReader> ownReader;
  Reader* r = &source;
  if (auto* br = dynamic_cast<BufferedReader*>(&source); !br || br->Size() < kStreamBuffer) {
    ownReader = std::make_unique<BufferedReader>(source, kStreamBuffer);
    r = ownReader.get();
  }

  // Check the whole stream while spooling it; the store is untouched until it is complete.
  spoolFile spool;
  if (Error e = spool.open(c.path)) return fail("spool.Create", e);
  {
    BufferedWriter sw(spool.writer(), kStreamBuffer);
    std::string piece;
    for (;;) {
      if (Error e = ctx.Err()) return fail("ctx.Err", e);
      auto keyLen = readUint32(*r);
      if (!keyLen) {
        if (Is(keyLen.error(), ErrEOF)) break;
        return fail("readUint32-keyLen", keyLen.error());
      }
      if (Error e = writeUint32(sw, *keyLen)) return fail("spool.Write", e);
      if (Error e = copyExactly(*r, sw, *keyLen, piece)) return fail("io.ReadFull-key", e);
      auto valueLen = readUint32(*r);
      if (!valueLen) {
        Error e = Is(valueLen.error(), ErrEOF) ? ErrUnexpectedEOF : valueLen.error();
        return fail("readUint32-valueLen", e);
      }
      if (Error e = writeUint32(sw, *valueLen)) return fail("spool.Write", e);
      if (Error e = copyExactly(*r, sw, *valueLen, piece)) return fail("io.ReadFull-value", e);
    }
    if (Error e = sw.Flush()) return fail("spool.Write", e);
  }
  if (Error e = spool.rewind()) return fail("spool.Seek", e);

  c.purgeCaches();

  // Clear the store in one synchronous batch.
  {
    rocksdb::WriteBatch clear;
    std::unique_ptr<rocksdb::Iterator> it(c.db->NewIterator(rocksdb::ReadOptions()));
    if (!it) return fail("clearIter.NewIter", Error::New("could not open a store iterator"));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      if (Error e = ctx.Err()) return e;
      if (auto s = clear.Delete(it->key()); !s.ok()) return fail("clearBatch.Delete", statusError(s));
      c.gens.Bump(it->key().ToStringView());
    }
    if (Error e = statusError(it->status())) return fail("clearIter.Close", e);
    it.reset();
    rocksdb::WriteOptions sync = c.wopt;
    sync.sync = true;
    if (auto s = c.db->Write(sync, &clear); !s.ok()) return fail("clearBatch.Commit", statusError(s));
  }

  // Load the spooled records in chunks of a little over 64 MiB; the last commit is synchronous.
  BufferedReader sr(spool.reader(), kStreamBuffer);
  rocksdb::WriteBatch batch;
  rocksdb::WriteOptions async = c.wopt;
  async.sync = false;
  std::string key, value;
  for (;;) {
    if (Error e = ctx.Err()) return fail("ctx.Err", e);
    auto keyLen = readUint32(sr);
    if (!keyLen) {
      if (!Is(keyLen.error(), ErrEOF)) return fail("readUint32-keyLen", keyLen.error());
      rocksdb::WriteOptions sync = c.wopt;
      sync.sync = true;
      c.purgeCaches();
      return statusError(c.db->Write(sync, &batch));
    }
    key.resize(*keyLen);
    if (Error e = readExactly(sr, key.data(), key.size()); e) return fail("io.ReadFull-key", e);
    auto valueLen = readUint32(sr);
    if (!valueLen) return fail("readUint32-valueLen", valueLen.error());
    value.resize(*valueLen);
    if (Error e = readExactly(sr, value.data(), value.size()); e) return fail("io.ReadFull-value", e);
    if (auto s = batch.Put(toSlice(key), toSlice(value)); !s.ok()) return fail("batch.Set", statusError(s));
    c.gens.Bump(key);
    if (batch.GetDataSize() > kRestoreChunk) {
      if (auto s = c.db->Write(async, &batch); !s.ok()) return fail("batch.Commit", statusError(s));
      batch.Clear();
    }
  }
}

}  // namespace vorn::orvel::engine
