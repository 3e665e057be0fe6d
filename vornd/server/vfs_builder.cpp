// vfs_builder.cpp — a definition handed to its back end's descriptor.
#include "vornd/server/vfs_builder.h"

#include <utility>

#include "vfsz/backends/backends.h"
#include "vfsz/vfsz/perms.h"

namespace vorn::node {

std::vector<int> vfsPermsToVfszPerms(const std::vector<std::string>& names) { return vfsz::PermCodesFromNames(names); }

namespace {

// build asks the type's descriptor; with plan it only names the options.
Result<vfsz::VirtualFSPtr> build(const vfsz::LogCB& logFn, const cfg::VFSConfig& def, std::vector<std::string>* plan) {
  // The registry's error is handed on unchanged, so callers can still test it for the unknown-type
  // sentinel.
  auto backend = backends::Registry().Lookup(def.Type);
  if (!backend) return Unexpected(backend.error());
  vfsz::NodeBuild in;
  in.target = def.Target;
  in.payload = def.TargetPayload;
  in.checker = vfsz::NewPermissionChecker({{"/", vfsPermsToVfszPerms(def.Permissions)}});
  in.log = logFn;
  in.encrypt = def.Encrypt;
  // The closure holds a reference to def, so a back end may call it only while the caller's
  // definition is alive. The secret is not read unless the back end asks for it.
  in.passPhrase = [&def] { return def.PassPhrase.Get(); };
  return (*backend)->buildNode(in, plan);
}

}  // namespace

Result<vfsz::VirtualFSPtr> vfsToVfsz(const vfsz::LogCB& logFn, const cfg::VFSConfig& def) {
  return build(logFn, def, nullptr);
}

Result<vfsz::VirtualFSPtr> vfsBuilder::BuildVFS(const cfg::VFSConfig& def) { return vfsToVfsz(logFn, def); }

namespace detail {

Result<std::vector<std::string>> optionPlan(const cfg::VFSConfig& def) {
  std::vector<std::string> labels;
  // The log callback is empty and the pointer in r goes unused; only the labels matter. When the
  // build fails, labels collected up to then are dropped with it.
  auto r = build({}, def, &labels);
  if (!r) return Unexpected(r.error());
  return labels;
}

}  // namespace detail

}  // namespace vorn::node
