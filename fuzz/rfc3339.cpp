// rfc3339.cpp — feeds the RFC 3339 time parser. A text that parses must give a time whose own
// text parses back to the same time, and the parser must agree with itself on the same digits
// written in the canonical UTC form.
#include <string>

#include "base/timefmt.h"
#include "fuzz/fuzz_util.h"

using vorn::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = vorn::ParseRFC3339(text);
  if (!t) return 0;
  std::string canon = vorn::FormatRFC3339Nano(*t);
  auto back = vorn::ParseRFC3339(canon);
  Check(back.has_value(), "the canonical text of a parsed time does not parse", std::string(text) + " -> " + canon);
  Check(*back == *t, "the canonical text gives another time", std::string(text) + " -> " + canon);
  Check(vorn::FormatRFC3339Nano(*back) == canon, "the canonical text is not stable", canon);
  return 0;
}
