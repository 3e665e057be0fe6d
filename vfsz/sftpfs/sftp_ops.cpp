// sftp_ops.cpp — the file, folder, listing and transfer operations of the SFTP back end, its
// entry information and its open file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/format.h"
#include "base/hex.h"
#include "base/mutex.h"
#include "platform/file_io.h"
#include "utilz/crypto.h"
#include "vfsz/sftpfs/sftp_fs_impl.h"
#include "vfsz/vfsz/helpers.h"
#include "vfsz/vfsz/path.h"

namespace vorn::sftpfs {

using namespace vfsz;

// ---- entry information ------------------------------------------------------------------------

uint32_t ModeFromPermissions(uint32_t p) {
  // The low nine permission bits carry over unchanged; the other bits are translated one by one.
  // 0104755, a regular file with setuid, becomes ModeSetuid | 0755.
  uint32_t m = p & 0777;
  if (p & 04000) m |= ModeSetuid;
  if (p & 02000) m |= ModeSetgid;
  if (p & 01000) m |= ModeSticky;
  // The file type is a number inside the 0170000 field, not a set of separate bits, so the whole
  // field is compared. A regular file (0100000) and an entry sent without type bits both reach the
  // default and get no type flag.
  switch (p & 0170000) {
    case 0040000:
      m |= ModeDir;
      break;
    case 0120000:
      m |= ModeSymlink;
      break;
    case 0010000:
      m |= ModeNamedPipe;
      break;
    case 0140000:
      m |= ModeSocket;
      break;
    case 0020000:
      // A character device carries both flags and a block device only ModeDevice, so a test for
      // ModeDevice alone finds both kinds.
      m |= ModeDevice | ModeCharDevice;
      break;
    case 0060000:
      m |= ModeDevice;
      break;
    default:
      break;
  }
  return m;
}

namespace {

// A snapshot of one entry as the server reported it. Its methods answer from the stored attributes
// and send no request, so a later change on the server does not show here.
class sftpInfo final : public FileInformation {
 public:
  sftpInfo(std::string name, Attrs a) : name_(std::move(name)), a_(std::move(a)) {}
  std::string Name() const override { return name_; }
  int64_t Size() const override { return static_cast<int64_t>(a_.Size); }
  uint32_t Mode() const override { return ModeFromPermissions(a_.Permissions); }
  // The protocol field counts whole seconds since the epoch, so two changes within one second have
  // equal times.
  TimePoint ModTime() const override { return TimePoint(std::chrono::seconds(a_.Mtime)); }
  SysAttributes Sys() const override {
    SysAttributes s;
    s.uid = a_.UID;
    s.gid = a_.GID;
    s.accessTime = TimePoint(std::chrono::seconds(a_.Atime));
    return s;
  }

 private:
  std::string name_;
  Attrs a_;
};

// The masked field is compared for equality because type values share bits: a block device
// (0060000) also has the 0040000 bit set and would pass a plain bit test as a folder.
bool isDirAttrs(const Attrs& a) { return (a.Permissions & 0170000) == 0040000; }
bool isLinkAttrs(const Attrs& a) { return (a.Permissions & 0170000) == 0120000; }

// The one error for every operation that finds no current client. It is built on first use and
// handed out by reference, so callers that return it by value make their own copy.
const Error& noClient() {
  static const Error e = StatusError(SSH_FX_NO_CONNECTION, "no connection");
  return e;
}

// The open file: one server handle on the client that was current when it was opened, with its
// own position. The position is guarded by mu; requests run outside it.
class sftpFile final : public File {
 public:
  // The arguments are moved into the members first, and ahead_ is then built from the members,
  // since c and handle are already moved from by that point. This rests on ahead_ being declared
  // after c_ and handle_.
  sftpFile(ClientPtr c, std::string handle, std::string remote)
      : c_(std::move(c)), handle_(std::move(handle)), remote_(std::move(remote)), ahead_(*c_, handle_) {}
  ~sftpFile() override {
    // The exchange lets exactly one of Close and the destructor send the close request, so a
    // handle is not closed twice. The server could have given the same handle string to another
    // file by then.
    if (!closed_.exchange(true))
      IgnoreError(c_->CloseHandle(handle_), "a destructor has nobody to report to; the file's own close reports");
  }
  Error Close() override {
    // Of several concurrent calls only the first sees false and goes on; the others get ErrClosed.
    // The flag is set before the lock is taken, so calls that start later are turned away at once.
    if (closed_.exchange(true)) return platform::ErrClosed;
    {
      // What was read ahead belongs to the handle, so it is dropped before the handle is given
      // back to the server.
      MutexLock lk(mu_);
      ahead_.Drop();
    }
    return c_->CloseHandle(handle_);
  }
  IOResult Read(std::span<char> buf) override {
    if (closed_) return {0, platform::ErrClosed};
    // The lock is held until the position has moved, so two threads calling Read get consecutive
    // pieces and not the same one twice.
    MutexLock lk(mu_);
    // An empty buffer is answered here with no bytes and no error, so a zero-length read is not
    // taken for the end of the file.
    if (buf.empty()) return {0, {}};
    IOResult r = ahead_.Read(buf, static_cast<uint64_t>(pos_));
    // The position moves by what really arrived, also when an error came with it, so a retry goes
    // on after the bytes already delivered.
    pos_ += r.n;
    if (r.n > 0 && Is(r.err, ErrEOF)) r.err = {};  // the end shows on the next read
    return r;
  }
  // Reads at a given offset without touching the shared position or the read-ahead, so it needs no
  // lock and can run beside Read.
  IOResult ReadAt(std::span<char> buf, int64_t offset) override {
    if (closed_) return {0, platform::ErrClosed};
    if (offset < 0) return {0, Error::New("sftp: negative offset")};
    return c_->ReadAt(handle_, buf, static_cast<uint64_t>(offset));
  }
  IOResult Write(std::string_view data) override {
    if (closed_) return {0, platform::ErrClosed};
    MutexLock lk(mu_);
    ahead_.Drop();  // what was read ahead may be what this write changes
    IOResult r = c_->WriteAt(handle_, data, static_cast<uint64_t>(pos_));
    // After a partial write the position stands behind the last stored byte, even if r carries an
    // error.
    pos_ += r.n;
    return r;
  }
  IOResult WriteAt(std::string_view data, int64_t offset) override {
    if (closed_) return {0, platform::ErrClosed};
    if (offset < 0) return {0, Error::New("sftp: negative offset")};
    {
      // Only the drop needs the lock. The write itself uses the caller's offset and leaves pos_
      // where it was.
      MutexLock lk(mu_);
      ahead_.Drop();
    }
    return c_->WriteAt(handle_, data, static_cast<uint64_t>(offset));
  }
  // Computes a new position from the start (0), the current position (1) or the end (2). Only the
  // last asks the server. With a size of 100, an offset of -10 and whence 2 the result is 90.
  Result<int64_t> Seek(int64_t offset, int whence) override {
    if (closed_) return Unexpected(platform::ErrClosed);
    MutexLock lk(mu_);
    int64_t base = 0;
    if (whence == 1) {
      base = pos_;
    } else if (whence == 2) {
      // The size is asked for anew on each such call, because the file may have grown or shrunk
      // since it was opened.
      auto a = c_->Fstat(handle_);
      if (!a) return Unexpected(a.error());
      base = static_cast<int64_t>(a->Size);
    } else if (whence != 0) {
      return Unexpected(Error::New("sftp: invalid whence"));
    }
    // Checked before pos_ is assigned, so a refused seek leaves the old position in force. A
    // position past the end is accepted.
    if (base + offset < 0) return Unexpected(Error::New("sftp: negative position"));
    pos_ = base + offset;
    return pos_;
  }
  Result<FileInfoPtr> Stat() override {
    if (closed_) return Unexpected(platform::ErrClosed);
    // Asks by handle and not by path, so the attributes are those of the open file itself. The
    // name in the result is still the one it was opened under.
    auto a = c_->Fstat(handle_);
    if (!a) return Unexpected(a.error());
    return InfoFromAttrs(BaseOf(remote_), *a);
  }

