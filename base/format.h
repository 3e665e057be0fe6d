// format.h — the system's own message formatting: Sprintf and Errorf with printf-style verbs.
//
// Verbs: %s text, %d decimal, %q double-quoted text with backslash escapes (a quoted character for
// integers), %v a value's default form (an error's text, a number, true/false, a list as its
// elements between square brackets separated by blanks, a map as map[k:v k:v]), %w an error's text
// that stays reachable through Is, %T the name of the argument's type (below), %x/%X hexadecimal,
// %o octal, %b binary, %c the character (UTF-8) of a code point, %t true/false, %e/%f/%g floating
// point, %% a literal percent. Flags "-+ #0", width and precision work as in printf: a width or
// precision given as * is taken from the next integer argument, and a negative width means left
// alignment; zero padding never goes to the right and goes after a sign and after the 0x/0X/0b
// prefix of %#x, %#X, %#b; an explicit precision turns zero padding of integers off; %.0d of 0 is
// empty. For %s and %q, width and precision count characters (code points), not bytes.
//
// Type names of %T (also used by the logger's TypeOf): int, int8, int16, int64, uint, uint8 (also
// char), uint16, uint64, float32, float64, bool, string (std::string, string_view, C strings),
// error, time.Duration (any std::chrono::duration), time.Time (a system_clock time point), <nil>
// (nullptr), *T for a pointer or smart pointer to T, []T for a list, map[K]V for a map, and the
// name a type's FormatTraits specialisation gives (the JSON layer's untyped value is "interface {}",
// so its object is "map[string]interface {}"); any other type has its C++ name.
//
// A mismatch never crashes; it writes one of these forms: an unknown verb or one that does not fit
// the argument "%!z(int=5)", a missing argument "%!d(MISSING)", a nil argument "%!d(<nil>)" (%w of
// no error included), a value with no text form "%!v(TypeName)", a spare argument
// "%!(EXTRA int=5)", a format ending in a lone % "%!(NOVERB)", a * width or precision that is no
// integer or beyond 1,000,000 "%!(BADWIDTH)" / "%!(BADPREC)".
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "base/error.h"

