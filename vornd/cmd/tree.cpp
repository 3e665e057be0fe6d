// tree.cpp — the tree's machinery (parsing, help, error mapping) and its small commands: the
// root, version, serve, and the slots of update and apply-update.
#include "vornd/cmd/tree.h"

#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "vornd/cfg/config_folder.h"
#include "vornd/cfg/open.h"
#include "vornd/cmd/export_import.h"
#include "vornd/service/control.h"
#include "vornd/service/host.h"
#include "vornd/shared/build_info.h"
#include "vornd/shared/target.h"

namespace vorn::cmd {

// helpFormatter prints a command's long help, where it has one, in place of its one-line help.
class Tree::helpFormatter final : public CLI::Formatter {
 public:
  explicit helpFormatter(const Tree& t) : tree_(t) {}
  std::string make_description(const CLI::App* app) const override {
    auto it = tree_.longHelp_.find(app);
    if (it == tree_.longHelp_.end()) return CLI::Formatter::make_description(app);
    return it->second + "\n";
  }

 private:
  const Tree& tree_;
};

namespace {

// deepest: the last command chosen on the way down from the root.
CLI::App* deepest(CLI::App* app) {
  for (;;) {
    auto subs = app->get_subcommands();
    if (subs.empty()) return app;
    app = subs.front();
  }
}

// usage: the help of a command with its full command path.
std::string usage(const CLI::App* app) {
  std::string prev;
  for (const CLI::App* p = app->get_parent(); p; p = p->get_parent())
    prev = prev.empty() ? p->get_name() : p->get_name() + " " + prev;
  // Through the formatter: the app's own help shows that of a chosen subcommand instead (the
  // root's, while "help" runs).
  const std::string name = prev.empty() ? app->get_name() : prev + " " + app->get_name();
  return app->get_formatter()->make_help(app, name, CLI::AppFormatMode::Normal);
}

int parserError(const std::string& msg, const std::string& tail) {
  std::fprintf(stderr, "Error: %s\n%s", msg.c_str(), tail.c_str());
  std::fflush(stderr);
  return 1;
}

// path: the command path of app ("vornd svc").
std::string path(const CLI::App* app) {
  std::string p = app->get_name();
  for (const CLI::App* q = app->get_parent(); q; q = q->get_parent()) p = q->get_name() + " " + p;
  return p;
}

// helpHint: the one line that follows a parser error, pointing at the command's help.
std::string helpHint(const CLI::App* app) { return "Run '" + path(app) + " --help' for usage.\n"; }

// distance: the edit distance of two words (insert, delete, substitute: one each).
size_t distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// suggestion: "; did you mean \"x\"?" naming a candidate that word begins (two letters at least),
// else the one nearest to it (at most two edits); nothing when none is near.
std::string suggestion(const std::string& word, const std::vector<std::string>& candidates) {
  std::string best;
  if (word.size() >= 2)
    for (const auto& c : candidates)
      if (c.rfind(word, 0) == 0) {
        best = c;
        break;
      }
  size_t bestD = 3;
  if (best.empty())
    for (const auto& c : candidates)
      if (size_t d = distance(word, c); d < bestD) best = c, bestD = d;
  return best.empty() ? "" : "; did you mean \"" + best + "\"?";
}

// commandNames: the subcommands of app that the help lists.
std::vector<std::string> commandNames(const CLI::App* app) {
  std::vector<std::string> out;
  for (const CLI::App* sub : app->get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); }))
    out.push_back(sub->get_name());
  return out;
}

// longFlags: the long flags of app, each with its dashes.
std::vector<std::string> longFlags(const CLI::App* app) {
  std::vector<std::string> out;
  for (const CLI::Option* o : app->get_options())
    for (const auto& l : o->get_lnames()) out.push_back("--" + l);
  return out;
}

// unknownFlag: a long flag gets the nearest long flag as a suggestion (a one-letter flag is too
// short to guess from).
int unknownFlag(const CLI::App* app, const std::string& flag) {
  std::string name = flag.substr(0, flag.find('='));
  const std::string hint = name.rfind("--", 0) == 0 ? suggestion(name, longFlags(app)) : "";
  return parserError("unknown flag: " + name + hint, helpHint(app));
}

