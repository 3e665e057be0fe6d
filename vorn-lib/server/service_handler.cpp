#include "vorn-lib/server/service_handler.h"

namespace vorn::server {

std::shared_ptr<proto::VornServiceServer> newServiceHandler(std::shared_ptr<server> /*s*/) {
  return std::make_shared<proto::UnimplementedVornServiceServer>();
}

}  // namespace vorn::server