namespace vorn {

// FormatTraits<T> may be specialised by a type that wants its own %T name or %v text:
//   static std::string Name();             // the name %T writes
//   static std::string Text(const T& v);   // the text %v and %s write
template <class T>
struct FormatTraits {};

template <class T>
concept HasStringMethod = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

namespace detail {
template <class T>
concept HasTraitsName = requires {
  { FormatTraits<T>::Name() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasTraitsText = requires(const T& v) {
  { FormatTraits<T>::Text(v) } -> std::convertible_to<std::string>;
};
template <class T>
concept MapLike = requires(const T& m) {
  typename T::key_type;
  typename T::mapped_type;
  m.begin();
  m.end();
};
template <class T>
concept ListLike = !MapLike<T> && requires(const T& l) {
  typename T::value_type;
  l.begin();
  l.end();
};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct IsSysTime : std::false_type {};
template <class D>
struct IsSysTime<std::chrono::time_point<std::chrono::system_clock, D>> : std::true_type {};
template <class T>
struct SmartPointee {};
template <class T>
struct SmartPointee<std::shared_ptr<T>> {
  using type = T;
};
template <class T, class Del>
struct SmartPointee<std::unique_ptr<T, Del>> {
  using type = T;
};
template <class T>
concept SmartPointer = requires { typename SmartPointee<T>::type; };

std::string DemangledName(const std::type_info& t);

template <class T>
std::string MakeTypeName();
}  // namespace detail

// TypeName gives the name %T writes for values of type T (see the list above).
template <class T>
const std::string& TypeName() {
  static const std::string name = detail::MakeTypeName<std::remove_cvref_t<T>>();
  return name;
}

namespace detail {
template <class T>
std::string MakeTypeName() {
  using D = T;
  if constexpr (HasTraitsName<D>)
    return FormatTraits<D>::Name();
  else if constexpr (std::is_same_v<D, Error>)
    return "error";
  else if constexpr (std::is_same_v<D, bool>)
    return "bool";
  else if constexpr (std::is_same_v<D, char> || std::is_same_v<D, unsigned char> || std::is_same_v<D, char8_t>)
    return "uint8";
  else if constexpr (std::is_same_v<D, char32_t>)
    return "int32";
  else if constexpr (std::is_same_v<D, int>)
    return "int";
  else if constexpr (std::is_same_v<D, unsigned>)
    return "uint";
  else if constexpr (std::is_integral_v<D>)
    return std::string(std::is_signed_v<D> ? "int" : "uint") + std::to_string(8 * sizeof(D));
  else if constexpr (std::is_same_v<D, float>)
    return "float32";
  else if constexpr (std::is_floating_point_v<D>)
    return "float64";
  else if constexpr (std::is_same_v<D, std::nullptr_t>)
    return "<nil>";
  else if constexpr (std::is_convertible_v<const D&, std::string_view>)
    return "string";
  else if constexpr (IsDuration<D>::value)
    return "time.Duration";
  else if constexpr (IsSysTime<D>::value)
    return "time.Time";
  else if constexpr (std::is_same_v<D, void> || std::is_same_v<D, const void>)
    return "unsafe.Pointer";
  else if constexpr (std::is_pointer_v<D>) {
    using P = std::remove_cv_t<std::remove_pointer_t<D>>;
    if constexpr (std::is_void_v<P>)
      return "unsafe.Pointer";
    else
      return "*" + TypeName<P>();
  } else if constexpr (SmartPointer<D>)
    return "*" + TypeName<typename SmartPointee<D>::type>();
  else if constexpr (MapLike<D>)
    return "map[" + TypeName<typename D::key_type>() + "]" + TypeName<typename D::mapped_type>();
  else if constexpr (ListLike<D>)
    return "[]" + TypeName<typename D::value_type>();
  else
    return DemangledName(typeid(D));
}
}  // namespace detail

// One argument of Sprintf/Errorf, captured by value or by view for the length of the call.
struct FormatArg {
  // Other: a value of no basic kind; `owned` holds its %v text when hasText is set.
  enum class Kind { Str, Int, Uint, Float, Bool, Err, Duration, Ptr, Nil, Other };
  Kind kind = Kind::Nil;
  std::string_view str;  // Str (borrowed for the call)
  std::string owned;     // Str when the value had to be converted; Other's text
  bool hasText = false;  // Other: owned is its text
  int64_t i = 0;         // Int, Duration (nanoseconds)
  uint64_t u = 0;        // Uint
  double f = 0;          // Float
  bool b = false;        // Bool
  Error err;             // Err
  const void* p = nullptr;
  const std::string& (*typeName)() = nullptr;  // the %T name, asked only when needed
};

namespace detail {
// The %v text of one argument (shared with the list and map forms).
std::string DefaultText(const FormatArg& a);
std::string TimeText(int64_t unixNanos);

template <class T>
FormatArg ToFormatArg(const T& v) {
  FormatArg a;
  using D = std::decay_t<T>;
  a.typeName = &TypeName<D>;
  if constexpr (std::is_same_v<D, Error>) {
    a.kind = FormatArg::Kind::Err;
    a.err = v;
  } else if constexpr (std::is_same_v<D, bool>) {
    a.kind = FormatArg::Kind::Bool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = FormatArg::Kind::Int;
    a.i = static_cast<unsigned char>(v);
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = FormatArg::Kind::Int;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FormatArg::Kind::Int;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FormatArg::Kind::Uint;
    a.u = static_cast<uint64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FormatArg::Kind::Float;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_null_pointer_v<D>) {
    a.kind = FormatArg::Kind::Nil;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    if constexpr (std::is_pointer_v<std::remove_cvref_t<T>>) {
      if (v == nullptr) return a;  // a null C string is nil, not text
    }
    a.kind = FormatArg::Kind::Str;
    a.str = std::string_view(v);
  } else if constexpr (IsDuration<D>::value) {
    a.kind = FormatArg::Kind::Duration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
  } else if constexpr (HasTraitsText<D>) {
    a.kind = FormatArg::Kind::Other;
    a.owned = FormatTraits<D>::Text(v);
    a.hasText = true;
  } else if constexpr (HasStringMethod<D>) {
    a.kind = FormatArg::Kind::Str;
    a.owned = v.String();
  } else if constexpr (IsSysTime<D>::value) {
    a.kind = FormatArg::Kind::Other;
    a.owned = TimeText(std::chrono::duration_cast<std::chrono::nanoseconds>(v.time_since_epoch()).count());
    a.hasText = true;
  } else if constexpr (std::is_pointer_v<D>) {
    a.kind = FormatArg::Kind::Ptr;
    a.p = static_cast<const void*>(v);
  } else if constexpr (SmartPointer<D>) {
    a.kind = FormatArg::Kind::Ptr;
    a.p = static_cast<const void*>(v.get());
  } else if constexpr (MapLike<D>) {
    a.kind = FormatArg::Kind::Other;
    a.hasText = true;
    a.owned = "map[";
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) a.owned += ' ';
      first = false;
      a.owned += DefaultText(ToFormatArg(k));
      a.owned += ':';
      a.owned += DefaultText(ToFormatArg(val));
    }
    a.owned += ']';
  } else if constexpr (ListLike<D>) {
    a.kind = FormatArg::Kind::Other;
    a.hasText = true;
    a.owned = "[";
    bool first = true;
    for (const auto& e : v) {
      if (!first) a.owned += ' ';
      first = false;
      a.owned += DefaultText(ToFormatArg(e));
    }
    a.owned += ']';
  } else {
    a.kind = FormatArg::Kind::Other;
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

// Quote gives s in double quotes with backslash escapes for quotes, backslashes, non-printable
// characters (\n, \x01, \u200b, \U000e0001) and invalid UTF-8 bytes (\xff); printable Unicode is
// kept as it is.
[[nodiscard]] std::string Quote(std::string_view s);

// IsPrintable reports whether a code point is a letter, mark, number, punctuation, symbol or the
// ASCII space (what Quote keeps as it is).
[[nodiscard]] bool IsPrintable(char32_t cp);

// FormatFloat gives the shortest form of v that reads back the same, in the %g layout of %v
// ("2", "0.5", "1e+21", "1e-07", "1.234567e+06").
[[nodiscard]] std::string FormatFloat(double v);

// AppendShortestFloat appends the number text of stored JSON and log lines: the shortest digits
// that read back to the same value (as a float when single is set), laid out in plain notation for
// magnitudes from 1e-6 up to 1e21 ("12345678901234567000", "0.000001") and in exponent form
// outside that range ("1e+21", "1e-7"). v must be finite.
void AppendShortestFloat(std::string& out, double v, bool single = false);

}  // namespace vorn
