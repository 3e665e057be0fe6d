/*
 * Cleans and compares paths as plain text, and reads files and folders from the disk. CleanPath is
 * the base of the path half: the two Better cleaners repeat it until the text settles, and
 * IsPathInsideRoot compares its results. In the listing half, BufferedReadDir either pages through
 * one folder with BufferedDirReader or hands a wildcard pattern to Glob, which expands it one path
 * element at a time with MatchPattern. Both routes end in fromStat, which turns a stat record into
 * a DirEntryInfo.
 */
#include "utilz/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/file_io.h"
#include "platform/sys_error.h"
#include "platform/win_path.h"
#include "utilz/utf8.h"

namespace vorn::utilz {

using platform::VolumeName;

namespace {
Error PathError(std::string_view op, std::string_view path, int code) { return platform::SysError(op, path, code); }
}  // namespace

// ---------------------------------------------------------------------------------------------
// Existence and copies

bool FileExists(const std::string& path) {
  // Links are followed, so a dangling link does not exist here, while a device or pipe counts as a
  // file because only folders are excluded.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The whole source is held in memory before the target is written. The mask keeps the permission,
// setuid, setgid and sticky bits of mode and drops file type bits.
Error CopyFile(const std::string& src, const std::string& dst, uint32_t mode) {
  auto data = platform::ReadFile(src);
  if (!data) return data.error();
  return platform::WriteFileAtomic(dst, *data, mode & 07777);
}

// ---------------------------------------------------------------------------------------------
// Paths

namespace {

bool isSep(char c, PathStyle style) { return c == '/' || (style == PathStyle::Windows && c == '\\'); }

}  // namespace

// On Windows a drive alone is not enough: "c:\x" is absolute, but "c:x" is relative to the current
// folder of that drive, and "\x" names no drive.
bool IsAbsPath(std::string_view p, PathStyle style) {
  if (style == PathStyle::Posix) return !p.empty() && p[0] == '/';
  std::string vol = VolumeName(p);
  if (vol.size() > 2) return true;  // network share
  std::string_view rest = p.substr(vol.size());
  if (vol.empty()) return rest.size() >= 2 && isSep(rest[0], style) && isSep(rest[1], style);
  return !rest.empty() && isSep(rest[0], style);
}

// Works on the text alone in one pass, copying elements to out and taking the last one back on
// "..". For example "a/b/../c" grows to "a/b", shrinks to "a" and ends as "a/c". An empty path
// gives ".".
std::string CleanPath(std::string_view original, PathStyle style) {
  const char sepOut = style == PathStyle::Windows ? '\\' : '/';
  std::string vol = style == PathStyle::Windows ? VolumeName(original) : std::string();
  std::string_view path = original.substr(vol.size());
  auto fromSlash = [&](std::string s) {
    if (style == PathStyle::Windows) std::replace(s.begin(), s.end(), '/', '\\');
    return s;
  };
  if (path.empty()) {
    // A bare share name is kept whole, while a bare drive such as "c:" becomes "c:.", the current
    // folder on it.
    if (vol.size() > 1 && isSep(original[0], style) && isSep(original[1], style))
      return fromSlash(std::string(original));
    return std::string(original) + ".";
  }
  bool rooted = isSep(path[0], style);
  size_t n = path.size();
  std::string out;
  out.reserve(n);
  // r is the read position. dotdot is the length of out that ".." must not cut into: the root
  // separator, or the leading ".." elements already written.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += sepOut;
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSep(path[r], style)) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSep(path[r + 1], style))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSep(path[r + 2], style))) {
      // The branch before has taken a dot that ends the path, so a second character exists when
      // this one is tested. With "../../a" nothing can be taken back, so both ".." stay and dotdot
      // moves from 2 to 5; under a root they are dropped instead.
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != sepOut) out.pop_back();
        if (out.size() > dotdot && out.back() == sepOut) out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out += sepOut;
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += sepOut;
      for (; r < n && !isSep(path[r], style); ++r) out += path[r];
    }
  }
  if (out.empty()) out = ".";
  // A relative path must not clean into one that starts with a volume name ("a\..\c:" is ".\c:",
  // not the drive "c:").
  if (style == PathStyle::Windows && vol.empty() && out != path) {
    // Only the first element can be mistaken for a drive, so the scan stops at the first
    // separator.
    for (char c : out) {
      if (c == sepOut) break;
      if (c == ':') {
        out.insert(0, ".\\");
        break;
      }
    }
  }
  return fromSlash(std::string(vol)) + fromSlash(std::move(out));
}

