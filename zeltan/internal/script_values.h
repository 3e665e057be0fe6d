// script_values.h — script values that several families of globals hand out in the same shape:
// listing entries and error objects.
#pragma once

#include <string>
#include <vector>

#include "zeltan/binding.h"
#include "zeltan/jsapi/files.h"

namespace vorn::zeltan::internal {

// ItemValue: a listing entry as {Name, Type, Size, TimeStamp}.
inline Value ItemValue(const jsapi::DirListItem& it) {
  return Map{{"Name", it.Name}, {"Type", it.Type}, {"Size", it.Size}, {"TimeStamp", it.TimeStamp}};
}

inline Value ItemListValue(const std::vector<jsapi::DirListItem>& items) {
  List out;
  out.reserve(items.size());
  for (const auto& it : items) out.push_back(ItemValue(it));
  return out;
}

// ErrorObject: an error as scripts see it, {name: "Error", message, toString()}.
inline Value ErrorObject(std::string text) {
  return Map{{"name", "Error"}, {"message", text}, {"toString", NativeFn([text](Args&) -> Value { return text; })}};
}

}  // namespace vorn::zeltan::internal
