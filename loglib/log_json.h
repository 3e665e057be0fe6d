// log_json.h — lets Struct and Any write nlohmann::json values as they stand.
//
// Include it only where such values are logged: it brings the (heavy) JSON header with it.
#pragma once

#include <nlohmann/json.hpp>

#include "loglib/log_entry.h"

namespace vorn::loglib {

template <class J>
  requires std::is_same_v<J, nlohmann::json> || std::is_same_v<J, nlohmann::ordered_json>
struct JSONEncoder<J> {
  // Encode fails (Struct then writes "NAS") when the value holds text that is not UTF-8.
  static bool Encode(const J& v, std::string& out) {
    try {
      out = v.dump();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
};

}  // namespace vorn::loglib
