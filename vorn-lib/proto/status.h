// status.h — RPC status codes carried as vorn::Error values.
//
// A call of the link ends with a status: a code and a message. Handlers return a status by
// returning StatusError(code, message); any error that is not (and wraps no) status error ends the
// call with code 2 (Unknown) and the error's text, and no error ends it with OK.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "base/io.h"

namespace vorn::proto {

enum class Code : int {
  OK = 0,
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// The payload of a status error, found with As<StatusPayload>.
struct StatusPayload {
  Code code = Code::OK;
  std::string message;
};

// Status is the final state of one call.
struct Status {
  Code code = Code::OK;
  std::string message;
  [[nodiscard]] bool ok() const { return code == Code::OK; }
};

// The end of a stream: the peer has closed its sending side (compare with Is). It is the byte
// streams' end value; no layer of the link turns a file's end into a stream's or back.
using vorn::ErrEOF;

// StatusError makes an error that ends a call with code and message. Code OK gives no error.
[[nodiscard]] Error StatusError(Code code, std::string message);

template <class... Args>
[[nodiscard]] Error Statusf(Code code, std::string_view format, const Args&... args) {
  return StatusError(code, Sprintf(format, args...));
}

// StatusOf gives the status a call ends with when its handler returns err: OK for no error; the
// code of the first status error in err's chain with err's whole text; else Unknown with the text.
[[nodiscard]] Status StatusOf(const Error& err);

// CodeOf is StatusOf(err).code.
[[nodiscard]] Code CodeOf(const Error& err);

// The upper-case name of a code ("NOT_FOUND"); "CODE(<n>)" for a number outside the list.
[[nodiscard]] std::string CodeName(Code code);

}  // namespace vorn::proto
