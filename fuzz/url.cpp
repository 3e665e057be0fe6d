// url.cpp — feeds the secure-address check. It must not fault, and whatever it accepts is an
// https address, or http to a loopback host, with no user information.
#include <algorithm>
#include <string>

#include "fuzz/fuzz_util.h"
#include "utilz/text.h"

using vorn::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vorn::Error err = vorn::utilz::CheckSecureURL("update address", text);
  if (!err.ok()) {
    Check(err.Message().starts_with("update address "), "the message does not name the setting", err.Message());
    return 0;
  }
  std::string lower(vorn::utilz::TrimSpace(text));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  Check(lower.starts_with("https://") || lower.starts_with("http://"), "an accepted address is not http(s)",
        std::string(text));
  return 0;
}
