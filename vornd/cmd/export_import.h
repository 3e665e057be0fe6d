// export_import.h — "vornd export" and "vornd import": configuration archives written from and
// restored onto this node, through the running service's REST API or, with --offline while the
// service is stopped, straight through the configuration database. Both print a coloured summary
// of the archive; import prints the plan of changes and asks before applying it.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace vorn::cfg {
struct ImportReport;
}

namespace vorn::cmd {

class Tree;

struct exportFlags {
  std::string out;
  std::vector<std::string> components;
  std::string note;
  std::string url = "http://127.0.0.1:7993";
  bool insecure = false;
  std::string user;
  std::string passphraseFile;
  bool offline = false;
};

struct importFlags {
  std::string in;
  std::vector<std::string> components;
  std::string mode = "replace";
  std::string onConflict = "overwrite";
  std::string url = "http://127.0.0.1:7993";
  bool insecure = false;
  std::string user;
  std::string passphraseFile;
  bool offline = false;
  bool yes = false;
  bool dryRun = false;
};

void addExportImportCommands(Tree& t);

// The runs of the two commands.
[[nodiscard]] Error runExport(const exportFlags& f);
[[nodiscard]] Error runImport(const importFlags& f);

// The paths, each giving the archive bytes (export) or ending the import.
[[nodiscard]] Result<std::string> exportOffline(const exportFlags& f, const std::string& passphrase);
[[nodiscard]] Result<std::string> exportThroughService(const exportFlags& f, const std::string& passphrase);
[[nodiscard]] Error importOffline(const importFlags& f, const std::string& archive, const std::string& passphrase);
[[nodiscard]] Error importThroughService(const importFlags& f, const std::string& archive,
                                         const std::string& passphrase);

// requireServiceStopped: an error unless the service is known not to be running.
[[nodiscard]] Error requireServiceStopped();

// The printed forms (standard output).
void printArchiveSummary(const std::string& verb, const std::string& fileName, const std::string& archive);
void printImportReport(const cfg::ImportReport* report);

// writeArchive replaces path with the bytes (mode 0600) through platform::WriteFileAtomic, so a
// failed or interrupted write leaves whatever was there before.
[[nodiscard]] Error writeArchive(const std::string& path, const std::string& bytes);

}  // namespace vorn::cmd
