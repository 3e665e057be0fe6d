// database_export.cpp — the JSON-lines export of a database and its import.
//
// One line per record: {"_id": full key, "doc": stored value as raw JSON}, then a line feed.
// The export is written under a temporary name beside the target and moved over it once
// complete. Documents carry their expiry in "meta"."exp"; the import re-creates their expiry
// records from it, since the export carries none, and the list markers of their indices.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "orvel/db/database_private.h"
#include "orvel/db/database_ttl.h"
#include "orvel/db/database_util.h"
#include "orvel/db/document_impl.h"
#include "orvel/db/export_lines.h"
#include "orvel/db/zip_archive.h"
#include "platform/file_io.h"
#include "platform/sys_error.h"
#include "utilz/json.h"

namespace vorn::orvel::db {

namespace {

constexpr size_t kPlainExportBuffer = 4 * 1024 * 1024;
constexpr int kImportBatch = 1000;

struct exportRecordType {
  std::string ID;
  utilz::RawJSON Doc;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("_id", &exportRecordType::ID), Field("doc", &exportRecordType::Doc, utilz::OmitEmpty));
  }
};

struct importLine {
  std::string ID;
  utilz::RawJSON Doc;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("_id", &importLine::ID), Field("doc", &importLine::Doc));
  }
};

std::string sep(std::string_view a) { return std::string(a) + kKeySep; }

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The failure of one line: the sink's and the encoding's are told apart, at most one is set, so
// that each writer decides what an encoding failure means.
struct [[nodiscard]] lineFailure {
  Error sink;
  Error encoding;
};

// write writes one line unless the key was written before.
struct lineWriter {
  Writer& sink;
  std::set<std::string, std::less<>>& seen;
  lineFailure write(std::string_view key, std::string_view value) {
    if (seen.count(key)) return {};
    exportRecordType rec{std::string(key), utilz::RawJSON{std::string(value)}};
    auto text = utilz::EncodeJSON(rec);
    if (!text) return {Error{}, text.error()};
    seen.emplace(key);
    text->push_back('\n');
    return {sink.Write(*text).err, Error{}};
  }
};

Result<int64_t> exportDocumentsInRange(const Context& ctx, Engine& engine, lineWriter& w, std::string_view start,
                                       std::string_view end) {
  int64_t n = 0;
  Error e = engine.Iterate(ctx, start, end, [&](std::string_view k, std::string_view v) -> Result<bool> {
    auto [sinkErr, encErr] = w.write(k, v);
    if (encErr) return Unexpected(encErr);
    if (sinkErr) return Unexpected(sinkErr);
    ++n;
    return true;
  });
  if (e) return Unexpected(e);
  return n;
}

EntryFn exportMetadataKeys(lineWriter& w, std::string filter) {
  return [&w, filter = std::move(filter)](std::string_view k, std::string_view v) -> Result<bool> {
    if (!filter.empty() && k.find(filter) == std::string_view::npos) return true;
    auto [sinkErr, encErr] = w.write(k, v);
    if (sinkErr) return Unexpected(sinkErr);
    return true;  // a value that is not JSON is left out
  };
}

Error exportSingleKey(const Context& ctx, Engine& engine, lineWriter& w, std::string_view key) {
  auto v = engine.Get(ctx, key);
  if (!v) return Is(v.error(), ErrDocumentNotFound) ? Error{} : v.error();
  auto [sinkErr, encErr] = w.write(key, *v);
  return encErr ? encErr : sinkErr;
}

}  // namespace