int unknownCommand(const CLI::App* app, const std::string& word) {
  return parserError("unknown command \"" + word + "\" for \"" + path(app) + "\"" + suggestion(word, commandNames(app)),
                     helpHint(app));
}

}  // namespace

Tree::Tree() : root_(std::make_unique<CLI::App>("Vorn file-system daemon", "vornd")) {
  root_->formatter(std::make_shared<helpFormatter>(*this));
  root_->require_subcommand(0, 1);
  longHelp_[root_.get()] =
      "The Vorn daemon lets a remote file system be mounted on the local machine.\n"
      "It supports several storage types, such as S3, Azure and GCP, and local folders.\n"
      "It connects outbound to the Brenmoor server in the DMZ, so that no inbound\n"
      "firewall port must be opened.";
  config_[root_.get()] = std::make_unique<std::string>();
  root_->add_option("--config", *config_[root_.get()], "config file (default is $HOME/.vornd.yaml)");
  static bool toggle = false;
  root_->add_flag("-t,--toggle", toggle, "Help message for toggle");
}

Tree::~Tree() = default;

CLI::App* Tree::add(CLI::App& parent, const std::string& name, const std::string& shortHelp,
                    const std::string& longHelp) {
  CLI::App* c = parent.add_subcommand(name, shortHelp);
  c->allow_extras();
  c->require_subcommand(0, 1);
  if (!longHelp.empty()) longHelp_[c] = longHelp;
  // The persistent --config flag: accepted on every command, read by none.
  config_[c] = std::make_unique<std::string>();
  c->add_option("--config", *config_[c], "config file (default is $HOME/.vornd.yaml)");
  return c;
}

void Tree::onRun(CLI::App* cmd, std::function<int()> action) { run_[cmd] = std::move(action); }
void Tree::onRunE(CLI::App* cmd, std::function<Error()> action) { runE_[cmd] = std::move(action); }

int Tree::run(int argc, const char* const* argv) {
  try {
    root_->parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::printf("%s", root_->help().c_str());
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::printf("%s", root_->help("", CLI::AppFormatMode::All).c_str());
    return 0;
  } catch (const CLI::ExtrasError&) {
    // Only the root refuses extra words: a word that names no command, or a flag it lacks.
    auto extras = root_->remaining();
    const std::string word = extras.empty() ? "" : extras.front();
    if (!word.empty() && word[0] == '-') return unknownFlag(root_.get(), word);
    return unknownCommand(root_.get(), word);
  } catch (const CLI::ParseError& e) {
    // One line and the way to the help: the whole usage text buries the message.
    return parserError(e.what(), helpHint(deepest(root_.get())));
  }
  CLI::App* chosen = deepest(root_.get());
  // Extra words after a leaf are ignored; an extra flag is one the command does not define.
  const auto extras = chosen->remaining();
  for (const auto& w : extras)
    if (w.size() > 1 && w[0] == '-') return unknownFlag(chosen, w);
  // A command with subcommands given a word that names none of them: a mistyped "svc stpo" must
  // fail, not run the group's own action as though nothing were asked.
  if (!extras.empty() && !chosen->get_subcommands([](const CLI::App*) { return true; }).empty())
    return unknownCommand(chosen, extras.front());
  if (auto it = runE_.find(chosen); it != runE_.end()) {
    if (Error err = it->second()) {
      std::fflush(stdout);
      return parserError(err.Message(), "");
    }
    return 0;
  }
  if (auto it = run_.find(chosen); it != run_.end()) return it->second();
  // A command without an action of its own (the root, update) prints its help.
  std::printf("%s", usage(chosen).c_str());
  return 0;
}

