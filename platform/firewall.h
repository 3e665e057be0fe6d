// firewall.h — the rule store behind this machine's stand-in of the firewall command-line tool
// ("netsh advfirewall firewall ..."), which the installer runs as an outside program. Rules are
// kept in one JSON file under the stand-ins' state folder, in the order they were added; rules
// with the same name may exist side by side, and deleting by name removes all of them.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace vorn::platform {

struct FirewallRule {
  std::string Name, Dir, Action, Protocol, Enable, Program, Description;
};

[[nodiscard]] Result<std::vector<FirewallRule>> LoadFirewallRules();
// AddFirewallRule appends a rule.
[[nodiscard]] Error AddFirewallRule(const FirewallRule& rule);
// DeleteFirewallRules removes every rule of that name and gives how many went.
[[nodiscard]] Result<int> DeleteFirewallRules(const std::string& name);

// RunNetsh is the stand-in tool's whole behaviour: args as the tool receives them (without the
// program name); the output goes to out; the result is the tool's exit code.
int RunNetsh(const std::vector<std::string>& args, std::string& out);

}  // namespace vorn::platform
