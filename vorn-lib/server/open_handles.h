// open_handles.h — the files a head holds open on one link, by handle id.
//
// A handle id is a K-sortable identifier (utilz::UID). One handleMapper belongs to a link for its
// whole life and is shared by its tunnels, one after the other: each tunnel opens the table for
// itself, its open calls add to it, the handle calls look up in it, Close and a session
// revocation remove from it, and the tunnel's end empties it and closes it. An open call of a
// tunnel that has ended finds the table closed to it, whatever the order of its open and that
// end: its handle is closed at once, since no head can ever learn its id. Each way out closes the
// handle's File exactly once. Lookups take the shared lock only; byte counting is lock-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/timefmt.h"

namespace vorn::vfsz {
class File;
}

namespace vorn::server {

// What closing a handle reports.
struct ClosedHandle {
  std::string ID;  // the handle id (filled by the table's closes without a Close call)
  std::string Sess, User, Path;
  TimePoint CreatedAt{};
  int64_t BytesWritten = 0;
  int64_t BytesRead = 0;
  Error Err;  // the file's close error
};

// What one head may hold open, and what the node keeps for itself. A table (one link, one tunnel
// at a time) holds at most kMaxHandlesPerTunnel handles, and never more than a quarter of the
// descriptors the process may open beyond kDescriptorReserve; one VFS, over all its links, at most
// kMaxHandlesPerVFS, and never more than half of them; and no handle is opened while fewer than
// kDescriptorReserve of the process's file descriptors are free, which are kept for the node's
// stores, its listener and its links. So under a small limit of open files one head still leaves
// room for the others and the node.
inline constexpr int64_t kMaxHandlesPerTunnel = 1024;
inline constexpr int64_t kMaxHandlesPerVFS = 4096;
inline constexpr int64_t kDescriptorReserve = 64;

// FreeDescriptors is how many more file descriptors the process may open under its soft limit
// (0 when even counting them fails for want of one); -1 where it cannot be told.
[[nodiscard]] int64_t FreeDescriptors();
// HandleBounds gives the bounds of a table and of a VFS under the process's present soft limit.
struct HandleBounds {
  int64_t perTunnel = kMaxHandlesPerTunnel;
  int64_t perVFS = kMaxHandlesPerVFS;
};
[[nodiscard]] HandleBounds CurrentHandleBounds();

// handleSlot is room for one handle, taken before its file is opened (handleMapper::Admit): it is
// given back when it goes, unopened or with the handle that keeps it.
class handleSlot {
 public:
  handleSlot() = default;
  handleSlot(std::shared_ptr<std::atomic<int64_t>> table, std::shared_ptr<std::atomic<int64_t>> vfs)
      : table_(std::move(table)), vfs_(std::move(vfs)) {}
  handleSlot(handleSlot&&) = default;
  // The room the target held goes back with the source.
  handleSlot& operator=(handleSlot&& o) noexcept {
    std::swap(table_, o.table_);
    std::swap(vfs_, o.vfs_);
    return *this;
  }
  handleSlot(const handleSlot&) = delete;
  handleSlot& operator=(const handleSlot&) = delete;
  ~handleSlot() {
    if (table_) table_->fetch_sub(1);
    if (vfs_) vfs_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<int64_t>> table_, vfs_;
};

// fileHandle is one open file of the table.
class fileHandle {
 public:
  virtual ~fileHandle() = default;
  virtual void AddBytesRead(int64_t n) = 0;
  virtual void AddBytesWritten(int64_t n) = 0;
  // Close reads both counters, then closes the file (at most once).
  virtual ClosedHandle Close() = 0;
  // CloseWithError is Close for a handle whose use was cut short by cause: the file is ended with
  // File::CloseWithError (a file being written is not committed) and Err is cause.
  virtual ClosedHandle CloseWithError(const Error& cause) = 0;
  [[nodiscard]] virtual int64_t GetBytesRead() const = 0;
  [[nodiscard]] virtual int64_t GetBytesWritten() const = 0;
  [[nodiscard]] virtual std::shared_ptr<vfsz::File> GetFile() const = 0;
  [[nodiscard]] virtual const std::string& Path() const = 0;
  [[nodiscard]] virtual const std::string& Sess() const = 0;
  [[nodiscard]] virtual const std::string& Usr() const = 0;
};

class fileHandleImpl final : public fileHandle {
 public:
  fileHandleImpl(std::string sess, std::string usr, std::string path, std::shared_ptr<vfsz::File> file, bool useMetrics)
      : createdAt_(std::chrono::system_clock::now()),
        sess_(std::move(sess)),
        usr_(std::move(usr)),
        filePath_(std::move(path)),
        file_(std::move(file)),
        useMetrics_(useMetrics) {}

