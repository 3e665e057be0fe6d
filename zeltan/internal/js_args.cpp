// js_args.cpp — what a native sees of its call: the arguments converted to native values, the
// calls of natives and constructors, and the native records the script holds as objects.
#include <js/Array.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/JSON.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/String.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "base/format.h"
#include "zeltan/internal/js_internal.h"

namespace vorn::zeltan::internal::detail {
namespace {

// The most that one export of a script value to its native form may hold: values (every element,
// property and leaf counted) and bytes of text. Shared objects are exported once per reference,
// so a value built by doubling a reference grows past these long before memory runs out.
constexpr size_t kExportMaxValues = size_t{1} << 20;
constexpr size_t kExportMaxTextBytes = size_t{256} << 20;
// An export looks at the run's halt after this many values.
constexpr size_t kExportHaltEvery = 4096;
// The milliseconds on either side of the epoch that a TimePoint holds (about 1678 to 2262); an
// exported Date beyond them has no native point in time.
constexpr double kTimePointMaxMs = 9.2e12;

// ---- native records ------------------------------------------------------------------------------

struct RecordData {
  std::shared_ptr<Record> rec;
  RecordSpec spec;
};

void recordFinalize(JS::GCContext*, JSObject* obj) {
  const JS::Value& v = JS::GetReservedSlot(obj, 0);
  if (v.isUndefined()) return;
  delete static_cast<RecordData*>(v.toPrivate());
}

RecordData* recordDataOf(JSObject* obj);

// recordDelProperty tells a field that wants to know that the script deleted it.
bool recordDelProperty(JSContext* cx, JS::HandleObject obj, JS::HandleId id, JS::ObjectOpResult& result) {
  RecordData* d = recordDataOf(obj);
  if (d && id.isString()) {
    JS::RootedString name(cx, id.toString());
    std::string text;
    if (stringToUtf8(cx, name, text)) {
      for (const FieldDesc& f : d->spec.fields)
        if (f.name == text && f.removed) f.removed();
    } else {
      JS_ClearPendingException(cx);
    }
  }
  return result.succeed();
}

const JSClassOps kRecordOps = {nullptr, recordDelProperty, nullptr, nullptr, nullptr,
                               nullptr, recordFinalize,    nullptr, nullptr, nullptr};
const JSClass kRecordClass = {"NativeRecord", JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE,
                              &kRecordOps,    nullptr,
                              nullptr,        nullptr};

RecordData* recordDataOf(JSObject* obj) {
  if (!obj || JS::GetClass(obj) != &kRecordClass) return nullptr;
  const JS::Value& v = JS::GetReservedSlot(obj, 0);
  return v.isUndefined() ? nullptr : static_cast<RecordData*>(v.toPrivate());
}

}  // namespace

// ---- arguments -----------------------------------------------------------------------------------

std::string ArgsImpl::Text(size_t i) {
  JS::RootedValue v(cx_, i < a_.length() ? a_[i] : JS::UndefinedValue());
  return textOf(v);
}

int64_t ArgsImpl::Int(size_t i) {
  double d = Number(i);
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

double ArgsImpl::Number(size_t i) {
  if (i >= a_.length()) return std::nan("");
  JS::RootedValue v(cx_, a_[i]);
  double d = 0;
  if (!JS::ToNumber(cx_, v, &d)) throw ConversionFailed{};
  return d;
}

bool ArgsImpl::Bool(size_t i) {
  if (i >= a_.length()) return false;
  JS::RootedValue v(cx_, a_[i]);
  return JS::ToBoolean(v);
}

Value ArgsImpl::Export(size_t i) {
  if (i >= a_.length()) return Undefined{};
  JS::RootedValue v(cx_, a_[i]);
  ExportWalk walk(cx_);
  return exportValue(v, 0, walk);
}

std::optional<ZonedTime> ArgsImpl::Time(size_t i) {
  if (i >= a_.length()) return std::nullopt;
  JS::RootedValue v(cx_, a_[i]);
  return asTime(cx_, v);
}

std::optional<std::string> ArgsImpl::JSONText(size_t i) {
  if (i >= a_.length()) return std::nullopt;
  JS::RootedValue v(cx_, a_[i]);
  std::u16string buf;
  auto sink = [](const char16_t* p, uint32_t n, void* data) -> bool {
    static_cast<std::u16string*>(data)->append(p, n);
    return true;
  };
  if (!JS_Stringify(cx_, &v, nullptr, JS::NullHandleValue, sink, &buf)) {
    // Stringify looks at the interrupt: a halted run ends here instead of going on with the text.
    RunState* st = stateOf(cx_);
    if (st && st->halted.load()) throw ConversionFailed{};
    JS_ClearPendingException(cx_);
    return std::nullopt;
  }
  if (buf.empty()) return std::nullopt;
  JS::RootedString s(cx_, JS_NewUCStringCopyN(cx_, buf.data(), buf.size()));
  std::string out;
  if (!s || !stringToUtf8(cx_, s, out)) {
    JS_ClearPendingException(cx_);
    return std::nullopt;
  }
  return out;
}

bool ArgsImpl::runEnded() const {
  RunState* st = stateOf(cx_);
  return st && st->eng && st->eng->runCtx.Done().stop_requested() && st->eng->endedByDeadline();
}

Context ArgsImpl::RunContext() const {
  RunState* st = stateOf(cx_);
  return st && st->eng ? st->eng->runCtx : Context();
}

std::shared_ptr<Record> ArgsImpl::RecordOf(size_t i) {
  if (i >= a_.length() || !a_[i].isObject()) return nullptr;
  RecordData* d = recordDataOf(&a_[i].toObject());
  return d ? d->rec : nullptr;
}

Value ArgsImpl::Throw(std::string message) {
  outcome_ = Outcome::Throw;
  message_ = std::move(message);
  return Undefined{};
}

Value ArgsImpl::Exit(int64_t code) {
  outcome_ = Outcome::Exit;
  code_ = code;
  return Undefined{};
}

Value ArgsImpl::Fail(std::string text) {
  outcome_ = Outcome::Fail;
  message_ = std::move(text);
  return Undefined{};
}

Value ArgsImpl::NewDate(int64_t ms) {
  JSObject* d = JS::NewDateObject(cx_, JS::TimeClip(static_cast<double>(ms)));
  if (!d) {
    conversionFailed_ = true;
    return Undefined{};
  }
  return ScriptRef{std::make_shared<JS::PersistentRootedValue>(cx_, JS::ObjectValue(*d))};
}

bool ArgsImpl::finish(Value result) {
  RunState* st = stateOf(cx_);
  switch (outcome_) {
    case Outcome::Throw:
      JS_ReportErrorUTF8(cx_, "%s", validUtf8(message_).c_str());
      return false;
    case Outcome::Exit:
      if (st) {
        st->unwind = Unwind::Exit;
        st->exitCode = code_;
      }
      JS_ClearPendingException(cx_);
      return false;
    case Outcome::Fail:
      if (st) {
        st->unwind = Unwind::Fail;
        st->failText = message_;
      }
      JS_ClearPendingException(cx_);
      return false;
    case Outcome::Value:
      break;
  }
  // An Exit or a failure raised by script code that the native called (a toJSON, a callback)
  // unwinds through the native too.
  if (st && st->unwind != Unwind::None) {
    JS_ClearPendingException(cx_);
    return false;
  }
  if (conversionFailed_ || JS_IsExceptionPending(cx_)) return false;
  return toJS(cx_, result, a_.rval());
}

std::string ArgsImpl::textOf(JS::HandleValue v) {
  JS::RootedString s(cx_, JS::ToString(cx_, v));
  std::string out;
  if (!s || !stringToUtf8(cx_, s, out)) throw ConversionFailed{};
  return out;
}

void ArgsImpl::refuse(const std::string& text) {
  JS_ReportErrorUTF8(cx_, "%s", text.c_str());
  throw ConversionFailed{};
}

void ArgsImpl::count(ExportWalk& w, size_t textBytes) {
  ++w.values;
  w.textBytes += textBytes;
  if (w.values > kExportMaxValues)
    refuse(Sprintf("value too large to pass to a native function: more than %d values", kExportMaxValues));
  if (w.textBytes > kExportMaxTextBytes)
    refuse(Sprintf("value too large to pass to a native function: more than %d bytes of text", kExportMaxTextBytes));
  if (w.values % kExportHaltEvery == 0) {
    RunState* st = stateOf(cx_);
    if (st && st->halted.load()) throw ConversionFailed{};
  }
}

Value ArgsImpl::exportValue(JS::HandleValue v, int depth, ExportWalk& w) {
  if (depth > kExportDepth) return Undefined{};
  count(w, 0);
  if (v.isUndefined()) return Undefined{};
  if (v.isNull()) return Null{};
  if (v.isBoolean()) return v.toBoolean();
  if (v.isNumber()) return v.toNumber();
  if (v.isString()) {
    JS::RootedString s(cx_, v.toString());
    count(w, JS_GetStringLength(s));
    std::string out;
    if (!stringToUtf8(cx_, s, out)) throw ConversionFailed{};
    return out;
  }
  // A Symbol or a BigInt has no native form: it stays the run's own value, which a native can
  // only hand back, so that it is not taken for undefined (an SQL parameter would become NULL).
  if (v.isSymbol() || v.isBigInt()) return ScriptRef{std::make_shared<JS::PersistentRootedValue>(cx_, v)};
  if (!v.isObject()) return Undefined{};
  JS::RootedObject obj(cx_, &v.toObject());
  if (RecordData* d = recordDataOf(obj)) return d->rec;
  bool isDate = false;
  if (JS::ObjectIsDate(cx_, obj, &isDate) && isDate) {
    double ms = 0;
    if (js::DateGetMsecSinceEpoch(cx_, obj, &ms) && std::isfinite(ms) && std::fabs(ms) <= kTimePointMaxMs)
      return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double, std::milli>(ms)));
    return Undefined{};
  }
  if (JS_ObjectIsFunction(obj)) return Undefined{};
  // A value that holds itself has no native form: refused at once, before any of it is copied.
  for (JSObject* on : w.path)
    if (on == obj) refuse("cannot pass a cyclic value to a native function: an object or array holds itself");
  if (!w.path.append(obj)) throw ConversionFailed{};
  Value out = exportContainer(obj, depth, w);
  w.path.popBack();
  return out;
}

