// archive_routes.cpp — the archive request routines that the set-up, backup, snapshot and identity
// resources share (archive text decoding, the error mapping, the failed-unlock count, settling a
// restored configuration), the archive header inspection, and the set-up restore.
#include "base/format.h"
#include "utilz/base64.h"
#include "utilz/text.h"
#include "vornd/cfg/admin.h"
#include "vornd/cfg/archive.h"
#include "vornd/cfg/import.h"
#include "vornd/cfg/log_config.h"
#include "vornd/cfg/state.h"
#include "vornd/server/web/internal.h"
#include "vornd/server/web/settings_save.h"

namespace vorn::web {

namespace {

// The largest archive text accepted: 88 MiB of base64, above the model's 64 MiB payload ceiling.
constexpr size_t kMaxArchiveText = 92274688;

}  // namespace

// Checks run from cheap to costly: surrounding white space is cut first, so a text of blanks
// counts as no archive, and the size is tested before decoding so that an oversized text is never
// expanded. Four characters carry three bytes, so the 88 MiB limit allows about 66 MiB of archive.
Result<std::string> decodeArchive(std::string_view text) {
  std::string_view t = utilz::TrimSpace(text);
  if (t.empty()) return Unexpected(newHTTPError(400, "no archive was supplied"));
  if (t.size() > kMaxArchiveText)
    return Unexpected(newHTTPError(413, "that archive is larger than this node will process"));
  auto bytes = utilz::Base64Decode(t);
  if (!bytes) return Unexpected(wrapError(400, "the archive could not be decoded", bytes.error()));
  return bytes;
}

// Gives the known archive errors a fixed status and their own message; context is used just for
// the errors outside the table, whose status comes from httpStatusFor.
Error archiveError(const std::string& context, const Error& err) {
  struct rule {
    const Error* sentinel;
    int status;
  };
  const rule table[] = {
      {&cfg::ErrArchiveWrongKey, 401},   {&cfg::ErrPassphraseRequired, 400}, {&cfg::ErrPassphraseTooShort, 400},
      {&cfg::ErrNotAnArchive, 400},      {&cfg::ErrArchiveWrongKind, 400},   {&cfg::ErrUnsafeArchivePath, 400},
      {&cfg::ErrArchiveUnreadable, 400}, {&cfg::ErrArchiveTooNew, 409},      {&cfg::ErrArchiveTooLarge, 413},
      {&cfg::ErrImportBlocked, 409},     {&cfg::ErrImportNotConfirmed, 409}, {&cfg::ErrConfirmMismatch, 409},
  };
  // The first matching row wins. Is also finds a sentinel wrapped inside another error, and err is
  // passed on as the cause.
  for (const auto& r : table)
    if (Is(err, *r.sentinel)) return newHTTPError(r.status, err.Message(), err);
  return wrapErrorWithDetails(httpStatusFor(err), context, err);
}

// Counts and logs nothing but wrong keys; other archive errors return at once, so callers may pass
// on whatever error they got.
void WebServer::Impl::noteFailedUnlock(Ctx& c, const Error& err, std::string_view handler) {
  if (!Is(err, cfg::ErrArchiveWrongKey)) return;
  const int64_t n = ++failedUnlocks;
  log->Wrn()
      .Svc("vornd-backup")
      .Fn(handler)
      .User(adminOf(c))
      .CliIPs(c.clientIP)
      .Num("failedAttemptsSinceStart", n)
      .Comment("an archive passphrase did not open the file")
      .Write();
}

// Runs once the restored configuration is stored. The settings are reloaded first because the
// logger is set up from them. A reconcile failure is logged and not returned, since the archive
// has been applied by then.
void WebServer::Impl::settleAfterRestore() {
  const cfg::SrvConfig s = node->refreshAndGetAtomicCfgAndLists();
  reconfigureProcessLogger(s, "settleAfterRestore");
  if (Error e = node->ReconcileConns())
    log->Err()
        .Svc("vornd-backup")
        .Fn("settleAfterRestore")
        .Error(e)
        .Comment("the archive was applied but the connections could not be reconciled, a restart will pick them up")
        .Write();
}

// Takes no passphrase: splitting the archive is enough to read its header, which is all that is
// returned.
Error WebServer::Impl::postInspect(Ctx& c) {
  importRequest r;
  if (Error e = utilz::DecodeJSON(c.req.body, r)) return wrapError(400, "could not read the request", e);
  auto bytes = decodeArchive(r.contentBase64);
  if (!bytes) return bytes.error();
  auto split = cfg::splitArchive(*bytes);
  if (!split) return archiveError("could not read this file", split.error());
  return c.JSON(200, split->header);
}

void WebServer::Impl::addArchiveSetupRoutes(int setup, int v1) {
  // The same handler is registered in both groups, so a file can be inspected during set-up and
  // later from the backup page.
  router.Add(
      "POST", "/api/setup/inspect", [this](Ctx& c) { return postInspect(c); }, setup);
  router.Add(
      "POST", "/api/v1/backup/inspect", [this](Ctx& c) { return postInspect(c); }, v1);

  router.Add(
      "POST", "/api/setup/restore",
      [this](Ctx& c) -> Error {
        // Held until the response is made. Of two restores arriving together, the second waits,
        // then finds the stored administrators and gets the 404.
        std::scoped_lock lk(setupMu);
        auto stored = cfg::AdminLoadAll(false);
        // A store that cannot be read is treated like one that has administrators, so a read
        // failure does not open the set-up.
        if (!stored || !stored->empty())
          return wrapError(404, "not found", Error::New("the requested resource was not found"));
        importRequest r;
        // The decode error is kept back until the set-up code has been checked, so a caller
        // without the code is not told how its body was read.
        Error undecoded = utilz::DecodeJSON(c.req.body, r);
        if (Error e = checkSetupCode(c, r.setupCode)) return e;
        if (undecoded) return wrapError(400, "could not read the restore request", undecoded);
        auto bytes = decodeArchive(r.contentBase64);
        if (!bytes) return bytes.error();
        auto split = cfg::splitArchive(*bytes);
        if (!split) return archiveError("could not read this file", split.error());
        if (split->header.kind != "export")
          return newHTTPError(400,
                              "only a configuration export can set up a node; a snapshot can only be restored on the "
                              "machine that wrote it");
        // Settled once, because preview and apply must be given the same mode, components and
        // conflict choice; the preview's ConfirmToken is handed to the apply.
        const std::string mode = r.mode.empty() ? "replace" : r.mode;
        auto preview = cfg::PreviewImport(*bytes, r.passphrase, r.components, mode, r.onConflict);
        if (!preview) {
          noteFailedUnlock(c, preview.error(), "postSetupRestore");
          return archiveError("could not read this archive", preview.error());
        }
        // Being listed is not enough: the component must be available, selected and bring
        // accounts. Zero added, zero overwritten and zero unchanged sums to 0 and is refused; two
        // added is enough.
        bool admins = false;
        for (const auto& comp : preview->Components)
          if (comp.Name == "admins")
            admins = comp.Available && comp.Selected && comp.Added + comp.Overwritten + comp.Unchanged > 0;
        if (!admins)
          return newHTTPError(
              409,
              "this archive contains no administrator accounts, so restoring it would leave nobody able to sign "
              "in: create the first administrator here, then import the archive from the Backup page");
        // The preview itself is the body of the 409, so the client can show what stands in the
        // way.
        if (preview->HasErrors()) return c.JSON(409, *preview);
        auto applied = cfg::ApplyImport(*bytes, r.passphrase, preview->ConfirmToken, r.components, mode, r.onConflict);
        if (applied.err) {
          noteFailedUnlock(c, applied.err, "postSetupRestore");
          // A failed apply may come with a report, which tells more than the mapped error and is
          // preferred.
          if (applied.report) return c.JSON(409, *applied.report);
          return archiveError("could not restore this archive", applied.err);
        }
        spendSetupCode();  // the archive's administrators are stored
        cfg::ImportReport report = applied.report.value_or(cfg::ImportReport{});
        // Taken after setupMu and kept over load, change and save, so that another holder of
        // settingsMu cannot write in between. Failures from here on say that the archive was
        // restored, because it already is.
        std::scoped_lock settingsLock(settingsMu);
        auto settings = cfg::LoadStoredConfig();
        if (!settings)
          return wrapError(500, "the archive was restored but the configuration could not be read back",
                           settings.error());
        // The node gets a fresh identity key, so it does not share one with the machine that wrote
        // the export.
        if (Error e = settings->GenerateIdentityKey())
          return wrapError(500, "the archive was restored but this node could not be given an identity", e);
        if (Error e = settings->Save())
          return settingsSaveError("the archive was restored but the new identity could not be saved", e);
        // Hands the new key to the caller in the report; if it cannot be read, the restore still
        // succeeds and the report goes out without it.
        if (auto key = settings->vornIdKey.Get()) report.GeneratedIdentityKey = *key;
        cfg::MarkInitialized();
        // Comes after the save, because settling reloads the settings and must find the new
        // identity in them.
        settleAfterRestore();
        log->Wrn()
            .Svc("vornd-backup")
            .Fn("postSetupRestore")
            .Str("from", split->header.sourceHostname)
            .Comment("this node was set up by restoring a configuration export and was given a new identity of its own")
            .Write();
        return c.JSON(200, report);
      },
      setup);
}

}  // namespace vorn::web
