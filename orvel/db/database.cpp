#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/hex.h"
#include "orvel/db/database_impl.h"
#include "orvel/db/database_json.h"
#include "orvel/db/database_private.h"
#include "orvel/db/database_util.h"
#include "orvel/db/transaction.h"
#include "orvel/db/workers.h"
#include "orvel/layout.h"
#include "utilz/fault.h"

namespace vorn::orvel::db {

std::string hexName(std::string_view name) { return HexEncode(name); }

namespace {

Options newOptions(const std::vector<Option>& opts) {
  Options o;
  for (const auto& opt : opts)
    if (opt) opt(o);
  return o;
}

bool powerOfTwo(int n) { return n > 0 && (n & (n - 1)) == 0; }

// openFailure closes what the open made so far: the engine (when open) and the lock.
Error openFailure(const std::shared_ptr<engine::TavrineEngine>& eng, std::unique_ptr<FileLock>& lock, Error err) {
  if (eng) IgnoreError(eng->Close(), "the open error is the one reported; this only frees what it made");
  if (lock) IgnoreError(lock->Release(), "the open error is the one reported; this only frees what it made");
  return err;
}

}  // namespace

// ---- operation guard -------------------------------------------------------------------------

OpGuard::OpGuard(DatabaseImpl& db) : db_(db) {
  std::lock_guard lk(db_.opsMu_);
  ok_ = db_.engineClosed_.load() == 0;
  if (ok_) ++db_.activeOps_;
}

OpGuard::~OpGuard() {
  if (!ok_) return;
  std::lock_guard lk(db_.opsMu_);
  if (--db_.activeOps_ == 0) db_.opsCv_.notify_all();
}

// ---- opening ---------------------------------------------------------------------------------

DatabaseImpl::DatabaseImpl(std::string name, std::string path, std::shared_ptr<engine::TavrineEngine> engine,
                           std::unique_ptr<FileLock> lock, const Options& o, std::string layoutVersion)
    : logger_(o.logger),
      path_(std::move(path)),
      name_(std::move(name)),
      dataLayoutVer_(std::move(layoutVersion)),
      hub_(static_cast<uint32_t>(powerOfTwo(o.documentLockStripes) ? o.documentLockStripes : 16384)),
      lock_(std::move(lock)),
      engine_(std::move(engine)),
      indexCache_(engine_),
      resultSetDefaultLimit_(o.resultSetDefaultLimit < 1 ? 20000 : o.resultSetDefaultLimit),
      resultSetHardLimit_(o.resultSetHardLimit < 1 ? 100000 : o.resultSetHardLimit),
      finderBatchSize_(o.finderBatchSize < 1 ? 20000 : o.finderBatchSize),
      failSetOnMissingID_(o.failSetOnMissingID),
      strictResultLimits_(o.strictResultLimits),
      uidGenerator_(o.uidGenerator ? o.uidGenerator : UIDGenerator(UID)) {}

void DatabaseImpl::log(LogLevel level, std::string_view fn, std::string_view tag, const Error& err,
                       std::string_view comment, std::vector<std::pair<std::string, std::string>> fields) const {
  if (!logger_ || !logger_->Enabled(level)) return;
  fields.insert(fields.begin(), {"DB", name_});
  Log(logger_, level, kDbService, fn, tag, err, comment, std::move(fields));
}

namespace {
Result<std::shared_ptr<Database>> openOrCreate(const std::string& folder, const std::string& name,
                                               const std::vector<Option>& opts) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(folder, ec);
  if (ec) return Unexpected(wrapErr(Error::New(ec.message()), "could not get absolute path to database"));
  std::string dbPath = (abs / hexName(name)).lexically_normal().string();
  if (dbPath.size() > 1 && dbPath.back() == '/') dbPath.pop_back();

  Options o = newOptions(opts);
  unsigned dirMode = o.dirMode ? o.dirMode : 0755;
  unsigned fileMode = o.fileMode ? o.fileMode : 0666;
  if (Error e = makeDirs(dbPath, dirMode)) return Unexpected(wrapErr(e, "failed to create database directory"));

  auto timeout = o.openLockTimeout.count() == 0 ? std::chrono::nanoseconds(std::chrono::seconds(5)) : o.openLockTimeout;
  auto locked = tryToLock(dbPath + "/" + kLockFileName, timeout, dirMode, fileMode);
  if (!locked) return Unexpected(wrapErr(locked.error(), ""));
  std::unique_ptr<FileLock> lock = std::move(*locked);

