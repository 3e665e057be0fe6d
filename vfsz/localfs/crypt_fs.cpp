// crypt_fs.cpp — the encrypted folder's back end, its open files and their background tasks.
#include "vfsz/localfs/crypt_fs.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "platform/file_io.h"
#include "platform/sys_error.h"
#include "vfsz/filepipe/file_pipe.h"
#include "vfsz/localfs/crypt_format.h"
#include "vfsz/localfs/dare.h"
#include "vfsz/localfs/host.h"
#include "vfsz/vfsz/helpers.h"
#include "vfsz/vfsz/perms.h"

namespace vorn::localfs {

using namespace vfsz;
using platform::SysError;

namespace {

// The size of the batches a file's task moves through its pipe.
constexpr size_t kTaskChunk = size_t{1} << 20;
// Positioned reads in order from this size on are decrypted straight from the stored file, at
// most this many pieces (of at least kInOrderMin) at once.
constexpr size_t kInOrderMin = size_t{1} << 20;
constexpr int64_t kInOrderThreads = 4;

// storedFile is the host file under an open file, shared by the file and its background task.
// Its lock is held across every host call, so Close never lands while the task reads or writes
// and a closed descriptor number (which the host may hand out again) is never used afterwards.
class storedFile final : public Reader, public Writer {
 public:
  storedFile(platform::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  ~storedFile() override { IgnoreError(close(), "a destructor has nobody to report to; the file's own close reports"); }

  // Read reads on from the descriptor's offset (ErrEOF at the end); pread reads at off.
  IOResult Read(std::span<char> buf) override {
    if (buf.empty()) return {0, {}};
    MutexLock lk(mu_);
    if (!fd_) return {0, closedError("read")};
    platform::FdReader in = platform::FdReader::Borrow(fd_.get(), path_);
    return in.Read(buf);
  }
  Result<size_t> pread(char* buf, size_t n, int64_t off) {
    MutexLock lk(mu_);
    if (!fd_) return Unexpected(closedError("read"));
    for (;;) {
      ssize_t k = ::pread(fd_.get(), buf, n, static_cast<off_t>(off));
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return Unexpected(SysError("read", path_, errno));
      return static_cast<size_t>(k);
    }
  }

  IOResult Write(std::string_view data) override {
    MutexLock lk(mu_);
    if (!fd_) return {0, closedError("write")};
    platform::FdWriter out = platform::FdWriter::Borrow(fd_.get(), path_);
    return out.Write(data);
  }

  // stat describes the stored file; once its task has closed it, by its path.
  Result<FileInfoPtr> stat() {
    MutexLock lk(mu_);
    struct stat st {};
    if (!fd_ ? ::stat(path_.c_str(), &st) != 0 : ::fstat(fd_.get(), &st) != 0) {
      return Unexpected(SysError("stat", path_, errno));
    }
    return FileInfoPtr(std::make_shared<hostFileInfo>(hostBase(path_), st));
  }

  // close closes the host file once; later calls do nothing.
  Error close() {
    MutexLock lk(mu_);
    if (int e = fd_.Close(); e != 0) return SysError("close", path_, e);
    return {};
  }

  const std::string& path() const { return path_; }

  // reopen gives a second handle on the same host file (its own descriptor, closed on its own).
  Result<std::shared_ptr<storedFile>> reopen() {
    MutexLock lk(mu_);
    if (!fd_) return Unexpected(closedError("dup"));
    platform::UniqueFd d(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!d) return Unexpected(SysError("dup", path_, errno));
    return std::make_shared<storedFile>(std::move(d), path_);
  }

 private:
  Error closedError(const char* op) const {
    return Error::Wrap(std::string(op) + " " + path_ + ": " + platform::ErrClosed.Message(), platform::ErrClosed);
  }

  Mutex mu_;  // also held across every host call on fd_
  platform::UniqueFd fd_ GUARDED_BY(mu_);
  std::string path_;
};

// writeBehind hands a task's batches to a sink on a thread of its own, so that making the next
// batch overlaps handing on the last one: the encryption task's sealed packages go to the stored
// file, the decryption task's plain bytes into the pipe. put (and Write) hands one batch over and
// returns once the batch before it is handed on: the task keeps each batch unchanged until its next
// hand-over has returned. A short write of the sink is ErrShortWrite.
class writeBehind final : public Writer {
 public:
  explicit writeBehind(Writer& sink) : sink_(sink) {
    thread_ = std::thread([this] { loop(); });
  }
  ~writeBehind() override {
    IgnoreError(finish(), "a destructor has nobody to report to; the file's own close reports");
  }
  writeBehind(const writeBehind&) = delete;
  writeBehind& operator=(const writeBehind&) = delete;

