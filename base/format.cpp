/*
 * Turns a format string and its captured arguments into text, and holds the UTF-8, quoting and
 * float helpers this needs. FormatArgs scans the format, fills a Spec for each verb and hands it
 * with the next argument to formatOne, which builds the body by the argument's kind and lets pad
 * bring it to the width. Errors given to %w are collected beside the text, so that Errorf can link
 * them into a chain. Mismatches become marks such as %!d(MISSING) in the output and do not stop
 * the call. Both float layouts start from the digits of shortestDigits and differ in when they
 * switch to exponent form.
 */
#include "base/format.h"

#include <cxxabi.h>
#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/hex.h"
#include "base/timefmt.h"
#include "base/utf8_text.h"

namespace vorn {

namespace {

// Widths and precisions beyond this are refused (a format must not ask for gigabytes of blanks).
constexpr int maxWidth = 1000000;

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is invalid.
size_t decodeUTF8(std::string_view s, size_t i, char32_t& cp) {
  // The caller must make sure that i is inside s. cp has a meaning only when the result is not 0:
  // it may be unset or half built after a failure.
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t n;
  // The smallest code point that needs n bytes. It serves to refuse overlong forms: C0 80 decodes
  // to 0, which is below 0x80.
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    // A continuation byte (80 to BF) cannot start a sequence, and neither can F8 and above.
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each further byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC, the euro
    // sign.
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Length of the character at s[i]: a valid UTF-8 sequence, or one byte of an invalid one.
size_t charLen(std::string_view s, size_t i) {
  char32_t cp;
  // The result is at least 1, so loops that advance by it end even on broken text.
  size_t n = decodeUTF8(s, i, cp);
  return n == 0 ? 1 : n;
}

size_t charCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += charLen(s, i)) ++n;
  return n;
}

// The first `chars` characters of s.
std::string_view charPrefix(std::string_view s, size_t chars) {
  // Cuts between characters, so a precision cannot split a valid UTF-8 sequence. A count beyond
  // the text gives the whole text.
  size_t i = 0;
  for (; i < s.size() && chars > 0; --chars) i += charLen(s, i);
  return s.substr(0, i);
}

// Does not check c; surrogates and values above 0x10FFFF must be dealt with by the caller. Both
// callers use validRune for that.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool validRune(uint64_t cp) { return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

// Writes exactly `digits` digits, the highest first, with leading zeros. The shifted value is
// passed on unmasked, so HexDigit has to look at its low four bits only.
void appendHex(std::string& out, uint64_t v, int digits) {
  for (int k = digits - 1; k >= 0; --k) out += HexDigit(static_cast<unsigned>(v >> (4 * k)));
}

// One parsed format directive. A width or precision of -1 means not given, which differs from an
// explicit precision of 0.
struct Spec {
  bool minus = false, plus = false, space = false, sharp = false, zero = false;
  int width = -1, prec = -1;
  char verb = 0;
};

// Pads body to the width, counted in characters. Zero padding (floats only) goes after the sign.
void pad(std::string& out, std::string_view body, const Spec& sp, bool zeroPad) {
  if (sp.width <= 0) {
    out += body;
    return;
  }
  size_t n = charCount(body);
  // The width is a minimum: a longer body is written whole.
  if (static_cast<size_t>(sp.width) <= n) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(sp.width) - n;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && zeroPad) {
    // The sign goes out before the zeros: "-3.5" at width 7 has a fill of 3 and becomes "-0003.5".
    // Without this step the zeros would stand in front of the minus.
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, signLen);
    out.append(fill, '0');
    out += body.substr(signLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Integer text with sign, prefix and digits. Zero padding to the width is done here, as a minimum
// number of digits, so that it lands after the sign and the prefix; the caller pads with blanks.
std::string integerText(bool neg, uint64_t mag, const Spec& sp) {
  int base = 10;
  switch (sp.verb) {
    case 'x':
    case 'X':
      base = 16;
      break;
    case 'o':
    case 'O':
      base = 8;
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  std::string prefix;
  if (neg)
    prefix = "-";
  else if (sp.plus)
    prefix = "+";
  else if (sp.space)
    prefix = " ";
  int prec = sp.prec;
  // Turns the zero flag into a minimum digit count, leaving one column for the sign. %05d of -42
  // gets prec 4, digits "0042" and the text "-0042". An explicit precision makes prec
  // non-negative, so this is skipped.
  if (prec < 0 && sp.zero && !sp.minus && sp.width > 0) prec = sp.width - (prefix.empty() ? 0 : 1);
  // sp.prec is tested as well because prec can also reach 0 through the line above: %+01d has
  // width 1 and a sign, and must still write "+0".
  if (prec == 0 && mag == 0 && sp.prec == 0) return "";  // %.0d of zero writes nothing
  // Base 2 is the longest case, with up to 64 digits.
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (sp.verb == 'X')
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (prec > 0 && static_cast<int>(digits.size()) < prec)
    digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  if (sp.sharp) {
    if (sp.verb == 'x')
      prefix += "0x";
    else if (sp.verb == 'X')
      prefix += "0X";
    else if (sp.verb == 'o' && digits[0] != '0')
      prefix += "0";
    else if (sp.verb == 'b')
      prefix += "0b";
  }
  if (sp.verb == 'O') prefix += "0o";
  return prefix + digits;
}

// Gives the number without its width, which pad applies later. NaN and the infinities return
// before the sign flags are looked at.
std::string floatText(double v, const Spec& sp) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char verb = sp.verb == 'v' ? 'g' : sp.verb;
  std::string s;
  // Without a precision, %g and %v use the shortest text that reads back to the same value; C's %g
  // would round to six digits.
  if ((verb == 'g' || verb == 'G') && sp.prec < 0) {
    s = FormatFloat(v);
    if (verb == 'G')
      for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  } else {
    int prec = sp.prec < 0 ? 6 : sp.prec;
    // The precision goes in through the *, so the format has a fixed length however large the
    // number is.
    char fmt[8] = {'%', '.', '*', verb, 0};
    char buf[512];
    // snprintf returns the full length even when the buffer is too small. That length sizes the
    // string for the second run, with one more place for the terminating zero, which the last
    // resize drops.
    int n = std::snprintf(buf, sizeof buf, fmt, prec, v);
    if (n >= 0 && static_cast<size_t>(n) < sizeof buf) {
      s = buf;
    } else if (n > 0) {  // a large %f or a long precision
      s.resize(static_cast<size_t>(n) + 1);
      std::snprintf(s.data(), s.size(), fmt, prec, v);
      s.resize(static_cast<size_t>(n));
    }
  }
  if (sp.plus && v >= 0 && s[0] != '+')
    s.insert(0, "+");
  else if (sp.space && v >= 0)
    s.insert(0, " ");
  return s;
}

// The text inside single quotes of %q for a code point ('a', '\n', '\u200b').
std::string quoteRune(uint64_t cp) {
  std::string out = "'";
  // A rune literal escapes the single quote and leaves the double quote plain, the reverse of
  // Quote, so these two are handled before the rest goes through Quote and loses its outer quotes.
  if (cp == '\'') {
    out += "\\'";
  } else if (cp == '"') {
    out += '"';
  } else if (!validRune(cp)) {
    out += "\\ufffd";
  } else {
    std::string body;
    appendUTF8(body, static_cast<char32_t>(cp));
    std::string q = Quote(body);
    out += q.substr(1, q.size() - 2);
  }
  out += "'";
  return out;
}

std::string typeOf(const FormatArg& a) { return a.typeName ? a.typeName() : std::string("?"); }

// Builds the mark for a verb that does not fit, such as %!z(int=5). No error and nullptr give
// (<nil>), and a value without a text form gives its type alone.
std::string badVerb(char verb, const FormatArg& a) {
  if (a.kind == FormatArg::Kind::Nil || (a.kind == FormatArg::Kind::Err && !a.err))
    return std::string("%!") + verb + "(<nil>)";
  if (a.kind == FormatArg::Kind::Other && !a.hasText) return std::string("%!") + verb + "(" + typeOf(a) + ")";
  return std::string("%!") + verb + "(" + typeOf(a) + "=" + detail::DefaultText(a) + ")";
}

// owned is filled when the text had to be made, for example by a String method. If that text was
// empty, str is empty too, so falling back to it gives the same result.
std::string_view argString(const FormatArg& a) { return a.owned.empty() ? a.str : std::string_view(a.owned); }

// Writes one argument for one verb. The cases fill body and leave the width to pad; only finite
// floats set zeroPad, since integerText does its own zero padding.
void formatOne(std::string& out, const Spec& sp, const FormatArg& a, detail::Formatted& res) {
  using K = FormatArg::Kind;
  std::string body;
  bool zeroPad = false;
  char v = sp.verb;
  if (v == 'T') {
    Spec s2 = sp;
    s2.prec = -1;
    pad(out, typeOf(a), s2, false);
    return;
  }
  switch (a.kind) {
    case K::Str:
    case K::Err:
    case K::Other: {
      if (a.kind == K::Other && !a.hasText) {
        body = badVerb(v, a);
        break;
      }
      std::string text = a.kind == K::Err ? ErrorText(a.err) : std::string(argString(a));
      // Only %v prints a missing error as plain <nil>. With %w this branch also keeps it out of
      // res.wrapped, so Errorf does not wrap an error that is not there.
      if (a.kind == K::Err && !a.err && v != 'v') {
        body = badVerb(v, a);
      } else if (v == 'w') {
        if (a.kind != K::Err) {
          body = badVerb(v, a);
          break;
        }
        // The order of the %w verbs is kept, and it decides the order in which Errorf joins
        // several errors. The precision is not applied here.
        res.wrapped.push_back(a.err);
        body = text;
      } else if (v == 's' || v == 'v') {
        body = sp.prec >= 0 ? std::string(charPrefix(text, static_cast<size_t>(sp.prec))) : text;
      } else if (v == 'q' && a.kind != K::Other) {
        body = Quote(sp.prec >= 0 ? charPrefix(text, static_cast<size_t>(sp.prec)) : std::string_view(text));
      } else if ((v == 'x' || v == 'X') && a.kind != K::Other) {
        // Works on bytes, not characters, with two digits for each: "hi" gives 6869.
        for (unsigned char c : text) {
          std::string h;
          appendHex(h, c, 2);
          if (v == 'X')
            for (auto& ch : h) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
          body += h;
        }
      } else {
        body = badVerb(v, a);
      }
      break;
    }
    case K::Int:
    case K::Uint: {
      bool neg = a.kind == K::Int && a.i < 0;
      // The magnitude is negated in unsigned arithmetic, because -a.i would overflow for the
      // smallest int64_t. Here that value gives 2^63.
      uint64_t mag = a.kind == K::Uint ? a.u : (neg ? (~static_cast<uint64_t>(a.i) + 1) : static_cast<uint64_t>(a.i));
      if (v == 'd' || v == 'v' || v == 'x' || v == 'X' || v == 'o' || v == 'O' || v == 'b') {
        Spec s2 = sp;
        if (v == 'v') s2.verb = 'd';
        body = integerText(neg, mag, s2);
      } else if (v == 'c') {
        // A negative number or one that is no valid code point is written as U+FFFD, so the output
        // stays valid UTF-8.
        appendUTF8(body, !neg && validRune(mag) ? static_cast<char32_t>(mag) : U'\uFFFD');
      } else if (v == 'q') {
        body = quoteRune(neg ? 0xFFFD : mag);
      } else {
        body = badVerb(v, a);
      }
      break;
    }
    case K::Float: {
      if (v == 'v' || v == 'e' || v == 'E' || v == 'f' || v == 'F' || v == 'g' || v == 'G') {
        body = floatText(a.f, sp);
        // NaN and the infinities are padded with blanks even under the zero flag, as "00NaN" would
        // be no number.
        zeroPad = std::isfinite(a.f);
      } else {
        body = badVerb(v, a);
      }
      break;
    }
    case K::Bool:
      body = (v == 't' || v == 'v') ? (a.b ? "true" : "false") : badVerb(v, a);
      break;
    case K::Duration:
      if (v == 'v' || v == 's')
        body = detail::DefaultText(a);
      else if (v == 'd')
        body = integerText(a.i < 0, a.i < 0 ? (~static_cast<uint64_t>(a.i) + 1) : static_cast<uint64_t>(a.i), sp);
      else if (v == 'q')
        body = Quote(detail::DefaultText(a));
      else
        body = badVerb(v, a);
      break;
    case K::Ptr:
      body = (v == 'v' || v == 'p') ? detail::DefaultText(a) : badVerb(v, a);
      break;
    case K::Nil:
      body = v == 'v' || v == 's' ? "<nil>" : badVerb(v, a);
      break;
  }
  pad(out, body, sp, zeroPad);
}

// The shortest round-trip digits of a finite, non-zero value: digits without a point, and the
// decimal exponent of the first digit (v = 0.d1d2d3... × 10^(exp+1)).
struct ShortDigits {
  bool neg = false;
  // Not zero-terminated, n gives the length. The shortest form of a double needs at most 17
  // digits, so 24 is enough.
  char d[24];
  int n = 0;
  int exp = 0;
};

// Takes the scientific text of to_chars apart: 123.456 comes as "1.23456e+02" and gives the digits
// 123456, n = 6 and exp = 2. The value must be finite, since "inf" has no digits or exponent to
// read. With single set, the value is narrowed first; otherwise 0.1f would show the extra digits
// of its double value.
ShortDigits shortestDigits(double v, bool single) {
  char buf[64];
  auto r = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                  : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  ShortDigits sd;
  const char* p = buf;
  if (*p == '-') {
    sd.neg = true;
    ++p;
  }
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') sd.d[sd.n++] = *p;
  ++p;  // 'e'
  // to_chars writes a sign after the 'e' in either direction, so one character can be skipped
  // without a test.
  bool eneg = *p == '-';
  ++p;
  int e = 0;
  for (; p < r.ptr; ++p) e = e * 10 + (*p - '0');
  sd.exp = eneg ? -e : e;
  return sd;
}

void appendPlain(std::string& out, const ShortDigits& sd) {
  if (sd.neg) out += '-';
  // The three cases by example: digit 5 with exp -2 has dp = -1 and gives 0.05; 123456 with exp 2
  // has dp = 3 and gives 123.456; digit 1 with exp 20 has dp = 21 and gets 20 zeros appended.
  int dp = sd.exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out.append(sd.d, static_cast<size_t>(sd.n));
  } else if (dp >= sd.n) {
    out.append(sd.d, static_cast<size_t>(sd.n));
    out.append(static_cast<size_t>(dp - sd.n), '0');
  } else {
    out.append(sd.d, static_cast<size_t>(dp));
    out += '.';
    out.append(sd.d + dp, static_cast<size_t>(sd.n - dp));
  }
}

// d.ddde±X with at least minExpDigits exponent digits.
void appendExponent(std::string& out, const ShortDigits& sd, int minExpDigits) {
  if (sd.neg) out += '-';
  out += sd.d[0];
  if (sd.n > 1) {
    out += '.';
    out.append(sd.d + 1, static_cast<size_t>(sd.n - 1));
  }
  out += sd.exp < 0 ? "e-" : "e+";
  int ae = sd.exp < 0 ? -sd.exp : sd.exp;
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, ae);
  // With a minimum of 2 an exponent of -7 is written e-07, with 1 it is e-7. Longer exponents are
  // not cut.
  for (int k = static_cast<int>(r.ptr - buf); k < minExpDigits; ++k) out += '0';
  out.append(buf, r.ptr);
}

}  // namespace

