// context.h — cancellation, deadlines, typed values and call metadata carried through blocking calls.
//
// A Context is a cheap handle to an immutable-looking node; derived contexts (WithCancel,
// WithTimeout, WithDeadline, WithValue, WithMetadata) are children of their parent and are
// cancelled with it. Err() is empty until the context ends, then ErrCanceled or
// ErrDeadlineExceeded. Done() gives a std::stop_token that is stopped when the context ends, so a
// waiter on another thread wakes without polling (std::condition_variable_any, std::stop_callback).
// All operations are safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/timefmt.h"

namespace vorn {

inline const Error ErrCanceled = Error::Sentinel("context canceled");
inline const Error ErrDeadlineExceeded = Error::Sentinel(ErrorCode::Deadline, "context deadline exceeded");

// Call metadata: lower-case keys to values; a key may appear more than once.
using Metadata = std::multimap<std::string, std::string>;

// A typed key for WithValue; keys compare by address, so declare each one once:
//   inline const ContextKey<std::string> kUserKey{"user"};
template <class T>
struct ContextKey {
  const char* name;
};

class Context;
using CancelFunc = std::function<void()>;

namespace detail {
struct ContextNode;
// PendingDeadlines counts the deadlines that the timer still waits for (contexts with a deadline
// that have neither ended nor been dropped).
[[nodiscard]] size_t PendingDeadlines();
}  // namespace detail

class Context {
 public:
  // The background context: never cancelled, no deadline, no values.
  Context();

  // Err is empty while the context runs, then ErrCanceled or ErrDeadlineExceeded.
  [[nodiscard]] Error Err() const;
  [[nodiscard]] bool IsDone() const { return static_cast<bool>(Err()); }
  // Done gives a token stopped when the context ends (never stopped for the background).
  [[nodiscard]] std::stop_token Done() const;
  // Deadline gives the earliest deadline of this context and its ancestors.
  [[nodiscard]] std::optional<TimePoint> Deadline() const;

  // Wait blocks until the context ends. WaitFor/WaitUntil return true when it ended in time.
  void Wait() const;
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(TimePoint t) const;

  // Value finds the nearest value stored under key, or nullptr.
  template <class T>
  [[nodiscard]] const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(findValue(&key));
  }
  // The call metadata of the nearest WithMetadata; empty when none.
  [[nodiscard]] const vorn::Metadata& Metadata() const;
  // MetadataValue gives the first value of a key (compared in lower case), or nullopt.
  [[nodiscard]] std::optional<std::string> MetadataValue(std::string_view key) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextNode> n) : node_(std::move(n)) {}
  const void* findValue(const void* key) const;

  friend Context Background();
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
  friend Context withValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);
  friend Context WithMetadata(const Context& parent, vorn::Metadata md);

  std::shared_ptr<detail::ContextNode> node_;
};

[[nodiscard]] Context Background();
// WithCancel makes a child that ends when cancel is called or the parent ends.
[[nodiscard]] std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// WithDeadline makes a child that also ends with ErrDeadlineExceeded at the deadline.
[[nodiscard]] std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
[[nodiscard]] std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

Context withValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);
template <class T>
[[nodiscard]] Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return withValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

// WithMetadata makes a child whose call metadata is md (keys are lower-cased).
[[nodiscard]] Context WithMetadata(const Context& parent, vorn::Metadata md);
// AppendMetadata makes a child whose metadata is the parent's plus key=value.
[[nodiscard]] Context AppendMetadata(const Context& parent, std::string key, std::string value);

}  // namespace vorn
