/*
 * Turns the command line into one installer, uninstaller, help or completion job. Without
 * arguments it opens the installer window at once. Otherwise it builds a CLI11 parser, answers
 * help requests and refuses misplaced words before any setting is stored. Only then are the option
 * values handed to the installer and the chosen job started, in that order, because the jobs take
 * no arguments themselves.
 */
#include "vorn-setup/cmd/execute.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>

#include "vorn-setup/gui/window.h"
#include "vorn-setup/installer/installer.h"

namespace vorn::setupcmd {

namespace {

struct HelpTexts {
  std::string shortHelp, longHelp;
};

// Each command shows its long help on its own help page and its short help in listings.
class setupFormatter : public CLI::Formatter {
 public:
  // The map is keyed by the address of each command, so the formatter is good only while those
  // CLI::App objects exist.
  explicit setupFormatter(std::map<const CLI::App*, HelpTexts> texts) : texts_(std::move(texts)) {}
  // Commands missing from the map, such as help and completion, fall back to the description given
  // when they were registered.
  std::string make_description(const CLI::App* app) const override {
    auto it = texts_.find(app);
    if (it == texts_.end()) return CLI::Formatter::make_description(app);
    return it->second.longHelp + "\n\n";
  }
  std::string make_subcommand(const CLI::App* sub) const override {
    auto it = texts_.find(sub);
    std::string desc = it == texts_.end() ? sub->get_description() : it->second.shortHelp;
    std::stringstream out;
    CLI::detail::format_help(out, sub->get_name(), desc, column_width_);
    return out.str();
  }

