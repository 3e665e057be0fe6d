// tavrine_engine.h — the database's storage engine on an ordered persistent key-value store.
//
// TavrineEngine implements orvel::Engine (and key-only walks) with optional AES-256-GCM value
// encryption, a cache of plain values, caches of decrypted values and of ciphertexts, a mode
// wrapper for the store's files and a bridge from the store's log to the engine's logger.
// The store's own headers stay inside the engine's sources.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvel/engine.h"
#include "orvel/engine_option.h"
#include "orvel/log.h"
#include "orvel/loglib_sink.h"

namespace vorn::orvel::engine {

// What each of the three value caches may hold besides its count of entries: 20,000 values of up
// to 2 KiB would be about 45 MiB per cache, for every open database.
inline constexpr int64_t kDefaultValueCacheBytes = 4LL << 20;

struct Options {
  Logger logger;                                      // engine and store messages; none: a discarding logger
  int64_t CacheSize = 0;                              // > 0: block cache of this many bytes
  int MaxOpenFiles = 0;                               // > 0: the store's open-file limit
  bool ReadOnly = false;                              // open the store read-only
  bool SyncWrites = true;                             // ask explicitly for synchronous writes
  std::string EncryptionPassphrase;                   // not empty: values are encrypted
  int DocumentCacheSize = 20000;                      // entries of the value cache; <= 0: none
  int EncryptionCacheSize = 0;                        // entries of each encryption cache; <= 0: 2000
  bool AsyncDocCacheInBatch = false;                  // batches refresh the caches in a background task
  int CachedValMaxSize = 2048;                        // values shorter than this are cached; <= 0: 2048
  int64_t ValueCacheBytes = kDefaultValueCacheBytes;  // > 0: bytes of each value cache; else no bound
  int BatchAutoCommit = 1000;                         // keys per committed chunk of a range delete
  uint64_t MemTableSize = 0;                          // != 0: memory-table size in bytes; 0: kDefaultMemTableSize
  int L0StopWritesThreshold = 0;                      // > 0: level-0 files at which writes stop
  int L0CompactionThreshold = 0;                      // > 0: level-0 files that trigger a compaction
  uint32_t DirMode = 0;                               // folder mode imposed on the store's folders
  uint32_t FileMode = 0;                              // file mode imposed on the store's files
  bool Compression = true;                            // compress the store's table files (see kBottomZstdLevel)
  int BlockSize = 0;                                  // > 0: bytes of a table block before compression; else 4 KiB
  bool VerifyTables = false;                          // read every table file whole at open (verifyTables)
  bool FastCompression = false;                       // with Compression: LZ4 on every level, no ZSTD
  int BloomBitsPerKey = 0;                            // > 0: the tables get a bloom filter of this many bits a key
  bool PinTableMetadata = false;                      // every table's index and filter blocks stay in the cache
};

// The memory-table size when none is set. The store preallocates each write-ahead log file at
// about 1.1 times this size; a store stopped by a full disk is opened again once twice this size
// and 1 MiB are free.
inline constexpr uint64_t kDefaultMemTableSize = 4ULL << 20;

// The store's block cache when CacheSize is not set. Index and filter blocks live in it too, so
// the memory of a growing store's tables stays within it.
inline constexpr int64_t kDefaultBlockCacheSize = 8LL << 20;

// MemoryFigures: what an open engine holds in memory, for the node's metrics.
struct MemoryFigures {
  size_t cacheByteLimit = 0;  // the bound of each value cache's bytes (0: none)
  size_t valueCacheEntries = 0;
  size_t valueCacheBytes = 0;
  size_t decryptedCacheEntries = 0;
  size_t decryptedCacheBytes = 0;
  size_t encryptedCacheEntries = 0;
  size_t encryptedCacheBytes = 0;
  uint64_t memTableBytes = 0;       // the store's memory tables, the active one and those waiting to be flushed
  uint64_t blockCacheBytes = 0;     // the store's block cache in use
  uint64_t blockCacheCapacity = 0;  // its bound
  uint64_t tableReaderBytes = 0;    // the open tables' readers outside the block cache
};

// The compression of the store's table files when Options::Compression is set: files just
// flushed from memory get LZ4 (fast, so a flush never holds writes back), every compacted level
// ZSTD at its default level, and the last level, which holds most of the data, ZSTD at
// kBottomZstdLevel. The store records the algorithm in every block, so files written before (or
// with another algorithm) read as they are and take the new one when a compaction rewrites them.
// An algorithm that the store's build lacks falls back to the next of ZSTD, LZ4, Snappy, none.
// With Options::FastCompression every level gets LZ4 (else Snappy, else none): a point read then
// decompresses a block about three times faster, for files about a third larger.
inline constexpr int kBottomZstdLevel = 6;

// WithLogger sets the logger of the engine and of the store's messages.
[[nodiscard]] Option WithLogger(Logger logger);
[[nodiscard]] Option WithLogger(loglib::LoggerPtr logger);

class TavrineEngine;

// New opens an engine at the folder with the options applied in order; on failure, no engine and
// the store's error.
[[nodiscard]] Result<std::shared_ptr<TavrineEngine>> New(const std::string& path, const std::vector<Option>& opts = {});

struct EngineCore;

// writeUint32 writes v as 4 bytes, little-endian, in one write; readUint32 reads them back
// (ErrEOF before the first byte, ErrUnexpectedEOF after 1 to 3).
Error writeUint32(Writer& sink, uint32_t v);
[[nodiscard]] Result<uint32_t> readUint32(Reader& src);

class TavrineEngine final : public Engine, public KeyIterable {
 public:
  explicit TavrineEngine(std::shared_ptr<EngineCore> core);
  ~TavrineEngine() override;

