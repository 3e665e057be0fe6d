// log_entry.h — one log line under construction, built fluently and ended with Write.
//
//   log->Inf().Svc("vorn-srv").Fn("Serve").Str("addr", addr).Dur("took", d).Write();
//
// A line is one JSON object: "time", "level" and "service" first, then one member per call in call
// order (a key may repeat), then a line feed. There is no message member. Below the logger's
// threshold the logger hands out the no-op entry (a LogEntry holding nothing): every operation
// returns at once, formats nothing and allocates nothing.
//
// An entry belongs to the task that builds it and ends with exactly one Write. Keys are written as
// they are given, without escaping: pass only keys that are literals of the calling code, never text
// that came from outside (values, by contrast, are always escaped).
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace vorn::loglib {

// Severity of a line and threshold of a logger; also the first parameter of the VFS log callback.
enum Severity : int {
  SeverityNone = 0,  // never valid as a threshold
  SeverityTrace = 1,
  SeverityDebug = 2,
  SeverityInfo = 3,
  SeverityWarn = 4,
  SeverityError = 5,
};

// RawJSON is a value that is already JSON text; Struct and Any insert it as it stands.
struct RawJSON {
  std::string text;
};

// JSONEncoder<T> lets a type give its own JSON encoding to Struct and Any: specialise it with
//   static bool Encode(const T& v, std::string& out);   // false when v cannot be encoded
// (loglib/log_json.h does this for nlohmann::json values).
template <class T>
struct JSONEncoder;

class LogEntry;

namespace detail {
struct EntryState;

template <class T>
concept HasJSONEncoder = requires(const T& v, std::string& out) {
  { JSONEncoder<T>::Encode(v, out) } -> std::convertible_to<bool>;
};
template <class T>
concept StringLike = std::is_convertible_v<const T&, std::string_view>;
template <class T>
concept IsDuration = requires { typename T::rep; typename T::period; } &&
                     std::is_same_v<T, std::chrono::duration<typename T::rep, typename T::period>>;
template <class T>
concept IsTimePoint = std::is_same_v<T, std::chrono::system_clock::time_point> ||
                      requires(const T& t) { std::chrono::time_point_cast<std::chrono::system_clock::duration>(t); } &&
                          std::is_same_v<typename T::clock, std::chrono::system_clock>;
template <class T>
concept IsOptional = requires { typename T::value_type; } && std::is_same_v<T, std::optional<typename T::value_type>>;
template <class T>
concept IsSmartPtr = requires(const T& p) {
  typename T::element_type;
  { p.get() } -> std::convertible_to<const typename T::element_type*>;
};
template <class T>
concept IsMap = requires { typename T::key_type; typename T::mapped_type; } && requires(const T& m) {
  m.begin();
  m.end();
};
template <class T>
concept IsByteRange = requires(const T& r) {
  { std::span<const uint8_t>(r) };
};
template <class T>
concept IsRange = requires(const T& r) {
  r.begin();
  r.end();
} && !StringLike<T> && !IsMap<T>;

// The name of a type for TypeOf, demangled.
std::string typeName(const std::type_info& t);
}  // namespace detail

class LogEntry {
 public:
  // The no-op entry.
  LogEntry() noexcept = default;
  LogEntry(LogEntry&& o) noexcept : st_(o.st_) { o.st_ = nullptr; }
  LogEntry& operator=(LogEntry&& o) noexcept;
  LogEntry(const LogEntry&) = delete;
  LogEntry& operator=(const LogEntry&) = delete;
  // An entry dropped without Write writes nothing.
  ~LogEntry() {
    if (st_) release();
  }

  // Enabled reports whether this entry will write a line (false for the no-op entry).
  [[nodiscard]] bool Enabled() const noexcept { return st_ != nullptr; }

  // Any writes a value by its kind: text as a string, numbers, booleans, durations (milliseconds),
  // times (RFC 3339), errors (their text), lists as arrays, values with String() as that text,
  // RawJSON and JSONEncoder types as their JSON. Skipped when the value is null (nullptr, an empty
  // optional or smart pointer, no error).
  template <class T>
  LogEntry& Any(std::string_view key, const T& v) {
    if constexpr (std::is_null_pointer_v<T>) {
      return *this;
    } else {
      if (!st_ || isNull(v)) return *this;
      putKey(key);
      putAny(v);
      return *this;
    }
  }
  // Anys writes one Any field per map entry whose value is not null.
  template <class M>
    requires detail::IsMap<M>
  LogEntry& Anys(const M& m) {
    if (!st_) return *this;
    for (const auto& [k, v] : m) Any(std::string_view(k), v);
    return *this;
  }
  // Array writes a JSON array of one-member objects, one per map entry with a non-null value.
  template <class M>
    requires detail::IsMap<M>
  LogEntry& Array(std::string_view key, const M& m) {
    if (!st_) return *this;
    putKey(key);
    putRaw("[");
    bool first = true;
    for (const auto& [k, v] : m) {
      if (isNull(v)) continue;
      if (!first) putRaw(",");
      first = false;
      putRaw("{");
      putKeyNoComma(std::string_view(k));
      putAny(v);
      putRaw("}");
    }
    putRaw("]");
    return *this;
  }
  // Array with an absent map (a null pointer) writes nothing.
  template <class M>
    requires detail::IsMap<M>
  LogEntry& Array(std::string_view key, const M* m) {
    if (!st_ || !m) return *this;
    return Array(key, *m);
  }
  LogEntry& Bool(std::string_view key, bool v);
  // Bytes writes the bytes as a JSON string; skipped when empty.
  LogEntry& Bytes(std::string_view key, std::string_view v);
  LogEntry& Bytes(std::string_view key, std::span<const uint8_t> v);
  // CliIP writes "clientIP"; the address is 4 or 16 bytes (IPv4-in-IPv6 is written dotted);
  // skipped when empty.
  LogEntry& CliIP(std::span<const uint8_t> ip);
  LogEntry& CliIPs(std::string_view ip);
  LogEntry& CliPort(int64_t port);
  // Comment writes "comment" formatted like Sprintf; skipped when the format is empty.
  template <class... Args>
  LogEntry& Comment(std::string_view format, const Args&... args) {
    if (!st_ || format.empty()) return *this;
    if constexpr (sizeof...(Args) == 0) return putStrField("comment", vorn::Sprintf(format));
    else return putStrField("comment", vorn::Sprintf(format, args...));
  }
  // Dur writes milliseconds as a number (1.5 ms → 1.500000, 2 ms → 2).
  template <class Rep, class Period>
  LogEntry& Dur(std::string_view key, std::chrono::duration<Rep, Period> d) {
    if (!st_) return *this;
    return durField(key, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
  // DurHuman writes the short text of a duration ("1h2m3.5s", "1.5ms", "0s").
  template <class Rep, class Period>
  LogEntry& DurHuman(std::string_view key, std::chrono::duration<Rep, Period> d) {
    if (!st_) return *this;
    return durHumanField(key, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
  // Error writes "error" with the error's text; skipped when there is no error.
  LogEntry& Error(const vorn::Error& err);
  // Fields reads key, value, key, value, ...; a last key without a value is ignored, pairs with an
  // empty or null key or a null value are skipped; text values give strings, others Any fields.
  template <class... Args>
  LogEntry& Fields(const Args&... args) {
    if (!st_) return *this;
    fieldsPairs(args...);
    return *this;
  }
  LogEntry& Fn(std::string_view fn);
  // FromFunc writes "fromFunc": the function that called the caller; skipped when unknown.
  LogEntry& FromFunc(bool shortName);
  // Func writes "func": the calling function.
  LogEntry& Func(bool shortName, std::source_location loc = std::source_location::current());
  // Hex writes two lowercase hexadecimal digits per byte; skipped when empty.
  LogEntry& Hex(std::string_view key, std::string_view v);
  LogEntry& Hex(std::string_view key, std::span<const uint8_t> v);
  // Latency since start; every Lat* operation is skipped when start is the zero time.
  LogEntry& Lath(std::chrono::system_clock::time_point start);   // "latencyHuman"
  LogEntry& Latm(std::chrono::system_clock::time_point start);   // "latencyMilli"
  LogEntry& Latmh(std::chrono::system_clock::time_point start);  // "latencyMilli", "latencyHuman"
  LogEntry& Lats(std::chrono::system_clock::time_point start);   // "latencySec"
  LogEntry& Latsh(std::chrono::system_clock::time_point start);  // "latencySec", "latencyHuman"
  LogEntry& Mtd(std::string_view method);
  // Num writes integers and floats as numbers, any other value as the string "NAN".
  template <class T>
  LogEntry& Num(std::string_view key, const T& v) {
    if (!st_) return *this;
    putKey(key);
    if constexpr (std::is_same_v<T, bool>) putString("NAN");
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) putInt(static_cast<int64_t>(v));
    else if constexpr (std::is_integral_v<T>) putUint(static_cast<uint64_t>(v));
    else if constexpr (std::is_same_v<T, float>) putFloat32(v);
    else if constexpr (std::is_floating_point_v<T>) putFloat(static_cast<double>(v));
    else putString("NAN");
    return *this;
  }
  LogEntry& Proto(std::string_view protocol);
  LogEntry& Sess(std::string_view sessionID);
  LogEntry& SrvIP(std::span<const uint8_t> ip);
  LogEntry& SrvIPs(std::string_view ip);
  LogEntry& SrvPort(int64_t port);
  // Stack writes "stack": the calling task's stack trace.
  LogEntry& Stack();
  LogEntry& Status(int64_t code);
  LogEntry& Str(std::string_view key, std::string_view v);
  LogEntry& StrOpt(std::string_view key, std::string_view v);
  // Strf writes a formatted text; skipped when the format is empty.
  template <class... Args>
  LogEntry& Strf(std::string_view key, std::string_view format, const Args&... args) {
    if (!st_ || format.empty()) return *this;
    if constexpr (sizeof...(Args) == 0) return putStrField(key, vorn::Sprintf(format));
    else return putStrField(key, vorn::Sprintf(format, args...));
  }
  // Strs writes a JSON array of strings; skipped when the list is empty.
  template <class R>
    requires detail::IsRange<R>
  LogEntry& Strs(std::string_view key, const R& list) {
    if (!st_ || list.begin() == list.end()) return *this;
    putKey(key);
    putRaw("[");
    bool first = true;
    for (const auto& s : list) {
      if (!first) putRaw(",");
      first = false;
      putString(std::string_view(s));
    }
    putRaw("]");
    return *this;
  }
  LogEntry& Strs(std::string_view key, std::initializer_list<std::string_view> list) {
    return Strs<std::initializer_list<std::string_view>>(key, list);
  }
  // Struct inserts the value's JSON encoding as it stands ("NAS" when it cannot be encoded);
  // skipped when the value is null.
  template <class T>
  LogEntry& Struct(std::string_view key, const T& v) {
    if (!st_ || isNull(v)) return *this;
    putKey(key);
    if constexpr (std::is_null_pointer_v<T>) {
      putRaw("null");
    } else if constexpr (detail::HasJSONEncoder<T>) {
      std::string out;
      if (JSONEncoder<T>::Encode(v, out)) putRaw(out);
      else putString("NAS");
    } else {
      putAny(v);
    }
    return *this;
  }
  LogEntry& Svc(std::string_view subsystem);
  LogEntry& Tag(std::string_view tag);
  LogEntry& Time(std::string_view key, std::chrono::system_clock::time_point t);
  // TypeOf writes key + "_typeOf" with the name of the value's type.
  template <class T>
  LogEntry& TypeOf(std::string_view key, const T& v) {
    if (!st_) return *this;
    (void)v;
    return typeOfField(key, detail::typeName(typeid(T)));
  }
  LogEntry& User(std::string_view username);
  // Write finishes the line and hands it to the logger's destination; the entry is then empty.
  void Write();

 private:
  friend class LoggerAccess;
  explicit LogEntry(detail::EntryState* st) noexcept : st_(st) {}
  void release() noexcept;

  // Low-level appenders into the line (all require st_).
  void putKey(std::string_view key);
  void putKeyNoComma(std::string_view key);
  void putRaw(std::string_view s);
  void putString(std::string_view s);
  void putInt(int64_t v);
  void putUint(uint64_t v);
  void putFloat(double v);
  void putFloat32(float v);
  void putBool(bool v);
  void putDurMs(int64_t ns);
  void putTime(std::chrono::system_clock::time_point t);
  void putErrorText(const vorn::Error& e);
  LogEntry& putStrField(std::string_view key, std::string_view v);
  LogEntry& durField(std::string_view key, int64_t ns);
  LogEntry& durHumanField(std::string_view key, int64_t ns);
  LogEntry& typeOfField(std::string_view key, const std::string& name);

  template <class T>
  static bool isNull(const T& v) {
    if constexpr (std::is_null_pointer_v<T>) return true;
    else if constexpr (std::is_pointer_v<T>) return v == nullptr;
    else if constexpr (std::is_same_v<T, vorn::Error>) return !v;
    else if constexpr (detail::IsOptional<T>) return !v.has_value();
    else if constexpr (detail::IsSmartPtr<T>) return v.get() == nullptr;
    else return false;
  }

  template <class T>
  void putAny(const T& v) {
    if constexpr (std::is_same_v<T, RawJSON>) {
      putRaw(v.text);
    } else if constexpr (detail::HasJSONEncoder<T>) {
      std::string out;
      if (JSONEncoder<T>::Encode(v, out)) putRaw(out);
      else putString("NAS");
    } else if constexpr (std::is_same_v<T, vorn::Error>) {
      putErrorText(v);
    } else if constexpr (std::is_same_v<T, bool>) {
      putBool(v);
    } else if constexpr (std::is_same_v<T, char>) {
      putString(std::string_view(&v, 1));
    } else if constexpr (std::is_enum_v<T>) {
      putInt(static_cast<int64_t>(v));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      putInt(static_cast<int64_t>(v));
    } else if constexpr (std::is_integral_v<T>) {
      putUint(static_cast<uint64_t>(v));
    } else if constexpr (std::is_same_v<T, float>) {
      putFloat32(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      putFloat(static_cast<double>(v));
    } else if constexpr (detail::StringLike<T>) {
      putString(std::string_view(v));
    } else if constexpr (detail::IsDuration<T>) {
      putDurMs(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count());
    } else if constexpr (detail::IsTimePoint<T>) {
      putTime(std::chrono::time_point_cast<std::chrono::system_clock::duration>(v));
    } else if constexpr (std::is_pointer_v<T> || detail::IsSmartPtr<T>) {
      if (v) putAny(*v);
      else putRaw("null");
    } else if constexpr (detail::IsOptional<T>) {
      if (v) putAny(*v);
      else putRaw("null");
    } else if constexpr (vorn::HasStringMethod<T>) {
      putString(std::string(v.String()));
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
      putString(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
    } else if constexpr (detail::IsMap<T>) {
      putRaw("{");
      bool first = true;
      for (const auto& [k, x] : v) {
        if (!first) putRaw(",");
        first = false;
        putString(std::string_view(k));
        putRaw(":");
        putAny(x);
      }
      putRaw("}");
    } else if constexpr (detail::IsRange<T>) {
      putRaw("[");
      bool first = true;
      for (const auto& x : v) {
        if (!first) putRaw(",");
        first = false;
        putAny(x);
      }
      putRaw("]");
    } else {
      static_assert(sizeof(T) == 0, "loglib: this type has no log form; give it String() or a JSONEncoder");
    }
  }

  void fieldsPairs() {}
  template <class K>
  void fieldsPairs(const K&) {}  // a last key without a value is ignored
  template <class K, class V, class... Rest>
  void fieldsPairs(const K& k, const V& v, const Rest&... rest) {
    fieldsPair(k, v);
    fieldsPairs(rest...);
  }
  template <class K, class V>
  void fieldsPair(const K& k, const V& v) {
    if constexpr (std::is_null_pointer_v<K> || std::is_null_pointer_v<V>) {
      return;
    } else {
      fieldsPairPresent(k, v);
    }
  }
  template <class K, class V>
  void fieldsPairPresent(const K& k, const V& v) {
    if (isNull(k) || isNull(v)) return;
    if constexpr (detail::StringLike<K>) {
      std::string_view key(k);
      if (key.empty()) return;
      if constexpr (detail::StringLike<V>) putStrField(key, std::string_view(v));
      else Any(key, v);
    } else {
      std::string key = vorn::Sprintf("%v", k);
      Any(std::string_view(key), v);
    }
  }

  detail::EntryState* st_ = nullptr;
};

}  // namespace vorn::loglib
