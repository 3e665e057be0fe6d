#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/timefmt.h"

namespace vorn {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is invalid.
size_t decodeUTF8(std::string_view s, size_t i, char32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool printableRune(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  return true;
}

void appendHex(std::string& out, uint64_t v, int digits) {
  static const char* hex = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out += hex[(v >> (4 * k)) & 0xF];
}

struct Spec {
  bool minus = false, plus = false, space = false, sharp = false, zero = false;
  int width = -1, prec = -1;
  char verb = 0;
};

void pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  int n = static_cast<int>(body.size());
  if (sp.width <= n) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(sp.width - n);
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zero padding goes after the sign.
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, signLen);
    out.append(fill, '0');
    out += body.substr(signLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string integerText(bool neg, uint64_t mag, const Spec& sp) {
  std::string digits;
  int base = 10;
  switch (sp.verb) {
    case 'x': case 'X': base = 16; break;
    case 'o': case 'O': base = 8; break;
    case 'b': base = 2; break;
    default: break;
  }
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  digits.assign(buf, r.ptr);
  if (sp.verb == 'X')
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec)
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  std::string prefix;
  if (neg) prefix = "-";
  else if (sp.plus) prefix = "+";
  else if (sp.space) prefix = " ";
  if (sp.sharp) {
    if (sp.verb == 'x') prefix += "0x";
    else if (sp.verb == 'X') prefix += "0X";
    else if (sp.verb == 'o' && digits[0] != '0') prefix += "0";
    else if (sp.verb == 'b') prefix += "0b";
  }
  if (sp.verb == 'O') prefix += "0o";
  return prefix + digits;
}

std::string floatText(double v, const Spec& sp) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
  char verb = sp.verb == 'v' ? 'g' : sp.verb;
  std::string s;
  if ((verb == 'g' || verb == 'G') && sp.prec < 0) {
    s = FormatFloat(v);
    if (verb == 'G')
      for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  } else {
    int prec = sp.prec < 0 ? 6 : sp.prec;
    char fmt[8] = {'%', '.', '*', verb, 0};
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, prec, v);
    s = buf;
  }
  if (sp.plus && v >= 0 && s[0] != '+') s.insert(0, "+");
  else if (sp.space && v >= 0) s.insert(0, " ");
  return s;
}

std::string quoteRune(uint64_t cp) {
  std::string out = "'";
  if (cp == '\'') out += "\\'";
  else if (cp == '\\') out += "\\\\";
  else if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) out += "\\ufffd";
  else if (printableRune(static_cast<char32_t>(cp))) {
    char32_t c = static_cast<char32_t>(cp);
    if (c < 0x80) out += static_cast<char>(c);
    else if (c < 0x800) { out += static_cast<char>(0xC0 | (c >> 6)); out += static_cast<char>(0x80 | (c & 0x3F)); }
    else if (c < 0x10000) { out += static_cast<char>(0xE0 | (c >> 12)); out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)); out += static_cast<char>(0x80 | (c & 0x3F)); }
    else { out += static_cast<char>(0xF0 | (c >> 18)); out += static_cast<char>(0x80 | ((c >> 12) & 0x3F)); out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)); out += static_cast<char>(0x80 | (c & 0x3F)); }
  } else {
    std::string q = Quote(std::string(1, static_cast<char>(cp)));
    if (cp < 0x80) out += q.substr(1, q.size() - 2);
    else { out += "\\u"; appendHex(out, cp, 4); }
  }
  out += "'";
  return out;
}

const char* typeOf(const FormatArg& a) { return a.typeName && *a.typeName ? a.typeName : "?"; }

// The default (%v) text of an argument.
std::string defaultText(const FormatArg& a) {
  switch (a.kind) {
    case FormatArg::Kind::Str: return a.owned.empty() ? std::string(a.str) : a.owned;
    case FormatArg::Kind::Int: return std::to_string(a.i);
    case FormatArg::Kind::Uint: return std::to_string(a.u);
    case FormatArg::Kind::Float: return FormatFloat(a.f);
    case FormatArg::Kind::Bool: return a.b ? "true" : "false";
    case FormatArg::Kind::Err: return ErrorText(a.err);
    case FormatArg::Kind::Duration: return FormatDuration(std::chrono::nanoseconds(a.i));
    case FormatArg::Kind::Ptr: {
      if (!a.p) return "<nil>";
      std::string s = "0x";
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, reinterpret_cast<uintptr_t>(a.p), 16);
      s.append(buf, r.ptr);
      return s;
    }
    case FormatArg::Kind::Nil: return "<nil>";
  }
  return "";
}

std::string badVerb(char verb, const FormatArg& a) {
  return std::string("%!") + verb + "(" + typeOf(a) + "=" + defaultText(a) + ")";
}

std::string_view argString(const FormatArg& a) { return a.owned.empty() ? a.str : std::string_view(a.owned); }

