// format.h — the system's own message formatting: Sprintf and Errorf with printf-style verbs.
//
// Verbs: %s text, %d decimal, %q double-quoted text with backslash escapes (a quoted character for
// integers), %v a value's default form (an error's text, a number, true/false), %w an error's text
// that stays reachable through Is, %x/%X hexadecimal, %o octal, %b binary, %c a character,
// %t true/false, %e/%f/%g floating point, %% a literal percent. Flags "-+ #0", width and precision
// work as in printf. A mismatch never crashes: an unknown verb gives "%!z(int=5)", a missing
// argument "%!d(MISSING)", a spare one "%!(EXTRA int=5)".
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace vorn {

// One argument of Sprintf/Errorf, captured by value or by view for the length of the call.
struct FormatArg {
  enum class Kind { Str, Int, Uint, Float, Bool, Err, Duration, Ptr, Nil };
  Kind kind = Kind::Nil;
  std::string_view str;  // Str (borrowed for the call)
  std::string owned;     // Str when the value had to be converted
  int64_t i = 0;         // Int, Duration (nanoseconds)
  uint64_t u = 0;        // Uint
  double f = 0;          // Float
  bool b = false;        // Bool
  Error err;             // Err
  const void* p = nullptr;
  const char* typeName = "";  // for mismatch diagnostics ("int", "string", ...)
};

template <class T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

namespace detail {
template <class T>
FormatArg ToFormatArg(const T& v) {
  FormatArg a;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Error>) {
    a.kind = FormatArg::Kind::Err;
    a.err = v;
    a.typeName = "error";
  } else if constexpr (std::is_same_v<D, bool>) {
    a.kind = FormatArg::Kind::Bool;
    a.b = v;
    a.typeName = "bool";
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = FormatArg::Kind::Int;
    a.i = static_cast<unsigned char>(v);
    a.typeName = "uint8";
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = FormatArg::Kind::Int;
    a.i = static_cast<int64_t>(v);
    a.typeName = "int";
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FormatArg::Kind::Int;
    a.i = static_cast<int64_t>(v);
    a.typeName = "int";
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FormatArg::Kind::Uint;
    a.u = static_cast<uint64_t>(v);
    a.typeName = "uint";
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FormatArg::Kind::Float;
    a.f = static_cast<double>(v);
    a.typeName = "float64";
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.kind = FormatArg::Kind::Str;
    a.str = std::string_view(v);
    a.typeName = "string";
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
    a.kind = FormatArg::Kind::Duration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
    a.typeName = "time.Duration";
  } else if constexpr (HasStringMethod<D>) {
    a.kind = FormatArg::Kind::Str;
    a.owned = v.String();
    a.typeName = "string";
  } else if constexpr (std::is_pointer_v<D> || std::is_null_pointer_v<D>) {
    a.kind = FormatArg::Kind::Ptr;
    a.p = static_cast<const void*>(v);
    a.typeName = "pointer";
  } else {
    static_assert(sizeof(T) == 0, "type cannot be formatted by Sprintf/Errorf");
  }
  return a;
}

struct Formatted {
  std::string text;
  std::vector<Error> wrapped;  // errors given to %w, in order
};
Formatted FormatArgs(std::string_view format, const std::vector<FormatArg>& args);
}  // namespace detail

// Sprintf formats with the verbs above; %w formats like %v.
template <class... Args>
[[nodiscard]] std::string Sprintf(std::string_view format, const Args&... args) {
  std::vector<FormatArg> v;
  v.reserve(sizeof...(Args));
  (v.push_back(detail::ToFormatArg(args)), ...);
  return detail::FormatArgs(format, v).text;
}

// Errorf formats a message; errors given to %w stay reachable through Is and As.
template <class... Args>
[[nodiscard]] Error Errorf(std::string_view format, const Args&... args) {
  std::vector<FormatArg> v;
  v.reserve(sizeof...(Args));
  (v.push_back(detail::ToFormatArg(args)), ...);
  auto out = detail::FormatArgs(format, v);
  if (out.wrapped.empty()) return Error::New(std::move(out.text));
  if (out.wrapped.size() == 1) return Error::Wrap(std::move(out.text), std::move(out.wrapped[0]));
  // Several %w: the new error wraps all of them.
  return Error::Wrap(std::move(out.text), Error::Join(std::move(out.wrapped)));
}

// Quote gives s in double quotes with backslash escapes for quotes, backslashes, control
// characters and invalid UTF-8 (printable Unicode is kept as it is).
[[nodiscard]] std::string Quote(std::string_view s);

// FormatFloat gives the shortest form of v that reads back the same ("2", "0.5", "1e+21", "1e-07").
[[nodiscard]] std::string FormatFloat(double v);

}  // namespace vorn