namespace detail {

std::string DemangledName(const std::type_info& t) {
  int status = 0;
  // With null buffers __cxa_demangle allocates the result with malloc, so it has to be released
  // with free. If demangling fails, the raw name is used.
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  if (status == 0 && d) {
    std::string s(d);
    std::free(d);
    return s;
  }
  return t.name();
}

std::string TimeText(int64_t unixNanos) { return FormatRFC3339Nano(TimePoint(std::chrono::nanoseconds(unixNanos))); }

// The default (%v) text of an argument.
std::string DefaultText(const FormatArg& a) {
  // Also used for list and map elements, for spare arguments and inside bad-verb marks, so it
  // takes no flags or precision into account.
  switch (a.kind) {
    case FormatArg::Kind::Str:
      return std::string(argString(a));
    case FormatArg::Kind::Int:
      return std::to_string(a.i);
    case FormatArg::Kind::Uint:
      return std::to_string(a.u);
    case FormatArg::Kind::Float:
      return FormatFloat(a.f);
    case FormatArg::Kind::Bool:
      return a.b ? "true" : "false";
    case FormatArg::Kind::Err:
      return ErrorText(a.err);
    case FormatArg::Kind::Duration:
      return FormatDuration(std::chrono::nanoseconds(a.i));
    case FormatArg::Kind::Ptr: {
      if (!a.p) return "<nil>";
      std::string s = "0x";
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, reinterpret_cast<uintptr_t>(a.p), 16);
      s.append(buf, r.ptr);
      return s;
    }
    case FormatArg::Kind::Nil:
      return "<nil>";
    case FormatArg::Kind::Other:
      return a.hasText ? a.owned : "%!v(" + typeOf(a) + ")";
  }
  return "";
}

}  // namespace detail

