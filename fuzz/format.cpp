// format.cpp — feeds Sprintf and Errorf random format strings and arguments of every kind. The
// output must never crash the formatter, and every "%!" it writes must be one of the documented
// mismatch forms.
#include "base/format.h"

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"

namespace {

using vorn::FormatArg;
using vorn::fuzz::Check;
namespace detail = vorn::detail;

FormatArg makeArg(vorn::fuzz::Input& in, std::string& textStore) {
  switch (in.Byte() % 12) {
    case 0:
      return detail::ToFormatArg(static_cast<int>(in.Uint(4)));
    case 1:
      return detail::ToFormatArg(static_cast<int64_t>(in.Uint(8)));
    case 2:
      return detail::ToFormatArg(in.Uint(8));
    case 3: {
      uint64_t bits = in.Uint(8);
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return detail::ToFormatArg(d);
    }
    case 4:
      textStore = std::string(in.Text());
      return detail::ToFormatArg(textStore);
    case 5:
      return detail::ToFormatArg(vorn::Error::New(std::string(in.Text())));
    case 6:
      return detail::ToFormatArg(vorn::Error());
    case 7:
      return detail::ToFormatArg(in.Byte() % 2 == 0);
    case 8:
      return detail::ToFormatArg(nullptr);
    case 9: {
      const char c = static_cast<char>(in.Byte());
      textStore = std::string(1, c);  // a char prints itself: a '%' of its own may start "%!"
      return detail::ToFormatArg(c);
    }
    case 10:
      return detail::ToFormatArg(std::chrono::nanoseconds(static_cast<int64_t>(in.Uint(8))));
    default:
      return detail::ToFormatArg(std::vector<int>{static_cast<int>(in.Byte()), -1});
  }
}

// A "%" verb (with any flags, width or precision) writes a lone "%", and a "%c" verb writes the
// character of a number, which may be a "%": either may start "%!" itself.
bool percentVerb(std::string_view f) {
  for (size_t i = f.find('%'); i != std::string_view::npos; i = f.find('%', i)) {
    size_t j = i + 1;
    while (j < f.size() && std::string_view("-+# 0123456789.*").find(f[j]) != std::string_view::npos) ++j;
    if (j < f.size() && (f[j] == '%' || f[j] == 'c')) return true;
    i = j;
  }
  return false;
}

// Every "%!" of the output starts a documented form, when neither the format's literal text nor
// the arguments could have written one themselves.
void checkMismatchForms(const std::string& out) {
  for (size_t i = out.find("%!"); i != std::string::npos; i = out.find("%!", i + 2)) {
    std::string_view rest = std::string_view(out).substr(i + 2);
    bool ok = rest.starts_with("(NOVERB)") || rest.starts_with("(EXTRA ") || rest.starts_with("(BADWIDTH)") ||
              rest.starts_with("(BADPREC)") || (rest.size() >= 2 && rest[1] == '(');
    Check(ok, "an undocumented %! form", out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::Input in(data, size);
  std::string format(in.Text());
  if (format.size() > 256) format.resize(256);  // widths are bounded; long formats add nothing
  int n = in.Byte() % 6;
  std::vector<std::string> texts(static_cast<size_t>(n));
  std::vector<FormatArg> args;
  for (int k = 0; k < n; ++k) args.push_back(makeArg(in, texts[static_cast<size_t>(k)]));
  auto res = detail::FormatArgs(format, args);
  bool quiet = !percentVerb(format);
  for (const auto& t : texts) quiet = quiet && t.find('%') == std::string::npos;
  for (const auto& a : args)
    if (a.kind == FormatArg::Kind::Err) quiet = quiet && a.err.Message().find('%') == std::string::npos;
  if (quiet) checkMismatchForms(res.text);
  // The same through the public entry points, with fixed argument types.
  auto e = vorn::Errorf(format, 42, "text", vorn::Error::New("cause"), 2.5);
  (void)vorn::Sprintf(format, e, -1, uint8_t{200});
  return 0;
}