  // put fails with the first write failure; nothing is written after one.
  Error put(std::string_view data) {
    MutexLock lk(mu_);
    cv_.wait(lk.native(), [&]() REQUIRES(mu_) { return !pending_; });
    if (err_) return err_;
    job_ = data;
    pending_ = true;
    cv_.notify_all();
    return {};
  }
  IOResult Write(std::string_view data) override {
    if (Error e = put(data)) return {0, e};
    return {static_cast<int64_t>(data.size()), {}};
  }

  // handed is the count of bytes the sink took so far (read once finish has returned).
  [[nodiscard]] int64_t handed() const { return handed_; }

  // finish waits for the last batch, ends the thread and gives the first write failure.
  Error finish() {
    {
      MutexLock lk(mu_);
      cv_.wait(lk.native(), [&]() REQUIRES(mu_) { return !pending_; });
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return err_;
  }

 private:
  void loop() {
    MutexLock lk(mu_);
    for (;;) {
      cv_.wait(lk.native(), [&]() REQUIRES(mu_) { return pending_ || stop_; });
      if (!pending_) return;
      const std::string_view data = job_;
      lk.Unlock();
      Error e;
      if (!err_) {
        IOResult w = sink_.Write(data);
        handed_ += w.n;
        e = w.err ? w.err : (w.n != static_cast<int64_t>(data.size()) ? ErrShortWrite : Error());
      }
      lk.Lock();
      if (e && !err_) err_ = e;
      pending_ = false;
      cv_.notify_all();
    }
  }

  Writer& sink_;
  int64_t handed_ = 0;  // written by the thread only
  Mutex mu_;
  std::condition_variable cv_;
  std::string_view job_;
  bool pending_ = false;
  bool stop_ = false;
  Error err_;
  std::thread thread_;
};

// What a cut write ends with when its caller gave no cause.
const Error ErrWriteCut = Error::Sentinel("the write was cut short");

// How new content is written beside the file it replaces: under a hidden temporary name
// (".<name>.vorn-<random>") that replaces the file only once the content is complete and flushed.

class cryptFS;

// The open file of the encrypted folder. Exactly one of reader (opened with Open) and writer
// (opened with OpenFile) is present; the other side of the pipe belongs to the file's task.
class cryptFile final : public File {
 public:
  cryptFile(std::shared_ptr<VirtualFS> fs, std::string hostPath, std::shared_ptr<storedFile> fd,
            std::unique_ptr<filepipe::Reader> reader, std::unique_ptr<filepipe::Writer> writer, int64_t offset)
      : tstart_(Clock::now()),
        hostPath_(std::move(hostPath)),
        fd_(std::move(fd)),
        reader_(std::move(reader)),
        writer_(std::move(writer)),
        offset_(offset),
        fs_(std::move(fs)) {}

  // A file dropped without Close is not stored: a write counts only once it was closed.
  ~cryptFile() override {
    if (!closed_)
      IgnoreError(end(writer_ ? ErrWriteCut : Error{}),
                  "a file dropped without close is not stored; nobody is left to hear why");
    OPENSSL_cleanse(key_.data(), key_.size());
  }

  void start(std::thread t) { task_ = std::move(t); }

  // A file opened for writing is stored in out's temporary file beside its target (the stored
  // file's own path) and replaces the target only at a clean Close.
  void replaceAtClose(std::unique_ptr<atomicAt> out) { out_ = std::move(out); }

  // The pipe of a file opened for reading gives back what Read delivered; positions read again
  // are decrypted once more from the stored file, through a handle of the file's own.
  void keepForRereads(const DareKey& key, std::shared_ptr<storedFile> stored) {
    key_ = key;
    reread_ = std::move(stored);
  }

  IOResult Read(std::span<char> buf) override {
    if (!reader_) return {0, ErrUnableToReadEncrypted};
    IOResult r = reader_->Read(buf);
    bRead_ += r.n;
    readPos_ += r.n;
    if (r.err && !Is(r.err, ErrEOF)) log(SevError, "file.Read", "fail", r.err);
    return r;
  }

  IOResult ReadAt(std::span<char> buf, int64_t off) override {
    if (!reader_) return {0, ErrUnableToReadEncrypted};
    IOResult r;
    if (!inOrder(buf, off, &r)) {
      r = reader_->ReadAt(buf, off);
      if (Is(r.err, filepipe::ErrReleased)) r = reread(buf, off);
    }
    bRead_ += r.n;
    if (r.err && !Is(r.err, ErrEOF)) log(SevError, "file.ReadAt", "fail", r.err);
    return r;
  }