  // Reading from the file is sending to the head ("vornlib_bytes_sent_total"); writing to it is
  // receiving ("vornlib_bytes_recv_total"). The metrics count only with useMetrics.
  void AddBytesRead(int64_t n) override;
  void AddBytesWritten(int64_t n) override;
  ClosedHandle Close() override;
  ClosedHandle CloseWithError(const Error& cause) override;
  int64_t GetBytesRead() const override { return bytesRead_.load(); }
  int64_t GetBytesWritten() const override { return bytesWritten_.load(); }
  std::shared_ptr<vfsz::File> GetFile() const override { return file_; }
  const std::string& Path() const override { return filePath_; }
  const std::string& Sess() const override { return sess_; }
  const std::string& Usr() const override { return usr_; }

 private:
  const TimePoint createdAt_;
  const std::string sess_, usr_, filePath_;
  const std::shared_ptr<vfsz::File> file_;
  std::atomic<int64_t> bytesRead_{0}, bytesWritten_{0};
  const bool useMetrics_;
  std::atomic<bool> closed_{false};
  handleSlot slot_;  // the room the handle takes (KeepSlot); given back when the handle goes

 public:
  // KeepSlot makes the handle keep the room Admit gave its open (call it before AddFile).
  void KeepSlot(handleSlot slot) { slot_ = std::move(slot); }
};

class handleMapper {
 public:
  // OpenTunnel opens the table to a new tunnel and gives that tunnel's number (1, 2, ...); the
  // tunnel's open calls file their handles under it. A tunnel still open is ended by it.
  uint64_t OpenTunnel();
  // CurrentTunnel is the number of the tunnel the table is open to; 0 when it is closed.
  [[nodiscard]] uint64_t CurrentTunnel() const;
  // Admit takes room for one more handle of this table and of VFS vfs before its file is opened;
  // a ResourceExhausted error says which bound (the table's, the VFS's, the descriptor reserve)
  // leaves none.
  [[nodiscard]] Result<handleSlot> Admit(const std::string& vfs);
  // AddFile stores h under a new id (made before any lock is taken) for an open call of tunnel
  // and returns the id. When the table is not open to tunnel (its end closed the table, or a later
  // tunnel opened it) h is not stored: it ends at once with the cause of the latest tunnel end
  // (fileHandle::CloseWithError), what it reported goes to *cut (with the id) when cut is given,
  // and that cause is the answer.
  [[nodiscard]] Result<std::string> AddFile(std::shared_ptr<fileHandle> h, uint64_t tunnel,
                                            ClosedHandle* cut = nullptr);
  // GetHandleAndFile looks the id up; null when it is not there.
  [[nodiscard]] std::shared_ptr<fileHandle> GetHandleAndFile(const std::string& id,
                                                             std::shared_ptr<vfsz::File>* file = nullptr) const;
  // CloseHandle removes the id and then, outside the lock, closes its file. An id that is not
  // there (or that a concurrent CloseHandle took first) gives ErrHandleNotFound.
  ClosedHandle CloseHandle(const std::string& id);
  // CloseBySession closes and removes every handle whose session (byUser: user) equals key
  // exactly, under the write lock; gives their ids in no fixed order. The handles were not closed
  // by their head: each ends with cause (fileHandle::CloseWithError), and what each reported is
  // appended to closed when it is given.
  std::vector<std::string> CloseBySession(const std::string& key, bool byUser, const Error& cause,
                                          std::vector<ClosedHandle>* closed = nullptr);
  // CloseAll closes the table (an open call still under way is then cut as AddFile says, with
  // cause), then closes and removes every handle, each ending with cause as above; gives their
  // ids. Closing and emptying are one hold of the lock, so each handle is either closed here or
  // by its AddFile.
  std::vector<std::string> CloseAll(const Error& cause, std::vector<ClosedHandle>* closed = nullptr);
  [[nodiscard]] int64_t count() const;

 private:
  void delHandle(const std::string& id);

  // Handles of the table and opens under way (handleSlot).
  std::shared_ptr<std::atomic<int64_t>> slots_ = std::make_shared<std::atomic<int64_t>>(0);
  mutable std::shared_mutex mu_;  // guards handles_, tunnel_, open_ and endCause_
  std::map<std::string, std::shared_ptr<fileHandle>> handles_;
  uint64_t tunnel_ = 0;  // the number of the latest tunnel that opened the table
  bool open_ = false;    // tunnel_ has not ended
  Error endCause_;       // what ended the latest tunnel that ended
};

}  // namespace vorn::server
