/*
 * Holds a set of documents in memory with a parallel list of their IDs, and lets callers step
 * through, narrow, sort and export it. Both lists are immutable shared storage seen through
 * ranges, so limiting or skipping copies no documents, and a derived cursor keeps its documents
 * after its source is closed. One reader-writer lock guards the lists, the position and the
 * recorded error. A cursor starts before the first document, so a move must precede the first
 * single-document read. The codec at the end carries an exported cursor to JSON and back.
 */
#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/mutex.h"
#include "orvel/db/compare.h"
#include "orvel/db/cursor_impl.h"
#include "orvel/db/database_util.h"
#include "orvel/db/document_impl.h"
#include "orvel/db/query/condition_eval.h"
#include "utilz/base64.h"

namespace vorn::orvel::db {

namespace {

constexpr std::string_view kService = "orveldb";

// A view of one list: shared storage and the range [off, off+len) of it.
template <class T>
struct listView {
  std::shared_ptr<const std::vector<T>> store;
  size_t off = 0;
  size_t len = 0;

  static listView of(std::vector<T> v) {
    listView l;
    // The size is taken before the move, which leaves v without its elements.
    l.len = v.size();
    l.store = std::make_shared<const std::vector<T>>(std::move(v));
    return l;
  }
  const T& operator[](size_t i) const { return (*store)[off + i]; }
  // Offsets add up and nothing is checked, so callers clamp first: Skip(2) and then Skip(1) on
  // five documents gives off 3, len 2.
  listView sub(size_t from, size_t n) const { return listView{store, off + from, n}; }
  std::vector<T> copy() const {
    // A closed cursor's view has no store, so the empty case must return before the store is
    // dereferenced.
    if (len == 0) return {};
    return std::vector<T>(store->begin() + static_cast<std::ptrdiff_t>(off),
                          store->begin() + static_cast<std::ptrdiff_t>(off + len));
  }
};

class cursor;

class documentCursorExport final : public CursorExport {
 public:
  // Sharing ownership keeps the cursor alive as long as its export; the list is read at each call,
  // so after Close the export is empty.
  explicit documentCursorExport(std::shared_ptr<cursor> c) : cursor_(std::move(c)) {}
  Result<ExportedCursor> FullCursor() override;
  Result<std::vector<std::string>> JSON() override;
  Result<std::string> JSONPretty() override;

 protected:
  Error decodeArray(const std::function<Error(std::string_view)>& decode) override;

 private:
  std::shared_ptr<cursor> cursor_;
};

struct docWithField {
  DocumentPtr doc;
  std::string id;
  Value field;
};

class cursor final : public Cursor, public std::enable_shared_from_this<cursor> {
 public:
  cursor(listView<DocumentPtr> docs, listView<std::string> ids, std::string dbName, std::string collName, Logger logger,
         bool loggerWasAutoCreated)
      : docs_(std::move(docs)),
        docIDs_(std::move(ids)),
        originalCount_(static_cast<int64_t>(docs_.len)),
        dbName_(std::move(dbName)),
        collName_(std::move(collName)),
        logger_(std::move(logger)),
        loggerWasAutoCreated_(loggerWasAutoCreated) {}

  Result<std::vector<DocumentPtr>> AllDocs() override {
    ReaderLock lock(mu_);
    return docs_.copy();
  }
  Result<std::vector<std::string>> AllIDs() override {
    ReaderLock lock(mu_);
    return docIDs_.copy();
  }

  Error Batch(int64_t size, const std::function<Error(const std::vector<DocumentPtr>&)>& fn) override {
    // With 250 documents and a size of 0, fn gets 100, 100 and then the remaining 50. The buffer
    // is reused, so fn must copy what it wants to keep.
    if (size <= 0) size = 100;
    std::vector<DocumentPtr> buf;
    buf.reserve(static_cast<size_t>(size));
    Error err = walk("Batch", [&](const DocumentPtr& d) -> Error {
      buf.push_back(d);
      if (static_cast<int64_t>(buf.size()) < size) return {};
      Error e = fn(buf);
      buf.clear();
      return e;
    });
    if (err) return err;
    if (!buf.empty())
      if (Error e = fn(buf)) return e;
    return recordedErr();
  }