namespace {

// Returns once a pass changes nothing, so the result is a fixed point of CleanPath. The limit of
// 101 passes turns a text that never settles into an error instead of an endless loop.
Result<std::string> settle(std::string text, PathStyle style) {
  for (int pass = 0; pass < 101; ++pass) {
    std::string next = CleanPath(text, style);
    if (next == text) return text;
    text = std::move(next);
  }
  return Unexpected(Errorf("path cleaner is in an infinite loop on %q", text));
}

}  // namespace

std::string ToVirtualSeparators(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// The result is rooted: the added slash makes leading ".." elements vanish, so "..\x" becomes
// "/../x" and then "/x".
Result<std::string> BetterPathCleaner(std::string_view text) {
  std::string s = ToVirtualSeparators(text);
  if (s.empty() || s[0] != '/') s = CleanPath("/" + s, PathStyle::Posix);
  return settle(std::move(s), PathStyle::Posix);
}

Result<std::string> BetterFilepathCleaner(std::string_view text, PathStyle style) {
  std::string s(text);
  if (!IsAbsPath(s, style)) s = (style == PathStyle::Windows ? "\\" : "/") + s;
  return settle(std::move(s), style);
}

// Compares cleaned text and looks nothing up on disk, so links are not resolved. Windows paths are
// compared without regard to ASCII case, and an empty root or path is never inside.
bool IsPathInsideRoot(std::string_view root, std::string_view path, PathStyle style) {
  if (root.empty() || path.empty()) return false;
  std::string r = CleanPath(root, style);
  std::string p = CleanPath(path, style);
  if (style == PathStyle::Windows) {
    auto lower = [](std::string& s) {
      for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    };
    lower(r);
    lower(p);
  }
  if (r == p) return true;
  const char sep = style == PathStyle::Windows ? '\\' : '/';
  // Ending the root in exactly one separator keeps "/srv/application" out of "/srv/app", and
  // leaves the root "/" as it is.
  if (!r.empty() && r.back() == sep) r.pop_back();
  r += sep;
  return p.compare(0, r.size(), r) == 0;
}

// ---------------------------------------------------------------------------------------------
// Listings

uint32_t ModeWordFromStat(uint32_t m) {
  uint32_t w = m & kModePerm;
  // The type is a number within the masked bits, not a set of flags, so it must be compared whole.
  // Regular files take the default and get no type bit.
  switch (m & S_IFMT) {
    case S_IFDIR:
      w |= kModeDir;
      break;
    case S_IFLNK:
      w |= kModeSymlink;
      break;
    case S_IFIFO:
      w |= kModeNamedPipe;
      break;
    case S_IFSOCK:
      w |= kModeSocket;
      break;
    case S_IFBLK:
      w |= kModeDevice;
      break;
    case S_IFCHR:
      w |= kModeDevice | kModeCharDevice;
      break;
    default:
      break;
  }
  if (m & S_ISUID) w |= kModeSetuid;
  if (m & S_ISGID) w |= kModeSetgid;
  if (m & S_ISVTX) w |= kModeSticky;
  return w;
}

namespace {

// Trailing slashes are skipped first: "/a/b//" is cut to a length of 4, the last slash before that
// is at 2, and "b" remains. A path of slashes alone gives "/".
std::string baseName(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return path.substr(0, end);
  if (end == 1) return "/";
  return path.substr(slash + 1, end - slash - 1);
}

DirEntryInfo fromStat(std::string name, const struct stat& st) {
  DirEntryInfo e;
  e.name = std::move(name);
  e.size = static_cast<int64_t>(st.st_size);
  e.mode = ModeWordFromStat(st.st_mode);
  e.mod_time = TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  e.is_dir = S_ISDIR(st.st_mode);
  return e;
}

}  // namespace

// The name is taken from the path as given, so a followed link keeps its own name while the other
// fields describe its target.
Result<DirEntryInfo> StatPath(const std::string& path, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return Unexpected(PathError(follow ? "stat" : "lstat", path, errno));
  return fromStat(baseName(path), st);
}

// Works in three steps: check the syntax, turn the pattern into tokens, then match them against
// the whole name. A slash gets no special treatment, which is why Glob splits paths into elements
// before calling this.
Result<bool> MatchPattern(std::string_view pat, std::string_view name) {
  // Checks the whole pattern first so a malformed one fails whatever the name.
  for (size_t i = 0; i < pat.size(); ++i) {
    char c = pat[i];
    if (c == '\\') {
      if (++i >= pat.size()) return Unexpected(ErrBadPattern);
    } else if (c == '[') {
      ++i;
      if (i < pat.size() && pat[i] == '^') ++i;
      int ranges = 0;
      for (;;) {
        if (i >= pat.size()) return Unexpected(ErrBadPattern);
        // A "]" closes the class only after at least one member, so "[]" is malformed.
        if (pat[i] == ']' && ranges > 0) break;
        // Steps over one member, escaped or not; a bare "-" or "]" is refused. It moves by a
        // single byte, so the remaining bytes of a longer character count as further members,
        // which is enough for a syntax check.
        auto esc = [&]() -> bool {
          if (i >= pat.size() || pat[i] == '-' || pat[i] == ']') return false;
          if (pat[i] == '\\') ++i;
          if (i >= pat.size()) return false;
          ++i;
          return true;
        };
        if (!esc()) return Unexpected(ErrBadPattern);
        if (i < pat.size() && pat[i] == '-') {
          ++i;
          if (!esc()) return Unexpected(ErrBadPattern);
        }
        ++ranges;
      }
    }
  }
  // The pattern as tokens, each but "*" matching exactly one character (code point).
  struct Token {
    enum Kind { Star, Any, Class, Lit } kind = Lit;
    uint32_t cp = 0;
    bool neg = false;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
  };
  auto rune = [](std::string_view s, size_t& i) {
    size_t len;
    bool valid;
    uint32_t cp = DecodeRune(s, i, len, valid);
    i += len;
    return cp;
  };
  auto tok = [](Token::Kind k) {
    Token t;
    t.kind = k;
    return t;
  };
  std::vector<Token> toks;
  // The class and escape branches read pat[i] without testing for the end. They depend on the
  // check above having refused unclosed classes and trailing backslashes.
  for (size_t i = 0; i < pat.size();) {
    char c = pat[i];
    if (c == '*') {
      ++i;
      // A run of stars matches the same names as one star, so it is stored as one token.
      if (toks.empty() || toks.back().kind != Token::Star) toks.push_back(tok(Token::Star));
    } else if (c == '?') {
      ++i;
      toks.push_back(tok(Token::Any));
    } else if (c == '[') {
      ++i;
      Token t = tok(Token::Class);
      if (pat[i] == '^') t.neg = true, ++i;
      while (!(pat[i] == ']' && !t.ranges.empty())) {
        if (pat[i] == '\\') ++i;
        uint32_t lo = rune(pat, i), hi = lo;
        // A single character is stored as a range whose two ends are equal.
        if (pat[i] == '-') {
          ++i;
          if (pat[i] == '\\') ++i;
          hi = rune(pat, i);
        }
        t.ranges.emplace_back(lo, hi);
      }
      ++i;
      toks.push_back(std::move(t));
    } else {
      if (c == '\\') ++i;
      Token t = tok(Token::Lit);
      t.cp = rune(pat, i);
      toks.push_back(std::move(t));
    }
  }
  std::vector<uint32_t> chars;
  for (size_t i = 0; i < name.size();) chars.push_back(rune(name, i));
  auto one = [](const Token& t, uint32_t ch) {
    if (t.kind == Token::Any) return true;
    if (t.kind == Token::Lit) return t.cp == ch;
    bool hit = false;
    for (auto [lo, hi] : t.ranges) hit = hit || (lo <= ch && ch <= hi);
    // Negation flips the outcome: for "[^a-c]" and "b", hit and neg are both true, so there is no
    // match.
    return hit != t.neg;
  };
  // Greedy match that backtracks only to the last star: linear in practice, never exponential.
  size_t ti = 0, ni = 0, starT = SIZE_MAX, starN = 0;
  // starT is the last star seen and starN the end of what it has swallowed. With "*ab" and "aab",
  // the "b" fails on the second "a", so the star takes one character and matching resumes at index
  // 1, where "ab" fits.
  while (ni < chars.size()) {
    if (ti < toks.size() && toks[ti].kind == Token::Star) {
      starT = ti++;
      starN = ni;
    } else if (ti < toks.size() && one(toks[ti], chars[ni])) {
      ++ti;
      ++ni;
    } else if (starT != SIZE_MAX) {
      ti = starT + 1;
      ni = ++starN;
    } else {
      return false;
    }
  }
  while (ti < toks.size() && toks[ti].kind == Token::Star) ++ti;
  // Tokens left over after the name has ended mean no match; an empty name therefore matches only
  // an empty pattern or a star.
  return ti == toks.size();
}

Result<std::unique_ptr<BufferedDirReader>> BufferedDirReader::Open(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Unexpected(PathError("open", path, errno));
  // The new reader takes over the open handle, and its destructor closes it.
  return std::unique_ptr<BufferedDirReader>(new BufferedDirReader(path, d));
}

BufferedDirReader::~BufferedDirReader() { Close(); }

void BufferedDirReader::Close() {
  if (dir_ != nullptr) {
    ::closedir(static_cast<DIR*>(dir_));
    // Clearing the handle lets Close run again from the destructor without closing twice, and lets
    // Next detect a closed reader.
    dir_ = nullptr;
  }
}

// The folder stream keeps its position between calls, so each call continues where the last one
// stopped. An empty page means the end. On an error the entries gathered in this call are dropped.
Result<std::vector<DirEntryInfo>> BufferedDirReader::Next(int n) {
  if (n <= 0) return Unexpected(Error::New("limit must be greater than 0"));
  if (dir_ == nullptr) return Unexpected(PathError("readdirent", path_, EBADF));
  DIR* d = static_cast<DIR*>(dir_);
  std::vector<DirEntryInfo> out;
  int fd = ::dirfd(d);
  while (static_cast<int>(out.size()) < n) {
    // readdir returns null both at the end and on failure, and only errno tells them apart.
    // Without this reset, the ENOENT of a skipped entry could pass for a read failure.
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0) return Unexpected(PathError("readdirent", path_, errno));
      break;
    }
    std::string_view nm = ent->d_name;
    if (nm == "." || nm == "..") continue;
    struct stat st {};
    // Looking the name up relative to the open folder still works if the folder is renamed
    // meanwhile. Links are described themselves, not followed.
    if (::fstatat(fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since it was listed
      return Unexpected(PathError("lstat", path_ + "/" + std::string(nm), errno));
    }
    out.push_back(fromStat(std::string(nm), st));
  }
  return out;
}

