// database_legacy.cpp — import of a legacy archive (data layouts from 4.0.0 on): a zip archive of
// "METADATA", "CMETA_" + collection and "CDATA_" + collection files.
//
// The archive is extracted into a private temporary folder that is always removed; entries that
// would land outside it are not extracted. Everything is read and checked before the database is
// emptied, so a refused archive leaves the database as it was.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <set>

#include "orvel/db/database_json.h"
#include "orvel/db/database_private.h"
#include "orvel/db/database_ttl.h"
#include "orvel/db/database_util.h"
#include "orvel/db/document_impl.h"
#include "orvel/db/export_lines.h"
#include "orvel/db/index/index_key.h"
#include "orvel/db/zip_archive.h"
#include "utilz/files.h"
#include "utilz/json.h"

namespace vorn::orvel::db {

namespace {

// Upper limit handed to lineReader for one line of a "CDATA_" file: 1048576 bytes.
constexpr size_t kMaxLegacyLine = 1024 * 1024;
// Serves two purposes: forEachLine looks at the context once per this many lines, and the load
// commits a batch after this many documents.
constexpr int64_t kLegacyBatch = 1000;

// The "METADATA" file. DataLayoutVersion decides whether the archive is accepted; the opened and
// closed times are carried into the new metadata record.
struct OldDatabaseMetadata {
  std::optional<TimePoint> LastOpened;
  std::optional<TimePoint> LastClosed;
  std::optional<TimePoint> LastMetaMod;
  std::string DataLayoutVersion;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("lastOpened", &OldDatabaseMetadata::LastOpened),
                         Field("lastClosed", &OldDatabaseMetadata::LastClosed),
                         Field("lastMetaMod", &OldDatabaseMetadata::LastMetaMod),
                         Field("dataLayoutVersion", &OldDatabaseMetadata::DataLayoutVersion));
  }
};

// A "CMETA_" file. Name must equal the file name's suffix, and each entry of IndexedFields becomes
// an index record after the documents are loaded.
struct OldCollectionMeta {
  std::string Name;
  std::string SafeName;
  std::vector<std::string> IndexedFields;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("name", &OldCollectionMeta::Name), Field("safeName", &OldCollectionMeta::SafeName),
                         Field("indexedFields", &OldCollectionMeta::IndexedFields));
  }
};

// Timestamps are optional, so a document without "exp" is told apart from one that expires.
// Extended stays raw JSON and is passed on without being interpreted.
struct OldDocumentMetadata {
  std::optional<TimePoint> Timestamp;
  std::optional<TimePoint> Expiry;
  utilz::RawJSON Extended;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("ts", &OldDocumentMetadata::Timestamp), Field("exp", &OldDocumentMetadata::Expiry),
                         Field("ext", &OldDocumentMetadata::Extended));
  }
};

// One line of a "CDATA_" file, shaped like {"meta":{"ts":...,"exp":...,"ext":...},"doc":{...}}.
// Doc stays raw so that parseLegacyLine can both look inside it and encode it whole.
struct OldDocumentRecord {
  OldDocumentMetadata Meta;
  utilz::RawJSON Doc;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("meta", &OldDocumentRecord::Meta), Field("doc", &OldDocumentRecord::Doc));
  }
};

// An absent time becomes 0. For an expiry that means "none", since the load writes TTL records
// only for values above 0.
int64_t unixNanos(const std::optional<TimePoint>& t) {
  if (!t) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
}