 private:
  ClientPtr c_;
  std::string handle_;
  std::string remote_;
  // Atomic because every public method reads it before, or without, taking mu_.
  std::atomic<bool> closed_{false};
  Mutex mu_;
  int64_t pos_ GUARDED_BY(mu_) = 0;
  // Must stay the last member: it is built from c_ and handle_, and members are destroyed in
  // reverse order, so it goes away while both still exist.
  Client::ReadAhead ahead_ GUARDED_BY(mu_);  // Read's reads in order, sent ahead
};

// The listing is complete before the reader exists; it walks entries in memory and needs no open
// folder on the server.
class sftpFsDirReader final : public CachedDirReader {
 public:
  sftpFsDirReader(std::shared_ptr<VirtualFS> parent, std::vector<FileInfoPtr> entries)
      : CachedDirReader(std::move(parent), "vfs-sftpfs-dir", std::move(entries)) {}
};

// Translates the open flags into the SSH_FXF bits. The access mode is a value within a mask and so
// is switched on, while the rest are independent bits. OpenWriteOnly | OpenCreate | OpenTruncate
// becomes SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC.
uint32_t sftpOpenFlags(int flags) {
  uint32_t f = 0;
  switch (flags & OpenAccessMask) {
    case OpenReadOnly:
      f = SSH_FXF_READ;
      break;
    case OpenWriteOnly:
      f = SSH_FXF_WRITE;
      break;
    case OpenReadWrite:
      f = SSH_FXF_READ | SSH_FXF_WRITE;
      break;
    default:
      break;
  }
  if (flags & OpenAppend) f |= SSH_FXF_APPEND;
  if (flags & OpenCreate) f |= SSH_FXF_CREAT;
  if (flags & OpenTruncate) f |= SSH_FXF_TRUNC;
  if (flags & OpenExclusive) f |= SSH_FXF_EXCL;
  return f;
}

// Lists the permission codes an open with these flags must be granted, each once. OpenReadWrite |
// OpenCreate gives FilePut from the create flag, then FileGet; the second FilePut is dropped by
// add.
std::vector<int> openFileCodes(int flags) {
  std::vector<int> codes;
  auto add = [&](int c) {
    if (std::find(codes.begin(), codes.end(), c) == codes.end()) codes.push_back(c);
  };
  if (flags & OpenCreate) add(FilePut);
  // Reading has no bit of its own to test here: it is the case where neither write mode is set.
  if ((flags & (OpenWriteOnly | OpenReadWrite)) == 0) add(FileGet);
  if (flags & OpenWriteOnly) add(FilePut);
  if (flags & OpenReadWrite) {
    add(FileGet);
    add(FilePut);
  }
  return codes;
}

}  // namespace

FileInfoPtr InfoFromAttrs(std::string name, const Attrs& a) { return std::make_shared<sftpInfo>(std::move(name), a); }

// ---- paths ------------------------------------------------------------------------------------

Result<std::string> sftpFS::AbsPathInVFS(const std::string& path) { return CleanVFSPath(path); }
Result<std::string> sftpFS::RelPath(const std::string& path) { return CleanVFSPath(path); }
// Joins user, host and the remote form of the cleaned path into one sftp address. The port is not
// part of it, so two servers that differ only by port give the same text.
Result<std::string> sftpFS::AbsPathInTargetFS(const std::string& path) {
  return "sftp://" + sftpUser + "@" + sftpHost + localToRemotePath(CleanVFSPath(path));
}
Result<std::string> sftpFS::AbsPath(const std::string& path) { return AbsPathInTargetFS(path); }

// ---- requests composed on the client ----------------------------------------------------------

Error sftpFS::mkdirChain(const ClientPtr& c, const std::string& remote) {
  // Climbs until it meets an existing folder, then creates the missing ones on the way back down.
  // With only /a present, /a/b/c recurses to /a, then makes /a/b and at last /a/b/c. It asks for
  // no permissions; that is up to the caller.
  if (!c) return noClient();
  auto st = c->Stat(remote);
  // Stat follows links, so a link to a folder serves as the folder. Any other existing object
  // blocks the chain. A failed Stat, whatever its reason, leads on to the attempt to create.
  if (st) return isDirAttrs(*st) ? Error{} : ErrObjectNotDir;
  std::string parent = DirOf(remote);
  // The three tests end the recursion: at the root, at a relative path without a parent, and where
  // DirOf gives back its own argument, which would otherwise recurse without end.
  if (parent != "/" && parent != "." && parent != remote) {
    if (Error err = mkdirChain(c, parent)) return err;
  }
  Error err = c->Mkdir(remote);
  if (!err) return {};
  // Another session may have made the folder between the Stat and the Mkdir. If a folder is there
  // now the goal is reached and the error is dropped; otherwise the Mkdir error is the one
  // reported.
  auto again = c->Lstat(remote);
  if (again && isDirAttrs(*again)) return {};
  return err;
}

Error sftpFS::removeOne(const ClientPtr& c, const std::string& remote) {
  if (!c) return noClient();
  // Tries the file request first and the folder request second, so the common cases need no
  // question about the entry's type beforehand.
  Error rmErr = c->Remove(remote);
  if (!rmErr) return {};
  Error dirErr = c->Rmdir(remote);
  if (!dirErr) return {};
  // Both requests failed. With equal status codes it does not matter which error is returned. With
  // different ones the entry's real type decides: the Rmdir error for a folder, the Remove error
  // for anything else.
  if (StatusCodeOf(rmErr) == StatusCodeOf(dirErr)) return rmErr;
  auto st = c->Stat(remote);
  // If even the type cannot be read, for example because the entry has vanished, that failure
  // tells more than the two before it.
  if (!st) return st.error();
  return isDirAttrs(*st) ? dirErr : rmErr;
}

Error sftpFS::removeTree(const ClientPtr& c, const std::string& remote) {
  if (!c) return noClient();
  // Lstat and not Stat: a link must be seen as a link, so that the link itself is removed and the
  // tree it points to stays untouched.
  auto st = c->Lstat(remote);
  if (!st) return st.error();
  if (isLinkAttrs(*st)) return removeOne(c, remote);
  auto entries = c->ReadDir(remote);
  if (!entries) return entries.error();
  // The contents go before the folder, because the server removes only empty folders. The
  // recursion relies on ReadDir leaving out "." and "..", or it would not end.
  for (const auto& e : *entries) {
    std::string child = remote + "/" + e.Filename;
    Error err = isDirAttrs(e.Attr) ? removeTree(c, child) : removeOne(c, child);
    // The first failure ends the walk. What was removed before it stays removed, so the caller can
    // be left with a partly emptied tree.
    if (err) return err;
  }
  return removeOne(c, remote);
}

// ---- metadata ---------------------------------------------------------------------------------

Result<FileInfoPtr> sftpFS::Stat(const Context&, const std::string& path) {
  std::string p = HasGlobMeta(path) ? DirOf(path) : path;
  Resolved r = resolvePath(p, {DirList});
  if (r.err) {
    // Asking for a path that is not there is an ordinary way to test for it, so it is logged as
    // debug and not as an error.
    log(Is(r.err, ErrNotExist) ? SevDebug : SevError, "Stat", "resolvePath", r.err, {LKV("name", p)});
    return Unexpected(r.err);
  }
  log(SevDebug, "Stat", "stat", {}, {LKV("name", p)});
  return r.info;
}

Result<FileInfoPtr> sftpFS::Lstat(const Context&, const std::string& path) {
  std::string p = HasGlobMeta(path) ? DirOf(path) : path;
  Resolved r = resolvePath(p, {DirList});
  if (r.err) {
    log(SevError, "Lstat", "resolvePath", r.err, {LKV("name", p)});
    return Unexpected(r.err);
  }
  // The information from resolvePath is not returned here; a separate Lstat describes the entry
  // itself, so a link shows as a link.
  ClientPtr c = client();
  // A missing client is turned into a failed result of the same type, so one check below covers
  // both a lost connection and a refused request. The other operations use the same form.
  auto st = c ? c->Lstat(r.remote) : Result<Attrs>(Unexpected(noClient()));
  if (!st) {
    log(SevError, "Lstat", "Lstat", st.error(), {LKV("name", p)});
    return Unexpected(missingPath(st.error()));
  }
  log(SevDebug, "Lstat", "lstat", {}, {LKV("name", p)});
  return InfoFromAttrs(BaseOf(r.remote), *st);
}

// setAttrs is Chown, Chmod and Chtimes: resolve, ask the edit code of the entry's kind on its
// folder, then one SSH_FXP_SETSTAT.
Error sftpFS::setAttrs(const char* fn, const char* request, const char* done, const std::string& path,
                       const Attrs& attrs) {
  // No permission code is passed yet, because which one applies depends on whether the entry is a
  // folder, and that is known only after it is resolved.
  Resolved r = resolvePath(path);
  if (r.err) {
    log(SevError, fn, "resolvePath", r.err, {LKV("name", path)});
    return r.err;
  }
  const bool dir = r.info->IsDir();
  if (Error err = perms->CheckPermsForContainer(path, {dir ? DirEditMetadata : FileEditMetadata})) {
    log(SevError, fn, dir ? "dir.CheckPerms" : "file.CheckPerms", err, {LKV("name", path)});
    return err;
  }
  ClientPtr c = client();
  // attrs.Flags tells the server which fields are meant, so each caller must set the flag that
  // matches the fields it fills. The fn, request and done arguments serve only the log.
  Error err = c ? c->Setstat(r.remote, attrs) : noClient();
  if (err) {
    log(SevError, fn, request, err, {LKV("name", path)});
    return err;
  }
  log(SevDebug, fn, done, {}, {LKV("name", path)});
  return {};
}

Error sftpFS::Chown(const Context&, const std::string& path, int uid, int gid) {
  Attrs a;
  // Only the owner and group are marked as present, so the size, permissions and times left at
  // their defaults are not applied.
  a.Flags = SSH_FILEXFER_ATTR_UIDGID;
  a.UID = static_cast<uint32_t>(uid);
  a.GID = static_cast<uint32_t>(gid);
  return setAttrs("Chown", "cli.Chown", "chowned", path, a);
}

Error sftpFS::Chmod(const Context&, const std::string& path, uint32_t mode) {
  Attrs a;
  a.Flags = SSH_FILEXFER_ATTR_PERMISSIONS;
  // The reverse of ModeFromPermissions for these bits. The three special bits are accepted in
  // either form: ModeSetuid | 0755 and 04755 both send 04755. Type flags are not sent.
  a.Permissions = mode & 07777;
  if (mode & ModeSetuid) a.Permissions |= 04000;
  if (mode & ModeSetgid) a.Permissions |= 02000;
  if (mode & ModeSticky) a.Permissions |= 01000;
  return setAttrs("Chmod", "cli.Chmod", "chmoded", path, a);
}

Error sftpFS::Chtimes(const Context&, const std::string& path, TimePoint atime, TimePoint mtime) {
  Attrs a;
  // One flag covers both times, so they travel together and a caller who wants to change one must
  // pass the present value of the other.
  a.Flags = SSH_FILEXFER_ATTR_ACMODTIME;
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // The field holds whole seconds, and duration_cast cuts the fraction: 1.9 seconds after the
  // epoch is sent as 1.
  a.Atime = static_cast<uint32_t>(duration_cast<seconds>(atime.time_since_epoch()).count());
  a.Mtime = static_cast<uint32_t>(duration_cast<seconds>(mtime.time_since_epoch()).count());
  return setAttrs("Chtimes", "cli.Chtimes", "chtimed", path, a);
}

Error sftpFS::Truncate(const Context&, const std::string& path, int64_t size) {
  Resolved r = resolvePath(path, {FileModify});
  if (r.err) {
    log(SevError, "Truncate", "resolvePath", r.err, {LKV("name", path)});
    return r.err;
  }
  if (r.info->IsDir()) {
    log(SevError, "Truncate", "info.IsDir", ErrNotFile, {LKV("name", path)});
    return ErrNotFile;
  }
  Attrs a;
  // The protocol has no truncate request of its own; setting the size attribute changes the length
  // of the file.
  a.Flags = SSH_FILEXFER_ATTR_SIZE;
  a.Size = static_cast<uint64_t>(size);
  ClientPtr c = client();
  Error err = c ? c->Setstat(r.remote, a) : noClient();
  if (err) {
    log(SevError, "Truncate", "cli.Truncate", err, {LKV("name", path)});
    return err;
  }
  log(SevDebug, "Truncate", "truncated", {}, {LKV("name", path)});
  return {};
}

// ---- folders ----------------------------------------------------------------------------------

Error sftpFS::Mkdir(const Context&, const std::string& path) {
  // Asked before the path is resolved, so a caller without the right gets the permission error
  // whether or not the folder exists.
  if (Error err = perms->CheckPermsForContainer(path, {DirMake})) {
    log(SevError, "Mkdir", "CheckPermsForContainer", err, {LKV("name", path)});
    return err;
  }
  Resolved r = resolvePath(path);
  // Not existing is the expected case here. resolvePath still gives the remote path along with
  // that error, and the Mkdir request below uses it.
  if (r.err && !Is(r.err, ErrNotExist)) {
    log(SevError, "Mkdir", "os.IsNotExist", r.err, {LKV("name", path)});
    return r.err;
  }
  if (!r.err) {
    // An existing folder counts as success, so repeating the call does no harm. No parents are
    // made: without them the server refuses the request, and MkdirAll is the one to call.
    if (r.info->IsDir()) return {};
    log(SevError, "Mkdir", "info.IsDir", ErrObjectNotDir, {LKV("name", path)});
    return ErrObjectNotDir;
  }
  ClientPtr c = client();
  Error err = c ? c->Mkdir(r.remote) : noClient();
  if (err) {
    log(SevError, "Mkdir", "cli.Mkdir", err, {LKV("name", path)});
    return err;
  }
  log(SevDebug, "Mkdir", "created", {}, {LKV("name", path)});
  return {};
}

Error sftpFS::MkdirAll(const Context&, const std::string& path) {
  if (Error err = perms->CheckPermsForContainer(path, {DirMake})) {
    log(SevError, "MkdirAll", "CheckPermsForContainer", err, {LKV("name", path)});
    return err;
  }
  Resolved r = resolvePath(path);
  if (r.err && !Is(r.err, ErrNotExist)) {
    log(SevError, "MkdirAll", "os.IsNotExist", r.err, {LKV("name", path)});
    return r.err;
  }
  if (!r.err) {
    if (r.info->IsDir()) return {};
    log(SevError, "MkdirAll", "info.IsDir", ErrObjectNotDir, {LKV("name", path)});
    return ErrObjectNotDir;
  }
  // mkdirChain does its own check for a missing client, so client() is passed on directly.
  if (Error err = mkdirChain(client(), r.remote)) {
    log(SevError, "MkdirAll", "cli.MkdirAll", err, {LKV("name", path)});
    return err;
  }
  log(SevDebug, "MkdirAll", "created", {}, {LKV("name", path)});
  return {};
}

Error sftpFS::Rmdir(const Context&, const std::string& path) {
  if (Error err = perms->CheckPermsForContainer(path, {DirDelete})) {
    log(SevError, "Rmdir", "CheckPermsForContainer", err, {LKV("name", path)});
    return err;
  }
  Resolved r = resolvePath(path);
  if (r.err) {
    // A folder that is already gone is the wanted end state and not an error. Remove differs here:
    // it reports a missing file.
    if (Is(r.err, ErrNotExist)) return {};
    log(SevError, "Rmdir", "resolvePath", r.err, {LKV("name", path)});
    return r.err;
  }
  if (!r.info->IsDir()) {
    log(SevError, "Rmdir", "info.IsDir", ErrNotDir, {LKV("name", path)});
    return ErrNotDir;
  }
  ClientPtr c = client();
  // The server refuses a folder that still has entries; RemoveAll is the call that empties it
  // first.
  Error err = c ? c->Rmdir(r.remote) : noClient();
  if (err) {
    log(SevError, "Rmdir", "cli.RemoveDirectory", err, {LKV("name", path)});
    return err;
  }
  log(SevDebug, "Rmdir", "removed", {}, {LKV("name", path)});
  return {};
}

Error sftpFS::RemoveAll(const Context&, const std::string& path) {
  if (Error err = perms->CheckPermsForContainer(path, {DirDelete})) {
    log(SevError, "RemoveAll", "CheckPermsForContainer", err, {LKV("name", path)});
    return err;
  }
  Resolved r = resolvePath(path);
  if (r.err) {
    if (Is(r.err, ErrNotExist)) return {};
    log(SevError, "RemoveAll", "resolvePath", r.err, {LKV("name", path)});
    return r.err;
  }
  if (!r.info->IsDir()) {
    log(SevError, "RemoveAll", "info.IsDir", ErrNotDir, {LKV("name", path)});
    return ErrNotDir;
  }
  // The entry is looked at once more inside removeTree, this time without following links, so a
  // link to a folder loses only the link.
  if (Error err = removeTree(client(), r.remote)) {
    log(SevError, "RemoveAll", "cli.RemoveAll", err, {LKV("name", path)});
    return err;
  }
  log(SevDebug, "RemoveAll", "removed", {}, {LKV("name", path)});
  return {};
}

Error sftpFS::Remove(const Context&, const std::string& path) {
  if (Error err = perms->CheckPermsForContainer(path, {FileDelete})) {
    log(SevError, "Remove", "CheckPermsForContainer", err, {LKV("name", path)});
    return err;
  }
  Resolved r = resolvePath(path);
  if (r.err) {
    log(SevError, "Remove", "resolvePath", r.err, {LKV("name", path)});
    return r.err;
  }
  // Folders must be refused here, since removeOne falls back to Rmdir and would delete an empty
  // one under the FileDelete right.
  if (r.info->IsDir()) {
    log(SevError, "Remove", "info.IsDir", ErrNotFile, {LKV("name", path)});
    return ErrNotFile;
  }
  if (Error err = missingPath(removeOne(client(), r.remote))) {
    log(SevError, "Remove", "cli.Remove", err, {LKV("name", path)});
    return err;
  }
  log(SevDebug, "Remove", "removed", {}, {LKV("name", path)});
  return {};
}

// The most entries one sweep of a remote root looks at, so that a huge tree does not hold up the
// build (each folder is one round trip).
constexpr int64_t kSweepBudget = 20000;

// Walks the tree below the root once per process and deletes leftover temporary files of imports.
// The client is used without a null check, so the caller must pass a live one.
void sftpFS::sweepOwnTemps(const ClientPtr& c) {
  // Held during the walk: a second back end on the same root waits for it, so no import of this
  // process writes below the root while it is swept. Only files written before the process
  // started (by the server's clock) are removed, which also spares another node's live import.
  static std::mutex mu;
  // Roots already swept, keyed by user, host, port and root path. The key is entered before the
  // walk, so a walk that met errors or ran out of budget is not repeated in this process.
  static std::set<std::string> swept;
  std::scoped_lock lk(mu);
  const std::string root = localToRemotePath("/");
  if (!swept.insert(Sprintf("%s@%s:%d%s", sftpUser, sftpHost, sftpPort, root)).second) return;
  // Brought to whole epoch seconds so that it can be compared directly with the Mtime field of an
  // entry.
  const auto started = std::chrono::duration_cast<std::chrono::seconds>(ProcessStart().time_since_epoch()).count();
  int64_t budget = kSweepBudget, removed = 0;
  // Folders still to visit. An explicit stack keeps deep trees from using up the call stack and
  // lets the budget end the whole walk at once.
  std::vector<std::string> folders{root};
  while (!folders.empty() && budget > 0) {
    // The name is moved out before pop_back destroys the element.
    const std::string dir = std::move(folders.back());
    folders.pop_back();
    auto entries = c->ReadDir(dir);
    // A folder that cannot be listed is skipped: the sweep is housekeeping, and one such folder
    // should not stop it.
    if (!entries) continue;
    for (const auto& e : *entries) {
      // Each listed entry costs one unit, whatever its kind. When the budget runs out this ends
      // the current folder, and the loop condition then ends the walk.
      if (budget-- <= 0) break;
      const std::string name = BaseOf(e.Filename);
      // The root is the one folder whose path ends in a slash, so it is left out to give "/name"
      // and not "//name".
      const std::string child = (dir == "/" ? "" : dir) + "/" + name;
      // Folders are queued; a regular file is removed only if its name is one of ours and its time
      // lies before the process start. A file from the same second as the start is kept. Links and
      // special files match neither branch. Remove stands last in the condition, so it runs only
      // when all the tests have passed.
      if (isDirAttrs(e.Attr)) {
        folders.push_back(child);
      } else if ((e.Attr.Permissions & 0170000) == 0100000 && IsOwnTempName(name) && int64_t{e.Attr.Mtime} < started &&
                 !c->Remove(child)) {
        // Reached only if Remove returned no error, so the count covers files really deleted.
        ++removed;
      }
    }
  }
  if (removed > 0)
    log(SevInfo, "sftpfs.New", "sweptTemporaryFiles", {}, {LKV("remotePath", root), LKV("count", removed)});
}

Result<DirReaderPtr> sftpFS::ReadDir(const Context&, const std::string& path) {
  const TimePoint start = std::chrono::system_clock::now();
  std::string folder = path;
  std::string pattern;
  if (HasListMeta(path)) {
    pattern = BaseOf(path);
    folder = DirOf(path);
  }
  Resolved r = resolvePath(folder, {DirList});
  if (r.err) {
    log(SevError, "ReadDir", "resolvePath", r.err, {LKV("name", path)});
    return Unexpected(r.err);
  }
  if (!r.info->IsDir()) {
    log(SevError, "ReadDir", "info.IsDir", ErrNotDir, {LKV("name", path)});
    return Unexpected(ErrNotDir);
  }
  // A form for the log only, with one leading slash and none at the end: "data/in/" becomes
  // "/data/in" and "/" stays "/". The request below uses r.remote.
  std::string listed = r.remote;
  while (!listed.empty() && listed.front() == '/') listed.erase(0, 1);
  while (!listed.empty() && listed.back() == '/') listed.pop_back();
  listed = "/" + listed;
  const TimePoint readStart = std::chrono::system_clock::now();
  ClientPtr c = client();
  auto entries = c ? c->ReadDir(r.remote) : Result<std::vector<NameEntry>>(Unexpected(noClient()));
  if (!entries) {
    // The failure is logged under the reader's name and then under the back end's, as the
    // successful path also logs under both.
    Log(SevError, "vfs-sftpfs-dir", "newSftpFsDirReader", "cli.ReadDir", entries.error(), {}, 0, 0,
        {LKV("path", listed)});
    log(SevError, "ReadDir", "ReadDir", entries.error(), {LKV("name", path)});
    return Unexpected(missingPath(entries.error()));
  }
  std::vector<FileInfoPtr> infos;
  infos.reserve(entries->size());
  for (const auto& e : *entries) {
    // The temporary file of an import in progress (or cut by an earlier process) is no one's file.
    std::string name = BaseOf(e.Filename);
    if (!IsOwnTempName(name)) infos.push_back(InfoFromAttrs(name, e.Attr));
  }
  // The reader shares ownership of this back end, so it stays alive as long as a listing is in
  // use. shared_from_this needs the back end itself to be held by a shared_ptr.
  auto reader = std::make_shared<sftpFsDirReader>(shared_from_this(), std::move(infos));
  Log(SevDebug, "vfs-sftpfs-dir", "newSftpFsDirReader", "read", {}, readStart, 0, 0, {LKV("path", listed)});
  // Filtering comes before the final log line, so the count given there is that of the matching
  // entries.
  if (!pattern.empty()) FilterDirReaderByGlob(*reader, pattern);
  log(SevDebug, "ReadDir", "done", {}, {LKV("name", path), LKV("count", reader->Count())}, start);
  return std::static_pointer_cast<DirReader>(reader);
}

Error sftpFS::Rename(const Context&, const std::string& oldPath, const std::string& newPath) {
  Resolved from = resolvePath(oldPath);
  if (from.err) {
    log(SevError, "Rename", "resolvePath", from.err, {LKV("source", oldPath)});
    return from.err;
  }
  Resolved to = resolvePath(newPath);
  // The target may be missing, which is the usual case. If it exists it is not refused here; the
  // Rename request decides.
  if (to.err && !Is(to.err, ErrNotExist)) {
    log(SevError, "Rename", "resolvePath", to.err, {LKV("target", newPath)});
    return to.err;
  }
  const std::string cleanOld = CleanVFSPath(oldPath);
  // The kind of the source picks both the permission code and the step name in the log.
  const bool dir = from.info->IsDir();
  const int code = dir ? DirRename : FileRename;
  const char* step = dir ? "dir.CheckPermsForContainer" : "file.CheckPermsForContainer";
  // The rename code is asked on both folders, as the local back ends do.
  Error perr = perms->CheckPermsForContainer(cleanOld, {code});
  // Asked only if the first folder granted the code, so the first refusal is the one reported.
  if (!perr) perr = perms->CheckPermsForContainer(newPath, {code});
  if (perr) {
    log(SevError, "Rename", step, perr, {LKV("source", cleanOld)});
    return perr;
  }
  ClientPtr c = client();
  Error err = missingPath(c ? c->Rename(from.remote, to.remote) : noClient());
  if (err) {
    log(SevError, "Rename", "cli.Rename", err, {LKV("source", cleanOld), LKV("target", newPath)});
    return err;
  }
  log(SevDebug, "Rename", "renamed", {}, {LKV("source", cleanOld), LKV("target", newPath)});
  return {};
}

Error sftpFS::Symlink(const Context&, const std::string& targetPath, const std::string& linkPath) {
  // The qualified name is needed: inside this method a plain Symlink means the member function and
  // not the permission code.
  Resolved t = resolvePath(targetPath, {vfsz::Symlink});
  if (t.err) {
    log(SevError, "Symlink", "resolvePath", t.err, {LKV("name", targetPath)});
    // A missing target gets its own error, so that the caller can tell it from a problem with the
    // link's name.
    return Is(t.err, ErrNotExist) ? ErrSymlinkTargetMissing : t.err;
  }
  Resolved l = resolvePath(linkPath);
  // The test is the other way round from most operations here: resolving without an error means
  // the name is taken, and only ErrNotExist lets the call go on.
  if (!l.err) {
    log(SevError, "Symlink", "linkName.resolvePath", ErrSymlinkNameExists, {LKV("name", linkPath)});
    return ErrSymlinkNameExists;
  }
  if (!Is(l.err, ErrNotExist)) {
    log(SevError, "Symlink", "os.IsNotExist", l.err, {LKV("name", linkPath)});
    return l.err;
  }
  ClientPtr c = client();
  // The link stores the target's remote path and not the path inside this file system, so that the
  // server can follow it.
  Error err = c ? c->Symlink(t.remote, l.remote) : noClient();
  if (err) {
    log(SevError, "Symlink", "cli.Symlink", err, {LKV("name", targetPath), LKV("linkName", linkPath)});
    return err;
  }
  log(SevDebug, "Symlink", "created", {}, {LKV("name", targetPath), LKV("linkName", linkPath)});
  return {};
}

// ---- space ------------------------------------------------------------------------------------

Result<int64_t> sftpFS::GetFreeSpace(const Context&, const std::string& path) {
  Resolved r = resolvePath(path);
  if (r.err) {
    log(SevError, "GetFreeSpace", "resolvePath", r.err, {LKV("dirName", path)});
    return Unexpected(r.err);
  }
  ClientPtr c = client();
  // The free space comes from the block counts of this record: 1000 free blocks with a fragment
  // size of 4096 give 4096000 bytes.
  auto v = c ? c->StatVFS(r.remote) : Result<StatVFSRecord>(Unexpected(noClient()));
  if (!v) return Unexpected(v.error());
  // Bytes, as the contract of GetFreeSpace says: blocks free to users times the fragment size.
  uint64_t bytes = v->Bavail * v->Frsize;
  log(SevDebug, "GetFreeSpace", "freeSpace", {}, {LKV("dirName", path), LKV("freeSpace", bytes)});
  return static_cast<int64_t>(bytes);
}

Result<StatVFSRecord> sftpFS::StatVFS(const Context&, const std::string& path) {
  Resolved r = resolvePath(path);
  if (r.err) {
    log(SevError, "StatVFS", "resolvePath", r.err, {LKV("path", r.remote)});
    return Unexpected(r.err);
  }
  log(SevDebug, "StatVFS", "cli.StatVFS", {}, {LKV("path", r.remote)});
  ClientPtr c = client();
  if (!c) return Unexpected(noClient());
  return c->StatVFS(r.remote);
}

Result<std::string> sftpFS::Hash(const Context&, const std::string& path, const std::string&, int64_t, int64_t) {
  // No request is sent and the algorithm and range are not looked at; a caller who needs a hash
  // has to read the content.
  log(SevError, "Hash", "unsupported", ErrVfsNotSupported, {LKV("name", path)});
  return Unexpected(ErrVfsNotSupported);
}

Result<int64_t> sftpFS::TreeSize(const Context&, const std::string& path) {
  Resolved r = resolvePath(path, {DirList});
  if (r.err) {
    log(SevError, "TreeSize", "resolvePath", r.err, {LKV("name", path)});
    return Unexpected(r.err);
  }
  if (!r.info->IsDir()) {
    log(SevError, "TreeSize", "info.IsDir", ErrNotDir, {LKV("name", path)});
    return Unexpected(ErrNotDir);
  }
  ClientPtr c = client();
  // Gives the failures of the walk one log line and one result form. No partial total is returned.
  auto fail = [&](const Error& err) -> Result<int64_t> {
    log(SevError, "TreeSize", "walker.Err", err, {LKV("name", path)});
    return Unexpected(err);
  };
  if (!c) return fail(noClient());
  auto st = c->Lstat(r.remote);
  if (!st) return fail(st.error());
  int64_t total = 0;
  // Lstat does not follow links, so a path that is itself a link to a folder is counted with the
  // link's own size and not walked.
  if (!isDirAttrs(*st)) {
    total = static_cast<int64_t>(st->Size);
  } else {
    // The folders still to be listed. Files are added up as they are seen, with no request of
    // their own, since the listing already carries their sizes.
    std::vector<std::string> stack{r.remote};
    while (!stack.empty()) {
      std::string dir = stack.back();
      stack.pop_back();
      auto entries = c->ReadDir(dir);
      if (!entries) return fail(entries.error());
      // Pushed in reverse so that the first entry's subtree is walked first.
      for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
        // Only non-folders add to the total: files of 10 and 20 bytes beside a subfolder holding
        // one of 5 give 35. Links count with the size listed for them and are not followed.
        if (isDirAttrs(it->Attr))
          stack.push_back(dir + "/" + it->Filename);
        else
          total += static_cast<int64_t>(it->Attr.Size);
      }
    }
  }
  log(SevDebug, "TreeSize", "size", {}, {LKV("name", path), LKV("size", total)});
  return total;
}

