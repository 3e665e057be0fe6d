// crypt_fs.h — the encrypted local folder: a local-disk back end whose file contents are stored
// encrypted at rest (crypt_format.h), each file under a key of its own.
//
// Everything that does not touch contents is the local-disk back end's (paths, folders, renames,
// removals, links, free space, probing; Hash digests and TreeSize sums the stored bytes). What
// touches contents is replaced: metadata and listings report plain sizes, an open file streams
// through a temporary-file pipe with one decryption or encryption task per file, imports encrypt,
// exports decrypt and copies to other VFSs carry the plain content. Files are always written whole:
// neither appending nor truncation is offered. Safe to share between tasks like its base.
#pragma once

#include <string>
#include <vector>

#include "vfsz/localfs/local_fs.h"

namespace vorn::localfs {

inline constexpr const char* CryptFSName = "vfs-cryptfs";
inline constexpr const char* CryptDirReaderSvcName = "vfs-cryptfs-dir";

// NewCryptFS builds the encrypted folder over a local-disk back end made from the options (its
// name is always "vfs-cryptfs"); the construction's failure is returned unchanged. The pass phrase
// is taken as given, an empty one included, and is never logged or stored in the folder.
[[nodiscard]] Result<vfsz::VirtualFSPtr> NewCryptFS(std::string passPhrase, std::vector<Option> opts);

// wrapFileInfo describes a stored object by its plain content: a file's size becomes its plain
// size (PlainSize); folders keep theirs. The mode word becomes that of NewFileInfo.
[[nodiscard]] vfsz::FileInfoPtr wrapFileInfo(const vfsz::FileInfoPtr& info);

}  // namespace vorn::localfs
