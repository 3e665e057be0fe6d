// modules.h — where require finds a script's modules.
//
// A ModuleRegistry turns the name that require was given, together with the module that asked
// (empty for the run's own source), into the module's identity and source text, or says that no
// such module exists. The identity keys the run's module cache and becomes __filename; its folder
// is __dirname, against which that module's own relative names resolve. A name ending in ".json"
// (identity) is parsed as JSON; anything else runs as a CommonJS module.
//
// Registries may be called from several runs at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vorn::zeltan {

struct ModuleSource {
  std::string id;      // the module's identity: its path (file registries) or its name
  std::string source;  // the module's text
};

class ModuleRegistry {
 public:
  virtual ~ModuleRegistry() = default;
  // Find resolves name as required by the module `from`; nullopt when there is no such module,
  // an error when it exists but cannot be read.
  [[nodiscard]] virtual Result<std::optional<ModuleSource>> Find(std::string_view name, std::string_view from) = 0;
};
using ModuleRegistryPtr = std::shared_ptr<ModuleRegistry>;

// NewFileRegistry reads modules from files by path: an absolute name as it is, a relative one
// ("./x", "../x" or a bare "x") against the requiring module's folder, the run's own source
// against the working folder. The name itself is tried, then the name with ".js", then with ".json".
[[nodiscard]] ModuleRegistryPtr NewFileRegistry();

// NewFolderRegistry resolves names like NewFileRegistry, but only inside root: an absolute name
// is taken below root, the run's own source resolves against root, and a name that would leave
// root is not found.
[[nodiscard]] ModuleRegistryPtr NewFolderRegistry(std::string root);

}  // namespace vorn::zeltan
