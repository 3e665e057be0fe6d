// piped_file.cpp — reads, writes, the one accepted seek and the close of a piped file.
#include "vfsz/pipedfile/piped_file.h"

namespace vorn::pipedfile {

using vfsz::IOResult;

File::File(std::string pathInVfs, std::unique_ptr<filepipe::Reader> reader, std::unique_ptr<filepipe::Writer> writer,
           int64_t offset, std::shared_ptr<vfsz::VirtualFS> vfs)
    : pathInVfs_(std::move(pathInVfs)),
      reader_(std::move(reader)),
      writer_(std::move(writer)),
      offset_(offset),
      vfs_(std::move(vfs)) {}

std::shared_ptr<File> New(std::string pathInVfs, std::unique_ptr<filepipe::Reader> reader,
                          std::unique_ptr<filepipe::Writer> writer, int64_t offset,
                          std::shared_ptr<vfsz::VirtualFS> vfs) {
  return std::make_shared<File>(std::move(pathInVfs), std::move(reader), std::move(writer), offset, std::move(vfs));
}

// Without an owner there is nowhere to log to, so the event is dropped. The byte counters are
// added only when counters is set, which Close and CloseWithError do for their final event, while
// Seek leaves them out.
void File::log(vfsz::Severity sev, std::string_view function, std::string_view tag, const Error& err, bool counters) {
  if (!vfs_) return;
  vfsz::LogKVs kvs{vfsz::LKV("path", pathInVfs_)};
  if (counters) {
    kvs.push_back(vfsz::LKV("bytesRead", bRead_.load()));
    kvs.push_back(vfsz::LKV("bytesWritten", bWrit_.load()));
  }
  vfs_->Log(sev, vfs_->SvcName(), function, tag, err, TimePoint{}, 0, 0, kvs);
}

// The bytes are counted whatever r.err says, since a read may deliver its last bytes together with
// the end. Only Read moves readPos_, the position Seek answers with, while bRead_ also takes in
// ReadAt.
IOResult File::Read(std::span<char> buf) {
  if (!reader_) return {0, ErrUnableToRead};
  IOResult r = reader_->Read(buf);
  bRead_.fetch_add(r.n);
  readPos_.fetch_add(r.n);
  return r;
}

// Leaves readPos_ alone: on a file opened at 100, a ReadAt of 50 bytes raises BytesRead to 50, yet
// Seek(0, 1) still answers 100.
IOResult File::ReadAt(std::span<char> buf, int64_t off) {
  if (!reader_) return {0, ErrUnableToRead};
  IOResult r = reader_->ReadAt(buf, off);
  bRead_.fetch_add(r.n);
  return r;
}

IOResult File::Write(std::string_view data) {
  if (!writer_) return {0, ErrUnableToWrite};
  IOResult r = writer_->Write(data);
  bWrit_.fetch_add(r.n);
  return r;
}

IOResult File::WriteAt(std::string_view data, int64_t off) {
  if (!writer_) return {0, ErrUnableToWrite};
  IOResult r = writer_->WriteAt(data, off);
  bWrit_.fetch_add(r.n);
  return r;
}

// Nothing is moved here; the call only confirms the position. Opened at 4096 with 100 bytes read,
// it accepts off 4196 with whence 0. An upload has no reader_ and drops to the refusal.
Result<int64_t> File::Seek(int64_t off, int whence) {
  if (reader_) {
    const int64_t current = offset_ + readPos_.load();
    if ((whence == 0 && off == current) || (whence == 1 && off == 0)) {
      log(vfsz::SevDebug, "file.Seek", "ok", {}, false);
      return current;
    }
  }
  log(vfsz::SevError, "file.Seek", "fail", vfsz::ErrOpNotSupported, false);
  return Unexpected(vfsz::ErrOpNotSupported);
}

Result<vfsz::FileInfoPtr> File::Stat() {
  if (!vfs_) return Unexpected(vfsz::ErrVfsNotSupported);
  auto [ctx, cancel] = WithTimeout(Background(), StatTimeout);
  auto r = vfs_->Stat(ctx, pathInVfs_);
  cancel();
  return r;
}

Error File::Close() {
  if (reader_) {
    if (Error err = reader_->Close()) {
      log(vfsz::SevError, "file.Close", "reader.Close", err, true);
      return err;
    }
    log(vfsz::SevDebug, "file.Close", "reader.Close", {}, true);
    return {};
  }
  // The write side must be closed before the wait: the transfer task reads until the end of the
  // data, so waiting first would leave both sides waiting for each other.
  if (writer_) {
    if (Error err = writer_->Close()) {
      log(vfsz::SevError, "file.Close", "writer.Close", err, true);
      return err;
    }
    Error taskErr = writer_->WaitForReader();
    // An end-of-data result means the task took the whole stream, so it counts as success.
    if (taskErr && !Is(taskErr, vfsz::ErrEOF)) {
      log(vfsz::SevError, "file.Close", "upload", taskErr, true);
      return taskErr;
    }
    log(vfsz::SevDebug, "file.Close", "writer.Close", {}, true);
    return {};
  }
  return {};
}

Error File::CloseWithError(Error err) {
  if (!writer_) {
    IgnoreError(Close(), "a download has nothing to keep or drop; the cut is what the caller hears of");
    return err;
  }
  IgnoreError(writer_->CloseWithError(err), "closing a pipe end cannot fail; it hands err to the reader");
  IgnoreError(writer_->WaitForReader(), "the reader's end is logged below with err; this only waits for it");
  log(vfsz::SevError, "file.Close", "writer.Close", err, true);
  return err;
}

}  // namespace vorn::pipedfile