Value ArgsImpl::exportContainer(JS::HandleObject obj, int depth, ExportWalk& w) {
  bool isArray = false;
  if (!JS::IsArrayObject(cx_, obj, &isArray)) throw ConversionFailed{};
  if (isArray) {
    uint32_t n = 0;
    if (!JS::GetArrayLength(cx_, obj, &n)) throw ConversionFailed{};
    List out;
    out.reserve(std::min<size_t>(n, kExportHaltEvery));
    JS::RootedValue el(cx_);
    for (uint32_t k = 0; k < n; ++k) {
      if (!JS_GetElement(cx_, obj, k, &el)) throw ConversionFailed{};
      out.push_back(exportValue(el, depth + 1, w));
    }
    return out;
  }
  JS::Rooted<JS::IdVector> ids(cx_, JS::IdVector(cx_));
  if (!JS_Enumerate(cx_, obj, &ids)) throw ConversionFailed{};
  Map out;
  JS::RootedValue key(cx_), el(cx_);
  for (size_t k = 0; k < ids.length(); ++k) {
    JS::RootedId id(cx_, ids[k]);
    if (!JS_IdToValue(cx_, id, &key) || !JS_GetPropertyById(cx_, obj, id, &el)) throw ConversionFailed{};
    std::string name = textOf(key);
    count(w, name.size());
    out.emplace_back(std::move(name), exportValue(el, depth + 1, w));
  }
  return out;
}

