// transfer_callbacks.h — server-side copies a program may supply to a link: a file of the served
// VFS to another VFS (TransferToVFS), and a byte range of another VFS into a file open on the link
// (CopyRange). The callback does the copy; the link streams its progress and maps its result.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace vorn::server {

// TransferProgressFunc sends one progress message (bytes done, bytes total).
using TransferProgressFunc = std::function<void(int64_t, int64_t)>;

enum OverwritePolicy : int { OverwriteNotAlways = 0, OverwriteAlways = 1 };
enum VerifyMode : int { VerifyByHash = 0, VerifyBySize = 1 };

struct TransferToVFSRecord {
  std::string VfsName, Sess, User, SrcPath, DstVfs, DstSess, DstPath;
  bool Move = false;
  OverwritePolicy Overwrite = OverwriteNotAlways;
  VerifyMode Verify = VerifyByHash;
};
struct TransferToVFSResult {
  int64_t BytesCopied = 0;
  std::string Hash, HashAlgo, Verified;
};

struct CopyRangeRecord {
  std::string VfsName, DstSess, DstPath;
  int64_t DstOffset = 0;
  std::string User, SrcVfs, SrcSess, SrcPath;
  int64_t SrcOffset = 0, Length = 0;
  // WriteAt writes into the destination handle (looked up and re-checked at every call).
  std::function<Result<int64_t>(std::string_view data, int64_t offset)> WriteAt;
};
struct CopyRangeResult {
  int64_t BytesCopied = 0;
  std::string Hash, HashAlgo;
};

// The context ends when the head cancels, when a progress message cannot be sent, and when the
// handler returns.
using TransferToVFSCallbackFunc =
    std::function<Result<TransferToVFSResult>(const Context&, TransferToVFSRecord, TransferProgressFunc)>;
using CopyRangeCallbackFunc =
    std::function<Result<CopyRangeResult>(const Context&, CopyRangeRecord, TransferProgressFunc)>;

}  // namespace vorn::server
