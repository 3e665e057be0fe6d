// path.cpp — feeds the path cleaners and IsPathInsideRoot, in both path styles: cleaning is
// stable, a cleaned VFS path put under a root never leaves that root, and a path said to be inside
// a root begins with that root.
#include "vfsz/vfsz/path.h"

#include <string>

#include "fuzz/fuzz_util.h"
#include "utilz/files.h"

using vorn::fuzz::Check;
using vorn::utilz::PathStyle;

namespace {

void checkStable(const std::string& once, const std::string& twice, const char* what, std::string_view in) {
  Check(once == twice, what, std::string(in) + " -> " + once + " -> " + twice);
}

std::string slashesToBack(std::string s) {
  for (auto& c : s)
    if (c == '/') c = '\\';
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::Input in(data, size);
  std::string p(in.Text()), root(in.Rest());

  // The VFS layer's own cleaners.
  std::string c = vorn::vfsz::CleanPath(p);
  checkStable(c, vorn::vfsz::CleanPath(c), "vfsz CleanPath is not stable", p);
  std::string v = vorn::vfsz::CleanVFSPath(p);
  Check(v.starts_with("/"), "CleanVFSPath is not absolute", p + " -> " + v);
  checkStable(v, vorn::vfsz::CleanVFSPath(v), "CleanVFSPath is not stable", p);

  // Under a fixed root, a cleaned VFS path never climbs out.
  const std::string posixRoot = "/srv/vfs root";
  std::string host = vorn::utilz::CleanPath(posixRoot + v, PathStyle::Posix);
  Check(vorn::utilz::IsPathInsideRoot(posixRoot, host, PathStyle::Posix), "a cleaned VFS path leaves the root",
        p + " -> " + host);

  auto better = vorn::utilz::BetterPathCleaner(p);
  if (better) {
    Check(better->starts_with("/"), "BetterPathCleaner is not rooted", p + " -> " + *better);
    const std::string winRoot = "C:\\data";
    std::string winHost = vorn::utilz::CleanPath(winRoot + slashesToBack(*better), PathStyle::Windows);
    Check(vorn::utilz::IsPathInsideRoot(winRoot, winHost, PathStyle::Windows),
          "a cleaned virtual path leaves a Windows root", p + " -> " + winHost);
    std::string posixHost = vorn::utilz::CleanPath(posixRoot + *better, PathStyle::Posix);
    Check(vorn::utilz::IsPathInsideRoot(posixRoot, posixHost, PathStyle::Posix),
          "a cleaned virtual path leaves the root", p + " -> " + posixHost);
  }
  for (auto style : {PathStyle::Posix, PathStyle::Windows}) {
    std::string hc = vorn::utilz::CleanPath(p, style);
    checkStable(hc, vorn::utilz::CleanPath(hc, style), "host CleanPath is not stable", p);
    IgnoreError(vorn::utilz::BetterFilepathCleaner(p, style),
                "the fuzzer looks for crashes; a refused input is a valid outcome");
  }

  // A path inside an arbitrary root begins, once cleaned, with that cleaned root.
  if (vorn::utilz::IsPathInsideRoot(root, p, PathStyle::Posix)) {
    std::string cr = vorn::utilz::CleanPath(root, PathStyle::Posix), cp = vorn::utilz::CleanPath(p, PathStyle::Posix);
    Check(cp.starts_with(cr), "a path inside a root does not begin with it", root + " holds " + p);
    Check(cp.size() == cr.size() || cr == "/" || cp[cr.size()] == '/', "a sibling with the root's prefix is inside",
          root + " holds " + p);
  }
  return 0;
}
