// Tests of the scope guard: when its callable runs, and that it runs once.
#include "base/scope_exit.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace vorn {
namespace {

TEST(ScopeExit, RunsOnceAtScopeEndUnlessReleased) {
  int runs = 0;
  {
    ScopeExit guard([&] { ++runs; });
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);

  {
    ScopeExit guard([&] { ++runs; });
    guard.Release();
  }
  EXPECT_EQ(runs, 1) << "a released guard runs nothing";

  // An early return leaves through the guard too.
  auto work = [&](bool fail) {
    ScopeExit undo([&] { ++runs; });
    if (fail) return false;
    undo.Release();
    return true;
  };
  EXPECT_FALSE(work(true));
  EXPECT_TRUE(work(false));
  EXPECT_EQ(runs, 2);
}

TEST(ScopeExit, MovedGuardRunsOnceFromItsNewOwner) {
  int runs = 0;
  std::optional<ScopeExit<std::function<void()>>> outer;
  {
    ScopeExit<std::function<void()>> inner([&] { ++runs; });
    outer.emplace(std::move(inner));
  }
  EXPECT_EQ(runs, 0) << "the moved-from guard must not run";
  outer.reset();
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace vorn
