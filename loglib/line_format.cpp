/*
 * Writes the values of a log line as text and turns a finished JSON line into its console form.
 * The append functions add to the end of the caller's string and never clear it, so the order of
 * calls is the order of the output. consoleForm goes the other way: it reads the line back with
 * LineReader, sorts the members by key and prints them anew, so it depends on the key names and
 * level words used in the line. A line it cannot parse is passed on unchanged apart from a closing
 * line feed. The only state kept between calls is the per-thread date text in appendLineTime.
 */
#include "loglib/line_format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include "base/format.h"
#include "base/hex.h"

namespace vorn::loglib {

namespace {

// Which bytes need escaping in a JSON string value.
struct EscapeTable {
  bool need[256] = {};
  constexpr EscapeTable() {
    // Control characters, the double quote and the backslash must be escaped in JSON. Bytes from
    // 0x80 up are not marked, so UTF-8 text passes through as it is.
    for (int i = 0; i < 32; ++i) need[i] = true;
    need[static_cast<unsigned char>('"')] = true;
    need[static_cast<unsigned char>('\\')] = true;
    need[static_cast<unsigned char>('\'')] = true;
    need[static_cast<unsigned char>('<')] = true;
  }
};
constexpr EscapeTable kEscape;

// Writes exactly two digits, so v must lie in 0 to 99; 7 becomes "07".
void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Fills exactly 19 bytes and adds no terminator, so the caller must provide the room and append by
// length.
void putDate(char* p, const std::tm& tm, char sep) {
  int y = tm.tm_year + 1900;
  p[0] = static_cast<char>('0' + (y / 1000) % 10);
  p[1] = static_cast<char>('0' + (y / 100) % 10);
  p[2] = static_cast<char>('0' + (y / 10) % 10);
  p[3] = static_cast<char>('0' + y % 10);
  p[4] = '-';
  put2(p + 5, tm.tm_mon + 1);
  p[7] = '-';
  put2(p + 8, tm.tm_mday);
  p[10] = sep;
  put2(p + 11, tm.tm_hour);
  p[13] = ':';
  put2(p + 14, tm.tm_min);
  p[16] = ':';
  put2(p + 17, tm.tm_sec);
}

// floorDiv splits a time into whole seconds and milliseconds (also before 1970).
void splitMillis(std::chrono::system_clock::time_point t, time_t& secs, int& ms) {
  // floor rounds towards the past, where a plain cast would round times before 1970 towards zero.
  auto msTotal = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t s = msTotal / 1000, r = msTotal % 1000;
  // C++ division truncates towards zero, so a negative remainder is moved into 0 to 999 by
  // borrowing a second: -1 ms gives s = 0 and r = -1, and then second -1 with 999 ms.
  if (r < 0) r += 1000, s -= 1;
  secs = static_cast<time_t>(s);
  ms = static_cast<int>(r);
}

}  // namespace

// A value outside the listed ones also reads as "info", so the result is never empty. The views
// point at literals and stay valid.
std::string_view levelWord(Severity s) noexcept {
  switch (static_cast<int>(s)) {
    case 1:
      return "trace";
    case 2:
      return "debug";
    case 4:
      return "warn";
    case 5:
      return "error";
    default:
      return "info";
  }
}

// Bytes that need no escape are copied in whole stretches: start marks the first byte not yet
// copied, and an escape first flushes the stretch before it.
void appendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kEscape.need[c]) continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', HexDigit(c >> 4), HexDigit(c)};
        out.append(u, 6);
      }
    }
  }
  // Copies what follows the last escape, or the whole text if there was none. If the last byte was
  // escaped, start equals the size and nothing is added.
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

namespace {
template <class F>
void appendFloatT(std::string& out, F v) {
  // JSON has no number for NaN or the infinities, so they are written as quoted strings to keep
  // the line valid.
  if (std::isnan(v)) {
    out.append("\"NaN\"");
    return;
  }
  if (std::isinf(v)) {
    out.append(v > 0 ? "\"+Inf\"" : "\"-Inf\"");
    return;
  }
  // The flag passes on that v was a float, which the cast hides: 0.1f widened to double is
  // 0.10000000149011612.
  AppendShortestFloat(out, static_cast<double>(v), std::is_same_v<F, float>);
}
}  // namespace