namespace {

// callThrough runs a native and maps a C++ exception to an unwinding failure.
template <class F>
bool callThrough(ArgsImpl& a, F&& f) {
  Value result;
  try {
    result = f();
  } catch (const ConversionFailed&) {
    return false;
  } catch (const std::exception& ex) {
    a.Fail(ex.what());
  } catch (...) {
    a.Fail("unknown fault");
  }
  // A native that the end of the run's context cut short (a peer's answer that never came) ends
  // the run as timed out, also when it returned before the watchdog had halted the run.
  if (a.runEnded()) return false;
  return a.finish(std::move(result));
}

// halted: the run was halted; no native of it runs any more (the interrupt takes effect only at the
// script's own checks, which a call of a native does not pass).
bool halted(JSContext* cx) {
  RunState* st = stateOf(cx);
  return st && st->halted.load();
}

bool nativeTrampoline(JSContext* cx, unsigned argc, JS::Value* vp) {
  if (halted(cx)) return false;
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  const auto* fn = static_cast<const NativeFn*>(js::GetFunctionNativeReserved(&args.callee(), 0).toPrivate());
  ArgsImpl a(cx, args);
  bool ok = callThrough(a, [&] { return (*fn)(a); });
  // A native that the end of the run cut short ends the running code with it.
  return ok && !halted(cx);
}

}  // namespace