Error DatabaseImpl::Export(const Context& ctx, const std::string& path, bool zip, const std::string& password,
                           const std::vector<std::string>& collections) {
  OpGuard g(*this);
  if (!g.ok()) return ErrEngineClosed;
  std::set<std::string> names(collections.begin(), collections.end());
  auto fail = [&](std::string_view tag, Error e) {
    log(LogLevel::Error, "Export", tag, e);
    return e;
  };

  // The export goes to a temporary file beside the target (removed when it is not committed) and
  // replaces the target, flushed, only once complete.
  platform::AtomicOptions opts;
  opts.mode = 0666;
  platform::AtomicFile out;
  if (Error e = out.Open(path, opts)) return fail("os.Create", wrapErr(e, "failed to create destination file"));
  // The sink closes its own descriptor; the temporary file's stays open for the flush at commit.
  int sinkFd = ::dup(out.fd());
  if (sinkFd < 0)
    return fail("os.Create",
                wrapErr(platform::SysError("dup", out.tempPath(), errno), "failed to create destination file"));
  auto file = std::make_unique<FileSink>(platform::UniqueFd(sinkFd));

  std::unique_ptr<ZipWriter> zw;
  std::unique_ptr<BufferedWriter> bw;
  Writer* sink = nullptr;
  if (zip) {
    auto opened = ZipWriter::Open(*file, password);
    if (!opened) return fail("zip.CreateHeader", wrapErr(opened.error(), "failed to create zip entry"));
    zw = std::move(*opened);
    if (Error e = zw->CreateEntry("export.jsonl"))
      return fail("zip.CreateHeader", wrapErr(e, "failed to create zip entry"));
    sink = zw.get();
  } else {
    bw = std::make_unique<BufferedWriter>(*file, kPlainExportBuffer);
    sink = bw.get();
  }

  std::set<std::string, std::less<>> seen;
  lineWriter w{*sink, seen};
  Engine& eng = *engine_;
  auto range = [&](std::string_view start, std::string_view end, const EntryFn& fn, std::string_view msg,
                   const std::string& coll = {}) -> Error {
    if (Error e = eng.Iterate(ctx, start, end, fn))
      return fail("exportMetadataKeys", wrapErr(e, std::string(msg), coll));
    return {};
  };

  if (names.empty()) {
    std::string d = sep("d");
    if (auto n = exportDocumentsInRange(ctx, eng, w, d, prefixEnd(d)); !n)
      return fail("exportDocumentsInRange", wrapErr(n.error(), "failed to export all documents"));
    for (auto [family, msg] : {std::pair<std::string_view, std::string_view>{"t", "failed to export TTL records"},
                               {"ix", "failed to export indices"},
                               {"im", "failed to export index metadata"},
                               {"c", "failed to export collection metadata"}}) {
      std::string p = sep(family);
      if (Error e = range(p, prefixEnd(p), exportMetadataKeys(w, ""), msg)) return e;
    }
  } else {
    for (const auto& c : names) {
      std::string d = documentPrefix(c);
      if (auto n = exportDocumentsInRange(ctx, eng, w, d, prefixEnd(d)); !n)
        return fail("exportDocumentsInRange", wrapErr(n.error(), "failed to export documents for collection %s", c));
      std::string t = sep("t");
      if (Error e =
              range(t, prefixEnd(t), exportMetadataKeys(w, c), "failed to export TTL records for collection %s", c))
        return e;
      std::string ix = sep(sep("ix") + c);
      if (Error e =
              range(ix, prefixEnd(ix), exportMetadataKeys(w, ""), "failed to export indices for collection %s", c))
        return e;
      std::string im = sep(sep("im") + c);
      if (Error e = range(im, prefixEnd(im), exportMetadataKeys(w, ""),
                          "failed to export index metadata for collection %s", c))
        return e;
      if (Error e = exportSingleKey(ctx, eng, w, collectionKey(c)))
        return fail("exportSingleKey", wrapErr(e, "failed to export collection metadata for %s", c));
    }
  }
  if (Error e = exportSingleKey(ctx, eng, w, metadataKey()))
    return fail("exportSingleKey", wrapErr(e, "failed to export database metadata"));

  if (zw) {
    if (Error e = zw->Close()) return fail("zip.Close", wrapErr(e, "failed to close zip writer"));
  } else if (Error e = bw->Flush()) {
    return fail("bufio.Flush", e);
  }
  if (Error e = file->Close()) return fail("os.Close", e);
  if (zw && !password.empty())
    if (Error e = MarkAE2(out.tempPath())) return fail("zip.Close", wrapErr(e, "failed to close zip writer"));
  if (Error e = out.Commit()) return fail("os.Rename", wrapErr(e, "failed to create destination file"));
  return {};
}