  IOResult Write(std::string_view data) override {
    if (!writer_) return {0, ErrUnableToWriteEncrypted};
    IOResult r = writer_->Write(data);
    bWrit_ += r.n;
    if (r.err) log(SevError, "file.Write", "fail", r.err);
    return r;
  }

  IOResult WriteAt(std::string_view data, int64_t off) override {
    if (!writer_) return {0, ErrUnableToWriteEncrypted};
    IOResult r = writer_->WriteAt(data, off);
    bWrit_ += r.n;
    if (r.err) log(SevError, "file.WriteAt", "fail", r.err);
    return r;
  }

  // A stream cannot move: only a seek to where it stands is answered (from the start to the
  // opening offset plus what Read delivered, or by 0 from the current position).
  Result<int64_t> Seek(int64_t off, int whence) override {
    if (reader_) {
      const int64_t current = offset_ + readPos_.load();
      if ((whence == 0 && off == current) || (whence == 1 && off == 0)) {
        log(SevDebug, "file.Seek", "ok", {});
        return current;
      }
    }
    log(SevError, "file.Seek", "fail", ErrOpNotSupported);
    return Unexpected(ErrOpNotSupported);
  }

  // The host's metadata of the stored file: its stored size, not the plain one. (The decryption
  // task closes the stored file when it is done; the file is then described by its path.)
  Result<FileInfoPtr> Stat() override {
    auto st = fd_->stat();
    if (!st) {
      log(SevError, "file.Stat", "fail", st.error());
      return st;
    }
    log(SevDebug, "file.Stat", "ok", {});
    return st;
  }

  Error Close() override { return end({}); }

  // A cut write is not stored: the encryption task ends with err and the target keeps its old
  // content (or stays absent).
  Error CloseWithError(Error err) override {
    Error got = end(err ? err : ErrWriteCut);
    return writer_ ? got : err;
  }

 private:
  // end closes the file once; cut (when set) ends the data with that failure instead of its end.
  Error end(const Error& cut) {
    MutexLock lk(closeMu_);
    if (!closed_) {
      closed_ = true;
      // Closing the read side ends a decryption task that is still running at its next write.
      // Closing a pipe end cannot fail.
      if (reader_) IgnoreError(reader_->Close(), "closing a pipe end cannot fail");
      if (writer_) {
        // The end of the data: the task finishes the stream, closes the stored file and the
        // pipe's read side, with its result.
        IgnoreError(writer_->CloseWithError(cut),
                    "closing a pipe end cannot fail; the task's result is read just below");
        Error taskErr = writer_->WaitForReader();
        if (taskErr && !Is(taskErr, ErrEOF)) result_ = taskErr;
        if (cut && !result_) result_ = cut;
      }
      IgnoreError(fd_->close(), "the stored file was read or is kept by the task's result; its close adds nothing");
      if (task_.joinable()) task_.join();
      if (out_) {
        // The content is flushed, renamed over the target and the folder flushed, so a stored
        // write survives a crash right after Close; anything else drops the temporary file.
        if (!result_) result_ = out_->Commit();
        out_.reset();
      }
    }
    if (reread_) IgnoreError(reread_->close(), "the copy read back was only read; its close has nothing to report");
    if (fs_) {
      fs_->Log(SevDebug, fs_->SvcName(), "file.Close", "closed", result_, tstart_, 0, 0,
               {LKV("path", hostPath_), LKV("bytesRead", bRead_.load()), LKV("bytesWritten", bWrit_.load())});
    }
    return result_;
  }

  void log(Severity sev, std::string_view fn, std::string_view tag, const Error& err) {
    if (fs_) fs_->Log(sev, fs_->SvcName(), fn, tag, err, TimePoint{}, 0, 0, {LKV("path", hostPath_)});
  }

  // reread decrypts buf.size() plain bytes at off (counted from the opening offset) from the
  // stored file, as the pipe's ReadAt would give them: fewer only with an error.
  IOResult reread(std::span<char> buf, int64_t off) {
    if (!reread_) return {0, filepipe::ErrReleased};
    auto stored = reread_;
    auto dec = NewDareDecryptorAt(
        key_, [stored](char* b, size_t n, int64_t o) { return stored->pread(b, n, o + kCryptHeaderSize); },
        offset_ + off);
    if (!dec) return {0, dec.error()};
    return ReadFill(**dec, buf);
  }