namespace {

// The backslash counts too, because an element with an escape has to go through MatchPattern to be
// read correctly.
bool hasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// Expands one pattern element under each folder of dirs.
Error globLevel(const std::vector<std::string>& dirs, std::string_view elem, bool last, std::vector<std::string>& out) {
  for (const auto& dir : dirs) {
    if (!hasMeta(elem)) {
      std::string p = dir == "/" ? "/" + std::string(elem) : dir + "/" + std::string(elem);
      struct stat st {};
      // A plain element is looked up directly, without listing its folder. As the last element
      // even a dangling link matches; before that, only something that leads to a folder can be
      // expanded further.
      if (::lstat(p.c_str(), &st) == 0 && (last || DirExists(p))) out.push_back(p);
      continue;
    }
    if (!DirExists(dir)) continue;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;  // unreadable folders give no matches
    std::vector<std::string> names;
    while (struct dirent* ent = ::readdir(d)) {
      std::string_view nm = ent->d_name;
      if (nm != "." && nm != "..") names.emplace_back(nm);
    }
    ::closedir(d);
    // readdir promises no order, so sorting makes the matches within each folder repeatable. Names
    // starting with a dot are kept, so "*" matches them.
    std::sort(names.begin(), names.end());
    for (const auto& nm : names) {
      auto m = MatchPattern(elem, nm);
      if (!m) return m.error();
      if (!*m) continue;
      std::string p = dir == "/" ? "/" + nm : dir + "/" + nm;
      if (last || DirExists(p)) out.push_back(p);
    }
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> Glob(std::string_view pattern) {
  std::string path = CleanPath(pattern, kHostPathStyle);
  std::vector<std::string_view> elems;
  std::string_view rest = path;
  bool rooted = !rest.empty() && rest[0] == '/';
  size_t i = rooted ? 1 : 0;
  while (i < rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    elems.push_back(rest.substr(i, j - i));
    i = j + 1;
  }
  // Every element is tested before the disk is read, so a malformed one fails even when an earlier
  // level would match nothing.
  for (auto e : elems) {
    auto check = MatchPattern(e, "");
    if (!check) return Unexpected(check.error());
  }
  std::vector<std::string> cur{rooted ? "/" : "."};
  // Cleaning never gives an empty path, so only the root itself has no elements.
  if (elems.empty()) {
    struct stat st {};
    if (::lstat(cur[0].c_str(), &st) != 0) cur.clear();
    return cur;
  }
  for (size_t k = 0; k < elems.size(); ++k) {
    std::vector<std::string> next;
    if (auto err = globLevel(cur, elems[k], k + 1 == elems.size(), next)) return Unexpected(err);
    // Only the first level starts from "."; later levels build on names already stripped.
    if (!rooted && k == 0)
      for (auto& p : next) p = p.substr(2);  // drop the "./" of relative patterns
    cur = std::move(next);
    if (cur.empty()) break;
  }
  return cur;
}

Result<std::vector<DirEntryInfo>> BufferedReadDir(std::string_view raw) {
  std::string path = CleanPath(raw, kHostPathStyle);
  // Brackets and backslashes alone do not make a pattern here, so a folder with such a name can
  // still be listed. Once "*" or "?" is present, Glob gives them their special meaning.
  if (path.find_first_of("*?") != std::string::npos) {
    auto matched = Glob(path);
    if (!matched) return Unexpected(matched.error());
    std::vector<std::string>& cur = *matched;
    std::vector<DirEntryInfo> out;
    for (const auto& m : cur) {
      // Matches are described through links, unlike the entries of a listed folder, and carry only
      // the last part of their path as name.
      auto info = StatPath(m, true);
      if (!info) return Unexpected(info.error());
      out.push_back(std::move(*info));
    }
    return out;
  }
  auto info = StatPath(path, true);
  if (!info) return Unexpected(info.error());
  if (!info->is_dir) return Unexpected(Errorf("not a directory: %s", path));
  auto reader = BufferedDirReader::Open(path);
  if (!reader) return Unexpected(reader.error());
  std::vector<DirEntryInfo> all;
  for (;;) {
    auto page = (*reader)->Next(1000);
    if (!page) return Unexpected(page.error());
    // Only an empty page ends the loop; a short one is followed by another call.
    if (page->empty()) break;
    for (auto& e : *page) all.push_back(std::move(e));
  }
  return all;
}

}  // namespace vorn::utilz
