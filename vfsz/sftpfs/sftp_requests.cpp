// sftp_requests.cpp — the requests of Client: each call framed, sent through the connection
// (sftp_client.cpp) and its reply read, reads and writes of many requests in flight, and reading in
// order with reads sent ahead.
#include <algorithm>
#include <cstring>
#include <deque>
#include <future>

#include "base/format.h"
#include "vfsz/sftpfs/sftp_client.h"
#include "vfsz/sftpfs/sftp_client_impl.h"

namespace vorn::sftpfs {

using namespace detail;

namespace {

// Size of one read or write request; OpenSSH's own client uses the same.
constexpr size_t kChunk = 32 * 1024;
// Requests of one ReadAt or WriteAt in flight at once.
constexpr size_t kMaxInFlight = 64;

void putU64(std::string& b, uint64_t v) {
  putU32(b, static_cast<uint32_t>(v >> 32));
  putU32(b, static_cast<uint32_t>(v));
}
void putStr(std::string& b, std::string_view s) {
  putU32(b, static_cast<uint32_t>(s.size()));
  b.append(s);
}
void putAttrs(std::string& b, const Attrs& a) {
  uint32_t flags = a.Flags & ~SSH_FILEXFER_ATTR_EXTENDED;
  putU32(b, flags);
  if (flags & SSH_FILEXFER_ATTR_SIZE) putU64(b, a.Size);
  if (flags & SSH_FILEXFER_ATTR_UIDGID) {
    putU32(b, a.UID);
    putU32(b, a.GID);
  }
  if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) putU32(b, a.Permissions);
  if (flags & SSH_FILEXFER_ATTR_ACMODTIME) {
    putU32(b, a.Atime);
    putU32(b, a.Mtime);
  }
}

Error badReply(uint8_t type) {
  return Errorf("sftp: unexpected reply of type %d: %w", static_cast<int>(type), ErrBadReply);
}

// statusOf turns a reply that must be a status into its error (none for SSH_FX_OK).
Error statusOf(const Reply& r) {
  if (r.err) return r.err;
  if (r.type != FXP_STATUS) return badReply(r.type);
  Buf b(r.body);
  uint32_t code = b.u32();
  std::string msg = b.str();
  std::string lang = b.str();
  if (code == SSH_FX_OK) return {};
  (void)lang;
  return StatusError(code, msg);
}

}  // namespace

// ---- requests ---------------------------------------------------------------------------------

namespace {

Result<Attrs> attrsOf(const Reply& r) {
  if (r.err) return Unexpected(r.err);
  if (r.type == FXP_STATUS) {
    Error e = statusOf(r);
    return Unexpected(e ? e : badReply(r.type));
  }
  if (r.type != FXP_ATTRS) return Unexpected(badReply(r.type));
  Buf b(r.body);
  Attrs a = b.attrs();
  if (!b.ok()) return Unexpected(ErrBadReply);
  return a;
}

Result<std::string> handleOf(const Reply& r) {
  if (r.err) return Unexpected(r.err);
  if (r.type == FXP_STATUS) {
    Error e = statusOf(r);
    return Unexpected(e ? e : badReply(r.type));
  }
  if (r.type != FXP_HANDLE) return Unexpected(badReply(r.type));
  Buf b(r.body);
  std::string h = b.str();
  if (!b.ok()) return Unexpected(ErrBadReply);
  return h;
}

std::string pathBody(const std::string& p) {
  std::string b;
  putStr(b, p);
  return b;
}

}  // namespace

Result<Attrs> Client::Stat(const std::string& path) { return attrsOf(impl_->call(FXP_STAT, pathBody(path))); }
Result<Attrs> Client::Lstat(const std::string& path) { return attrsOf(impl_->call(FXP_LSTAT, pathBody(path))); }

Result<Attrs> Client::Fstat(const std::string& handle) { return attrsOf(impl_->call(FXP_FSTAT, pathBody(handle))); }

