// binding.h — how native C++ reaches a script run: values, positional arguments, native functions,
// live native records and constructors, and the runtime handle on which globals are set.
//
// Nothing here names the interpreter's own types, so any folder may include it. The interpreter
// side lives in the .cpp files of zeltan/internal.
//
// Conversions from native to script (Value):
//   Undefined, Null ("no value"), Bool, Number, Int (64-bit, shown as a number), Text (UTF-8; invalid
//   bytes reach the script as U+FFFD), Bytes (an array of numbers 0..255), Time (a Date), List (an
//   array), Map (an object with the keys in order), Record (a live native record), Function (a
//   native function).
// Conversions from script to native (Args): by position, a missing argument is undefined; Text is
// the language's text form ("undefined", "null"), Int the integer conversion with the fraction
// dropped and NaN as 0 (clamped to 64 bits), OptText the optional-text rule (missing, undefined and
// null give empty text), Export the native form of a value, Time the date conversion asTime.
//
// A native function runs on the run's task and returns a Value; it may instead ask for a catchable
// script error (Throw) or for an end that unwinds the whole run (Exit, Fail), which neither catch
// nor finally sees. A C++ exception escaping a native is such an unwinding failure, with its text.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/timefmt.h"

namespace vorn::zeltan {

class Record;
class Args;
class Value;

using NativeFn = std::function<Value(Args&)>;
using List = std::vector<Value>;
using Map = std::vector<std::pair<std::string, Value>>;

struct Undefined {};
struct Null {};
struct Bytes {
  std::string data;
};

// A value of the run itself (an object, a Symbol, a BigInt), opaque to natives; valid only during
// the run that made it.
struct ScriptRef {
  std::shared_ptr<void> handle;
};

// Points in time of the date conversion: microseconds since the epoch, so that every script Date
// (years 1 to 9999 and beyond) fits, which a TimePoint (nanoseconds, about 1678 to 2262) does not.
using WideTime = std::chrono::sys_time<std::chrono::microseconds>;

// A point in time with the zone its calendar fields are read in: the local zone (a Date, a number)
// or a fixed offset (a text with a zone; UTC for a text without one).
struct ZonedTime {
  WideTime t{};
  bool local = true;
  int offsetSeconds = 0;  // when not local
  bool zero = false;      // the zero point in time: January 1 of year 1, 00:00:00 UTC

  // Milliseconds since the epoch, the fraction dropped.
  [[nodiscard]] int64_t epochMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }
  // timePoint is t held at the ends of what a TimePoint holds.
  [[nodiscard]] TimePoint timePoint() const {
    using std::chrono::microseconds;
    constexpr auto lo = std::chrono::duration_cast<microseconds>(TimePoint::min().time_since_epoch()) + microseconds(1);
    constexpr auto hi = std::chrono::duration_cast<microseconds>(TimePoint::max().time_since_epoch()) - microseconds(1);
    const auto d = std::clamp(t.time_since_epoch(), lo, hi);
    return TimePoint(std::chrono::duration_cast<TimePoint::duration>(d));
  }
};

// The milliseconds on either side of the epoch that a script Date holds.
inline constexpr double kMaxTimeMs = 8.64e15;

// ParseDateText reads the five date layouts of asTime: RFC 3339 with fractional seconds and a zone,
// RFC 3339 with a zone, date "T" time (UTC), date " " time (UTC), a date alone (midnight UTC).
[[nodiscard]] std::optional<ZonedTime> ParseDateText(std::string_view text);

class Value {
 public:
  using Storage =
      std::variant<Undefined, Null, bool, double, int64_t, std::string, Bytes, TimePoint, std::shared_ptr<const List>,
                   std::shared_ptr<const Map>, std::shared_ptr<Record>, std::shared_ptr<const NativeFn>, ScriptRef>;

