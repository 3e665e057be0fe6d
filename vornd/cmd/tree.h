// tree.h — the command tree of vornd: every command, flag and help text, the program's exit codes
// and the parser's errors.
//
// A command is a CLI11 app with an action. An action either ends the run with an exit code
// (onRun: the command prints its own messages) or returns an error (onRunE: the tree prints
// "Error: <message>" on standard error and ends with 1). Commands take no positional arguments:
// words after a leaf are ignored. A flag a command does not define, a flag without its value and
// a word after vornd that names no command are parser errors: "Error: ..." on standard error, the
// usage or a hint, exit code 1. Help goes to standard output with exit code 0.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace vorn::cmd {

class Tree {
 public:
  Tree();
  ~Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  [[nodiscard]] CLI::App& root() { return *root_; }
  // add makes a command under parent with its one-line help and optional long help; it accepts
  // the persistent --config flag like every command.
  CLI::App* add(CLI::App& parent, const std::string& name, const std::string& shortHelp,
                const std::string& longHelp = "");
  void onRun(CLI::App* cmd, std::function<int()> action);
  void onRunE(CLI::App* cmd, std::function<Error()> action);
  // completeWith names the values an option (a flag with a value, or a positional) takes, for the
  // completion scripts; an option without such a list completes file names.
  void completeWith(const CLI::Option* opt, std::vector<std::string> values) { values_[opt] = std::move(values); }
  [[nodiscard]] const std::vector<std::string>* valuesOf(const CLI::Option* opt) const {
    auto it = values_.find(opt);
    return it == values_.end() ? nullptr : &it->second;
  }
  // run parses argv and runs the chosen command: the exit code (0 or 1).
  [[nodiscard]] int run(int argc, const char* const* argv);

 private:
  std::unique_ptr<CLI::App> root_;
  std::map<const CLI::App*, std::function<int()>> run_;
  std::map<const CLI::App*, std::function<Error()>> runE_;
  std::map<const CLI::App*, std::string> longHelp_;
  std::map<const CLI::App*, std::unique_ptr<std::string>> config_;
  std::map<const CLI::Option*, std::vector<std::string>> values_;
  class helpFormatter;
};

// Execute builds the whole tree and runs it on the process arguments: the exit code.
[[nodiscard]] int Execute(int argc, const char* const* argv);

// The command groups, each adding its commands to the tree (small commands in tree.cpp, the
// service commands in svc.cpp, the self-update commands in update_commands.cpp).
void addInfoCommand(Tree& t);
// addCompletionCommand adds "completion", whose script covers every command added before it runs.
void addCompletionCommand(Tree& t);
void addSvcCommands(Tree& t);
// addUpdateCommands fills `update` (its subcommands) and the hidden `apply-update`.
void addUpdateCommands(Tree& t, CLI::App& update, CLI::App& applyUpdate);

}  // namespace vorn::cmd
