/*
 * Acts on a netsh-style command line by editing a stored JSON list of rules; nothing here touches
 * a real packet filter. RunNetsh checks the words, gathers the key=value pairs and hands them to
 * the add or delete function. Both of those hold the lock file while they load the list, change it
 * in memory and write it back whole, so two runs cannot lose each other's edits. LoadFirewallRules
 * takes no lock itself.
 */
#include "platform/firewall.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "platform/folders.h"
#include "platform/state_file.h"
#include "platform/sys_error.h"

namespace vorn::platform {

namespace {

using json = nlohmann::ordered_json;

std::string rulesFile() { return StandinStateFolder() + "/firewall.json"; }
std::string firewallLockFile() { return StandinStateFolder() + "/firewall.lock"; }

// Replaces the whole file, so the caller must hold the lock since before it loaded the rules.
Error saveFirewallRules(const std::vector<FirewallRule>& rules) {
  json arr = json::array();
  for (const auto& r : rules)
    arr.push_back(json{{"name", r.Name},
                       {"dir", r.Dir},
                       {"action", r.Action},
                       {"protocol", r.Protocol},
                       {"enable", r.Enable},
                       {"program", r.Program},
                       {"description", r.Description}});
  return WriteStateFile(rulesFile(), json{{"rules", arr}}.dump(2) + "\n");
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for the negative values a plain char
  // can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

Result<std::vector<FirewallRule>> LoadFirewallRules() {
  auto data = ReadStateFile(rulesFile());
  if (!data) {
    // A missing file counts as an empty list, so the first add needs no setup. Other read errors
    // stop the caller before it saves over rules it could not read.
    if (Is(data.error(), ErrNotExist)) return std::vector<FirewallRule>{};
    return Unexpected(data.error());
  }
  try {
    std::vector<FirewallRule> out;
    const json doc = json::parse(*data);
    // A missing "rules" key or a field of the wrong type throws and is reported as damage; an
    // absent field just becomes empty.
    for (const auto& r : doc.at("rules"))
      out.push_back(FirewallRule{r.value("name", ""), r.value("dir", ""), r.value("action", ""),
                                 r.value("protocol", ""), r.value("enable", ""), r.value("program", ""),
                                 r.value("description", "")});
    return out;
  } catch (const std::exception& e) {
    return Unexpected(Errorf("the firewall rules %s are damaged: %s", rulesFile(), e.what()));
  }
}

Error AddFirewallRule(const FirewallRule& rule) {
  StateLock lock(firewallLockFile());
  if (lock.error()) return lock.error();
  auto rules = LoadFirewallRules();
  if (!rules) return rules.error();
  rules->push_back(rule);
  return saveFirewallRules(*rules);
}

Result<int> DeleteFirewallRules(const std::string& name) {
  StateLock lock(firewallLockFile());
  if (lock.error()) return Unexpected(lock.error());
  auto rules = LoadFirewallRules();
  if (!rules) return Unexpected(rules.error());
  auto before = rules->size();
  std::erase_if(*rules, [&](const FirewallRule& r) { return lower(r.Name) == lower(name); });
  int removed = static_cast<int>(before - rules->size());
  // With no match the file is left unwritten.
  if (removed > 0)
    if (auto err = saveFirewallRules(*rules)) return Unexpected(err);
  return removed;
}

int RunNetsh(const std::vector<std::string>& args, std::string& out) {
  auto usage = [&] {
    out += "The following command was not found: ";
    for (size_t i = 0; i < args.size(); ++i) out += (i ? " " : "") + args[i];
    out += ".\n";
    return 1;
  };
  if (args.size() < 4 || lower(args[0]) != "advfirewall" || lower(args[1]) != "firewall" || lower(args[3]) != "rule")
    return usage();
  std::map<std::string, std::string> kv;
  for (size_t i = 4; i < args.size(); ++i) {
    auto eq = args[i].find('=');
    if (eq == std::string::npos) return usage();
    // Only the first '=' splits, so "Name=a=b" gives key "name" and value "a=b"; a repeated key
    // keeps its last value.
    kv[lower(args[i].substr(0, eq))] = args[i].substr(eq + 1);
  }
  std::string verb = lower(args[2]);
  if (verb == "add") {
    for (const char* k : {"name", "dir", "action"})
      if (!kv.count(k)) return usage();
    // Optional keys that were not given come out as empty strings.
    FirewallRule r{kv["name"], kv["dir"], kv["action"], kv["protocol"], kv["enable"], kv["program"], kv["description"]};
    if (auto err = AddFirewallRule(r)) {
      out += "An error occurred: " + err.Message() + "\n";
      return 1;
    }
    out += "Ok.\n\n";
    return 0;
  }
  if (verb == "delete") {
    if (!kv.count("name")) return usage();
    auto n = DeleteFirewallRules(kv["name"]);
    if (!n) {
      out += "An error occurred: " + n.error().Message() + "\n";
      return 1;
    }
    // Matching nothing is a failure to the caller, with exit code 1.
    if (*n == 0) {
      out += "\nNo rules match the specified criteria.\n\n";
      return 1;
    }
    out += "\nDeleted " + std::to_string(*n) + " rule(s).\nOk.\n\n";
    return 0;
  }
  return usage();
}

}  // namespace vorn::platform
