// completion.cpp — "vornd completion bash|zsh|fish": a shell script that completes the command
// tree and each command's flags, made from the tree itself so it never falls behind it.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "vornd/cmd/tree.h"

namespace vorn::cmd {

namespace {

// node is one visible command: its path of words below the root, its subcommands and flags.
struct node {
  std::string path;  // "update check"; empty for the root
  std::string name, help;
  std::vector<std::string> children;
  std::vector<std::string> flags;  // every spelling: "--base-url", "-h"
};

std::vector<CLI::App*> visibleSubs(CLI::App* app) {
  std::vector<CLI::App*> out;
  for (CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; }))
    if (!sub->get_group().empty()) out.push_back(sub);
  return out;
}

void walk(CLI::App* app, const std::string& path, std::vector<node>& out, std::set<std::string>& valued) {
  node n;
  n.path = path;
  n.name = app->get_name();
  n.help = app->get_description();
  for (CLI::App* sub : visibleSubs(app)) n.children.push_back(sub->get_name());
  for (const CLI::Option* o : app->get_options()) {
    if (o->get_positional()) continue;
    std::vector<std::string> names;
    for (const auto& l : o->get_lnames()) names.push_back("--" + l);
    for (const auto& s : o->get_snames()) names.push_back("-" + s);
    for (const auto& nm : names) {
      n.flags.push_back(nm);
      if (o->get_type_size() != 0) valued.insert(nm);
    }
  }
  out.push_back(n);
  for (CLI::App* sub : visibleSubs(app))
    walk(sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), out, valued);
}

// parentPath: the path without its last word.
std::string parentPath(const std::string& path) {
  const size_t sp = path.rfind(' ');
  return sp == std::string::npos ? std::string() : path.substr(0, sp);
}

std::string join(const std::vector<std::string>& v, const char* sep = " ") {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : sep) + x;
  return s;
}

// singleQuoted: text inside single quotes for a shell.
std::string singleQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string bashBody(const std::vector<node>& tree, const std::set<std::string>& valued) {
  std::string s =
      "_vornd() {\n"
      "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\" path=\"\" words=\"\" i w\n"
      "  local valued=\" " +
      join(std::vector<std::string>(valued.begin(), valued.end())) +
      " \"\n"
      "  # A flag that takes a value takes the next word too.\n"
      "  if [[ $COMP_CWORD -gt 1 && \"$valued\" == *\" $prev \"* ]]; then COMPREPLY=(); return 0; fi\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    w=\"${COMP_WORDS[i]}\"\n"
      "    if [[ $w == -* ]]; then\n"
      "      [[ \"$valued\" == *\" $w \"* ]] && ((i++))\n"
      "      continue\n"
      "    fi\n"
      "    path=\"${path:+$path }$w\"\n"
      "  done\n"
      "  case \"$path\" in\n";
  for (const auto& n : tree) {
    std::vector<std::string> words = n.children;
    words.insert(words.end(), n.flags.begin(), n.flags.end());
    s += "    " + singleQuoted(n.path) + ") words=" + singleQuoted(join(words)) + " ;;\n";
  }
  s += "  esac\n"
       "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
       "}\n"
       "complete -F _vornd vornd\n";
  return s;
}

std::string fishScript(const std::vector<node>& tree, const std::set<std::string>& valued) {
  std::string s = "# fish completion for vornd\ncomplete -c vornd -f\n";
  for (const auto& n : tree) {
    // The condition that the words typed so far lead to this command.
    std::string at;
    if (n.path.empty()) {
      at = "__fish_use_subcommand";
    } else {
      at = "__fish_seen_subcommand_from " + n.name;
      if (!n.children.empty()) at += "; and not __fish_seen_subcommand_from " + join(n.children);
    }
    for (const auto& child : tree) {
      if (child.path.empty() || parentPath(child.path) != n.path) continue;
      s += "complete -c vornd -n " + singleQuoted(at) + " -a " + child.name + " -d " + singleQuoted(child.help) + "\n";
    }
    const std::string flagsAt = n.path.empty() ? "__fish_use_subcommand" : "__fish_seen_subcommand_from " + n.name;
    for (const auto& f : n.flags) {
      const bool isLong = f.rfind("--", 0) == 0;
      s += "complete -c vornd -n " + singleQuoted(flagsAt) + (isLong ? " -l " + f.substr(2) : " -s " + f.substr(1)) +
           (valued.count(f) != 0 ? " -r" : "") + "\n";
    }
  }
  return s;
}

}  // namespace

void addCompletionCommand(Tree& t) {
  CLI::App* c = t.add(t.root(), "completion", "Generates the completion script for bash, zsh or fish",
                      "Generates the completion script of vornd for the named shell (bash, zsh or fish).\n"
                      "Load it in the current shell with, for bash: source <(vornd completion bash)");
  static std::string shell;
  c->add_option("shell", shell, "bash, zsh or fish");
  t.onRunE(c, [&t]() -> Error {
    std::vector<node> tree;
    std::set<std::string> valued;
    walk(&t.root(), "", tree, valued);
    std::string script;
    if (shell == "bash") {
      script = "# bash completion for vornd\n" + bashBody(tree, valued);
    } else if (shell == "zsh") {
      script =
          "#compdef vornd\n# zsh completion for vornd, through zsh's bash completion layer\n"
          "autoload -U +X bashcompinit && bashcompinit\n" +
          bashBody(tree, valued);
    } else if (shell == "fish") {
      script = fishScript(tree, valued);
    } else {
      return Errorf("unsupported shell %q (bash, zsh and fish are supported)", shell);
    }
    std::fputs(script.c_str(), stdout);
    return {};
  });
}

}  // namespace vorn::cmd