  auto opened = engine::New(dbPath, o.engineOptions);
  if (!opened) {
    Error e = opened.error();
    return Unexpected(openFailure(nullptr, lock, wrapErr(e, "could not create new engine")));
  }
  std::shared_ptr<engine::TavrineEngine> eng = *opened;

  // The metadata record decides whether this is a database of ours, and of which layout.
  Context bg;
  std::string metaKey = metadataKey();
  DatabaseMeta meta;
  bool isNew = false;
  auto stored = eng->Get(bg, metaKey);
  if (!stored) {
    if (!Is(stored.error(), ErrDocumentNotFound))
      return Unexpected(openFailure(eng, lock, wrapErr(stored.error(), "failed to read database metadata")));
    bool foreign = false;
    Error walkErr = iterateEngineKeys(bg, *eng, "", "", false, [&](std::string_view k) -> Result<bool> {
      if (k == metaKey) return true;
      foreign = true;
      return false;
    });
    if (walkErr) return Unexpected(openFailure(eng, lock, wrapErr(walkErr, "failed to read database metadata")));
    if (foreign)
      return Unexpected(
          openFailure(eng, lock, wrapErr({}, "doesn't look like a OrvelDB V6+ database, cannot open it")));
    isNew = true;
  } else {
    if (Error e = decodeDatabaseMeta(*stored, meta))
      return Unexpected(openFailure(eng, lock, wrapErr(e, "failed to decode database metadata")));
    if (!IsDataLayoutVersionCompatible(meta.DataLayoutVersion))
      return Unexpected(
          openFailure(eng, lock,
                      wrapErr({}, "incompatible data layout version: %s (this build reads layouts from %s up to %s)",
                              meta.DataLayoutVersion, kMinDataLayoutVersion, kMaxDataLayoutVersion)));
  }

  if (!o.logger)
    return Unexpected(
        openFailure(eng, lock, wrapErr({}, "logger is mandatory, use WithLogger() option to provide one")));

  auto db = std::make_shared<DatabaseImpl>(name, dbPath, eng, std::move(lock), o,
                                           isNew ? std::string(kDataLayoutVersion) : meta.DataLayoutVersion);
  auto failed = [&](Error err) {
    IgnoreError(eng->Close(), "the open error is the one reported; this only frees what it made");
    db->releaseLock();
    return Unexpected(err);
  };

  TimePoint now = Clock::now();
  if (isNew) {
    meta = DatabaseMeta{now, std::nullopt, std::string(kDataLayoutVersion), now};
    auto text = encodeDatabaseMeta(meta);
    if (!text) return failed(wrapErr(text.error(), "failed to encode new metadata"));
    if (Error e = eng->Put(bg, metaKey, *text)) return failed(wrapErr(e, "failed to save new metadata"));
  } else {
    meta.LastOpened = now;
    auto text = encodeDatabaseMeta(meta);
    if (!text) return failed(wrapErr(text.error(), "failed to encode updated metadata"));
    if (Error e = eng->Put(bg, metaKey, *text)) return failed(wrapErr(e, "failed to save updated metadata"));
  }

  db->loadCollCounters();
  // Compound indices stored in an older entry layout are rebuilt before anyone reads them.
  if (Error e = db->migrateCompoundIndices(bg)) {
    db->log(LogLevel::Error, "OpenOrCreate", "migrateCompoundIndices", e);
    return failed(wrapErr(e, "failed to migrate compound indices"));
  }
  db->startCompactionWorker(o.compactionInterval);
  db->startTtlCleanupWorker(o.cleanupInterval);
  db->log(LogLevel::Debug, "OpenOrCreate", "success");
  return std::shared_ptr<Database>(db);
}
}  // namespace

// ---- checking ------------------------------------------------------------------------------

namespace {

// lockIfFree takes the database's lock without waiting: ErrDatabaseHeld when another process has
// it. A lock file it had to make is removed again when the lock is let go, as the database does.
Result<std::unique_ptr<FileLock>> lockIfFree(const std::string& path, bool& made) {
  for (;;) {
    platform::UniqueFd opened(::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    made = opened.valid();
    if (!made) opened.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened) {
      if (errno == ENOENT) continue;  // removed by its holder in between
      return Unexpected(wrapErr(Error::New(std::strerror(errno)), "failed to lock file"));
    }
    const int fd = opened.get();
    auto lock = std::make_unique<FileLock>(std::move(opened), path);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return Unexpected(ErrDatabaseHeld);
      return Unexpected(wrapErr(Error::New(std::strerror(errno)), "failed to lock file"));
    }
    // The holder before us may have removed the file at its close: only the one at the path counts.
    struct stat held {
    }, now{};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino)
      return lock;
  }
}

