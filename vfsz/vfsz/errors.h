// errors.h — the fixed error values that the back ends of the virtual file system share.
// Each is one value; compare with Is(err, ErrX), which also looks through wrapping.
#pragma once

#include <string>

#include "base/error.h"
#include "base/io.h"
#include "platform/sys_error.h"

namespace vorn::vfsz {

// The platform's conditions: a missing object ("file does not exist") and a refused access.
inline const Error& ErrNotExist = platform::ErrNotExist;
inline const Error& ErrPermission = platform::ErrPermission;
inline const Error& ErrExist = platform::ErrExist;

// End of data of a Read, ReadAt or a short range ("EOF"), and a sink that took fewer bytes: the
// byte streams' own values, so an end seen through any layer is the same end.
using vorn::ErrEOF;
using vorn::ErrShortWrite;

// PresentedHostKey: the host key fingerprint a server presented when its key was refused for not
// being pinned (As<PresentedHostKey>), so that an administrator can compare it and pin it.
struct PresentedHostKey {
  std::string fingerprint;
};

inline const Error ErrVfsNotSupported =
    Error::Sentinel("this method is not supported by the current virtual file system");
inline const Error ErrOpNotSupported = Error::Sentinel("operation not supported");
inline const Error ErrNotDir = Error::Sentinel("target file-system object is not a directory");
inline const Error ErrNotFile = Error::Sentinel("target file-system object is not a file");
inline const Error ErrSymlinkTargetMissing =
    Error::Sentinel(ErrorCode::NotFound, "the target of a symbolic link must exist");
inline const Error ErrSymlinkNameExists =
    Error::Sentinel(ErrorCode::AlreadyExists, "the name of the symbolic link already exists");
inline const Error ErrDirExists = Error::Sentinel(ErrorCode::AlreadyExists, "the directory already exists");
inline const Error ErrMkdirNotDir = Error::Sentinel("cannot mkdir, target exists and is not a directory");
inline const Error ErrOutsideMountPoint =
    Error::Sentinel("path is outside the virtual mount point, possible directory traversal attempt");
inline const Error ErrOutsideRoot =
    Error::Sentinel("path is outside the file system root, possible directory traversal attempt");
// A path the host could not take: longer than its path limit, or with a name longer than its name
// limit. The path is not part of the text: such a path can be many kilobytes long.
inline const Error ErrPathTooLong = Error::Sentinel(ErrorCode::Invalid, "path is too long");
inline const Error ErrAppendNotSupported = Error::Sentinel("appending to files in this VFS type is not supported");
inline const Error ErrUnableToReadEncrypted = Error::Sentinel("unable to read encrypted file");
inline const Error ErrUnableToWriteEncrypted = Error::Sentinel("unable to write encrypted file");
inline const Error ErrPermCheckerNil = Error::Sentinel("permission-checker option cannot be nil");
inline const Error ErrStorageEndpointUnavailable =
    Error::Sentinel(ErrorCode::Unavailable, "storage endpoint unavailable");
inline const Error ErrDirNotEmpty = Error::Sentinel("directory not empty");
inline const Error ErrBucketNameEmpty = Error::Sentinel("bucket name cannot be empty");

// A malformed path pattern (unclosed or empty set, trailing backslash, broken range).
inline const Error ErrBadPattern = Error::Sentinel(ErrorCode::Invalid, "syntax error in pattern");

}  // namespace vorn::vfsz
