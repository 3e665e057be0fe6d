// backup.cpp — the backup and snapshot resources under "/api/v1": the list of archive components,
// export into a sealed archive (answered as base64, never written to the node's disk), preview
// and confirmed import, and the snapshots of the configuration folder (list, take, restore,
// delete).
//
// A restore or an import replaces settings: it runs under the settings lock, so it never
// interleaves with another change of the settings document, and it settles the node (settings
// copy, allow lists, logger, links) afterwards.
#include <regex>

#include "utilz/base64.h"
#include "utilz/text.h"
#include "vornd/cfg/archive.h"
#include "vornd/cfg/component.h"
#include "vornd/cfg/export.h"
#include "vornd/cfg/import.h"
#include "vornd/cfg/snapshot.h"
#include "vornd/cfg/state.h"
#include "vornd/server/web/internal.h"
#include "vornd/server/web/records.h"

namespace vorn::web {

namespace {

// The three values go to BuildExport as they came, with no check here, so a refusal of the
// passphrase or of a component name has to come back as its error, which archiveError turns into
// the reply.
struct exportRequest {
  std::string passphrase;
  std::vector<std::string> components;
  std::string note;
  static auto JsonFields() {
    using utilz::Field;
    using R = exportRequest;
    return utilz::Fields(Field("passphrase", &R::passphrase), Field("components", &R::components),
                         Field("note", &R::note));
  }
};

// The header travels beside the encoded archive, so the client can show what the archive holds
// without decoding contentBase64 itself.
struct archiveResponse {
  std::string fileName;
  std::string contentBase64;
  cfg::ArchiveHeader header;
  static auto JsonFields() {
    using utilz::Field;
    using R = archiveResponse;
    return utilz::Fields(Field("fileName", &R::fileName), Field("contentBase64", &R::contentBase64),
                         Field("header", &R::header));
  }
};

// componentInfo: one archive component as the web app offers it.
struct componentInfo {
  std::string name;
  bool exportable = false;
  bool exportedByDefault = false;
  bool importedByDefault = false;
  static auto JsonFields() {
    using utilz::Field;
    using C = componentInfo;
    return utilz::Fields(Field("name", &C::name), Field("exportable", &C::exportable),
                         Field("exportedByDefault", &C::exportedByDefault),
                         Field("importedByDefault", &C::importedByDefault));
  }
};

struct snapshotRequest {
  std::string note;
  static auto JsonFields() { return utilz::Fields(utilz::Field("note", &snapshotRequest::note)); }
};

// validSnapshotID: the form of a snapshot identifier ("snap-", 1 to 40 letters or digits, "-", a
// reason of 1 to 20 lower-case letters), checked before any file is looked for.
bool validSnapshotID(const std::string& id) {
  // The static pattern is compiled on the first call and shared by later ones. regex_match demands
  // that the whole string fits: "snap-a1-manual" passes, while "snap-a1-manual/x" fails instead of
  // matching on its first part.
  static const std::regex form{std::string(cfg::SnapshotIDPattern)};
  return std::regex_match(id, form);
}

// Maps the two errors a snapshot identifier can cause: 404 for an unknown one, 400 for a malformed
// one. Any other error gives an empty Error, which means "not mine" and not "success", so a caller
// holding a real failure must test the result and supply its own reply when it is empty.
Error snapshotLookupError(const Error& err) {
  if (Is(err, cfg::ErrNoSuchSnapshot)) return newHTTPError(404, "no such snapshot");
  if (Is(err, cfg::ErrInvalidSnapshotID)) return newHTTPError(400, std::string(cfg::ErrInvalidSnapshotID.Message()));
  return {};
}

}  // namespace

void WebServer::Impl::addBackupRoutes(int v1) {
  // The archive components, in the full list's order: what the export and restore screens offer.
  router.Add(
      "GET", "/api/v1/backup/components",
      [](Ctx& c) -> Error {
        // The export default is and-ed with exportable, so a component with exportable false and
        // exportedByDefault true is answered as false and false, and the app cannot preselect
        // something it may not export. The import default is passed on unchanged.
        std::vector<componentInfo> out;
        for (const auto& k : cfg::Components().All())
          out.push_back({k->name, k->exportable, k->exportable && k->exportedByDefault, k->importedByDefault});
        return c.JSON(200, out);
      },
      v1);

  router.Add(
      "POST", "/api/v1/backup/export",
      [this](Ctx& c) -> Error {
        exportRequest r;
        if (Error e = utilz::DecodeJSON(c.req.body, r)) return wrapError(400, "could not read the export request", e);
        auto built = cfg::BuildExport(r.components, r.passphrase, r.note);
        if (!built) return archiveError("could not build the export", built.error());
        // The archive just built is split again to get its header for the reply. A failure here is
        // answered as 500, since the bytes came from this server and not from the request.
        auto split = cfg::splitArchive(built->archive);
        if (!split) return wrapError(500, "the export was built but could not be read back", split.error());
        // Logged only once both steps have succeeded; the entry names the administrator and the
        // file, and leaves out the passphrase and the note.
        log->Inf()
            .Svc("vornd-backup")
            .Fn("postExport")
            .User(adminOf(c))
            .Str("file", built->fileName)
            .Comment("a configuration export was created")
            .Write();
        return c.JSON(200, archiveResponse{built->fileName, utilz::Base64Encode(built->archive), split->header});
      },
      v1);

  router.Add(
      "POST", "/api/v1/backup/preview",
      [this](Ctx& c) -> Error {
        importRequest r;
        if (Error e = utilz::DecodeJSON(c.req.body, r)) return wrapError(400, "could not read the import request", e);
        auto bytes = decodeArchive(r.contentBase64);
        if (!bytes) return bytes.error();
        // Takes the same selection, mode and conflict choice as the import below, but no confirm
        // token and no settings lock.
        auto report = cfg::PreviewImport(*bytes, r.passphrase, r.components, r.mode, r.onConflict);
        if (!report) {
          // A failed preview is noted just like a failed import, so trying passphrases through
          // this route is recorded too.
          noteFailedUnlock(c, report.error(), "postImportPreview");
          return archiveError("could not read this archive", report.error());
        }
        return c.JSON(200, *report);
      },
      v1);

  router.Add(
      "POST", "/api/v1/backup/import",
      [this](Ctx& c) -> Error {
        importRequest r;
        if (Error e = utilz::DecodeJSON(c.req.body, r)) return wrapError(400, "could not read the import request", e);
        auto bytes = decodeArchive(r.contentBase64);
        if (!bytes) return bytes.error();
        // Taken after the body is decoded, so a malformed request never waits for the lock. On
        // success it stays held until the handler returns, which covers settleAfterRestore as
        // well.
        std::unique_lock settingsLock(settingsMu);
        cfg::ImportOutcome out =
            cfg::ApplyImport(*bytes, r.passphrase, r.confirmToken, r.components, r.mode, r.onConflict);
        if (out.err) {
          // The outcome is already held in out, so noting the failure and writing the reply need
          // not keep other settings changes waiting.
          settingsLock.unlock();
          noteFailedUnlock(c, out.err, "postImport");
          // These three errors mean the import was turned down pending a decision, not that the
          // archive was unreadable.
          const bool refused = Is(out.err, cfg::ErrImportNotConfirmed) || Is(out.err, cfg::ErrConfirmMismatch) ||
                               Is(out.err, cfg::ErrImportBlocked);
          // A refusal that carries a report answers 409 with that report as the body, so the
          // client can show what stands in the way. A refusal without a report falls through to
          // archiveError, as does any other error even when a report is present.
          if (out.report && refused) return c.JSON(409, *out.report);
          return archiveError("could not apply this archive", out.err);
        }
        // A success without a report still gets an answer: an empty report, whose snapshot
        // identifier is then logged as it stands.
        cfg::ImportReport report = out.report.value_or(cfg::ImportReport{});
        log->Wrn()
            .Svc("vornd-backup")
            .Fn("postImport")
            .User(adminOf(c))
            .Str("snapshot", report.SafetySnapshotID)
            .Comment("a configuration import was applied")
            .Write();
        // Must follow the import and run before the lock is released, so no other settings change
        // slips in between the replaced settings and the node taking them up.
        settleAfterRestore();
        return c.JSON(200, report);
      },
      v1);
}

void WebServer::Impl::addSnapshotRoutes(int v1) {
  router.Add(
      "GET", "/api/v1/snapshots",
      [](Ctx& c) -> Error {
        auto list = cfg::ListSnapshots();
        if (!list) return wrapErrorWithDetails(500, "could not list the snapshots", list.error());
        // Newest first: a page's continuation names the last snapshot answered, so one taken
        // between two pages moves nothing of the next page.
        return listSlice<cfg::SnapshotInfo>(c, *list, [](const cfg::SnapshotInfo& s) { return s.id; });
      },
      v1);

  router.Add(
      "POST", "/api/v1/snapshots",
      [this](Ctx& c) -> Error {
        snapshotRequest r;
        // The body is optional: an empty one, or one of blanks and line ends only, skips the
        // decoder and leaves the note empty. Anything else must decode, so "{" is answered with
        // 400.
        if (!utilz::TrimSpace(c.req.body).empty())
          if (Error e = utilz::DecodeJSON(c.req.body, r)) return wrapError(400, "could not read the request", e);
        auto made = cfg::CreateSnapshot(r.note);
        if (!made) return wrapErrorWithDetails(500, "could not write the snapshot", made.error());
        log->Inf()
            .Svc("vornd-backup")
            .Fn("postSnapshot")
            .User(adminOf(c))
            .Str("snapshot", made->id)
            .Comment("a configuration snapshot was written")
            .Write();
        return c.JSON(201, *made);
      },
      v1);

  router.Add(
      "POST", "/api/v1/snapshots/:id/restore",
      [this](Ctx& c) -> Error {
        const std::string id = c.Param(1);
        // Relies on snapshotLookupError mapping this error to 400; were that case removed, the
        // empty Error returned here would end the handler with no reply written.
        if (!validSnapshotID(id)) return snapshotLookupError(cfg::ErrInvalidSnapshotID);
        std::unique_lock settingsLock(settingsMu);
        cfg::ImportOutcome out = cfg::RestoreSnapshot(id);
        if (out.err) {
          // The form check says nothing about existence, so a well-formed identifier can still
          // fail here; the lookup errors are tried first and the rest go to archiveError.
          if (Error mapped = snapshotLookupError(out.err)) return mapped;
          return archiveError("could not restore the snapshot", out.err);
        }
        cfg::ImportReport report = out.report.value_or(cfg::ImportReport{});
        // Two identifiers are logged: the snapshot restored, and under "undo" the safety snapshot
        // named by the report.
        log->Wrn()
            .Svc("vornd-backup")
            .Fn("postSnapshotRestore")
            .User(adminOf(c))
            .Str("snapshot", id)
            .Str("undo", report.SafetySnapshotID)
            .Comment("a configuration snapshot was restored")
            .Write();
        // As with an import, this runs with settingsMu still held.
        settleAfterRestore();
        return c.JSON(200, report);
      },
      v1);

  router.Add(
      "DELETE", "/api/v1/snapshots/:id",
      [](Ctx& c) -> Error {
        const std::string id = c.Param(1);
        if (!validSnapshotID(id)) return snapshotLookupError(cfg::ErrInvalidSnapshotID);
        if (Error err = cfg::DeleteSnapshot(id)) {
          // An unknown snapshot becomes 404 here, which keeps 500 for deletions that failed for
          // another reason.
          if (Error mapped = snapshotLookupError(err)) return mapped;
          return wrapErrorWithDetails(500, "could not delete the snapshot", err);
        }
        return c.Msg(200, "snapshot deleted", "info");
      },
      v1);
}

}  // namespace vorn::web