bool ctorTrampoline(JSContext* cx, unsigned argc, JS::Value* vp) {
  if (halted(cx)) return false;
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  const auto* fn = static_cast<const ConstructorFn*>(js::GetFunctionNativeReserved(&args.callee(), 0).toPrivate());
  ArgsImpl a(cx, args);
  return callThrough(a, [&]() -> Value {
    std::shared_ptr<Record> rec = (*fn)(a);
    if (!rec) return Null{};
    return rec;
  });
}

JSFunction* newNative(JSContext* cx, const std::string& name, std::shared_ptr<const NativeFn> fn) {
  RunState* st = stateOf(cx);
  JSFunction* f = js::NewFunctionWithReserved(cx, nativeTrampoline, 0, 0, name.c_str());
  if (!f) return nullptr;
  js::SetFunctionNativeReserved(JS_GetFunctionObject(f), 0, JS::PrivateValue(const_cast<NativeFn*>(fn.get())));
  if (st) st->natives.push_back(std::move(fn));
  return f;
}

namespace {

// Field accessors and methods of a record object: reserved slot 0 is the record object, slot 1
// the field's or method's index, so none of them depends on `this`.
RecordData* accessorTarget(JS::CallArgs& args, size_t& idx) {
  JSObject* callee = &args.callee();
  const JS::Value& o = js::GetFunctionNativeReserved(callee, 0);
  idx = static_cast<size_t>(js::GetFunctionNativeReserved(callee, 1).toInt32());
  return o.isObject() ? recordDataOf(&o.toObject()) : nullptr;
}

bool recordGetter(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  size_t idx = 0;
  RecordData* d = accessorTarget(args, idx);
  if (!d || idx >= d->spec.fields.size()) return true;
  const FieldDesc& f = d->spec.fields[idx];
  switch (f.kind) {
    case FieldKind::Text:
      return toJS(cx, Value(*static_cast<std::string*>(f.ptr)), args.rval());
    case FieldKind::Int:
      args.rval().setNumber(static_cast<double>(*static_cast<int64_t*>(f.ptr)));
      return true;
    case FieldKind::Bool:
      args.rval().setBoolean(*static_cast<bool*>(f.ptr));
      return true;
    case FieldKind::Number:
      args.rval().setNumber(*static_cast<double*>(f.ptr));
      return true;
    case FieldKind::Time:
      return toJS(cx, Value(*static_cast<TimePoint*>(f.ptr)), args.rval());
    case FieldKind::Record: {
      auto rec = f.rec ? f.rec() : nullptr;
      if (!rec) {
        args.rval().setNull();
        return true;
      }
      return makeRecordObject(cx, rec, args.rval());
    }
    case FieldKind::Custom:
      return toJS(cx, f.get ? f.get() : Value(), args.rval());
  }
  return true;
}

bool recordSetter(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  size_t idx = 0;
  RecordData* d = accessorTarget(args, idx);
  args.rval().setUndefined();
  if (!d || idx >= d->spec.fields.size()) return true;
  const FieldDesc& f = d->spec.fields[idx];
  ArgsImpl a(cx, args);
  return callThrough(a, [&]() -> Value {
    switch (f.kind) {
      case FieldKind::Text:
        *static_cast<std::string*>(f.ptr) = a.Text(0);
        break;
      case FieldKind::Int:
        *static_cast<int64_t*>(f.ptr) = a.Int(0);
        break;
      case FieldKind::Bool:
        *static_cast<bool*>(f.ptr) = a.Bool(0);
        break;
      case FieldKind::Number:
        *static_cast<double*>(f.ptr) = a.Number(0);
        break;
      case FieldKind::Time: {
        auto t = a.Time(0);
        if (!t) return a.Throw(Sprintf("%s: the value is not a date", f.name));
        *static_cast<TimePoint*>(f.ptr) = t->timePoint();
        break;
      }
      case FieldKind::Record:
        break;
      case FieldKind::Custom:
        if (f.set) f.set(a);
        break;
    }
    return Undefined{};
  });
}

bool recordMethod(JSContext* cx, unsigned argc, JS::Value* vp) {
  if (halted(cx)) return false;
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  size_t idx = 0;
  RecordData* d = accessorTarget(args, idx);
  if (!d || idx >= d->spec.methods.size()) return true;
  std::shared_ptr<Record> keep = d->rec;  // the method may outlive a replaced object
  const NativeFn fn = d->spec.methods[idx].fn;
  ArgsImpl a(cx, args);
  bool ok = callThrough(a, [&] { return fn(a); });
  return ok && !halted(cx);
}

JSObject* boundFunction(JSContext* cx, JSNative native, JS::HandleObject self, size_t idx, const std::string& name) {
  JSFunction* f = js::NewFunctionWithReserved(cx, native, native == recordSetter ? 1 : 0, 0, name.c_str());
  if (!f) return nullptr;
  JSObject* fo = JS_GetFunctionObject(f);
  js::SetFunctionNativeReserved(fo, 0, JS::ObjectValue(*self));
  js::SetFunctionNativeReserved(fo, 1, JS::Int32Value(static_cast<int32_t>(idx)));
  return fo;
}

}  // namespace

