// file_pipe.cpp — the temporary-file pipe: written ranges, flow control and the buffer file.
#include "vfsz/filepipe/file_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/format.h"
#include "platform/file_io.h"
#include "platform/sys_error.h"

namespace vorn::filepipe {

namespace {
const Error ErrWriterDropped = Error::Sentinel("the write side of the pipe was dropped without closing");
const Error ErrReaderDropped = Error::Sentinel("the read side of the pipe was dropped without closing");

Error errnoError(const char* op, int e) { return platform::SysError(op, "pipe buffer file", e); }
using vfsz::ErrEOF;

// The largest write a releasing reader's pipe keeps in memory for the reader.
constexpr size_t kStageMax = size_t{4} << 20;
}  // namespace

// State is shared by the two sides. mu guards every field; the buffer file is read and written
// outside the lock, counted by ioActive so that closing the file waits for calls in progress.
struct State {
  std::mutex mu;
  std::condition_variable cv;  // any change of written ranges, asked end or closed flags

  platform::UniqueFd fd;
  int ioActive = 0;                    // reads and writes of fd in progress outside the lock
  std::map<int64_t, int64_t> written;  // start → end of every written range, merged and disjoint
  int64_t askedEnd = 0;                // furthest offset + length that any read has asked for
  int64_t lead = 0;                    // how far past askedEnd the written bytes may reach (AllowLead)
  bool release = false;                // the reader gives back what Read delivered
  int64_t releasedEnd = 0;             // a releasing reader's position: bytes below it are gone
  int64_t punchedEnd = 0;              // the buffer file's space below this (whole pages) was given back

  // A releasing Read that waits at its position with nothing there: a write at that position
  // copies into its buffer directly, and those bytes never touch the buffer file.
  struct Handoff {
    int64_t off;
    char* buf;
    int64_t want;
    int64_t got = 0;
  };
  Handoff* waiting = nullptr;

  // A releasing reader's pipe keeps the one sequential write ahead of the reader (up to
  // kStageMax bytes) in memory instead of the buffer file: the reader takes it from here.
  std::string stage;
  int64_t stageOff = 0;  // stream offset of stage[stagePos]
  size_t stagePos = 0;   // bytes of stage already read
  bool staged = false;

  int64_t stageEnd() const { return stageOff + static_cast<int64_t>(stage.size() - stagePos); }

  // flushStageLocked writes what is staged into the buffer file (for calls that read or write
  // around it); the lock stays held, as this is rare.
  Error flushStageLocked() {
    if (!staged) return {};
    staged = false;
    size_t done = stagePos;
    while (done < stage.size()) {
      ssize_t put = ::pwrite(fd.get(), stage.data() + done, stage.size() - done,
                             stageOff + static_cast<int64_t>(done - stagePos));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return platform::SysError("write", "pipe buffer file", put < 0 ? errno : EIO);
      done += static_cast<size_t>(put);
    }
    return {};
  }

  bool readerClosed = false;
  Error readerErr;
  bool writerClosed = false;
  Error writerErr;

  // End of the written bytes that start at 0: what the flow control compares.
  int64_t contiguousEnd() const {
    auto it = written.find(0);
    return it == written.end() ? 0 : it->second;
  }

  // End of the written run that covers off, or off when off is not written.
  int64_t coveredEnd(int64_t off) const {
    auto it = written.upper_bound(off);
    if (it == written.begin()) return off;
    --it;
    return it->second > off ? it->second : off;
  }

  void addRange(int64_t start, int64_t end) {
    if (end <= start) return;
    auto it = written.upper_bound(start);
    if (it != written.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= start) {
        start = prev->first;
        end = std::max(end, prev->second);
        it = written.erase(prev);
      }
    }
    while (it != written.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = written.erase(it);
    }
    written.emplace(start, end);
  }

  // releaseFile closes the buffer file once no call uses it any more (the read side is closed).
  void releaseFileLocked() {
    if (readerClosed && ioActive == 0) fd.reset();
  }

  // The error of a read that ends at off because the write side closed: its own error, ErrEOF at
  // the end of the data, or ErrMissingRange when written bytes follow a gap at off.
  Error endError(int64_t off) const {
    if (writerErr) return writerErr;
    return written.upper_bound(off) != written.end() ? ErrMissingRange : ErrEOF;
  }

  void endIO() {
    std::scoped_lock lk(mu);
    --ioActive;
    releaseFileLocked();
  }
};

Result<Pipe> New(const std::string& dir) {
  std::string folder = dir;
  if (folder.empty()) {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    folder = ec ? std::string("/tmp") : tmp.string();
  }
  std::string name = folder + "/vorn-pipe-XXXXXX";
  platform::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return Unexpected(errnoError("create", errno));
  // Unlinked at once: the file cannot outlive the pipe, not even when the process dies.
  ::unlink(name.c_str());
  auto s = std::make_shared<State>();
  s->fd = std::move(fd);
  Pipe p;
  p.reader = std::make_unique<Reader>(s);
  p.writer = std::make_unique<Writer>(s);
  return p;
}

