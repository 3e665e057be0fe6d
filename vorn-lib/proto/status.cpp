/*
 * Packs a code and message into a typed error and recovers them by searching the error's chain for
 * that payload.
 */
#include "vorn-lib/proto/status.h"

#include <array>

namespace vorn::proto {

Error StatusError(Code code, std::string message) {
  if (code == Code::OK) return {};
  std::string text = message;
  return Error::Typed(StatusPayload{code, std::move(message)}, std::move(text));
}

Status StatusOf(const Error& err) {
  if (!err) return {};
  // The code comes from the payload but the text from err itself, so context added by wrapping is
  // kept.
  if (const auto* p = As<StatusPayload>(err)) return {p->code, err.Message()};
  return {Code::Unknown, err.Message()};
}

Code CodeOf(const Error& err) { return StatusOf(err).code; }

std::string CodeName(Code code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
      "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
      "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
      "DATA_LOSS", "UNAUTHENTICATED"};
  auto n = static_cast<int>(code);
  // Valid indexes are 0 to 16; 17 gives "CODE(17)".
  if (n >= 0 && n < static_cast<int>(kNames.size())) return std::string(kNames[n]);
  return Sprintf("CODE(%d)", n);
}

}  // namespace vorn::proto
