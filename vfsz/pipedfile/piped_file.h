// piped_file.h — the File of the object-store back ends: a stream through a temporary-file pipe.
//
// An object store offers a stream of an object's bytes for reading and an upload that takes a
// stream, never a file with a moving position. A pipedfile::File puts the caller on one side of a
// pipe (vfsz/filepipe) and the back end's transfer task on the other: for a download the task
// writes the object's bytes from the opening offset on and the caller reads them; for an upload
// the caller writes and the task streams the bytes to the store. Closing an upload waits for the
// task's answer, so a successful Close means the object is stored.
//
// The byte counters are atomic, so a log event may read them while another task adds to them; the
// pipe orders the caller and the transfer task. Close may run while another task reads.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "vfsz/filepipe/file_pipe.h"
#include "vfsz/vfsz/vfs.h"

namespace vorn::pipedfile {

inline const Error ErrUnableToRead = Error::Sentinel("unable to read from this cloud file");
inline const Error ErrUnableToWrite = Error::Sentinel("unable to write to this cloud file");

// How long Stat waits for the owner's answer.
inline constexpr std::chrono::seconds StatTimeout{30};

class File final : public vfsz::File {
 public:
  File(std::string pathInVfs, std::unique_ptr<filepipe::Reader> reader, std::unique_ptr<filepipe::Writer> writer,
       int64_t offset, std::shared_ptr<vfsz::VirtualFS> vfs);

  // Download only: read from the stream (position 0 is the object's byte at offset).
  vfsz::IOResult Read(std::span<char> buf) override;
  vfsz::IOResult ReadAt(std::span<char> buf, int64_t off) override;
  // Upload only: write into the stream.
  vfsz::IOResult Write(std::string_view data) override;
  vfsz::IOResult WriteAt(std::string_view data, int64_t off) override;
  // Download only, and only to where the stream stands: from the start (whence 0) to the opening
  // offset plus what Read has delivered, or by 0 from the current position (whence 1). A stream
  // cannot move back, so every other request is "operation not supported".
  Result<int64_t> Seek(int64_t offset, int whence) override;
  // The owner's Stat of the path, under a deadline of 30 s.
  Result<vfsz::FileInfoPtr> Stat() override;
  // Download: ends the read side (the transfer task's next write fails). Upload: ends the data
  // and waits for the transfer task's result, which it returns.
  Error Close() override;
  // CloseWithError ends an upload with a failure instead of the end of the data: the transfer
  // task sees err and stores nothing. A download closes as with Close. Returns err.
  Error CloseWithError(Error err) override;

  int64_t BytesRead() const { return bRead_.load(); }
  int64_t BytesWritten() const { return bWrit_.load(); }

 private:
  void log(vfsz::Severity sev, std::string_view function, std::string_view tag, const Error& err, bool counters);

  std::string pathInVfs_;
  std::unique_ptr<filepipe::Reader> reader_;
  std::unique_ptr<filepipe::Writer> writer_;
  int64_t offset_ = 0;
  std::shared_ptr<vfsz::VirtualFS> vfs_;
  std::atomic<int64_t> bRead_{0};
  std::atomic<int64_t> bWrit_{0};
  std::atomic<int64_t> readPos_{0};  // bytes delivered by Read: the stream's position past offset
};

// New makes the file; back ends call it right after starting their transfer task. Exactly one of
// reader (download) and writer (upload) is given.
[[nodiscard]] std::shared_ptr<File> New(std::string pathInVfs, std::unique_ptr<filepipe::Reader> reader,
                                        std::unique_ptr<filepipe::Writer> writer, int64_t offset,
                                        std::shared_ptr<vfsz::VirtualFS> vfs);

}  // namespace vorn::pipedfile
