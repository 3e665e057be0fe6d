// web_router.h — the admin web server's router slot: the web server's routes and middleware
// answer a request through handle; a request nobody handles gets 404.
//
// Include only in the few files that build or serve routes (it pulls in cpp-httplib).
#pragma once

#include <httplib.h>

#include <functional>

namespace vorn::node {

struct webRouter {
  // handle answers a request and returns true, or returns false to leave it unanswered (404).
  std::function<bool(const httplib::Request&, httplib::Response&)> handle;
};

struct httpServer {
  httplib::Server srv;
};

}  // namespace vorn::node
