// tavrine_open.cpp — opening the store: the settings it is opened with, the adapters it is given
// (its log lines, the modes of the folders and files it makes), the check of its tables, and New.
#include <fcntl.h>
#include <openssl/evp.h>
#include <rocksdb/cache.h>
#include <rocksdb/convenience.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/table.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "base/scope_exit.h"
#include "orvel/engine/engine_core.h"
#include "orvel/engine/store_options.h"
#include "orvel/engine/tavrine_engine.h"

namespace vorn::orvel::engine {

// ---- store adapters --------------------------------------------------------------------------

namespace {

std::string vformat(const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return format;
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

// setTableMemory gives the store's tables a block cache of CacheSize bytes (kDefaultBlockCacheSize
// when not set) that also holds their index and filter blocks: otherwise each open table keeps
// those outside any cache, and their memory grows with the store for as long as it is open. The
// first level's index and filter blocks stay pinned, as the store reads them on every lookup;
// with PinTableMetadata those of every level do. A bloom filter (BloomBitsPerKey) lets a point
// read skip the tables that lack its key; tables written without one are read as before.
void setTableMemory(rocksdb::Options& ro, const Options& o) {
  rocksdb::BlockBasedTableOptions t;
  t.block_cache = rocksdb::NewLRUCache(static_cast<size_t>(o.CacheSize > 0 ? o.CacheSize : kDefaultBlockCacheSize));
  t.cache_index_and_filter_blocks = true;
  t.pin_l0_filter_and_index_blocks_in_cache = true;
  if (o.PinTableMetadata) {
    t.cache_index_and_filter_blocks_with_high_priority = true;
    t.metadata_cache_options.unpartitioned_pinning = rocksdb::PinningTier::kAll;
  }
  if (o.BloomBitsPerKey > 0) t.filter_policy.reset(rocksdb::NewBloomFilterPolicy(o.BloomBitsPerKey));
  ro.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
}

// The store's messages: info lines, errors, and fatal reports as errors tagged "store.fatal".
class StoreLogger final : public rocksdb::Logger {
 public:
  explicit StoreLogger(orvel::Logger logger)
      : rocksdb::Logger(rocksdb::InfoLogLevel::INFO_LEVEL), logger_(std::move(logger)) {}
  using rocksdb::Logger::Logv;
  void Logv(const char* format, va_list ap) override { Logv(rocksdb::InfoLogLevel::INFO_LEVEL, format, ap); }
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    LogLevel lv = LogLevel::Info;
    std::string_view tag;
    if (level == rocksdb::InfoLogLevel::FATAL_LEVEL) {
      lv = LogLevel::Error;
      tag = "store.fatal";
    } else if (level >= rocksdb::InfoLogLevel::ERROR_LEVEL && level != rocksdb::InfoLogLevel::HEADER_LEVEL) {
      lv = LogLevel::Error;
    }
    if (!logger_ || !logger_->Enabled(lv)) return;
    Log(logger_, lv, kEngineService, "", tag, {}, vformat(format, ap));
  }

 private:
  orvel::Logger logger_;
};

class NullStoreLogger final : public rocksdb::Logger {
 public:
  NullStoreLogger() : rocksdb::Logger(rocksdb::InfoLogLevel::FATAL_LEVEL) {}
  using rocksdb::Logger::Logv;
  void Logv(const char*, va_list) override {}
};

// Imposes folder and file modes on what the store creates.
class ModeFS final : public rocksdb::FileSystemWrapper {
 public:
  ModeFS(const std::shared_ptr<rocksdb::FileSystem>& base, uint32_t dirMode, uint32_t fileMode)
      : FileSystemWrapper(base), dirMode_(dirMode), fileMode_(fileMode) {}
  const char* Name() const override { return "ModeFS"; }

