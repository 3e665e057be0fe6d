// info.cpp — "vornd info": the product banner, or its compact two lines.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <thread>

#include "vornd/cmd/console.h"
#include "vornd/cmd/tree.h"
#include "vornd/shared/build_info.h"
#include "vornd/shared/target.h"

namespace vorn::cmd {

namespace {

// Raw string literals keep the backslashes of the drawing as they are. A row can hold a lone
// closing parenthesis, but one directly followed by a double quote would end the literal early.
// printBanner paints each row separately and adds the line break itself.
constexpr const char* kLogo[5] = {
    R"(   ____                             ____        _    __                   __)",
    R"(  / __ \__  ______  ______   _____  / / /__     | |  / /___  _________   / /)",
    R"( / / / / / / / __ \/ ___/ | / / _ \/ / / _ \    | | / / __ \/ ___/ __ \ / / )",
    R"(/ /_/ / /_/ / /_/ / /   | |/ /  __/ / /  __/    | |/ / /_/ / /  / / / //_/  )",
    R"(\___\_\__,_/\____/_/    |___/\___/_/_/\___/     |___/\____/_/  /_/ /_/(_)   )",
};

// __VERSION__ is a string literal supplied by the compiler and joined to its neighbours while
// compiling, so this names the compiler of the build, not anything found on the running machine.
constexpr const char* kRuntime = "GCC " __VERSION__ ", C++20";
constexpr const char* kWebsite = "https://www.quorvelle.com";
constexpr const char* kContact = "sales@quorvelle.com";

// The line glyph takes several bytes in UTF-8, so it is appended as a string 65 times; the fill
// constructor of std::string repeats a single char and could not do this.
std::string rule() {
  std::string r;
  for (int i = 0; i < 65; ++i) r += "─";
  return paint(r, LightGrey) + "\n";
}

std::string header(const char* name) { return "  " + paint(name, Orange) + "\n"; }

// hardware_concurrency may return 0 when the count can't be determined; that case is reported as
// 1.
unsigned cpus() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Gathers the whole screen in one string and writes it with a single fputs, so the clearing
// sequence and the text reach stdout together and in order. On a terminal, ESC[H moves the cursor
// home and ESC[2J erases the display.
void printBanner() {
  const std::string version(shared::Version);
  // Clearing is for a terminal; a pipe or a file gets the banner alone.
  std::string out = ::isatty(STDOUT_FILENO) ? "\033[H\033[2J\n" : "\n";
  for (const char* line : kLogo) out += paint(line, Orange) + "\n";
  out += "\n";
  out += paint("QUORVELLE", Amber) + paint(" • ", LightGrey) + paint("VORN!", LightBlue) + paint(" • ", LightGrey) +
         paint("FILE-SYSTEM NODE FOR BRENMOOR", SecondGreen) + "\n\n";
  out += rule() + "\n";
  out += header("PRODUCT");
  out += labelLine("Name", "Quorvelle Vorn! Daemon", Blue);
  out += labelLine("Version", version, Green);
  out += "\n" + header("SYSTEM");
  out += labelLine("Runtime", kRuntime, Blue);
  out += labelLine("Platform", shared::PlatformName, Blue);
  out += labelLine("Architecture", shared::TargetArch, Grey);
  out += labelLine("CPUs", std::to_string(cpus()) + " cores", Grey);
  out += "\n" + header("ABOUT");
  out += labelLine("Website", kWebsite, Blue);
  out += labelLine("Contact", kContact, Blue);
  out += "\n" + rule() + "\n";
  out += paint("  Copyright © 2026 Quorvelle. All rights reserved.", Grey) + "\n";
  out += paint("  Use is subject to the Quorvelle Vorn end-user agreement.", Grey) + "\n";
  std::fputs(out.c_str(), stdout);
}

// Shares its constants and cpus() with printBanner, but sends no clearing sequence of its own, so
// earlier terminal output stays visible.
void printCompact() {
  std::string out = "\n";
  out += paint("Quorvelle Vorn! Daemon", Orange) + paint(" • ", LightGrey) +
         paint("v" + std::string(shared::Version), Green) + paint(" • ", LightGrey) +
         paint(shared::PlatformName, LightBlue) + "\n";
  out += paint("Runtime: ", Grey) + paint(kRuntime, SecondGreen) + paint(" • Architecture: ", Grey) +
         paint(shared::TargetArch, LightBlue) + paint(" • CPUs: ", Grey) + paint(std::to_string(cpus()), Grey) + "\n";
  out += paint("Copyright © 2026 Quorvelle. All rights reserved.", Grey) + "\n";
  std::fputs(out.c_str(), stdout);
}

}  // namespace

void addInfoCommand(Tree& t) {
  CLI::App* info = t.add(t.root(), "info", "Shows information about this program",
                         "Shows information about this program: the product, its version, the runtime it was\n"
                         "built with, the platform and architecture, the number of processors and how to\n"
                         "reach Quorvelle.");
  // Static because add_flag keeps a reference to the variable and writes it during parsing, after
  // this function has returned. The handler below can also read it without a capture; an ordinary
  // local would be gone by then.
  static bool compact = false;
  info->add_flag("--compact", compact, "Display compact version without clearing screen");
  t.onRun(info, [] {
    if (compact)
      printCompact();
    else
      printBanner();
    return 0;
  });
}

}  // namespace vorn::cmd