Error Client::Setstat(const std::string& path, const Attrs& attrs) {
  std::string b = pathBody(path);
  putAttrs(b, attrs);
  return statusOf(impl_->call(FXP_SETSTAT, b));
}

Error Client::Mkdir(const std::string& path) {
  std::string b = pathBody(path);
  putU32(b, 0);
  return statusOf(impl_->call(FXP_MKDIR, b));
}

Error Client::Rmdir(const std::string& path) { return statusOf(impl_->call(FXP_RMDIR, pathBody(path))); }
Error Client::Remove(const std::string& path) { return statusOf(impl_->call(FXP_REMOVE, pathBody(path))); }

Error Client::Rename(const std::string& oldPath, const std::string& newPath) {
  std::string b = pathBody(oldPath);
  putStr(b, newPath);
  return statusOf(impl_->call(FXP_RENAME, b));
}

Error Client::ReplaceWith(const std::string& oldPath, const std::string& newPath) {
  for (const auto& [name, data] : extensions_) {
    if (name != "posix-rename@openssh.com") continue;
    std::string b;
    putStr(b, name);
    putStr(b, oldPath);
    putStr(b, newPath);
    return statusOf(impl_->call(FXP_EXTENDED, b));
  }
  // A plain rename refuses an existing target.
  if (Error err = Remove(newPath); err && !Is(err, vfsz::ErrNotExist)) return err;
  return Rename(oldPath, newPath);
}

Error Client::Symlink(const std::string& target, const std::string& link) {
  std::string b = pathBody(target);
  putStr(b, link);
  return statusOf(impl_->call(FXP_SYMLINK, b));
}

Result<vfsz::StatVFSRecord> Client::StatVFS(const std::string& path) {
  std::string b;
  putStr(b, "statvfs@openssh.com");
  putStr(b, path);
  uint32_t id = 0;
  Reply r = impl_->send(FXP_EXTENDED, b, &id).get();
  if (r.err) return Unexpected(r.err);
  if (r.type == FXP_STATUS) {
    Error e = statusOf(r);
    return Unexpected(e ? Errorf("sftp: statvfs: %w", e) : Error::New("sftp: statvfs: the server answered no record"));
  }
  if (r.type != FXP_EXTENDED_REPLY) return Unexpected(badReply(r.type));
  Buf rb(r.body);
  vfsz::StatVFSRecord v;
  v.ID = id;
  uint64_t* f[] = {&v.Bsize, &v.Frsize, &v.Blocks, &v.Bfree, &v.Bavail, &v.Files,
                   &v.Ffree, &v.Favail, &v.Fsid,   &v.Flag,  &v.Namemax};
  for (uint64_t* p : f) *p = rb.u64();
  if (!rb.ok()) return Unexpected(Errorf("sftp: statvfs: %w", ErrBadReply));
  return v;
}

Result<std::string> Client::Open(const std::string& path, uint32_t pflags) {
  std::string b = pathBody(path);
  putU32(b, pflags);
  putU32(b, 0);  // no attributes: the server's default mode
  return handleOf(impl_->call(FXP_OPEN, b));
}

Result<std::string> Client::OpenDir(const std::string& path) {
  return handleOf(impl_->call(FXP_OPENDIR, pathBody(path)));
}

Error Client::CloseHandle(const std::string& handle) { return statusOf(impl_->call(FXP_CLOSE, pathBody(handle))); }

Result<std::vector<NameEntry>> Client::ReadDirPage(const std::string& handle) {
  Reply r = impl_->call(FXP_READDIR, pathBody(handle));
  if (r.err) return Unexpected(r.err);
  if (r.type == FXP_STATUS) {
    Error e = statusOf(r);
    return Unexpected(e ? e : badReply(r.type));
  }
  if (r.type != FXP_NAME) return Unexpected(badReply(r.type));
  Buf b(r.body);
  uint32_t n = b.u32();
  std::vector<NameEntry> out;
  for (uint32_t i = 0; b.ok() && i < n; ++i) {
    NameEntry e;
    e.Filename = b.str();
    e.Longname = b.str();
    e.Attr = b.attrs();
    out.push_back(std::move(e));
  }
  if (!b.ok()) return Unexpected(ErrBadReply);
  return out;
}

