// js_to_script.cpp — text between the two sides, and native values made into the script's values.
#include <js/Array.h>
#include <js/CharacterEncoding.h>
#include <js/Date.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/String.h>
#include <jsapi.h>

#include <algorithm>
#include <cmath>

#include "utilz/utf8.h"
#include "zeltan/internal/js_internal.h"

namespace vorn::zeltan::internal::detail {

// ---- text ------------------------------------------------------------------------------------

std::string validUtf8(std::string_view s) {
  // Plain ASCII text takes a fast path and is copied unchanged. Otherwise i stops at the first
  // byte of 0x80 or above, and only the text from there on is decoded.
  size_t i = 0;
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) break;
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    size_t len = 1;
    bool valid = true;
    // An invalid sequence is replaced by the code point DecodeRune reports, and len says how many
    // input bytes it used up.
    uint32_t cp = utilz::DecodeRune(s, i, len, valid);
    if (valid)
      out.append(s.substr(i, len));
    else
      utilz::AppendRune(out, cp);
    i += len;
  }
  return out;
}

// The text is repaired first because the engine rejects malformed UTF-8. Null means failure, with
// the exception left pending on cx.
JSString* newString(JSContext* cx, std::string_view s) {
  std::string v = validUtf8(s);
  return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(v.data(), v.size()));
}

// Gives false when the string cannot be flattened, with the exception left pending for the caller
// to clear. The length is measured first, so out is sized once and then cut to the bytes really
// written.
bool stringToUtf8(JSContext* cx, JS::HandleString str, std::string& out) {
  JSLinearString* lin = JS_EnsureLinearString(cx, str);
  if (!lin) return false;
  size_t n = JS::GetDeflatedUTF8StringLength(lin);
  out.assign(n, '\0');
  size_t w = JS::DeflateStringToUTF8Buffer(lin, mozilla::Span<char>(out.data(), n));
  out.resize(w);
  return true;
}

// ---- native to script ------------------------------------------------------------------------

bool toJS(JSContext* cx, const Value& v, JS::MutableHandleValue out, int depth) {
  // Each list or map level adds one to depth. Anything nested deeper than kExportDepth becomes
  // undefined and still counts as success, which bounds the recursion.
  if (depth > kExportDepth) {
    out.setUndefined();
    return true;
  }
  struct Visitor {
    JSContext* cx;
    mutable JS::MutableHandleValue out;
    int depth;
    bool operator()(Undefined) const {
      out.setUndefined();
      return true;
    }
    bool operator()(Null) const {
      out.setNull();
      return true;
    }
    bool operator()(bool b) const {
      out.setBoolean(b);
      return true;
    }
    bool operator()(double d) const {
      out.setNumber(d);
      return true;
    }
    bool operator()(int64_t i) const {
      // Script numbers are doubles, so integers beyond 2^53 lose precision: 9007199254740993
      // arrives as 9007199254740992.
      out.setNumber(static_cast<double>(i));
      return true;
    }
    bool operator()(const std::string& s) const {
      JSString* str = newString(cx, s);
      if (!str) return false;
      out.setString(str);
      return true;
    }
    // Bytes become an ordinary array of numbers. The cast through unsigned char keeps byte 0xFF at
    // 255 where char is signed.
    bool operator()(const Bytes& b) const {
      JS::RootedObject arr(cx, JS::NewArrayObject(cx, b.data.size()));
      if (!arr) return false;
      for (size_t k = 0; k < b.data.size(); ++k) {
        if (!JS_SetElement(cx, arr, static_cast<uint32_t>(k),
                           static_cast<uint32_t>(static_cast<unsigned char>(b.data[k]))))
          return false;
      }
      out.setObject(*arr);
      return true;
    }
    bool operator()(const TimePoint& t) const {
      double ms = std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
      // Fractions of a millisecond are dropped towards zero, so 1.9 gives 1 and -1.9 gives -1.
      // TimeClip turns a time outside the script's date range into an invalid date.
      JSObject* d = JS::NewDateObject(cx, JS::TimeClip(std::trunc(ms)));
      if (!d) return false;
      out.setObject(*d);
      return true;
    }
    bool operator()(const std::shared_ptr<const List>& l) const {
      // A null list gives an empty array, not null.
      JS::RootedObject arr(cx, JS::NewArrayObject(cx, l ? l->size() : 0));
      if (!arr) return false;
      // Rooted, because making the next element or storing it can start a collection.
      JS::RootedValue el(cx);
      for (size_t k = 0; l && k < l->size(); ++k) {
        if (!toJS(cx, (*l)[k], &el, depth + 1) || !JS_SetElement(cx, arr, static_cast<uint32_t>(k), el)) return false;
      }
      out.setObject(*arr);
      return true;
    }
    bool operator()(const std::shared_ptr<const Map>& m) const {
      JS::RootedObject obj(cx, JS_NewPlainObject(cx));
      if (!obj) return false;
      JS::RootedValue el(cx);
      // A native that the map holds under two names becomes one function object under both.
      std::vector<std::pair<const NativeFn*, std::string>> natives;
      for (size_t k = 0; m && k < m->size(); ++k) {
        const auto& [key, val] = (*m)[k];
        std::string name = validUtf8(key);
        const auto* fn = val.get<std::shared_ptr<const NativeFn>>();
        auto same = std::find_if(natives.begin(), natives.end(),
                                 [&](const auto& n) { return fn && *fn && n.first == fn->get(); });
        if (same != natives.end()) {
          // The earlier function is read back from the object by its name, so natives need not
          // hold object pointers the collector does not know about. With one native under "a" and
          // "b", obj.a === obj.b holds.
          if (!JS_GetProperty(cx, obj, same->second.c_str(), &el)) return false;
        } else {
          if (!toJS(cx, val, &el, depth + 1)) return false;
          if (fn && *fn) natives.emplace_back(fn->get(), name);
        }
        // Defining instead of assigning makes a key such as "__proto__" a plain own property,
        // without running a setter.
        if (!JS_DefineProperty(cx, obj, name.c_str(), el, JSPROP_ENUMERATE)) return false;
      }
      out.setObject(*obj);
      return true;
    }
    bool operator()(const std::shared_ptr<Record>& r) const {
      if (!r) {
        out.setNull();
        return true;
      }
      return makeRecordObject(cx, r, out);
    }
    bool operator()(const ScriptRef& r) const {
      if (!r.handle) {
        out.setNull();
        return true;
      }
      // Hands back the very value the script gave earlier, so identity is kept. The cast is
      // unchecked: handle must point to a PersistentRootedValue.
      out.set(*static_cast<JS::PersistentRootedValue*>(r.handle.get()));
      return true;
    }
    bool operator()(const std::shared_ptr<const NativeFn>& f) const {
      if (!f) {
        out.setNull();
        return true;
      }
      // Each conversion makes a new, nameless function object, so one native held twice in a list
      // gives two distinct functions.
      JSFunction* fn = newNative(cx, "", f);
      if (!fn) return false;
      out.setObject(*JS_GetFunctionObject(fn));
      return true;
    }
  };
  return std::visit(Visitor{cx, out, depth}, v.storage());
}

}  // namespace vorn::zeltan::internal::detail
