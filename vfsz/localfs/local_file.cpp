// Open files, content transfer and hashing of the local-disk back end.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>

#include "base/format.h"
#include "base/hex.h"
#include "platform/file_io.h"
#include "platform/sys_error.h"
#include "vfsz/localfs/host.h"
#include "vfsz/localfs/local_fs.h"
#include "vfsz/vfsz/helpers.h"
#include "vfsz/vfsz/path.h"

namespace vorn::localfs {

using namespace vfsz;
using platform::SysError;

namespace {

const Error ErrWriteCut = Error::Sentinel("the write was cut short");

// The open file of this back end. The position is the host file's single position; the byte
// counters are atomic so one file may be used from several tasks.
class localFile final : public File {
 public:
  localFile(std::shared_ptr<VirtualFS> fs, std::string hostPath, int fd, int64_t offset)
      : tstart_(Clock::now()), hostPath_(std::move(hostPath)), fd_(fd), offset_(offset), fs_(std::move(fs)) {}
  // A file dropped without Close ends as a cut one: nothing of a whole-file write is stored.
  ~localFile() override {
    if (fd_.load() >= 0) IgnoreError(end(ErrWriteCut), "a file dropped unclosed has nobody to hear how it ended");
  }

  // A file opened for writing is synced to the disk before its Close answers.
  void syncAtClose() { sync_ = true; }
  // A file this open made: its folder is synced at Close too (after the data, which on journalling
  // file systems commits the new name with it, so the folder's flush finds little left to do);
  // with removeIfCut a cut write removes it again, as it would leave a cut file nobody stored.
  void madeIn(beneathRoot::parent folder, bool removeIfCut) {
    made_ = std::make_unique<beneathRoot::parent>(std::move(folder));
    removeIfCut_ = removeIfCut;
  }
  // A replacement is written to out's temporary file beside its target and renamed over the
  // target only at a clean Close.
  void replaceAtClose(std::unique_ptr<atomicAt> out) { out_ = std::move(out); }

  IOResult Read(std::span<char> buf) override {
    IOResult r = readSome(buf, -1);
    if (r.n > 0 || Is(r.err, ErrEOF)) bRead_ += r.n;
    if (r.err && !Is(r.err, ErrEOF)) log(SevError, "file.Read", "fail", r.err, r.n, 0);
    return r;
  }

  IOResult ReadAt(std::span<char> buf, int64_t off) override {
    if (off < 0) return fail("file.ReadAt", Error::New("readat " + hostPath_ + ": negative offset"));
    IOResult r;
    while (static_cast<size_t>(r.n) < buf.size()) {
      IOResult one = readSome(buf.subspan(static_cast<size_t>(r.n)), off + r.n);
      r.n += one.n;
      if (one.err) {
        r.err = one.err;
        break;
      }
    }
    if (!r.err || Is(r.err, ErrEOF)) bRead_ += r.n;
    if (r.err && !Is(r.err, ErrEOF)) log(SevError, "file.ReadAt", "fail", r.err, r.n, 0);
    return r;
  }

  IOResult Write(std::string_view data) override { return writeAll("file.Write", data, -1); }
  IOResult WriteAt(std::string_view data, int64_t off) override {
    if (off < 0) return fail("file.WriteAt", Error::New("writeat " + hostPath_ + ": negative offset"));
    return writeAll("file.WriteAt", data, off);
  }

  Result<int64_t> Seek(int64_t off, int whence) override {
    int f = fd_.load();
    off_t r = f < 0 ? -1 : ::lseek(f, static_cast<off_t>(off), whence);
    if (r < 0) {
      Error e = f < 0 ? closedError("seek") : SysError("seek", hostPath_, errno);
      log(SevError, "file.Seek", "fail", e, 0, 0);
      return Unexpected(e);
    }
    offset_ = static_cast<int64_t>(r);
    log(SevDebug, "file.Seek", "success", {}, 0, 0);
    return static_cast<int64_t>(r);
  }

  Result<FileInfoPtr> Stat() override {
    struct stat st {};
    int f = fd_.load();
    if (f < 0 || ::fstat(f, &st) != 0) {
      Error e = f < 0 ? closedError("stat") : SysError("stat", hostPath_, errno);
      log(SevError, "file.Stat", "fail", e, 0, 0);
      return Unexpected(e);
    }
    log(SevDebug, "file.Stat", "success", {}, 0, 0);
    return FileInfoPtr(std::make_shared<hostFileInfo>(hostBase(hostPath_), st));
  }