  rocksdb::IOStatus CreateDir(const std::string& d, const rocksdb::IOOptions& o, rocksdb::IODebugContext* g) override {
    auto s = target()->CreateDir(d, o, g);
    if (s.ok()) ::chmod(d.c_str(), dirMode_);
    return s;
  }
  rocksdb::IOStatus CreateDirIfMissing(const std::string& d, const rocksdb::IOOptions& o,
                                       rocksdb::IODebugContext* g) override {
    bool existed = std::filesystem::is_directory(d);
    auto s = target()->CreateDirIfMissing(d, o, g);
    if (s.ok() && !existed) ::chmod(d.c_str(), dirMode_);
    return s;
  }
  rocksdb::IOStatus NewWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                    std::unique_ptr<rocksdb::FSWritableFile>* r, rocksdb::IODebugContext* g) override {
    return applyMode(f, target()->NewWritableFile(f, o, r, g));
  }
  rocksdb::IOStatus ReopenWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                       std::unique_ptr<rocksdb::FSWritableFile>* r,
                                       rocksdb::IODebugContext* g) override {
    return applyMode(f, target()->ReopenWritableFile(f, o, r, g));
  }
  rocksdb::IOStatus ReuseWritableFile(const std::string& f, const std::string& old, const rocksdb::FileOptions& o,
                                      std::unique_ptr<rocksdb::FSWritableFile>* r,
                                      rocksdb::IODebugContext* g) override {
    return applyMode(f, target()->ReuseWritableFile(f, old, o, r, g));
  }
  rocksdb::IOStatus NewRandomRWFile(const std::string& f, const rocksdb::FileOptions& o,
                                    std::unique_ptr<rocksdb::FSRandomRWFile>* r, rocksdb::IODebugContext* g) override {
    return applyMode(f, target()->NewRandomRWFile(f, o, r, g));
  }
  rocksdb::IOStatus LockFile(const std::string& f, const rocksdb::IOOptions& o, rocksdb::FileLock** l,
                             rocksdb::IODebugContext* g) override {
    auto s = target()->LockFile(f, o, l, g);
    if (!s.ok()) return s;
    if (::chmod(f.c_str(), fileMode_) != 0) {
      int e = errno;
      target()->UnlockFile(*l, o, g);
      *l = nullptr;
      return rocksdb::IOStatus::IOError("chmod " + f, std::strerror(e));
    }
    return s;
  }

 private:
  rocksdb::IOStatus applyMode(const std::string& f, rocksdb::IOStatus s) {
    if (s.ok()) ::chmod(f.c_str(), fileMode_);
    return s;
  }
  uint32_t dirMode_;
  uint32_t fileMode_;
};

}  // namespace

// ---- opening ---------------------------------------------------------------------------------

namespace {

// storeCompression sets the compression of the table files (see kBottomZstdLevel); without
// Options::Compression the files are stored as they are.
void storeCompression(rocksdb::Options& ro, const Options& o) {
  if (!o.Compression) {
    ro.compression = rocksdb::kNoCompression;
    return;
  }
  static const std::vector<rocksdb::CompressionType> supported = rocksdb::GetSupportedCompressions();
  auto has = [](rocksdb::CompressionType t) {
    return std::find(supported.begin(), supported.end(), t) != supported.end();
  };
  auto best = [&](std::initializer_list<rocksdb::CompressionType> choice) {
    for (auto t : choice)
      if (has(t)) return t;
    return rocksdb::kNoCompression;
  };
  const auto fast = best({rocksdb::kLZ4Compression, rocksdb::kSnappyCompression});
  if (o.FastCompression) {
    ro.compression = fast;
    ro.bottommost_compression = fast;
    return;
  }
  const auto dense = best({rocksdb::kZSTD, rocksdb::kLZ4Compression, rocksdb::kSnappyCompression});
  ro.compression = dense;
  ro.compression_per_level = {fast, dense};  // levels below the first take the last entry
  ro.bottommost_compression = dense;
  if (dense == rocksdb::kZSTD) {
    ro.bottommost_compression_opts.level = kBottomZstdLevel;
    ro.bottommost_compression_opts.enabled = true;
  }
}

// storeBlockSize sets the size of the table blocks, keeping whatever else the table options hold
// (the block cache).
void storeBlockSize(rocksdb::Options& ro, const Options& o) {
  if (o.BlockSize <= 0) return;
  rocksdb::BlockBasedTableOptions t;
  if (ro.table_factory)
    if (const auto* cur = ro.table_factory->GetOptions<rocksdb::BlockBasedTableOptions>()) t = *cur;
  t.block_size = static_cast<size_t>(o.BlockSize);
  ro.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
}

// verifyTables reads every live table file of the store whole and checks each block against its
// stored checksum, so that a damaged block is found at the open and not by the read that meets
// it. The reads bypass the block cache; their cost is one sequential read of the tables.
Error verifyTables(rocksdb::DB& db, const rocksdb::Options& ro) {
  // A compaction that the open started may replace files meanwhile: the files listed stay on the
  // disk until the verification is done. A read-only store runs no compactions and refuses this.
  const bool held = db.DisableFileDeletions().ok();
  ScopeExit release([&] {
    if (held) IgnoreError(statusError(db.EnableFileDeletions(false)), "the store deletes its obsolete files later");
  });
  std::vector<rocksdb::LiveFileMetaData> files;
  db.GetLiveFilesMetaData(&files);
  rocksdb::ReadOptions rd;
  rd.fill_cache = false;
  rd.verify_checksums = true;
  rd.readahead_size = 2U << 20;
  const rocksdb::EnvOptions eo(ro);
  for (const auto& f : files) {
    const std::string file = f.directory + "/" + f.relative_filename;
    rocksdb::Status s = rocksdb::VerifySstFileChecksum(ro, eo, rd, file, f.largest_seqno);
    if (!s.ok())
      return Errorf("the table file %s of the store is damaged (restore the store from a backup): %w", file,
                    statusError(s));
  }
  return {};
}

}  // namespace

