// access_list.h — granting a local account full access to a file or folder.
//
// On this machine the grant is a POSIX access-list entry for the account's user with read, write
// and execute; on a folder the same entry also goes into its default list, so files and folders
// made inside it later inherit it. Existing entries stay, and the owner is not changed.
#pragma once

#include <string>

#include "base/error.h"

namespace vorn::platform {

// GrantFullAccess adds the entry; an account name the system does not know is the error
// "unknown account: <name>", a failed read or write of the list the host's error.
[[nodiscard]] Error GrantFullAccess(const std::string& path, const std::string& account);

}  // namespace vorn::platform