  // inOrder answers a large positioned read that takes up where the positioned reads before it
  // ended (the first at the opening offset) by decrypting its range from the stored file straight
  // into buf, in pieces of whole packages on up to kInOrderThreads threads, without the pipe and
  // its buffer file. It answers only where every package from the opening offset on has opened
  // and the stream's final package (version 2.0) marks its end, which is how the pipe's
  // sequential decryption answers too; anything else (a damaged or missing package, a stream
  // without final package, a read elsewhere, a closed file) is left to the pipe.
  //
  // A read may also start where one still running will end (a head keeps several in flight): it
  // decrypts its range at the same time, and answers once the read before it has answered, with
  // what that one found (its end of the stream, or its fall back to the pipe, which then takes
  // this read as well).
  bool inOrder(std::span<char> buf, int64_t off, IOResult* out) {
    if (off < 0 || buf.size() < kInOrderMin || !reread_) return false;
    uint64_t epoch = 0;
    {
      MutexLock lk(inOrderMu_);
      if (inOrderFinal_ && off >= inOrderEnd_) {
        *out = {0, ErrEOF};  // at or past the end the final package marked
        return true;
      }
      if (off != inOrderClaimed_) return false;
      inOrderClaimed_ = off + static_cast<int64_t>(buf.size());
      epoch = inOrderEpoch_;
    }
    const int64_t first = offset_ + off, n = static_cast<int64_t>(buf.size());
    const int64_t pkg = static_cast<int64_t>(kDarePayloadSize);
    const int64_t pieces = std::min<int64_t>(kInOrderThreads, n / static_cast<int64_t>(kInOrderMin));
    const int64_t step = ((n + pieces - 1) / pieces + pkg - 1) / pkg * pkg;
    struct Piece {
      int64_t got = 0;
      bool ok = false;     // every package of the piece opened
      bool final = false;  // ... and the stream ended in it, with its final package
    };
    // piece decrypts the stream bytes [a, b) into their place in buf, through a handle of its own
    // (the stored file's lock would make the pieces' reads wait for each other).
    auto piece = [&](int64_t a, int64_t b) -> Piece {
      Piece p;
      auto stored = reread_->reopen();
      if (!stored) return p;
      auto dec = NewDareDecryptorAt(
          key_, [s = *stored](char* d, size_t k, int64_t o) { return s->pread(d, k, o + kCryptHeaderSize); }, a);
      if (!dec) return p;
      char* dst = buf.data() + (a - first);
      const int64_t want = b - a;
      IOResult got = ReadFill(**dec, std::span<char>(dst, static_cast<size_t>(want)));
      p.got = got.n;
      if (got.err && !Is(got.err, ErrEOF)) return p;
      // The end of the stream: its final package opened and nothing of it is left.
      p.final = (*dec)->Final();
      if (p.final && p.got == want) {
        char more = 0;
        IOResult rest = (*dec)->Read(std::span<char>(&more, 1));
        p.final = rest.n == 0 && Is(rest.err, ErrEOF);
      }
      p.ok = p.got == want || p.final;
      return p;
    };
    std::vector<Piece> done(static_cast<size_t>(pieces));
    std::vector<std::thread> helpers;
    for (int64_t i = 1; i < pieces && i * step < n; ++i)
      helpers.emplace_back(
          [&, i] { done[static_cast<size_t>(i)] = piece(first + i * step, first + std::min(n, (i + 1) * step)); });
    done[0] = piece(first, first + std::min(n, step));
    for (auto& t : helpers) t.join();
    // The answer: whole pieces up to the one that holds the final package.
    int64_t total = 0;
    bool final = false, ok = true;
    for (size_t i = 0; i <= helpers.size() && !final && ok; ++i) {
      ok = done[i].ok;
      total += done[i].got;
      final = done[i].final;
    }
    // The read before this one answers first: what it found holds for this one too.
    MutexLock lk(inOrderMu_);
    inOrderMoved_.wait(lk.native(), [&]() REQUIRES(inOrderMu_) {
      return inOrderEnd_ == off || inOrderFinal_ || inOrderEpoch_ != epoch;
    });
    if (inOrderEpoch_ != epoch) return false;  // it fell back to the pipe, and so does this one
    if (inOrderFinal_ && off >= inOrderEnd_) {
      *out = {0, ErrEOF};
      return true;
    }
    if (!ok) {
      // The reads that follow this one go to the pipe as well; the next read here may try again.
      ++inOrderEpoch_;
      inOrderClaimed_ = inOrderEnd_;
      inOrderMoved_.notify_all();
      return false;
    }
    inOrderEnd_ = off + total;
    inOrderFinal_ = final;
    inOrderMoved_.notify_all();
    *out = {total, total < n ? ErrEOF : Error{}};
    return true;
  }

