// beneath.h — host calls that cannot leave a folder: every path is looked up relative to a
// descriptor of the back end's root with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), and the
// calls that change names (create, rename, remove, make a folder, list) act through the *at calls
// on the folder so opened. A link that would lead out of the root is refused whether it was there
// before the call or was swapped in while the call ran: the kernel checks each step of the lookup
// that the call itself does.
//
// Kernels without openat2 (before 5.6) get a walk of the path one name at a time that follows no
// link at all, which is as safe and refuses links inside the root as well.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"
#include "platform/file_io.h"

namespace vorn::localfs {

// The root of a back end: its host path and the same folder with every link resolved (paths are
// given below either).
struct beneathRoot {
  std::string root;
  std::string realRoot;

  // open opens osPath (a cleaned host path at or below root or realRoot) with flags and mode, the
  // lookup held beneath the root. A path that leaves it is ErrOutsideRoot; other failures are
  // SysError(op, osPath, errno) with the host's text.
  [[nodiscard]] Result<platform::UniqueFd> open(const std::string& osPath, int flags, mode_t mode = 0,
                                                const char* op = "open") const;

  // The folder that holds osPath (opened for reading, so it can be synced) and osPath's last name.
  // The root itself has no folder here: EBUSY.
  struct parent {
    platform::UniqueFd dir;
    std::string name;
    std::string dirPath;  // the folder's host path, for error texts
  };
  [[nodiscard]] Result<parent> parentOf(const std::string& osPath, const char* op) const;

  // mkdirAll makes osPath and its missing parents (mode), each inside the root, and syncs every
  // folder that gained an entry. An existing folder is success.
  [[nodiscard]] Error mkdirAll(const std::string& osPath, mode_t mode) const;

 private:
  [[nodiscard]] std::string relOf(const std::string& osPath) const;
};

// syncDirFd flushes a folder's entries; the error names path.
[[nodiscard]] Error syncDirFd(int dir, const std::string& path);

// removeAllAt removes name in dir with everything beneath it, no link followed; a missing name
// is success.
[[nodiscard]] Error removeAllAt(int dir, const std::string& name, const std::string& path);

// treeSizeAt adds the sizes of everything that is not a folder beneath the open folder dir (links
// not followed, names in lexical order, the first error ends the walk).
[[nodiscard]] Result<int64_t> treeSizeAt(int dir, const std::string& path);

// atomicAt is an atomic replacement of one name in an open folder: Open creates a hidden temporary
// file beside it (".<name>.vorn-<16 hex>", which listings leave out and the next start sweeps),
// Commit flushes the file's data, renames it over the name and syncs the folder, Abandon (and the
// destructor, when neither was called) removes it.
class atomicAt {
 public:
  atomicAt() = default;
  ~atomicAt() { Abandon(); }
  atomicAt(const atomicAt&) = delete;
  atomicAt& operator=(const atomicAt&) = delete;

  // Open takes the folder descriptor; path is the host path of the destination (error texts).
  [[nodiscard]] Error Open(platform::UniqueFd dir, std::string name, std::string path, mode_t mode);
  // Commit with noReplace keeps an existing destination and fails with the host's EEXIST text.
  [[nodiscard]] Error Commit(bool noReplace = false);
  void Abandon() noexcept;

  [[nodiscard]] int fd() const noexcept { return fd_.get(); }
  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  [[nodiscard]] std::string tempPath() const;

 private:
  platform::UniqueFd dir_, fd_;
  std::string name_, tmp_, path_;
};

}  // namespace vorn::localfs