void appendFloat(std::string& out, double v) { appendFloatT(out, v); }
void appendFloat32(std::string& out, float v) { appendFloatT(out, v); }

void appendDurMs(std::string& out, int64_t ns) {
  // The magnitude is formed in unsigned arithmetic, because negating the smallest int64_t would
  // overflow.
  uint64_t u = ns < 0 ? ~static_cast<uint64_t>(ns) + 1 : static_cast<uint64_t>(ns);
  if (ns < 0) out.push_back('-');
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, u / 1000000);
  out.append(buf, r.ptr);
  // The fraction is left out for whole milliseconds and otherwise has six digits: 1500000 ns gives
  // 1.500000 and -2000000 ns gives -2.
  uint64_t rem = u % 1000000;
  if (rem != 0) {
    char f[7] = {'.'};
    // Filling from the right keeps the leading zeros: a remainder of 5 becomes .000005.
    for (int i = 6; i >= 1; --i) {
      f[i] = static_cast<char>('0' + rem % 10);
      rem /= 10;
    }
    out.append(f, 7);
  }
}

void appendRFC3339Milli(std::string& out, std::chrono::system_clock::time_point t) {
  time_t secs;
  int ms;
  splitMillis(t, secs, ms);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[24];
  putDate(buf, tm, 'T');
  out.append(buf, 19);
  if (ms != 0) {
    char f[4] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                 static_cast<char>('0' + ms % 10)};
    // Trailing zeros are dropped, so 120 ms is written as .12. The loop stops before the point
    // because ms is not zero here.
    size_t n = 4;
    while (f[n - 1] == '0') --n;
    out.append(f, n);
  }
  out.push_back('Z');
}

// Unlike appendRFC3339Milli, this always writes three digits of milliseconds and no zone mark, so
// the text has a fixed width of 23 bytes.
void appendLineTime(std::string& out, std::chrono::system_clock::time_point t, bool local) {
  time_t secs;
  int ms;
  splitMillis(t, secs, ms);
  // The date and clock part changes once a second: keep the last one per task.
  thread_local time_t cachedSecs = -1;
  thread_local bool cachedLocal = false;
  thread_local char cached[19];
  // The zone choice is part of the key, since the same second has a different text in local time
  // and UTC.
  if (secs != cachedSecs || local != cachedLocal) {
    std::tm tm{};
    if (local)
      localtime_r(&secs, &tm);
    else
      gmtime_r(&secs, &tm);
    putDate(cached, tm, ' ');
    cachedSecs = secs;
    cachedLocal = local;
  }
  char buf[23];
  std::memcpy(buf, cached, 19);
  buf[19] = '.';
  buf[20] = static_cast<char>('0' + ms / 100);
  buf[21] = static_cast<char>('0' + ms / 10 % 10);
  buf[22] = static_cast<char>('0' + ms % 10);
  out.append(buf, 23);
}

