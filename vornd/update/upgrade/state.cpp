/*
 * Loads and saves the update state and the health snapshot as JSON, and raises the release floor.
 * Changes to single state keys go through UpdateState, which locks, loads the current record, lets
 * a callback edit it and saves the whole; a direct SaveState skips that lock and overwrites every
 * key. Reading is forgiving, since a bad file gives a fresh state or no snapshot, while failed
 * writes are returned to the caller.
 */
#include "vornd/update/upgrade/state.h"

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/format.h"
#include "platform/file_io.h"
#include "platform/state_file.h"
#include "utilz/text.h"
#include "vornd/update/relz/channel.h"

namespace vorn::upgrade {

namespace fs = std::filesystem;

std::string StatePath(const std::string& folder) {
  return (fs::path(relz::BinDir(folder)) / "update-state.json").string();
}
std::string HealthPath(const std::string& folder) { return (fs::path(folder) / "health.json").string(); }

namespace {

std::optional<std::string> readText(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

// Works character by character and expects valid compact JSON, since it checks nothing and
// whitespace in the input would be kept. For example {"a":[1,2],"b":{}} puts 1 and 2 on lines of
// their own, indented by four spaces, and leaves {} closed on its line.
std::string IndentJSON(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '"') {
      // Strings are copied whole so that braces, commas and colons inside them are not laid out. A
      // backslash skips two characters, so an escaped quote does not end the string.
      size_t j = i + 1;
      while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
      out.append(in.substr(i, j - i + 1));
      i = j;
    } else if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      if (i + 1 < in.size() && in[i + 1] == close) {
        out += c;
        out += close;
        ++i;
      } else {
        out += c;
        ++depth;
        newline();
      }
    } else if (c == '}' || c == ']') {
      --depth;
      newline();
      out += c;
    } else if (c == ',') {
      out += c;
      newline();
    } else if (c == ':') {
      out += ": ";
    } else {
      out += c;
    }
  }
  return out;
}

State LoadState(const std::string& folder) {
  State s;
  auto text = readText(StatePath(folder));
  if (!text) return s;
  // Returns a new State and not s, which a failed decode may have filled in part.
  if (utilz::DecodeJSON(*text, s)) return State{};
  if (s.phase.empty()) s.phase = std::string(PhaseIdle);
  return s;
}

// Writes the record as given, without merging it with the file. A zero now keeps the updatedOn
// that state already carries.
Error SaveState(const std::string& folder, State state, TimePoint now) {
  if (now.time_since_epoch().count() != 0) state.updatedOn = now;
  if (Error err = relz::MakeBinDir(folder)) return err;
  auto text = utilz::EncodeJSON(state);
  if (!text) return text.error();
  const std::string path = StatePath(folder);
  return relz::ReplaceFile(path, path + ".tmp", IndentJSON(*text), 0644);
}

Error UpdateState(const std::string& folder, TimePoint now, const std::function<bool(State&)>& change) {
  // A lock file that cannot be made leaves the cycle unlocked: whole-file replacement still keeps
  // every reader safe, as it does for a writer that takes no lock.
  std::unique_ptr<platform::StateLock> lock;
  if (!relz::MakeBinDir(folder))
    lock = std::make_unique<platform::StateLock>((fs::path(relz::BinDir(folder)) / "update-state.lock").string());
  // Loading has to come after the lock is taken, or a change saved by another process in between
  // would be overwritten. The lock is held until the function returns, so it covers the save too.
  State s = LoadState(folder);
  if (!change(s)) return {};
  return SaveState(folder, std::move(s), now);
}

Error RecordAction(const std::string& folder, const Action& action, TimePoint now) {
  return UpdateState(folder, now, [&](State& s) {
    s.lastAction = action;
    return true;
  });
}

Error RecordCheck(const std::string& folder, const Check& check, TimePoint now) {
  return UpdateState(folder, now, [&](State& s) {
    s.lastCheck = check;
    return true;
  });
}

Error SetPending(const std::string& folder, const PendingUpdate& pending, TimePoint now) {
  return UpdateState(folder, now, [&](State& s) {
    s.pending = pending;
    return true;
  });
}

PendingCleared ClearPending(const std::string& folder, TimePoint now) {
  PendingCleared out;
  out.err = UpdateState(folder, now, [&](State& s) {
    // Noted before the save, so had stays true when the save fails. Returning it as the callback's
    // result skips the write when nothing was pending.
    out.had = s.pending.has_value();
    s.pending.reset();
    return out.had;
  });
  return out;
}

// With "3.2.0" offered and "3.1.2" running the result is "3.2.0"; with equal versions, an older
// offer or either version blank it is empty.
std::string AvailableFor(const State* state, std::string_view running) {
  if (state == nullptr || !state->lastCheck) return "";
  std::string run(utilz::TrimSpace(running));
  std::string offered(utilz::TrimSpace(state->lastCheck->version));
  if (run.empty() || offered.empty()) return "";
  return utilz::CompareVersions(offered, ">", run) ? offered : "";
}

// Stamps updatedOn with now whatever the caller set, as the health gate judges a snapshot's
// freshness by time.
Error WriteHealth(const std::string& folder, Health health, TimePoint now) {
  health.updatedOn = now;
  auto text = utilz::EncodeJSON(health);
  if (!text) return text.error();
  const std::string path = HealthPath(folder);
  return relz::ReplaceFile(path, path + ".tmp", *text, 0644);
}

std::optional<Health> ReadHealth(const std::string& folder) {
  auto text = readText(HealthPath(folder));
  if (!text) return std::nullopt;
  Health h;
  if (utilz::DecodeJSON(*text, h)) return std::nullopt;
  return h;
}

// A floor that cannot be loaded ends the call before Save, so the existing file is not replaced by
// one that starts from nothing. The index and release passed to Record carry just the publication
// time, name and version.
Error RecordFloor(const std::string& folder, std::string_view version, std::string_view channel,
                  TimePoint indexPublishedOn) {
  auto floor = relz::LoadFloor(folder, "vornd");
  if (!floor) return Errorf("load the release floor: %w", floor.error());
  relz::ChannelIndex idx;
  idx.publishedOn = indexPublishedOn;
  relz::ChannelRelease rel;
  rel.name = "vornd";
  rel.version = std::string(version);
  floor->Record(channel.empty() ? "stable" : channel, &idx, &rel);
  if (Error err = floor->Save(folder, "vornd")) return Errorf("save the release floor: %w", err);
  return {};
}

// A value of spaces alone counts as unset at both steps and falls through to the next source.
std::string ResolveBaseURL(std::string_view configured) {
  std::string_view c = utilz::TrimSpace(configured);
  if (!c.empty()) return relz::TrimTrailingSlashes(c);
  if (const char* env = std::getenv("VORN_UPDATE_BASE_URL")) {
    std::string_view e = utilz::TrimSpace(env);
    if (!e.empty()) return relz::TrimTrailingSlashes(e);
  }
  return std::string(DefaultBaseURL);
}

}  // namespace vorn::upgrade
