// file_funcs.cpp — the local file family (step 5 of the install order).
#include "zeltan/internal/run_config.h"
#include "zeltan/internal/script_values.h"
#include "zeltan/jsapi/files.h"

namespace vorn::zeltan::internal {
namespace {

// A mask that is given is used as text, even undefined or null.
std::optional<std::string> maskArg(Args& a, size_t i) {
  if (!a.Present(i)) return std::nullopt;
  return a.Text(i);
}

// The default stands in for a missing or undefined argument, but not for null or for text that is
// no number: Int turns both into 0, so SecureErase(path, null) passes 0 and not 1.
int64_t intOr(Args& a, size_t i, int64_t dflt) { return a.Present(i) && !a.IsUndefined(i) ? a.Int(i) : dflt; }

}  // namespace

// Each native converts its arguments, hands them to the jsapi function and returns the answer. A
// missing path is not empty text: Text reads it as undefined and gives the word "undefined", which
// is then used as the path. The lambdas hold a reference to the log inside the engine, so the
// engine must outlive them.
void initFileSystemFuncs(jsEngine& e, Runtime& rt) {
  const jsapi::RunLog& log = e.log;
  rt.SetFunction("ListDir",
                 [&log](Args& a) -> Value { return ItemListValue(jsapi::listDir(log, a.Text(0), maskArg(a, 1))); });
  rt.SetFunction("ListDirR",
                 [&log](Args& a) -> Value { return ItemListValue(jsapi::listDirR(log, a.Text(0), maskArg(a, 1))); });
  // C++ leaves open which of the two texts is converted first, so nothing may rely on the order in
  // which the script's own toString methods run.
  rt.SetFunction("CopyFile", [&log](Args& a) -> Value { return jsapi::copyFile(log, a.Text(0), a.Text(1)); });
  rt.SetFunction("MoveFile", [&log](Args& a) -> Value { return jsapi::moveFile(log, a.Text(0), a.Text(1)); });
  rt.SetFunction("DelFile", [&log](Args& a) -> Value { return jsapi::delFile(log, a.Text(0)); });
  rt.SetFunction("MakeDir", [&log](Args& a) -> Value { return jsapi::makeDir(log, a.Text(0)); });
  rt.SetFunction("DelDir", [&log](Args& a) -> Value { return jsapi::delDir(log, a.Text(0)); });
  rt.SetFunction("DelTree", [&log](Args& a) -> Value { return jsapi::delTree(log, a.Text(0)); });
  rt.SetFunction("SecureErase",
                 [&log](Args& a) -> Value { return jsapi::secureErase(log, a.Text(0), intOr(a, 1, 1)); });
  rt.SetFunction("FileExists", [&log](Args& a) -> Value { return jsapi::fileExists(log, a.Text(0)); });
  rt.SetFunction("DirExists", [&log](Args& a) -> Value { return jsapi::dirExists(log, a.Text(0)); });
  rt.SetFunction("FileType", [&log](Args& a) -> Value { return jsapi::fileType(log, a.Text(0)); });
  rt.SetFunction("ReadTextFile", [&log](Args& a) -> Value { return jsapi::readTextFile(log, a.Text(0)); });
  rt.SetFunction("WriteTextToFile",
                 [&log](Args& a) -> Value { return jsapi::writeTextToFile(log, a.Text(0), a.Text(1)); });
  rt.SetFunction("AppendTextToFile",
                 [&log](Args& a) -> Value { return jsapi::appendTextToFile(log, a.Text(0), a.Text(1)); });
  rt.SetFunction("GetTempFileName", [&log](Args&) -> Value { return jsapi::getTempFileName(log); });
  rt.SetFunction("Chown", [&log](Args& a) -> Value { return jsapi::tryChown(log, a.Text(0), a.Text(1)); });
  // Without an item the script gets null, so it must test the answer before it reads a field.
  rt.SetFunction("StatFileSystemObject", [&log](Args& a) -> Value {
    auto it = jsapi::statFileSystemObject(log, a.Text(0));
    return it ? ItemValue(*it) : Value(Null{});
  });
  // The numbers fall back one by one: with (path, undefined, 16) the second argument becomes 0 and
  // the third stays 16.
  rt.SetFunction("ReadFileAsHex", [&log](Args& a) -> Value {
    return jsapi::readFileAsHex(log, a.Text(0), intOr(a, 1, 0), intOr(a, 2, 1));
  });
  rt.SetFunction("HashFile", [&log](Args& a) -> Value { return jsapi::hashFile(log, a.Text(0), a.Text(1)); });
  rt.SetFunction("FileAgeSecs", [](Args& a) -> Value { return jsapi::fileAgeSecs(a.Text(0)); });
  rt.SetFunction("FileSizeOf", [](Args& a) -> Value { return jsapi::fileSizeOf(a.Text(0)); });
  // The second argument has no default: left out, it is read as NaN and becomes 0. The third falls
  // back to 500.
  rt.SetFunction("WaitForFile",
                 [](Args& a) -> Value { return jsapi::waitForFile(a.Text(0), a.Int(1), intOr(a, 2, 500)); });
  rt.SetFunction("SplitFileByLines",
                 [&log](Args& a) -> Value { return jsapi::splitFileByLines(log, a.Text(0), a.Int(1), a.Text(2)); });
  // Int cuts the size toward zero and clamps it to 64 bits, so 10.9 becomes 10 and Infinity the
  // largest int64_t.
  rt.SetFunction("SplitFileBySize",
                 [&log](Args& a) -> Value { return jsapi::splitFileBySize(log, a.Text(0), a.Int(1), a.Text(2)); });
}

}  // namespace vorn::zeltan::internal