namespace {

void addVersionCommand(Tree& t) {
  CLI::App* v = t.add(t.root(), "version", "Prints the version of this binary (plain semver, for programs)");
  static bool asJSON = false;
  v->add_flag("--json", asJSON, "print version, build time, os and arch as one JSON object");
  t.onRun(v, [] {
    if (!asJSON) {
      std::printf("%.*s\n", static_cast<int>(shared::Version.size()), shared::Version.data());
      return 0;
    }
    // std::map keeps the keys in sorted order.
    nlohmann::json j = std::map<std::string, std::string>{{"arch", shared::TargetArch},
                                                          {"build", std::string(shared::Build)},
                                                          {"os", shared::TargetOS},
                                                          {"version", std::string(shared::Version)}};
    std::printf("%s\n", j.dump().c_str());
    return 0;
  });
}

// raiseDescriptorLimit lifts the soft limit of open files to the hard one: every open file of a
// head, every table of the stores and every connection takes one, and the default soft limit
// (often 1,024) is far below what the system allows the node.
void raiseDescriptorLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);  // a refusal keeps the soft limit, which the node works under
}

void addServeCommand(Tree& t) {
  CLI::App* s = t.add(t.root(), "serve", "Runs the actual system service code",
                      "Runs the code that implements the system service.");
  t.onRun(s, [] {
    raiseDescriptorLimit();
    // The console run ends the process itself; what returns is a failure.
    return service::RunService() ? 1 : 0;
  });
}

// check-config: the offline check of the configuration the installer runs after an update. Both
// outcomes go to standard output, the only stream the installer reads.
void addCheckConfigCommand(Tree& t) {
  CLI::App* c = t.add(t.root(), "check-config", "Internal: opens the configuration read-only and closes it again");
  c->group("");  // hidden from the help, still helpable
  t.onRun(c, [] {
    const std::string folder = cfg::ConfigFolderPath();
    auto checked = cfg::CheckReadOnly(folder);
    if (!checked) {
      std::printf("configuration check failed: %s\n", checked.error().Message().c_str());
      return 1;
    }
    switch (*checked) {
      case cfg::ConfigCheck::Readable:
        std::printf("the configuration in %s opens and closes cleanly\n", folder.c_str());
        break;
      case cfg::ConfigCheck::HeldByNode:
        std::printf("the node is running and holds the configuration in %s: it opened it, so it was not opened again\n",
                    folder.c_str());
        break;
      case cfg::ConfigCheck::NotMadeYet:
        std::printf("the folder %s holds no configuration yet: the node makes one at its first start\n",
                    folder.c_str());
        break;
    }
    return 0;
  });
}

// help [command...]: the help of the named command, as --help shows it. The words up to the first
// flag name the command; one that names none is an unknown topic: an error, not the root's help.
void addHelpCommand(Tree& t) {
  CLI::App* h = t.add(t.root(), "help", "Help about any command");
  t.onRun(h, [h, &t] {
    CLI::App* at = &t.root();
    std::string topic;
    for (const auto& w : h->remaining()) {
      if (!w.empty() && w[0] == '-') break;
      topic += (topic.empty() ? "" : " ") + w;
      CLI::App* next = nullptr;
      for (CLI::App* sub : at->get_subcommands([](CLI::App*) { return true; }))
        if (sub->get_name() == w) next = sub;
      if (!next)
        return parserError("unknown help topic \"" + topic + "\" for \"vornd\"", "Run 'vornd --help' for usage.\n");
      at = next;
    }
    std::printf("%s", usage(at).c_str());
    return 0;
  });
}

}  // namespace

int Execute(int argc, const char* const* argv) {
  if (argc > 0) service::setProgramPath(argv[0]);
  Tree t;
  addHelpCommand(t);
  addInfoCommand(t);
  addVersionCommand(t);
  addServeCommand(t);
  addCheckConfigCommand(t);
  addSvcCommands(t);
  addExportImportCommands(t);
  CLI::App* update = t.add(t.root(), "update", "Self update: status, check, apply, cancel and rollback");
  CLI::App* apply = t.add(t.root(), "apply-update", "Internal: the detached update apply executor");
  apply->group("");  // hidden from the help, still helpable
  addUpdateCommands(t, *update, *apply);
  addCompletionCommand(t);
  return t.run(argc, argv);
}

}  // namespace vorn::cmd
