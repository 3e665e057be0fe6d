// fs_op.h — the records and callbacks through which the node core sees the head's file operations.
//
// The file service builds an FsOpRecord for every recorded operation and hands it to the
// operation callback on a task of its own; the before-callback may refuse an operation, the
// after-callback hears of each success, the listing filter hides entries of a listing, and the
// disconnect callback receives the ids of handles closed without a Close call. Every callback may
// run concurrently with itself and must be safe for that.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/timefmt.h"
#include "vfsz/vfsz/fs_op_record.h"

namespace vorn::vfsz {
class VirtualFS;
}

namespace vorn::server {

// The operation's name and the record of a performed operation live with the VFS layer, where the
// operations log finds them too.
using vfsz::FsOperation;
using vfsz::FsOpRecord;

struct FsOpBeforeRecord {
  FsOperation Op;
  std::string Sess;
  std::string User;
  std::string VfsName;
  std::string Src;
  std::string Dst;
  std::shared_ptr<vfsz::VirtualFS> Vfs;
  std::string DstVfsName;
};

struct FsOpAfterRecord {
  FsOperation Op;
  std::string Sess;
  std::string User;
  std::string VfsName;
  std::string Src;
  std::string Dst;
  std::string Handle;
  int64_t BytesRecv = 0;
  int64_t BytesSent = 0;
  std::chrono::nanoseconds TimeTaken{0};
  std::shared_ptr<vfsz::VirtualFS> Vfs;
  std::string DstVfsName;
};

using FsOpCallbackFunc = std::function<void(FsOpRecord)>;
using FsOpBeforeCallbackFunc = std::function<Error(FsOpBeforeRecord)>;
using FsOpAfterCallbackFunc = std::function<void(FsOpAfterRecord)>;
using FsOpDirFilterCallbackFunc = std::function<Result<std::vector<std::string>>(FsOpBeforeRecord)>;
using FsOpDisconnectCallbackFunc = std::function<void(std::vector<std::string>)>;
// FsOpCallbacksWaitFunc tells whether the before- or after-callback of an operation ("Open") may
// wait, as a script that runs for it does.
using FsOpCallbacksWaitFunc = std::function<bool(std::string_view op)>;
// LinkedCallbackFunc hears (VFS name, node id, link index) each time the link comes up.
using LinkedCallbackFunc = std::function<void(const std::string&, const std::string&, uint32_t)>;

}  // namespace vorn::server