// ---- open files -------------------------------------------------------------------------------

Result<FilePtr> sftpFS::Open(const Context&, const std::string& path, int64_t offset) {
  Resolved r = resolvePath(path, {FileGet});
  if (r.err) {
    log(SevError, "Open", "resolvePath", r.err, {LKV("name", path)});
    return Unexpected(r.err);
  }
  if (r.info->IsDir()) {
    log(SevError, "Open", "info.IsDir", ErrNotFile, {LKV("name", path)});
    return Unexpected(ErrNotFile);
  }
  ClientPtr c = client();
  auto h = c ? c->Open(r.remote, SSH_FXF_READ) : Result<std::string>(Unexpected(noClient()));
  if (!h) {
    log(SevError, "Open", "cli.Open", h.error(), {LKV("name", path)});
    return Unexpected(missingPath(h.error()));
  }
  // From here the file object owns the server handle, so each way out closes it, at the latest
  // through the destructor.
  auto f = std::make_shared<sftpFile>(c, *h, r.remote);
  // Seeking from the start only sets the position and sends nothing. An offset of zero or less
  // leaves the file at its beginning.
  if (offset > 0) {
    auto pos = f->Seek(offset, 0);
    if (!pos) {
      log(SevError, "Open", "f.Seek", pos.error(), {LKV("name", path)});
      IgnoreError(f->Close(), "the seek error is the one reported; the close only frees the handle");
      return Unexpected(pos.error());
    }
  }
  log(SevDebug, "Open", "opened", {}, {LKV("name", path)});
  return std::static_pointer_cast<File>(f);
}