  Error Close() override { return end({}); }

  // A cut write is not stored where it replaces a file: the temporary file is dropped and the
  // target keeps its old content (or stays absent). A write in place keeps what was written.
  Error CloseWithError(Error err) override {
    IgnoreError(end(err ? err : ErrWriteCut), "the cut is the outcome that counts");
    return err;
  }

 private:
  Error end(const Error& cut) {
    platform::UniqueFd f(fd_.exchange(-1));
    Error e;
    if (!f) {
      e = closedError("close");
    } else {
      // A whole-file write (a replacement, or a new file written with truncation) that lost bytes
      // to a failed write (a full disk) is not stored: its Close fails with that write's error.
      if (out_ || (made_ && removeIfCut_)) {
        std::scoped_lock lk(errMu_);
        e = writeErr_;
      }
      // The data reaches the disk before the answer: an acknowledged write survives a power cut.
      if (sync_ && !cut && !out_ && !e && ::fdatasync(f.get()) != 0) e = SysError("sync", hostPath_, errno);
      // A new file whose write was cut, or could not be stored (a full disk), is taken away again.
      if (made_ && (cut || e) && removeIfCut_) {
        // Only the file this open made goes, not one that took its name since.
        struct stat mine {
        }, now{};
        if (::fstat(f.get(), &mine) == 0 &&
            ::fstatat(made_->dir.get(), made_->name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            mine.st_ino == now.st_ino && mine.st_dev == now.st_dev)
          (void)::unlinkat(made_->dir.get(), made_->name.c_str(), 0);  // best effort: nothing was acknowledged
      } else if (made_ && !cut && !e) {
        e = syncDirFd(made_->dir.get(), made_->dirPath);
      }
      if (int err = f.Close(); err != 0 && !e) e = SysError("close", hostPath_, err);
      if (out_) {
        if (e || cut) {
          out_->Abandon();
        } else {
          e = out_->Commit();
        }
        out_.reset();
      }
    }
    if (fs_)
      fs_->Log(SevDebug, fs_->SvcName(), "file.Close", "closed", e, tstart_, 0, 0,
               {LKV("path", hostPath_), LKV("bytesRead", bRead_.load()), LKV("bytesWritten", bWrit_.load())});
    return e;
  }

  Error closedError(const char* op) {
    return Error::Wrap(std::string(op) + " " + hostPath_ + ": file already closed", platform::ErrClosed);
  }

  IOResult fail(const char* fn, Error e) {
    log(SevError, fn, "fail", e, 0, 0);
    return {0, e};
  }

  // One read at the position (off < 0) or at an offset; 0 bytes for a non-empty buffer is EOF.
  IOResult readSome(std::span<char> buf, int64_t off) {
    int f = fd_.load();
    if (f < 0) return {0, closedError("read")};
    if (buf.empty()) return {};
    for (;;) {
      ssize_t n =
          off < 0 ? ::read(f, buf.data(), buf.size()) : ::pread(f, buf.data(), buf.size(), static_cast<off_t>(off));
      if (n < 0) {
        if (errno == EINTR) continue;
        return {0, SysError("read", hostPath_, errno)};
      }
      if (n == 0) return {0, ErrEOF};
      return {static_cast<int64_t>(n), {}};
    }
  }

  IOResult writeAll(const char* fn, std::string_view data, int64_t off) {
    int f = fd_.load();
    IOResult r;
    if (f < 0) r.err = closedError("write");
    while (!r.err && static_cast<size_t>(r.n) < data.size()) {
      const char* p = data.data() + r.n;
      size_t left = data.size() - static_cast<size_t>(r.n);
      ssize_t n = off < 0 ? ::write(f, p, left) : ::pwrite(f, p, left, static_cast<off_t>(off + r.n));
      if (n < 0) {
        if (errno == EINTR) continue;
        r.err = SysError("write", hostPath_, errno);
        break;
      }
      r.n += n;
    }
    if (r.err) {
      log(SevError, fn, "fail", r.err, 0, r.n);
      std::scoped_lock lk(errMu_);
      if (!writeErr_) writeErr_ = r.err;
    } else {
      bWrit_ += r.n;
    }
    return r;
  }

  void log(Severity sev, std::string_view fn, std::string_view tag, const Error& e, int64_t recv, int64_t sent) {
    if (fs_) fs_->Log(sev, fs_->SvcName(), fn, tag, e, {}, recv, sent, {LKV("path", hostPath_)});
  }

  TimePoint tstart_;
  std::string hostPath_;  // the host path, carried by the log events under "path"
  // The host descriptor, -1 once closed. Calls on other tasks read it as they go, so it is an atomic
  // number rather than a UniqueFd: the close takes it out whole and owns it from there.
  std::atomic<int> fd_;
  std::atomic<int64_t> offset_;
  std::shared_ptr<VirtualFS> fs_;
  std::atomic<int64_t> bRead_{0};
  std::atomic<int64_t> bWrit_{0};
  bool sync_ = false;
  std::unique_ptr<beneathRoot::parent> made_;
  std::mutex errMu_;
  Error writeErr_;  // the first failed write
  bool removeIfCut_ = false;
  std::unique_ptr<atomicAt> out_;
};

// The codes an open asks, from its flags, in order, without repeats.
std::vector<int> codesForFlags(int flags) {
  std::vector<int> codes;
  auto add = [&](int c) {
    if (std::find(codes.begin(), codes.end(), c) == codes.end()) codes.push_back(c);
  };
  if (flags & OpenCreate) add(FilePut);
  int access = flags & OpenAccessMask;
  if (access == OpenReadOnly) add(FileGet);
  if (access & OpenWriteOnly) add(FilePut);
  if (access & OpenReadWrite) {
    add(FileGet);
    add(FilePut);
  }
  return codes;
}

std::string randomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(rng()));
  return buf;
}

}  // namespace

