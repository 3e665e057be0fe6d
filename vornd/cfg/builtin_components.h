// builtin_components.h — the descriptors of the built-in archive components (component.cpp lists
// them in the full component list's order).
#pragma once

#include "vornd/cfg/component.h"

namespace vorn::cfg {

[[nodiscard]] ArchiveComponent IdentityComponent();
[[nodiscard]] ArchiveComponent SettingsComponent();
[[nodiscard]] ArchiveComponent EnvironmentComponent();
[[nodiscard]] ArchiveComponent RemoteEndpointsComponent();
[[nodiscard]] ArchiveComponent CertificatesComponent();
[[nodiscard]] ArchiveComponent VFSConfigsComponent();
[[nodiscard]] ArchiveComponent ScriptsComponent();
[[nodiscard]] ArchiveComponent AdminsComponent();
[[nodiscard]] ArchiveComponent ModulesComponent();
[[nodiscard]] ArchiveComponent UIComponent();

}  // namespace vorn::cfg
