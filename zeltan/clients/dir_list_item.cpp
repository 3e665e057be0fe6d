/*
 * Builds a listing record from file information; whatever is not a directory becomes "FILE".
 */
#include "zeltan/clients/dir_list_item.h"

#include "vfsz/vfsz/path.h"

namespace vorn::clients {

DirListItem FileInfoToDirListItem(const vfsz::FileInformation& fi) {
  return DirListItem{vfsz::BaseOf(fi.Name()), fi.IsDir() ? "DIR" : "FILE", fi.Size(), fi.ModTime()};
}

}  // namespace vorn::clients