Result<std::vector<NameEntry>> Client::ReadDir(const std::string& path) {
  auto h = OpenDir(path);
  if (!h) return Unexpected(h.error());
  std::vector<NameEntry> all;
  Error failed;
  for (;;) {
    auto page = ReadDirPage(*h);
    if (!page) {
      if (StatusCodeOf(page.error()) != SSH_FX_EOF) failed = page.error();
      break;
    }
    for (auto& e : *page) {
      if (e.Filename == "." || e.Filename == "..") continue;
      all.push_back(std::move(e));
    }
  }
  Error cerr = CloseHandle(*h);
  if (failed) return Unexpected(failed);
  if (cerr) return Unexpected(cerr);
  return all;
}

namespace {

// dataOf takes the answer to one read of want bytes: its data into dst (at most want bytes), the
// count in *got. An empty answer or an SSH_FX_EOF status is vfsz::ErrEOF; other failures pass on.
Error dataOf(const Reply& r, size_t want, char* dst, size_t* got) {
  *got = 0;
  if (r.err) return r.err;
  if (r.type == FXP_STATUS) {
    Error err = statusOf(r);
    if (!err) return badReply(r.type);
    return StatusCodeOf(err) == SSH_FX_EOF ? vfsz::ErrEOF : err;
  }
  if (r.type != FXP_DATA) return badReply(r.type);
  Buf b(r.body);
  std::string_view data = b.view();
  if (!b.ok() || data.size() > want) return ErrBadReply;
  if (data.empty()) return vfsz::ErrEOF;
  std::memcpy(dst, data.data(), data.size());
  *got = data.size();
  return {};
}

}  // namespace

std::future<Reply> Client::sendRead(const std::string& handle, uint64_t offset, size_t n) {
  std::string b = pathBody(handle);
  putU64(b, offset);
  putU32(b, static_cast<uint32_t>(n));
  return impl_->send(FXP_READ, b);
}

vfsz::IOResult Client::ReadAt(const std::string& handle, std::span<char> buf, uint64_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    // Send a window of reads, then take their data in order.
    std::vector<std::pair<size_t, std::future<Reply>>> inflight;
    size_t at = done;
    while (at < buf.size() && inflight.size() < kMaxInFlight) {
      size_t n = std::min(kChunk, buf.size() - at);
      inflight.emplace_back(n, sendRead(handle, offset + at, n));
      at += n;
    }
    Error err;
    bool shortRead = false;
    for (auto& [want, fut] : inflight) {
      Reply r = fut.get();
      if (err || shortRead) continue;  // drain the rest
      size_t got = 0;
      err = dataOf(r, want, buf.data() + done, &got);
      done += got;
      if (!err && got < want) shortRead = true;  // ask again from here
    }
    if (err) return {static_cast<int64_t>(done), err};
  }
  return {static_cast<int64_t>(done), {}};
}

// ---- reading in order with reads sent ahead ----------------------------------------------------

struct Client::ReadAhead::State {
  struct Sent {
    uint64_t off;
    size_t want;
    std::future<Reply> reply;
  };
  Client& c;
  std::string handle;
  std::deque<Sent> sent;  // reads in flight, in order and back to back
  uint64_t end = 0;       // the offset after the last of them
  size_t ahead = 0;       // bytes to keep asked for past the caller's buffer
  std::string spill;      // data of the last answer past the caller's buffer, at spillOff
  uint64_t spillOff = 0;
  std::vector<char> scratch;  // room for one answer

  // restart: no reads in flight; the next one goes out after the spilled data or at off.
  void restart(uint64_t off) {
    sent.clear();
    end = spill.empty() ? off : spillOff + spill.size();
  }
  void drop() {
    // Answers to reads dropped here are discarded as they come; the server answers a handle's
    // requests in order, so a later write or close on the handle is never overtaken by them.
    sent.clear();
    spill.clear();
  }
};