  Value() = default;
  Value(Undefined) {}
  Value(Null v) : v_(v) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(int64_t i) : v_(i) {}
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(TimePoint t) : v_(t) {}
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}
  Value(std::shared_ptr<Record> r) : v_(std::move(r)) {}
  Value(NativeFn f) : v_(std::make_shared<const NativeFn>(std::move(f))) {}
  Value(ScriptRef r) : v_(std::move(r)) {}

  [[nodiscard]] const Storage& storage() const noexcept { return v_; }
  template <class T>
  [[nodiscard]] bool is() const noexcept {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  [[nodiscard]] const T* get() const noexcept {
    return std::get_if<T>(&v_);
  }
  [[nodiscard]] bool isNullish() const noexcept { return is<Undefined>() || is<Null>(); }

 private:
  Storage v_;
};

// ---- Live native records ----------------------------------------------------------------------

// The kinds of field a record shows; a field points into its record, which the script object keeps
// alive, so reads and writes from either side see the same storage.
enum class FieldKind { Text, Int, Bool, Number, Time, Record, Custom };

struct FieldDesc {
  std::string name;
  FieldKind kind = FieldKind::Text;
  void* ptr = nullptr;                           // std::string*, int64_t*, bool*, double*, TimePoint*
  std::function<std::shared_ptr<Record>()> rec;  // Record: the nested record, shared by reference
  bool readOnly = false;
  // Custom: the field's value comes from get and an assignment goes to set, as the record decides.
  std::function<Value()> get;
  std::function<void(Args&)> set;
  std::function<void()> removed;  // Custom: the script deleted the property
};

struct MethodDesc {
  std::string name;
  NativeFn fn;
};

// RecordSpec is what a record shows to scripts: its fields and methods under their own names, in
// the order given.
class RecordSpec {
 public:
  void Text(std::string name, std::string* p) {
    fields.push_back({std::move(name), FieldKind::Text, p, {}, false, {}, {}, {}});
  }
  void Int(std::string name, int64_t* p) {
    fields.push_back({std::move(name), FieldKind::Int, p, {}, false, {}, {}, {}});
  }
  void Bool(std::string name, bool* p) {
    fields.push_back({std::move(name), FieldKind::Bool, p, {}, false, {}, {}, {}});
  }
  void Number(std::string name, double* p) {
    fields.push_back({std::move(name), FieldKind::Number, p, {}, false, {}, {}, {}});
  }
  void Time(std::string name, TimePoint* p) {
    fields.push_back({std::move(name), FieldKind::Time, p, {}, false, {}, {}, {}});
  }
  // Nested records are shown by reference: a change through record.Nested.X is seen at once.
  void Nested(std::string name, std::function<std::shared_ptr<Record>()> get) {
    fields.push_back({std::move(name), FieldKind::Record, nullptr, std::move(get), true, {}, {}, {}});
  }
  // A field whose reads and writes the record handles itself (set receives the assigned value as
  // argument 0); removed, when given, learns that the script deleted the property.
  void Custom(std::string name, std::function<Value()> get, std::function<void(Args&)> set,
              std::function<void()> removed = {}) {
    FieldDesc f{std::move(name), FieldKind::Custom, nullptr, {}, false, {}, {}, {}};
    f.get = std::move(get);
    f.set = std::move(set);
    f.removed = std::move(removed);
    fields.push_back(std::move(f));
  }
  // Methods are bound to their record whatever `this` the script calls them with.
  void Method(std::string name, NativeFn fn) { methods.push_back({std::move(name), std::move(fn)}); }

  std::vector<FieldDesc> fields;
  std::vector<MethodDesc> methods;
};

class Record : public std::enable_shared_from_this<Record> {
 public:
  virtual ~Record() = default;
  // Describe lists the fields and methods; called once per script object made for the record.
  virtual void Describe(RecordSpec& spec) = 0;
};

// ---- Arguments --------------------------------------------------------------------------------

