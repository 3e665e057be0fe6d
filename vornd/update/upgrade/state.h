// state.h — the update files shared by the running node, the update executor and the command
// line: the update state (bin/update-state.json), the health snapshot (health.json) and, through
// the release floor of relz, the floor raise after a good update.
//
// Every save replaces its file whole (temporary name, then one rename), so a reader sees the old
// or the new record and never a mixture. The read-change-save cycles of the state file also hold
// an advisory lock on bin/update-state.lock, so that two processes changing different keys at the
// same moment do not drop each other's change; readers take no lock. The file format does not
// depend on the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/timefmt.h"
#include "utilz/json.h"
#include "vornd/update/relz/floor.h"

namespace vorn::upgrade {

using relz::FileTime;

// Phases of the update state.
inline constexpr std::string_view PhaseIdle = "idle";
inline constexpr std::string_view PhaseApplying = "applying";
inline constexpr std::string_view PhaseHealthCheck = "healthCheck";
inline constexpr std::string_view PhaseDone = "done";
inline constexpr std::string_view PhaseFailed = "failed";
inline constexpr std::string_view PhaseRolledBack = "rolledBack";

// The built-in release channel base address. It is a placeholder that never resolves: a node
// reaches a real channel only through its update policy, VORN_UPDATE_BASE_URL or --base-url.
inline constexpr std::string_view DefaultBaseURL = "https://releases.vorn.invalid";

struct Action {
  std::string version;
  std::string baseUrl;
  std::string source;
  FileTime on;
  std::string disposition;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("version", &Action::version), Field("baseUrl", &Action::baseUrl),
                         Field("source", &Action::source), Field("on", &Action::on),
                         Field("disposition", &Action::disposition));
  }
};

struct Check {
  std::string version;
  std::string baseUrl;
  FileTime checkedOn;
  std::string source;
  std::string error;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("version", &Check::version, utilz::OmitEmpty), Field("baseUrl", &Check::baseUrl),
                         Field("checkedOn", &Check::checkedOn), Field("source", &Check::source),
                         Field("error", &Check::error, utilz::OmitEmpty));
  }
};

struct PendingUpdate {
  std::string version;
  std::string stagedPath;
  std::string baseUrl;
  std::string source;
  std::string reason;
  FileTime since;
  bool honorWindow = false;
  std::string channel;
  TimePoint indexPublishedOn{};
  static auto JsonFields() {
    using utilz::Field;
    using utilz::OmitEmpty;
    return utilz::Fields(Field("version", &PendingUpdate::version), Field("stagedPath", &PendingUpdate::stagedPath),
                         Field("baseUrl", &PendingUpdate::baseUrl, OmitEmpty), Field("source", &PendingUpdate::source),
                         Field("reason", &PendingUpdate::reason, OmitEmpty), Field("since", &PendingUpdate::since),
                         Field("honorWindow", &PendingUpdate::honorWindow), Field("channel", &PendingUpdate::channel),
                         Field("indexPublishedOn", &PendingUpdate::indexPublishedOn, OmitEmpty));
  }
};

struct State {
  std::string phase = std::string(PhaseIdle);
  std::string fromVersion;
  std::string toVersion;
  std::string error;
  TimePoint startedOn{};
  TimePoint updatedOn{};
  std::optional<Action> lastAction;
  std::optional<Check> lastCheck;
  std::optional<PendingUpdate> pending;
  static auto JsonFields() {
    using utilz::Field;
    using utilz::OmitEmpty;
    return utilz::Fields(
        Field("phase", &State::phase), Field("fromVersion", &State::fromVersion, OmitEmpty),
        Field("toVersion", &State::toVersion, OmitEmpty), Field("error", &State::error, OmitEmpty),
        Field("startedOn", &State::startedOn, OmitEmpty), Field("updatedOn", &State::updatedOn, OmitEmpty),
        Field("lastAction", &State::lastAction, OmitEmpty), Field("lastCheck", &State::lastCheck, OmitEmpty),
        Field("pending", &State::pending, OmitEmpty));
  }
};