bool IsPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  if (!validRune(cp)) return false;
  // The range runs from letters through marks, numbers and punctuation to symbols, and relies on
  // the order of the utf8proc constants. Separators, controls, format characters and unassigned
  // code points lie outside it, so a no-break space counts as not printable.
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_SO;
}

bool IsValidUTF8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = decodeUTF8(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Replaces each byte that starts no valid sequence with \x and two hex digits, and keeps the rest,
// existing backslashes included. Valid text is copied unchanged.
std::string EscapeInvalidUTF8(std::string_view s) {
  if (IsValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = decodeUTF8(s, i, cp);
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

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
      // Steps over one byte only, so a valid character right after a broken byte is still
      // recognised.
      ++i;
      continue;
    }
    // One byte means ASCII here, because invalid bytes were handled above. Control characters
    // without a short escape become \x01 and the like.
    if (n == 1) {
      char c = s[i];
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (IsPrintable(cp))
            out += c;
          else {
            out += "\\x";
            appendHex(out, cp, 2);
          }
      }
    } else if (IsPrintable(cp)) {
      out.append(s.substr(i, n));
    } else if (cp < 0x10000) {
      out += "\\u";
      appendHex(out, cp, 4);
    } else {
      out += "\\U";
      // Eight digits, so that the escape has a fixed length and a digit following it in the text
      // is not read as part of it.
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
  // Shortest round-trip digits; the exponent form is chosen as %g with precision 6 would.
  ShortDigits sd = shortestDigits(v, false);
  std::string out;
  // 100000 has exp 5 and stays plain, while 1000000 becomes 1e+06. At the small end 0.0001 stays
  // plain and 0.00001 becomes 1e-05.
  if (sd.exp < -4 || sd.exp >= 6)
    appendExponent(out, sd, 2);
  else
    appendPlain(out, sd);
  return out;
}

void AppendShortestFloat(std::string& out, double v, bool single) {
  // Zero must be caught here: it lies below 1e-6 and would otherwise come out in exponent form as
  // 0e+0.
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  double a = std::fabs(v);
  // A float is compared with float limits. 1e-6f is slightly less than 1e-6 as a double, so the
  // double limits would write 1e-6 instead of 0.000001.
  bool expForm = single ? (static_cast<float>(a) < 1e-6f || static_cast<float>(a) >= 1e21f) : (a < 1e-6 || a >= 1e21);
  ShortDigits sd = shortestDigits(v, single);
  if (expForm)
    appendExponent(out, sd, 1);
  else
    appendPlain(out, sd);
}

namespace detail {

Formatted FormatArgs(std::string_view f, const std::vector<FormatArg>& args) {
  Formatted res;
  std::string& out = res.text;
  out.reserve(f.size() + 16 * args.size());
  // Index of the next unused argument, shared by the verbs and by * widths and precisions, which
  // take theirs first.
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
    // Flags may come in any order and may repeat. A leading 0 is used up here, so it is not read
    // as part of the width.
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-')
        sp.minus = true;
      else if (fl == '+')
        sp.plus = true;
      else if (fl == ' ')
        sp.space = true;
      else if (fl == '#')
        sp.sharp = true;
      else if (fl == '0')
        sp.zero = true;
      else
        break;
    }
    // A * takes the next argument, which must be an integer within the bound; false otherwise.
    auto starArg = [&](int& dst) {
      ++i;
      if (argi >= args.size()) return false;
      // The argument is used up even when it does not fit, so the verb after a bad * takes the
      // following one.
      const FormatArg& a = args[argi++];
      if (a.kind == FormatArg::Kind::Int && a.i >= -maxWidth && a.i <= maxWidth)
        dst = static_cast<int>(a.i);
      else if (a.kind == FormatArg::Kind::Uint && a.u <= static_cast<uint64_t>(maxWidth))
        dst = static_cast<int>(a.u);
      else
        return false;
      return true;
    };
    auto digits = [&](int& dst) {
      int n = -1;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        n = (n < 0 ? 0 : n) * 10 + (f[i] - '0');
        // Capping after each digit keeps n within int: the next step reaches at most 10,000,009. A
        // width written in the format is thus reduced to the limit, whereas a * argument beyond it
        // is refused.
        if (n > maxWidth) n = maxWidth;
        ++i;
      }
      // Without digits dst keeps its value, which leaves the width at -1 and, after a lone dot,
      // the precision at 0.
      if (n >= 0) dst = n;
    };
    if (i < f.size() && f[i] == '*') {
      int w = 0;
      if (!starArg(w)) {
        out += "%!(BADWIDTH)";
      } else if (w < 0) {  // a negative width means left alignment
        sp.minus = true;
        sp.width = -w;
      } else {
        sp.width = w;
      }
    } else {
      digits(sp.width);
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A dot with no number after it means precision 0, as in printf.
      sp.prec = 0;
      if (i < f.size() && f[i] == '*') {
        int p = 0;
        if (!starArg(p)) {
          out += "%!(BADPREC)";
          sp.prec = -1;
        } else {
          sp.prec = p < 0 ? -1 : p;  // a negative precision means none
        }
      } else {
        digits(sp.prec);
      }
    }
    if (sp.minus) sp.zero = false;  // zero padding never goes to the right
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i++];
    // A literal percent uses no argument for itself, and the flags and width parsed before it have
    // no effect on it.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    // Scanning goes on after the mark, so the rest of the message is still written.
    if (argi >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    formatOne(out, sp, args[argi++], res);
  }
  // Reached after a trailing lone % as well, so arguments left over at that point are listed too,
  // each as type=value.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += typeOf(args[k]);
      out += '=';
      out += DefaultText(args[k]);
    }
    out += ')';
  }
  return res;
}

}  // namespace detail
}  // namespace vorn