void formatOne(std::string& out, const Spec& sp, const FormatArg& a, detail::Formatted& res) {
  using K = FormatArg::Kind;
  std::string body;
  bool numeric = false;
  char v = sp.verb;
  switch (a.kind) {
    case K::Str: case K::Err: {
      std::string text = a.kind == K::Err ? ErrorText(a.err) : std::string(argString(a));
      if (v == 'w') {
        if (a.kind != K::Err) { body = badVerb(v, a); break; }
        if (a.err) res.wrapped.push_back(a.err);
        body = text;
      } else if (v == 's' || v == 'v') {
        body = sp.prec >= 0 && static_cast<size_t>(sp.prec) < text.size() ? text.substr(0, static_cast<size_t>(sp.prec)) : text;
      } else if (v == 'q') {
        body = Quote(text);
      } else if (v == 'x' || v == 'X') {
        for (unsigned char c : text) {
          std::string h;
          appendHex(h, c, 2);
          if (v == 'X') for (auto& ch : h) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          body += h;
        }
      } else {
        body = badVerb(v, a);
      }
      break;
    }
    case K::Int: case K::Uint: {
      bool neg = a.kind == K::Int && a.i < 0;
      uint64_t mag = a.kind == K::Uint ? a.u : (neg ? (~static_cast<uint64_t>(a.i) + 1) : static_cast<uint64_t>(a.i));
      if (v == 'd' || v == 'v' || v == 'x' || v == 'X' || v == 'o' || v == 'O' || v == 'b') {
        Spec s2 = sp;
        if (v == 'v') s2.verb = 'd';
        body = integerText(neg, mag, s2);
        numeric = true;
      } else if (v == 'c') {
        body = quoteRune(mag);
        body = body.substr(1, body.size() - 2);
        if (body.size() > 1 && body[0] == '\\') body = std::string(1, static_cast<char>(mag));
      } else if (v == 'q') {
        body = quoteRune(mag);
      } else if (v == 'e' || v == 'f' || v == 'g' || v == 'E' || v == 'F' || v == 'G') {
        body = badVerb(v, a);
      } else {
        body = badVerb(v, a);
      }
      break;
    }
    case K::Float: {
      if (v == 'v' || v == 'e' || v == 'E' || v == 'f' || v == 'F' || v == 'g' || v == 'G') {
        body = floatText(a.f, sp);
        numeric = true;
      } else {
        body = badVerb(v, a);
      }
      break;
    }
    case K::Bool:
      body = (v == 't' || v == 'v') ? (a.b ? "true" : "false") : badVerb(v, a);
      break;
    case K::Duration:
      if (v == 'v' || v == 's') body = defaultText(a);
      else if (v == 'd') { body = integerText(a.i < 0, a.i < 0 ? (~static_cast<uint64_t>(a.i) + 1) : static_cast<uint64_t>(a.i), sp); numeric = true; }
      else if (v == 'q') body = Quote(defaultText(a));
      else body = badVerb(v, a);
      break;
    case K::Ptr:
      body = (v == 'v' || v == 'p') ? defaultText(a) : badVerb(v, a);
      break;
    case K::Nil:
      body = v == 'v' || v == 's' ? "<nil>" : badVerb(v, a);
      break;
  }
  pad(out, body, sp, numeric);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = decodeUTF8(s, i, cp);
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (n == 1) {
      char c = s[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (printableRune(cp)) out += c;
          else { out += "\\x"; appendHex(out, cp, 2); }
      }
    } else if (printableRune(cp)) {
      out.append(s.substr(i, n));
    } else if (cp < 0x10000) {
      out += "\\u";
      appendHex(out, cp, 4);
    } else {
      out += "\\U";
      appendHex(out, cp, 8);
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits, then the %g choice with precision 6 for the exponent decision.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // e.g. "-1.2345e+07"
  auto epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  std::string mant = sci.substr(0, epos);
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    // Exponent form: d.ddde±XX with at least two exponent digits.
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    int ae = exp < 0 ? -exp : exp;
    if (ae < 10) out += '0';
    out += std::to_string(ae);
    return out;
  }
  // Plain form.
  int nd = static_cast<int>(digits.size());
  int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(dp));
    out += '.';
    out += digits.substr(static_cast<size_t>(dp));
  }
  return out;
}

namespace detail {

Formatted FormatArgs(std::string_view f, const std::vector<FormatArg>& args) {
  Formatted res;
  std::string& out = res.text;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c != '%') {
      size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '#') sp.sharp = true;
      else if (fl == '0') sp.zero = true;
      else break;
    }
    auto readNum = [&](int& dst) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (argi < args.size() && args[argi].kind == FormatArg::Kind::Int) dst = static_cast<int>(args[argi].i);
        ++argi;
        return;
      }
      int n = -1;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        n = (n < 0 ? 0 : n) * 10 + (f[i] - '0');
        if (n > 1000000) n = 1000000;
        ++i;
      }
      if (n >= 0) dst = n;
    };
    readNum(sp.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      sp.prec = 0;
      readNum(sp.prec);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i++];
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    formatOne(out, sp, args[argi++], res);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += typeOf(args[k]);
      out += '=';
      out += defaultText(args[k]);
    }
    out += ')';
  }
  return res;
}

}  // namespace detail
}  // namespace vorn