Error verifyStore(const std::string& dbPath) {
  auto opened = engine::New(dbPath, {[](engine::Options& o) {
                              o.ReadOnly = true;
                              o.VerifyTables = true;
                            }});
  if (!opened) return wrapErr(opened.error(), "could not open the store read-only");
  std::shared_ptr<engine::TavrineEngine> eng = *opened;
  Error err;
  DatabaseMeta meta;
  auto stored = eng->Get(Context(), metadataKey());
  if (!stored)
    err = Is(stored.error(), ErrDocumentNotFound) ? Error::New("it has no metadata record: not a database of ours")
                                                  : wrapErr(stored.error(), "failed to read database metadata");
  else if (Error e = decodeDatabaseMeta(*stored, meta))
    err = wrapErr(e, "failed to decode database metadata");
  else if (!IsDataLayoutVersionCompatible(meta.DataLayoutVersion))
    err = wrapErr({}, "incompatible data layout version: %s (this build reads layouts from %s up to %s)",
                  meta.DataLayoutVersion, kMinDataLayoutVersion, kMaxDataLayoutVersion);
  Error closed = eng->Close();
  return err ? err : closed;
}

}  // namespace

// ---- closing ---------------------------------------------------------------------------------

void DatabaseImpl::releaseLock() {
  if (lock_)
    IgnoreError(lock_->Release(), "the database is closed; a lock file left behind is taken over at the next open");
}

Error DatabaseImpl::Close(const Context& ctx) {
  int32_t expected = 0;
  if (!engineClosed_.compare_exchange_strong(expected, 1)) return {};
  safeStopTickers();
  // No operation may find the engine closed under its feet: wait for the running ones.
  {
    std::unique_lock lk(opsMu_);
    opsCv_.wait(lk, [&] { return activeOps_ == 0; });
  }
  storeCollCounters();

  std::string metaKey = metadataKey();
  auto stored = engine_->Get(ctx, metaKey);
  if (!stored) {
    log(LogLevel::Error, "Close", "engine.Get", stored.error());
  } else {
    DatabaseMeta meta;
    if (!decodeDatabaseMeta(*stored, meta)) {
      meta.LastClosed = Clock::now();
      auto text = encodeDatabaseMeta(meta);
      if (text) {
        if (Error e = engine_->Put(ctx, metaKey, *text)) log(LogLevel::Error, "Close", "engine.Put", e);
      }
    }
  }

  if (Error e = engine_->Close()) {
    log(LogLevel::Error, "Close", "engine.Close", e);
    return wrapErr(e, "failed to close database engine");
  }
  if (lock_) {
    if (Error e = lock_->ReleaseAndRemove()) {
      log(LogLevel::Error, "Close", "lock.Unlock", e);
      return wrapErr(e, "failed to unlock database lock");
    }
  }
  return {};
}

// ---- small operations ------------------------------------------------------------------------

std::pair<std::string, std::string> DatabaseImpl::Versions() const {
  return {std::string(kLibraryVersion), dataLayoutVer_};
}

Result<std::shared_ptr<Engine>> DatabaseImpl::EngineOf() {
  if (closed()) return Unexpected(ErrEngineClosed);
  return std::shared_ptr<Engine>(engine_);
}

bool DatabaseImpl::IsEmpty() {
  OpGuard g(*this);
  if (!g.ok()) return false;
  std::string metaKey = metadataKey();
  bool empty = true;
  IgnoreError(iterateEngineKeys(Context(), *engine_, "", "", false,
                                [&](std::string_view k) -> Result<bool> {
                                  if (k == metaKey) return true;
                                  empty = false;
                                  return false;
                                }),
              "the answer comes from the keys read before a failure; a read error is no key");
  return empty;
}

Result<DatabaseMeta> DatabaseImpl::Metadata() {
  OpGuard g(*this);
  if (!g.ok()) return Unexpected(ErrEngineClosed);
  auto stored = engine_->Get(Context(), metadataKey());
  if (!stored) {
    log(LogLevel::Error, "Metadata", "engine.Get", stored.error());
    return Unexpected(wrapErr(stored.error(), "failed to get database metadata"));
  }
  DatabaseMeta meta;
  if (Error e = decodeDatabaseMeta(*stored, meta)) {
    log(LogLevel::Error, "Metadata", "utilz.DecodeJSON", e);
    return Unexpected(wrapErr(e, "failed to decode database metadata"));
  }
  return meta;
}

