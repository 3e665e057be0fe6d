// pattern.cpp — feeds the name-pattern matcher. It must not fault, must answer within the run's
// time limit for every pattern (it works in time linear in the name for a given pattern), and on
// ASCII names without "/" it must agree with the C library's fnmatch wherever our syntax reads the
// pattern (fnmatch reads more forms, which we leave out: "[!...]", and inside a class the
// collating, equivalence and named forms "[.", "[=" and "[:").
#include <fnmatch.h>

#include <string>

#include "fuzz/fuzz_util.h"
#include "vfsz/vfsz/path.h"

using vorn::fuzz::Check;

namespace {
bool plainASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c == 0 || c >= 0x80) return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::Input in(data, size);
  std::string pattern(in.Text()), name(in.Rest());
  auto got = vorn::vfsz::Match(pattern, name);
  if (!got) return 0;
  if (plainASCII(pattern) && plainASCII(name) && name.find('/') == std::string::npos &&
      pattern.find('!') == std::string::npos && pattern.find("[.") == std::string::npos &&
      pattern.find("[=") == std::string::npos && pattern.find("[:") == std::string::npos) {
    bool want = fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
    Check(*got == want, "Match disagrees with fnmatch", pattern + " on " + name);
  }
  return 0;
}