  TimePoint tstart_;
  std::string hostPath_;
  std::shared_ptr<storedFile> fd_;
  std::unique_ptr<filepipe::Reader> reader_;
  std::unique_ptr<filepipe::Writer> writer_;
  int64_t offset_ = 0;
  std::shared_ptr<VirtualFS> fs_;
  std::atomic<int64_t> bRead_{0};
  std::atomic<int64_t> bWrit_{0};
  std::atomic<int64_t> readPos_{0};  // bytes delivered by Read past the opening offset

  Mutex closeMu_;
  bool closed_ GUARDED_BY(closeMu_) = false;
  Error result_ GUARDED_BY(closeMu_);
  std::thread task_;
  DareKey key_{};                       // files opened for reading: for positions read again
  std::shared_ptr<storedFile> reread_;  // the same, its own handle on the stored file
  Mutex inOrderMu_;
  std::condition_variable inOrderMoved_;               // one of the four fields below changed
  int64_t inOrderEnd_ GUARDED_BY(inOrderMu_) = 0;      // where the positioned reads answered by inOrder ended
  bool inOrderFinal_ GUARDED_BY(inOrderMu_) = false;   // ... at the stream's final package
  int64_t inOrderClaimed_ GUARDED_BY(inOrderMu_) = 0;  // where those answered and those running will end
  uint64_t inOrderEpoch_ GUARDED_BY(inOrderMu_) = 0;   // counts the runs of reads that fell back to the pipe
  std::unique_ptr<atomicAt> out_;                      // files opened for writing: the content and its target
};

class cryptFS final : public localFS {
 public:
  explicit cryptFS(std::string passPhrase) : passPhrase_(std::move(passPhrase)) {}
  ~cryptFS() override { OPENSSL_cleanse(passPhrase_.data(), passPhrase_.size()); }

  Error init(const std::vector<Option>& opts) { return construct(opts); }

  bool SupportsAppend() override { return false; }
  bool SupportsCombine() override { return false; }

  Result<FileInfoPtr> Stat(const Context& ctx, const std::string& path) override {
    auto r = localFS::Stat(ctx, path);
    if (!r) return r;
    return wrapFileInfo(*r);
  }

  Result<FileInfoPtr> Lstat(const Context& ctx, const std::string& path) override {
    auto r = localFS::Lstat(ctx, path);
    if (!r) return r;
    return wrapFileInfo(*r);
  }

  Result<DirReaderPtr> ReadDir(const Context& ctx, const std::string& path) override {
    const TimePoint start = Clock::now();
    auto plainListing = localFS::ReadDir(ctx, path);
    if (!plainListing) return plainListing;
    std::vector<FileInfoPtr> entries = (*plainListing)->ListAll();
    for (auto& e : entries) e = wrapFileInfo(e);
    auto reader = std::make_shared<CachedDirReader>(weak_from_this().lock(), CryptDirReaderSvcName, std::move(entries));
    logEvent(SevDebug, "ReadDir", "created", {}, start, 0, 0, {LKV("name", path), LKV("count", reader->Count())});
    return DirReaderPtr(reader);
  }

  Error Truncate(const Context&, const std::string& path, int64_t) override {
    logEvent(SevError, "Truncate", "unsupported", ErrOpNotSupported, {}, 0, 0, {LKV("name", path)});
    return ErrOpNotSupported;
  }

  Result<FilePtr> Open(const Context&, const std::string& path, int64_t offset) override;
  Result<FilePtr> OpenFile(const Context&, const std::string& path, int flags) override;
  Error ImportFromReader(const Context& ctx, Reader& source, const std::string& path) override;
  Error ExportToWriter(const Context& ctx, const std::string& path, Writer& sink) override;

  Error CopyToVFS(const Context& ctx, const std::string& path, VirtualFS& target,
                  const std::string& targetPath) override {
    return copy(ctx, path, target, targetPath, false);
  }
  Error MoveToVFS(const Context& ctx, const std::string& path, VirtualFS& target,
                  const std::string& targetPath) override {
    return copy(ctx, path, target, targetPath, true);
  }