  Error Close() override {
    // Dropping the views frees the storage only if no derived cursor still shares it. The logger
    // is closed only where NewCursor made it.
    WriterLock lock(mu_);
    docs_ = {};
    docIDs_ = {};
    if (loggerWasAutoCreated_ && logger_) logger_->Close();
    return {};
  }

  Result<int64_t> Count() override {
    ReaderLock lock(mu_);
    return originalCount_;
  }

  Result<DocumentPtr> Doc() override {
    ReaderLock lock(mu_);
    return docAt("Doc");
  }

  Error Err() override { return recordedErr(); }

  std::shared_ptr<CursorExport> Export() override { return std::make_shared<documentCursorExport>(shared_from_this()); }

  Result<std::shared_ptr<Cursor>> Filter(const std::function<Result<bool>(const DocumentPtr&)>& keep) override {
    ReaderLock lock(mu_);
    // keep runs under the read lock, so it must not move, rewind or close this cursor, which would
    // wait for the write lock.
    std::vector<DocumentPtr> docs;
    std::vector<std::string> ids;
    for (size_t i = 0; i < docs_.len; ++i) {
      auto k = keep(docs_[i]);
      if (!k) {
        Error e = wrapErr(k.error(), "filter function error");
        logError("Filter", "filter", e);
        return Unexpected(e);
      }
      if (!*k) continue;
      docs.push_back(docs_[i]);
      // The IDs can run out before the documents do; the gap is at the end, so the ones present
      // still pair by index.
      if (i < docIDs_.len) ids.push_back(docIDs_[i]);
    }
    return derived(listView<DocumentPtr>::of(std::move(docs)), listView<std::string>::of(std::move(ids)));
  }

  Error ForEach(const std::function<Error(const DocumentPtr&)>& fn) override {
    if (Error e = walk("ForEach", fn)) return e;
    return recordedErr();
  }

  bool HasNext() override {
    ReaderLock lock(mu_);
    // The cast comes before the subtraction: an empty list then gives -1, where unsigned
    // arithmetic would wrap to a huge bound.
    return position_ < static_cast<int64_t>(docs_.len) - 1;
  }
  bool HasPrevious() override {
    ReaderLock lock(mu_);
    return position_ > 0;
  }

  Result<std::string> ID() override {
    ReaderLock lock(mu_);
    if (position_ < 0 || position_ >= static_cast<int64_t>(docIDs_.len)) {
      logError("ID", "bounds", ErrCursorOutOfBounds);
      return Unexpected(ErrCursorOutOfBounds);
    }
    return docIDs_[static_cast<size_t>(position_)];
  }

  Result<bool> IsEmpty() override {
    ReaderLock lock(mu_);
    return docs_.len == 0;
  }

  Result<std::string> JSON() override {
    auto d = currentDocForRead("JSON");
    if (!d) return Unexpected(d.error());
    return (*d)->JSON();
  }

  Result<std::shared_ptr<Cursor>> Limit(int64_t n) override {
    // Zero or less means no limit and returns this very cursor, position included; otherwise the
    // new cursor starts before its first document.
    if (n <= 0) return std::shared_ptr<Cursor>(shared_from_this());
    ReaderLock lock(mu_);
    // The range counts from the start of the list, not from the current position.
    size_t k = std::min(static_cast<size_t>(n), docs_.len);
    return derived(docs_.sub(0, k), docIDs_.sub(0, std::min(k, docIDs_.len)));
  }

  Result<utilz::JsonObject> Map() override {
    auto d = currentDocForRead("Map");
    if (!d) return Unexpected(d.error());
    return (*d)->Map();
  }

  std::string MustID() override {
    auto id = ID();
    if (!id) {
      Log(logger_, LogLevel::Error, kService, "MustID", "ID", id.error(),
          "WILL PANIC: use ID() instead of MustID() in production code", fields());
      throw CursorPanic(id.error());
    }
    return *id;
  }