Result<FilePtr> sftpFS::OpenFile(const Context&, const std::string& path, int flags) {
  Resolved r = resolvePath(path, openFileCodes(flags));
  // A missing path goes on, since the flags may ask for the file to be created. Without OpenCreate
  // it is the server's open that then fails.
  if (r.err && !Is(r.err, ErrNotExist)) {
    log(SevError, "OpenFile", "resolvePath", r.err, {LKV("name", path)});
    return Unexpected(r.err);
  }
  if (!r.err && r.info->IsDir()) {
    log(SevError, "OpenFile", "info.IsDir", ErrNotFile, {LKV("name", path)});
    return Unexpected(ErrNotFile);
  }
  ClientPtr c = client();
  auto h = c ? c->Open(r.remote, sftpOpenFlags(flags)) : Result<std::string>(Unexpected(noClient()));
  if (!h) {
    log(SevError, "OpenFile", "cli.OpenFile", h.error(), {LKV("name", path)});
    return Unexpected(missingPath(h.error()));
  }
  log(SevDebug, "OpenFile", "opened", {}, {LKV("name", path)});
  return std::static_pointer_cast<File>(std::make_shared<sftpFile>(c, *h, r.remote));
}

// ---- imports and exports ----------------------------------------------------------------------

Error sftpFS::ImportFile(const Context& ctx, const std::string& localPath, const std::string& path) {
  const TimePoint start = std::chrono::system_clock::now();
  struct stat sb {};
  if (::stat(localPath.c_str(), &sb) != 0) {
    Error err = platform::SysError("stat", localPath, errno);
    log(SevError, "ImportFile", "os.Stat", err, {LKV("localFilePath", localPath)}, start);
    return err;
  }
  // Needed as a test of its own, because opening a folder read-only succeeds and the failure would
  // come only at the first read.
  if (S_ISDIR(sb.st_mode)) {
    log(SevError, "ImportFile", "os.Stat", ErrNotFile, {LKV("localFilePath", localPath)}, start);
    return ErrNotFile;
  }
  // O_CLOEXEC keeps the descriptor from being inherited by a program the process starts meanwhile.
  platform::UniqueFd fd(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    Error err = platform::SysError("open", localPath, errno);
    log(SevError, "ImportFile", "os.Open", err, {LKV("localFilePath", localPath)}, start);
    return err;
  }
  platform::FdReader in(std::move(fd));
  log(SevDebug, "ImportFile", "vfs.ImportFromReader", {},
      {LKV("localFilePath", localPath), LKV("targetVfsFilePath", path)}, start);
  return ImportFromReader(ctx, in, path);
}

