// whole_loads.h — reads of whole record collections, page after page past the database's default
// result limit, for the archives: an export or a snapshot must carry every record, and an import's
// "replace" must see every record it may remove. The loads the web server lists with keep the
// limit (the LoadAll functions of each record), except the VFS definitions, which are always read
// whole (the web server lists them page by page).
#pragma once

#include <vector>

#include "base/result.h"
#include "vornd/cfg/admin.h"
#include "vornd/cfg/certificate.h"
#include "vornd/cfg/remote_endpoint.h"
#include "vornd/cfg/script.h"
#include "vornd/cfg/vfs_config.h"

namespace vorn::cfg::detail {

// Each gives what its LoadAll gives (same order, same opening of stored keys, same filtering of
// certificates that do not parse), without the result limit.
[[nodiscard]] Result<std::vector<RemoteEndpoint>> RemEndpointsLoadWhole();
[[nodiscard]] Result<std::vector<Certificate>> CertLoadWhole(bool redacted);
[[nodiscard]] Result<std::vector<VFSConfig>> VFSConfigLoadWhole(bool redacted);
[[nodiscard]] Result<std::vector<Script>> ScriptLoadWhole();
[[nodiscard]] Result<std::vector<Admin>> AdminLoadWhole(bool redacted);

}  // namespace vorn::cfg::detail

namespace vorn::cfg {

// The pages the web server lists records with: at most limit records (in identifier order) that
// follow the page of the continuation token after (from the first when empty), each as its
// LoadAll gives it; the next page's token, empty after the last. A token of no such page fails
// with the database's continuation error.
[[nodiscard]] Result<RecordPage<RemoteEndpoint>> RemEndpointsLoadPage(const std::string& after, int64_t limit);
[[nodiscard]] Result<RecordPage<Script>> ScriptLoadPage(const std::string& after, int64_t limit);
[[nodiscard]] Result<RecordPage<Admin>> AdminLoadPage(bool redacted, const std::string& after, int64_t limit);
[[nodiscard]] Result<RecordPage<Certificate>> CertLoadPage(bool redacted, const std::string& after, int64_t limit);

}  // namespace vorn::cfg