Client::ReadAhead::ReadAhead(Client& c, std::string handle)
    : s_(new State{c, std::move(handle), {}, 0, 0, {}, 0, {}}) {}
Client::ReadAhead::~ReadAhead() = default;

void Client::ReadAhead::Drop() {
  s_->drop();
  s_->ahead = 0;
}

vfsz::IOResult Client::ReadAhead::Read(std::span<char> buf, uint64_t offset) {
  State& s = *s_;
  const bool inOrder = (!s.spill.empty() && s.spillOff == offset) ||
                       (s.spill.empty() && !s.sent.empty() && s.sent.front().off == offset);
  if (!inOrder) {
    s.drop();
    s.ahead = 0;
  }
  size_t done = 0;
  if (!s.spill.empty()) {
    const size_t n = std::min(s.spill.size(), buf.size());
    std::memcpy(buf.data(), s.spill.data(), n);
    s.spill.erase(0, n);
    s.spillOff += n;
    done = n;
  }
  if (s.sent.empty()) s.restart(offset + done);
  Error err;
  while (done < buf.size()) {
    // The reads for the rest of the buffer and the stretch ahead, within the window.
    const uint64_t target = offset + buf.size() + s.ahead;
    while (s.end < target && s.sent.size() < kMaxInFlight) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, target - s.end));
      s.sent.push_back({s.end, n, s.c.sendRead(s.handle, s.end, n)});
      s.end += n;
    }
    State::Sent front = std::move(s.sent.front());
    s.sent.pop_front();
    Reply r = front.reply.get();
    const size_t room = buf.size() - done;
    size_t got = 0;
    if (front.want <= room) {
      err = dataOf(r, front.want, buf.data() + done, &got);
    } else {
      s.scratch.resize(front.want);
      err = dataOf(r, front.want, s.scratch.data(), &got);
      const size_t take = std::min(got, room);
      std::memcpy(buf.data() + done, s.scratch.data(), take);
      s.spill.assign(s.scratch.data() + take, got - take);
      s.spillOff = offset + done + take;
      got = take;
    }
    done += got;
    if (err) break;
    if (got + s.spill.size() < front.want) {
      // A short answer leaves a gap before the reads after it: ask again from here.
      s.drop();
      s.restart(offset + done);
    }
  }
  if (err) {
    s.drop();
    s.ahead = 0;
    return {static_cast<int64_t>(done), err};
  }
  // A buffer filled in order: the next one is likely wanted too, so its reads go out now and
  // their answers travel while the caller uses this one.
  // The stretch ahead grows with every such buffer, up to the window.
  s.ahead = std::min(std::max(buf.size(), 2 * s.ahead), kChunk * kMaxInFlight);
  const uint64_t target = offset + buf.size() + s.ahead;
  if (s.sent.empty()) s.restart(offset + buf.size());
  while (s.end < target && s.sent.size() < kMaxInFlight) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, target - s.end));
    s.sent.push_back({s.end, n, s.c.sendRead(s.handle, s.end, n)});
    s.end += n;
  }
  return {static_cast<int64_t>(done), {}};
}

vfsz::IOResult Client::WriteAt(const std::string& handle, std::string_view data, uint64_t offset) {
  size_t sent = 0;
  size_t good = 0;
  while (sent < data.size()) {
    std::vector<std::pair<size_t, std::future<Reply>>> inflight;
    while (sent < data.size() && inflight.size() < kMaxInFlight) {
      size_t n = std::min(kChunk, data.size() - sent);
      std::string b = pathBody(handle);
      putU64(b, offset + sent);
      putStr(b, data.substr(sent, n));
      inflight.emplace_back(n, impl_->send(FXP_WRITE, b));
      sent += n;
    }
    Error err;
    for (auto& [n, fut] : inflight) {
      Error e = statusOf(fut.get());
      if (!err && e) err = e;
      if (!err) good += n;
    }
    if (err) return {static_cast<int64_t>(good), err};
  }
  return {static_cast<int64_t>(good), {}};
}

}  // namespace vorn::sftpfs