Error sftpFS::ImportFromReader(const Context& ctx, Reader& source, const std::string& path) {
  const char* fn = "ImportFromReader";
  auto kv = LogKVs{LKV("targetVfsFilePath", path)};
  Resolved r = resolvePath(path, {FilePut});
  // ErrNotExist means a new file and is accepted; r.remote is then the path it will get.
  if (r.err && !Is(r.err, ErrNotExist)) {
    log(SevError, fn, "resolvePath", r.err, kv);
    return r.err;
  }
  if (!r.err && r.info->IsDir()) {
    log(SevError, fn, "info.IsDir", ErrNotFile, kv);
    return ErrNotFile;
  }
  // The root has no name of its own, so neither a temporary file beside it nor a replacement is
  // possible.
  if (r.remote == "/") {
    log(SevError, fn, "remPath", ErrNotFile, kv);
    return ErrNotFile;
  }
  ClientPtr c = client();
  // The folders above the file, each made only where DirMake is granted.
  for (const std::string& dir : NestedPaths(DirOf(CleanVFSPath(path)))) {
    if (dir == "/") continue;
    const std::string remoteDir = localToRemotePath(dir);
    auto st = c ? c->Stat(remoteDir) : Result<Attrs>(Unexpected(noClient()));
    if (st && isDirAttrs(*st)) continue;
    // Each step below runs only while err is empty, so the first problem is kept. st.error() is
    // read only when st failed, since an existing non-folder has already set err. A Stat failure
    // other than "not there" stops the import before anything is created.
    Error err = st ? ErrObjectNotDir : Error{};
    if (!err && !Is(st.error(), ErrNotExist)) err = st.error();
    if (!err) err = perms->CheckPerms(dir, {DirMake});
    if (!err) err = mkdirChain(c, remoteDir);
    if (err) {
      log(SevError, fn, "os.MkdirAll", err, kv);
      return err;
    }
  }
  // The content goes to a temporary name beside the file and replaces it only once the whole
  // source is stored, so a cut or failing copy leaves the old file (or none) in place.
  const std::string suffix = HexEncode(utilz::RandomBytes(6));
  const std::string dir = DirOf(r.remote);
  // The name is in the target's own folder so that the final step is a rename and not a copy. For
  // "report.txt" it is ".report.txt.vorn-" and 12 hex digits from the 6 random bytes.
  // IsOwnTempName must keep recognising this form, as ReadDir hides and the sweep deletes by it.
  const std::string tmp = (dir == "/" ? "" : dir) + "/." + BaseOf(r.remote) + ".vorn-" + suffix;
  // SSH_FXF_EXCL makes the open fail if the name is already in use, so two imports cannot write
  // into one temporary file.
  auto h = c ? c->Open(tmp, SSH_FXF_READ | SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_EXCL)
             : Result<std::string>(Unexpected(noClient()));
  if (!h) {
    log(SevError, fn, "cli.Create", h.error(), kv);
    return h.error();
  }
  sftpFile out(c, *h, tmp);
  CopyResult cr = CopyContents(ctx, out, source);
  if (cr.err) {
    log(SevError, fn, "io.Copy", cr.err, kv);
    // Closed first, so that the file is no longer open when its removal is requested.
    IgnoreError(out.Close(), "the copy error is the one reported; the temporary file is removed below");
    IgnoreError(c->Remove(tmp), "best effort: the copy's own failure is what the caller hears of");
    return cr.err;
  }
  log(SevDebug, fn, "imported", {}, kv, {}, 0, cr.n);
  // The server confirms the file only with its close.
  Error err = out.Close();
  // The replacement is tried only after a close without error. Its own error is assigned to the
  // same variable, so the clean-up below serves both failures.
  if (err) {
    log(SevError, fn, "f.Close", err, kv);
  } else if ((err = c->ReplaceWith(tmp, r.remote))) {
    log(SevError, fn, "cli.Rename", err, kv);
  }
  // After a successful replacement the temporary name no longer exists, so the removal is needed
  // only on failure.
  if (err)
    IgnoreError(c->Remove(tmp),
                "best effort: the copy's own failure is what the caller hears of");  // best effort, as above
  return err;
}