Result<std::vector<std::string>> DatabaseImpl::ListCollections() {
  OpGuard g(*this);
  if (!g.ok()) return Unexpected(ErrEngineClosed);
  std::string prefix = collectionKey("");
  std::vector<std::string> names;
  Error e =
      iterateEngineKeys(Context(), *engine_, prefix, prefixEnd(prefix), false, [&](std::string_view k) -> Result<bool> {
        if (k.size() > prefix.size()) names.emplace_back(k.substr(prefix.size()));
        return true;
      });
  if (e) return Unexpected(e);
  return names;
}

Result<std::vector<CollectionInfo>> DatabaseImpl::ListCollectionsEx() {
  auto names = ListCollections();
  if (!names) return Unexpected(names.error());
  std::vector<CollectionInfo> out;
  out.reserve(names->size());
  for (auto& n : *names) {
    auto count = countDocuments(Context(), n, CountMode::Estimated);
    out.push_back({n, count ? *count : 0});
  }
  return out;
}

namespace {
// Collection names are key parts: a name holding the separator would share keys with another.
Error checkCollectionName(const std::string& name) {
  if (name.find(kKeySep) != std::string::npos)
    return wrapErr({}, "invalid collection name %q: it must not contain the byte 0x1F", name);
  return {};
}
}  // namespace

Result<std::shared_ptr<Transaction>> DatabaseImpl::Transact(const Context& ctx) {
  OpGuard g(*this);
  if (!g.ok()) return Unexpected(ErrEngineClosed);
  auto tx = txContext::begin(shared_from_this(), ctx);
  if (!tx) return Unexpected(tx.error());
  return std::shared_ptr<Transaction>(*tx);
}

Error DatabaseImpl::DropCollection(const std::string& name) {
  if (Error e = checkCollectionName(name)) return e;
  OpGuard g(*this);
  if (!g.ok()) return ErrEngineClosed;
  return hub_.WithCollectionWriteLock(Context(), name,
                                      [&](const Context& ctx) { return dropCollectionLocked(ctx, name); });
}

Result<std::shared_ptr<Collection>> DatabaseImpl::Collection(const std::string& name) {
  log(LogLevel::Trace, "Collection", "start", {}, {}, {{"Collection", name}});
  if (Error e = checkCollectionName(name)) return Unexpected(e);
  Result<std::shared_ptr<orvel::Collection>> out = Unexpected(ErrEngineClosed);
  {
    OpGuard g(*this);
    if (g.ok()) out = newCollection(name);
  }
  log(LogLevel::Trace, "Collection", "end", {}, {}, {{"Collection", name}});
  return out;
}

}  // namespace vorn::orvel::db

// ---- the public calls ------------------------------------------------------------------------

namespace vorn::orvel {

Option WithLogger(Logger logger) {
  return [logger](Options& o) {
    o.logger = logger;
    o.engineOptions.push_back(engine::WithLogger(logger));
  };
}

Option WithLogger(loglib::LoggerPtr logger) { return WithLogger(FromLoglib(std::move(logger))); }

Result<std::shared_ptr<Database>> OpenOrCreate(const std::string& folder, const std::string& name,
                                               const std::vector<Option>& opts) {
  // A fault raised anywhere in the open comes back as the open's error, with no database.
  try {
    return db::openOrCreate(folder, name, opts);
  } catch (...) {
    return Unexpected(db::wrapErr(utilz::ConvertRecoverToError(std::current_exception()), ""));
  }
}

Error VerifyReadOnly(const std::string& folder, const std::string& name) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(folder, ec);
  if (ec) return db::wrapErr(Error::New(ec.message()), "could not get absolute path to database");
  const std::string dbPath = (abs / db::hexName(name)).lexically_normal().string();
  if (!std::filesystem::is_directory(dbPath, ec)) return ErrDatabaseMissing;
  bool made = false;
  auto lock = db::lockIfFree(dbPath + "/" + db::kLockFileName, made);
  if (!lock) return lock.error();
  Error err;
  try {
    err = db::verifyStore(dbPath);
  } catch (...) {
    err = db::wrapErr(utilz::ConvertRecoverToError(std::current_exception()), "");
  }
  IgnoreError(made ? (*lock)->ReleaseAndRemove() : (*lock)->Release(),
              "the database is closed; a lock file left behind is taken over at the next open");
  return err;
}

}  // namespace vorn::orvel
