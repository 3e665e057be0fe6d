// export.h — the configuration export, the collection of archive payloads that exports,
// snapshots and identity envelopes share, and the package lock that serialises every archive
// operation of the configuration model.
//
// The package lock is one process-wide, non-reentrant std::mutex. BuildExport, the snapshot
// operations that write, restore or delete, the identity operations and the import's preview and
// apply each hold it for their whole run; functions whose names end in "Locked" run under the
// lock their caller holds and never take it. The collection functions below take no lock.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "vornd/cfg/archive.h"

namespace vorn::cfg {

// BuiltExport is an export archive and the file name offered for it.
struct BuiltExport {
  std::string archive;
  std::string fileName;
};

// BuildExport collects the named components (the default export list when none are named; names
// outside the exportable list drop out) and seals them under the pass phrase, which must have at
// least 12 code points. It takes the package lock and only reads.
[[nodiscard]] Result<BuiltExport> BuildExport(const std::vector<std::string>& components, std::string_view passphrase,
                                              std::string_view note);

// ExportFileName: "vorn-<host>-<yyyymmdd-hhmmss><.vornx|.vornid|.vorns>" from the header.
[[nodiscard]] std::string ExportFileName(const ArchiveHeader& header);

namespace detail {

// packageLock is the package lock.
[[nodiscard]] std::mutex& packageLock();

// checkPassphrase: empty is ErrPassphraseRequired; fewer than 12 code points ErrPassphraseTooShort.
[[nodiscard]] Error checkPassphrase(std::string_view passphrase);
// resolveExportComponents: the exportable list's names, in its order, that occur among the given
// names (the default export list for none).
[[nodiscard]] std::vector<std::string> resolveExportComponents(const std::vector<std::string>& names);

// collectPayload gathers the named components from the stored configuration, in collection order
// (settings, environment, identity when asked for, the record lists, modules, ui). Secrets come
// in archive form: Plain with their value, or Blank.
[[nodiscard]] Result<ArchivePayload> collectPayload(const std::vector<std::string>& names, bool withIdentity);
// collectIdentity gives the node identity of the stored settings with its keys opened.
[[nodiscard]] Result<ArchiveIdentity> collectIdentity(const SrvConfig& stored);
// plainSecret gives a secret's archive form; label names it in the error.
[[nodiscard]] Result<Secret> plainSecret(const Secret& secret, std::string_view label);

// sanitizeForFileName: trimmed, runs outside [A-Za-z0-9._-] made one "-", leading and trailing
// "-" and "." removed, at most 48 bytes.
[[nodiscard]] std::string sanitizeForFileName(std::string_view text);
// configSubdir: the named folder inside the configuration folder; empty when that cannot be
// resolved.
[[nodiscard]] std::string configSubdir(std::string_view name);
// ensurePrivateDir creates the folder and its parents (0700) and sets 0700 on it.
[[nodiscard]] Error ensurePrivateDir(const std::string& path);

}  // namespace detail
}  // namespace vorn::cfg
