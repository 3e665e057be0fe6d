// file_pipe.h — a pipe whose buffer is a temporary file, with random access on both sides.
//
// The streaming files of the encrypted folder and of the object-store back ends put a background
// task on one side of such a pipe and the caller on the other. Every byte that passes through is
// kept in the buffer file until the read side is closed, so the reader may read again at any
// offset already written and a transfer of any size never sits in memory.
//
// Flow control: a write waits while the contiguous written end lies beyond the furthest position
// that any read has asked for (offset + length of the asked range), so the writer runs at most one
// write ahead of the reader; a writer may allow itself a lead of a few ranges beyond that. Reads wait until the asked
// bytes are written or the write side is closed. Writes may come out of order (WriteAt); the readable range grows over
// contiguous bytes.
//
// The buffer file is made in the system's temporary folder and unlinked at once, so it never
// outlives the process; its space is released when the read side is closed (or both sides are
// dropped). One reader task and one writer task may use the pipe at the same time; each side is
// also safe to close from another task while a call of that side waits.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/result.h"
#include "vfsz/vfsz/vfs.h"

namespace vorn::filepipe {

using vfsz::IOResult;
// The end of the data (reads past the last byte of a write side closed without error) is vfsz::ErrEOF.
// A call on a side that has been closed already.
inline const Error ErrClosedPipe = Error::Sentinel("read/write on closed pipe");
// A read that reaches a range the writer skipped: the write side closed with bytes missing
// before later ones (out-of-order writes that never filled the gap).
inline const Error ErrMissingRange = Error::Sentinel("the write side of the pipe closed with a range never written");
// A positioned read of bytes that a reader which releases what it consumed has passed already.
inline const Error ErrReleased = Error::Sentinel("the pipe has released this range after reading it");
// A positioned call with an offset below 0.
inline const Error ErrNegativeOffset = Error::Sentinel("negative offset");

struct State;

// The read side. Read and ReadAt block; Close may be called from another task.
class Reader final : public vfsz::Reader {
 public:
  explicit Reader(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~Reader() override;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Read reads from the reader's own position and advances it. It waits until at least one byte
  // at that position is written, then returns what is contiguous there (up to buf.size()); past
  // the last byte of a closed write side it returns the write side's error, or vfsz::ErrEOF.
  IOResult Read(std::span<char> buf) override;
  // ReadAt reads at an offset without moving the position; it waits until the whole range is
  // written. Fewer bytes than asked come only with an error (the write side's, or vfsz::ErrEOF).
  IOResult ReadAt(std::span<char> buf, int64_t off);
  // ReleaseConsumed makes the pipe give back what Read delivered, so the buffer holds only what
  // is not read yet; while such a Read waits, a write at its position is copied straight into
  // its buffer without touching the buffer file. For a reader that never reads a position twice
  // (a task streaming the data on); ReadAt below the reader's position then fails with ErrReleased.
  void ReleaseConsumed();
  // Close ends the read side: later writes fail with vfsz::ErrEOF, waiting writes wake, and the buffer
  // file is released. A second close does nothing.
  Error Close() { return CloseWithError({}); }
  // CloseWithError ends the read side; later writes fail with err (vfsz::ErrEOF when err is empty), and
  // WaitForReader of the write side returns err.
  Error CloseWithError(Error err);

 private:
  std::shared_ptr<State> s_;
  int64_t pos_ = 0;  // position of Read; used by the reader task only
};

// The write side. Write and WriteAt block under flow control; Close may be called from another task.
class Writer final : public vfsz::Writer {
 public:
  explicit Writer(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~Writer() override;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Write writes at the writer's own position and advances it.
  IOResult Write(std::string_view data) override;
  // WriteAt writes at an offset without moving the position; ranges may come in any order.
  IOResult WriteAt(std::string_view data, int64_t off);
  // AllowLead lets the contiguous written end run up to bytes past what the reader has asked for
  // (0, the default: one write ahead), so that writers fetching ranges side by side go on while
  // the reader takes the bytes before theirs. The bytes ahead wait in the buffer file.
  void AllowLead(int64_t bytes);
  // Close marks the end of the data: reads past the written bytes report vfsz::ErrEOF. It does not wait
  // for the reader (see WaitForReader). A second close does nothing.
  Error Close() { return CloseWithError({}); }
  // CloseWithError marks the end of the data with a failure that reads past the written bytes report.
  Error CloseWithError(Error err);
  // WaitForReader blocks until the read side is closed and returns the error it was closed with
  // (empty for a plain Close).
  Error WaitForReader();

 private:
  std::shared_ptr<State> s_;
  int64_t pos_ = 0;  // position of Write; used by the writer task only
};

struct Pipe {
  std::unique_ptr<Reader> reader;
  std::unique_ptr<Writer> writer;
};

// New makes a pipe whose buffer file lives in dir (the system's temporary folder when empty).
[[nodiscard]] Result<Pipe> New(const std::string& dir = "");

}  // namespace vorn::filepipe
