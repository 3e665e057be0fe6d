// tavrine_engine.cpp — the engine's shared state (stops and recovery, value encryption, caches), its
// bounded store iterators and snapshots, and its operations. Opening the store is tavrine_open.cpp.
#include "orvel/engine/tavrine_engine.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <unordered_set>

#include "base/scope_exit.h"
#include "orvel/engine/engine_core.h"
#include "orvel/engine/store_options.h"
#include "orvel/engine/tavrine_batch.h"

namespace vorn::orvel::engine {

// A full disk keeps its own identity: ErrNoSpace is wrapped under the store's text, so callers can
// test for it with Is. Other failures carry text alone, and an ok status becomes the empty Error,
// which tests false.
Error statusError(const rocksdb::Status& s) {
  if (s.ok()) return {};
  if (s.IsNoSpace()) return Error::Wrap(s.ToString(), ErrNoSpace);
  return Error::New(s.ToString());
}

// Builds the answer for a store that is already stopped, without asking the store. The disk-full
// case stays a NoSpace status so that statusError still turns it into ErrNoSpace; other causes
// become an IOError.
rocksdb::Status EngineCore::stoppedStatus() const {
  if (stoppedFull.load())
    return rocksdb::Status::NoSpace(
        "the store stopped writing when its disk was full; it writes again once there is room");
  return rocksdb::Status::IOError(
      "the store stopped writing after an I/O error; it writes again once a probe write in its folder succeeds");
}

// Several writers can fail together. The exchange lets one of them through to the log, so a stop
// is reported once and not once per failed write.
void EngineCore::markStopped(const rocksdb::Status& s) {
  if (stopped.load()) return;
  // The cause is stored before the flag is raised: a thread that sees stopped set must find a
  // cause in stoppedFull that belongs to this stop.
  stoppedFull.store(s.IsNoSpace());
  if (stopped.exchange(true)) return;
  log(LogLevel::Error, "write", "store.stopped", statusError(s),
      s.IsNoSpace()
          ? "Storage engine at " + path + " stopped writing: its disk is full; it writes again once there is room"
          : "Storage engine at " + path +
                " stopped writing after an I/O error; it writes again once a probe write in its folder succeeds");
}

// Success needs the whole 4096-byte block written, synced to the device and closed without error.
// A short write counts as failure. O_TRUNC lets a probe file left behind by a crash be reused, and
// the file is unlinked whether or not the write worked.
bool EngineCore::probeWrite() const {
  const std::string probe = path + "/.write-probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'p');
  const bool ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()) && ::fdatasync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  ::unlink(probe.c_str());
  return ok && closed;
}

// Runs at the start of a write, before the caller takes the engine's lock, because the reopening
// needs that lock exclusively. Returning without having recovered is normal: the write then goes
// on and gets its answer from the state it finds.
void EngineCore::recoverIfStopped() {
  // Inside a walk this thread already holds the lock shared, so asking for it exclusively below
  // would block on itself.
  if (!stopped.load() || WalkScope::depth > 0) return;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t last = lastReopenNs.load();
  // At most one attempt a second; 0 means none was made yet. An attempt given up further down for
  // lack of room or a failed probe uses up its second too.
  if (last != 0 && now - last < std::chrono::nanoseconds(std::chrono::seconds(1)).count()) return;
  // Of several writers that read the same last time, one wins the exchange and goes on; the others
  // return instead of queueing for the exclusive lock.
  if (!lastReopenNs.compare_exchange_strong(last, now)) return;
  std::unique_lock lk(mu);
  // Checked again under the lock, since things may have changed while waiting for it. A null db
  // without reopenPending means Close was called, and a closed engine must not come back to life
  // through a late write.
  if (!stopped.load() || (!db && !reopenPending.load())) return;
  // Room to replay the log into a table file and to start a new log; less, and the reopened
  // store would fail again at once.
  struct statvfs vs {};
  // Two write buffers plus 1 MiB: with a write buffer of 4 MiB, for example, 9 MiB must be free.
  const uint64_t needed = 2 * storeOptions.write_buffer_size + (1U << 20);
  // If statvfs itself fails, the room is unknown and the attempt goes on; the probe write below
  // then decides.
  if (::statvfs(path.c_str(), &vs) == 0 && static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize < needed) return;
  // Whatever the error was (no descriptor left, a device that failed for a while), a file of the
  // store's own folder must take a synced write before the store is trusted with one.
  if (!probeWrite()) return;
  // db is already null when an earlier attempt closed the store but could not open it again; then
  // just the opening is repeated.
  if (db) {
    // Iterators and snapshots refer to the old store and must be released before it closes. Their
    // owners find them closed afterwards, even when the reopening succeeds.
    handles.closeAll();
    // The store answers its kept error; the files it leaves are what the reopening reads.
    (void)db->Close();
    db.reset();
  }
  rocksdb::DB* raw = nullptr;
  rocksdb::Status s = rocksdb::DB::Open(storeOptions, path, &raw);
  if (!s.ok()) {
    // Tried again at a later write; until then the engine answers as closed.
    reopenPending.store(true);
    log(LogLevel::Error, "recover", "store.Open", statusError(s),
        "Storage engine at " + path + " could not be opened again after its write failure");
    return;
  }
  // The new store is in place before stopped is cleared, and all of it happens under the exclusive
  // lock, so no operation that holds the lock shared sees a half-finished recovery.
  db.reset(raw);
  reopenPending.store(false);
  stopped.store(false);
  log(LogLevel::Info, "recover", "store.Open", {}, "Storage engine at " + path + " writes again");
}

