// log_entry.h — one log line under construction, built fluently and ended with Write.
//
//   log->Inf().Svc("vorn-srv").Fn("Serve").Str("addr", addr).Dur("took", d).Write();
//
// A line is one JSON object: "time", "level" and "service" first, then one member per call in call
// order (a key may repeat), then a line feed. There is no message member. Below the logger's
// threshold the logger hands out the no-op entry (a LogEntry holding nothing): every operation
// returns at once, formats nothing and allocates nothing.
//
// An entry belongs to the task that builds it and ends with exactly one Write. The key parameter of
// an operation is written as it is given, without escaping: pass only literals of the calling code
// there. Keys that travel with run-time data (the map keys of Anys and Array, the keys of Fields)
// are escaped like values.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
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
concept IsDuration = requires {
  typename T::rep;
  typename T::period;
} && std::is_same_v<T, std::chrono::duration<typename T::rep, typename T::period>>;
template <class T>
concept IsTimePoint = std::is_same_v<T, std::chrono::system_clock::time_point> || (requires(const T& t) {
                        std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
                      } && std::is_same_v<typename T::clock, std::chrono::system_clock>);
template <class T>
concept IsOptional = requires { typename T::value_type; } && std::is_same_v<T, std::optional<typename T::value_type>>;
template <class T>
concept IsSmartPtr = requires(const T& p) {
  typename T::element_type;
  { p.get() } -> std::convertible_to<const typename T::element_type*>;
};
template <class T>
concept IsMap = requires {
  typename T::key_type;
  typename T::mapped_type;
} && requires(const T& m) {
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
    for (const auto& [k, v] : m) {
      if (isNull(v)) continue;
      putDataKey(std::string_view(k));
      putAny(v);
    }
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
      putString(std::string_view(k));
      putRaw(":");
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
  LogEntry& Bool(std::string_view key, bool v) {
    if (st_) boolImpl(key, v);
    return *this;
  }
  // Bytes writes the bytes as a JSON string; skipped when empty.
  LogEntry& Bytes(std::string_view key, std::string_view v) {
    if (st_) bytesImpl(key, v);
    return *this;
  }
  LogEntry& Bytes(std::string_view key, std::span<const uint8_t> v) {
    if (st_) bytesImpl(key, v);
    return *this;
  }
  // CliIP writes "clientIP"; the address is 4 or 16 bytes (IPv4-in-IPv6 is written dotted);
  // skipped when empty.
  LogEntry& CliIP(std::span<const uint8_t> ip) {
    if (st_) cliIPImpl(ip);
    return *this;
  }
  LogEntry& CliIPs(std::string_view ip) {
    if (st_) cliIPsImpl(ip);
    return *this;
  }
  LogEntry& CliPort(int64_t port) {
    if (st_) cliPortImpl(port);
    return *this;
  }
  // Comment writes "comment" formatted like Sprintf; skipped when the format is empty.
  template <class... Args>
  LogEntry& Comment(std::string_view format, const Args&... args) {
    if (!st_ || format.empty()) return *this;
    if constexpr (sizeof...(Args) == 0)
      return putStrField("comment", vorn::Sprintf(format));
    else
      return putStrField("comment", vorn::Sprintf(format, args...));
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
  LogEntry& Error(const vorn::Error& err) {
    if (st_) errorImpl(err);
    return *this;
  }
  // Fields reads key, value, key, value, ...; a last key without a value is ignored, pairs with an
  // empty or null key or a null value are skipped; text values give strings, others Any fields.
  template <class... Args>
  LogEntry& Fields(const Args&... args) {
    if (!st_) return *this;
    fieldsPairs(args...);
    return *this;
  }
  LogEntry& Fn(std::string_view fn) {
    if (st_) fnImpl(fn);
    return *this;
  }
  // FromFunc writes "fromFunc": the function that called the caller; skipped when unknown.
  LogEntry& FromFunc(bool shortName);
  // Func writes "func": the calling function.
  LogEntry& Func(bool shortName, std::source_location loc = std::source_location::current()) {
    if (st_) funcImpl(shortName, loc);
    return *this;
  }
  // Hex writes two lowercase hexadecimal digits per byte; skipped when empty.
  LogEntry& Hex(std::string_view key, std::string_view v) {
    if (st_) hexImpl(key, v);
    return *this;
  }
  LogEntry& Hex(std::string_view key, std::span<const uint8_t> v) {
    if (st_) hexImpl(key, v);
    return *this;
  }
  // Latency since start; every Lat* operation is skipped when start is the zero time.
  LogEntry& Lath(std::chrono::system_clock::time_point start) {  // "latencyHuman"
    if (st_) lathImpl(start);
    return *this;
  }
  LogEntry& Latm(std::chrono::system_clock::time_point start) {  // "latencyMilli"
    if (st_) latmImpl(start);
    return *this;
  }
  LogEntry& Latmh(std::chrono::system_clock::time_point start) {  // "latencyMilli", "latencyHuman"
    if (st_) latmhImpl(start);
    return *this;
  }
  LogEntry& Lats(std::chrono::system_clock::time_point start) {  // "latencySec"
    if (st_) latsImpl(start);
    return *this;
  }
  LogEntry& Latsh(std::chrono::system_clock::time_point start) {  // "latencySec", "latencyHuman"
    if (st_) latshImpl(start);
    return *this;
  }
  LogEntry& Mtd(std::string_view method) {
    if (st_) mtdImpl(method);
    return *this;
  }
  // Num writes integers and floats as numbers, any other value as the string "NAN".
  template <class T>
  LogEntry& Num(std::string_view key, const T& v) {
    if (!st_) return *this;
    putKey(key);
    if constexpr (std::is_same_v<T, bool>)
      putString("NAN");
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
      putInt(static_cast<int64_t>(v));
    else if constexpr (std::is_integral_v<T>)
      putUint(static_cast<uint64_t>(v));
    else if constexpr (std::is_same_v<T, float>)
      putFloat32(v);
    else if constexpr (std::is_floating_point_v<T>)
      putFloat(static_cast<double>(v));
    else
      putString("NAN");
    return *this;
  }
  LogEntry& Proto(std::string_view protocol) {
    if (st_) protoImpl(protocol);
    return *this;
  }
  LogEntry& Sess(std::string_view sessionID) {
    if (st_) sessImpl(sessionID);
    return *this;
  }
  LogEntry& SrvIP(std::span<const uint8_t> ip) {
    if (st_) srvIPImpl(ip);
    return *this;
  }
  LogEntry& SrvIPs(std::string_view ip) {
    if (st_) srvIPsImpl(ip);
    return *this;
  }
  LogEntry& SrvPort(int64_t port) {
    if (st_) srvPortImpl(port);
    return *this;
  }
  // Stack writes "stack": the calling task's stack trace.
  LogEntry& Stack();
  LogEntry& Status(int64_t code) {
    if (st_) statusImpl(code);
    return *this;
  }
  LogEntry& Str(std::string_view key, std::string_view v) {
    if (st_) strImpl(key, v);
    return *this;
  }
  LogEntry& StrOpt(std::string_view key, std::string_view v) {
    if (st_) strOptImpl(key, v);
    return *this;
  }
  // Strf writes a formatted text; skipped when the format is empty.
  template <class... Args>
  LogEntry& Strf(std::string_view key, std::string_view format, const Args&... args) {
    if (!st_ || format.empty()) return *this;
    if constexpr (sizeof...(Args) == 0)
      return putStrField(key, vorn::Sprintf(format));
    else
      return putStrField(key, vorn::Sprintf(format, args...));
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
      if (JSONEncoder<T>::Encode(v, out))
        putRaw(out);
      else
        putString("NAS");
    } else {
      putAny(v);
    }
    return *this;
  }
  LogEntry& Svc(std::string_view subsystem) {
    if (st_) svcImpl(subsystem);
    return *this;
  }
  LogEntry& Tag(std::string_view tag) {
    if (st_) tagImpl(tag);
    return *this;
  }
  LogEntry& Time(std::string_view key, std::chrono::system_clock::time_point t) {
    if (st_) timeImpl(key, t);
    return *this;
  }
  // TypeOf writes key + "_typeOf" with the name of the value's type, as %T of Sprintf names it.
  template <class T>
  LogEntry& TypeOf(std::string_view key, const T& v) {
    if (!st_) return *this;
    (void)v;
    return typeOfField(key, vorn::TypeName<T>());
  }
  LogEntry& User(std::string_view username) {
    if (st_) userImpl(username);
    return *this;
  }
  // Write finishes the line and hands it to the logger's destination; the entry is then empty.
  void Write() {
    if (st_) writeImpl();
  }

 private:
  friend class LoggerAccess;
  explicit LogEntry(detail::EntryState* st) noexcept : st_(st) {}
  void release() noexcept;
  // Out-of-line bodies of the field operations; called only with a line under construction.
  LogEntry& boolImpl(std::string_view key, bool v);
  LogEntry& bytesImpl(std::string_view key, std::string_view v);
  LogEntry& bytesImpl(std::string_view key, std::span<const uint8_t> v);
  LogEntry& cliIPImpl(std::span<const uint8_t> ip);
  LogEntry& cliIPsImpl(std::string_view ip);
  LogEntry& cliPortImpl(int64_t port);
  LogEntry& errorImpl(const vorn::Error& err);
  LogEntry& fnImpl(std::string_view fn);
  LogEntry& funcImpl(bool shortName, std::source_location loc);
  LogEntry& hexImpl(std::string_view key, std::string_view v);
  LogEntry& hexImpl(std::string_view key, std::span<const uint8_t> v);
  LogEntry& lathImpl(std::chrono::system_clock::time_point start);
  LogEntry& latmImpl(std::chrono::system_clock::time_point start);
  LogEntry& latmhImpl(std::chrono::system_clock::time_point start);
  LogEntry& latsImpl(std::chrono::system_clock::time_point start);
  LogEntry& latshImpl(std::chrono::system_clock::time_point start);
  LogEntry& mtdImpl(std::string_view method);
  LogEntry& protoImpl(std::string_view protocol);
  LogEntry& sessImpl(std::string_view sessionID);
  LogEntry& srvIPImpl(std::span<const uint8_t> ip);
  LogEntry& srvIPsImpl(std::string_view ip);
  LogEntry& srvPortImpl(int64_t port);
  LogEntry& statusImpl(int64_t code);
  LogEntry& strImpl(std::string_view key, std::string_view v);
  LogEntry& strOptImpl(std::string_view key, std::string_view v);
  LogEntry& svcImpl(std::string_view subsystem);
  LogEntry& tagImpl(std::string_view tag);
  LogEntry& timeImpl(std::string_view key, std::chrono::system_clock::time_point t);
  LogEntry& userImpl(std::string_view username);
  void writeImpl();

  // Low-level appenders into the line (all require st_).
  void putKey(std::string_view key);
  // putDataKey writes a key that came with run-time data (Anys, Array, Fields), escaped like a value.
  void putDataKey(std::string_view key);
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
    if constexpr (std::is_null_pointer_v<T>)
      return true;
    else if constexpr (std::is_pointer_v<T>)
      return v == nullptr;
    else if constexpr (std::is_same_v<T, vorn::Error>)
      return !v;
    else if constexpr (detail::IsOptional<T>)
      return !v.has_value();
    else if constexpr (detail::IsSmartPtr<T>)
      return v.get() == nullptr;
    else
      return false;
  }

  template <class T>
  void putAny(const T& v) {
    if constexpr (std::is_same_v<T, RawJSON>) {
      putRaw(v.text);
    } else if constexpr (detail::HasJSONEncoder<T>) {
      std::string out;
      if (JSONEncoder<T>::Encode(v, out))
        putRaw(out);
      else
        putString("NAS");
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
      if (v)
        putAny(*v);
      else
        putRaw("null");
    } else if constexpr (detail::IsOptional<T>) {
      if (v)
        putAny(*v);
      else
        putRaw("null");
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
      putDataKey(key);
      if constexpr (detail::StringLike<V>)
        putString(std::string_view(v));
      else
        putAny(v);
    } else {
      putDataKey(vorn::Sprintf("%v", k));
      putAny(v);
    }
  }

  detail::EntryState* st_ = nullptr;
};

}  // namespace vorn::loglib
