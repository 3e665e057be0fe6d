// dir_list_item.h — the listing record of the remote file clients, which scripts see as the entries
// of a listing (the script file functions give the same record).
#pragma once

#include <cstdint>
#include <string>

#include "base/timefmt.h"
#include "vfsz/vfsz/vfs.h"

namespace vorn::clients {

// DirListItem is one listing entry; scripts see the fields under these names (also its JSON keys).
struct DirListItem {
  std::string Name;
  std::string Type;  // "DIR" for a folder, "FILE" for anything else
  int64_t Size = 0;
  TimePoint TimeStamp{};
};

// FileInfoToDirListItem: the record's base name, type, size and modification time.
[[nodiscard]] DirListItem FileInfoToDirListItem(const vfsz::FileInformation& fi);

}  // namespace vorn::clients