Error sftpFS::ExportFile(const Context& ctx, const std::string& path, const std::string& localPath) {
  const char* fn = "ExportFile";
  const TimePoint start = std::chrono::system_clock::now();
  // The helper looks after the local file and is given two callbacks: the first writes the content
  // into the sink it receives, the second logs a step that failed.
  return ExportToLocalFile(
      localPath,
      [&](Writer& out) {
        log(SevDebug, fn, "vfs.ExportToWriter", {}, {LKV("vfsFilePath", path), LKV("localFilePath", localPath)}, start);
        return ExportToWriter(ctx, path, out);
      },
      [&](std::string_view step, const Error& e, const LogKV& kv) { log(SevError, fn, step, e, {kv}, start); });
}

Error sftpFS::ExportToWriter(const Context& ctx, const std::string& path, Writer& sink) {
  const char* fn = "ExportToWriter";
  auto kv = LogKVs{LKV("vfsFilePath", path)};
  Resolved r = resolvePath(path, {FileGet});
  if (r.err) {
    log(SevError, fn, "resolvePath", r.err, kv);
    return r.err;
  }
  if (r.info->IsDir()) {
    log(SevError, fn, "info.IsDir", ErrNotFile, kv);
    return ErrNotFile;
  }
  ClientPtr c = client();
  auto h = c ? c->Open(r.remote, SSH_FXF_READ) : Result<std::string>(Unexpected(noClient()));
  if (!h) {
    log(SevError, fn, "cli.Open", h.error(), kv);
    return h.error();
  }
  sftpFile in(c, *h, r.remote);
  // The content is streamed straight into the sink. After a failure the sink may already hold the
  // first part, and it is up to its owner to discard that.
  CopyResult cr = CopyContents(ctx, sink, in);
  if (cr.err) {
    log(SevError, fn, "io.Copy", cr.err, kv);
    IgnoreError(in.Close(), "the copy error is the one reported; the file was only read");
    return cr.err;
  }
  // The byte count goes into the first of the two counters, while ImportFromReader fills the
  // second, so the log keeps the two directions apart.
  log(SevDebug, fn, "exported", {}, kv, {}, cr.n, 0);
  IgnoreError(in.Close(), "the file was only read; its close has nothing to report");
  return {};
}

