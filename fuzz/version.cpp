// version.cpp — feeds the version reader and the version comparisons: no fault, and the order is
// a consistent one (reflexive, antisymmetric, and VersionLess agrees with CompareSemVer).
#include <string>

#include "fuzz/fuzz_util.h"
#include "utilz/text.h"

using namespace vorn::utilz;
using vorn::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::Input in(data, size);
  std::string a(in.Text()), op(in.Text()), b(in.Rest());
  auto va = ParseSemVer(a);
  auto vb = ParseSemVer(b);
  if (va) Check(CompareSemVer(*va, *va) == 0, "a version is not equal to itself", a);
  if (va && vb) {
    int ab = CompareSemVer(*va, *vb), ba = CompareSemVer(*vb, *va);
    Check(ab == -ba, "the order is not antisymmetric", a + " vs " + b);
    auto less = VersionLess(a, b);
    Check(less.has_value() && *less == (ab < 0), "VersionLess disagrees with CompareSemVer", a + " vs " + b);
  }
  (void)CompareVersions(a, op, b);
  return 0;
}
