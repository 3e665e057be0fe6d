/*
 * Checks the release rule on fixed strings, and container detection under a scratch root where the
 * test sets the environment variable and creates the marker files itself.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"
#include "vornd/shared/build_info.h"
#include "vornd/shared/container.h"

namespace vorn::shared {
namespace {

namespace fs = std::filesystem;

TEST(BuildInfo, ReleaseVersions) {
  EXPECT_FALSE(IsReleaseVersion(""));
  EXPECT_FALSE(IsReleaseVersion("0.0.0"));
  EXPECT_TRUE(IsReleaseVersion("0.0.1"));
  EXPECT_TRUE(IsReleaseVersion("3.1.2"));
  // The compiled-in version differs between builds, so only the agreement of the two functions is
  // checked.
  EXPECT_EQ(IsRelease(), IsReleaseVersion(Version));
  EXPECT_FALSE(Build.empty());
}

TEST(Container, EnvironmentAndMarkers) {
  const testsupport::TempDir scratch("vorn-ctr");
  const std::string& root = scratch.path();
  struct Case {
    const char* env;  // nullptr: unset
    bool want;
  };
  // Without marker files the variable alone decides: " 0 " is trimmed to "0", while "no" counts as
  // set.
  std::vector<Case> noMarkers = {{nullptr, false}, {"FALSE", false}, {" 0 ", false}, {"", false},
                                 {"no", true},     {"yes", true},    {"1", true}};
  for (const auto& c : noMarkers) {
    if (c.env)
      ::setenv("VORN_CONTAINER", c.env, 1);
    else
      ::unsetenv("VORN_CONTAINER");
    EXPECT_EQ(InContainerAt(root), c.want) << (c.env ? c.env : "(unset)");
  }
  ::setenv("VORN_CONTAINER", "false", 1);  // does not force false
  std::ofstream(root + "/.dockerenv") << "";
  EXPECT_TRUE(InContainerAt(root));
  // With the first marker gone, the last check can pass only through the second.
  fs::remove(root + "/.dockerenv");
  fs::create_directories(root + "/run");
  std::ofstream(root + "/run/.containerenv") << "";
  EXPECT_TRUE(InContainerAt(root + "/"));
  ::unsetenv("VORN_CONTAINER");
}

}  // namespace
}  // namespace vorn::shared