// ---- copies and moves to other VFSs -----------------------------------------------------------

Error sftpFS::copyOrMoveToVFS(const Context& ctx, const std::string& path, VirtualFS& target,
                              const std::string& targetPath, bool move) {
  const char* fn = move ? "MoveToVFS" : "CopyToVFS";
  // Copying a file onto itself would truncate it before reading: refused.
  if (&target == this && CleanVFSPath(path) == CleanVFSPath(targetPath)) {
    log(SevError, fn, "sameFile", ErrSameFile, {LKV("localFile", path), LKV("targetVfsPath", targetPath)});
    return ErrSameFile;
  }
  // The options tell the shared helper which name to log under and whether this is a move; copy
  // and move otherwise take the same way.
  CopyBetweenOptions o;
  o.function = fn;
  o.move = move;
  return CopyBetweenVFS(ctx, *this, path, target, targetPath, o);
}

Error sftpFS::CopyToVFS(const Context& ctx, const std::string& path, VirtualFS& target, const std::string& targetPath) {
  return copyOrMoveToVFS(ctx, path, target, targetPath, false);
}

Error sftpFS::MoveToVFS(const Context& ctx, const std::string& path, VirtualFS& target, const std::string& targetPath) {
  return copyOrMoveToVFS(ctx, path, target, targetPath, true);
}

}  // namespace vorn::sftpfs