// ---- import ----------------------------------------------------------------------------------

namespace {

// importInput is the source of the lines: the file itself, or the entry "export.jsonl" of a zip
// archive. Its first data is read at opening, so a wrong or missing password fails there.
struct importInput {
  std::unique_ptr<FileSource> file;
  std::unique_ptr<ZipReader> zip;
  std::string head;  // data read ahead from the zip entry
  size_t headPos = 0;

  struct source final : Reader {
    importInput& in;
    explicit source(importInput& i) : in(i) {}
    IOResult Read(std::span<char> buf) override {
      if (in.headPos < in.head.size()) {
        size_t k = std::min(buf.size(), in.head.size() - in.headPos);
        std::memcpy(buf.data(), in.head.data() + in.headPos, k);
        in.headPos += k;
        return {static_cast<int64_t>(k), {}};
      }
      if (in.zip) return in.zip->Read(buf);
      return in.file->Read(buf);
    }
  };
};

struct openFailure {
  std::string tag;
  Error err;
};

Result<std::unique_ptr<importInput>> openImportInput(const std::string& path, const std::string& password,
                                                     openFailure& why) {
  auto in = std::make_unique<importInput>();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = {"os.Open", wrapErr(Error::New(std::string("open ") + path + ": " + std::strerror(errno)),
                              "failed to open source file")};
    return Unexpected(why.err);
  }
  in->file = std::make_unique<FileSource>(platform::UniqueFd(fd));
  char magic[4];
  ssize_t got = ::pread(fd, magic, 4, 0);
  if (got != 4) {
    Error cause = got < 0 ? Error::New(std::strerror(errno)) : ErrEOF;
    why = {"os.ReadAt", wrapErr(cause, "failed to read file header")};
    return Unexpected(why.err);
  }
  if (std::string_view(magic, 4) != std::string_view("PK\x03\x04", 4)) return in;

  in->file.reset();
  auto zr = ZipReader::Open(path, password);
  if (!zr) {
    why = {"zip.OpenReader", wrapErr(zr.error(), "failed to open ZIP file")};
    return Unexpected(why.err);
  }
  in->zip = std::move(*zr);
  for (;;) {
    auto next = in->zip->Next();
    if (!next) {
      why = {"zip.OpenReader", wrapErr(next.error(), "failed to open ZIP file")};
      return Unexpected(why.err);
    }
    if (!*next) {
      why = {"zip.OpenReader", wrapErr({}, "no export.jsonl found in ZIP file")};
      return Unexpected(why.err);
    }
    if ((*next)->name != "export.jsonl") continue;
    auto refuse = [&](Error cause) {
      why = {"zip.Open", wrapErr(cause, "failed to open export.jsonl from ZIP")};
      return Unexpected(why.err);
    };
    // A password is given for an encrypted entry only; an entry that is encrypted needs one.
    if (!password.empty() && !(*next)->encrypted) return refuse(Error::New("the entry is not encrypted"));
    if (password.empty() && (*next)->encrypted)
      return refuse(Error::New("the entry is encrypted and needs a password"));
    in->head.resize(4096);
    IOResult r = in->zip->Read(in->head);
    if (r.err && !Is(r.err, ErrEOF)) return refuse(r.err);
    in->head.resize(static_cast<size_t>(r.n));
    return in;
  }
}

}  // namespace

