// layout.h — the stored data-layout version, the library version and the shared enumerations.
#pragma once

#include <string>
#include <string_view>

namespace vorn::orvel {

// The version of this database library and of the stored layout it reads and writes.
inline constexpr std::string_view kLibraryVersion = "6.13.0";
inline constexpr std::string_view kDataLayoutVersion = "6.0.0";
inline constexpr std::string_view kMinDataLayoutVersion = "6.0.0";
inline constexpr std::string_view kMaxDataLayoutVersion = "6.0.0";

// IsDataLayoutVersionCompatible is true only for a semantic version (optional leading "v", minor
// and patch may be missing, build metadata ignored) between the lowest and highest accepted.
[[nodiscard]] bool IsDataLayoutVersionCompatible(std::string_view version);

// How a collection's documents are counted.
enum class CountMode : int { Estimated = 0, Fast = 1, Exact = 2 };
// Kinds of secondary index.
enum class IndexType : int { General = 0, Unique = 1, Text = 2 };

// Names: "estimated", "fast", "exact" / "general", "unique", "text"; "unknown" for other numbers.
[[nodiscard]] std::string_view CountModeName(int mode);
[[nodiscard]] std::string_view IndexTypeName(int type);
[[nodiscard]] inline std::string_view ToString(CountMode m) { return CountModeName(static_cast<int>(m)); }
[[nodiscard]] inline std::string_view ToString(IndexType t) { return IndexTypeName(static_cast<int>(t)); }

}  // namespace vorn::orvel
