// vfs_builder.h — a VFS definition turned into its storage back end, guarded by a permission
// checker of its own.
//
// The type ("S3", "GCP", "Disk", "SFTP", "Azure", matched exactly) picks the back end's descriptor
// in the back-end registry (vfsz/backends), which builds it; a type no back end is registered for
// fails with the registry's "vfsz: unknown VFS type" error. Each call builds a fresh checker whose
// one entry "/" holds the definition's permission codes, so two back ends never share one. The
// payload's options come in a fixed order and the target URL last, so what the URL carries wins.
// Nothing here keeps state; any number of tasks may build at once.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "vfsz/vfsz/vfs.h"
#include "vornd/cfg/vfs_config.h"
#include "vornd/vfsprobe/probe.h"

namespace vorn::node {

// vfsPermsToVfszPerms gives the codes of the names in input order; unknown names are skipped,
// repeated ones repeated.
[[nodiscard]] std::vector<int> vfsPermsToVfszPerms(const std::vector<std::string>& names);

// vfsToVfsz builds the back end of a definition. Only the Disk back ends get logFn; the others
// are built without a log callback.
[[nodiscard]] Result<vfsz::VirtualFSPtr> vfsToVfsz(const vfsz::LogCB& logFn, const cfg::VFSConfig& def);

// vfsBuilder is the construction as the prober's Builder.
class vfsBuilder final : public vfsprobe::Builder {
 public:
  explicit vfsBuilder(vfsz::LogCB logFn = {}) : logFn(std::move(logFn)) {}
  [[nodiscard]] Result<vfsz::VirtualFSPtr> BuildVFS(const cfg::VFSConfig& def) override;

  vfsz::LogCB logFn;
};

namespace detail {
// optionPlan names the options a definition is built with, in the order they are passed
// ("WithRegion(us-east-1)"; secret values are shown as "set"); an unknown type fails as a build does.
[[nodiscard]] Result<std::vector<std::string>> optionPlan(const cfg::VFSConfig& def);
}  // namespace detail

}  // namespace vorn::node
