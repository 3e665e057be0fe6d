// engine_core.h — the engine's shared state, seen by the engine and its write batches only.
// This header includes the store's headers; nothing outside orvel/engine includes it.
#pragma once

#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/file_system.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/task_group.h"
#include "orvel/engine/lru_cache.h"
#include "orvel/engine/tavrine_engine.h"
#include "orvel/errors.h"
#include "orvel/log.h"

namespace vorn::orvel::engine {

inline constexpr std::string_view kEngineService = "orveldb-engine";

// toSlice: the store's view of the same bytes, without a copy.
inline rocksdb::Slice toSlice(std::string_view s) { return rocksdb::Slice(s.data(), s.size()); }

// Snapshots and raw iterators hold store resources; the engine closes what is still open before it
// closes the store, so a late user gets ErrEngineClosed instead of touching a closed store.
struct StoreHandle {
  virtual ~StoreHandle() = default;
  virtual void forceClose() = 0;  // called with the engine's lock held exclusively
};

class HandleRegistry {
 public:
  void add(StoreHandle* h) {
    std::lock_guard lk(mu_);
    open_.insert(h);
  }
  void remove(StoreHandle* h) {
    std::lock_guard lk(mu_);
    open_.erase(h);
  }
  void closeAll() {
    std::unordered_set<StoreHandle*> all;
    {
      std::lock_guard lk(mu_);
      all.swap(open_);
    }
    for (auto* h : all) h->forceClose();
  }

 private:
  std::mutex mu_;
  std::unordered_set<StoreHandle*> open_;
};

// WalkScope marks the calling thread as inside a walk that holds an engine's lock shared while its
// callback runs; recoverIfStopped, which takes that lock exclusively, is not tried from such a thread.
struct WalkScope {
  static inline thread_local int depth = 0;
  WalkScope() { ++depth; }
  ~WalkScope() { --depth; }
  WalkScope(const WalkScope&) = delete;
  WalkScope& operator=(const WalkScope&) = delete;
};

struct EngineCore {
  Logger logger;
  bool loggerWasAutoCreated = false;
  bool encrypted = false;
  bool readOnly = false;
  std::string path;
  std::unique_ptr<rocksdb::DB> db;  // empty before opening and once closed; guarded by mu
  std::shared_ptr<rocksdb::FileSystem> fs;
  std::unique_ptr<rocksdb::Env> env;
  std::shared_ptr<rocksdb::Logger> storeLogger;
  rocksdb::Options storeOptions;  // what the store was opened with, for opening it again
  // A write failed with an I/O error (a full disk, no file descriptor left, a failing device).
  // The store keeps that error and its log file, which saw the failed write, can take no further
  // one: writes are refused without reaching the store until it is opened again over the same
  // files, once a probe write in its folder succeeds (recoverIfStopped). stoppedFull tells
  // whether the error was the full disk, which the refusals then report as such.
  std::atomic<bool> stopped{false};
  std::atomic<bool> stoppedFull{false};
  // The store was closed to be opened again and that opening failed: db stays empty (operations
  // answer ErrEngineClosed) until a later attempt opens it.
  std::atomic<bool> reopenPending{false};
  std::atomic<int64_t> lastReopenNs{0};  // steady-clock time of the last attempt
  std::array<unsigned char, 32> hashedEncryptionKey{};
  rocksdb::WriteOptions wopt;
  mutable std::shared_mutex mu;
  std::atomic<int32_t> batchAutoCommit{1000};
  std::unique_ptr<LruCache> valueCache;  // plain values; unencrypted engines only
  std::unique_ptr<LruCache> decryptedCache;
  std::unique_ptr<LruCache> encryptedCache;
  KeyGenerations gens;
  HandleRegistry handles;
  bool asyncCacheInBatch = false;
  size_t cachedValMaxSize = 2048;

  void log(LogLevel level, std::string_view fn, std::string_view tag, const Error& err = {},
           std::string_view comment = {}) const {
    Log(logger, level, kEngineService, fn, tag, err, comment);
  }

  // encrypt gives the bytes to store for a plaintext (the plaintext when not encrypted).
  Result<std::string> encrypt(std::string_view plain);
  // toStored points stored at the bytes to write for value (sealed into `sealed` when encrypted);
  // an encryption failure is logged under fn and returned.
  Error toStored(std::string_view fn, std::string_view value, std::string& sealed, std::string_view& stored) {
    if (!encrypted) {
      stored = value;
      return {};
    }
    auto enc = encrypt(value);
    if (!enc) {
      log(LogLevel::Error, fn, "encrypt", enc.error());
      return enc.error();
    }
    sealed = std::move(*enc);
    stored = sealed;
    return {};
  }
  // seal encrypts afresh with a new nonce; open opens a sealed value.
  Result<std::string> seal(std::string_view plain) const;
  Result<std::string> open(std::string_view stored) const;
  // decrypt opens a committed value of key, answering from the decrypted cache when it can and
  // filling it when the key's generation is still genAtRead.
  Result<std::string> decrypt(std::string_view key, std::string_view stored, uint64_t genAtRead);

  // invalidate marks a write of key and drops it from the caches; it gives the new generation.
  uint64_t invalidate(std::string_view key);
  // fillValueCache and fillDecrypted add a copy when the value is short and gen is still current.
  void fillValueCache(std::string_view key, std::string_view value, uint64_t gen);
  void fillDecrypted(std::string_view key, std::string_view plain, uint64_t gen);
  void purgeCaches();

  // storeWrite runs one write of the store with mu held (shared or exclusive); a write that fails
  // with an I/O error stops the writes (see stopped).
  template <class W>
  rocksdb::Status storeWrite(W&& write) {
    if (stopped.load()) return stoppedStatus();
    rocksdb::Status s = write();
    if (s.IsNoSpace() || s.IsIOError()) markStopped(s);
    return s;
  }
  rocksdb::Status stoppedStatus() const;
  void markStopped(const rocksdb::Status& s);
  // recoverIfStopped opens a stopped store again, at most once a second, once its disk has room
  // and a probe file can be written and synced in its folder; writers call it before they take
  // mu, which it takes exclusively. Every acknowledged write is in the store's log and comes back
  // with the reopening; open iterators and snapshots end.
  // A writer inside a walk's callback (an index rebuild commits from one) holds mu shared, so it
  // leaves the reopening to a later write outside any walk and answers the store's stopped error.
  void recoverIfStopped();
  // probeWrite writes, syncs and removes a small file in the store's folder: whether the store's
  // own writes can succeed again.
  bool probeWrite() const;

  // The background cache fills after a batch's commit. Each holds the core, so the core goes only
  // after they end. Declared last: joined before the rest goes.
  TaskGroup fills;
};

// statusError turns a store status into an error (empty for OK); a full disk wraps ErrNoSpace.
Error statusError(const rocksdb::Status& s);

}  // namespace vorn::orvel::engine
