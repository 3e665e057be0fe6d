// trace.h — the entry and exit trace lines of a served call.
#pragma once

#include <string_view>

#include "loglib/logger.h"

namespace vorn::server {

// callTrace writes "+entry" when made and the "-exit" line, prepared at the same moment, when it
// goes out of scope (on every way out of the method).
class callTrace {
 public:
  callTrace(loglib::Logger& log, std::string_view fn)
      : exit_(std::move(log.Trc().Svc("vorn-srv").Fn(fn).Tag("-exit"))) {
    log.Trc().Svc("vorn-srv").Fn(fn).Tag("+entry").Write();
  }
  ~callTrace() { exit_.Write(); }
  callTrace(const callTrace&) = delete;
  callTrace& operator=(const callTrace&) = delete;

 private:
  loglib::LogEntry exit_;
};

}  // namespace vorn::server