rocksdb::Options StoreOptions(const Options& o) {
  rocksdb::Options ro;
  ro.create_if_missing = true;
  ro.keep_log_file_num = 1;
  // The store preallocates each write-ahead log file at 1.1 times the memory table: its default
  // of 64 MiB takes about 70 MiB of disk per log file, too much for a small configuration disk.
  ro.write_buffer_size = o.MemTableSize != 0 ? o.MemTableSize : kDefaultMemTableSize;
  if (o.L0StopWritesThreshold > 0) ro.level0_stop_writes_trigger = o.L0StopWritesThreshold;
  if (o.L0CompactionThreshold > 0) ro.level0_file_num_compaction_trigger = o.L0CompactionThreshold;
  setTableMemory(ro, o);
  if (o.MaxOpenFiles > 0) ro.max_open_files = o.MaxOpenFiles;
  storeCompression(ro, o);
  storeBlockSize(ro, o);
  return ro;
}

Result<std::shared_ptr<TavrineEngine>> New(const std::string& path, const std::vector<Option>& opts) {
  auto core = std::make_shared<EngineCore>();
  std::unique_lock lk(core->mu);
  Options o;
  for (const auto& opt : opts)
    if (opt) opt(o);
  if (o.logger) {
    core->logger = o.logger;
  } else {
    core->logger = NewDiscardLogger();
    core->loggerWasAutoCreated = true;
  }
  core->path = path;
  core->cachedValMaxSize = o.CachedValMaxSize > 0 ? static_cast<size_t>(o.CachedValMaxSize) : 2048;
  const size_t cacheBytes = o.ValueCacheBytes > 0 ? static_cast<size_t>(o.ValueCacheBytes) : 0;
  if (o.DocumentCacheSize > 0)
    core->valueCache = std::make_unique<LruCache>(static_cast<size_t>(o.DocumentCacheSize), cacheBytes);
  size_t encCache = o.EncryptionCacheSize > 0 ? static_cast<size_t>(o.EncryptionCacheSize) : 2000;
  core->decryptedCache = std::make_unique<LruCache>(encCache, cacheBytes);
  core->encryptedCache = std::make_unique<LruCache>(encCache, cacheBytes);
  core->asyncCacheInBatch = o.AsyncDocCacheInBatch;
  core->batchAutoCommit.store(o.BatchAutoCommit);
  if (!o.EncryptionPassphrase.empty()) {
    core->encrypted = true;
    unsigned int len = 0;
    EVP_Digest(o.EncryptionPassphrase.data(), o.EncryptionPassphrase.size(), core->hashedEncryptionKey.data(), &len,
               EVP_sha256(), nullptr);
  }
  core->wopt.sync = true;  // synchronous either way: the store's default is made explicit
  core->readOnly = o.ReadOnly;
  if (o.logger)
    core->storeLogger = std::make_shared<StoreLogger>(o.logger);
  else
    core->storeLogger = std::make_shared<NullStoreLogger>();

  rocksdb::Options ro = StoreOptions(o);
  ro.info_log = core->storeLogger;
  if (o.DirMode != 0 || o.FileMode != 0) {
    uint32_t dm = (o.DirMode ? o.DirMode : 0755) & 0777;
    uint32_t fm = (o.FileMode ? o.FileMode : 0666) & 0777;
    core->fs = std::make_shared<ModeFS>(rocksdb::FileSystem::Default(), dm, fm);
    core->env = rocksdb::NewCompositeEnv(core->fs);
    ro.env = core->env.get();
  }

  core->storeOptions = ro;

  rocksdb::DB* raw = nullptr;
  rocksdb::Status s = o.ReadOnly ? rocksdb::DB::OpenForReadOnly(ro, path, &raw) : rocksdb::DB::Open(ro, path, &raw);
  if (!s.ok()) {
    Error err = statusError(s);
    core->log(LogLevel::Error, "open", "store.Open", err);
    return Unexpected(err);
  }
  core->db.reset(raw);
  if (o.VerifyTables)
    if (Error err = verifyTables(*core->db, ro)) {
      core->log(LogLevel::Error, "open", "store.VerifyChecksum", err);
      IgnoreError(statusError(core->db->Close()), "the damaged table is the error worth reporting");
      core->db.reset();
      return Unexpected(err);
    }
  Log(core->logger, LogLevel::Trace, kEngineService, "open", "store.Open", {}, "Storage engine opened at " + path);
  lk.unlock();
  return std::make_shared<TavrineEngine>(core);
}

}  // namespace vorn::orvel::engine
