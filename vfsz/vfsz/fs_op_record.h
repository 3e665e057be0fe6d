// fs_op_record.h — the record of one file operation a head performed on a VFS: what the file
// service hands to its operation callback and what the operations log stores.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/timefmt.h"

namespace vorn::vfsz {

// The operation's name: the file-service method ("ReadDir", "Open", ...).
using FsOperation = std::string;

struct FsOpRecord {
  std::string ID;  // left empty by the link
  TimePoint TimeStamp{};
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
  Error Err;
};

}  // namespace vorn::vfsz