 private:
  std::map<const CLI::App*, HelpTexts> texts_;
};

// The word list is fixed text and is offered at every position. A command or long option added in
// Execute must be added here too, or completion will not know it.
const char* kCompletionBash =
    "# bash completion for vorn-setup\n"
    "_vorn_setup() {\n"
    "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
    "  COMPREPLY=( $(compgen -W \"gui install uninstall uninstallgui help completion --silent --allow-downgrade "
    "--repair --bakfile --nodename --saname --sapass --saemail --help\" -- \"$cur\") )\n"
    "}\n"
    "complete -F _vorn_setup vorn-setup\n";

// notExpected: the parser's refusal of words it cannot place, naming them in the order typed (the
// parser's own message names them last first).
std::string notExpected(const std::vector<std::string>& words) {
  // The words foo and bar give "The following arguments were not expected: foo bar"; foo alone
  // gives the singular form.
  std::string s =
      words.size() > 1 ? "The following arguments were not expected:" : "The following argument was not expected:";
  for (const auto& w : words) s += " " + w;
  return s;
}

}  // namespace

int Execute(const std::vector<std::string>& args) {
  if (args.empty()) {
    gui::runGUIInstaller();  // never returns
    return 0;
  }

  CLI::App app{"", "vorn-setup"};
  // Lets a command pass options it does not know up to the root, so install --silent works as well
  // as --silent install. Subcommands inherit this setting when they are created, so it must come
  // before the first add_subcommand.
  app.fallthrough();
  bool silent = false, allowDowngrade = false, repair = false;
  std::string bakfile, nodename, saname, sapass, saemail;
  app.add_flag("-S,--silent", silent,
               "No user interaction, assume 'yes' to all prompts (implies EULA acceptance in full).");
  app.add_flag("--allow-downgrade", allowDowngrade,
               "install an older Vorn! than the one currently installed (only for deliberate rollbacks)");

  auto* guiCmd = app.add_subcommand("gui");
  auto* install = app.add_subcommand("install");
  install->add_flag("-R,--repair", repair,
                    "Performs a repair installation: replaces the installed program files with this setup's, whatever "
                    "version is installed (no downgrade check), restarts the service and renews its firewall rule and "
                    "uninstaller; the configuration and data are kept as they are");
  install->add_option("--bakfile", bakfile, "Initialize from this existing backup file");
  install->add_option("--nodename", nodename, "Name of this node (all lowercase, no spaces, no special chars)");
  install->add_option("--saname", saname, "Username of the first SuperAdmin account");
  install->add_option("--sapass", sapass, "Password of the first SuperAdmin account");
  install->add_option("--saemail", saemail, "Email of the first SuperAdmin account");
  auto* uninstall = app.add_subcommand("uninstall");
  auto* uninstallGui = app.add_subcommand("uninstallgui");
  // A help request is answered before parsing starts. The registration still puts the command in
  // the listing and lets the check for a second command word recognise it.
  auto* help = app.add_subcommand("help", "Help about any command");
  help->allow_extras();
  auto* completion = app.add_subcommand("completion", "Generate the autocompletion script for the specified shell");
  std::string shell;
  completion->add_option("shell", shell);
  // Words these commands cannot place may stay in their remaining() list instead of raising an
  // error at once; the check after parsing looks there for a second command word.
  for (auto* c : {guiCmd, install, uninstall, uninstallGui}) c->allow_extras();

  std::map<const CLI::App*, HelpTexts> texts = {
      {&app,
       {"Quorvelle Vorn! GUI Installer",
        "vorn-setup is a graphical installer for Quorvelle Vorn!\n\nSimply run this application to start the "
        "installation process, or use:\n  vorn-setup uninstallgui  - to uninstall Quorvelle Vorn!\n\nFor "
        "command-line usage, use the CLI version of this installer."}},
      {guiCmd,
       {"Launch the GUI installer", "Launch the graphical user interface version of the Quorvelle Vorn! installer."}},
      {install,
       {"Installs Quorvelle Vorn!",
        "This command will install Quorvelle Vorn! on the target system,\nautomatically detecting and executing the "
        "appropriate installation\nsteps based on the current state of the system.\nIt can perform a new "
        "installation, an update/repair, or an upgrade\nfrom a previous version."}},
      {uninstall,
       {"Uninstalls and removes Quorvelle Vorn!",
        "This command will completely uninstall Quorvelle Vorn!,\nremoving the service, stopping any running "
        "processes, and cleaning up \nall Quorvelle Vorn! executable files and configuration files."}},
      {uninstallGui,
       {"Launch the GUI uninstaller",
        "Launch the graphical user interface version of the Quorvelle Vorn! uninstaller."}},
  };
  auto fmt = std::make_shared<setupFormatter>(texts);
  app.formatter(fmt);
  // The subcommands already exist, so they no longer pick up the root's formatter by themselves.
  // The empty filter returns all registered commands, while get_subcommands() without it returns
  // only the parsed ones.
  for (auto* c : app.get_subcommands({})) c->formatter(fmt);

  // help prints the help of the command named after it (the root's otherwise) and nothing else:
  // the words after it are never parsed, so no flag sets anything and no command runs. The
  // command word is the first word that is not a flag (no flag before it takes a value).
  auto firstWord =
      std::find_if(args.begin(), args.end(), [](const std::string& a) { return a.empty() || a[0] != '-'; });
  if (firstWord != args.end() && *firstWord == "help") {
    // The root stays the target when the topic is absent or unknown: help install foo prints the
    // page of install, help foo that of the root.
    const CLI::App* target = &app;
    auto topic = std::find_if(firstWord + 1, args.end(), [](const std::string& a) { return a.empty() || a[0] != '-'; });
    if (topic != args.end())
      for (auto* c : app.get_subcommands({}))
        if (c->get_name() == *topic) target = c;
    std::cout << target->help();
    return 0;
  }

  // CLI11 takes words from the back of the vector, so they go in reversed: install --silent is
  // passed as --silent, install.
  std::vector<std::string> rev(args.rbegin(), args.rend());
  try {
    app.parse(rev);
  } catch (const CLI::CallForHelp&) {
    // The last command parsed before the help flag wins, so install --help prints the page of
    // install. This handler and the next must stand before the one for ParseError, their base
    // class.
    const CLI::App* target = &app;
    for (auto* c : app.get_subcommands()) target = c;
    std::cout << target->help();
    return 0;
  } catch (const CLI::ExtrasError&) {
    std::cerr << "Error: " << notExpected(app.remaining(true)) << "\n" << app.help();
    return 1;
  } catch (const CLI::ParseError& e) {
    std::cerr << "Error: " << e.what() << "\n" << app.help();
    return 1;
  }
  // One command word: a second one is refused as an unknown word is, whichever came first.
  {
    // The first parsed command is the one to run; later ones, and leftovers of the first that name
    // a command, are refused. For install uninstall the message names uninstall. Without this
    // check the fixed order of tests at the end would decide, and uninstall install could start an
    // installation.
    std::vector<std::string> extraWords;
    const auto chosen = app.get_subcommands();
    for (size_t i = 1; i < chosen.size(); ++i) extraWords.push_back(chosen[i]->get_name());
    if (!chosen.empty())
      for (const auto& w : chosen.front()->remaining())
        for (auto* c : app.get_subcommands({}))
          if (c->get_name() == w) extraWords.push_back(w);
    if (!extraWords.empty()) {
      std::cerr << "Error: " << notExpected(extraWords) << "\n" << app.help();
      return 1;
    }
  }

  // Stored for whichever command was chosen. Options that were not given arrive as false or as an
  // empty string.
  installer::SetBool("silent", silent);
  installer::SetBool("allow-downgrade", allowDowngrade);
  installer::SetBool("repair", repair);
  installer::SetString("bakfile", bakfile);
  installer::SetString("nodename", nodename);
  installer::SetString("saname", saname);
  installer::SetString("sapass", sapass);
  installer::SetString("saemail", saemail);

  if (install->parsed()) {
    installer::DoInstall();
  } else if (uninstall->parsed()) {
    installer::DoUninstall();
  } else if (uninstallGui->parsed()) {
    gui::runGUIUninstaller();
  } else if (completion->parsed()) {
    // A missing shell name leaves the string empty and is refused in the same way as an unknown
    // one.
    if (shell != "bash") {
      std::cerr << "Error: unsupported shell \"" << shell << "\" (bash is supported)\n";
      return 1;
    }
    std::cout << kCompletionBash;
  } else {
    gui::runGUIInstaller();  // the root command and gui
  }
  return 0;
}

}  // namespace vorn::setupcmd
