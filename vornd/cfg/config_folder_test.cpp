#include "vornd/cfg/config_folder.h"

#include <gtest/gtest.h>

#include "utilz/crypto.h"
#include "vornd/cfg/cfg_test_util.h"
#include "vornd/cfg/secret.h"
#include "vornd/cfg/state.h"

namespace vorn::cfg {
namespace {

using testutil::fileMode;
using testutil::readFile;
using testutil::TestFolder;

TEST(ConfigFolder, ResolvesTrimsAndCreates) {
  TestFolder t;
  struct Case {
    std::string env;
    std::string want;
  } cases[] = {
      {"   ", t.standin() + "/var/lib/quorvelle/vorn"},  // blanks only: the fixed default
      {"", t.standin() + "/var/lib/quorvelle/vorn"},
      {"  " + t.root() + "/a/b/c \t", t.root() + "/a/b/c"},  // trimmed, missing parents made
  };
  for (const auto& c : cases) {
    ::setenv("VORN_CONFIG_DIR", c.env.c_str(), 1);
    for (int i = 0; i < 2; ++i) {  // the second call finds the folder in place
      auto got = GetConfigFolder();
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
      EXPECT_TRUE(std::filesystem::is_directory(*got));
    }
  }
  // The default log folder stays under the fixed default folder wherever the configuration is.
  ::setenv("VORN_CONFIG_DIR", t.config().c_str(), 1);
  auto log = detail::getLogFolder();
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(*log, t.standin() + "/var/lib/quorvelle/vorn/log");
  EXPECT_TRUE(std::filesystem::is_directory(*log));
  // A folder that cannot be made is an error.
  std::ofstream(t.root() + "/file") << "x";
  ::setenv("VORN_CONFIG_DIR", (t.root() + "/file/sub").c_str(), 1);
  EXPECT_FALSE(GetConfigFolder().has_value());
}

TEST(Entropy, NewFileIsPrivateAndWholeAndKeysSecrets) {
  TestFolder t;
  auto folder = *GetConfigFolder();
  mode_t old = ::umask(0);  // the file must be private whatever the umask
  ASSERT_FALSE(detail::ensureEntropy(folder));
  ::umask(old);
  std::string path = folder + "/entropy";
  std::string text = readFile(path);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
            std::string::npos);
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_EQ(*detail::state().entropy.load(), text);
  // Written under a temporary name and renamed: nothing else is left in the folder.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) entries += e.path().filename() != "db";
  EXPECT_EQ(entries, 1u);

  // Loaded again, the same text keys the same secrets.
  Secret s;
  ASSERT_FALSE(s.Set("pass phrase"));
  detail::state().entropy.store(nullptr);
  ASSERT_FALSE(detail::ensureEntropy(folder));
  EXPECT_EQ(*s.Get(), "pass phrase");
  detail::state().entropy.store(nullptr);
}

TEST(Entropy, ExistingFileUsedByteForByteAndTightened) {
  TestFolder t;
  auto folder = *GetConfigFolder();
  std::string path = folder + "/entropy";
  std::ofstream(path) << "short text\n";
  ::chmod(path.c_str(), 0644);
  detail::state().pendingEntropyWarning.clear();
  ASSERT_FALSE(detail::ensureEntropy(folder));
  EXPECT_EQ(*detail::state().entropy.load(), "short text\n");  // the line end is part of the key
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_EQ(detail::state().pendingEntropyWarning,
            "the entropy file was readable by other local users, its permissions were tightened to 0600");
  // A value sealed under the text without its line end does not open under it.
  auto sealed = utilz::EncryptString("v", "short text");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_FALSE(OpenText(*sealed).has_value());
  // Reporting clears the warning; a second load of a private file leaves none.
  detail::reportEntropyPermissions();
  EXPECT_TRUE(detail::state().pendingEntropyWarning.empty());
  ASSERT_FALSE(detail::ensureEntropy(folder));
  EXPECT_TRUE(detail::state().pendingEntropyWarning.empty());
  // An unreadable file is a read error.
  if (::geteuid() != 0) {
    ::chmod(path.c_str(), 0);
    EXPECT_TRUE(detail::ensureEntropy(folder));
  }
  detail::state().entropy.store(nullptr);
}

}  // namespace
}  // namespace vorn::cfg
