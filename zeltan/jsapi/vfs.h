// vfs.h — the script VFS object as plain C++: building a storage back end from a type, a target
// and a JSON payload, and the wrapper whose operations the script's VFS object calls.
//
// NewScriptVFS builds a back end of its own for every call (nothing is shared between calls or
// runs) with a permission checker that allows every operation on every path: what a script
// reaches is bounded by the target alone. The type picks the back end's descriptor in the
// back-end registry (vfsz/backends), whose script build passes the options in a fixed order, the
// target last, so that what the target URL carries overrides the payload.
//
// VfsWrapper never fails by throwing: each operation returns its result record, whose error is
// the back end's own. Operations that carry a deadline make a fresh context that ends at the
// wrapper's deadline (none when the deadline is the zero time point) and release it on return.
// A wrapper is used by one task at a time and takes no lock; the back end it wraps may be shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "vfsz/vfsz/backend.h"
#include "vfsz/vfsz/vfs.h"
#include "zeltan/jsapi/files.h"

namespace vorn::jsapi {

inline constexpr const char* VfsTypeDisk = "Disk";
inline constexpr const char* VfsTypeS3 = "S3";
inline constexpr const char* VfsTypeAzure = "Azure";
inline constexpr const char* VfsTypeGCS = "GCP";
inline constexpr const char* VfsTypeSFTP = "SFTP";
inline constexpr const char* VfsTypeVorn = "VORN";

// The default maximum length of a ReadFileAs* call.
inline constexpr int64_t kDefaultReadLength = 32768;

inline const Error ErrVfsTypeEmpty = Error::Sentinel("vfsz: invalid argument: vfstype");
inline const Error ErrVfsTargetEmpty = Error::Sentinel("vfsz: invalid argument: target");
inline const Error ErrVornUnavailable =
    Error::Sentinel("vfsz: VORN support not available (GetVornClient not configured)");
inline const Error ErrReadDirectory = Error::Sentinel("vfsz: cannot read a directory");
inline const Error ErrNotVFSObject = Error::Sentinel("vfsz: the destination is not a VFS object");

// Settings of the test peers that no VFS definition carries: a CA bundle for the cloud back ends'
// TLS, and what a back end's own seams add (gcsfs::BuildSeams). None in the node.
using VFSBuildSeams = vfsz::BuildSeams;

// NewScriptVFS builds the back end, logging through logCB. Errors: ErrVfsTypeEmpty,
// ErrVfsTargetEmpty, ErrVornUnavailable for "VORN", the registry's vfsz::ErrUnknownVFSType for a
// type no back end is registered for (compared exactly: "disk" and "GCS" are unknown), or the back
// end constructor's error unchanged.
[[nodiscard]] Result<vfsz::VirtualFSPtr> NewScriptVFS(const std::string& type, const std::string& target,
                                                      const std::string& payload, vfsz::LogCB logCB,
                                                      const VFSBuildSeams* seams = nullptr);

// The result records of the wrapper; on failure the extra field keeps its zero value.
struct VfsResp {
  Error err;
};
struct VfsStatResp {
  Error err;
  DirListItem info;
};
struct VfsDirResp {
  Error err;
  std::vector<DirListItem> infos;
};
struct VfsDataResp {
  Error err;
  std::string data;
};
struct VfsSizeResp {
  Error err;
  int64_t size = 0;
};

class VfsWrapper {
 public:
  // deadline: the zero time point for calls without a time limit. Every call also ends with
  // parent (the run's context), so a run that ends cuts short the call it is waiting in; without
  // a deadline the call's context carries none of the parent's either.
  VfsWrapper(vfsz::VirtualFSPtr fs, TimePoint deadline, Context parent = Background())
      : deadline_(deadline), parent_(std::move(parent)), inFS_(std::move(fs)) {}

  VfsStatResp Stat(const std::string& path);
  VfsStatResp Lstat(const std::string& path);
  // ReadDir sorts by "name", "size" or "time" (else by name with folders first), "desc" descending
  // (else ascending); both compared exactly.
  VfsDirResp ReadDir(const std::string& path, const std::string& sortKey, const std::string& direction);
  VfsResp Mkdir(const std::string& path);
  VfsResp MkdirAll(const std::string& path);
  VfsResp Rmdir(const std::string& path);
  VfsResp Rename(const std::string& oldPath, const std::string& newPath);
  VfsResp Remove(const std::string& path);
  VfsResp RemoveAll(const std::string& path);
  VfsSizeResp TreeSize(const std::string& path);
  VfsResp Symlink(const std::string& oldName, const std::string& newName);
  VfsResp Chown(const std::string& path, int64_t uid, int64_t gid);
  VfsResp Chmod(const std::string& path, uint32_t mode);
  VfsResp Chtimes(const std::string& path, TimePoint atime, TimePoint mtime);
  VfsResp Truncate(const std::string& path, int64_t size);
  // ReadFile reads up to maxLength bytes (32768 when 0 or less) from offset (a negative one is 0;
  // a seek happens only for an offset above 0); it reads until it has the count or the file ends.
  VfsDataResp ReadFile(const std::string& path, int64_t maxLength, int64_t offset, int whence);
  // WriteFile opens the existing file write-only (no create, no truncate), seeks when the offset is
  // not 0, writes the data and closes; a failed close (a network back end uploads while closing)
  // is the result's error when the write itself succeeded.
  VfsResp WriteFile(const std::string& path, std::string_view data, int64_t offset, int whence);
  VfsResp ImportFile(const std::string& localPath, const std::string& vfsPath);
  VfsResp ExportFile(const std::string& vfsPath, const std::string& localPath);
  // CopyToVFS, MoveToVFS: a null destination is refused with ErrNotVFSObject before either
  // storage is touched.
  VfsResp CopyToVFS(const std::string& path, const vfsz::VirtualFSPtr& dest, const std::string& destPath);
  VfsResp MoveToVFS(const std::string& path, const vfsz::VirtualFSPtr& dest, const std::string& destPath);

  [[nodiscard]] const vfsz::VirtualFSPtr& innerFS() const noexcept { return inFS_; }

 private:
  TimePoint deadline_;
  Context parent_;
  vfsz::VirtualFSPtr inFS_;
};

}  // namespace vorn::jsapi