void appendIPText(std::string& out, const uint8_t* b, size_t n) {
  // The prefix of an IPv4 address mapped into IPv6; such an address is shortened to its last four
  // bytes and printed in dotted form.
  static const uint8_t v4prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (n == 16 && std::memcmp(b, v4prefix, 12) == 0) {
    b += 12;
    n = 4;
  }
  char buf[64];
  if (n == 4) {
    int len = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    out.append(buf, static_cast<size_t>(len));
    return;
  }
  if (n != 16) {
    // Not an address: written as "?" followed by the hexadecimal bytes.
    out.push_back('?');
    AppendHex(out, std::string_view(reinterpret_cast<const char*>(b), n));
    return;
  }
  // Standard IPv6 text: lowercase hex groups, the longest run (of two or more) of zero groups as "::".
  uint16_t g[8];
  // The bytes are in network order, so the first of each pair is the high half of the group.
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The comparison is strict, so the first of two equally long runs wins: groups 1 2 0 0 3 0 0 4
    // become 1:2::3:0:0:4.
    if (j - i > bestLen && j - i >= 2) bestStart = i, bestLen = j - i;
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out.append("::");
      // Skips the rest of the run; the loop's own increment accounts for the last group.
      i += bestLen - 1;
      continue;
    }
    // No colon goes before the group right after the run, as "::" already ends in one. With seven
    // zero groups and a 1, the run starts at 0, group 7 follows it directly and the text is ::1.
    // Without a run the sum is -1 and matches no index.
    if (i > 0 && i != bestStart + bestLen) out.push_back(':');
    char h[8];
    auto r = std::to_chars(h, h + sizeof h, g[i], 16);
    out.append(h, r.ptr);
  }
}

// ---- console form ----