// The option assigns a copy of its logger and does not move it out, so one option can be applied
// to more than one Options.
Option WithLogger(Logger logger) {
  return [logger = std::move(logger)](Options& o) { o.logger = logger; };
}

Option WithLogger(loglib::LoggerPtr logger) { return WithLogger(FromLoglib(std::move(logger))); }

// ---- value encryption ------------------------------------------------------------------------

namespace {
// A sealed value is laid out as nonce, ciphertext, tag, which makes it 28 bytes longer than its
// plaintext. Stored values depend on both sizes: changing either makes existing ones unreadable.
// 12 bytes is also OpenSSL's default GCM nonce length, which is why no call sets it.
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

// Frees the context on each return path. c is null when the allocation failed, so users check it
// before the first call; freeing null does nothing.
struct CipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(c); }
};
}  // namespace

// Writes all three parts straight into one buffer. A plaintext of 5 bytes gives 33: the nonce at 0
// to 11, the ciphertext at 12 to 16, the tag at 17 to 32. GCM adds no padding, so the ciphertext
// is as long as the plaintext and an empty value still takes 28 bytes.
Result<std::string> EngineCore::seal(std::string_view plain) const {
  std::string out(kNonceLen + plain.size() + kTagLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Each sealing draws a new nonce: GCM loses its protection when two different plaintexts are
  // sealed with the same key and nonce. Without random bytes the value is refused, not sealed with
  // a zero nonce.
  if (RAND_bytes(o, kNonceLen) != 1) return Unexpected(Error::New("could not read random bytes for a nonce"));
  CipherCtx cc;
  int len = 0;
  // The order is fixed by GCM: the tag exists only after the final step, so it is fetched last and
  // placed behind the ciphertext.
  if (!cc.c || EVP_EncryptInit_ex(cc.c, EVP_aes_256_gcm(), nullptr, hashedEncryptionKey.data(), o) != 1 ||
      EVP_EncryptUpdate(cc.c, o + kNonceLen, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(cc.c, o + kNonceLen + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(cc.c, EVP_CTRL_GCM_GET_TAG, kTagLen, o + kNonceLen + plain.size()) != 1)
    return Unexpected(Error::New("cipher: encryption failed"));
  return out;
}

// Undoes seal. The length checks come before the subtraction below, which would wrap around for
// short input: 11 bytes cannot hold a nonce, 27 hold a nonce but not a full tag, and 28 are a
// valid empty value.
Result<std::string> EngineCore::open(std::string_view stored) const {
  if (stored.size() < kNonceLen) return Unexpected(Error::New("malformed ciphertext"));
  if (stored.size() < kNonceLen + kTagLen) return Unexpected(Error::New("cipher: message authentication failed"));
  const auto* s = reinterpret_cast<const unsigned char*>(stored.data());
  size_t ctLen = stored.size() - kNonceLen - kTagLen;
  std::string out(ctLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  CipherCtx cc;
  int len = 0;
  unsigned char tag[kTagLen];
  // Copied out because the OpenSSL control call takes a pointer to non-const data, and the stored
  // bytes are read-only here.
  std::memcpy(tag, s + kNonceLen + ctLen, kTagLen);
  // The final step compares the tag and fails if the nonce, ciphertext or key does not match.
  // Until it succeeds the bytes in out are unverified, so they are dropped on failure and no
  // partial plaintext is returned.
  if (!cc.c || EVP_DecryptInit_ex(cc.c, EVP_aes_256_gcm(), nullptr, hashedEncryptionKey.data(), s) != 1 ||
      EVP_DecryptUpdate(cc.c, o, &len, s + kNonceLen, static_cast<int>(ctLen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(cc.c, EVP_CTRL_GCM_SET_TAG, kTagLen, tag) != 1 ||
      EVP_DecryptFinal_ex(cc.c, o + len, &len) != 1)
    return Unexpected(Error::New("cipher: message authentication failed"));
  return out;
}

// The cache is keyed by the plaintext, so writing an equal value again costs no second encryption:
// a hit returns the earlier sealed bytes, nonce included. Values of cachedValMaxSize bytes or more
// are sealed afresh each time and stay out of the cache.
Result<std::string> EngineCore::encrypt(std::string_view plain) {
  if (!encrypted) return std::string(plain);
  if (plain.size() >= cachedValMaxSize) return seal(plain);
  if (auto hit = encryptedCache->Get(plain)) return std::string(**hit);
  auto sealed = seal(plain);
  if (!sealed) return sealed;
  encryptedCache->Add(plain, std::make_shared<const std::string>(*sealed));
  return sealed;
}

// A cache hit is returned without looking at stored, so this suits reads of a key's current value;
// older bytes, such as those from a snapshot, must go through open. genAtRead has to be loaded
// before the store was read, or a newer write could go unnoticed by the fill.
Result<std::string> EngineCore::decrypt(std::string_view key, std::string_view stored, uint64_t genAtRead) {
  if (!encrypted) return std::string(stored);
  if (auto hit = decryptedCache->Get(key)) return std::string(**hit);
  auto plain = open(stored);
  if (plain) fillDecrypted(key, *plain, genAtRead);
  return plain;
}

// ---- caches ----------------------------------------------------------------------------------

uint64_t EngineCore::invalidate(std::string_view key) {
  // The generation moves before the entries are removed. A fill that checks after this sees a
  // changed generation and gives up; one that got in earlier is removed below. The other way
  // round, a late fill could put the old value back after the removal.
  uint64_t g = gens.Bump(key);
  if (valueCache) valueCache->Remove(key);
  if (encrypted) decryptedCache->Remove(key);
  return g;
}

// Adds the value only if the key's generation is still gen when the cache asks. A reader that
// loaded generation 7 and then read the store finds 8 if a write was invalidated in between, and
// its outdated value is not kept.
void EngineCore::fillValueCache(std::string_view key, std::string_view value, uint64_t gen) {
  if (!valueCache || value.size() >= cachedValMaxSize) return;
  valueCache->AddIf(key, std::make_shared<const std::string>(value), [&] { return gens.Load(key) == gen; });
}

// Follows the same generation rule as fillValueCache. It does not check for an encrypted engine:
// that is up to the caller.
void EngineCore::fillDecrypted(std::string_view key, std::string_view plain, uint64_t gen) {
  if (plain.size() >= cachedValMaxSize) return;
  decryptedCache->AddIf(key, std::make_shared<const std::string>(plain), [&] { return gens.Load(key) == gen; });
}

// valueCache may be null, but the other two are used without a check and must exist in a plain
// engine as well.
void EngineCore::purgeCaches() {
  if (valueCache) valueCache->Clear();
  decryptedCache->Clear();
  encryptedCache->Clear();
}

// ---- bounded store iterators -----------------------------------------------------------------

namespace {

// The read options point at the slices, and the slices point into lower and upper, all inside this
// object. It must therefore stay where it was built: a copy or move would leave the iterator with
// bounds in the old object. The iterator is declared last so that it is destroyed first, while its
// bounds still exist.
struct BoundedIter {
  std::string lower, upper;
  rocksdb::Slice lowerSlice, upperSlice;
  rocksdb::ReadOptions ro;
  std::unique_ptr<rocksdb::Iterator> it;

  BoundedIter(rocksdb::DB* db, std::string_view lo, std::string_view up, const rocksdb::Snapshot* snap = nullptr)
      : lower(lo), upper(up) {
    // An empty bound means no bound on that side. Otherwise lower is included and upper is not:
    // from b to d yields b and c but not d.
    if (!lower.empty()) {
      lowerSlice = rocksdb::Slice(lower);
      ro.iterate_lower_bound = &lowerSlice;
    }
    if (!upper.empty()) {
      upperSlice = rocksdb::Slice(upper);
      ro.iterate_upper_bound = &upperSlice;
    }
    // With a null snapshot the iterator sees the store as it is when the iterator is created.
    ro.snapshot = snap;
    it.reset(db->NewIterator(ro));
  }
};

// An iterator handed out to callers that can outlive the open store. It registers its own address
// with the core, so the engine can close it first; a null it_ marks it closed. Each call takes the
// engine's lock shared, which keeps the store from closing in the middle of a step.
class RawIter final : public RawIterator, public StoreHandle {
 public:
  RawIter(std::shared_ptr<EngineCore> core, std::unique_ptr<BoundedIter> it)
      : core_(std::move(core)), it_(std::move(it)) {
    core_->handles.add(this);
  }
  ~RawIter() override { Close(); }

  void First() override {
    with([](rocksdb::Iterator* i) { i->SeekToFirst(); });
  }
  void Last() override {
    with([](rocksdb::Iterator* i) { i->SeekToLast(); });
  }
  void SeekGE(std::string_view k) override {
    with([k](rocksdb::Iterator* i) { i->Seek(rocksdb::Slice(k.data(), k.size())); });
  }
  // SeekForPrev lands on the last key at or before k, so an exact match needs one more step back.
  // With keys a and c, seeking below b finds a at once, while seeking below c lands on c and steps
  // back to a.
  void SeekLT(std::string_view k) override {
    with([k](rocksdb::Iterator* i) {
      rocksdb::Slice s(k.data(), k.size());
      i->SeekForPrev(s);
      if (i->Valid() && i->key() == s) i->Prev();
    });
  }
  // RocksDB does not allow stepping an iterator that is not on an entry, so at either end Next and
  // Prev do nothing.
  void Next() override {
    with([](rocksdb::Iterator* i) {
      if (i->Valid()) i->Next();
    });
  }
  void Prev() override {
    with([](rocksdb::Iterator* i) {
      if (i->Valid()) i->Prev();
    });
  }
  bool Valid() const override {
    std::shared_lock lk(core_->mu);
    return it_ && it_->it->Valid();
  }
  // The view points into the iterator's memory and holds until the iterator moves or closes;
  // callers that need the key longer must copy it.
  std::string_view Key() const override {
    std::shared_lock lk(core_->mu);
    if (!it_ || !it_->it->Valid()) return {};
    return it_->it->key().ToStringView();
  }
  // Gives the bytes as stored, under the same lifetime as Key. In an encrypted engine they are
  // still sealed, and TavrineEngine::Decrypt opens them.
  std::string_view Value() const override {
    std::shared_lock lk(core_->mu);
    if (!it_ || !it_->it->Valid()) return {};
    return it_->it->value().ToStringView();
  }
  // Once closed, the answer depends on who closed it: the engine gives ErrEngineClosed, the
  // iterator's own Close gives no error. While open, this is how a caller tells the end of the
  // range from a read failure, since Valid is false for both.
  Error Err() const override {
    std::shared_lock lk(core_->mu);
    if (!it_) return closed_ ? ErrEngineClosed : Error{};
    return statusError(it_->it->status());
  }
  // May be called again, and the destructor does so. After forceClose it_ is already null, so
  // nothing is removed from the handles a second time.
  void Close() override {
    std::shared_lock lk(core_->mu);
    if (it_) {
      it_.reset();
      core_->handles.remove(this);
    }
  }
  // Takes no lock: closeAll is called with the engine's lock held exclusively, and locking it
  // again on the same thread would block for good.
  void forceClose() override {
    it_.reset();
    closed_ = true;
  }

 private:
  // Shared path of the moving calls: on a closed iterator the step is skipped without an error,
  // and Err tells why.
  template <class F>
  void with(F f) {
    std::shared_lock lk(core_->mu);
    if (it_) f(it_->it.get());
  }
  std::shared_ptr<EngineCore> core_;
  std::unique_ptr<BoundedIter> it_;
  bool closed_ = false;
};

// A view of the store at one moment, registered with the core like RawIter so that the engine can
// release it before the store closes. snap_ is null once released.
class Snap final : public StoreSnapshot, public StoreHandle {
 public:
  Snap(std::shared_ptr<EngineCore> core, const rocksdb::Snapshot* snap) : core_(std::move(core)), snap_(snap) {
    core_->handles.add(this);
  }
  ~Snap() override { Close(); }

  // A missing key is an empty optional and not an error. The value comes back as stored, without
  // being opened and without going through the caches, which follow the current state and not this
  // snapshot.
  Result<std::optional<std::string>> Get(std::string_view key) override {
    std::shared_lock lk(core_->mu);
    if (!snap_ || !core_->db) return Unexpected(ErrEngineClosed);
    rocksdb::ReadOptions ro;
    ro.snapshot = snap_;
    std::string v;
    auto s = core_->db->Get(ro, rocksdb::Slice(key.data(), key.size()), &v);
    if (s.IsNotFound()) return std::optional<std::string>{};
    if (!s.ok()) return Unexpected(statusError(s));
    return std::optional<std::string>(std::move(v));
  }
  Result<std::unique_ptr<RawIterator>> NewIterator(std::string_view lower, std::string_view upper) override {
    std::shared_lock lk(core_->mu);
    if (!snap_ || !core_->db) return Unexpected(ErrEngineClosed);
    auto it = std::make_unique<BoundedIter>(core_->db.get(), lower, upper, snap_);
    lk.unlock();
    return std::unique_ptr<RawIterator>(std::make_unique<RawIter>(core_, std::move(it)));
  }
  void Close() override {
    std::shared_lock lk(core_->mu);
    // The engine's lock is held shared, so two threads could be in here together; this second lock
    // ensures that the snapshot is released once.
    std::lock_guard own(mu_);
    if (snap_) {
      if (core_->db) core_->db->ReleaseSnapshot(snap_);
      snap_ = nullptr;
      core_->handles.remove(this);
    }
  }
  // Needs db to be non-null still, which is why recoverIfStopped and TavrineEngine::Close call
  // closeAll before they reset it.
  void forceClose() override {
    if (snap_ && core_->db) core_->db->ReleaseSnapshot(snap_);
    snap_ = nullptr;
  }

 private:
  std::shared_ptr<EngineCore> core_;
  std::mutex mu_;
  const rocksdb::Snapshot* snap_;
};

}  // namespace

// ---- the engine's operations -----------------------------------------------------------------

TavrineEngine::TavrineEngine(std::shared_ptr<EngineCore> core) : core_(std::move(core)) {}

// The shared lock ends with the inner block, before Close takes the same lock exclusively. Asking
// first also keeps an engine that was closed by its owner from being closed again.
TavrineEngine::~TavrineEngine() {
  bool open;
  {
    std::shared_lock lk(core_->mu);
    open = core_->db != nullptr;
  }
  if (open) IgnoreError(Close(), "a destructor has nobody to report to; a caller that cares closes first");
}

bool TavrineEngine::Encrypted() const { return core_->encrypted; }
const std::string& TavrineEngine::Path() const { return core_->path; }
bool TavrineEngine::HasValueCache(std::string_view key) const {
  return core_->valueCache && core_->valueCache->Contains(key);
}
bool TavrineEngine::HasDecryptedCache(std::string_view key) const { return core_->decryptedCache->Contains(key); }
// Clears all three caches, not the value cache alone.
void TavrineEngine::PurgeValueCache() { core_->purgeCaches(); }

// The exclusive lock waits for running operations and walks to end. A failed flush returns with
// the store, its iterators and its snapshots still open, so the caller can go on or try Close
// again.
Error TavrineEngine::Close() {
  auto& c = *core_;
  std::unique_lock lk(c.mu);
  // A null db has two meanings. If a reopening is pending, the caller has not closed the engine
  // yet, so this call succeeds; the exchange clears the mark, and a second Close falls through to
  // ErrEngineClosed.
  if (!c.db && c.reopenPending.exchange(false)) {
    // Closed for a reopening that has not succeeded yet: its files hold every acknowledged write.
    c.stopped.store(false);
    c.purgeCaches();
    if (c.loggerWasAutoCreated && c.logger) c.logger->Close();
    return {};
  }
  if (!c.db) return ErrEngineClosed;
  // A read-only store refuses a flush and has nothing to flush; it closes without one. A store
  // stopped by a full disk closes without one too: a flush would write to the log file that saw
  // the failed write, and what it holds is in the log, read again at the next opening.
  if (!c.readOnly && !c.stopped.load()) {
    rocksdb::FlushOptions fo;
    fo.wait = true;
    if (auto s = c.db->Flush(fo); !s.ok()) {
      Error err = statusError(s);
      c.log(LogLevel::Error, "Close", "db.Flush", err);
      return err;
    }
  }
  c.handles.closeAll();
  if (auto s = c.db->Close(); !s.ok()) {
    Error err = statusError(s);
    c.log(LogLevel::Error, "Close", "db.Close", err);
    return err;
  }
  c.purgeCaches();
  c.db.reset();
  Log(c.logger, LogLevel::Trace, kEngineService, "Close", "", {}, "Storage engine closed");
  if (c.loggerWasAutoCreated && c.logger) c.logger->Close();
  return {};
}

// The cache is brought in line only after the store has answered, whether the write worked or not,
// so a failed write leaves no cached value behind for its key.
Error TavrineEngine::Put(const Context& ctx, std::string_view key, std::string_view value) {
  auto& c = *core_;
  c.recoverIfStopped();
  std::shared_lock lk(c.mu);
  if (!c.db) return ErrEngineClosed;
  if (Error e = ctx.Err()) {
    c.log(LogLevel::Error, "Put", "ctx.Err", e);
    return e;
  }
  // stored may end up as a view into sealed, so sealed has to live until the store write returns.
  std::string sealed;
  std::string_view stored = value;
  if (Error e = c.toStored("Put", value, sealed, stored)) return e;
  uint64_t before = c.gens.Load(key);
  if (auto s = c.storeWrite([&] { return c.db->Put(c.wopt, toSlice(key), toSlice(stored)); }); !s.ok()) {
    Error err = statusError(s);
    c.invalidate(key);
    c.log(LogLevel::Error, "Put", "db.Set", err);
    return err;
  }
  // With before at 7, an after of 8 means that this write alone moved the generation. An after of
  // 9 means another write ran beside it, and the key is left uncached until the next Get.
  // Encrypted values are not cached here: the first Get that opens them does that.
  uint64_t after = c.invalidate(key);
  // Fill only when no other write of this key's stripe ran beside ours: its order against ours
  // in the store is unknown, and the cache must never keep the older of the two.
  if (!c.encrypted && after == before + 1) c.fillValueCache(key, value, after);
  return {};
}

Result<std::string> TavrineEngine::Get(const Context& ctx, std::string_view key) {
  auto& c = *core_;
  std::shared_lock lk(c.mu);
  if (!c.db) return Unexpected(ErrEngineClosed);
  if (Error e = ctx.Err()) {
    c.log(LogLevel::Error, "Get", "ctx.Err", e);
    return Unexpected(e);
  }
  if (!c.encrypted && c.valueCache) {
    if (auto hit = c.valueCache->Get(key)) return std::string(**hit);
  }
  if (c.encrypted) {
    if (auto hit = c.decryptedCache->Get(key)) return std::string(**hit);
  }
  // Loaded before the store is read. A write that finishes between the read and the fill then
  // moves the generation, and the fill is refused; loaded after the read, it could pass an old
  // value off as current.
  uint64_t gen = c.gens.Load(key);
  rocksdb::PinnableSlice v;
  auto s = c.db->Get(rocksdb::ReadOptions(), c.db->DefaultColumnFamily(), toSlice(key), &v);
  if (s.IsNotFound()) return Unexpected(ErrDocumentNotFound);
  if (!s.ok()) return Unexpected(statusError(s));
  if (c.encrypted) {
    auto plain = c.decrypt(key, v.ToStringView(), gen);
    if (!plain) c.log(LogLevel::Error, "Get", "decrypt", plain.error());
    return plain;
  }
  std::string out(v.data(), v.size());
  c.fillValueCache(key, out, gen);
  return out;
}

// Returns one result per key, in the order asked and with duplicates kept. A closed engine or a
// cancelled context puts the same error in each place, so out has the size of keys in that case
// too.
std::vector<Result<std::string>> TavrineEngine::GetMany(const Context& ctx, const std::vector<std::string>& keys) {
  auto& c = *core_;
  std::vector<Result<std::string>> out;
  out.reserve(keys.size());
  std::shared_lock lk(c.mu);
  Error failed;
  if (!c.db)
    failed = ErrEngineClosed;
  else if (Error e = ctx.Err()) {
    c.log(LogLevel::Error, "GetMany", "ctx.Err", e);
    failed = e;
  }
  // The lock is released first because Get takes it itself, and a second shared lock on one thread
  // could wait behind a queued exclusive one. Each Get checks again whether the engine is open.
  if (failed || c.encrypted) {
    // Encrypted values go through Get one by one: it opens them and keeps the opened copies.
    lk.unlock();
    for (const auto& k : keys) out.push_back(failed ? Result<std::string>(Unexpected(failed)) : Get(ctx, k));
    return out;
  }
  std::vector<size_t> misses;
  std::vector<rocksdb::Slice> missKeys;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (c.valueCache)
      if (auto hit = c.valueCache->Get(keys[i])) {
        out.emplace_back(std::string(**hit));
        continue;
      }
    // Not found is the placeholder for a key that missed the cache; the loop after MultiGet
    // replaces it with a value or an error and leaves it when the store has no such key.
    out.emplace_back(Unexpected(ErrDocumentNotFound));
    misses.push_back(i);
    missKeys.push_back(toSlice(keys[i]));
  }
  if (misses.empty()) return out;
  // These arrays run parallel to misses, not to keys. For keys a, b and c with b cached, misses is
  // {0, 2}, and the result at j = 1 belongs in out[2]. Values read here are not added to the
  // cache.
  std::vector<rocksdb::PinnableSlice> values(misses.size());
  std::vector<rocksdb::Status> statuses(misses.size());
  c.db->MultiGet(rocksdb::ReadOptions(), c.db->DefaultColumnFamily(), misses.size(), missKeys.data(), values.data(),
                 statuses.data());
  for (size_t j = 0; j < misses.size(); ++j) {
    if (statuses[j].IsNotFound()) continue;
    if (!statuses[j].ok())
      out[misses[j]] = Unexpected(statusError(statuses[j]));
    else
      out[misses[j]] = std::string(values[j].data(), values[j].size());
  }
  return out;
}

Error TavrineEngine::Delete(const Context& ctx, std::string_view key) {
  auto& c = *core_;
  c.recoverIfStopped();
  std::shared_lock lk(c.mu);
  if (!c.db) return ErrEngineClosed;
  if (Error e = ctx.Err()) {
    c.log(LogLevel::Error, "Delete", "ctx.Err", e);
    return e;
  }
  auto s = c.storeWrite([&] { return c.db->Delete(c.wopt, toSlice(key)); });
  // Done for a failed delete as well, before the status is looked at, so the next read asks the
  // store and not the cache. Deleting a key that does not exist is no error for RocksDB.
  c.invalidate(key);
  if (!s.ok()) {
    Error err = statusError(s);
    c.log(LogLevel::Error, "Delete", "db.Delete", err);
    return err;
  }
  return {};
}

Result<bool> TavrineEngine::Exists(const Context& ctx, std::string_view key) {
  auto& c = *core_;
  std::shared_lock lk(c.mu);
  if (!c.db) return Unexpected(ErrEngineClosed);
  if (Error e = ctx.Err()) {
    c.log(LogLevel::Error, "Exists", "ctx.Err", e);
    return Unexpected(e);
  }
  // A cached entry proves that the key exists, so the store is spared; a miss proves nothing and
  // needs the read.
  if (!c.encrypted && c.valueCache && c.valueCache->Contains(key)) return true;
  if (c.encrypted && c.decryptedCache->Contains(key)) return true;
  rocksdb::PinnableSlice v;
  auto s = c.db->Get(rocksdb::ReadOptions(), c.db->DefaultColumnFamily(), toSlice(key), &v);
  if (s.IsNotFound()) return false;
  if (!s.ok()) {
    Error err = statusError(s);
    c.log(LogLevel::Error, "Exists", "db.Get", err);
    return Unexpected(err);
  }
  return true;
}

namespace {

// walk runs a bounded walk in either direction; visit logs its own failures.
template <class Visit>
Error walk(EngineCore& c, std::string_view fnName, const Context& ctx, std::string_view lower, std::string_view upper,
           bool reverse, Visit&& visit) {
  // The caller must hold the engine's lock and have checked db: the walk does neither, and it
  // needs the store to stay open until it returns.
  if (Error e = ctx.Err()) {
    c.log(LogLevel::Error, fnName, "ctx.Err", e);
    return e;
  }
  BoundedIter bi(c.db.get(), lower, upper);
  if (!bi.it) {
    Error err = Error::New("could not open a store iterator");
    c.log(LogLevel::Error, fnName, "db.NewIter", err);
    return err;
  }
  auto* it = bi.it.get();
  // Marks this thread as walking for as long as the callbacks run, so a write made by one of them
  // does not try to reopen the store under the lock held here.
  const WalkScope inWalk;
  // Both seeks respect the bounds: the forward walk starts at the first key not below lower, the
  // reverse one at the last key below upper.
  if (reverse)
    it->SeekToLast();
  else
    it->SeekToFirst();
  uint64_t n = 0;
  for (; it->Valid(); reverse ? it->Prev() : it->Next()) {
    // The context is checked before the walk and then at entries 100, 200 and so on, so after a
    // cancellation up to 99 more entries may still reach the callback.
    if (++n % 100 == 0) {
      if (Error e = ctx.Err()) {
        c.log(LogLevel::Error, fnName, "ctx.Err", e);
        return e;
      }
    }
    // The key and value are views that end when the iterator moves. An error from visit is
    // returned as the walk's own, while false ends the walk early and counts as success.
    auto r = visit(it->key().ToStringView(), it->value());
    if (!r) return r.error();
    if (!*r) return {};
  }
  // An iterator also stops being valid when a read fails, so reaching this point is a complete
  // walk only if the status is ok.
  return statusError(it->status());
}

// callEntry opens the value (in an encrypted engine) and hands the entry to the callback.
Result<bool> callEntry(EngineCore& c, std::string_view fnName, const EntryFn& fn, std::string_view k,
                       std::string_view stored) {
  Result<bool> r;
  if (!c.encrypted) {
    r = fn(k, stored);
  } else {
    // Opened directly and not through decrypt, so a long walk does not push other entries out of
    // the decrypted cache. plain ends with this call, and a callback that wants to keep the value
    // must copy it.
    auto plain = c.open(stored);
    if (!plain) {
      c.log(LogLevel::Error, fnName, "decrypt", plain.error());
      return Unexpected(plain.error());
    }
    r = fn(k, *plain);
  }
  if (!r) c.log(LogLevel::Error, fnName, "callback", r.error());
  return r;
}

}  // namespace

Error TavrineEngine::Iterate(const Context& ctx, std::string_view start, std::string_view end, const EntryFn& fn) {
  auto& c = *core_;
  std::shared_lock lk(c.mu);
  if (!c.db) return ErrEngineClosed;
  return walk(c, "Iterate", ctx, start, end, false, [&](std::string_view k, const rocksdb::Slice& v) -> Result<bool> {
    return callEntry(c, "Iterate", fn, k, v.ToStringView());
  });
}

// The bounds arrive in walking order, upper first, and are swapped back for walk. upper stays
// excluded: from d down to b yields c and then b.
Error TavrineEngine::IterateReverse(const Context& ctx, std::string_view upper, std::string_view lower,
                                    const EntryFn& fn) {
  auto& c = *core_;
  std::shared_lock lk(c.mu);
  if (!c.db) return ErrEngineClosed;
  return walk(c, "IterateReverse", ctx, lower, upper, true,
              [&](std::string_view k, const rocksdb::Slice& v) -> Result<bool> {
                return callEntry(c, "IterateReverse", fn, k, v.ToStringView());
              });
}

// first and second follow the direction of the walk: reverse with m and c visits the keys from c
// up to but not including m, highest first. Values are not opened, so in an encrypted engine this
// is cheaper than Iterate, and a value that fails to open does not stop it.
Error TavrineEngine::IterateKeys(const Context& ctx, std::string_view first, std::string_view second, bool reverse,
                                 const KeyFn& fn) {
  auto& c = *core_;
  std::shared_lock lk(c.mu);
  if (!c.db) return ErrEngineClosed;
  std::string_view lower = reverse ? second : first;
  std::string_view upper = reverse ? first : second;
  return walk(c, "IterateKeys", ctx, lower, upper, reverse,
              [&](std::string_view k, const rocksdb::Slice&) -> Result<bool> {
                auto r = fn(k);
                if (!r) c.log(LogLevel::Error, "IterateKeys", "callback", r.error());
                return r;
              });
}

// Deletes in chunks, each committed on its own, so the range as a whole is not atomic: after an
// error or a cancellation the chunks already committed stay deleted. The exclusive lock holds back
// other operations until it returns.
RangeDeletion TavrineEngine::DeleteRange(const Context& ctx, std::string_view start, std::string_view end) {
  auto& c = *core_;
  c.recoverIfStopped();
  std::unique_lock lk(c.mu);
  if (!c.db) return {0, ErrEngineClosed};
  if (Error e = ctx.Err()) {
    c.log(LogLevel::Error, "DeleteRange", "ctx.Err", e);
    return {0, e};
  }
  // Equal bounds enclose nothing, since the end is excluded. Two empty bounds are different: they
  // mean no limit on either side, so the whole store is deleted.
  if (start == end && !start.empty()) return {0, {}};
  // The iterator keeps the view of the store it was created with, so the chunks committed during
  // the loop do not disturb the walk.
  BoundedIter bi(c.db.get(), start, end);
  auto* it = bi.it.get();
  int64_t total = 0;
  int32_t chunkMax = c.batchAutoCommit.load();
  rocksdb::WriteBatch batch;
  std::vector<std::string> chunk;
  // chunk holds the same keys as batch, because the caches need the names after the write. Both
  // are cleared together once the write has succeeded.
  auto commit = [&]() -> Error {
    if (auto s = c.storeWrite([&] { return c.db->Write(c.wopt, &batch); }); !s.ok()) {
      Error err = statusError(s);
      c.log(LogLevel::Error, "DeleteRange", "batch.Commit", err);
      return err;
    }
    for (const auto& k : chunk) c.invalidate(k);
    batch.Clear();
    chunk.clear();
    return {};
  };
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    if (Error e = ctx.Err()) return {total, e};
    std::string key = it->key().ToString();
    if (auto s = batch.Delete(key); !s.ok()) {
      Error err = statusError(s);
      c.log(LogLevel::Error, "DeleteRange", "batch.Delete", err);
      return {total, err};
    }
    chunk.push_back(std::move(key));
    ++total;
    // With a limit of 100, 250 keys are committed as 100, 100 and, after the loop, 50. A limit of
    // 0 or less commits each key by itself.
    if (chunkMax <= 0 || static_cast<int32_t>(chunk.size()) >= chunkMax) {
      if (Error e = ctx.Err()) {
        c.log(LogLevel::Error, "DeleteRange", "ctx.Err", e);
        return {total, e};
      }
      if (Error e = commit()) return {total, e};
    }
  }
  // A walk cut short by a read error must not pass for a finished one, so the last partial chunk
  // is dropped here and not committed.
  if (Error e = statusError(it->status())) {
    c.log(LogLevel::Error, "DeleteRange", "iter.Error", e);
    return {total, e};
  }
  if (Error e = ctx.Err()) {
    c.log(LogLevel::Error, "DeleteRange", "ctx.Err", e);
    return {total, e};
  }
  if (!chunk.empty())
    if (Error e = commit()) return {total, e};
  return {total, {}};
}

// The check covers this moment only; the batch shares the core and looks at db again whenever it
// needs the store. With an autoCommit of 0 or less it writes nothing until Commit.
Result<std::unique_ptr<EngineBatch>> TavrineEngine::NewBatch(int autoCommit) {
  std::shared_lock lk(core_->mu);
  if (!core_->db) return Unexpected(ErrEngineClosed);
  return std::unique_ptr<EngineBatch>(std::make_unique<TavrineBatchWriter>(core_, autoCommit));
}

Result<std::unique_ptr<StoreSnapshot>> TavrineEngine::Snapshot() {
  auto& c = *core_;
  std::shared_lock lk(c.mu);
  if (!c.db) return Unexpected(ErrEngineClosed);
  const rocksdb::Snapshot* s = c.db->GetSnapshot();
  if (!s) {
    c.log(LogLevel::Error, "Snapshot", "db.NewSnapshot", ErrEngineClosed);
    return Unexpected(ErrEngineClosed);
  }
  // Snap takes over the store's snapshot and releases it on Close, in its destructor, or when the
  // engine closes its handles.
  return std::unique_ptr<StoreSnapshot>(std::make_unique<Snap>(core_, s));
}

// The iterator outlives the shared lock taken here, which is why it is registered as a handle:
// otherwise Close could take the store away beneath it.
Result<std::unique_ptr<RawIterator>> TavrineEngine::GetRawStoreIterator(std::string_view start, std::string_view end) {
  auto& c = *core_;
  std::shared_lock lk(c.mu);
  if (!c.db) return Unexpected(ErrEngineClosed);
  auto it = std::make_unique<BoundedIter>(c.db.get(), start, end);
  if (!it->it) {
    Error err = Error::New("could not open a store iterator");
    c.log(LogLevel::Error, "GetRawStoreIterator", "db.NewIter", err);
    return Unexpected(err);
  }
  return std::unique_ptr<RawIterator>(std::make_unique<RawIter>(core_, std::move(it)));
}

Error TavrineEngine::Compact() {
  auto& c = *core_;
  std::shared_lock lk(c.mu);
  if (!c.db) return ErrEngineClosed;
  rocksdb::CompactRangeOptions co;
  // Lets the store's automatic compactions run beside this one instead of waiting for it. The
  // engine's lock is held shared, so reads and writes go on, but Close waits until the compaction
  // is done.
  co.exclusive_manual_compaction = false;
  std::string endKey("\xff", 1);
  rocksdb::Slice end(endKey);
  return statusError(c.db->CompactRange(co, nullptr, &end));
}

Result<EngineStats> TavrineEngine::Stats() {
  auto& c = *core_;
  std::shared_lock lk(c.mu);
  if (!c.db) return Unexpected(ErrEngineClosed);
  EngineStats st;
  // Every file of the store counts, live and obsolete alike; the store's own text log does not.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(c.path, ec)) {
    std::error_code fec;
    if (!entry.is_regular_file(fec)) continue;
    auto name = entry.path().filename().string();
    // rfind with position 0 matches at the start of the name only, so LOG and its rotated copies
    // are left out, while the numbered write-ahead files ending in .log count.
    if (name.rfind("LOG", 0) == 0 || name == "LOCK" || name == "orvel.lock") continue;
    // A file can vanish between the listing and this call, for example an obsolete one that the
    // store removes; it is then left out of the sum without failing the call.
    auto size = entry.file_size(fec);
    if (!fec) st.DiskSize += static_cast<int64_t>(size);
  }
  std::unique_ptr<rocksdb::Iterator> it(c.db->NewIterator(rocksdb::ReadOptions()));
  if (!it) {
    Error err = Error::New("could not open a store iterator");
    c.log(LogLevel::Error, "Stats", "db.NewIter", err);
    return Unexpected(err);
  }
  // Counts by reading through the whole store, so the time grows with the number of keys, and the
  // count is exact for the moment the iterator was created.
  for (it->SeekToFirst(); it->Valid(); it->Next()) ++st.DocumentCount;
  if (Error e = statusError(it->status())) return Unexpected(e);
  uint64_t running = 0;
  c.db->GetIntProperty("rocksdb.num-running-compactions", &running);
  st.CompactionStatus = running > 0 ? "in progress" : "idle";
  return st;
}

// A closed engine gets the default figures and not an error.
MemoryFigures TavrineEngine::Memory() const {
  auto& c = *core_;
  MemoryFigures m;
  std::shared_lock lk(c.mu);
  if (!c.db) return m;
  // The value cache is optional, so its figures keep their defaults when there is none; the other
  // two caches are read without a check.
  if (c.valueCache) {
    m.valueCacheEntries = c.valueCache->Size();
    m.valueCacheBytes = c.valueCache->Bytes();
  }
  m.cacheByteLimit = c.decryptedCache->ByteLimit();
  m.decryptedCacheEntries = c.decryptedCache->Size();
  m.decryptedCacheBytes = c.decryptedCache->Bytes();
  m.encryptedCacheEntries = c.encryptedCache->Size();
  m.encryptedCacheBytes = c.encryptedCache->Bytes();
  c.db->GetIntProperty("rocksdb.cur-size-all-mem-tables", &m.memTableBytes);
  c.db->GetIntProperty("rocksdb.block-cache-usage", &m.blockCacheBytes);
  c.db->GetIntProperty("rocksdb.block-cache-capacity", &m.blockCacheCapacity);
  c.db->GetIntProperty("rocksdb.estimate-table-readers-mem", &m.tableReaderBytes);
  return m;
}

Result<std::string> TavrineEngine::Decrypt(std::string_view key, std::string_view stored) {
  auto& c = *core_;
  if (!c.encrypted) return std::string(stored);
  (void)key;  // stored values of snapshots may be older than the cache: always open them
  return c.open(stored);
}

}  // namespace vorn::orvel::engine
