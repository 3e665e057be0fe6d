#include "vornd/update/upgrade/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <vector>

#include "tests/relchannel/release_channel.h"
#include "tests/support/temp_dir.h"
#include "vornd/update/relz/floor.h"

namespace vorn::upgrade {
namespace {

namespace fs = std::filesystem;
using relchannel::ReadAll;
using relchannel::WriteAll;
using testsupport::TempDir;

TimePoint at(const char* s) { return *ParseRFC3339(s); }

TEST(State, FreshFolderAndGoldenFile) {
  TempDir d;
  const std::string folder = d.path() + "/cfg";  // neither the folder nor bin exists yet
  EXPECT_EQ(LoadState(folder).phase, "idle");
  ASSERT_FALSE(SaveState(folder, LoadState(folder), at("2026-12-16T09:00:00.25Z")));
  EXPECT_EQ(ReadAll(StatePath(folder)), "{\n  \"phase\": \"idle\",\n  \"updatedOn\": \"2026-12-16T09:00:00.25Z\"\n}");

  State s;
  s.phase = "done";
  s.fromVersion = "3.1.2";
  s.toVersion = "3.2.0";
  s.startedOn = at("2026-12-16T08:59:00Z");
  s.lastAction = Action{"3.2.0", "https://r.example", "cli", FileTime{}, "applied"};
  s.lastCheck = Check{"", "https://r.example", at("2026-12-16T08:00:00Z"), "scheduled", "server responded 404"};
  PendingUpdate p;
  p.version = "3.2.0";
  p.stagedPath = "/x/bin/vornd-3.2.0";
  p.source = "cli";
  p.reason = "operator: apply when idle";
  p.since = at("2026-12-16T08:30:00Z");
  p.channel = "stable";
  s.pending = p;
  ASSERT_FALSE(SaveState(folder, s, at("2026-12-16T09:00:00Z")));
  EXPECT_EQ(ReadAll(StatePath(folder)), R"({
  "phase": "done",
  "fromVersion": "3.1.2",
  "toVersion": "3.2.0",
  "startedOn": "2026-12-16T08:59:00Z",
  "updatedOn": "2026-12-16T09:00:00Z",
  "lastAction": {
    "version": "3.2.0",
    "baseUrl": "https://r.example",
    "source": "cli",
    "on": "0001-01-01T00:00:00Z",
    "disposition": "applied"
  },
  "lastCheck": {
    "baseUrl": "https://r.example",
    "checkedOn": "2026-12-16T08:00:00Z",
    "source": "scheduled",
    "error": "server responded 404"
  },
  "pending": {
    "version": "3.2.0",
    "stagedPath": "/x/bin/vornd-3.2.0",
    "source": "cli",
    "reason": "operator: apply when idle",
    "since": "2026-12-16T08:30:00Z",
    "honorWindow": false,
    "channel": "stable"
  }
})");
  struct stat st {};
  ASSERT_EQ(::stat(StatePath(folder).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  State back = LoadState(folder);
  EXPECT_EQ(back.pending->since.t, p.since.t);
  EXPECT_TRUE(back.lastAction->on.IsZero());

  // Unreadable texts and an empty phase read as idle.
  for (const char* text : {"", "{", "[1]", R"({"phase":""})", R"({"phase":7})"}) {
    WriteAll(StatePath(folder), text);
    State l = LoadState(folder);
    EXPECT_EQ(l.phase, "idle") << text;
    EXPECT_FALSE(l.pending) << text;
  }
}

TEST(State, ReadChangeSaveAndPending) {
  TempDir d;
  const TimePoint now = at("2026-12-16T10:00:00Z");
  PendingCleared cleared = ClearPending(d.path(), now);
  EXPECT_FALSE(cleared.had);
  EXPECT_FALSE(cleared.err);
  EXPECT_FALSE(fs::exists(StatePath(d.path()))) << "clearing nothing writes nothing";

  ASSERT_FALSE(RecordCheck(d.path(), Check{"3.2.0", "b", now, "cli", ""}, now));
  PendingUpdate p;
  p.version = "3.2.0";
  ASSERT_FALSE(SetPending(d.path(), p, now));
  ASSERT_FALSE(RecordAction(d.path(), Action{"3.2.0", "b", "cli", now, "waitingIdle"}, now));
  State s = LoadState(d.path());
  EXPECT_EQ(s.lastCheck->version, "3.2.0");
  EXPECT_EQ(s.pending->version, "3.2.0");
  EXPECT_EQ(s.lastAction->disposition, "waitingIdle");
  cleared = ClearPending(d.path(), now);
  EXPECT_TRUE(cleared.had);
  EXPECT_FALSE(cleared.err);
  EXPECT_FALSE(LoadState(d.path()).pending);
  EXPECT_TRUE(LoadState(d.path()).lastCheck) << "the other keys are written back";
}

TEST(State, ConcurrentWritersKeepEachOthersChanges) {
  // A command line setting the pending update while the node records checks: with the lock no
  // cycle overwrites the other's key.
  TempDir d;
  const TimePoint now = at("2026-12-16T10:00:00Z");
  pid_t child = ::fork();
  if (child == 0) {
    for (int i = 0; i < 200; ++i)
      IgnoreError(RecordCheck(d.path(), Check{std::to_string(i), "b", now, "scheduled", ""}, now),
                  "the writer races the reader on purpose; the parent checks what reached the file");
    ::_exit(0);
  }
  PendingUpdate p;
  for (int i = 0; i < 200; ++i) {
    p.version = "3.2." + std::to_string(i);
    ASSERT_FALSE(SetPending(d.path(), p, now));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  State s = LoadState(d.path());
  ASSERT_TRUE(s.pending);
  EXPECT_EQ(s.pending->version, "3.2.199");
  ASSERT_TRUE(s.lastCheck);
  EXPECT_EQ(s.lastCheck->version, "199");
}

TEST(State, AvailableFor) {
  struct Row {
    const char* check;
    const char* running;
    const char* want;
  } rows[] = {{"3.2.0", "3.1.2", "3.2.0"},
              {" 3.2.0 ", " 3.1.2", "3.2.0"},
              {"3.2.0", "3.2.0", ""},
              {"3.2.0", "3.3.0", ""},
              {"banana", "3.1.2", ""},
              {"", "3.1.2", ""},
              {"3.2.0", "", ""}};
  for (const auto& r : rows) {
    State s;
    s.lastCheck = Check{r.check, "", FileTime{}, "", ""};
    EXPECT_EQ(AvailableFor(&s, r.running), r.want) << r.check << " over " << r.running;
  }
  State none;
  EXPECT_EQ(AvailableFor(&none, "3.1.2"), "");
  EXPECT_EQ(AvailableFor(nullptr, "3.1.2"), "");
}

TEST(Health, GoldenAndDamaged) {
  TempDir d;
  Health h;
  h.version = "3.2.0";
  h.pid = 42;
  h.dbOpen = true;
  h.headsLinked = 2;
  ASSERT_FALSE(WriteHealth(d.path(), h, at("2026-12-16T10:00:00Z")));
  EXPECT_EQ(
      ReadAll(HealthPath(d.path())),
      R"({"version":"3.2.0","pid":42,"dbOpen":true,"initialized":false,"headsLinked":2,"updatedOn":"2026-12-16T10:00:00Z"})");
  h.activity = Activity{1, 3, 2, at("2026-12-16T09:59:00Z"), false, 0};
  ASSERT_FALSE(WriteHealth(d.path(), h, at("2026-12-16T10:00:30Z")));
  EXPECT_EQ(
      ReadAll(HealthPath(d.path())),
      R"({"version":"3.2.0","pid":42,"dbOpen":true,"initialized":false,"headsLinked":2,"updatedOn":"2026-12-16T10:00:30Z","activity":{"openHandles":1,"links":3,"linksLinked":2,"lastActivity":"2026-12-16T09:59:00Z","idle":false,"idleForSeconds":0}})");
  EXPECT_TRUE(ReadHealth(d.path())->activity->Busy());
  WriteAll(HealthPath(d.path()), "{\"version\":");
  EXPECT_FALSE(ReadHealth(d.path()));
  fs::remove(HealthPath(d.path()));
  EXPECT_FALSE(ReadHealth(d.path()));
}

TEST(Files, FailedRenameLeavesNoTemporaryFile) {
  TempDir d;
  // Every entry of a folder but the given ones: what a failed save left behind.
  auto others = [](const std::string& dir, std::set<std::string> keep) {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir))
      if (!keep.count(e.path().filename().string())) left.push_back(e.path().filename().string());
    return left;
  };
  const std::string bin = relz::BinDir(d.path());
  fs::create_directories(StatePath(d.path()) + "/blocker");  // the target is a non-empty folder
  EXPECT_TRUE(SaveState(d.path(), State{}, at("2026-12-16T10:00:00Z")));
  EXPECT_EQ(others(bin, {"update-state.json", "update-state.lock"}), std::vector<std::string>{});
  fs::create_directories(HealthPath(d.path()) + "/blocker");
  EXPECT_TRUE(WriteHealth(d.path(), Health{}, at("2026-12-16T10:00:00Z")));
  EXPECT_EQ(others(d.path(), {"health.json", "bin"}), std::vector<std::string>{});
  fs::create_directories(relz::FloorPath(d.path(), "vornd") + "/blocker");
  Error err = relz::Floor{}.Save(d.path(), "vornd");
  EXPECT_EQ(err.Message().rfind("install release floor: ", 0), 0u) << err.Message();
  EXPECT_EQ(others(bin, {"update-state.json", "update-state.lock", "vornd-release-floor.json"}),
            std::vector<std::string>{});
}

TEST(Floor, RecordFloorDefaultsAndKeepsTime) {
  TempDir d;
  ASSERT_FALSE(RecordFloor(d.path(), "3.2.0", "", at("2026-12-01T00:00:00Z")));
  ASSERT_FALSE(RecordFloor(d.path(), "3.1.0", "", {}));
  auto f = relz::LoadFloor(d.path(), "vornd");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->highestVersion, (std::map<std::string, std::string>{{"stable", "3.2.0"}}));
  EXPECT_EQ(f->indexPublishedOn.t, at("2026-12-01T00:00:00Z"));
  WriteAll(relz::FloorPath(d.path(), "vornd"), "garbage");
  EXPECT_EQ(RecordFloor(d.path(), "3.3.0", "", {}).Message().rfind("load the release floor: decode release floor", 0),
            0u);
}

TEST(BaseURL, Resolution) {
  const std::string blank = "   ", env = " https://env.example/x// ";
  {
    relchannel::EnvGuard g("VORN_UPDATE_BASE_URL", nullptr);
    EXPECT_EQ(ResolveBaseURL("  https://r.example/base// "), "https://r.example/base");
    EXPECT_EQ(ResolveBaseURL(""), DefaultBaseURL);
  }
  {
    relchannel::EnvGuard g("VORN_UPDATE_BASE_URL", &blank);
    EXPECT_EQ(ResolveBaseURL(" "), DefaultBaseURL);
  }
  {
    relchannel::EnvGuard g("VORN_UPDATE_BASE_URL", &env);
    EXPECT_EQ(ResolveBaseURL(""), "https://env.example/x");
    EXPECT_EQ(ResolveBaseURL("https://flag.example"), "https://flag.example");
  }
}

}  // namespace
}  // namespace vorn::upgrade
