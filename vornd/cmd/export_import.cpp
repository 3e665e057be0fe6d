/*
 * Turns the flags of the two commands into an archive on disk or a restored configuration. Each
 * run checks its flags first, then takes the service path, which signs in and posts JSON, or the
 * offline path, which needs the service stopped and opens the configuration for maintenance. An
 * import has two rounds on either path: a preview printed as a plan and, once the operator agrees,
 * the application of the same archive with the same choices. Archives are held whole in memory,
 * and the reports of both rounds are printed by the same function.
 */
#include "vornd/cmd/export_import.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "platform/file_io.h"
#include "platform/sys_error.h"
#include "utilz/base64.h"
#include "utilz/json.h"
#include "vornd/cfg/archive.h"
#include "vornd/cfg/component.h"
#include "vornd/cfg/export.h"
#include "vornd/cfg/import.h"
#include "vornd/cfg/open.h"
#include "vornd/cfg/state.h"
#include "vornd/cmd/console.h"
#include "vornd/cmd/local_client.h"
#include "vornd/cmd/progress.h"
#include "vornd/cmd/prompts.h"
#include "vornd/cmd/tree.h"
#include "vornd/service/control.h"

namespace vorn::cmd {

namespace {

using json = nlohmann::json;

// These three carry no details of their own: the report or the message printed just before them
// tells the operator what was wrong.
inline const Error ErrCannotRestore = Error::Sentinel("this archive cannot be restored as requested");
inline const Error ErrImportRefused = Error::Sentinel("the import was refused");
inline const Error ErrImportDeclined = Error::Sentinel("the import was not confirmed: nothing was changed");

// The import modes: "replace" matches the archive exactly, "merge" only adds and updates.
const std::vector<std::string> kImportModes = {"replace", "merge"};
// The conflict policies of a merge.
const std::vector<std::string> kConflictPolicies = {std::string(cfg::ConflictOverwrite),
                                                    std::string(cfg::ConflictSkip)};
// The component names an export writes and an import restores.
std::vector<std::string> exportableComponents() { return cfg::Components().ExportableNames(); }

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// checkComponents refuses a component name the archive does not know: a misspelt one would
// otherwise select nothing, and an export or import of nothing reports success.
Error checkComponents(const std::vector<std::string>& names) {
  // The character goes through unsigned char because tolower is undefined for negative values,
  // which a plain char can hold for bytes above 127.
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  const auto known = exportableComponents();
  for (const auto& n : names) {
    // Only an exact match is accepted. The comparison without case below serves the suggestion
    // alone: "vfsconfigs" is still refused, with "vfsConfigs" offered instead.
    if (std::find(known.begin(), known.end(), n) != known.end()) continue;
    for (const auto& c : known)
      if (lower(c) == lower(n)) return Errorf("unknown component %q: did you mean %q?", n, c);
    return Errorf("unknown component %q: the components are %s", n, joined(known));
  }
  return {};
}

void out(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  // Flushing keeps the order right when standard output is buffered: the text is out before a
  // prompt waits for an answer or an error follows on standard error.
  std::fflush(stdout);
}

// closeOnExit closes the maintenance opening of the configuration on every way out.
struct closeOnExit {
  ~closeOnExit() {
    IgnoreError(cfg::CloseMaintenance(), "the command's outcome is reported already; the close only frees the store");
  }
};

Error openForMaintenance() {
  if (Error err = cfg::OpenForMaintenance()) return Errorf("could not open the configuration database: %w", err);
  return {};
}

// attachProgress shows the transfer of a request body (upload) or of its answer (download).
void attachProgress(localClient& c, progressBar& bar, bool upload) {
  // The callback holds a reference to bar, so the client must make no further request once the bar
  // is destroyed.
  c.onProgress = [&bar, upload](int64_t ulNow, int64_t ulTotal, int64_t dlNow, int64_t dlTotal) {
    // An upload is drawn only when its total is known. A download is drawn from its first byte,
    // whatever total is passed along with it.
    if (upload && ulTotal > 0)
      bar.update(ulNow, ulTotal);
    else if (!upload && dlNow > 0)
      bar.update(dlNow, dlTotal);
  };
}

Result<cfg::ImportReport> decodeReport(const json& j) {
  cfg::ImportReport r;
  if (Error err = utilz::DecodeJSON(j.dump(), r)) return Unexpected(err);
  return r;
}

std::string localTime(const cfg::StoredTime& t) {
  std::time_t secs = static_cast<std::time_t>(t.unixSeconds);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // The format gives 19 characters for a four-digit year, such as "2024-01-31 08:05:09", so 32
  // bytes leave room for the terminator.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void printNotices(const std::string& title, const std::optional<std::vector<cfg::ArchiveNotice>>& notices,
                  uint32_t colour) {
  // An absent list and an empty one are treated alike: not even the title is printed.
  if (!notices || notices->empty()) return;
  std::string s = "\n  " + paint(title, colour) + "\n";
  for (const auto& n : *notices) s += paint("    ", Grey) + paint("* ", colour) + n.Message + "\n";
  out(s);
}

// askToApply: false when the plan is all this run does: a dry run, or the operator declined, which
// sets *declined so the run ends in a failure a script can tell from an import.
bool askToApply(const importFlags& f, Error* declined) {
  // The dry run is looked at before --yes, so giving both still applies nothing. It leaves
  // *declined unset, which makes the run end in success, unlike a refusal at the prompt.
  if (f.dryRun) return false;
  if (!f.yes && !confirmYes("Apply these changes?")) {
    out("Nothing was changed.\n");
    *declined = ErrImportDeclined;
    return false;
  }
  return true;
}

}  // namespace

Error writeArchive(const std::string& path, const std::string& bytes) {
  if (Error err = platform::WriteFileAtomic(path, bytes, 0600)) return Errorf("could not write %s: %w", path, err);
  return {};
}

Error requireServiceStopped() {
  // Not knowing is an error of its own rather than a "no": the offline paths must not open the
  // databases on a guess.
  auto running = service::IsRunning();
  if (!running) return Errorf("could not determine whether the service is running: %w", running.error());
  if (*running)
    return Errorf(
        "the %s service is running: stop it first, or leave out --offline so this command goes through the running "
        "service",
        service::ServiceName);
  return {};
}

void printArchiveSummary(const std::string& verb, const std::string& fileName, const std::string& archive) {
  // The header can be read without the passphrase, so the summary works before it was asked for.
  // If the bytes cannot be split, one line with name and size replaces the summary.
  auto split = cfg::splitArchive(archive);
  if (!split) {
    out(Sprintf("%s %s (%d bytes)\n", verb, fileName, archive.size()));
    return;
  }
  const cfg::ArchiveHeader& h = split->header;
  std::string s = "\n" + paint(verb + " " + fileName, Green) + "\n";
  // The width of 13 already holds the blanks after the label, so no gap is added: "Created:" has 8
  // characters and gets 5 blanks, and the values line up.
  s += labelLine("Created", localTime(h.createdAt), Blue, 13, false);
  s += labelLine("Source", h.sourceHostname + " (" + h.sourceOs + ")", Blue, 13, false);
  s += labelLine("Version", h.productVersion, Grey, 13, false);
  s += labelLine("Size", Sprintf("%d bytes", archive.size()), Grey, 13, false);
  std::string contents;
  for (const auto& c : h.components) contents += (contents.empty() ? "" : ", ") + Sprintf("%s (%d)", c.name, c.count);
  s += labelLine("Contents", contents, Blue, 13, false);
  if (!h.note.empty()) s += labelLine("Note", h.note, Grey, 13, false);
  // The verb also selects this reminder. An import passes "Archive" and does not get it, so
  // rewording the verb in runExport would drop the reminder without a compile error.
  if (verb == "Wrote")
    s += "\n" + paint("  Keep the passphrase somewhere safe: without it this file cannot be read, by anyone.", Grey) +
         "\n";
  s += "\n";
  out(s);
}

void printImportReport(const cfg::ImportReport* r) {
  if (!r) return;
  // The same function prints the preview and the result; Applied alone decides which heading is
  // shown.
  std::string s = "\n" + (r->Applied ? paint("  Applied", Green) : paint("  Planned changes", Orange)) + "\n\n";
  for (const auto& c : r->Components) {
    if (!c.Selected) continue;
    std::string line = Sprintf("%d added", c.Added);
    // The name is padded to 18 columns: "remoteEndpoints:" has 16 characters and gets two blanks.
    // Added and replaced are shown even when zero, while the three counts after them appear only
    // when they are above zero.
    s += "  " + paint(fmt::format("{:<18}", c.Name + ":"), Grey) + paint(line, Green) + ", " +
         paint(Sprintf("%d replaced", c.Overwritten), Blue);
    if (c.Removed > 0) s += ", " + paint(Sprintf("%d removed", c.Removed), Orange);
    if (c.Skipped > 0) s += paint(Sprintf(", %d skipped", c.Skipped), Grey);
    if (c.Unchanged > 0) s += paint(Sprintf(", %d unchanged", c.Unchanged), Grey);
    s += "\n";
  }
  // This part must be written now because printNotices writes directly to standard output; held
  // back, it would appear after the warnings it should precede.
  out(s);
  printNotices("Warnings", r->Warnings, Amber);
  printNotices("Problems", r->Errors, Red);
  s.clear();
  // A report that names no safety snapshot has nothing to go back to, so the line is left out.
  if (!r->SafetySnapshotID.empty())
    s += "\n" + labelLine("Undo", "restore snapshot " + r->SafetySnapshotID, Blue, 13, false);
  s += "\n";
  out(s);
}

Result<std::string> exportThroughService(const exportFlags& f, const std::string& passphrase) {
  auto c = newLocalClient(f.url, f.insecure);
  if (Error err = c->signIn(f.user, "")) return Unexpected(err);
  json req{{"passphrase", passphrase}, {"note", f.note}};
  // Without named components the key is left out altogether, which leaves the choice to the
  // service instead of sending it an empty selection.
  if (!f.components.empty()) req["components"] = f.components;
  json reply;
  progressBar bar("Receiving", stderrIsTerminal());
  // Attached only after the sign-in, so that the bar follows the archive request and not the
  // exchange before it.
  attachProgress(*c, bar, false);
  Error err = c->post("/api/v1/backup/export", req, &reply);
  // Cleared before the error is looked at, so that neither the message nor the summary is written
  // onto the line of the bar.
  bar.clear();
  if (err) return Unexpected(err);
  // A reply that is no object, lacks the field or holds something other than a string becomes an
  // empty text. That ends in the same error as an archive of zero bytes, instead of an exception
  // from the JSON library.
  std::string text = reply.is_object() && reply.contains("contentBase64") && reply["contentBase64"].is_string()
                         ? reply["contentBase64"].get<std::string>()
                         : "";
  auto bytes = utilz::Base64Decode(text);
  if (!bytes || bytes->empty()) return Unexpected(Error::New("the service answered without an archive"));
  return *bytes;
}

Result<std::string> exportOffline(const exportFlags& f, const std::string& passphrase) {
  // The service is asked about before the opening, which gives the operator an answer naming
  // --offline. A node running in a console is not the service and is caught by the opening itself.
  if (Error err = requireServiceStopped()) return Unexpected(err);
  if (Error err = openForMaintenance()) return Unexpected(err);
  // Declared after the opening succeeded, so a refused opening is not closed, while the early
  // return below still closes the store.
  closeOnExit closer;
  auto built = cfg::BuildExport(f.components, passphrase, f.note);
  if (!built) return Unexpected(built.error());
  return built->archive;
}

// Checks that cost nothing come before the passphrase prompt, and the prompt before any contact
// with the service or the database. The output file is touched only once the complete archive is
// in memory, so a failure earlier leaves an existing file alone.
Error runExport(const exportFlags& f) {
  if (f.out.empty()) return Error::New("please name the file to write with --out");
  if (Error err = checkComponents(f.components)) return err;
  auto pass = readPassphrase(f.passphraseFile, "Passphrase for the new archive: ", true);
  if (!pass) return pass.error();
  // Checking here means that a passphrase of 11 characters is refused before the operator signs in
  // and before any request is sent.
  if (Error err = cfg::detail::checkPassphrase(*pass)) return err;
  auto bytes = f.offline ? exportOffline(f, *pass) : exportThroughService(f, *pass);
  if (!bytes) return bytes.error();
  if (Error err = writeArchive(f.out, *bytes)) return err;
  printArchiveSummary("Wrote", f.out, *bytes);
  return {};
}

Error importThroughService(const importFlags& f, const std::string& archive, const std::string& passphrase) {
  auto c = newLocalClient(f.url, f.insecure);
  if (Error err = c->signIn(f.user, "")) return err;
  // One request body serves both rounds. The import below sends it again with only the token
  // added, so what is applied has the same archive, components and policies as the plan that was
  // shown.
  json req{{"contentBase64", utilz::Base64Encode(archive)},
           {"passphrase", passphrase},
           {"mode", f.mode},
           {"onConflict", f.onConflict}};
  if (!f.components.empty()) req["components"] = f.components;
  progressBar bar("Sending", stderrIsTerminal());
  attachProgress(*c, bar, true);

  json reply;
  Error err = c->post("/api/v1/backup/preview", req, &reply);
  bar.clear();
  // A refusal by the server goes on, because its reply may hold a report that lists the problems.
  // Other failures, such as a broken connection, end the import here.
  if (err && !Is(err, ErrServerRefused)) return err;
  auto report = decodeReport(reply);
  if (!report) return Errorf("could not read the preview: %w", report.error());
  printImportReport(&*report);
  // Either sign is enough: a refused request whose reply held no problems, or an accepted one
  // whose report lists some. The plan has been printed by now, so the general error suffices.
  if (err || report->HasErrors()) return ErrCannotRestore;
  // An unset declined converts to success, which is how a dry run ends here without sending the
  // import.
  if (Error declined; !askToApply(f, &declined)) return declined;
  // The token comes from this very preview, so the import cannot be sent without a preview before
  // it.
  req["confirmToken"] = report->ConfirmToken;
  json applied;
  err = c->post("/api/v1/backup/import", req, &applied);
  // The second request sends the archive again and redraws the bar, so it has to be cleared a
  // second time.
  bar.clear();
  if (err && !Is(err, ErrServerRefused)) return err;
  auto done = decodeReport(applied);
  if (!done) return Errorf("could not read the import report: %w", done.error());
  printImportReport(&*done);
  if (err) return ErrImportRefused;
  return {};
}

// Preview and application run under one maintenance opening, which stays held while the operator
// reads the plan and answers. Both calls must get the same arguments, or the plan shown would not
// be the one applied.
Error importOffline(const importFlags& f, const std::string& archive, const std::string& passphrase) {
  if (Error err = requireServiceStopped()) return err;
  if (Error err = openForMaintenance()) return err;
  closeOnExit closer;
  auto report = cfg::PreviewImport(archive, passphrase, f.components, f.mode, f.onConflict);
  if (!report) return report.error();
  printImportReport(&*report);
  if (report->HasErrors()) return ErrCannotRestore;
  if (Error declined; !askToApply(f, &declined)) return declined;
  cfg::ImportOutcome done = cfg::ApplyImportDirect(archive, passphrase, f.components, f.mode, f.onConflict);
  // A failed application may still bring a report. It is printed before the error is returned, so
  // the operator sees the details first.
  if (done.err) {
    if (done.report) printImportReport(&*done.report);
    return done.err;
  }
  // Success without a report is possible too; the print function ignores a null pointer.
  printImportReport(done.report ? &*done.report : nullptr);
  out("\n" + paint("  Start the service for the restored configuration to take effect.", Grey) + "\n\n");
  return {};
}

Error runImport(const importFlags& f) {
  if (f.in.empty()) return Error::New("please name the archive to restore with --in");
  // A mistyped mode must not fall back to one of the two: "replace" removes what the archive lacks.
  if (std::find(kImportModes.begin(), kImportModes.end(), f.mode) == kImportModes.end())
    return Errorf(
        "unknown import mode %q: use --mode replace (match the archive exactly) or --mode merge (add and "
        "update only)",
        f.mode);
  if (std::find(kConflictPolicies.begin(), kConflictPolicies.end(), f.onConflict) == kConflictPolicies.end())
    return Errorf(
        "unknown conflict policy %q: use --on-conflict overwrite (the archive wins) or --on-conflict skip (what "
        "exists stays)",
        f.onConflict);
  if (Error err = checkComponents(f.components)) return err;
  // A folder opens but cannot be read: that is a read failure too, not an empty archive.
  auto read = platform::ReadFile(f.in);
  if (!read) return Errorf("could not read %s: %w", f.in, read.error());
  const std::string archive = std::move(*read);
  // The file is split before the passphrase is asked for, so a file that is no archive is refused
  // without troubling the operator.
  auto split = cfg::splitArchive(archive);
  if (!split) return split.error();
  printArchiveSummary("Archive", f.in, archive);
  // Checked after the summary, so the operator sees what the file is, and before the prompt,
  // because the passphrase could not help with an identity or snapshot archive.
  if (split->header.kind != "export")
    return Errorf("%s is a %s archive, not a configuration export", f.in, split->header.kind);
  // The last argument is false because a mistyped passphrase merely fails to open an existing
  // archive. The export passes true and has it typed twice, since a typing error there would seal
  // the file with an unknown passphrase.
  auto pass = readPassphrase(f.passphraseFile, "Passphrase for this archive: ", false);
  if (!pass) return pass.error();
  return f.offline ? importOffline(f, archive, *pass) : importThroughService(f, archive, *pass);
}

void addExportImportCommands(Tree& t) {
  // Static because the parser keeps references to these fields and the command runs later, after
  // this function has returned. The callback can use the object without capturing it for the same
  // reason.
  static exportFlags ef;
  CLI::App* ex = t.add(t.root(), "export", "Writes this node's configuration to a portable archive",
                       "Writes this node's configuration to a portable archive: the VFS configurations, remote\n"
                       "endpoints, certificates, scripts, event handlers, administrators and settings go into one\n"
                       "passphrase-sealed file that can be restored on another machine.\n\n"
                       "The archive never holds this node's identity. A node restored from it comes up as a clone\n"
                       "with an identity of its own, ready to be enrolled with a Brenmoor of your choice. To move a\n"
                       "node instead of cloning it, transfer its identity separately from the web interface, which\n"
                       "retires this node.\n\n"
                       "The passphrase is compulsory: the archive holds storage credentials and certificate private\n"
                       "keys in a readable form.");
  // The parser does not enforce this option although the help calls it required; runExport does,
  // with a message of its own.
  ex->add_option("-o,--out", ef.out, "file to write the archive to (required)");
  // The delimiter splits one argument into several names: "settings,scripts" gives two. The help
  // text and the completion take their names from the same list that checkComponents tests
  // against.
  t.completeWith(ex->add_option("--components", ef.components,
                                "components to include (default: everything except the UI overlay): " +
                                    joined(exportableComponents()))
                     ->delimiter(','),
                 exportableComponents());
  ex->add_option("--note", ef.note, "free text stored in the archive header, readable without the passphrase");
  // default_str changes only what the help shows. The value used is the initialiser in
  // exportFlags, so the two have to be changed together.
  ex->add_option("--url", ef.url, "base URL of the running service")->default_str("http://127.0.0.1:7993");
  ex->add_flag("--insecure", ef.insecure, "do not verify the service's TLS certificate");
  ex->add_option("--user", ef.user, "administrator to sign in as (prompted when omitted)");
  ex->add_option("--passphrase-file", ef.passphraseFile,
                 "read the archive passphrase from this file instead of prompting");
  ex->add_flag("--offline", ef.offline, "read the database directly; only valid while the service is stopped");
  t.onRunE(ex, [] { return runExport(ef); });

  static importFlags imf;
  CLI::App* im = t.add(t.root(), "import", "Restores a configuration archive onto this node",
                       "Restores a configuration archive written by \"vornd export\" onto this node.\n\n"
                       "Nothing is written before the plan of changes was shown and confirmed. A snapshot of the\n"
                       "current configuration is taken just before anything is applied, so the operation can be\n"
                       "undone from the web interface. The node's identity is never touched by an import.");
  im->add_option("-i,--in", imf.in, "archive to restore (required)");
  t.completeWith(im->add_option("--components", imf.components,
                                "components to restore (default: everything in the archive except the "
                                "environment): " +
                                    joined(exportableComponents()))
                     ->delimiter(','),
                 exportableComponents());
  // The completion only offers the modes and does not restrict them; runImport refuses others. As
  // with the address, the default shown here must match the initialiser in importFlags.
  t.completeWith(
      im->add_option("--mode", imf.mode, "replace (match the archive exactly) or merge (add and update only)")
          ->default_str("replace"),
      kImportModes);
  t.completeWith(im->add_option("--on-conflict", imf.onConflict,
                                "on merge, whether the archive should overwrite or skip what already exists: "
                                "overwrite or skip")
                     ->default_str("overwrite"),
                 kConflictPolicies);
  im->add_option("--url", imf.url, "base URL of the running service")->default_str("http://127.0.0.1:7993");
  im->add_flag("--insecure", imf.insecure, "do not verify the service's TLS certificate");
  im->add_option("--user", imf.user, "administrator to sign in as (prompted when omitted)");
  im->add_option("--passphrase-file", imf.passphraseFile,
                 "read the archive passphrase from this file instead of prompting");
  im->add_flag("--offline", imf.offline, "write to the database directly; only valid while the service is stopped");
  im->add_flag("--yes", imf.yes, "do not ask for confirmation before applying");
  im->add_flag("--dry-run", imf.dryRun, "print the plan and stop without changing anything");
  t.onRunE(im, [] { return runImport(imf); });
}

}  // namespace vorn::cmd