namespace {

// Expects a code point that is no surrogate; LineReader replaces those before the call. Each
// continuation byte carries six bits, so 0xE9 becomes C3 A9.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A small reader of the one JSON object a line holds.
struct LineReader {
  // The view is not owned, so the line must outlive the reader. The index i is the next unread
  // byte; after a failed str or raw it may stand in the middle of a value, so the caller gives up
  // on the line.
  std::string_view s;
  size_t i = 0;

  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  // White space is skipped even when c is not found, so a failed eat can still move i.
  bool eat(char c) {
    ws();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  // Leaves i alone, which lets str look at the second half of a surrogate pair before deciding to
  // consume it. The value in v is complete only when the result is true.
  bool read4(size_t at, uint32_t& v) {
    if (at + 4 > s.size()) return false;
    v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int h = HexValue(s[at + k]);
      if (h < 0) return false;
      v = v << 4 | static_cast<uint32_t>(h);
    }
    return true;
  }
  // Reads a JSON string (at its opening quote) into out, unescaped.
  bool str(std::string& out) {
    ws();
    if (i >= s.size() || s[i] != '"') return false;
    ++i;
    while (i < s.size()) {
      char c = s[i++];
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i >= s.size()) return false;
      char e = s[i++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t cp;
          if (!read4(i, cp)) return false;
          i += 4;
          // A high surrogate needs a low one in the next six bytes to form one character. If none
          // follows, those bytes stay unread and are decoded on their own.
          if (cp >= 0xD800 && cp < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
            uint32_t lo;
            if (read4(i + 2, lo) && lo >= 0xDC00 && lo < 0xE000) {
              i += 6;
              // D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
          }
          // A surrogate left without its partner has no valid UTF-8 form and becomes the
          // replacement character.
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
          appendUTF8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }
  // Skips one value that is not a string and gives its raw text.
  bool raw(std::string_view& out) {
    ws();
    size_t start = i;
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        // Strings inside an object or array are skipped as a whole, so brackets and commas in them
        // do not affect the depth.
        std::string ignored;
        if (!str(ignored)) return false;
        continue;
      }
      if (c == '{' || c == '[')
        ++depth;
      else if (c == '}' || c == ']') {
        // A closing bracket at depth 0 belongs to the enclosing object and stays unread for the
        // caller.
        if (depth == 0) break;
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
      ++i;
    }
    size_t end = i;
    while (end > start && (s[end - 1] == ' ' || s[end - 1] == '\n' || s[end - 1] == '\r' || s[end - 1] == '\t')) --end;
    out = s.substr(start, end - start);
    return depth == 0;
  }
};

struct Member {
  std::string key;
  bool isString = false;
  std::string text;  // unescaped string value, or the raw JSON of another value
};

std::string_view consoleLevel(std::string_view level) {
  if (level == "trace") return "TRC";
  if (level == "debug") return "DBG";
  if (level == "info") return "INF";
  if (level == "warn") return "WRN";
  if (level == "error") return "ERR";
  return "???";
}

// Gives the colour parameter for sgr. The argument is the level word from the line, not the short
// form of consoleLevel.
const char* levelColor(std::string_view level) {
  if (level == "trace") return "35";
  if (level == "debug") return "33";
  if (level == "info") return "32";
  if (level == "warn" || level == "error") return "31";
  return "90";
}

void sgr(std::string& out, const char* code) {
  out.append("\x1b[");
  out.append(code);
  out.push_back('m');
}

}  // namespace

// Without colour, {"time":"T","level":"info","n":5} becomes "T INF > n=5 " and a line feed. The
// members keep their order in the line, but time and level always come first and the stack last.
std::string consoleForm(std::string_view line, bool color) {
  LineReader r{line};
  std::vector<Member> members;
  std::string timeText, level, stack;
  bool haveLevel = false, haveStack = false;
  bool ok = r.eat('{');
  if (ok && !r.eat('}')) {
    for (;;) {
      Member m;
      if (!r.str(m.key) || !r.eat(':')) {
        ok = false;
        break;
      }
      r.ws();
      if (r.i < line.size() && line[r.i] == '"') {
        m.isString = true;
        if (!r.str(m.text)) {
          ok = false;
          break;
        }
      } else {
        std::string_view raw;
        if (!r.raw(raw)) {
          ok = false;
          break;
        }
        m.text.assign(raw);
      }
      const std::string& k = m.key;
      // If one of these keys occurs twice, the later value replaces the earlier one.
      if (k == "time") {
        timeText = m.text;
      } else if (k == "level") {
        level = m.text;
        haveLevel = true;
      } else if (k == "stack") {
        stack = m.text;
        haveStack = true;
      } else if (k != "caller" && k != "callerfunc" && k != "goid" && k != "message" && k != "msg" && k != "_msg") {
        // The keys in the condition above are parsed but do not appear in the console form. The
        // reference k points into m and must not be used after this move.
        members.push_back(std::move(m));
      }
      // After a comma the loop expects another key, so a comma before the closing brace makes the
      // line count as unparsed. What follows the brace, such as the line feed, is not read.
      if (r.eat(',')) continue;
      if (!r.eat('}')) ok = false;
      break;
    }
  }
  if (!ok) {
    // Not a line of ours: print it as it stands.
    std::string out(line);
    if (out.empty() || out.back() != '\n') out.push_back('\n');
    return out;
  }
  std::string_view lvl = haveLevel ? consoleLevel(level) : std::string_view("???");
  std::string out;
  out.reserve(line.size() + 64);
  if (color) {
    sgr(out, "90");
    out.append(timeText);
    sgr(out, "0");
    out.push_back(' ');
    sgr(out, haveLevel ? levelColor(level) : "90");
    out.append(lvl);
    sgr(out, "0");
    out.push_back(' ');
    sgr(out, "36");
    out.push_back('>');
    sgr(out, "0");
  } else {
    out.append(timeText);
    out.push_back(' ');
    out.append(lvl);
    out.append(" >");
  }
  for (const auto& m : members) {
    // String values were unescaped while reading and need quoting again; numbers, objects and
    // other values are printed as they stood in the line.
    std::string value = m.isString ? vorn::Quote(m.text) : m.text;
    out.push_back(' ');
    if (!color) {
      out.append(m.key);
      out.push_back('=');
      out.append(value);
    } else if (m.key == "error") {
      sgr(out, "31");
      out.append(m.key);
      out.push_back('=');
      out.append(value);
      sgr(out, "0");
    } else {
      sgr(out, "36");
      out.append(m.key);
      out.push_back('=');
      sgr(out, "90");
      out.append(value);
      sgr(out, "0");
    }
  }
  if (color) sgr(out, "0");
  out.append(" \n");
  if (haveStack) {
    // The stack was unescaped, so its line breaks are real ones here and it fills lines of its own
    // below the entry.
    out.append(stack);
    if (stack.empty() || stack.back() != '\n') out.push_back('\n');
  }
  return out;
}

}  // namespace vorn::loglib