std::vector<int> OpenFlagCodes(int flags) { return codesForFlags(flags); }

Result<FilePtr> localFS::Open(const Context&, const std::string& path, int64_t offset) {
  const char* fn = "Open";
  const LogKVs kv = {LKV("name", path)};
  Resolved r = resolvePath(path, false, {FileGet});
  if (r.err) {
    logEvent(SevError, fn, "resolvePath", r.err, {}, 0, 0, kv);
    return Unexpected(r.err);
  }
  if (r.info->IsDir()) {
    logEvent(SevError, fn, "info.IsDir", ErrNotFile, {}, 0, 0, kv);
    return Unexpected(ErrNotFile);
  }
  auto opened = beneath_.open(r.osPath, O_RDONLY);
  if (!opened) {
    logEvent(SevError, fn, TagOpen, opened.error(), {}, 0, 0, kv);
    return Unexpected(opened.error());
  }
  platform::UniqueFd fd = std::move(*opened);
  if (offset > 0 && ::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    Error e = SysError("seek", r.osPath, errno);
    fd.reset();
    logEvent(SevError, fn, "Seek", e, {}, 0, 0, kv);
    return Unexpected(e);
  }
  logEvent(SevDebug, fn, "opened", {}, {}, 0, 0, kv);
  return FilePtr(std::make_shared<localFile>(weak_from_this().lock(), r.osPath, fd.release(), offset > 0 ? offset : 0));
}

Result<FilePtr> localFS::OpenFile(const Context&, const std::string& path, int flags) {
  const char* fn = "OpenFile";
  const LogKVs kv = {LKV("name", path)};
  Resolved r = resolvePath(path, false, codesForFlags(flags));
  if (r.err && (!Is(r.err, ErrNotExist) || r.osPath.empty())) {
    logEvent(SevError, fn, "resolvePath", r.err, {}, 0, 0, kv);
    return Unexpected(r.err);
  }
  if (r.info && r.info->IsDir()) {
    logEvent(SevError, fn, "info.IsDir", ErrNotFile, {}, 0, 0, kv);
    return Unexpected(ErrNotFile);
  }
  auto file = openForFlags(r.osPath, flags);
  if (!file) {
    logEvent(SevError, fn, TagOpenFlags, file.error(), {}, 0, 0, kv);
    return Unexpected(file.error());
  }
  logEvent(SevDebug, fn, "opened", {}, {}, 0, 0, kv);
  return *file;
}

