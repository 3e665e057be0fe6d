// path.h — slash paths of a VFS and the one path-pattern syntax of listings, permission keys and
// listing filters.
//
// Patterns always match a whole text: "*" matches any run of characters other than "/", "?" one
// character other than "/", "[...]" one character of a set (single characters and lo-hi ranges,
// negated by a leading "^", closed by "]" after at least one entry; a set may match "/"), "\"
// makes the next character literal. A malformed pattern matches nothing and gives ErrBadPattern.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vorn::vfsz {

// CleanPath cleans a slash path lexically: repeated "/" collapse, "." elements go, ".." removes
// the element before it and never climbs above a leading "/", a trailing "/" goes; an empty
// result is ".". A backslash is an ordinary character here.
[[nodiscard]] std::string CleanPath(std::string_view p);

// DirOf is everything before the last "/", cleaned ("/" for "/a", "." for "a").
[[nodiscard]] std::string DirOf(std::string_view p);

// BaseOf is the last element after trailing slashes are dropped ("/" for "/", "." for "").
[[nodiscard]] std::string BaseOf(std::string_view p);

// JoinPath joins the elements with "/" and cleans the result; empty elements are skipped.
[[nodiscard]] std::string JoinPath(std::string_view a, std::string_view b);

// CleanVFSPath: the absolute cleaned VFS path ("/" for "", "." and ".."; a leading "/" added,
// no trailing "/").
[[nodiscard]] std::string CleanVFSPath(std::string_view p);

// Match reports whether name matches the whole pattern; a malformed pattern gives ErrBadPattern.
[[nodiscard]] Result<bool> Match(std::string_view pattern, std::string_view name);

// HasGlobMeta: the text holds "*" or "?". HasListMeta also counts "[".
[[nodiscard]] bool HasGlobMeta(std::string_view s) noexcept;
[[nodiscard]] bool HasListMeta(std::string_view s) noexcept;

}  // namespace vorn::vfsz