Error DatabaseImpl::Import(const Context& ctx, const std::string& path, const std::string& password, bool replace,
                           const std::vector<std::string>& collections) {
  OpGuard g(*this);
  if (!g.ok()) return ErrEngineClosed;
  std::set<std::string, std::less<>> filter(collections.begin(), collections.end());
  auto fail = [&](std::string_view tag, Error e) {
    log(LogLevel::Error, "Import", tag, e);
    return e;
  };
  Engine& eng = *engine_;
  const std::string metaKey = metadataKey();

  // keep decides whether a parsed line is imported, and gives its document collection.
  struct kept {
    bool keep = false;
    std::optional<std::string> docColl;
  };
  auto classify = [&](const importLine& rec) -> kept {
    kept k;
    if (rec.ID.empty()) return k;
    bool isIndexEntry = startsWith(rec.ID, sep("ix"));
    if (rec.Doc.empty() && !isIndexEntry) return k;
    if (!filter.empty()) {
      auto c = keyCollection(rec.ID);
      if (!c) {
        if (rec.ID != metaKey) return k;
      } else if (!filter.count(*c)) {
        return k;
      }
    }
    if (startsWith(rec.ID, sep("cc"))) return k;
    if (startsWith(rec.ID, sep("d"))) {
      auto c = keyCollection(rec.ID);
      if (c) k.docColl = *c;
    }
    k.keep = true;
    return k;
  };

  // walk reads every line of the input; fn gets the line number and the parsed line.
  auto walk = [&](const std::function<Error(int64_t, const importLine&)>& fn) -> Error {
    openFailure why;
    auto in = openImportInput(path, password, why);
    if (!in) return fail(why.tag, why.err);
    importInput::source src(**in);
    lineReader lines(src, 4096);
    for (int64_t n = 0;;) {
      if (n % kImportBatch == 0)
        if (Error e = ctx.Err()) return e;
      auto line = lines.ReadLine();
      ++n;
      if (!line) {
        if (Is(line.error(), ErrEOF)) return {};
        return fail("lineReader.ReadLine", wrapErr(line.error(), "failed to read line %d from source file", n));
      }
      if (line->empty()) continue;
      importLine rec;
      if (Error e = utilz::DecodeJSON(*line, rec))
        return fail("utilz.DecodeJSON", wrapErr(e, "failed to parse JSON at line %d", n));
      if (Error e = fn(n, rec)) return e;
    }
  };

  // Replace mode reads the whole input first: nothing is removed unless every line parses. It
  // also learns which collections the file brings documents for, so that they are emptied
  // before any line is loaded.
  std::vector<std::string> toDrop;
  if (replace) {
    std::set<std::string> seenColls;
    if (Error e = walk([&](int64_t, const importLine& rec) -> Error {
          kept k = classify(rec);
          if (k.keep && k.docColl && seenColls.insert(*k.docColl).second) toDrop.push_back(*k.docColl);
          return {};
        }))
      return e;
  }

  std::map<std::string, int64_t> counts;
  for (const auto& c : toDrop) {
    counts[c] = 0;
    std::string tag;
    if (Error e = removeCollectionRecords(ctx, eng, c, "failed to drop collection %s", tag)) return fail(tag, e);
    std::string d = documentPrefix(c);
    std::string ix = sep(sep("ix") + c);
    if (auto [n, e] = eng.DeleteRange(ctx, ix, prefixEnd(ix)); e)
      return fail("engine.DeleteRange", wrapErr(e, "failed to delete indices for collection %s", c));
    // The old expiry records go too: left behind, they would name re-imported documents.
    std::string z = ttlMetaKey(d);
    std::vector<std::pair<std::string, std::string>> ttl;
    if (Error e = eng.Iterate(ctx, z, prefixEnd(z), [&](std::string_view k, std::string_view v) -> Result<bool> {
          ttl.emplace_back(k, v);
          return true;
        }))
      return fail("engine.Iterate", wrapErr(e, "failed to delete TTL records for collection %s", c));
    for (const auto& [mk, dk] : ttl) {
      if (Error e = eng.Delete(ctx, dk); e && !Is(e, ErrDocumentNotFound))
        return fail("engine.Delete", wrapErr(e, "failed to delete TTL records for collection %s", c));
      if (Error e = eng.Delete(ctx, mk); e && !Is(e, ErrDocumentNotFound))
        return fail("engine.Delete", wrapErr(e, "failed to delete TTL records for collection %s", c));
    }
  }
  if (!toDrop.empty()) indexCache_.invalidateAll();

  auto made = eng.NewBatch(0);
  if (!made) return fail("engine.EngineBatch", wrapErr(made.error(), "failed to create batch writer"));
  rollingBatch held{std::move(*made)};
  std::unique_ptr<EngineBatch>& batch = held.b;
  bool pending = false;
  int64_t put = 0;

  Error loadErr = walk([&](int64_t n, const importLine& rec) -> Error {
    kept k = classify(rec);
    if (!k.keep) return {};
    if (k.docColl) {
      // Expiry records follow the document's own "meta"."exp": the old ones of a document that is
      // merged over go, new ones are made for an expiry.
      deleteTTLItemsWithBatch(ctx, rec.ID, *batch);
      if (auto doc = NewDocumentFromRawBytes(rec.Doc.text); doc && (*doc)->Metadata().Expiration > 0) {
        noteExpiryRecords();
        if (Error e = addOrUpdateTTLItemsWithBatch(logger_, name_, (*doc)->Metadata().Expiration, rec.ID, *batch))
          return fail("batch.Put", wrapErr(e, "failed to add record to batch at line %d", n));
      }
    }
    if (Error e = batch->Put(rec.ID, rec.Doc.text))
      return fail("batch.Put", wrapErr(e, "failed to add record to batch at line %d", n));
    if (k.docColl) counts[*k.docColl] += 1;
    if (++put % kImportBatch == 0) {
      if (Error e = batch->Commit(ctx)) return fail("batch.Commit", wrapErr(e, "failed to commit batch at line %d", n));
      auto next = eng.NewBatch(0);
      if (!next)
        return fail("engine.EngineBatch", wrapErr(next.error(), "failed to create new batch writer after commit"));
      batch = std::move(*next);
      pending = false;
    } else {
      pending = true;
    }
    return {};
  });
  if (loadErr) return loadErr;
  if (pending)
    if (Error e = batch->Commit(ctx)) return fail("batch.Commit", wrapErr(e, "failed to commit final batch"));

  if (!counts.empty()) {
    auto cb = eng.NewBatch(0);
    if (!cb) return fail("engine.EngineBatch", wrapErr(cb.error(), "failed to create batch for collection counters"));
    for (const auto& [c, n] : counts) {
      int64_t value = n;
      if (!replace) {
        // Every stored document record counts, as the expired-document cleanup takes one off
        // for every record it deletes.
        auto stored = countDocuments(ctx, c, CountMode::Fast);
        if (!stored) return fail("countDocuments", stored.error());
        value = *stored;
      }
      if (Error e = (*cb)->Put(counterKey(c), encodeCounter(value)))
        return fail("counterBatch.Put", wrapErr(e, "failed to set counter for collection %s", c));
    }
    if (Error e = (*cb)->Commit(ctx))
      return fail("counterBatch.Commit", wrapErr(e, "failed to commit collection counters"));
  }
  indexCache_.invalidateAll();
  for (const auto& [c, n] : counts) collCounters_.remove(c);
  loadCollCounters();
  if (Error e = migrateCompoundIndices(ctx)) return fail("migrateCompoundIndices", e);
  // The export carries no list markers: they are derived from the documents again, so that an
  // index that holds entries of a list value is walked as one.
  for (const auto& [c, n] : counts)
    if (Error e = restoreListMarkers(ctx, c)) return fail("restoreListMarkers", e);
  return {};
}

}  // namespace vorn::orvel::db