  Error Backup(const Context& ctx, Writer& sink) override;
  Error Close() override;
  Error Compact() override;
  Error Delete(const Context& ctx, std::string_view key) override;
  RangeDeletion DeleteRange(const Context& ctx, std::string_view start, std::string_view end) override;
  Result<std::unique_ptr<EngineBatch>> NewBatch(int autoCommit) override;
  Result<bool> Exists(const Context& ctx, std::string_view key) override;
  Result<std::string> Get(const Context& ctx, std::string_view key) override;
  std::vector<Result<std::string>> GetMany(const Context& ctx, const std::vector<std::string>& keys) override;
  Result<std::unique_ptr<RawIterator>> GetRawStoreIterator(std::string_view start, std::string_view end) override;
  Error Iterate(const Context& ctx, std::string_view start, std::string_view end, const EntryFn& fn) override;
  Error IterateKeys(const Context& ctx, std::string_view first, std::string_view second, bool reverse,
                    const KeyFn& fn) override;
  Error IterateReverse(const Context& ctx, std::string_view upper, std::string_view lower, const EntryFn& fn) override;
  Error Put(const Context& ctx, std::string_view key, std::string_view value) override;
  Error Restore(const Context& ctx, Reader& source) override;
  Result<std::unique_ptr<StoreSnapshot>> Snapshot() override;
  Result<EngineStats> Stats() override;

  // Decrypt opens a value read as stored (from a snapshot or a raw iterator) under its key; the
  // stored bytes unchanged when the engine does not encrypt.
  [[nodiscard]] Result<std::string> Decrypt(std::string_view key, std::string_view stored);
  [[nodiscard]] bool Encrypted() const;
  [[nodiscard]] const std::string& Path() const;

  // Memory gives what the engine holds in memory (all zero once closed).
  [[nodiscard]] MemoryFigures Memory() const;

  // Cache inspection for tests and statistics.
  [[nodiscard]] bool HasValueCache(std::string_view key) const;
  [[nodiscard]] bool HasDecryptedCache(std::string_view key) const;
  void PurgeValueCache();

 private:
  std::shared_ptr<EngineCore> core_;
};

}  // namespace vorn::orvel::engine
