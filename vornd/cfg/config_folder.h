// config_folder.h — where the configuration lives, and the entropy file that keys its secrets.
//
// The configuration folder is VORN_CONFIG_DIR without surrounding blanks, or the machine's fixed
// data folder (platform::DataFolder). The default log folder is always the "log" folder of the
// fixed data folder, even when VORN_CONFIG_DIR moves the configuration. Both are created with
// their parents (0755) every time they are resolved.
//
// The "entropy" file holds 512 base64 characters drawn once; an existing file is used byte for
// byte, whatever its content. Its text keys every secret at rest, so replacing it makes every
// stored secret unreadable.
#pragma once

#include <string>

#include "base/result.h"

namespace vorn::cfg {

// GetConfigFolder resolves and creates the configuration folder.
[[nodiscard]] Result<std::string> GetConfigFolder();
// ConfigFolderPath resolves the configuration folder without creating it.
[[nodiscard]] std::string ConfigFolderPath();

namespace detail {

// getLogFolder creates and gives the default log folder.
[[nodiscard]] Result<std::string> getLogFolder();
// ensureEntropy loads the folder's entropy file, or makes one when there is none, and stores its
// text. It never writes over an existing file.
[[nodiscard]] Error ensureEntropy(const std::string& folder);
// settleEntropy is ensureEntropy for an open main database: a missing file is made only when no
// stored record (and no snapshot) holds a value sealed with it; an empty file, or one under which
// none of the stored sealed values opens, is refused. Each refusal names the file and tells the
// operator to restore it from a backup; the file itself is left as it is.
[[nodiscard]] Error settleEntropy(const std::string& folder);
// tightenEntropyPermissions makes the file 0600 when group, other or owner-execute bits are set;
// what it finds becomes the pending warning, never an error.
void tightenEntropyPermissions(const std::string& path);
// reportEntropyPermissions logs the pending warning once and clears it.
void reportEntropyPermissions();

}  // namespace detail
}  // namespace vorn::cfg
