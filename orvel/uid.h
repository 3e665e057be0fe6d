// uid.h — the database's document identifiers: the shared K-sortable identifiers of utilz.
#pragma once

#include "utilz/uid.h"

namespace vorn::orvel {

using utilz::EncodeUID;
using utilz::kUIDEpoch;
using utilz::UID;
using utilz::UIDGenerator;

}  // namespace vorn::orvel