 private:
  Error copy(const Context& ctx, const std::string& path, VirtualFS& target, const std::string& targetPath, bool move) {
    CopyBetweenOptions o;
    o.function = "CopyToVFS";  // both directions log under one name
    o.move = move;
    return CopyBetweenVFS(ctx, *this, path, target, targetPath, o);
  }

  // openStored resolves a stored file for reading (asking FileGet) and opens it; each failing
  // step is logged under fn with its tag and returned.
  Result<std::shared_ptr<storedFile>> openStored(const char* fn, const std::string& path, const LogKVs& kv) {
    Resolved r = resolvePath(path, false, {FileGet});
    if (r.err) {
      logEvent(SevError, fn, "resolvePath", r.err, {}, 0, 0, kv);
      return Unexpected(r.err);
    }
    if (r.info->IsDir()) {
      logEvent(SevError, fn, "info.IsDir", ErrNotFile, {}, 0, 0, kv);
      return Unexpected(ErrNotFile);
    }
    auto raw = Beneath().open(r.osPath, O_RDONLY);
    if (!raw) {
      logEvent(SevError, fn, TagOpen, raw.error(), {}, 0, 0, kv);
      return Unexpected(raw.error());
    }
    return std::make_shared<storedFile>(std::move(*raw), r.osPath);
  }

