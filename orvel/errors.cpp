/*
 * Builds database errors as typed values that keep the bare message in a payload, apart from the
 * full text, so Rewrap can swap the cause without repeating the old one.
 */
#include "orvel/errors.h"

namespace vorn::orvel {

Error NewError(std::string message, Error cause) {
  return NewError(ErrorCode::Unknown, std::move(message), std::move(cause));
}

Error NewError(ErrorCode code, std::string message, Error cause) {
  // Built before the next line moves message away.
  std::string text = cause ? message + ": " + cause.Message() : message;
  return Error::Typed(code, DbErrorInfo{std::move(message)}, std::move(text), std::move(cause));
}

bool IsDbError(const Error& err) {
  if (!err || !err.Joined().empty()) return false;
  const auto* own = As<DbErrorInfo>(err);
  // As can find a payload deeper in the chain; getting the same pointer from the cause means the
  // top node has none of its own.
  return own != nullptr && own != As<DbErrorInfo>(err.Unwrap());
}

std::string ErrorMessage(const Error& err) {
  if (IsDbError(err)) return As<DbErrorInfo>(err)->message;
  return err.Message();
}

Error Rewrap(const Error& err, Error cause) {
  if (!cause) return err;
  return NewError(ErrorMessage(err), std::move(cause));
}

}  // namespace vorn::orvel
