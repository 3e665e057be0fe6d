/*
 * Stores registry keys as members of one flat JSON object, full path to array of values, and
 * serves lookups by scanning it without regard to case. Reads load the file afresh without a lock
 * and rely on it being replaced whole. Writes go through change, which locks, loads, edits and
 * saves. A value can be written only after its key is in the file, so CreateKey comes before
 * SetString or SetDWord.
 */
#include "platform/registry.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "platform/folders.h"
#include "platform/state_file.h"
#include "platform/sys_error.h"

namespace vorn::platform {

namespace {

using json = nlohmann::ordered_json;

std::string registryFile() { return StandinStateFolder() + "/registry.json"; }
std::string lockFile() { return StandinStateFolder() + "/registry.lock"; }

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Matches whole paths only: "HKEY_LOCAL_MACHINE\Software" is built in,
// "HKEY_LOCAL_MACHINE\Software\Other" is not. OpenKey accepts these keys without a stored entry;
// Values, DeleteKey and the setters look in the file alone.
bool builtIn(std::string_view key) {
  std::string k = lower(key);
  for (std::string_view hive : {"hkey_local_machine", "hkey_current_user"})
    for (std::string_view sub :
         {"", "\\software", "\\software\\microsoft", "\\software\\microsoft\\windows",
          "\\software\\microsoft\\windows\\currentversion", "\\software\\microsoft\\windows\\currentversion\\uninstall",
          "\\software\\microsoft\\windows\\currentversion\\run"})
      if (k == std::string(hive) + std::string(sub)) return true;
  return false;
}

Result<json> load() {
  auto data = ReadStateFile(registryFile());
  if (!data) {
    if (Is(data.error(), ErrNotExist)) return json::object();
    return Unexpected(data.error());
  }
  try {
    auto j = json::parse(*data);
    // Valid JSON of another kind, such as an array, counts as damage, since the callers look keys
    // up by name.
    if (!j.is_object()) throw std::runtime_error("not an object");
    return j;
  } catch (const std::exception& e) {
    return Unexpected(Errorf("the registry %s is damaged: %s", registryFile(), e.what()));
  }
}

Error save(const json& j) { return WriteStateFile(registryFile(), j.dump(2) + "\n"); }

// find gives the stored spelling of a key, or an end iterator.
json::iterator find(json& j, std::string_view key) {
  std::string k = lower(key);
  for (auto it = j.begin(); it != j.end(); ++it)
    if (lower(it.key()) == k) return it;
  return j.end();
}

class fileRegistry final : public Registry {
 public:
  Error OpenKey(std::string_view key) override {
    auto j = load();
    if (!j) return j.error();
    if (find(*j, key) == j->end() && !builtIn(key)) return ErrRegKeyNotFound;
    return {};
  }

  Error CreateKey(std::string_view key) override {
    return change([&](json& j) -> Error {
      // An existing key keeps its values and the spelling it was first stored under. Parent keys
      // are not added.
      if (find(j, key) == j.end()) j[std::string(key)] = json::array();
      return {};
    });
  }

  Error SetString(std::string_view key, std::string_view name, std::string_view value) override {
    return setValue(key, json{{"name", name}, {"type", "REG_SZ"}, {"data", value}});
  }

  Error SetDWord(std::string_view key, std::string_view name, uint32_t value) override {
    return setValue(key, json{{"name", name}, {"type", "REG_DWORD"}, {"data", value}});
  }

  Error DeleteKey(std::string_view key) override {
    return change([&](json& j) -> Error {
      auto it = find(j, key);
      if (it == j.end()) return ErrRegKeyNotFound;
      // Keys are stored flat, so erasing A\B leaves a stored A\B\C in place.
      j.erase(it);
      return {};
    });
  }

  Result<std::vector<RegValue>> Values(std::string_view key) override {
    auto j = load();
    if (!j) return Unexpected(j.error());
    auto it = find(*j, key);
    if (it == j->end()) return Unexpected(ErrRegKeyNotFound);
    std::vector<RegValue> out;
    for (const auto& v : *it) {
      RegValue r;
      r.Name = v.value("name", "");
      // The type tells which field of RegValue is filled; an entry not marked REG_DWORD is read as
      // a string and keeps the default RegSz.
      if (v.value("type", "") == "REG_DWORD") {
        r.Type = RegDword;
        r.DWord = v.value("data", 0u);
      } else {
        r.String = v.value("data", "");
      }
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  // Runs one edit under the lock, from load to save, so that two processes cannot both start from
  // the same old content and lose a write. When f returns an error nothing is saved.
  template <class F>
  Error change(F&& f) {
    StateLock lock(lockFile());
    if (lock.error()) return lock.error();
    auto j = load();
    if (!j) return j.error();
    if (auto err = f(*j)) return err;
    return save(*j);
  }

  Error setValue(std::string_view key, json value) {
    return change([&](json& j) -> Error {
      auto it = find(j, key);
      if (it == j.end()) return ErrRegKeyNotFound;
      std::string n = lower(value["name"].get<std::string>());
      // Names are matched without regard to case, and the whole entry is replaced at its old
      // position. Writing "path" as a number over a string "Path" thus changes spelling, type and
      // data but not the order Values gives.
      for (auto& v : *it)
        if (lower(v.value("name", "")) == n) {
          v = std::move(value);
          return {};
        }
      it->push_back(std::move(value));
      return {};
    });
  }
};

}  // namespace

std::shared_ptr<Registry> LocalRegistry() { return std::make_shared<fileRegistry>(); }

}  // namespace vorn::platform
