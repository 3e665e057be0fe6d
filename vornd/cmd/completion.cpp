// completion.cpp — "vornd completion bash|zsh|fish": a shell script that completes the command
// tree, each command's flags, the values of flags with a list of choices and otherwise file
// names, made from the tree itself so it never falls behind it.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "vornd/cmd/tree.h"

namespace vorn::cmd {

namespace {

// commandNode is one visible command: its path of words below the root, its subcommands and flags.
struct commandNode {
  std::string path;  // "update check"; empty for the root
  std::string name, help;
  std::vector<std::string> children;
  std::vector<std::string> flags;                          // every spelling: "--base-url", "-h"
  std::map<std::string, std::vector<std::string>> valued;  // the flags that take a value, with its choices
  std::vector<std::string> argValues;                      // the choices of its first argument
};

std::vector<CLI::App*> visibleSubs(CLI::App* app) {
  std::vector<CLI::App*> out;
  for (CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; }))
    if (!sub->get_group().empty()) out.push_back(sub);
  return out;
}

void walk(const Tree& t, CLI::App* app, const std::string& path, std::vector<commandNode>& out) {
  commandNode n;
  n.path = path;
  n.name = app->get_name();
  n.help = app->get_description();
  for (CLI::App* sub : visibleSubs(app)) n.children.push_back(sub->get_name());
  bool firstArg = true;
  for (const CLI::Option* o : app->get_options()) {
    const std::vector<std::string>* values = t.valuesOf(o);
    if (o->get_positional()) {
      if (firstArg && values) n.argValues = *values;
      firstArg = false;
      continue;
    }
    std::vector<std::string> names;
    for (const auto& l : o->get_lnames()) names.push_back("--" + l);
    for (const auto& s : o->get_snames()) names.push_back("-" + s);
    for (const auto& nm : names) {
      n.flags.push_back(nm);
      // A switch takes no value: the word after it is the next word of the command line.
      if (o->get_expected_min() > 0) n.valued[nm] = values ? *values : std::vector<std::string>{};
    }
  }
  out.push_back(n);
  for (CLI::App* sub : visibleSubs(app))
    walk(t, sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), out);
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

// bashBody: the completion function. It follows the words typed before the cursor down the tree
// (skipping each flag and the value of one that takes a value), then offers the values of the flag
// before the cursor, or the subcommands, the choices of the first argument or, after a dash, the
// flags. Where it offers nothing, the shell completes file names ("-o default"): the values of
// flags such as --in and --out.
std::string bashBody(const std::vector<commandNode>& tree) {
  std::string at, valued, values;
  for (const auto& n : tree) {
    at += "    " + singleQuoted(n.path) + ") subs=" + singleQuoted(join(n.children)) +
          " flags=" + singleQuoted(join(n.flags)) + " ;;\n";
    for (const auto& [flag, choices] : n.valued) {
      valued += "    " + singleQuoted(n.path + "|" + flag) + ") return 0 ;;\n";
      if (!choices.empty())
        values += "    " + singleQuoted(n.path + "|" + flag) + ") values=" + singleQuoted(join(choices)) + " ;;\n";
    }
    if (!n.argValues.empty())
      values += "    " + singleQuoted(n.path + "|") + ") values=" + singleQuoted(join(n.argValues)) + " ;;\n";
  }
  return "_vornd_at() {\n"
         "  case \"$1\" in\n" +
         at +
         "    *) subs='' flags='' ;;\n"
         "  esac\n"
         "}\n"
         "_vornd_valued() {\n"
         "  case \"$1|$2\" in\n" +
         valued +
         "  esac\n"
         "  return 1\n"
         "}\n"
         "_vornd_values() {\n"
         "  case \"$1|$2\" in\n" +
         values +
         "    *) return 1 ;;\n"
         "  esac\n"
         "}\n"
         "_vornd() {\n"
         "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\" path=\"\" subs flags values\n"
         "  local words=\"\" args=0 i w\n"
         "  # \"--flag=value\" comes as the words \"--flag\", \"=\" and \"value\".\n"
         "  if [[ $cur == \"=\" ]]; then\n"
         "    cur=\"\"\n"
         "  elif [[ $prev == \"=\" && $COMP_CWORD -gt 2 ]]; then\n"
         "    prev=\"${COMP_WORDS[COMP_CWORD-2]}\"\n"
         "  fi\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    w=\"${COMP_WORDS[i]}\"\n"
         "    if [[ $w == -* ]]; then\n"
         "      if [[ \"${COMP_WORDS[i+1]}\" == \"=\" ]]; then\n"
         "        ((i += 2))\n"
         "      elif _vornd_valued \"$path\" \"$w\"; then\n"
         "        ((i++))\n"
         "      fi\n"
         "      continue\n"
         "    fi\n"
         "    _vornd_at \"$path\"\n"
         "    if ((args == 0)) && [[ \" $subs \" == *\" $w \"* ]]; then\n"
         "      path=\"${path:+$path }$w\"\n"
         "    else\n"
         "      ((args++))\n"
         "    fi\n"
         "  done\n"
         "  if [[ $prev == -* ]] && _vornd_valued \"$path\" \"$prev\"; then\n"
         "    COMPREPLY=()\n"
         "    if _vornd_values \"$path\" \"$prev\"; then COMPREPLY=($(compgen -W \"$values\" -- \"$cur\")); fi\n"
         "    return 0\n"
         "  fi\n"
         "  _vornd_at \"$path\"\n"
         "  if [[ $cur == -* ]]; then\n"
         "    words=\"$flags\"\n"
         "  elif ((args == 0)); then\n"
         "    words=\"$subs\"\n"
         "    if _vornd_values \"$path\" \"\"; then words=\"$words $values\"; fi\n"
         "  fi\n"
         "  COMPREPLY=($(compgen -W \"$words\" -- \"$cur\"))\n"
         "}\n"
         "complete -o default -F _vornd vornd\n";
}

std::string fishScript(const std::vector<commandNode>& tree) {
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
    if (!n.argValues.empty())
      s += "complete -c vornd -n " + singleQuoted(at) + " -a " + singleQuoted(join(n.argValues)) + "\n";
    const std::string flagsAt = n.path.empty() ? "__fish_use_subcommand" : "__fish_seen_subcommand_from " + n.name;
    for (const auto& f : n.flags) {
      const bool isLong = f.rfind("--", 0) == 0;
      s += "complete -c vornd -n " + singleQuoted(flagsAt) + (isLong ? " -l " + f.substr(2) : " -s " + f.substr(1));
      // A value from a list of choices, or else a file name.
      if (auto v = n.valued.find(f); v != n.valued.end())
        s += v->second.empty() ? " -r -F" : " -r -f -a " + singleQuoted(join(v->second));
      s += "\n";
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
  t.completeWith(c->add_option("shell", shell, "bash, zsh or fish"), {"bash", "zsh", "fish"});
  t.onRunE(c, [&t]() -> Error {
    std::vector<commandNode> tree;
    walk(t, &t.root(), "", tree);
    std::string script;
    if (shell == "bash") {
      script = "# bash completion for vornd\n" + bashBody(tree);
    } else if (shell == "zsh") {
      script =
          "#compdef vornd\n# zsh completion for vornd, through zsh's bash completion layer\n"
          "autoload -U +X bashcompinit && bashcompinit\n" +
          bashBody(tree);
    } else if (shell == "fish") {
      script = fishScript(tree);
    } else {
      return Errorf("unsupported shell %q (bash, zsh and fish are supported)", shell);
    }
    std::fputs(script.c_str(), stdout);
    return {};
  });
}

}  // namespace vorn::cmd