  bool Next() override {
    WriterLock lock(mu_);
    // An ended context stops the move before the position changes, so false can mean either the
    // end of the list or an error that Err reports.
    if (contextEnded()) return false;
    if (position_ < static_cast<int64_t>(docs_.len) - 1) {
      ++position_;
      return true;
    }
    return false;
  }

  bool Previous() override {
    WriterLock lock(mu_);
    if (contextEnded()) return false;
    // Stops at the first document and does not step back to -1; after RewindToEnd on three
    // documents it visits 2, 1 and 0.
    if (position_ > 0) {
      --position_;
      return true;
    }
    return false;
  }

  Error Rewind() override {
    WriterLock lock(mu_);
    position_ = -1;
    return {};
  }
  Error RewindToEnd() override {
    WriterLock lock(mu_);
    position_ = static_cast<int64_t>(docs_.len);
    return {};
  }

  Result<std::shared_ptr<Cursor>> Skip(int64_t n) override {
    if (n <= 0) return std::shared_ptr<Cursor>(shared_from_this());
    ReaderLock lock(mu_);
    size_t k = std::min(static_cast<size_t>(n), docs_.len);
    size_t ki = std::min(k, docIDs_.len);
    return derived(docs_.sub(k, docs_.len - k), docIDs_.sub(ki, docIDs_.len - ki));
  }

  Result<std::shared_ptr<Cursor>> SortBy(const std::string& field, SortOrder order) override {
    // Documents, IDs and keys are gathered under the lock and sorted without it, with each key
    // computed once rather than per comparison.
    std::vector<docWithField> recs;
    {
      ReaderLock lock(mu_);
      recs.reserve(docs_.len);
      for (size_t i = 0; i < docs_.len; ++i) {
        auto body = docs_[i]->Map();
        const utilz::JsonValue* v = getNestedValue(body, field);
        Value key = v ? Value::FromJson(*v) : Value();
        // sortKey can return a reference to key itself, which ends with this iteration, so the
        // result is copied.
        recs.push_back({docs_[i], i < docIDs_.len ? docIDs_[i] : std::string(), Value(sortKey(key, order))});
      }
    }
    std::stable_sort(recs.begin(), recs.end(), [order](const docWithField& a, const docWithField& b) {
      int c = compareValues(a.field, b.field);
      // Descending turns the test round instead of reversing the sorted list, which would also
      // reverse documents with equal keys.
      return order == SortAscending ? c < 0 : c > 0;
    });
    std::vector<DocumentPtr> docs;
    std::vector<std::string> ids;
    docs.reserve(recs.size());
    ids.reserve(recs.size());
    for (auto& r : recs) {
      docs.push_back(std::move(r.doc));
      ids.push_back(std::move(r.id));
    }
    return derived(listView<DocumentPtr>::of(std::move(docs)), listView<std::string>::of(std::move(ids)));
  }

  std::shared_ptr<Cursor> WithContext(const Context& ctx) override {
    WriterLock lock(mu_);
    // Changes this cursor rather than a copy. Only Next and Previous consult the context.
    ctx_ = ctx;
    return shared_from_this();
  }

  // The export view's access to the whole current list, under the read lock.
  template <class F>
  auto readAll(F&& f) {
    // f must return something that owns its data, because the lock is released on return.
    ReaderLock lock(mu_);
    return f(docs_, docIDs_);
  }
  void logError(std::string_view fn, std::string_view tag, const Error& err) const {
    Log(logger_, LogLevel::Error, kService, fn, tag, err, {}, fields());
  }

