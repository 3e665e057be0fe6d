// service_handler.h — the file service a link serves on each of its tunnels.
#pragma once

#include <memory>

#include "vorn-lib/proto/vorn_service.h"

namespace vorn::server {

class server;

// newServiceHandler makes the file service of one tunnel of link s.
[[nodiscard]] std::shared_ptr<proto::VornServiceServer> newServiceHandler(std::shared_ptr<server> s);

}  // namespace vorn::server
