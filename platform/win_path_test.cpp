/*
 * Runs VolumeName over a table of drive, share, device and plain paths and compares the exact text
 * returned.
 */
#include "platform/win_path.h"

#include <gtest/gtest.h>

namespace vorn::platform {
namespace {

TEST(VolumeName, WindowsForms) {
  // The result keeps the input's own letters and separators: "d:" stays lower case and
  // "//host/share/x" gives "//host/share". A share with a missing host or share name gives "".
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"C:\\data\\x", "C:"},
      {"d:", "d:"},
      {"D:/data/", "D:"},
      {"\\\\host\\share\\exports", "\\\\host\\share"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"//host/share/x", "//host/share"},
      {"\\\\?\\UNC\\host\\share\\x", "\\\\?\\UNC\\host\\share"},
      {"\\\\?\\unc\\host\\share", "\\\\?\\unc\\host\\share"},
      {"\\\\?\\C:\\x", "\\\\?\\C:"},
      {"\\\\.\\pipe\\x", "\\\\.\\pipe"},
      {"\\\\host", ""},
      {"\\\\host\\", ""},
      {"\\\\\\x", ""},
      {"\\x", ""},
      {"x", ""},
      {"", ""},
      {"/srv/data", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(VolumeName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vorn::platform
