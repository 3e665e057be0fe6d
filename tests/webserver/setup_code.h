// setup_code.h — the one-time set-up code a node without an administrator wrote to its
// configuration folder, as the tests read it to set a node up over HTTP.
#pragma once

#include <string>

#include "platform/file_io.h"
#include "vornd/server/web/web_server.h"

namespace vorn::webtest {

// ReadSetupCode gives the code in the folder's set-up code file without its line end ("" when
// there is none).
inline std::string ReadSetupCode(const std::string& configFolder) {
  std::string code = platform::ReadFile(configFolder + "/" + std::string(web::kSetupCodeFile)).value_or(std::string());
  while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
  return code;
}

}  // namespace vorn::webtest
