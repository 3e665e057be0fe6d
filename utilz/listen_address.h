// listen_address.h — a "host:port" binding as the listener takes it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vorn::utilz {

// ListenAddress: the host ("0.0.0.0" for an empty one, without brackets) and the port (0, any
// free port, for an empty port text).
struct ListenAddress {
  std::string host;
  int port = 0;
};

// ParseListenAddress reads a binding for the listener; a text that is no host and port, or whose
// port is not a number from 0 to 65535, gives a "listen tcp <text>: ..." error.
[[nodiscard]] Result<ListenAddress> ParseListenAddress(std::string_view text);

}  // namespace vorn::utilz
