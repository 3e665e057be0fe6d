// database_impl.h — the implementation side of opening a named document database. The open call
// and its options are public, in orvel/database.h; this header adds what the folder's own code
// shares about the database's place on disk.
#pragma once

#include <string>
#include <string_view>

#include "orvel/database.h"

namespace vorn::orvel::db {

// hexName gives the lowercase hexadecimal text of the name's bytes: the name of the database's
// sub-folder.
[[nodiscard]] std::string hexName(std::string_view name);

}  // namespace vorn::orvel::db
