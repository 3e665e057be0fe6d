// error.h — the error value every fallible operation of Vorn returns.
//
// An Error is a cheap-to-copy handle (one shared pointer) to an immutable node that holds a message,
// an optional wrapped cause, an optional list of joined errors and an optional typed payload.
// A default-constructed Error means "no error". Sentinels made with Error::Sentinel compare by
// identity, never by text: Is(err, ErrX) walks the wrap chain (causes and joined lists) and
// matches only the very node ErrX was made from.
//
// A node may also carry a coarse ErrorCode (not found, permission, unavailable, ...) that callers
// classify by instead of by text: Code(err) gives the first code met walking the chain from the
// outside in, so the layer that heard a store's or peer's answer sets it and every wrap above
// keeps it. The code never changes the text. The REST API answers by it where no rule of its own
// gives a status (httpStatusFor, vornd/server/web/internal.h). The link's file service does not:
// its callers, the heads, read a fixed set of status codes, and every failure outside that set
// answers 13 (failureStatus, vorn-lib/server/error_wrapper.h). A layer that refuses its caller's
// input says so with Invalid, so that the answer is the caller's fault (400), not the node's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace vorn {

// ErrorCode: the coarse class of an error, for decisions (retry, refuse, report as missing) that
// must not depend on the text. Unknown is the code of an error made without one, and of no error.
enum class ErrorCode : uint8_t {
  Unknown = 0,
  NotFound,           // the object, record or name does not exist
  Permission,         // the caller may not do this
  AlreadyExists,      // the object the call would create is there already
  Unavailable,        // the store or peer cannot be reached or refused for now; a retry may succeed
  Deadline,           // the call ran out of time before an answer
  Invalid,            // the request itself is malformed or out of range
  ResourceExhausted,  // a quota, size bound or disk is full
  Internal,           // a broken invariant or an answer that makes no sense
};

// Error is must-use: dropping a returned Error is a compile warning (an error in CI); a caller that
// means to ignore one says so with IgnoreError and the reason.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // Sentinel makes a fixed error value; declare it `inline const Error ErrX = Error::Sentinel("...")`.
  static Error Sentinel(std::string message);
  static Error Sentinel(ErrorCode code, std::string message);
  // New makes a plain error with a message and no cause (and the code, when given).
  static Error New(std::string message);
  static Error New(ErrorCode code, std::string message);
  // Wrap makes an error whose text is `message` and whose cause stays reachable through Is.
  // The message is the full text of the new error (callers add the cause's text themselves).
  // With a code, that code wins over the cause's in Code().
  static Error Wrap(std::string message, Error cause);
  static Error Wrap(ErrorCode code, std::string message, Error cause);
  // Join makes one error of several: its text is their texts joined by newlines; Is finds each.
  // Empty errors are dropped; joining nothing gives no error.
  static Error Join(std::vector<Error> errs);
  // Typed makes an error that carries a payload of type T, found again with As<T>.
  template <class T>
  static Error Typed(T payload, std::string message, Error cause = {});
  template <class T>
  static Error Typed(ErrorCode code, T payload, std::string message, Error cause = {});

  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  // The error's full text; empty for no error.
  const std::string& Message() const noexcept;
  // The wrapped cause; empty when there is none.
  Error Unwrap() const;
  // The joined errors of a Join; empty otherwise.
  const std::vector<Error>& Joined() const noexcept;

  // Identity of the node: two Errors are the same error when they share their node.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

  struct Node;

 private:
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  static Error make(ErrorCode code, std::string message, Error cause);
  static Error makeTyped(ErrorCode code, std::string message, Error cause, std::type_index type,
                         std::shared_ptr<const void> payload);
  friend bool Is(const Error& err, const Error& target) noexcept;
  friend ErrorCode Code(const Error& err) noexcept;
  template <class T>
  friend const T* As(const Error& err) noexcept;
  const void* findPayload(std::type_index type) const noexcept;

  std::shared_ptr<const Node> node_;
};

// Is reports whether target (compared by identity) is err or any error in err's chain.
[[nodiscard]] bool Is(const Error& err, const Error& target) noexcept;

// Code gives the first code found in err's chain, outside in: err's own, then its cause's, then
// each joined error's in order; Unknown when none carries one.
[[nodiscard]] ErrorCode Code(const Error& err) noexcept;

// WithCode gives err with the code set on the outside: the same text, err reachable through Is
// and As (it becomes the cause), and Code() answering `code`. No error stays no error, and the
// code Unknown gives err itself.
[[nodiscard]] Error WithCode(ErrorCode code, Error err);

// As finds the first error in err's chain that carries a payload of type T.
template <class T>
[[nodiscard]] const T* As(const Error& err) noexcept {
  return static_cast<const T*>(err.findPayload(std::type_index(typeid(T))));
}

template <class T>
Error Error::Typed(T payload, std::string message, Error cause) {
  return makeTyped(ErrorCode::Unknown, std::move(message), std::move(cause), std::type_index(typeid(T)),
                   std::make_shared<const T>(std::move(payload)));
}

template <class T>
Error Error::Typed(ErrorCode code, T payload, std::string message, Error cause) {
  return makeTyped(code, std::move(message), std::move(cause), std::type_index(typeid(T)),
                   std::make_shared<const T>(std::move(payload)));
}

// Text of an error for messages and logs; "<nil>" for no error.
std::string ErrorText(const Error& err);

// IgnoreError drops an error on purpose and does nothing else. The reason is a literal that tells
// the reader why dropping it is right here ("best effort: the file may already be gone"); a bare
// (void) of an Error or a Result fails the lint check.
inline void IgnoreError(const Error& /*err*/, std::string_view /*reason*/) noexcept {}

}  // namespace vorn