 protected:
  Result<DocumentPtr> currentDocForRead(std::string_view fn) override {
    auto d = Doc();
    if (!d) {
      Error e = wrapErr(d.error(), "failed to get document");
      logError(fn, "Doc", e);
      return Unexpected(e);
    }
    return d;
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields() const { return {{"DB", dbName_}, {"Coll", collName_}}; }

  // docAt reads the current document; the caller holds the lock.
  Result<DocumentPtr> docAt(std::string_view fn) const REQUIRES_SHARED(mu_) {
    // Both ends are positions a cursor can really hold: -1 after Rewind and docs_.len after
    // RewindToEnd. A closed cursor's empty list fails here too.
    if (position_ < 0 || position_ >= static_cast<int64_t>(docs_.len)) {
      logError(fn, "bounds", ErrCursorOutOfBounds);
      return Unexpected(ErrCursorOutOfBounds);
    }
    return docs_[static_cast<size_t>(position_)];
  }

  // contextEnded records the context's error when it has ended; the caller holds the write lock.
  bool contextEnded() REQUIRES(mu_) {
    if (!ctx_) return false;
    if (Error e = ctx_->Err()) {
      // Nothing clears the error again, not even Rewind, so a later ForEach or Batch that gets
      // through its walk still returns it.
      err_ = e;
      return true;
    }
    return false;
  }

  Error recordedErr() const {
    ReaderLock lock(mu_);
    return err_;
  }

  // walk rewinds, then steps and reads under the lock and calls fn without it.
  Error walk(std::string_view fn, const std::function<Error(const DocumentPtr&)>& visit) {
    {
      WriterLock lock(mu_);
      // The walk uses the cursor's own position, so a callback that moves the cursor changes which
      // document comes next. A finished walk leaves the position on the last document.
      position_ = -1;
    }
    while (true) {
      {
        WriterLock lock(mu_);
        if (position_ >= static_cast<int64_t>(docs_.len) - 1) return {};
        ++position_;
      }
      Result<DocumentPtr> d;
      {
        ReaderLock lock(mu_);
        d = docAt(fn);
      }
      if (!d) return d.error();
      if (Error e = visit(*d)) return e;
    }
  }

  std::shared_ptr<Cursor> derived(listView<DocumentPtr> docs, listView<std::string> ids) const {
    // Reads only members fixed at construction, so no lock is needed. Context and position are not
    // handed on, and false leaves closing the logger to the source.
    return std::make_shared<cursor>(std::move(docs), std::move(ids), dbName_, collName_, logger_, false);
  }

  mutable SharedMutex mu_;
  listView<DocumentPtr> docs_ GUARDED_BY(mu_);
  listView<std::string> docIDs_ GUARDED_BY(mu_);
  int64_t originalCount_ GUARDED_BY(mu_) = 0;  // what Count reports; Close leaves it
  // Fixed when the cursor is made.
  std::string dbName_;
  std::string collName_;
  Logger logger_;
  bool loggerWasAutoCreated_ = false;
  std::optional<Context> ctx_ GUARDED_BY(mu_);  // absent until WithContext
  int64_t position_ GUARDED_BY(mu_) = -1;       // -1 before the first document; docs_.len after the last
  Error err_ GUARDED_BY(mu_);                   // the context error a move met
};

Result<ExportedCursor> documentCursorExport::FullCursor() {
  return cursor_->readAll([](const listView<DocumentPtr>& docs, const listView<std::string>& ids) {
    ExportedCursor out;
    out.Docs.reserve(docs.len);
    for (size_t i = 0; i < docs.len; ++i) out.Docs.push_back(docs[i]->Export());
    out.DocIDs = ids.copy();
    return out;
  });
}

Result<std::vector<std::string>> documentCursorExport::JSON() {
  return cursor_->readAll([](const listView<DocumentPtr>& docs, const listView<std::string>&) {
    std::vector<std::string> out;
    out.reserve(docs.len);
    for (size_t i = 0; i < docs.len; ++i) out.push_back(docs[i]->JSON());
    return out;
  });
}

Result<std::string> documentCursorExport::JSONPretty() {
  // Only gathering and encoding happen under the lock; logging and indenting work on the returned
  // result.
  auto text = cursor_->readAll([](const listView<DocumentPtr>& docs, const listView<std::string>&) {
    std::vector<utilz::JsonObject> maps;
    maps.reserve(docs.len);
    for (size_t i = 0; i < docs.len; ++i) maps.push_back(docs[i]->Map());
    return utilz::EncodeJSON(maps);
  });
  if (!text) {
    Error e = wrapErr(text.error(), "failed to marshal documents to JSON");
    cursor_->logError("JSONPretty", "utilz.EncodeJSON", e);
    return Unexpected(e);
  }
  return indentJSON(*text);
}

Error documentCursorExport::decodeArray(const std::function<Error(std::string_view)>& decode) {
  return cursor_->readAll([&](const listView<DocumentPtr>& docs, const listView<std::string>&) -> Error {
    // The bodies are joined as they stand, so each reaches its element without a generic detour.
    auto join = [&](bool checkEach) {
      std::string array = "[";
      for (size_t i = 0; i < docs.len; ++i) {
        if (i) array += ',';
        const std::string& body = docs[i]->JSON();
        utilz::JsonValue probe;
        // An empty body would leave a comma with no element beside it, so it becomes {} even in
        // the unchecked pass.
        if (body.empty() || (checkEach && utilz::DecodeJSON(body, probe)))
          array += "{}";
        else
          array += body;
      }
      array += ']';
      return array;
    };
    // The unchecked join avoids parsing each body twice. Only a syntax error leads to the second
    // pass: the bodies {"a":1} and {x give [{"a":1},{x] first and [{"a":1},{}] second.
    Error err = decode(join(false));
    if (err && Is(err, utilz::ErrJSONSyntax)) err = decode(join(true));  // a body that does not decode reads as {}
    if (!err) return {};
    Error e = wrapErr(err, "failed to unmarshal JSON into target object");
    cursor_->logError("Decode", "utilz.DecodeJSON", e);
    return e;
  });
}

}  // namespace

std::shared_ptr<Cursor> NewCursor(std::vector<DocumentPtr> docs, std::vector<std::string> ids,
                                  const Collection* collection, Logger logger) {
  // Recorded before the logger is replaced, since it decides whether Close closes the logger.
  bool own = !logger;
  if (own) logger = NewDiscardLogger();
  return std::make_shared<cursor>(listView<DocumentPtr>::of(std::move(docs)), listView<std::string>::of(std::move(ids)),
                                  collection ? collection->DBName() : std::string(),
                                  collection ? collection->Name() : std::string(), std::move(logger), own);
}

}  // namespace vorn::orvel::db

namespace vorn::utilz {

void JsonCodec<orvel::ExportedCursor>::Encode(JsonWriter& w, const orvel::ExportedCursor& c) {
  w.BeginObject();
  w.Key("docs");
  w.BeginArray();
  // Base64 lets arbitrary document bytes pass through a JSON string; the IDs are written as they
  // are.
  for (const auto& d : c.Docs) w.String(Base64Encode(d));
  w.EndArray();
  w.Key("docIDs");
  w.BeginArray();
  for (const auto& id : c.DocIDs) w.String(id);
  w.EndArray();
  w.EndObject();
}

void JsonCodec<orvel::ExportedCursor>::Decode(JsonReader& r, orvel::ExportedCursor& c) {
  // Mirrors the encoded form, with docs still as Base64 text; the key names must match those in
  // Encode.
  struct wire {
    std::vector<std::string> docs;
    std::vector<std::string> docIDs;
    static auto JsonFields() {
      using utilz::Field;
      return utilz::Fields(Field("docs", &wire::docs), Field("docIDs", &wire::docIDs));
    }
  } in;
  detail::Decode(r, in);
  c.Docs.clear();
  for (const auto& d : in.docs) {
    auto raw = Base64Decode(d);
    if (!raw) {
      // The first entry that does not decode ends the work with c partly filled, so c counts only
      // if the reader holds no error.
      r.SetError(raw.error());
      return;
    }
    c.Docs.push_back(std::move(*raw));
  }
  c.DocIDs = std::move(in.docIDs);
}

}  // namespace vorn::utilz
