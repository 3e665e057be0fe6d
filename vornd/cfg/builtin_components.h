// builtin_components.h — the descriptors of the built-in archive components that are no record
// collection: the parts of the settings document and the folders (each record collection's is
// declared beside its record; component.cpp lists them all in the full component list's order).
#pragma once

#include "vornd/cfg/component.h"

namespace vorn::cfg {

[[nodiscard]] ArchiveComponent IdentityComponent();
[[nodiscard]] ArchiveComponent SettingsComponent();
[[nodiscard]] ArchiveComponent EnvironmentComponent();
[[nodiscard]] ArchiveComponent ModulesComponent();
[[nodiscard]] ArchiveComponent UIComponent();

}  // namespace vorn::cfg