Result<FilePtr> localFS::openForFlags(const std::string& osPath, int flags) {
  const bool writes = (flags & OpenAccessMask) != OpenReadOnly;
  auto self = weak_from_this().lock();
  auto p = beneath_.parentOf(osPath, "open");
  if (!p) return Unexpected(p.error());
  struct stat old {};
  const bool exists = ::fstatat(p->dir.get(), p->name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return Unexpected(SysError("open", osPath, errno));
  // A write that truncates an existing file builds the new content under a temporary name and
  // renames it over the file at Close, so the file is never seen cut, not after a crash either. A
  // link at the name is written through in place (renaming over it would replace the link), as is
  // every other open. A new file is written under its own name: there is nothing old to keep.
  if (writes && (flags & OpenTruncate) && exists && !S_ISLNK(old.st_mode)) {
    // The flags are checked against the file as it stands: with create and exclusive it must not
    // exist, and it must open with the flags.
    if ((flags & OpenCreate) && (flags & OpenExclusive)) return Unexpected(SysError("open", osPath, EEXIST));
    if (S_ISDIR(old.st_mode)) return Unexpected(SysError("open", osPath, EISDIR));
    int probe = ::openat(p->dir.get(), p->name.c_str(),
                         (flags & ~(OpenTruncate | OpenCreate | OpenExclusive)) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (probe < 0) return Unexpected(SysError("open", osPath, errno));
    ::close(probe);
    auto out = std::make_unique<atomicAt>();
    if (Error e = out->Open(std::move(p->dir), p->name, osPath, old.st_mode & 07777)) return Unexpected(e);
    // A replaced file keeps its owner where this process may give it (running as root).
    if (::geteuid() == 0)
      IgnoreError(::fchown(out->fd(), old.st_uid, old.st_gid) == 0 ? Error{} : SysError("chown", osPath, errno),
                  "the new content is stored all the same, owned by the node");
    // The head's own access mode and flags (append, sync) on a descriptor of the temporary file.
    const int keep = flags & ~(OpenTruncate | OpenCreate | OpenExclusive | O_NOCTTY);
    int fd = ::open(("/proc/self/fd/" + std::to_string(out->fd())).c_str(), keep | O_CLOEXEC);
    if (fd < 0) fd = ::fcntl(out->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Unexpected(SysError("open", osPath, errno));
    auto file = std::make_shared<localFile>(self, osPath, fd, 0);
    file->replaceAtClose(std::move(out));
    return FilePtr(file);
  }
  auto opened = beneath_.open(osPath, flags, 0644);
  if (!opened) return Unexpected(opened.error());
  auto file = std::make_shared<localFile>(self, osPath, opened->release(), 0);
  if (writes) file->syncAtClose();
  // A file made here is in its folder on the disk before the Close that ends its write answers.
  if (!exists && (flags & OpenCreate)) file->madeIn(std::move(*p), writes && (flags & OpenTruncate));
  return FilePtr(file);
}

Error localFS::Truncate(const Context&, const std::string& path, int64_t size) {
  const char* fn = "Truncate";
  const LogKVs kv = {LKV("name", path)};
  Resolved r = resolvePath(path, false, {FileModify});
  if (r.err) {
    logEvent(SevError, fn, "resolvePath", r.err, {}, 0, 0, kv);
    return r.err;
  }
  if (r.info->IsDir()) {
    logEvent(SevError, fn, "info.IsDir", ErrNotFile, {}, 0, 0, kv);
    return ErrNotFile;
  }
  auto fd = beneath_.open(r.osPath, O_WRONLY, 0, "truncate");
  if (!fd || ::ftruncate(fd->get(), static_cast<off_t>(size)) != 0 || ::fdatasync(fd->get()) != 0) {
    Error e = fd ? SysError("truncate", r.osPath, errno) : fd.error();
    logEvent(SevError, fn, TagTruncate, e, {}, 0, 0, kv);
    return e;
  }
  logEvent(SevDebug, fn, "truncated", {}, {}, 0, 0, kv);
  return {};
}

namespace {

// One digest over a stream of bytes: an OpenSSL message digest or CRC-32 (IEEE, big-endian).
class digester {
 public:
  static Result<digester> make(const std::string& algo) {
    digester d;
    if (algo == "crc32") {
      d.useCRC_ = true;
      return d;
    }
    static const std::pair<const char*, const char*> names[] = {
        {"md5", "MD5"},       {"sha1", "SHA1"},         {"sha256", "SHA256"},     {"sha384", "SHA384"},
        {"sha512", "SHA512"}, {"sha3-256", "SHA3-256"}, {"sha3-384", "SHA3-384"}, {"sha3-512", "SHA3-512"},
    };
    for (auto [ours, theirs] : names) {
      if (algo == ours) {
        d.md_ = EVP_get_digestbyname(theirs);
        if (!d.md_) break;
        d.ctx_.reset(EVP_MD_CTX_new());
        if (!d.ctx_ || EVP_DigestInit_ex(d.ctx_.get(), d.md_, nullptr) != 1)
          return Unexpected(Error::New("digest init failed"));
        return d;
      }
    }
    return Unexpected(Errorf("unsupported hash type: %v", algo));
  }
  void update(const char* p, size_t n) {
    if (useCRC_) {
      crc_ = ::crc32_z(crc_, reinterpret_cast<const Bytef*>(p), n);
    } else {
      EVP_DigestUpdate(ctx_.get(), p, n);
    }
  }
  std::string hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (useCRC_) {
      out[0] = static_cast<unsigned char>(crc_ >> 24);
      out[1] = static_cast<unsigned char>(crc_ >> 16);
      out[2] = static_cast<unsigned char>(crc_ >> 8);
      out[3] = static_cast<unsigned char>(crc_);
      len = 4;
    } else {
      EVP_DigestFinal_ex(ctx_.get(), out, &len);
    }
    return HexEncode(std::string_view(reinterpret_cast<const char*>(out), len));
  }

 private:
  struct ctxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  bool useCRC_ = false;  // CRC-32 instead of a message digest
  uLong crc_ = 0;
  const EVP_MD* md_ = nullptr;
  std::unique_ptr<EVP_MD_CTX, ctxFree> ctx_;
};

// Digest of bytes [start, end) of a host file; end <= 0 is the end of the file, a file that ends
// before end gives ErrEOF.
Result<std::string> hashRange(const beneathRoot& at, const std::string& osPath, const std::string& algo, int64_t start,
                              int64_t end) {
  auto d = digester::make(algo);
  if (!d) return Unexpected(d.error());
  auto opened = at.open(osPath, O_RDONLY);
  if (!opened) return Unexpected(opened.error());
  platform::UniqueFd fd = std::move(*opened);
  // A negative start counts from the beginning of the file.
  if (start < 0) start = 0;
  std::vector<char> buf(1 << 20);
  Error err;
  int64_t pos = start;
  int64_t left = end > 0 ? end - start : -1;
  if (end > 0 && left <= 0) left = 0;
  while (left != 0) {
    size_t want = buf.size();
    if (left > 0 && static_cast<int64_t>(want) > left) want = static_cast<size_t>(left);
    ssize_t n = ::pread(fd.get(), buf.data(), want, static_cast<off_t>(pos));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = SysError("read", osPath, errno);
      break;
    }
    if (n == 0) {
      if (left > 0) err = ErrEOF;
      break;
    }
    d->update(buf.data(), static_cast<size_t>(n));
    pos += n;
    if (left > 0) left -= n;
  }
  fd.reset();
  if (err) return Unexpected(err);
  return d->hex();
}

}  // namespace

Result<std::string> localFS::Hash(const Context&, const std::string& path, const std::string& algorithm, int64_t start,
                                  int64_t end) {
  const char* fn = "Hash";
  Resolved r = resolvePath(path, false, {FileGet});
  if (r.err) {
    logEvent(SevError, fn, "resolvePath", r.err, {}, 0, 0, {LKV("name", path)});
    return Unexpected(r.err);
  }
  if (r.info->IsDir()) {
    logEvent(SevError, fn, "info.IsDir", ErrNotFile, {}, 0, 0, {LKV("name", path)});
    return Unexpected(ErrNotFile);
  }
  auto h = hashRange(beneath_, r.osPath, algorithm, start, end);
  if (!h) {
    logEvent(SevError, fn, "getHashForLocalFS", h.error(), {}, 0, 0, {LKV("name", path)});
    return h;
  }
  logEvent(SevDebug, fn, "hashed", {}, {}, 0, 0, {LKV("name", path), LKV("hashcode", *h)});
  return h;
}

Error localFS::ImportFile(const Context& ctx, const std::string& localPath, const std::string& path) {
  const char* fn = "ImportFile";
  const TimePoint start = Clock::now();
  auto st = hostStat(localPath, false);
  Error e = st ? ((*st)->IsDir() ? ErrNotFile : Error{}) : st.error();
  if (e) {
    logEvent(SevError, fn, TagStat, e, start, 0, 0, {LKV("localFilePath", localPath)});
    return e;
  }
  platform::UniqueFd fd(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    e = SysError("open", localPath, errno);
    logEvent(SevError, fn, TagOpen, e, start, 0, 0, {LKV("localFilePath", localPath)});
    return e;
  }
  logEvent(SevDebug, fn, "vfs.ImportFromReader", {}, start, 0, 0,
           {LKV("localFilePath", localPath), LKV("targetVfsFilePath", path)});
  platform::FdReader src(std::move(fd), localPath);
  return ImportFromReader(ctx, src, path);
}

Resolved localFS::importTarget(std::string_view fn, const std::string& path, const LogKVs& kv,
                               std::string_view pathTag) {
  Resolved r = resolvePath(path, false, {FilePut});
  if (r.err && (!Is(r.err, ErrNotExist) || r.osPath.empty())) {
    logEvent(SevError, fn, "resolvePath", r.err, {}, 0, 0, kv);
    return r;
  }
  r.err = {};
  if (r.info && r.info->IsDir()) {
    logEvent(SevError, fn, "destinfo.IsDir", ErrNotFile, {}, 0, 0, kv);
    return Resolved{{}, {}, ErrNotFile};
  }
  if (r.osPath.empty() || r.osPath == "/" || r.osPath == "." || r.osPath == "..") {
    logEvent(SevError, fn, pathTag, ErrNotFile, {}, 0, 0, kv);
    return Resolved{{}, {}, ErrNotFile};
  }
  if (Error e = beneath_.mkdirAll(hostDir(r.osPath), 0755); e) {
    logEvent(SevError, fn, TagMkdirAll, e, {}, 0, 0, kv);
    return Resolved{{}, {}, e};
  }
  return r;
}

Error localFS::ImportFromReader(const Context& ctx, Reader& source, const std::string& path) {
  const char* fn = "ImportFromReader";
  const LogKVs kv = {LKV("targetVfsFilePath", path)};
  Resolved r = importTarget(fn, path, kv, "path");
  if (r.err) return r.err;
  // The content goes to a hidden temporary name beside the target (".<name>.vorn-<hex>", which
  // listings leave out and the next start sweeps) and replaces it only once complete and synced,
  // so an import that fails or is cut part-way leaves an existing file as it was. A replaced file
  // keeps its permission bits; a new one gets 0666 less the umask, as before.
  // A link to a file (inside the root, as resolvePath checked) is written through: its target is
  // the file replaced, and the link stays.
  std::string dest = r.osPath;
  if (struct stat ls{}; ::lstat(r.osPath.c_str(), &ls) == 0 && S_ISLNK(ls.st_mode)) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(r.osPath.c_str(), nullptr), &std::free);
    if (real) dest = real.get();
  }
  CopyResult c;
  bool copied = false;
  Error e;
  auto p = beneath_.parentOf(dest, "open");
  struct stat old {};
  const bool replaces =
      p && ::fstatat(p->dir.get(), p->name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  atomicAt out;
  if (!p) {
    e = p.error();
  } else {
    e = out.Open(std::move(p->dir), p->name, dest, replaces ? old.st_mode & 07777 : 0666);
  }
  if (!e && replaces && ::fchmod(out.fd(), old.st_mode & 07777) != 0) e = SysError("chmod", r.osPath, errno);
  if (!e) {
    platform::FdWriter sink = platform::FdWriter::Borrow(out.fd(), r.osPath);
    c = CopyContents(ctx, sink, source);
    copied = !c.err;
    e = c.err ? c.err : out.Commit();
  }
  if (e) {
    out.Abandon();
    logEvent(SevError, fn, copied ? TagRename : (c.err ? TagCopy : TagCreate), e, {}, 0, 0, kv);
    return e;
  }
  logEvent(SevDebug, fn, "imported", {}, {}, 0, c.n, kv);
  return {};
}