// ---- read side ----

// Closing cannot fail, and a destructor has no caller to tell.
Reader::~Reader() {
  IgnoreError(CloseWithError(ErrReaderDropped), "closing a pipe end cannot fail; the other end hears the drop");
}

void Reader::ReleaseConsumed() {
  std::scoped_lock lk(s_->mu);
  s_->release = true;
  s_->releasedEnd = std::max(s_->releasedEnd, pos_);
}

IOResult Reader::Read(std::span<char> buf) {
  State& s = *s_;
  int64_t off = pos_;
  int64_t want = static_cast<int64_t>(buf.size());
  int64_t avail = 0;
  int fd = -1;
  bool release = false;
  {
    std::unique_lock lk(s.mu);
    if (s.readerClosed) return {0, ErrClosedPipe};
    if (want == 0) return {0, {}};
    if (off + want > s.askedEnd) {
      s.askedEnd = off + want;
      s.cv.notify_all();
    }
    release = s.release;
    State::Handoff h{off, buf.data(), want};
    if (release && !s.writerClosed && s.coveredEnd(off) == off) s.waiting = &h;
    s.cv.wait(lk, [&] { return s.readerClosed || s.writerClosed || h.got > 0 || s.coveredEnd(off) > off; });
    if (s.waiting == &h) s.waiting = nullptr;
    if (h.got > 0) {
      // The writer copied straight into buf (and moved the released end past it).
      pos_ += h.got;
      return {h.got, {}};
    }
    if (s.readerClosed) return {0, ErrClosedPipe};
    if (s.staged && s.stageOff == off) {
      const int64_t k = std::min<int64_t>(want, s.stageEnd() - off);
      std::memcpy(buf.data(), s.stage.data() + s.stagePos, static_cast<size_t>(k));
      s.stagePos += static_cast<size_t>(k);
      s.stageOff += k;
      if (s.stagePos == s.stage.size()) s.staged = false;
      s.releasedEnd = off + k;
      pos_ += k;
      s.cv.notify_all();
      return {k, {}};
    }
    avail = std::min(want, s.coveredEnd(off) - off);
    if (s.staged && s.stageOff > off) avail = std::min(avail, s.stageOff - off);
    if (avail == 0) return {0, s.endError(off)};
    fd = s.fd.get();
    ++s.ioActive;
  }
  ssize_t got = ::pread(fd, buf.data(), static_cast<size_t>(avail), off);
  int e = errno;
  if (got > 0 && release) {
    std::unique_lock lk(s.mu);
    s.releasedEnd = std::max(s.releasedEnd, off + got);
    // Whole pages before the new position go back to the file system (the size is kept).
    const int64_t upTo = (off + got) & ~int64_t{4095};
    const int64_t from = s.punchedEnd;
    if (upTo > from) {
      s.punchedEnd = upTo;
      lk.unlock();
      (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, upTo - from);
    }
  }
  s.endIO();
  if (got < 0) return {0, errnoError("read", e)};
  pos_ += got;
  return {static_cast<int64_t>(got), {}};
}

IOResult Reader::ReadAt(std::span<char> buf, int64_t off) {
  if (off < 0) return {0, ErrNegativeOffset};
  State& s = *s_;
  int64_t want = static_cast<int64_t>(buf.size());
  int64_t avail = 0;
  Error tail;
  int fd = -1;
  {
    std::unique_lock lk(s.mu);
    if (s.readerClosed) return {0, ErrClosedPipe};
    if (off < s.releasedEnd) return {0, ErrReleased};
    if (want == 0) return {0, {}};
    if (off + want > s.askedEnd) {
      s.askedEnd = off + want;
      s.cv.notify_all();
    }
    s.cv.wait(lk, [&] { return s.readerClosed || s.writerClosed || s.coveredEnd(off) >= off + want; });
    if (s.readerClosed) return {0, ErrClosedPipe};
    // The write this read waited for may have been staged in memory: the buffer file must hold
    // it before the file is read.
    if (Error err = s.flushStageLocked()) return {0, err};
    avail = std::min(want, s.coveredEnd(off) - off);
    if (avail < want) tail = s.endError(off + avail);
    if (avail == 0) return {0, tail};
    fd = s.fd.get();
    ++s.ioActive;
  }
  size_t done = 0;
  while (done < static_cast<size_t>(avail)) {
    ssize_t got = ::pread(fd, buf.data() + done, static_cast<size_t>(avail) - done, off + static_cast<int64_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      int e = got < 0 ? errno : EIO;
      s.endIO();
      return {static_cast<int64_t>(done), errnoError("read", e)};
    }
    done += static_cast<size_t>(got);
  }
  s.endIO();
  return {static_cast<int64_t>(done), tail};
}

