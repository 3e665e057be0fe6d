/*
 * Pins down which version strings the data layout accepts and which names the numeric count modes
 * and index types get.
 */
#include "orvel/layout.h"

#include <gtest/gtest.h>

namespace vorn::orvel {
namespace {

TEST(OrvelLayout, VersionTable) {
  // Accepted strings all come down to 6.0.0: a leading "v", missing trailing parts ("6") and build
  // metadata change nothing, while a pre-release suffix, a fourth part or a leading zero is
  // refused.
  struct Case {
    const char* v;
    bool ok;
  } cases[] = {
      {"6.0.0", true},       {"v6.0.0", true},  {"6.0.0+build.7", true},
      {"6", true},           {"6.0", true},     {"v6", true},
      {"", false},           {"5.9.9", false},  {"6.0.1", false},
      {"6.0.0-rc.1", false}, {"7.0.0", false},  {"not a version", false},
      {"6.0.0.0", false},    {"06.0.0", false}, {"6..0", false},
      {"v", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDataLayoutVersionCompatible(c.v), c.ok) << c.v;
}

TEST(OrvelLayout, EnumNames) {
  EXPECT_EQ(CountModeName(0), "estimated");
  EXPECT_EQ(CountModeName(1), "fast");
  EXPECT_EQ(CountModeName(2), "exact");
  EXPECT_EQ(CountModeName(3), "unknown");
  EXPECT_EQ(IndexTypeName(1), "unique");
  EXPECT_EQ(IndexTypeName(2), "text");
  EXPECT_EQ(IndexTypeName(-1), "unknown");
  EXPECT_EQ(ToString(IndexType::General), "general");
}

}  // namespace
}  // namespace vorn::orvel
