// perms.h — the permission checker: which of twelve operation kinds a VFS allows, by path.
//
// A back end asks its checker before it touches storage; a refusal ends the operation with the
// fixed message of the first missing code. The checker knows nothing of users or sessions. All
// operations are safe to call from many tasks at once (one read-write lock).
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace vorn::vfsz {

// The permission codes and their configuration names.
enum PermCode : int {
  DirList = 0,
  DirMake = 1,
  DirEditMetadata = 2,
  DirRename = 3,
  DirDelete = 4,
  FileGet = 5,
  FilePut = 6,
  FileModify = 7,
  FileEditMetadata = 8,
  FileRename = 9,
  FileDelete = 10,
  Symlink = 11,
};
inline constexpr int PermCodeCount = 12;

inline const Error ErrPermDirList =
    Error::Sentinel(ErrorCode::Permission, "permission denied: cannot list the contents of the directory");
inline const Error ErrPermDirMake =
    Error::Sentinel(ErrorCode::Permission, "permission denied: cannot make a new directory");
inline const Error ErrPermDirEditMetadata =
    Error::Sentinel(ErrorCode::Permission, "permission denied: cannot edit the directory metadata");
inline const Error ErrPermDirRename =
    Error::Sentinel(ErrorCode::Permission, "permission denied: cannot rename the directory");
inline const Error ErrPermDirDelete =
    Error::Sentinel(ErrorCode::Permission, "permission denied: cannot delete the directory");
inline const Error ErrPermFileGet =
    Error::Sentinel(ErrorCode::Permission, "permission denied: cannot get/download the file");
inline const Error ErrPermFilePut =
    Error::Sentinel(ErrorCode::Permission, "permission denied: cannot put/upload the file");
inline const Error ErrPermFileModify =
    Error::Sentinel(ErrorCode::Permission, "permission denied: cannot overwrite/append to the file");
inline const Error ErrPermFileEditMetadata =
    Error::Sentinel(ErrorCode::Permission, "permission denied: cannot edit the file metadata");
inline const Error ErrPermFileRename =
    Error::Sentinel(ErrorCode::Permission, "permission denied: cannot rename the file");
inline const Error ErrPermFileDelete =
    Error::Sentinel(ErrorCode::Permission, "permission denied: cannot delete the file");
inline const Error ErrPermSymlink =
    Error::Sentinel(ErrorCode::Permission, "permission denied: cannot create symbolic links");
inline const Error ErrPermUnknown = Error::Sentinel(ErrorCode::Permission, "permission denied: unknown permission");

// PermError is the refusal of one code (ErrPermUnknown outside 0 to 11).
[[nodiscard]] const Error& PermError(int code) noexcept;
// PermName is the configuration name of a code ("DirList"), "" outside 0 to 11.
[[nodiscard]] std::string_view PermName(int code) noexcept;
// PermCodesFromNames turns configured names into codes in the order given; unknown names are
// skipped, duplicates kept.
[[nodiscard]] std::vector<int> PermCodesFromNames(const std::vector<std::string>& names);
// IsPermissionDenied: err is one of the thirteen refusals.
[[nodiscard]] bool IsPermissionDenied(const Error& err) noexcept;

class PermissionChecker {
 public:
  virtual ~PermissionChecker() = default;
  // Sets the key's entry to exactly these codes; an empty key is ignored.
  virtual void AddPath(const std::string& key, std::vector<int> codes) = 0;
  // Success when every code is granted for the path, else the refusal of the first missing one.
  [[nodiscard]] virtual Error CheckPerms(const std::string& path, const std::vector<int>& codes) = 0;
  // CheckPerms on the folder that contains the path.
  [[nodiscard]] virtual Error CheckPermsForContainer(const std::string& path, const std::vector<int>& codes) = 0;
  // Deletes the key's entry; "/" is never removed.
  virtual void RemovePath(const std::string& key) = 0;
};
using PermissionCheckerPtr = std::shared_ptr<PermissionChecker>;

// The one implementation: a table from exact VFS paths or glob keys (holding "*" or "?") to codes.
// A glob key that matches the whole path decides alone; otherwise the nearest exact key on the way
// up to "/" decides; no entry grants nothing.
class permChecker final : public PermissionChecker {
 public:
  explicit permChecker(std::map<std::string, std::vector<int>> perms = {});
  void AddPath(const std::string& key, std::vector<int> codes) override;
  Error CheckPerms(const std::string& path, const std::vector<int>& codes) override;
  Error CheckPermsForContainer(const std::string& path, const std::vector<int>& codes) override;
  void RemovePath(const std::string& key) override;

 private:
  SharedMutex mu_;
  std::map<std::string, std::vector<int>> perms_ GUARDED_BY(mu_);  // key → granted codes
};

// NewPermissionChecker makes a checker with its first entries.
[[nodiscard]] PermissionCheckerPtr NewPermissionChecker(std::map<std::string, std::vector<int>> perms);
// AllPermissions is every code 0 to 11, in order.
[[nodiscard]] std::vector<int> AllPermissions();

// containerOf: the folder that contains the path ("/" for "", "." and "/"; "/a" for "a/b").
[[nodiscard]] std::string containerOf(const std::string& path);

}  // namespace vorn::vfsz