  std::string passPhrase_;  // as configured; the key input of every file
};

Result<FilePtr> cryptFS::Open(const Context&, const std::string& path, int64_t offset) {
  const char* fn = "Open";
  const LogKVs kv = {LKV("name", path)};
  auto opened = openStored(fn, path, kv);
  if (!opened) return Unexpected(opened.error());
  auto fd = *opened;
  auto h = cryptHeader::read(*fd, ErrEOF);
  if (!h) {
    IgnoreError(fd->close(), "the header error is the one reported; the file was only read");
    logEvent(SevError, fn, "cryptHeader.read", h.error(), {}, 0, 0, kv);
    return Unexpected(h.error());
  }
  DareKey key = DeriveFileKey(passPhrase_, h->nonce);
  auto pipe = filepipe::New();
  if (!pipe) {
    IgnoreError(fd->close(), "the earlier error is the one reported; the file was only read");
    OPENSSL_cleanse(key.data(), key.size());
    logEvent(SevError, fn, "filepipe.New", pipe.error(), {}, 0, 0, kv);
    return Unexpected(pipe.error());
  }
  auto again = fd->reopen();
  if (!again) {
    IgnoreError(fd->close(), "the earlier error is the one reported; the file was only read");
    OPENSSL_cleanse(key.data(), key.size());
    logEvent(SevError, fn, "reopen", again.error(), {}, 0, 0, kv);
    return Unexpected(again.error());
  }
  auto self = std::static_pointer_cast<cryptFS>(shared_from_this());
  pipe->reader->ReleaseConsumed();
  auto file = std::make_shared<cryptFile>(self, fd->path(), fd, std::move(pipe->reader), nullptr, offset);
  file->keepForRereads(key, *again);
  // The decryption task: the plain content from the offset on, 64 KiB at a time, into the pipe.
  file->start(std::thread([self, fd, key, offset, path, w = std::move(pipe->writer)]() mutable {
    int64_t sent = 0;
    Error err;
    auto dec = NewDareDecryptorAt(
        key, [&fd](char* b, size_t n, int64_t off) { return fd->pread(b, n, off + kCryptHeaderSize); }, offset);
    OPENSSL_cleanse(key.data(), key.size());
    if (!dec) {
      err = dec.error();
    } else {
      // Packages are handed on in batches of up to 1 MiB: fewer hand-overs between the tasks.
      // The pipe takes each batch on a thread of its own while the next one is decrypted, into
      // the other of two buffers.
      writeBehind pipe(*w);
      std::string bufs[2] = {std::string(kTaskChunk, '\0'), std::string(kTaskChunk, '\0')};
      bool end = false;
      for (int cur = 0; !end && !err; cur ^= 1) {
        std::string& buf = bufs[cur];
        IOResult got = ReadFill(**dec, buf);
        if (Is(got.err, ErrEOF)) {
          end = true;
        } else if (got.err) {
          err = got.err;  // what was decrypted before the failure still goes out first
        }
        if (got.n == 0) break;
        if (Error e = pipe.put(std::string_view(buf.data(), static_cast<size_t>(got.n)))) err = e;
      }
      // A failure of the pipe comes before a decryption failure found after it.
      if (Error e = pipe.finish()) err = e;
      sent = pipe.handed();
    }
    // The pipe hands err to the reader; closing a pipe end cannot fail itself.
    IgnoreError(w->CloseWithError(err), "closing a pipe end cannot fail; it hands err to the reader");
    IgnoreError(fd->close(), "the stored file was only read; its close has nothing to report");
    self->logEvent(SevDebug, "Decrypt", "done", err, {}, 0, offset != 0 ? sent : 0, {LKV("name", path)});
  }));
  OPENSSL_cleanse(key.data(), key.size());
  logEvent(SevDebug, fn, "opened", {}, {}, 0, 0, kv);
  return FilePtr(file);
}

Result<FilePtr> cryptFS::OpenFile(const Context&, const std::string& path, int flags) {
  const char* fn = "OpenFile";
  const LogKVs kv = {LKV("name", path)};
  // Files are written whole: without truncation the open would append to or rewrite part of a
  // stored stream. A read-only open (which would truncate the file and then fail) is refused too.
  if ((flags & OpenTruncate) == 0 || (flags & OpenAccessMask) == OpenReadOnly) {
    logEvent(SevError, fn, "O_TRUNC.check", ErrAppendNotSupported, {}, 0, 0, kv);
    return Unexpected(ErrAppendNotSupported);
  }
  Resolved r = resolvePath(path, false, OpenFlagCodes(flags));
  if (r.err && (!Is(r.err, ErrNotExist) || r.osPath.empty())) {
    logEvent(SevError, fn, "resolvePath", r.err, {}, 0, 0, kv);
    return Unexpected(r.err);
  }
  if (r.info && r.info->IsDir()) {
    logEvent(SevError, fn, "info.IsDir", ErrNotFile, {}, 0, 0, kv);
    return Unexpected(ErrNotFile);
  }
  cryptHeader h;
  h.nonce = NewCryptNonce();
  DareKey key = DeriveFileKey(passPhrase_, h.nonce);
  auto pipe = filepipe::New();
  if (!pipe) {
    OPENSSL_cleanse(key.data(), key.size());
    logEvent(SevError, fn, "filepipe.New", pipe.error(), {}, 0, 0, kv);
    return Unexpected(pipe.error());
  }
  // The new content is stored under a temporary name beside the file and replaces it at a clean
  // Close, so a write that is cut or fails leaves the old file (or none) in place. The flags are
  // checked against the file as it stands: without the create flag it must exist, with create and
  // exclusive it must not, and an existing file must be open for writing.
  // Every name is looked up inside the root, through a descriptor of the file's folder.
  Error refused;
  struct stat old {};
  auto parent = Beneath().parentOf(r.osPath, "open");
  if (!parent) refused = parent.error();
  bool exists = false;
  if (!refused) {
    // A link at the name (inside the root) is followed: what it points to is the stored file.
    exists = ::fstatat(parent->dir.get(), parent->name.c_str(), &old, 0) == 0;
    if (!exists && errno != ENOENT) refused = SysError("open", r.osPath, errno);
  }
  if (refused) {
  } else if (exists) {
    auto probe = Beneath().open(r.osPath, flags & ~OpenTruncate, 0644);
    if (!probe) refused = probe.error();
  } else if ((flags & OpenCreate) == 0) {
    refused = SysError("open", r.osPath, ENOENT);
  }
  // The encryption task writes through a descriptor of its own on the temporary file and closes
  // it when the stream is done; the file's own descriptor stays with out for the commit.
  auto out = std::make_unique<atomicAt>();
  platform::UniqueFd raw;
  if (!refused)
    refused = out->Open(std::move(parent->dir), parent->name, r.osPath, exists ? old.st_mode & 07777 : 0644);
  if (!refused) {
    raw.reset(::fcntl(out->fd(), F_DUPFD_CLOEXEC, 0));
    if (!raw) refused = SysError("open", r.osPath, errno);
  }
  if (refused) {
    OPENSSL_cleanse(key.data(), key.size());
    logEvent(SevError, fn, TagOpenFlags, refused, {}, 0, 0, kv);
    return Unexpected(refused);
  }
  auto fd = std::make_shared<storedFile>(std::move(raw), out->tempPath());
  if (Error e = h.write(*fd)) {
    IgnoreError(fd->close(), "out removes the temporary file as it goes");
    OPENSSL_cleanse(key.data(), key.size());
    logEvent(SevError, fn, "cryptHeader.write", e, {}, 0, 0, kv);
    return Unexpected(e);
  }
  auto self = std::static_pointer_cast<cryptFS>(shared_from_this());
  auto file = std::make_shared<cryptFile>(self, r.osPath, fd, nullptr, std::move(pipe->writer), 0);
  file->replaceAtClose(std::move(out));
  // The encryption task: everything the caller writes, as a DARE 2.0 stream after the header.
  // The task reads each byte once: the pipe gives back what it consumed, so the buffer file
  // holds only what the task has not encrypted yet.
  pipe->reader->ReleaseConsumed();
  file->start(std::thread([self, fd, key, path, rd = std::move(pipe->reader)]() mutable {
    int64_t body = 0;
    writeBehind disk(*fd);
    Error err =
        DareEncryptStream(key, DefaultDareSuite(), *rd, disk, nullptr, &body, [&disk] { return disk.finish(); });
    OPENSSL_cleanse(key.data(), key.size());
    if (Error c = fd->close(); c && !err) err = c;
    // The pipe hands err to the writer; closing a pipe end cannot fail itself.
    IgnoreError(rd->CloseWithError(err), "closing a pipe end cannot fail; it hands err to the writer");
    self->logEvent(SevDebug, "Encrypt", "done", err, {}, 0, body, {LKV("name", path)});
  }));
  OPENSSL_cleanse(key.data(), key.size());
  logEvent(SevDebug, fn, "opened", {}, {}, 0, 0, kv);
  return FilePtr(file);
}

Error cryptFS::ImportFromReader(const Context& ctx, Reader& source, const std::string& path) {
  const char* fn = "ImportFromReader";
  const LogKVs kv = {LKV("targetVfsFilePath", path)};
  Resolved r = importTarget(fn, path, kv, "path.check");
  if (r.err) return r.err;
  // The new content goes to a temporary name beside the file and replaces it only when the whole
  // source is stored, so a failing source never leaves a cut or emptied file behind.
  atomicAt out;
  auto parent = Beneath().parentOf(r.osPath, "open");
  Error opened = parent ? out.Open(std::move(parent->dir), parent->name, r.osPath, 0666) : parent.error();
  if (opened) {
    logEvent(SevError, fn, TagCreate, opened, {}, 0, 0, kv);
    return opened;
  }
  int64_t body = 0;
  platform::FdWriter sink = platform::FdWriter::Borrow(out.fd(), r.osPath);
  // The cipher stream reads the source chunk by chunk; an ended ctx fails the next read.
  ContextReader checked(ctx, source);
  Error e = EncryptStoredFile(passPhrase_, DefaultDareSuite(), checked, sink, &body);
  if (!e) e = out.Commit();
  if (e) {
    out.Abandon();
    logEvent(SevError, fn, "encrypt", e, {}, 0, body, kv);
    return e;
  }
  logEvent(SevDebug, fn, "imported", {}, {}, 0, body, kv);
  return {};
}

Error cryptFS::ExportToWriter(const Context& ctx, const std::string& path, Writer& sink) {
  const char* fn = "ExportToWriter";
  const LogKVs kv = {LKV("vfsFilePath", path)};
  auto opened = openStored(fn, path, kv);
  if (!opened) return opened.error();
  std::shared_ptr<storedFile> fd = *opened;
  auto h = cryptHeader::read(*fd, ErrEOF);
  if (!h) return h.error();
  DareKey key = DeriveFileKey(passPhrase_, h->nonce);
  int64_t plain = 0;
  // The cipher stream writes the plain text package by package; an ended ctx fails the next write.
  ContextWriter checked(ctx, sink);
  Error e = DareDecryptStream(key, *fd, checked, &plain);
  OPENSSL_cleanse(key.data(), key.size());
  if (e) {
    logEvent(SevError, fn, "decrypt", e, {}, plain, 0, kv);
    return e;
  }
  logEvent(SevDebug, fn, "exported", {}, {}, plain, 0, kv);
  return {};
}

}  // namespace

FileInfoPtr wrapFileInfo(const FileInfoPtr& info) {
  if (!info) return info;
  const int64_t size = info->IsDir() ? info->Size() : PlainSize(info->Size());
  return NewFileInfo(info->Name(), info->IsDir(), size, info->ModTime());
}

Result<VirtualFSPtr> NewCryptFS(std::string passPhrase, std::vector<Option> opts) {
  opts.push_back(WithName(CryptFSName));  // after the caller's: the name is always this one
  auto fs = std::make_shared<cryptFS>(std::move(passPhrase));
  if (Error e = fs->init(opts)) return Unexpected(e);
  return VirtualFSPtr(fs);
}

}  // namespace vorn::localfs
