// update_commands.cpp — the self-update commands under "update" and the hidden "apply-update".
// Their subcommands, flags and bodies come with the self-update machinery; until then "update"
// prints its help and "apply-update" does nothing.
#include "vornd/cmd/tree.h"

namespace vorn::cmd {

void addUpdateCommands(Tree&, CLI::App&, CLI::App&) {}

}  // namespace vorn::cmd
