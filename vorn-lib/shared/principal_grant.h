// principal_grant.h — one principal granted on a VFS, as heads and the node exchange it.
#pragma once

#include <string>

#include "base/timefmt.h"

namespace vorn::shared {

struct PrincipalGrant {
  std::string PrincipalID;
  TimePoint GrantedOn{};  // the zero time point when unknown
};

}  // namespace vorn::shared