bool makeRecordObject(JSContext* cx, const std::shared_ptr<Record>& rec, JS::MutableHandleValue out) {
  JS::RootedObject obj(cx, JS_NewObject(cx, &kRecordClass));
  if (!obj) return false;
  auto* data = new RecordData{rec, {}};
  JS_SetReservedSlot(obj, 0, JS::PrivateValue(data));
  rec->Describe(data->spec);
  for (size_t k = 0; k < data->spec.fields.size(); ++k) {
    const FieldDesc& f = data->spec.fields[k];
    JS::RootedObject getter(cx, boundFunction(cx, recordGetter, obj, k, f.name));
    JS::RootedObject setter(cx);
    if (!f.readOnly) setter = boundFunction(cx, recordSetter, obj, k, f.name);
    if (!getter || (!f.readOnly && !setter)) return false;
    if (!JS_DefineProperty(cx, obj, f.name.c_str(), getter, setter, JSPROP_ENUMERATE)) return false;
  }
  for (size_t k = 0; k < data->spec.methods.size(); ++k) {
    const MethodDesc& m = data->spec.methods[k];
    JS::RootedValue fv(cx, JS::ObjectOrNullValue(boundFunction(cx, recordMethod, obj, k, m.name)));
    if (fv.isNull()) return false;
    if (!JS_DefineProperty(cx, obj, m.name.c_str(), fv, 0)) return false;
  }
  out.setObject(*obj);
  return true;
}

std::optional<ZonedTime> asTime(JSContext* cx, JS::HandleValue v) {
  if (v.isNullOrUndefined()) return std::nullopt;
  if (v.isNumber()) {
    double d = v.toNumber();
    if (!std::isfinite(d)) return std::nullopt;
    d = std::trunc(d);
    if (std::fabs(d) > kMaxTimeMs) return std::nullopt;
    return ZonedTime{WideTime(std::chrono::milliseconds(static_cast<int64_t>(d))), true, 0};
  }
  if (v.isString()) {
    JS::RootedString s(cx, v.toString());
    std::string text;
    if (!stringToUtf8(cx, s, text)) {
      JS_ClearPendingException(cx);
      return std::nullopt;
    }
    return ParseDateText(text);
  }
  if (!v.isObject()) return std::nullopt;
  JS::RootedObject obj(cx, &v.toObject());
  bool isDate = false;
  if (!JS::ObjectIsDate(cx, obj, &isDate) || !isDate) return std::nullopt;
  double ms = 0;
  if (!js::DateGetMsecSinceEpoch(cx, obj, &ms) || !std::isfinite(ms) || std::fabs(ms) > kMaxTimeMs) return std::nullopt;
  return ZonedTime{WideTime(std::chrono::milliseconds(static_cast<int64_t>(std::trunc(ms)))), true, 0};
}

}  // namespace vorn::zeltan::internal::detail
