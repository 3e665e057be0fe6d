// file_io.h — the one file layer every writer of the node uses: a descriptor owner, a descriptor as
// a byte stream, a whole-file read, and the atomic replacement of a file.
//
// An atomic write never lets a reader (or a later start after a crash or kill -9) see a short or
// mixed file: the data goes to a new temporary file in the destination's own folder, created with
// O_EXCL under a name with a random suffix from the system random source, is written whole and
// flushed (fsync), and is renamed over the destination; the folder is then flushed so the rename
// itself survives a power cut. On any failure before the rename the temporary file is removed and
// the destination keeps its old content. Concurrent writers of one path each use their own
// temporary file, so the destination always holds exactly one writer's complete data.
//
// A process killed half-way can leave its temporary file behind (named after the destination, see
// AtomicOptions), never a damaged destination.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/result.h"

namespace vorn::platform {

// UniqueFd owns a descriptor and closes it in its destructor. Move-only; -1 is "no descriptor".
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // release gives up ownership without closing and returns the descriptor.
  [[nodiscard]] int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // reset closes the owned descriptor (if any) and takes fd.
  void reset(int fd = -1) noexcept;
  // Close closes the descriptor now and gives close's errno (0 on success or when none is held).
  [[nodiscard]] int Close() noexcept;

 private:
  int fd_ = -1;
};

// FdReader reads a descriptor and FdWriter writes one, as the shared byte streams (base/io.h): reads
// and writes retry EINTR, a write retries short writes, and the end of the data is ErrEOF. Their
// errors are SysError values naming the step and the name given ("read <name>: ...", "write: ..."
// when the name is empty). Built from a UniqueFd they own the descriptor and close it when they
// go; Borrow reads or writes a descriptor that stays the caller's (open until the stream is done
// with it, and closed by the caller). Not for concurrent use.
class FdReader final : public Reader {
 public:
  explicit FdReader(UniqueFd fd, std::string name = {})
      : owned_(std::move(fd)), fd_(owned_.get()), name_(std::move(name)) {}
  [[nodiscard]] static FdReader Borrow(int fd, std::string name = {}) { return FdReader(fd, std::move(name)); }
  IOResult Read(std::span<char> buf) override;
  // Remaining is what is left of a regular file from the descriptor's offset (0 when that is not
  // known), the size hint of a whole read.
  [[nodiscard]] int64_t Remaining() const noexcept;
  // The descriptor read (-1 once closed).
  [[nodiscard]] int fd() const noexcept { return fd_; }
  // Close closes an owned descriptor now ("close <name>: ..."); a borrowed one is only let go.
  [[nodiscard]] Error Close();

 private:
  FdReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  UniqueFd owned_;
  int fd_;
  std::string name_;
};

class FdWriter final : public Writer {
 public:
  explicit FdWriter(UniqueFd fd, std::string name = {})
      : owned_(std::move(fd)), fd_(owned_.get()), name_(std::move(name)) {}
  [[nodiscard]] static FdWriter Borrow(int fd, std::string name = {}) { return FdWriter(fd, std::move(name)); }
  IOResult Write(std::string_view data) override;
  [[nodiscard]] int fd() const noexcept { return fd_; }
  [[nodiscard]] Error Close();

 private:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  UniqueFd owned_;
  int fd_;
  std::string name_;
};

// ReadFile gives the whole content of path. Errors are SysError values ("open <path>: ...",
// "read <path>: ..."): a missing file is ErrNotExist through the chain.
[[nodiscard]] Result<std::string> ReadFile(const std::string& path);

// WriteAll writes every byte of data to fd (retrying short writes and EINTR); the error names path.
[[nodiscard]] Error WriteAll(int fd, std::string_view data, const std::string& path);

// How an atomic write names and creates its temporary file.
struct AtomicOptions {
  // Permission bits of the new file (less the umask); the old file's bits are not kept.
  unsigned mode = 0600;
  // The temporary file is "<path><tempTag>-<16 hex digits>" in the destination's folder.
  std::string_view tempTag = ".tmp";
  // With hidden the temporary file's name starts with a dot ("<folder>/.<name><tempTag>-<hex>"),
  // out of sight of listings that leave dot files out while the file is being written.
  bool hidden = false;
  // With noReplace an existing destination is kept and the write fails with ErrExist.
  bool noReplace = false;
};

// WriteFileAtomic replaces path with data as described at the top of this file (mode less the umask).
// The folder must exist. Errors are SysError values naming the step ("open", "write", "sync",
// "close", "rename") and the destination: the temporary name is ours, not the caller's.
[[nodiscard]] Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);
[[nodiscard]] Error WriteFileAtomic(const std::string& path, std::string_view data, const AtomicOptions& opts);

// WriteFileAtomicWith is WriteFileAtomic for data produced by write, which is given the temporary
// file's descriptor and may write it in any way (pwrite, a compressor on the descriptor, ...); it
// must not close it. An error from write abandons the temporary file and is returned unchanged.
[[nodiscard]] Error WriteFileAtomicWith(const std::string& path, const AtomicOptions& opts,
                                        const std::function<Error(int fd)>& write);
[[nodiscard]] Error WriteFileAtomicWith(const std::string& path, unsigned mode,
                                        const std::function<Error(int fd)>& write);

// AtomicFile is the open form of an atomic write, for writers that fill the file over several
// calls: Open creates the temporary file, Commit flushes it and renames it over the destination,
// and a file neither committed nor abandoned is abandoned by the destructor. Not for concurrent use.
class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile() { Abandon(); }
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Open abandons any file this object holds and creates the temporary file for path.
  [[nodiscard]] Error Open(const std::string& path, const AtomicOptions& opts = {});
  // Sync flushes the written data to the disk ("sync <path>: ..."); Commit does it when the
  // caller has not, so a caller that reports a flush apart from the rename calls it first.
  [[nodiscard]] Error Sync();
  // Commit syncs and closes the temporary file, renames it over the destination and syncs the
  // folder. On failure before the rename the temporary file is removed.
  [[nodiscard]] Error Commit();
  // SetNoReplace changes the option of the same name for the coming Commit.
  void SetNoReplace(bool noReplace) noexcept { noReplace_ = noReplace; }
  // Abandon closes and removes the temporary file (nothing once committed).
  void Abandon() noexcept;

  // The temporary file's descriptor (-1 when nothing is open).
  [[nodiscard]] int fd() const noexcept { return fd_.get(); }
  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  [[nodiscard]] const std::string& tempPath() const noexcept { return tmp_; }

 private:
  UniqueFd fd_;
  std::string path_, tmp_;
  bool noReplace_ = false;
  bool synced_ = false;
};

// SyncDir flushes a folder's entries (a rename or creation in it) to the disk.
[[nodiscard]] Error SyncDir(const std::string& dir);

}  // namespace vorn::platform
