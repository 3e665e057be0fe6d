// folders.h — the system folders of this machine that stand for the Windows folders the node and
// its installer name, and the one root under which all of them (and the stand-ins' own state) move.
//
// Without VORN_STANDIN_ROOT the folders are the machine's own: the program folder
// /opt/quorvelle/vorn ("C:\Program Files\Quorvelle\Vorn"), the data folder, which is the node's
// default configuration folder, /var/lib/quorvelle/vorn ("C:\ProgramData\Quorvelle\Vorn"), and the
// installer's uninstaller folder /var/lib/quorvelle/vornuninst beside it. When VORN_STANDIN_ROOT
// names a folder, every path below is taken inside it, so tests never touch the real folders.
#pragma once

#include <string>

namespace vorn::platform {

// StandinRoot: the value of VORN_STANDIN_ROOT without trailing slashes; empty for the real root.
[[nodiscard]] std::string StandinRoot();

[[nodiscard]] std::string ProgramFolder();  // <root>/opt/quorvelle/vorn
[[nodiscard]] std::string DataFolder();     // <root>/var/lib/quorvelle/vorn
// DataLogFolder is the "log" folder of the data folder, the node's default log folder.
[[nodiscard]] std::string DataLogFolder();      // <root>/var/lib/quorvelle/vorn/log
[[nodiscard]] std::string UninstallerFolder();  // <root>/var/lib/quorvelle/vornuninst
// StandinStateFolder holds the state of the stand-ins: service registrations and status files,
// the registry, the firewall rules and the deletions pending until the next restart.
[[nodiscard]] std::string StandinStateFolder();  // <root>/var/lib/quorvelle-platform

// ExecutableName: the file name a program is installed under on this machine ("vornd" for the
// Windows "vornd.exe").
[[nodiscard]] std::string ExecutableName(const std::string& base);

}  // namespace vorn::platform
