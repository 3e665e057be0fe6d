// listing.h — names of entries in the clients' listings: the path of an entry relative to the
// listed folder, and the last element of a "/"-separated key or path. Pure text functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::clients::listing {

// CleanSlash cleans a "/"-separated path lexically: repeated "/" become one, "." elements go, ".."
// removes the element before it where there is one, a trailing "/" goes, an empty text becomes ".".
[[nodiscard]] std::string CleanSlash(std::string_view p);

// RelName: the name relative to root — "" for the root itself, the cleaned name under "." , the name
// without its leading "/" under "/", what follows "root/" when the name lies below the root, and
// otherwise the name's last element.
[[nodiscard]] std::string RelName(std::string_view root, std::string_view name);

// BaseName: "." for an empty key; trailing "/" removed; the text after the last "/"; "/" for a key of
// slashes only.
[[nodiscard]] std::string BaseName(std::string_view key);

// JoinSlash joins a folder and a name with one "/" and cleans the result.
[[nodiscard]] std::string JoinSlash(std::string_view folder, std::string_view name);
// The object-store key forms (a key is a name, not a path: "." and ".." are not resolved):
// ObjKey drops leading "/"; DirKey is ObjKey with one trailing "/" (empty for the root); JoinKey
// joins parts with one "/", leading "/" of each part dropped and empty parts skipped; ParentKey is
// the cleaned parent of p ("." when p has no "/", "/" directly under "/").
[[nodiscard]] std::string ObjKey(std::string_view p);
[[nodiscard]] std::string DirKey(std::string_view p);
[[nodiscard]] std::string JoinKey(const std::vector<std::string>& parts);
[[nodiscard]] std::string ParentKey(std::string_view p);

// DirSlash: the folder part of a cleaned "/"-separated path ("." when there is no "/", "/" for a
// path directly under the root).
[[nodiscard]] std::string DirSlash(std::string_view p);

}  // namespace vorn::clients::listing
