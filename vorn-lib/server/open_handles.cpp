/*
 * Tracks the open files of a link, limits how many there may be, and closes them singly, by
 * session or user, or all at once. Admit reserves a slot per link and per VFS before a file is
 * opened; AddFile then stores the handle under a new id, but only if the tunnel it was opened for
 * is still the current one. OpenTunnel and CloseAll move that tunnel state under the same mutex as
 * the handle map, so a late open cannot slip in after a cut. Closing yields a ClosedHandle with
 * the byte totals.
 */
#include "vorn-lib/server/open_handles.h"

#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "base/format.h"
#include "utilz/uid.h"
#include "vfsz/vfsz/vfs.h"
#include "vorn-lib/proto/status.h"
#include "vorn-lib/server/errors.h"
#include "vorn-lib/server/metrics.h"

namespace vorn::server {

void fileHandleImpl::AddBytesRead(int64_t n) {
  bytesRead_.fetch_add(n);
  // The direction flips here: bytes read from the file count as bytes sent.
  if (useMetrics_) metrics::AddBytesSent(n);
}

void fileHandleImpl::AddBytesWritten(int64_t n) {
  bytesWritten_.fetch_add(n);
  if (useMetrics_) metrics::AddBytesRecv(n);
}

ClosedHandle fileHandleImpl::Close() {
  ClosedHandle out{"", sess_, usr_, filePath_, createdAt_, bytesWritten_.load(), bytesRead_.load(), {}};
  // The exchange lets only the first close reach the file, whether it comes through Close or
  // CloseWithError; a later Close still returns the totals, with no error. The ID stays empty
  // because the handle does not know its own.
  if (!closed_.exchange(true) && file_) out.Err = file_->Close();
  return out;
}

ClosedHandle fileHandleImpl::CloseWithError(const Error& cause) {
  ClosedHandle out{"", sess_, usr_, filePath_, createdAt_, bytesWritten_.load(), bytesRead_.load(), cause};
  // Err is the given cause even if the handle was closed before.
  if (!closed_.exchange(true) && file_) IgnoreError(file_->CloseWithError(cause), "the cut is the outcome");
  return out;
}

int64_t FreeDescriptors() {
#ifdef __linux__
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return -1;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;   // no descriptor left even to count them
  // Starting at -1 cancels that entry: with a limit of 1024 and 24 entries listed, used ends at 23
  // and 1001 are free. A result of -1 from the function means no finite limit is known.
  int64_t used = -1;  // the listing's own descriptor is among the entries
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++used;
  ::closedir(d);
  return static_cast<int64_t>(rl.rlim_cur) - used;
#else
  return -1;
#endif
}

HandleBounds CurrentHandleBounds() {
  HandleBounds b;
#ifdef __linux__
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return b;
  // The floor of 8 keeps a low limit usable: spare 8 gives at most 2 handles per tunnel and 4 per
  // VFS, so one tunnel cannot use up its VFS's share.
  const int64_t spare = std::max<int64_t>(static_cast<int64_t>(rl.rlim_cur) - kDescriptorReserve, 8);
  b.perTunnel = std::min(b.perTunnel, std::max<int64_t>(spare / 4, 1));
  b.perVFS = std::min(b.perVFS, std::max<int64_t>(spare / 2, 1));
#endif
  return b;
}

namespace {
// The handles of each VFS over all its links, by name; an entry lives as long as its slots.
std::shared_ptr<std::atomic<int64_t>> vfsSlots(const std::string& vfs) {
  static std::mutex mu;
  static auto* byName = new std::unordered_map<std::string, std::weak_ptr<std::atomic<int64_t>>>();
  std::scoped_lock lk(mu);
  // A new name gets an empty weak_ptr, which locks to null just like an expired one, so both cases
  // start a fresh counter at 0.
  auto& w = (*byName)[vfs];
  auto c = w.lock();
  if (!c) {
    c = std::make_shared<std::atomic<int64_t>>(0);
    w = c;
  }
  // Names whose counters went drop out now and then, so the map keeps to the VFSs in use.
  if (byName->size() > 64 && byName->size() % 64 == 0)
    std::erase_if(*byName, [](const auto& kv) { return kv.second.expired(); });
  return c;
}
}  // namespace

Result<handleSlot> handleMapper::Admit(const std::string& vfs) {
  using proto::Code;
  auto perVfs = vfsSlots(vfs);
  const HandleBounds bounds = CurrentHandleBounds();
  // Counting first and checking the old value keeps two concurrent calls from both taking the last
  // slot. With a bound of 4 the callers that see 0 to 3 pass; the one that sees 4 undoes its step
  // and is refused.
  if (slots_->fetch_add(1) >= bounds.perTunnel) {
    slots_->fetch_sub(1);
    return Unexpected(proto::Statusf(Code::ResourceExhausted,
                                     "too many files are open on this link (at most %d); close some first",
                                     bounds.perTunnel));
  }
  if (perVfs->fetch_add(1) >= bounds.perVFS) {
    perVfs->fetch_sub(1);
    // The link's slot was already taken above, so both counts must go back.
    slots_->fetch_sub(1);
    return Unexpected(proto::Statusf(Code::ResourceExhausted,
                                     "too many files are open on VFS %q (at most %d); close some first", vfs,
                                     bounds.perVFS));
  }
  handleSlot slot(slots_, perVfs);  // gives both back unless it goes with a handle
  // A negative value means the limit is unknown or infinite, and the check is skipped.
  if (const int64_t free = FreeDescriptors(); free >= 0 && free < kDescriptorReserve)
    return Unexpected(proto::Statusf(Code::ResourceExhausted,
                                     "the node is short of file descriptors (%d free; it keeps %d for its own "
                                     "stores and connections); close some files first",
                                     free, kDescriptorReserve));
  return slot;
}

// Each call gives a new number, which makes earlier ones stale: if tunnel 3 is still open, this
// returns 4, and an AddFile that carries 3 fails with ErrLinkDropped.
uint64_t handleMapper::OpenTunnel() {
  std::unique_lock lk(mu_);
  if (open_) endCause_ = ErrLinkDropped;
  open_ = true;
  return ++tunnel_;
}

uint64_t handleMapper::CurrentTunnel() const {
  std::shared_lock lk(mu_);
  return open_ ? tunnel_ : 0;
}

Result<std::string> handleMapper::AddFile(std::shared_ptr<fileHandle> h, uint64_t tunnel, ClosedHandle* cut) {
  std::string id = utilz::UID();
  Error cause;
  {
    std::unique_lock lk(mu_);
    // Checked in the same lock hold as the insert, so CloseAll either finds this handle in the map
    // or has already made the check fail. h is moved only on success and is still valid for the
    // close below.
    if (open_ && tunnel == tunnel_) {
      handles_[id] = std::move(h);
      return id;
    }
    cause = endCause_ ? endCause_ : ErrLinkDropped;
  }
  // The tunnel ended while its file was being opened: closed outside the lock, like CloseHandle.
  ClosedHandle c = h->CloseWithError(cause);
  if (cut) {
    c.ID = std::move(id);
    *cut = std::move(c);
  }
  return Unexpected(cause);
}

std::shared_ptr<fileHandle> handleMapper::GetHandleAndFile(const std::string& id,
                                                           std::shared_ptr<vfsz::File>* file) const {
  // The returned shared_ptr keeps the handle alive after removal from the map, but does not stop
  // another thread from closing it. An unknown id leaves *file untouched.
  std::shared_lock lk(mu_);
  auto it = handles_.find(id);
  if (it == handles_.end()) return nullptr;
  if (file) *file = it->second->GetFile();
  return it->second;
}

ClosedHandle handleMapper::CloseHandle(const std::string& id) {
  std::shared_ptr<fileHandle> h;
  {
    // Lookup and removal in one hold: of two concurrent closes of one id only one gets the handle.
    std::unique_lock lk(mu_);
    auto it = handles_.find(id);
    if (it != handles_.end()) {
      h = std::move(it->second);
      handles_.erase(it);
    }
  }
  if (!h) {
    ClosedHandle none;
    none.Err = ErrHandleNotFound;
    return none;
  }
  // Runs after the lock is released, so a slow file close does not hold up other handles.
  return h->Close();
}

void handleMapper::delHandle(const std::string& id) {
  std::unique_lock lk(mu_);
  // Drops only the map's reference; unlike CloseHandle it does not call Close.
  handles_.erase(id);
}

std::vector<std::string> handleMapper::CloseBySession(const std::string& key, bool byUser, const Error& cause,
                                                      std::vector<ClosedHandle>* closed) {
  std::vector<std::string> ids;
  std::unique_lock lk(mu_);
  for (auto it = handles_.begin(); it != handles_.end();) {
    const std::string& v = byUser ? it->second->Usr() : it->second->Sess();
    if (v == key) {
      // Closed under the exclusive lock, so lookups and adds wait until every match is closed and
      // removed.
      ClosedHandle c = it->second->CloseWithError(cause);
      if (closed) {
        c.ID = it->first;
        closed->push_back(std::move(c));
      }
      ids.push_back(it->first);
      it = handles_.erase(it);
    } else {
      ++it;
    }
  }
  return ids;
}

std::vector<std::string> handleMapper::CloseAll(const Error& cause, std::vector<ClosedHandle>* closed) {
  std::vector<std::string> ids;
  std::unique_lock lk(mu_);
  // Set in the same hold that empties the map: an AddFile waiting for the lock then finds the
  // tunnel closed and ends its file with this cause.
  open_ = false;
  endCause_ = cause;
  for (auto& [id, h] : handles_) {
    ClosedHandle c = h->CloseWithError(cause);
    if (closed) {
      c.ID = id;
      closed->push_back(std::move(c));
    }
    ids.push_back(id);
  }
  handles_.clear();
  return ids;
}

int64_t handleMapper::count() const {
  std::shared_lock lk(mu_);
  return static_cast<int64_t>(handles_.size());
}

}  // namespace vorn::server
