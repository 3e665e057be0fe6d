// scratch_store.h — a storage back end that exists only in tests: a folder of this machine under
// the type "Scratch", with a payload that is one secret token. It is the whole of a new back end as
// the other layers see it: its descriptor. Registering it is one line,
//   backends::Registry().Add(webtest::ScratchStore())
// after which the REST resource stores it, the prober checks it, the node builds it and scripts
// open it, as they do the built-in back ends.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vfsz/localfs/local_fs.h"
#include "vfsz/vfsz/backend.h"

namespace vorn::webtest {

inline vfsz::BackendDescriptor ScratchStore() {
  vfsz::BackendDescriptor d;
  d.type = "Scratch";
  d.payloadRequired = true;
  d.secrets = [](const std::string&, const std::string& payload) { return std::vector<std::string>{payload}; };
  d.explain = [](const Error& err, vfsz::ProbePhase) -> std::optional<vfsz::Explanation> {
    if (!Is(err, vfsz::ErrNotExist)) return std::nullopt;
    return vfsz::Explanation{vfsz::ProbePhase::OpenRoot, "the scratch folder is gone: " + err.Message()};
  };
  d.buildNode = [](const vfsz::NodeBuild& in, std::vector<std::string>* plan) -> Result<vfsz::VirtualFSPtr> {
    if (plan) {
      *plan = {"WithRoot(" + in.target + ")", "WithPermissionChecker"};
      return vfsz::VirtualFSPtr{};
    }
    return localfs::New({localfs::WithRoot(in.target), localfs::WithPermissionChecker(in.checker)});
  };
  d.buildScript = [](const vfsz::ScriptBuild& in) {
    return localfs::New({localfs::WithRoot(in.target), localfs::WithPermissionChecker(in.checker)});
  };
  return d;
}

}  // namespace vorn::webtest