// Args gives a native function its arguments by position and takes its way out.
class Args {
 public:
  virtual ~Args() = default;
  [[nodiscard]] virtual size_t Count() const = 0;
  // Present: the argument was given (it may still be undefined).
  [[nodiscard]] bool Present(size_t i) const { return i < Count(); }
  [[nodiscard]] virtual bool IsNullish(size_t i) const = 0;
  [[nodiscard]] virtual bool IsUndefined(size_t i) const = 0;
  [[nodiscard]] virtual std::string Text(size_t i) = 0;
  [[nodiscard]] virtual int64_t Int(size_t i) = 0;
  [[nodiscard]] virtual double Number(size_t i) = 0;
  [[nodiscard]] virtual bool Bool(size_t i) = 0;
  [[nodiscard]] std::string OptText(size_t i) { return IsNullish(i) ? std::string() : Text(i); }
  // Export gives the native form: booleans, numbers (double), texts, Date as Time, arrays as List,
  // native records as Record, other objects as Map of their own enumerable properties, functions
  // as Undefined, Symbols and BigInts (no native form) as ScriptRef. Nesting deeper than 64 levels
  // is cut off as Undefined. A value that holds itself, or one of more than about a million values
  // (or 256 MiB of text), is refused with a catchable script error; a halted run ends the export.
  [[nodiscard]] virtual Value Export(size_t i) = 0;
  // Time is the date conversion asTime: a Date or a record's time field, finite milliseconds since
  // the epoch, or a text in one of the five date layouts; nullopt otherwise.
  [[nodiscard]] virtual std::optional<ZonedTime> Time(size_t i) = 0;
  // IsObject: the argument is an object (arrays and functions included).
  [[nodiscard]] virtual bool IsObject(size_t i) const = 0;
  // JSONText is the argument as JSON.stringify writes it; nullopt when that fails (a cycle) or
  // gives no text (a function).
  [[nodiscard]] virtual std::optional<std::string> JSONText(size_t i) = 0;
  // RunContext is the context of the run the call belongs to: it ends at the run's time-out or when
  // the run's caller cancels it. A native that waits hands it on.
  [[nodiscard]] virtual Context RunContext() const = 0;
  // The native record behind a script object made from one, or null.
  [[nodiscard]] virtual std::shared_ptr<Record> RecordOf(size_t i) = 0;

  // Throw asks for a catchable script Error with the message; the native's own result is ignored.
  virtual Value Throw(std::string message) = 0;
  // Exit unwinds the run as the exit signal with the code; Fail unwinds it as another failure
  // whose text the run reports ("scripting engine recovered from: <text>").
  virtual Value Exit(int64_t code) = 0;
  virtual Value Fail(std::string text) = 0;
  // NewDate calls the run's Date constructor with the milliseconds; a failure is a thrown Error.
  [[nodiscard]] virtual Value NewDate(int64_t ms) = 0;
};

// ---- The runtime handle ------------------------------------------------------------------------

using ConstructorFn = std::function<std::shared_ptr<Record>(Args&)>;

// Runtime is one run's global object: what installers and host extensions set.
// It is valid only on the run's task and only during the run.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // Set puts a value on the global object, replacing what was there under the name.
  virtual void Set(std::string_view name, const Value& v) = 0;
  // SetFunction puts a native function, with native functions as its members (Log.Trace, ...).
  virtual void SetFunction(std::string_view name, NativeFn fn,
                           std::vector<std::pair<std::string, NativeFn>> members = {}) = 0;
  // SetConstructor puts a function used with new; each new gives the made record's script object.
  virtual void SetConstructor(std::string_view name, ConstructorFn fn) = 0;
  // Has: the global object has an own property of that name.
  [[nodiscard]] virtual bool Has(std::string_view name) = 0;
  // Get reads a global in its native form (as Export does); Undefined when absent.
  [[nodiscard]] virtual Value Get(std::string_view name) = 0;
};

}  // namespace vorn::zeltan