Error localFS::ExportFile(const Context& ctx, const std::string& path, const std::string& localPath) {
  const char* fn = "ExportFile";
  const TimePoint start = Clock::now();
  std::string local = localPath;
  for (auto& ch : local) {
    if (ch == '\\') ch = '/';
  }
  const std::string dir = hostDir(local);
  if (Error e = hostMkdirAll(dir, 0755); e) {
    logEvent(SevError, fn, TagMkdirAll, e, start, 0, 0, {LKV("localDir", dir)});
    return e;
  }
  // The export goes to a temporary name in the same folder and replaces the local file only once
  // it is complete, so a failed export leaves an existing file untouched.
  const std::string tmp = dir + "/." + hostBase(local) + ".vorn-" + randomSuffix();
  platform::UniqueFd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) {
    Error e = SysError("open", tmp, errno);
    logEvent(SevError, fn, TagCreate, e, start, 0, 0, {LKV("localFilePath", localPath)});
    return e;
  }
  logEvent(SevDebug, fn, "vfs.ExportToWriter", {}, start, 0, 0,
           {LKV("vfsFilePath", path), LKV("localFilePath", localPath)});
  platform::FdWriter sink = platform::FdWriter::Borrow(fd.get(), tmp);
  Error e = ExportToWriter(ctx, path, sink);
  if (!e && ::fsync(fd.get()) != 0) e = SysError("sync", tmp, errno);
  if (int ce = fd.Close(); ce != 0 && !e) e = SysError("close", tmp, ce);
  if (!e && ::rename(tmp.c_str(), local.c_str()) != 0) {
    e = SysError("rename", tmp + " " + local, errno);
    logEvent(SevError, fn, TagRename, e, start, 0, 0, {LKV("localFilePath", localPath)});
  }
  if (e) ::unlink(tmp.c_str());
  return e;
}