// tempFolder is the extraction folder; it and all it holds go when it does.
struct tempFolder {
  std::string path;
  ~tempFolder() {
    // The path is set only after mkdtemp succeeds, so an empty one means there is no folder to
    // remove.
    if (path.empty()) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Reads errno, so it must be called straight after the failed system call, before another call can
// overwrite it.
Error sysErr(std::string_view what, const std::string& path) {
  return Error::New(std::string(what) + " " + path + ": " + std::strerror(errno));
}

// The most a metadata file of an old database may hold (they are a few hundred bytes).
constexpr size_t kMaxMetadataFile = size_t{64} << 20;

// Loads a whole file into memory under the kMaxMetadataFile limit. It suits the small metadata
// files; "CDATA_" files go through forEachLine, which holds a line at a time.
Result<std::string> readWholeFile(const std::string& path) {
  auto src = OpenFileSource(path);
  if (!src) return Unexpected(src.error());
  return ReadAll(**src, kMaxMetadataFile, static_cast<size_t>((*src)->Remaining()));
}

// A legacy document made ready for the store.
struct legacyDoc {
  std::string key;
  std::string record;
  // Unix nanoseconds; 0 when the document does not expire.
  int64_t expiry = 0;
};

// parseLegacyLine reads one line of a "CDATA_" file; nullopt for a line that is skipped (no
// usable "_id").
Result<std::optional<legacyDoc>> parseLegacyLine(std::string_view line, const std::string& coll, int64_t n) {
  // Both passes of the import call this function, so a line accepted by the check before the
  // database is emptied is interpreted the same way during the load.
  OldDocumentRecord rec;
  if (Error e = utilz::DecodeJSON(line, rec))
    return Unexpected(wrapErr(e, "failed to parse document at line %d for collection %s", n, coll));
  utilz::JsonObject body;
  // The empty-text test catches a line with no "doc" member, for which there may be no decoding
  // error to report; the message is then supplied here.
  if (Error e = utilz::DecodeJSON(rec.Doc.text, body); e || rec.Doc.text.empty())
    return Unexpected(wrapErr(e ? e : Error::New("missing document"),
                              "failed to parse document JSON at line %d for collection %s", n, coll));
  auto id = body.find("_id");
  // A missing, non-string or empty "_id" is a skip, not an error: the result holds an empty
  // optional, and callers must test it separately from failure.
  if (id == body.end() || !id->second.IsString() || id->second.AsString().empty()) return std::optional<legacyDoc>{};
  DocumentMetadata meta;
  meta.Timestamp = unixNanos(rec.Meta.Timestamp);
  meta.Expiration = unixNanos(rec.Meta.Expiry);
  meta.Extended = rec.Meta.Extended;
  auto compact = utilz::EncodeJSON(rec.Doc);
  if (!compact)
    return Unexpected(wrapErr(compact.error(), "failed to parse document JSON at line %d for collection %s", n, coll));
  legacyDoc d;
  // The store key combines collection and id, so equal ids in different collections stay apart.
  d.key = documentKey(coll, id->second.AsString());
  d.record = document(meta, *compact).Export();
  // Kept beside the exported record so that the load can write TTL records without decoding the
  // document again.
  d.expiry = meta.Expiration;
  return std::optional<legacyDoc>(std::move(d));
}

// forEachLine calls fn with each line of the file (numbered from 1, empty ones skipped).
Error forEachLine(const std::string& path, const Context& ctx,
                  const std::function<Error(std::string_view, int64_t)>& fn, std::string_view coll) {
  auto src = OpenFileSource(path);
  if (!src) return wrapErr(src.error(), "failed to open CDATA file for collection %s", coll);
  lineReader lines(**src, 64 * 1024, kMaxLegacyLine);
  for (int64_t n = 0;;) {
    // Runs before the first read and then after every 1000 lines, so even an empty file notices a
    // cancelled context, while long files avoid a check per line.
    if (n % kLegacyBatch == 0)
      if (Error e = ctx.Err()) return e;
    auto line = lines.ReadLine();
    // Counted before empty lines are skipped, so the number in an error message matches the line's
    // position in the file.
    ++n;
    if (!line) {
      // The end of the file arrives as an error value and is the normal way out of the loop; other
      // read errors are returned with the collection's name.
      if (Is(line.error(), ErrEOF)) return {};
      return wrapErr(line.error(), "error reading data file for collection %s", coll);
    }
    if (line->empty()) continue;
    if (Error e = fn(*line, n)) return e;
  }
}

}  // namespace

// Accepts a version with at least three dot-separated parts whose first part is a whole number
// above 3. "4.0.0" passes; "3.9.1" fails on the number, "4.0" on the part count and "v4.0.0" on
// the leading letter. Later parts are not examined, so "4.0.0-beta" passes too.
bool isValidVersion(std::string_view v) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t p = v.find('.', start);
    parts.push_back(v.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  if (parts.size() < 3) return false;
  long long major = 0;
  auto [end, ec] = std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), major);
  // Requiring end to reach the end of the part rejects trailing text such as "4x", which
  // from_chars alone would read as 4.
  if (ec != std::errc() || end != parts[0].data() + parts[0].size() || parts[0].empty()) return false;
  return major > 3;
}

