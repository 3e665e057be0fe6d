/*
 * Builds an immutable, shared FileInfo from plain values and renders the value of a log pair as
 * text; neither keeps state between calls.
 */
#include <fmt/format.h>

#include "base/format.h"
#include "vfsz/vfsz/vfs.h"

namespace vorn::vfsz {

std::shared_ptr<const FileInfo> NewFileInfo(std::string name, bool isDir, int64_t size, TimePoint modTime) {
  // The zero time point of this clock already is 1970-01-01 00:00:00 UTC.
  return std::make_shared<const FileInfo>(std::move(name), size, modTime, isDir ? ModeNewDir : ModeNewFile);
}

// std::visit calls the overload for the type the value holds, so a bool becomes a word and not 1
// or 0. A list of 1 and 2 gives "[1 2]", an empty one "[]".
std::string LogKV::ValueText() const {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t v) const { return std::to_string(v); }
    std::string operator()(uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return FormatFloat(v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(const std::vector<int64_t>& v) const { return fmt::format("[{}]", fmt::join(v, " ")); }
    std::string operator()(const Error& e) const { return ErrorText(e); }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace vorn::vfsz