Error localFS::ExportToWriter(const Context& ctx, const std::string& path, Writer& sink) {
  const char* fn = "ExportToWriter";
  const LogKVs kv = {LKV("vfsFilePath", path)};
  Resolved r = resolvePath(path, false, {FileGet});
  if (r.err) {
    logEvent(SevError, fn, "resolvePath", r.err, {}, 0, 0, kv);
    return r.err;
  }
  if (r.info->IsDir()) {
    logEvent(SevError, fn, "info.IsDir", ErrNotFile, {}, 0, 0, kv);
    return ErrNotFile;
  }
  auto opened = beneath_.open(r.osPath, O_RDONLY);
  if (!opened) {
    logEvent(SevError, fn, TagOpen, opened.error(), {}, 0, 0, kv);
    return opened.error();
  }
  platform::UniqueFd fd = std::move(*opened);
  platform::FdReader src = platform::FdReader::Borrow(fd.get(), r.osPath);
  CopyResult c = CopyContents(ctx, sink, src);
  fd.reset();
  if (c.err) {
    logEvent(SevError, fn, TagCopy, c.err, {}, 0, 0, kv);
    return c.err;
  }
  logEvent(SevDebug, fn, "exported", {}, {}, c.n, 0, kv);
  return {};
}

Error localFS::copyOrMove(const Context& ctx, const std::string& path, VirtualFS& target, const std::string& targetPath,
                          bool move) {
  CopyBetweenOptions o;
  o.function = move ? "MoveToVFS" : "CopyToVFS";
  o.move = move;
  return CopyBetweenVFS(ctx, *this, path, target, targetPath, o);
}

Error localFS::CopyToVFS(const Context& ctx, const std::string& path, VirtualFS& target,
                         const std::string& targetPath) {
  return copyOrMove(ctx, path, target, targetPath, false);
}

Error localFS::MoveToVFS(const Context& ctx, const std::string& path, VirtualFS& target,
                         const std::string& targetPath) {
  return copyOrMove(ctx, path, target, targetPath, true);
}

}  // namespace vorn::localfs