Error Reader::CloseWithError(Error err) {
  State& s = *s_;
  std::scoped_lock lk(s.mu);
  if (s.readerClosed) return {};
  s.readerClosed = true;
  s.readerErr = std::move(err);
  s.written.clear();
  s.staged = false;
  std::string().swap(s.stage);
  s.releaseFileLocked();
  s.cv.notify_all();
  return {};
}

// ---- write side ----

// Closing cannot fail, and a destructor has no caller to tell.
Writer::~Writer() {
  IgnoreError(CloseWithError(ErrWriterDropped), "closing a pipe end cannot fail; the other end hears the drop");
}

IOResult Writer::Write(std::string_view data) {
  IOResult r = WriteAt(data, pos_);
  pos_ += r.n;
  return r;
}

IOResult Writer::WriteAt(std::string_view data, int64_t off) {
  if (off < 0) return {0, ErrNegativeOffset};
  State& s = *s_;
  int fd = -1;
  int64_t skipped = 0;  // bytes taken without touching the buffer file
  {
    std::unique_lock lk(s.mu);
    // Flow control: hold the write while the reader has not asked for what is written already.
    s.cv.wait(lk, [&] { return s.readerClosed || s.writerClosed || s.contiguousEnd() <= s.askedEnd + s.lead; });
    if (s.writerClosed) return {0, ErrClosedPipe};
    if (s.readerClosed) return {0, s.readerErr ? s.readerErr : ErrEOF};
    if (data.empty()) return {0, {}};
    if (s.release) {
      // Bytes below a releasing reader's position can never be read again: not kept.
      if (off < s.releasedEnd) {
        const int64_t skip = std::min<int64_t>(s.releasedEnd - off, static_cast<int64_t>(data.size()));
        data.remove_prefix(static_cast<size_t>(skip));
        off += skip;
        skipped = skip;
      }
      // A Read waiting at exactly this position takes the bytes straight from data.
      if (State::Handoff* h = s.waiting; h && h->off == off && !data.empty()) {
        const int64_t k = std::min<int64_t>(h->want, static_cast<int64_t>(data.size()));
        std::memcpy(h->buf, data.data(), static_cast<size_t>(k));
        h->got = k;
        s.waiting = nullptr;
        s.addRange(off, off + k);
        s.releasedEnd = off + k;
        data.remove_prefix(static_cast<size_t>(k));
        off += k;
        skipped += k;
        s.cv.notify_all();
      }
      if (data.empty()) return {skipped, {}};
      const int64_t end = off + static_cast<int64_t>(data.size());
      if (s.staged && off < s.stageEnd() && end > s.stageOff) {
        // Rewriting staged bytes: they go to the buffer file first, then this write over them.
        if (Error e = s.flushStageLocked()) return {skipped, e};
      }
      if (!s.staged && off == s.contiguousEnd() && data.size() <= kStageMax &&
          s.written.upper_bound(off) == s.written.end()) {
        // The sequential write ahead of the reader: kept in memory until the reader takes it.
        s.stage.assign(data.data(), data.size());
        s.stageOff = off;
        s.stagePos = 0;
        s.staged = true;
        s.addRange(off, end);
        s.cv.notify_all();
        return {skipped + static_cast<int64_t>(data.size()), {}};
      }
    }
    fd = s.fd.get();
    ++s.ioActive;
  }
  size_t done = 0;
  Error err;
  while (done < data.size()) {
    ssize_t put = ::pwrite(fd, data.data() + done, data.size() - done, off + static_cast<int64_t>(done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      err = errnoError("write", put < 0 ? errno : EIO);
      break;
    }
    done += static_cast<size_t>(put);
  }
  {
    std::scoped_lock lk(s.mu);
    --s.ioActive;
    if (!s.readerClosed) s.addRange(off, off + static_cast<int64_t>(done));
    s.releaseFileLocked();
    s.cv.notify_all();
  }
  return {skipped + static_cast<int64_t>(done), err};
}

void Writer::AllowLead(int64_t bytes) {
  std::scoped_lock lk(s_->mu);
  s_->lead = std::max<int64_t>(bytes, 0);
  s_->cv.notify_all();
}

Error Writer::CloseWithError(Error err) {
  State& s = *s_;
  std::scoped_lock lk(s.mu);
  if (s.writerClosed) return {};
  s.writerClosed = true;
  s.writerErr = std::move(err);
  s.cv.notify_all();
  return {};
}

Error Writer::WaitForReader() {
  State& s = *s_;
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return s.readerClosed; });
  return s.readerErr;
}

}  // namespace vorn::filepipe