struct Activity {
  int64_t openHandles = 0;
  int64_t links = 0;
  int64_t linksLinked = 0;
  TimePoint lastActivity{};
  bool idle = false;
  int64_t idleForSeconds = 0;
  [[nodiscard]] bool Busy() const { return openHandles > 0; }
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("openHandles", &Activity::openHandles), Field("links", &Activity::links),
                         Field("linksLinked", &Activity::linksLinked),
                         Field("lastActivity", &Activity::lastActivity, utilz::OmitEmpty),
                         Field("idle", &Activity::idle), Field("idleForSeconds", &Activity::idleForSeconds));
  }
};

struct Health {
  std::string version;
  int64_t pid = 0;
  bool dbOpen = false;
  bool initialized = false;
  int64_t headsLinked = 0;
  FileTime updatedOn;
  std::optional<Activity> activity;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("version", &Health::version), Field("pid", &Health::pid),
                         Field("dbOpen", &Health::dbOpen), Field("initialized", &Health::initialized),
                         Field("headsLinked", &Health::headsLinked), Field("updatedOn", &Health::updatedOn),
                         Field("activity", &Health::activity, utilz::OmitEmpty));
  }
};

// FloorCarry: the channel and index publication time a staged release came from.
struct FloorCarry {
  std::string Channel;
  TimePoint IndexPublishedOn{};
};

// Paths of the files under the configuration folder.
[[nodiscard]] std::string StatePath(const std::string& folder);
[[nodiscard]] std::string HealthPath(const std::string& folder);

// LoadState never fails: a missing, unreadable or undecodable file is a fresh "idle" record.
[[nodiscard]] State LoadState(const std::string& folder);
// SaveState sets updatedOn to now (unless now is zero), creates the bin folder and replaces the file.
[[nodiscard]] Error SaveState(const std::string& folder, State state, TimePoint now);
// UpdateState is one locked read-change-save cycle: load, change, save with now. A change that
// returns false saves nothing.
[[nodiscard]] Error UpdateState(const std::string& folder, TimePoint now, const std::function<bool(State&)>& change);
[[nodiscard]] Error RecordAction(const std::string& folder, const Action& action, TimePoint now);
[[nodiscard]] Error RecordCheck(const std::string& folder, const Check& check, TimePoint now);
[[nodiscard]] Error SetPending(const std::string& folder, const PendingUpdate& pending, TimePoint now);
// PendingCleared is what ClearPending found and did: had says an update was pending, and it holds
// even when saving the cleared state failed (err), so a caller tells "nothing to clear" from "failed".
struct [[nodiscard]] PendingCleared {
  bool had = false;
  Error err;
};
// ClearPending: {false, no error} without writing when nothing is pending.
PendingCleared ClearPending(const std::string& folder, TimePoint now);
// AvailableFor: the last check's version when it is newer than running; else empty.
[[nodiscard]] std::string AvailableFor(const State* state, std::string_view running);

[[nodiscard]] Error WriteHealth(const std::string& folder, Health health, TimePoint now);
[[nodiscard]] std::optional<Health> ReadHealth(const std::string& folder);

// RecordFloor raises the node's ("vornd") floor after a good update; an empty channel is "stable".
[[nodiscard]] Error RecordFloor(const std::string& folder, std::string_view version, std::string_view channel,
                                TimePoint indexPublishedOn);

// ResolveBaseURL: the configured address, else VORN_UPDATE_BASE_URL, else DefaultBaseURL; trimmed,
// without trailing "/".
[[nodiscard]] std::string ResolveBaseURL(std::string_view configured);

// IndentJSON lays compact JSON out with two-space indentation (no trailing newline).
[[nodiscard]] std::string IndentJSON(std::string_view compact);

}  // namespace vorn::upgrade
