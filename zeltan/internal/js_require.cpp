// js_require.cpp — require: modules of the run's registry loaded into the run, each once.
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/JSON.h>
#include <js/PropertyAndElement.h>
#include <js/SourceText.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include "base/format.h"
#include "zeltan/internal/js_internal.h"

namespace vorn::zeltan::internal::detail {
namespace {

// Gives the module's __dirname: "/lib/a.js" gives "/lib", "/a.js" gives "/", and "a.js" gives ".".
std::string dirOf(const std::string& id) {
  size_t p = id.find_last_of('/');
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return id.substr(0, p);
}

// Declared ahead because newRequire and requireNative need each other: each loaded module gets a
// require of its own.
bool requireNative(JSContext* cx, unsigned argc, JS::Value* vp);

}  // namespace

// The id of the requiring module travels in reserved slot 0 of the function object, so each
// require looks names up from its own module. requireNative reads the slot as a string without a
// check, so it must be set before the function is handed out.
JSObject* newRequire(JSContext* cx, const std::string& fromID) {
  JSFunction* f = js::NewFunctionWithReserved(cx, requireNative, 1, 0, "require");
  if (!f) return nullptr;
  JSObject* fo = JS_GetFunctionObject(f);
  JSString* from = newString(cx, fromID);
  if (!from) return nullptr;
  js::SetFunctionNativeReserved(fo, 0, JS::StringValue(from));
  return fo;
}

namespace {

bool requireNative(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RunState* st = stateOf(cx);
  if (!st || !st->registry) {
    JS_ReportErrorASCII(cx, "require is not available");
    return false;
  }
  std::string fromID, name;
  JS::RootedString fromStr(cx, js::GetFunctionNativeReserved(&args.callee(), 0).toString());
  if (!stringToUtf8(cx, fromStr, fromID)) return false;
  // A missing argument is undefined and is looked up as the text "undefined".
  JS::RootedValue nameV(cx, args.get(0));
  JS::RootedString nameStr(cx, JS::ToString(cx, nameV));
  if (!nameStr || !stringToUtf8(cx, nameStr, name)) return false;

  Result<std::optional<ModuleSource>> found = st->registry->Find(name, fromID);
  if (!found) {
    JS_ReportErrorUTF8(cx, "%s",
                       validUtf8(Sprintf("cannot load module %q: %s", name, found.error().Message())).c_str());
    return false;
  }
  if (!found->has_value()) {
    JS_ReportErrorUTF8(cx, "%s", validUtf8(Sprintf("Cannot find module '%s'", name)).c_str());
    return false;
  }
  const ModuleSource& mod = **found;
  // The key is the id the registry found, not the name asked for, so two names for one module
  // share one instance. If a requires b and b requires a, b gets here while a is still running and
  // sees what a has exported so far.
  if (auto it = st->modules.find(mod.id); it != st->modules.end()) {
    JS::RootedObject m(cx, *it->second);
    return JS_GetProperty(cx, m, "exports", args.rval());
  }

  JS::RootedObject module(cx, JS_NewPlainObject(cx));
  JS::RootedObject exports(cx, JS_NewPlainObject(cx));
  if (!module || !exports) return false;
  JS::RootedValue tmp(cx, JS::ObjectValue(*exports));
  if (!JS_SetProperty(cx, module, "exports", tmp)) return false;
  JS::RootedValue idV(cx);
  if (!toJS(cx, Value(mod.id), &idV) || !JS_SetProperty(cx, module, "id", idV) ||
      !JS_SetProperty(cx, module, "filename", idV))
    return false;
  // Registered before its code runs; otherwise a cycle of requires would load the same modules
  // again without end.
  st->modules[mod.id] = std::make_unique<JS::PersistentRootedObject>(cx, module);
  // Each failure while loading takes the entry out again, so a later require retries instead of
  // getting half-filled exports.
  auto forget = [&] { st->modules.erase(mod.id); };

  bool isJSON = mod.id.size() >= 5 && mod.id.compare(mod.id.size() - 5, 5, ".json") == 0;
  if (isJSON) {
    JS::RootedString text(cx, newString(cx, mod.source));
    JS::RootedValue parsed(cx);
    if (!text || !JS_ParseJSON(cx, text, &parsed) || !JS_SetProperty(cx, module, "exports", parsed)) {
      forget();
      return false;
    }
  } else {
    static const char* const kArgNames[] = {"exports", "require", "module", "__filename", "__dirname"};
    JS::CompileOptions opts(cx);
    opts.setFileAndLine(mod.id.c_str(), 1);
    JS::SourceText<mozilla::Utf8Unit> src;
    // The source text is borrowed, so this string has to outlive the compilation.
    std::string text = validUtf8(mod.source);
    if (!src.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) {
      forget();
      return false;
    }
    JS::RootedObjectVector env(cx);
    // The source becomes the body of a function with five parameters, so its top-level variables
    // stay local to the module.
    JS::RootedFunction fn(cx, JS::CompileFunction(cx, env, opts, "module", 5, kArgNames, src));
    if (!fn) {
      forget();
      return false;
    }
    JS::RootedValueArray<5> argv(cx);
    argv[0].setObject(*exports);
    JSObject* req = newRequire(cx, mod.id);
    if (!req) {
      forget();
      return false;
    }
    argv[1].setObject(*req);
    argv[2].setObject(*module);
    if (!toJS(cx, Value(mod.id), argv[3]) || !toJS(cx, Value(dirOf(mod.id)), argv[4])) {
      forget();
      return false;
    }
    JS::RootedValue thisv(cx, JS::ObjectValue(*exports)), fnv(cx, JS::ObjectValue(*JS_GetFunctionObject(fn))), rv(cx);
    // The call's own return value is ignored; what counts is the exports property of module.
    if (!JS::Call(cx, thisv, fnv, JS::HandleValueArray(argv), &rv)) {
      forget();
      return false;
    }
  }
  JS::RootedValue loaded(cx, JS::TrueValue());
  if (!JS_SetProperty(cx, module, "loaded", loaded)) return false;
  // Read back from module, since the code may have replaced module.exports; assigning to the
  // exports parameter alone has no effect here.
  return JS_GetProperty(cx, module, "exports", args.rval());
}

}  // namespace

}  // namespace vorn::zeltan::internal::detail