Error DatabaseImpl::ImportOldV5(const Context& ctx, const std::string& path, const std::string& password) {
  // The guard lives until the function returns, so it covers the extraction, the emptying and the
  // load alike.
  OpGuard g(*this);
  if (!g.ok()) return ErrEngineClosed;
  // Logs the error under a tag naming the failed step and hands it back, so each exit is a single
  // return. Cancellation and deadline errors from reading lines bypass it and are returned
  // unlogged.
  auto fail = [&](std::string_view tag, Error e) -> Error {
    log(LogLevel::Error, "ImportOldV5", tag, e);
    return e;
  };
  Engine& eng = *engine_;

  // 1. Extract the archive into a private folder.
  tempFolder tmp;
  {
    // mkdtemp replaces the six X characters in place, so the template must be a writable string,
    // which afterwards holds the real path.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orveldb_v5import_XXXXXX").string();
    if (!::mkdtemp(tmpl.data()))
      return fail("os.MkdirTemp",
                  wrapErr(sysErr("mkdtemp", tmpl), "failed to create temporary directory for extraction"));
    tmp.path = tmpl;
  }
  {
    auto zr = ZipReader::Open(path, password);
    if (!zr) return fail("zip.OpenReader", wrapErr(zr.error(), "failed to open ZIP file"));
    for (;;) {
      auto next = (*zr)->Next();
      if (!next) return fail("zip.OpenReader", wrapErr(next.error(), "failed to open ZIP file"));
      if (!*next) break;
      const ZipEntryInfo& entry = **next;
      // Directory entries need no work: the parents of each file are created below.
      if (entry.isDir) continue;
      // Normalising works on the text alone: "a/../METADATA" ends up as METADATA in the folder,
      // while "../x" ends up beside it and must be caught by the next test.
      std::string target = std::filesystem::path(tmp.path + "/" + entry.name).lexically_normal().string();
      if (target == tmp.path || !utilz::IsPathInsideRoot(tmp.path, target)) {
        log(LogLevel::Warn, "ImportOldV5", "zip.entry.outside", {},
            "entry left out: its path leaves the extraction folder", {{"Entry", entry.name}});
        continue;
      }
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ec);
      if (ec)
        return fail("os.MkdirAll", wrapErr(Error::New(ec.message()), "failed to create directories for extraction"));
      // Only permission bits are kept, and the owner can always read and write, because later
      // steps reopen the file: 0444 becomes 0644.
      auto out = CreateFileSink(target, (entry.mode & 0777) | 0600);
      if (!out) return fail("os.OpenFile", wrapErr(out.error(), "failed to create output file for extraction"));
      if (Error e = Copy(**zr, **out).err) return fail("io.Copy", wrapErr(e, "failed to copy file contents"));
      // Closing is checked as well, since a write failure may only show up then.
      if (Error e = (*out)->Close()) return fail("io.Copy", wrapErr(e, "failed to copy file contents"));
    }
  }

  // 2. The database metadata and its version.
  auto metaText = readWholeFile(tmp.path + "/METADATA");
  if (!metaText) return fail("os.ReadFile", wrapErr(metaText.error(), "failed to read METADATA file"));
  OldDatabaseMetadata oldMeta;
  if (Error e = utilz::DecodeJSON(*metaText, oldMeta))
    return fail("utilz.DecodeJSON", wrapErr(e, "failed to parse database metadata"));
  if (!isValidVersion(oldMeta.DataLayoutVersion))
    return fail("isValidVersion",
                wrapErr({}, "unsupported data layout version: %s (must be >= 4.0.0)", oldMeta.DataLayoutVersion));

  // 3. Check every collection before anything is removed.
  struct legacyColl {
    std::string name;
    OldCollectionMeta meta;
    std::string dataPath;
  };
  std::vector<legacyColl> colls;
  {
    std::vector<std::string> files;
    std::error_code ec;
    // Looks at the top level only; files extracted into subfolders take no part in the import.
    for (const auto& e : std::filesystem::directory_iterator(tmp.path, ec))
      if (e.is_regular_file()) files.push_back(e.path().filename().string());
    if (ec) return fail("os.ReadDir", wrapErr(Error::New(ec.message()), "failed to read temporary directory"));
    // Directory order is unspecified; sorting makes the order of checking and loading, and thus
    // the first error reported, repeatable.
    std::sort(files.begin(), files.end());
    std::set<std::string> seen;
    for (const auto& f : files) {
      if (f.rfind("CMETA_", 0) != 0) continue;
      // Cuts the six characters of "CMETA_": "CMETA_users" gives "users", whose documents must be
      // in "CDATA_users".
      std::string x = f.substr(6);
      std::string dataPath = tmp.path + "/CDATA_" + x;
      struct stat st {};
      if (::stat(dataPath.c_str(), &st) != 0)
        return fail("os.Stat", wrapErr(sysErr("stat", dataPath), "missing CDATA file for collection %s", x));
      std::string metaPath = tmp.path + "/" + f;
      auto text = readWholeFile(metaPath);
      if (!text)
        return fail("os.ReadFile", wrapErr(text.error(), "failed to read collection metadata file %s", metaPath));
      OldCollectionMeta cm;
      if (Error e = utilz::DecodeJSON(*text, cm))
        return fail("utilz.DecodeJSON", wrapErr(e, "failed to parse collection metadata file %s", metaPath));
      if (cm.Name != x)
        return fail("collection.name.mismatch", wrapErr({}, "collection name mismatch: %s vs %s", cm.Name, x));
      // kKeySep divides the parts of store keys, so a name containing it would blur where the
      // collection ends.
      if (x.find(kKeySep) != std::string::npos)
        return fail("collection.name", wrapErr({}, "invalid collection name %q: it must not contain the byte 0x1F", x));
      if (!seen.insert(x).second) return fail("duplicate.collection", wrapErr({}, "duplicate collection: %s", x));
      // A trial run: every line is parsed and its result dropped, so a malformed document stops
      // the import while the present data is still intact.
      Error lineErr = forEachLine(
          dataPath, ctx,
          [&](std::string_view line, int64_t n) -> Error {
            auto d = parseLegacyLine(line, x, n);
            return d ? Error{} : d.error();
          },
          x);
      if (lineErr) {
        if (Is(lineErr, ErrCanceled) || Is(lineErr, ErrDeadlineExceeded)) return lineErr;
        return fail("scanner.Err", lineErr);
      }
      // Keeps only metadata and the data file's path; the documents are read again from disk in
      // step 5, so the temporary folder must outlive the load.
      colls.push_back({x, std::move(cm), dataPath});
    }
  }

  // 4. Empty the database.
  auto present = ListCollections();
  if (!present) return fail("db.ListCollections", wrapErr(present.error(), "failed to list existing collections"));
  for (const auto& c : *present) {
    std::string tag;
    // removeCollectionRecords receives tag by name and the log call then uses it to identify the
    // step that failed.
    if (Error e = removeCollectionRecords(ctx, eng, c, "failed to delete documents from collection %s", tag))
      return fail(tag, e);
  }
  collCounters_.clear();
  for (auto [family, msg] : {std::pair<std::string_view, std::string_view>{"ix", "failed to delete indices"},
                             {"im", "failed to delete index metadata"},
                             {"t", "failed to delete TTL data"},
                             {"z", "failed to delete TTL metadata"}}) {
    // The separator belongs to the prefix: without it, the range for "t" would also cover any
    // other family whose name begins with that letter.
    std::string p = std::string(family) + kKeySep;
    if (auto [n, e] = eng.DeleteRange(ctx, p, prefixEnd(p)); e)
      return fail("engine.DeleteRange", wrapErr(e, std::string(msg)));
  }
  // Must follow the deletions, so that nothing cached about the old indices outlives their
  // records.
  indexCache_.invalidateAll();

  // 5. Load every collection.
  bool indexRecorded = false;
  for (const auto& c : colls) {
    // Created is the moment of import, as the legacy collection metadata read here carries no
    // creation time.
    auto record = encodeCollectionMeta(CollectionMeta{c.name, Clock::now()});
    if (!record)
      return fail("utilz.EncodeJSON", wrapErr(record.error(), "failed to encode collection metadata for %s", c.name));
    if (Error e = eng.Put(ctx, collectionKey(c.name), *record))
      return fail("engine.Put", wrapErr(e, "failed to store collection metadata for %s", c.name));

    auto made = eng.NewBatch(0);
    if (!made) return fail("engine.EngineBatch", wrapErr(made.error(), "failed to create batch writer"));
    rollingBatch held{std::move(*made)};
    // A reference to the pointer inside held, so when the callback assigns a new batch, held owns
    // that one from then on.
    std::unique_ptr<EngineBatch>& batch = held.b;
    int64_t count = 0;
    std::string failTag;
    Error loadErr = forEachLine(
        c.dataPath, ctx,
        [&](std::string_view line, int64_t n) -> Error {
          auto d = parseLegacyLine(line, c.name, n);
          if (!d) return d.error();
          // Skipped lines add neither a record nor to count, so the commit rhythm and the
          // collection counter follow documents, not lines.
          if (!*d) return {};
          if (Error e = batch->Put((*d)->key, (*d)->record)) {
            failTag = "batch.Put";
            return wrapErr(e, "failed to add document to batch at line %d for collection %s", n, c.name);
          }
          // An expiring document gets two extra records: one keyed by expiry that leads to the
          // document, and one keyed by the document that leads back to the first. Both go into the
          // document's own batch, so they are committed together with it.
          if ((*d)->expiry > 0) {
            std::string dataKey = ttlDataKey((*d)->expiry, (*d)->key);
            failTag = "batch.Put";
            if (Error e = batch->Put(dataKey, (*d)->key))
              return wrapErr(e, "failed to add TTL record for document at line %d", n);
            if (Error e = batch->Put(ttlMetaKey((*d)->key), dataKey))
              return wrapErr(e, "failed to add TTL meta record for document at line %d", n);
          }
          // Counts documents, not puts: a batch of 1000 expiring documents holds 3000 records.
          // With 2500 documents, commits happen here at 1000 and 2000.
          if (++count % kLegacyBatch == 0) {
            if (Error e = batch->Commit(ctx)) {
              failTag = "batch.Commit";
              return wrapErr(e, "failed to commit batch at line %d for collection %s", n, c.name);
            }
            // A committed batch is not reused; the following documents go into a fresh one.
            auto next = eng.NewBatch(0);
            if (!next) {
              failTag = "engine.EngineBatch";
              return wrapErr(next.error(), "failed to create new batch writer after commit");
            }
            batch = std::move(*next);
          }
          return {};
        },
        c.name);
    if (loadErr) {
      if (Is(loadErr, ErrCanceled) || Is(loadErr, ErrDeadlineExceeded)) return loadErr;
      return fail(failTag.empty() ? "scanner.Err" : failTag, loadErr);
    }
    // Commits the remainder, such as the last 500 of 2500. With exactly 2000 the callback has
    // already committed everything, and with 0 there is nothing to write.
    if (count % kLegacyBatch != 0)
      if (Error e = batch->Commit(ctx))
        return fail("batch.Commit", wrapErr(e, "failed to commit final batch for collection %s", c.name));
    // Added only after the final commit succeeded, so uncommitted documents are not counted.
    collCounters_.getCounter(c.name)->fetch_add(count);
    collCounters_.forgetRecords(c.name);
    storeCollCounters();

    // Each field that was indexed becomes a general single-field index "idx_" + field.
    for (const auto& field : c.meta.IndexedFields) {
      // A field "email" gives the index "idx_email". Only its definition is stored here; the
      // entries are built after all collections are loaded.
      std::string name = "idx_" + field;
      auto text =
          encodeIndexMeta(indexMetaRecord{0, name, c.name, field, {}, static_cast<int64_t>(IndexType::General)});
      if (!text)
        return fail("utilz.EncodeJSON",
                    wrapErr(text.error(), "failed to encode index metadata for %s.%s", c.name, field));
      if (Error e = eng.Put(ctx, indexMetaKey(singleFieldIndexID(c.name, name, field)), *text))
        return fail("engine.Put", wrapErr(e, "failed to store index metadata for %s.%s", c.name, field));
      indexRecorded = true;
    }
  }

  // 6. The metadata record.
  DatabaseMeta meta{oldMeta.LastOpened, oldMeta.LastClosed, std::string(kDataLayoutVersion), oldMeta.LastOpened};
  auto metaRecord = encodeDatabaseMeta(meta);
  if (!metaRecord) return fail("utilz.EncodeJSON", wrapErr(metaRecord.error(), "failed to encode database metadata"));
  if (Error e = eng.Put(ctx, metadataKey(), *metaRecord))
    return fail("engine.Put", wrapErr(e, "failed to store database metadata"));

  // Without a recorded index there is nothing to build, so the rebuild is left out.
  if (indexRecorded) {
    // The entries of the recorded indices come from the imported documents; the import's result
    // does not depend on the rebuild, which logs its own failure.
    indexCache_.invalidateAll();
    IgnoreError(RebuildAllIndices(ctx, std::chrono::nanoseconds(0)),
                "the import's result does not depend on the rebuild, which logs its own failure");
  }
  loadCollCounters();
  return {};
}

}  // namespace vorn::orvel::db
