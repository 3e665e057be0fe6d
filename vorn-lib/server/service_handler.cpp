#include "vorn-lib/server/service_handler.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/utf8_text.h"
#include "platform/sys_error.h"
#include "vfsz/vfsz/path.h"
#include "vfsz/vfsz/vfs.h"
#include "vorn-lib/internal/grpctunnel/task_runner.h"
#include "vorn-lib/server/error_wrapper.h"
#include "vorn-lib/server/errors.h"
#include "vorn-lib/server/protocol_server_internal.h"
#include "vorn-lib/server/trace.h"

namespace vorn::server {

namespace {

using SteadyClock = std::chrono::steady_clock;
using proto::Code;
constexpr uint32_t kMaxRead = 8388608;
constexpr uint32_t kDefaultChunk = 1048576;

// The SysErrno payload carried by err's own node (not by a cause further down).
const platform::SysErrno* ownSysErrno(const Error& err) {
  const auto* p = As<platform::SysErrno>(err);
  if (!p) return nullptr;
  return p == As<platform::SysErrno>(err.Unwrap()) ? nullptr : p;
}

bool notFoundNode(const Error& err) {
  if (err == platform::ErrNotExist) return true;
  const auto* p = ownSysErrno(err);
  return p && platform::IsNotFoundCode(p->winCode);
}

size_t uvarintLen(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
size_t svarintLen(int64_t v) { return uvarintLen((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63)); }

proto::FileInfo toWire(const vfsz::FileInformation& fi) {
  proto::FileInfo w;
  w.set_name(fi.Name());
  w.set_size(fi.Size());
  w.set_mode(fi.Mode());
  w.set_mod_time(std::chrono::floor<std::chrono::seconds>(fi.ModTime().time_since_epoch()).count());
  w.set_is_dir(fi.IsDir());
  return w;
}

TimePoint fromUnix(int64_t s) { return TimePoint(std::chrono::seconds(s)); }

// What one operation record holds; copied into its task.
struct recordArgs {
  std::string op{}, sess{}, user{}, src{}, dst{}, handle{};
  int64_t recv = 0, sent = 0;
  SteadyClock::time_point start{};
  std::optional<std::chrono::nanoseconds> taken{};  // none: measured in the task
  std::optional<TimePoint> stamp{};                 // none: taken in the task
  Error err{};
};

// readSpare keeps one buffer of the largest read, already sized, for the next large Read or
// ReadAt: sizing an 8 MiB string writes every byte of it, so a call that finds the spare ready
// only reads the file into it. The buffer is made again on the link's worker pool after a call
// takes it, while that call's answer goes out. Calls that find no spare (one at a time is kept)
// size their own buffer as before, and each call still holds a single buffer of at most kMaxRead.
class readSpare : public std::enable_shared_from_this<readSpare> {
 public:
  // Reads at least this large take the spare; smaller ones size their own buffer.
  static constexpr uint32_t kMinSpareRead = kMaxRead / 2;

  // take gives a buffer of n zero bytes for the read to fill.
  std::string take(uint32_t n, workerPool& tasks) {
    std::string buf;
    bool refill = false;
    {
      std::scoped_lock lk(mu_);
      if (n >= kMinSpareRead && ready_) {
        buf = std::move(spare_);
        ready_ = false;
      }
      if (n >= kMinSpareRead && !ready_ && !filling_) refill = filling_ = true;
    }
    if (refill)
      tasks.Go([self = shared_from_this()] {
        std::string fresh(kMaxRead, '\0');
        std::scoped_lock lk(self->mu_);
        self->spare_ = std::move(fresh);
        self->ready_ = true;
        self->filling_ = false;
      });
    buf.resize(n);
    return buf;
  }

 private:
  std::mutex mu_;
  std::string spare_;
  bool ready_ = false;    // spare_ holds kMaxRead bytes
  bool filling_ = false;  // a task is making the next spare
};

// The most bytes a read or write may move and still be answered on the tunnel's own thread.
constexpr size_t kAtOnceBytes = 256 << 10;

class serviceHandler final : public proto::UnimplementedVornServiceServer {
 public:
  serviceHandler(std::shared_ptr<server> srv, uint64_t tunnelNo)
      : s(std::move(srv)),
        tunnel(tunnelNo),
        log(s->log),
        vfsName(s->vfsName),
        vfs(s->vfs),
        hmap(s->hmap),
        cb(s->cb ? std::make_shared<const FsOpCallbackFunc>(s->cb) : nullptr),
        cbBefore(s->cbBefore),
        cbAfter(s->cbAfter),
        cbDirFilter(s->cbDirFilter),
        cbWaits(s->cbWaits),
        scriptRunner(s->scriptRunner),
        localBackend(vfs && (vfs->SvcName() == "vfs-localfs" || vfs->SvcName() == "vfs-cryptfs")),
        tasks(s->recordTasks) {}

  // isMetadataOp: a call that works on one path or handle and moves no file data.
  static bool isMetadataOp(std::string_view method) {
    static constexpr std::string_view kMetadataOps[] = {"Stat",    "Lstat",    "Open",   "OpenFile", "Close",
                                                        "Mkdir",   "MkdirAll", "Remove", "Rmdir",    "Rename",
                                                        "Symlink", "Chmod",    "Chtimes"};
    return std::find(std::begin(kMetadataOps), std::end(kMetadataOps), method) != std::end(kMetadataOps);
  }

  // A call answers at once when it only touches a local or encrypted folder on this machine, moves
  // at most kAtOnceBytes, and no script runs for it: the tunnel may then answer it on the thread
  // that read it. Listings, tree sizes, hashes and transfers may take long on any back end.
  bool AnswersAtOnce(std::string_view method, const proto::Message& req) const override {
    if (!localBackend) return false;
    if (method == "Read") return static_cast<const proto::ReadRequest&>(req).size() <= kAtOnceBytes;
    if (method == "ReadAt") return static_cast<const proto::ReadAtRequest&>(req).size() <= kAtOnceBytes;
    if (method == "Write") return static_cast<const proto::WriteRequest&>(req).data().size() <= kAtOnceBytes;
    if (method == "WriteAt") return static_cast<const proto::WriteAtRequest&>(req).data().size() <= kAtOnceBytes;
    if (method == "Seek") return true;
    if (!isMetadataOp(method)) return false;
    if (!cbBefore && !cbAfter) return true;
    return cbWaits && !cbWaits(method);
  }

  // A metadata call on a local folder whose only wait is a script of its callbacks goes to the
  // script runner, where the script then runs without a further hand-off.
  const proto::CallRunner* RunnerFor(std::string_view method, const proto::Message&) const override {
    if (!scriptRunner || !localBackend || !isMetadataOp(method)) return nullptr;
    return scriptRunner.get();
  }

  Result<proto::ReadDirResponse> ReadDir(const Context& ctx, const proto::ReadDirRequest& req) override;
  Result<proto::StatResponse> Stat(const Context& ctx, const proto::StatRequest& req) override {
    return stat(ctx, req, "Stat", false);
  }
  Result<proto::StatResponse> Lstat(const Context& ctx, const proto::StatRequest& req) override {
    return stat(ctx, req, "Lstat", true);
  }
  Result<proto::MakeDirResponse> Mkdir(const Context& ctx, const proto::MakeDirRequest& req) override {
    return done<proto::MakeDirResponse>(pathOp(
        ctx, {"Mkdir", false, true, false, false}, req.sess(), req.user(), req.path(), "",
        [&] { return vfs->Mkdir(ctx, req.path()); }, "created"));
  }
  Result<proto::MakeDirResponse> MkdirAll(const Context& ctx, const proto::MakeDirRequest& req) override {
    return done<proto::MakeDirResponse>(pathOp(
        ctx, {"MkdirAll", false, true, false, false}, req.sess(), req.user(), req.path(), "",
        [&] { return vfs->MkdirAll(ctx, req.path()); }, "created"));
  }
  Result<proto::RemoveResponse> Rmdir(const Context& ctx, const proto::RemoveRequest& req) override {
    return done<proto::RemoveResponse>(pathOp(
        ctx, {"Rmdir", true, true, false, false}, req.sess(), req.user(), req.path(), "",
        [&] { return vfs->Rmdir(ctx, req.path()); }, "removed"));
  }
  Result<proto::RemoveResponse> RemoveAll(const Context& ctx, const proto::RemoveRequest& req) override {
    return done<proto::RemoveResponse>(pathOp(
        ctx, {"RemoveAll", true, true, false, false}, req.sess(), req.user(), req.path(), "",
        [&] { return vfs->RemoveAll(ctx, req.path()); }, "removed"));
  }
  Result<proto::RemoveResponse> Remove(const Context& ctx, const proto::RemoveRequest& req) override {
    return done<proto::RemoveResponse>(pathOp(
        ctx, {"Remove", true, true, false, false}, req.sess(), req.user(), req.path(), "",
        [&] { return vfs->Remove(ctx, req.path()); }, "removed"));
  }
  Result<proto::RenameResponse> Rename(const Context& ctx, const proto::RenameRequest& req) override {
    return done<proto::RenameResponse>(pathOp(
        ctx, {"Rename", true, true, false, true}, req.sess(), req.user(), req.old_path(), req.new_path(),
        [&] { return vfs->Rename(ctx, req.old_path(), req.new_path()); }, "renamed"));
  }
  Result<proto::SymlinkResponse> Symlink(const Context& ctx, const proto::SymlinkRequest& req) override {
    return done<proto::SymlinkResponse>(pathOp(
        ctx, {"Symlink", true, true, true, true}, req.sess(), req.user(), req.old_path(), req.new_path(),
        [&] { return vfs->Symlink(ctx, req.old_path(), req.new_path()); }, "linked"));
  }
  Result<proto::ChmodResponse> Chmod(const Context& ctx, const proto::ChmodRequest& req) override {
    return done<proto::ChmodResponse>(pathOp(
        ctx, {"Chmod", true, false, true, false}, req.sess(), req.user(), req.path(), "",
        [&] { return vfs->Chmod(ctx, req.path(), req.mode()); }, "ok"));
  }
  Result<proto::ChtimesResponse> Chtimes(const Context& ctx, const proto::ChtimesRequest& req) override {
    return done<proto::ChtimesResponse>(pathOp(
        ctx, {"Chtimes", true, false, true, false}, req.sess(), req.user(), req.path(), "",
        [&] { return vfs->Chtimes(ctx, req.path(), fromUnix(req.atime()), fromUnix(req.mtime())); }, "ok"));
  }
  Result<proto::TreeSizeResponse> TreeSize(const Context& ctx, const proto::TreeSizeRequest& req) override {
    int64_t total = 0;
    Error err = pathOp(
        ctx, {"TreeSize", true, false, false, false}, req.sess(), req.user(), req.path(), "",
        [&]() -> Error {
          auto r = vfs->TreeSize(ctx, req.path());
          if (!r) return r.error();
          total = *r;
          return {};
        },
        "ok", [&](loglib::LogEntry& e) { e.Num("size", total); });
    if (err) return Unexpected(err);
    proto::TreeSizeResponse resp;
    resp.set_size(total);
    return resp;
  }
  Result<proto::OpenFileResponse> Open(const Context& ctx, const proto::OpenRequest& req) override {
    return open(ctx, "Open", "file.Open", req.sess(), req.user(), req.path(),
                [&] { return vfs->Open(ctx, req.path(), static_cast<int64_t>(req.offset())); });
  }
  Result<proto::OpenFileResponse> OpenFile(const Context& ctx, const proto::OpenFileRequest& req) override {
    return open(ctx, "OpenFile", "file.OpenFile", req.sess(), req.user(), req.path(),
                [&] { return vfs->OpenFile(ctx, req.path(), static_cast<int>(req.flags())); });
  }
  Result<proto::CloseResponse> Close(const Context& ctx, const proto::CloseRequest& req) override;
  Result<proto::SeekResponse> Seek(const Context& ctx, const proto::SeekRequest& req) override;
  Result<proto::ReadResponse> Read(const Context&, const proto::ReadRequest& req) override {
    return read(req.file_handle(), req.sess(), req.size(), std::nullopt, "Read", "file.Read");
  }
  Result<proto::ReadResponse> ReadAt(const Context& ctx, const proto::ReadAtRequest& req) override {
    (void)ctx;
    return read(req.file_handle(), req.sess(), req.size(), req.offset(), "ReadAt", "file.ReadAt");
  }
  Result<proto::WriteResponse> Write(const Context&, const proto::WriteRequest& req) override {
    return write(req.file_handle(), req.sess(), req.data(), std::nullopt, "Write", "file.Write");
  }
  Result<proto::WriteResponse> WriteAt(const Context&, const proto::WriteAtRequest& req) override {
    return write(req.file_handle(), req.sess(), req.data(), req.offset(), "WriteAt", "file.WriteAt");
  }
  Error WriteStream(proto::ServerReaderWriter<proto::WriteStreamResponse, proto::WriteStreamRequest>& stream) override;
  Error ReadStream(const proto::ReadStreamRequest& req,
                   proto::ServerWriter<proto::ReadStreamResponse>& stream) override;
  Result<proto::HashFileResponse> HashFile(const Context& ctx, const proto::HashFileRequest& req) override;
  Error TransferToVFS(const proto::TransferToVFSRequest& req,
                      proto::ServerWriter<proto::TransferToVFSProgress>& stream) override;
  Error CopyRange(const proto::CopyRangeRequest& req, proto::ServerWriter<proto::CopyRangeProgress>& stream) override;

 private:
  struct opSpec {
    const char* op;
    bool notExist5;  // a missing path answers 5 (else every failure is 13)
    bool after;      // the after-callback hears of a success
    bool logVfs;     // other failures are logged through logVfsFailure
    bool twoPaths;   // src and dst are old and new path
  };

  template <class Resp>
  static Result<Resp> done(const Error& err) {
    if (err) return Unexpected(err);
    return Resp();
  }

  void startRecord(recordArgs a) const {
    if (!cb) return;
    tasks->Go([cb = cb, vfsName = vfsName, a = std::move(a)] {
      FsOpRecord r;
      r.TimeStamp = a.stamp ? *a.stamp : std::chrono::system_clock::now();
      r.Op = a.op;
      r.Sess = a.sess;
      r.User = a.user;
      r.VfsName = vfsName;
      r.Src = a.src;
      r.Dst = a.dst;
      r.Handle = a.handle;
      r.BytesRecv = a.recv;
      r.BytesSent = a.sent;
      r.TimeTaken = a.taken ? *a.taken : SteadyClock::now() - a.start;
      r.Err = a.err;
      (*cb)(std::move(r));
    });
  }

  Error recordDenied(const std::string& op, const std::string& sess, const std::string& user, const std::string& src,
                     const std::string& dst, const std::string& handle, const Error& sentinel,
                     const Error& cause) const {
    if (cb) {
      recordArgs a{op, sess, user, src, dst, handle};
      a.taken = std::chrono::nanoseconds(0);
      a.stamp = std::chrono::system_clock::now();
      a.err = Errorf("%w: %v", sentinel, cause);
      startRecord(std::move(a));
    }
    return wrapAsGrpcError(Is(sentinel, ErrEnforcedSessionGone) ? Code::Unauthenticated : Code::PermissionDenied,
                           cause);
  }

  Error denyOp(const std::string& op, const std::string& sess, const std::string& user, const std::string& src,
               const std::string& dst, const Error& cause) const {
    return recordDenied(op, sess, user, src, dst, "",
                        IsSessionGone(cause) ? ErrEnforcedSessionGone : ErrDeniedByBeforeCallback, cause);
  }

  Error before(const char* op, const std::string& sess, const std::string& user, const std::string& src,
               const std::string& dst, const std::string& dstVfs = "") const {
    if (!cbBefore) return {};
    Error err = cbBefore(FsOpBeforeRecord{op, sess, user, vfsName, src, dst, vfs, dstVfs});
    if (!err) return {};
    return denyOp(op, sess, user, src, dst, err);
  }

  void after(const char* op, const std::string& sess, const std::string& user, const std::string& src,
             const std::string& dst, const std::string& handle, int64_t recv, int64_t sent,
             std::chrono::nanoseconds taken) const {
    if (!cbAfter) return;
    cbAfter(FsOpAfterRecord{op, sess, user, vfsName, src, dst, handle, recv, sent, taken, vfs, ""});
  }

  void logVfsFailure(const char* fn, const Error& err) const {
    if (Is(err, vfsz::ErrVfsNotSupported) || Is(err, vfsz::ErrOpNotSupported))
      log->Dbg().Svc("vorn-srv").Fn(fn).Error(err).Write();
    else
      log->Err().Svc("vorn-srv").Fn(fn).Error(err).Write();
  }

  // handleSessionPasses: a call with session sess may use handle h (always, while sessions are
  // not enforced).
  bool handleSessionPasses(const fileHandle& h, const std::string& sess) const {
    return !s->enforcedSessionActive.load() || (!sess.empty() && sess == h.Sess());
  }

  Error checkHandleSession(const char* op, const std::string& id, const fileHandle& h, const std::string& sess) const {
    if (handleSessionPasses(h, sess)) return {};
    return recordDenied(op, sess, h.Usr(), "", "", id, ErrDeniedByHandleSession, ErrHandleNotInSession);
  }

  // prologue finds the handle and re-checks its session.
  Result<std::pair<std::shared_ptr<fileHandle>, vfsz::FilePtr>> prologue(const char* fn, const char* op,
                                                                         const std::string& id, const std::string& sess,
                                                                         bool check = true) const {
    vfsz::FilePtr f;
    auto h = hmap->GetHandleAndFile(id, &f);
    if (!h) {
      log->Err().Svc("vorn-srv").Fn(fn).Error(ErrHandleNotFound).Write();
      return Unexpected(wrapAsGrpcError(Code::Internal, ErrHandleNotFound));
    }
    if (check)
      if (Error err = checkHandleSession(op, id, *h, sess)) return Unexpected(err);
    return std::make_pair(h, f);
  }

  template <class Call>
  Error pathOp(const Context&, const opSpec& spec, const std::string& sess, const std::string& user,
               const std::string& src, const std::string& dst, Call&& call, const char* okTag,
               const std::function<void(loglib::LogEntry&)>& okFields = {}) const {
    callTrace tr(*log, spec.op);
    const auto start = SteadyClock::now();
    if (Error err = before(spec.op, sess, user, src, dst)) return err;
    Error err = call();
    const int64_t recv = static_cast<int64_t>(src.size() + dst.size());
    recordArgs a{spec.op, sess, user, src, dst, ""};
    a.recv = recv;
    a.start = start;
    if (err) {
      if (spec.notExist5 && isNotExist(err)) {
        a.err = platform::ErrNotExist;
        startRecord(std::move(a));
        loglib::LogEntry e = std::move(log->Dbg().Svc("vorn-srv").Fn(spec.op));
        if (spec.twoPaths)
          e.Str("oldPath", src).Str("newPath", dst);
        else
          e.Str("path", src);
        e.Error(err).Write();
        return wrapAsGrpcError(Code::NotFound, err);
      }
      a.err = err;
      startRecord(std::move(a));
      if (spec.logVfs)
        logVfsFailure(spec.op, err);
      else
        log->Err().Svc("vorn-srv").Fn(spec.op).Error(err).Write();
      return failureStatus(err);
    }
    if (!spec.twoPaths) a.taken = SteadyClock::now() - start;
    startRecord(std::move(a));
    if (spec.after) after(spec.op, sess, user, src, dst, "", 0, 0, SteadyClock::now() - start);
    loglib::LogEntry e = std::move(log->Dbg().Svc("vorn-srv").Fn(spec.op).Tag(okTag));
    if (spec.twoPaths)
      e.Str("oldPath", src).Str("newPath", dst);
    else
      e.Str("path", src);
    if (okFields) okFields(e);
    e.Write();
    return {};
  }

  Result<proto::StatResponse> stat(const Context& ctx, const proto::StatRequest& req, const char* op,
                                   bool lstat) const {
    callTrace tr(*log, op);
    const auto start = SteadyClock::now();
    if (Error err = before(op, req.sess(), req.user(), req.path(), "")) return Unexpected(err);
    auto fi = lstat ? vfs->Lstat(ctx, req.path()) : vfs->Stat(ctx, req.path());
    recordArgs a{op, req.sess(), req.user(), req.path(), "", ""};
    a.recv = static_cast<int64_t>(req.path().size());
    a.start = start;
    if (!fi) return Unexpected(failPath(op, req.path(), fi.error(), std::move(a)));
    a.sent = 168 + static_cast<int64_t>((*fi)->Name().size());
    a.taken = SteadyClock::now() - start;
    startRecord(std::move(a));
    log->Dbg().Svc("vorn-srv").Fn(op).Tag("ok").Str("path", req.path()).Write();
    proto::StatResponse resp;
    *resp.mutable_info() = toWire(**fi);
    // The entry is the one the path names, and the path came as UTF-8 text: a back end that
    // reports another name that is not UTF-8 is answered with the path's last element.
    if (!IsValidUTF8(resp.info().name())) resp.mutable_info()->set_name(vfsz::BaseOf(req.path()));
    return resp;
  }

  // failPath records and answers a VFS failure of a single-path call that answers 5 when missing.
  Error failPath(const char* fn, const std::string& path, const Error& err, recordArgs a) const {
    if (isNotExist(err)) {
      a.err = platform::ErrNotExist;
      startRecord(std::move(a));
      log->Dbg().Svc("vorn-srv").Fn(fn).Str("path", path).Error(err).Write();
      return wrapAsGrpcError(Code::NotFound, err);
    }
    a.err = err;
    startRecord(std::move(a));
    log->Err().Svc("vorn-srv").Fn(fn).Error(err).Write();
    return failureStatus(err);
  }

  template <class Call>
  Result<proto::OpenFileResponse> open(const Context&, const char* op, const char* fn, const std::string& sess,
                                       const std::string& user, const std::string& path, Call&& call) const {
    callTrace tr(*log, fn);
    const auto start = SteadyClock::now();
    // Room for the handle first: a head that holds too many files gets no further descriptor.
    Result<handleSlot> slot = hmap->Admit(vfsName);
    if (!slot) {
      log->Dbg().Svc("vorn-srv").Fn(fn).Tag("refused").Str("path", path).Error(slot.error()).Write();
      return Unexpected(slot.error());
    }
    if (Error err = before(op, sess, user, path, "")) return Unexpected(err);
    Result<vfsz::FilePtr> f = call();
    recordArgs a{op, sess, user, path, "", ""};
    a.recv = static_cast<int64_t>(path.size());
    a.start = start;
    if (!f) return Unexpected(failPath(fn, path, f.error(), std::move(a)));
    ClosedHandle cut;
    auto handle = std::make_shared<fileHandleImpl>(sess, user, path, *f, s->useMetrics);
    handle->KeepSlot(std::move(*slot));
    Result<std::string> filed = hmap->AddFile(std::move(handle), tunnel, &cut);
    if (!filed) {
      // The tunnel this call came on ended while the file was being opened, so no head will ever
      // learn the handle: the table has closed it as cut. The open fails with the same cause.
      a.handle = cut.ID;
      a.taken = SteadyClock::now() - start;
      a.err = filed.error();
      startRecord(std::move(a));
      log->Wrn().Svc("vorn-srv").Fn(fn).Tag("cut").Str("path", path).Str("handle", cut.ID).Error(filed.error()).Write();
      s->recordCutHandles({std::move(cut)});
      return Unexpected(wrapAsGrpcError(Code::Unavailable, filed.error()));
    }
    const std::string& id = *filed;
    a.handle = id;
    a.taken = SteadyClock::now() - start;
    startRecord(std::move(a));
    after(op, sess, user, path, "", id, 0, 0, SteadyClock::now() - start);
    log->Inf().Svc("vorn-srv").Fn(fn).Tag("opened").Str("path", path).Str("handle", id).Write();
    proto::OpenFileResponse resp;
    resp.set_file_handle(id);
    return resp;
  }

  Result<proto::ReadResponse> read(const std::string& id, const std::string& sess, uint32_t size,
                                   std::optional<int64_t> offset, const char* op, const char* fn) const {
    const uint32_t n = std::min(size, kMaxRead);
    auto hf = prologue(fn, op, id, sess);
    if (!hf) return Unexpected(hf.error());
    std::string buf = spare->take(n, *tasks);
    std::span<char> span(buf.data(), buf.size());
    vfsz::IOResult r = offset ? hf->second->ReadAt(span, *offset) : hf->second->Read(span);
    const bool eof = r.err && Is(r.err, vfsz::ErrEOF);
    if (r.err && !eof) {
      log->Err().Svc("vorn-srv").Fn(fn).Error(r.err).Write();
      return Unexpected(failureStatus(r.err));
    }
    hf->first->AddBytesRead(r.n);
    buf.resize(static_cast<size_t>(std::max<int64_t>(r.n, 0)));
    proto::ReadResponse resp;
    resp.set_data(std::move(buf));
    resp.set_eof(eof);
    return resp;
  }

  Result<proto::WriteResponse> write(const std::string& id, const std::string& sess, const std::string& data,
                                     std::optional<int64_t> offset, const char* op, const char* fn) const {
    auto hf = prologue(fn, op, id, sess);
    if (!hf) return Unexpected(hf.error());
    vfsz::IOResult r = offset ? hf->second->WriteAt(data, *offset) : hf->second->Write(data);
    if (r.err) {
      log->Err().Svc("vorn-srv").Fn(fn).Error(r.err).Write();
      return Unexpected(failureStatus(r.err));
    }
    hf->first->AddBytesWritten(r.n);
    proto::WriteResponse resp;
    resp.set_bytes_written(static_cast<uint32_t>(r.n));
    return resp;
  }

  std::shared_ptr<server> s;
  uint64_t tunnel;  // the tunnel this handler serves: its opens file their handles under it
  loglib::LoggerPtr log;
  std::string vfsName;
  std::shared_ptr<vfsz::VirtualFS> vfs;
  std::shared_ptr<handleMapper> hmap;
  std::shared_ptr<const FsOpCallbackFunc> cb;
  FsOpBeforeCallbackFunc cbBefore;
  FsOpAfterCallbackFunc cbAfter;
  FsOpDirFilterCallbackFunc cbDirFilter;
  FsOpCallbacksWaitFunc cbWaits;
  std::shared_ptr<const ScriptCallRunner> scriptRunner;
  bool localBackend;  // the VFS is a local or encrypted folder
  std::shared_ptr<workerPool> tasks;
  std::shared_ptr<readSpare> spare = std::make_shared<readSpare>();
};

Result<proto::ReadDirResponse> serviceHandler::ReadDir(const Context& ctx, const proto::ReadDirRequest& req) {
  callTrace tr(*log, "ReadDir");
  const auto start = SteadyClock::now();
  const auto wallStart = std::chrono::system_clock::now();
  if (Error err = before("ReadDir", req.sess(), req.user(), req.path(), "")) return Unexpected(err);
  auto dr = vfs->ReadDir(ctx, req.path());
  recordArgs a{"ReadDir", req.sess(), req.user(), req.path(), "", ""};
  a.recv = static_cast<int64_t>(req.path().size());
  a.start = start;
  if (!dr) return Unexpected(failPath("ReadDir", req.path(), dr.error(), std::move(a)));
  std::vector<vfsz::FileInfoPtr> all = (*dr)->ListAll();
  std::vector<proto::FileInfo> entries;
  entries.reserve(all.size());
  for (const auto& fi : all) {
    // A name on the wire is UTF-8 text, and the head refuses a whole answer that holds one that
    // is not: such an entry is left out, so that the rest of the folder lists.
    if (!IsValidUTF8(fi->Name())) {
      log->Wrn()
          .Svc("vorn-srv")
          .Fn("ReadDir")
          .Tag("nameNotUTF8")
          .Str("path", req.path())
          .Str("name", EscapeInvalidUTF8(fi->Name()))
          .Comment("an entry whose name is not valid UTF-8 is left out of the listing")
          .Write();
      continue;
    }
    entries.push_back(toWire(*fi));
  }
  if (cb) {
    a.taken = SteadyClock::now() - start;
    a.sent = listingSize(entries);
    startRecord(std::move(a));
  }
  std::vector<proto::FileInfo> kept;
  const std::vector<proto::FileInfo>* out = &entries;
  if (cbDirFilter) {
    auto patterns = cbDirFilter(FsOpBeforeRecord{"ReadDir", req.sess(), req.user(), vfsName, req.path(), "", vfs, ""});
    if (!patterns)
      return Unexpected(recordDenied("ReadDir", req.sess(), req.user(), req.path(), "", "", ErrDeniedByListingFilter,
                                     patterns.error()));
    if (!patterns->empty()) {
      std::vector<std::string> malformed;
      kept = filterDirEntries(entries, *patterns, &malformed);
      out = &kept;
      // A pattern that does not parse hides nothing; the administrator hears why, once a listing.
      for (const auto& p : malformed) {
        log->Wrn()
            .Svc("vorn-srv")
            .Fn("ReadDir")
            .Tag("dirFilter")
            .Str("path", req.path())
            .Str("pattern", p)
            .Error(vfsz::ErrBadPattern)
            .Write();
      }
    }
  }
  after("ReadDir", req.sess(), req.user(), req.path(), "", "", 0, 0, SteadyClock::now() - start);
  log->Inf()
      .Svc("vorn-srv")
      .Fn("ReadDir")
      .Tag("done")
      .Str("path", req.path())
      .Num("items", static_cast<int64_t>(entries.size()))
      .Latsh(wallStart)
      .Write();
  proto::ReadDirResponse resp;
  resp.mutable_entries()->Reserve(static_cast<int>(out->size()));
  for (const auto& e : *out) *resp.add_entries() = e;
  return resp;
}

Result<proto::CloseResponse> serviceHandler::Close(const Context& ctx, const proto::CloseRequest& req) {
  callTrace tr(*log, "file.Close");
  const auto start = SteadyClock::now();
  const std::string& id = req.file_handle();
  if (s->enforcedSessionActive.load() && !req.sess().empty()) {
    if (auto h = hmap->GetHandleAndFile(id))
      if (Error err = checkHandleSession("Close", id, *h, req.sess())) return Unexpected(err);
  }
  // The handle leaves the table now but counts as open until the answer is out (or, on a
  // transport that cannot tell, until this call returns).
  auto unanswered = s->closesUnanswered;
  unanswered->fetch_add(1);
  std::function<void()> answered = [unanswered] { unanswered->fetch_sub(1); };
  struct atReturn {
    std::function<void()> fn;
    ~atReturn() {
      if (fn) fn();
    }
  } whenReturning;
  if (!proto::AfterAnswer(ctx, answered)) whenReturning.fn = std::move(answered);
  ClosedHandle c = hmap->CloseHandle(id);
  recordArgs a{"Close", c.Sess, c.User, "", "", id};
  if (c.Err) {
    a.recv = static_cast<int64_t>(id.size());
    a.start = start;
    a.err = c.Err;
    startRecord(std::move(a));
    log->Err().Svc("vorn-srv").Fn("file.Close").Error(c.Err).Write();
    return Unexpected(failureStatus(c.Err));
  }
  // The time a closed handle reports is the time the file was open.
  const auto openFor = std::chrono::system_clock::now() - c.CreatedAt;
  a.src = c.Path;
  a.recv = c.BytesWritten;
  a.sent = c.BytesRead;
  a.start = SteadyClock::now() - std::chrono::duration_cast<SteadyClock::duration>(openFor);
  startRecord(std::move(a));
  after("Close", c.Sess, c.User, c.Path, "", id, c.BytesWritten, c.BytesRead,
        std::chrono::system_clock::now() - c.CreatedAt);
  loglib::LogEntry e =
      std::move(log->Inf().Svc("vorn-srv").Fn("file.Close").Tag("closed").Str("path", c.Path).Str("handle", id));
  if (c.BytesWritten > 0) e.Num("bytesRecv", c.BytesWritten);
  if (c.BytesRead > 0) e.Num("bytesSent", c.BytesRead);
  e.Write();
  return proto::CloseResponse();
}

Result<proto::SeekResponse> serviceHandler::Seek(const Context&, const proto::SeekRequest& req) {
  callTrace tr(*log, "file.Seek");
  auto hf = prologue("file.Seek", "Seek", req.file_handle(), req.sess());
  if (!hf) return Unexpected(hf.error());
  auto pos = hf->second->Seek(req.offset(), static_cast<int>(req.whence()));
  if (!pos) {
    logVfsFailure("file.Seek", pos.error());
    return Unexpected(failureStatus(pos.error()));
  }
  log->Dbg().Svc("vorn-srv").Fn("file.Seek").Tag("ok").Str("handle", req.file_handle()).Num("offset", *pos).Write();
  proto::SeekResponse resp;
  resp.set_position(*pos);
  return resp;
}

Error serviceHandler::WriteStream(
    proto::ServerReaderWriter<proto::WriteStreamResponse, proto::WriteStreamRequest>& stream) {
  const char* fn = "file.WriteStream";
  proto::WriteStreamRequest header;
  if (Error err = stream.Recv(header)) {
    log->Err().Svc("vorn-srv").Fn(fn).Error(err).Write();
    return wrapAsGrpcError(Code::InvalidArgument, err);
  }
  if (!header.data().empty()) {
    log->Err().Svc("vorn-srv").Fn(fn).Error(ErrStreamHeaderData).Write();
    return wrapAsGrpcError(Code::InvalidArgument, ErrStreamHeaderData);
  }
  const std::string id = header.file_handle(), sess = header.sess();
  auto hf = prologue(fn, "Write", id, sess);
  if (!hf) return hf.error();
  proto::WriteStreamResponse ready;
  ready.set_ready(true);
  if (Error err = stream.Send(ready)) {
    log->Err().Svc("vorn-srv").Fn(fn).Error(err).Write();
    return failureStatus(err);
  }
  int64_t total = 0;
  proto::WriteStreamRequest msg;
  for (;;) {
    msg.Clear();
    Error err = stream.Recv(msg);
    if (err && Is(err, proto::ErrEOF)) {
      proto::WriteStreamResponse fin;
      fin.set_bytes_written(total);
      if (Error serr = stream.Send(fin)) {
        log->Err().Svc("vorn-srv").Fn(fn).Error(serr).Write();
        return failureStatus(serr);
      }
      return {};
    }
    if (err) {
      log->Err().Svc("vorn-srv").Fn(fn).Error(err).Write();
      return failureStatus(err);
    }
    if (Error deny = checkHandleSession("Write", id, *hf->first, sess)) return deny;
    vfsz::IOResult r = hf->second->Write(msg.data());
    hf->first->AddBytesWritten(r.n);
    total += r.n;
    if (r.err) {
      log->Err().Svc("vorn-srv").Fn(fn).Error(r.err).Write();
      return failureStatus(r.err);
    }
  }
}

// readAhead is one read of a ReadStream made on a task of its own while the handler sends the
// chunk before it: the handler waits for it (done) before it uses the buffer or the result.
struct readAhead {
  std::mutex mu;  // guards done and r
  std::condition_variable cv;
  bool done = false;
  vfsz::IOResult r;
  vfsz::IOResult wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return done; });
    return std::move(r);
  }
};

Error serviceHandler::ReadStream(const proto::ReadStreamRequest& req,
                                 proto::ServerWriter<proto::ReadStreamResponse>& stream) {
  const char* fn = "file.ReadStream";
  auto hf = prologue(fn, "Read", req.file_handle(), req.sess(), false);
  if (!hf) return hf.error();
  const vfsz::FilePtr& file = hf->second;
  const uint32_t c = req.chunk_size() == 0 ? kDefaultChunk : std::min(req.chunk_size(), kMaxRead);
  // Two buffers, each made once for the stream: while one chunk goes out, the next is read into
  // the other, so the file's reads overlap the sends instead of adding to them. Both together
  // stay within the largest read; a larger chunk reads and sends by turns in one buffer.
  const bool overlap = uint64_t{c} * 2 <= kMaxRead;
  proto::ReadStreamResponse msgs[2];
  int cur = 0;
  auto readInto = [&file, c](std::string* buf) {
    buf->resize(c);
    return file->Read(std::span<char>(buf->data(), buf->size()));
  };
  // rewind moves the position back by n bytes read but not sent; a failure is logged with why.
  auto rewind = [&](int64_t n, const char* why) {
    if (n <= 0) return;
    if (auto back = file->Seek(-n, 1); !back)
      log->Err().Svc("vorn-srv").Fn(fn).Error(back.error()).Comment(why).Write();
  };
  const char* kAfterFailedSend =
      "could not rewind after a failed send; the handle position is ahead of what the Head received";
  const char* kAfterReadAhead =
      "could not rewind over the chunk read ahead; the handle position is ahead of what the Head received";
  // The stream ends with its call: a file that keeps answering empty reads cannot hold it.
  if (Error err = stream.Ctx().Err()) return wrapAsGrpcError(Code::Canceled, err);
  if (Error deny = checkHandleSession("Read", req.file_handle(), *hf->first, req.sess())) return deny;
  vfsz::IOResult r = readInto(msgs[cur].mutable_data());
  for (;;) {
    const int64_t k = std::max<int64_t>(r.n, 0);
    // The next read is made ahead only where the loop below would make it anyway: after a full
    // chunk without error, while the session check passes.
    std::shared_ptr<readAhead> ahead;
    if (overlap && k == c && !r.err && handleSessionPasses(*hf->first, req.sess()) && !stream.Ctx().Err()) {
      ahead = std::make_shared<readAhead>();
      grpctunnel::RunTask([ahead, file, c, buf = msgs[1 - cur].mutable_data()] {
        buf->resize(c);
        vfsz::IOResult rr = file->Read(std::span<char>(buf->data(), buf->size()));
        {
          std::scoped_lock lk(ahead->mu);
          ahead->r = std::move(rr);
          ahead->done = true;
        }
        ahead->cv.notify_one();
      });
    }
    // aheadBytes waits for the read made ahead and gives the bytes it took from the file.
    auto aheadBytes = [&]() -> int64_t {
      if (!ahead) return 0;
      r = ahead->wait();
      ahead = nullptr;
      return std::max<int64_t>(r.n, 0);
    };
    if (k > 0) {
      msgs[cur].mutable_data()->resize(static_cast<size_t>(k));
      if (Error serr = stream.Send(msgs[cur])) {
        rewind(k + aheadBytes(), kAfterFailedSend);
        log->Err().Svc("vorn-srv").Fn(fn).Error(serr).Write();
        return failureStatus(serr);
      }
      hf->first->AddBytesRead(k);
    }
    if (r.err) {
      if (Is(r.err, vfsz::ErrEOF)) return {};
      log->Err().Svc("vorn-srv").Fn(fn).Error(r.err).Write();
      return failureStatus(r.err);
    }
    // A stream that ends here leaves the position after the last byte sent.
    if (Error err = stream.Ctx().Err()) {
      rewind(aheadBytes(), kAfterReadAhead);
      return wrapAsGrpcError(Code::Canceled, err);
    }
    if (Error deny = checkHandleSession("Read", req.file_handle(), *hf->first, req.sess())) {
      rewind(aheadBytes(), kAfterReadAhead);
      return deny;
    }
    cur = 1 - cur;
    if (ahead)
      (void)aheadBytes();  // r is now the next chunk's read
    else
      r = readInto(msgs[cur].mutable_data());
  }
}

Result<proto::HashFileResponse> serviceHandler::HashFile(const Context& ctx, const proto::HashFileRequest& req) {
  callTrace tr(*log, "HashFile");
  const auto start = SteadyClock::now();
  if (Error err = before("HashFile", req.sess(), req.user(), req.path(), "")) return Unexpected(err);
  Error err;
  int64_t size = 0;
  std::string digest;
  auto fi = vfs->Stat(ctx, req.path());
  if (!fi)
    err = fi.error();
  else if ((*fi)->IsDir())
    err = vfsz::ErrNotFile;
  else
    size = (*fi)->Size();
  if (!err) {
    auto h = vfs->Hash(ctx, req.path(), req.algo(), 0, 0);
    if (h)
      digest = *h;
    else
      err = h.error();
  }
  recordArgs a{"HashFile", req.sess(), req.user(), req.path(), "", ""};
  a.recv = static_cast<int64_t>(req.path().size());
  a.start = start;
  if (err) {
    a.err = err;
    startRecord(std::move(a));
    auto dbg = [&] { log->Dbg().Svc("vorn-srv").Fn("HashFile").Str("path", req.path()).Error(err).Write(); };
    if (isNotExist(err)) {
      dbg();
      return Unexpected(wrapAsGrpcError(Code::NotFound, err));
    }
    if (Is(err, vfsz::ErrVfsNotSupported)) {
      dbg();
      return Unexpected(proto::StatusError(Code::FailedPrecondition, "hash not supported by this vfs backend"));
    }
    if (Is(err, vfsz::ErrNotFile)) {
      dbg();
      return Unexpected(wrapAsGrpcError(Code::InvalidArgument, vfsz::ErrNotFile));
    }
    log->Err().Svc("vorn-srv").Fn("HashFile").Error(err).Write();
    return Unexpected(failureStatus(err));
  }
  a.taken = SteadyClock::now() - start;
  startRecord(std::move(a));
  log->Dbg().Svc("vorn-srv").Fn("HashFile").Tag("ok").Str("path", req.path()).Str("algo", req.algo()).Write();
  proto::HashFileResponse resp;
  resp.set_hash(digest);
  resp.set_size(size);
  return resp;
}

// progressSender streams progress messages of a copy; a failed send cancels the copy's context.
template <class Msg>
TransferProgressFunc progressSender(proto::ServerWriter<Msg>& stream, const CancelFunc& cancel) {
  return [&stream, cancel](int64_t doneBytes, int64_t total) {
    Msg m;
    m.set_bytes_done(doneBytes);
    m.set_bytes_total(total);
    if (stream.Send(m)) cancel();
  };
}

Error serviceHandler::TransferToVFS(const proto::TransferToVFSRequest& req,
                                    proto::ServerWriter<proto::TransferToVFSProgress>& stream) {
  callTrace tr(*log, "TransferToVFS");
  auto cbT = s->cbTransfer;
  if (!cbT) return proto::StatusError(Code::Unimplemented, "cross vfs transfer not supported by this connector");
  const auto start = SteadyClock::now();
  const std::string dstText = req.dst_vfs() + ":" + req.dst_path();
  if (cbBefore) {
    // The before-record names the destination path alone; the records after it the whole text.
    if (Error err = cbBefore(FsOpBeforeRecord{"TransferToVFS", req.sess(), req.user(), vfsName, req.src_path(),
                                              req.dst_path(), vfs, req.dst_vfs()}))
      return denyOp("TransferToVFS", req.sess(), req.user(), req.src_path(), dstText, err);
  }
  TransferToVFSRecord rec{vfsName,
                          req.sess(),
                          req.user(),
                          req.src_path(),
                          req.dst_vfs(),
                          req.dst_sess(),
                          req.dst_path(),
                          req.move(),
                          req.overwrite() == proto::OVERWRITE_ALWAYS ? OverwriteAlways : OverwriteNotAlways,
                          req.verify() == proto::VERIFY_SIZE ? VerifyBySize : VerifyByHash};
  auto [ctx, cancel] = WithCancel(stream.Ctx());
  auto res = cbT(ctx, std::move(rec), progressSender(stream, cancel));
  cancel();
  recordArgs a{"TransferToVFS", req.sess(), req.user(), req.src_path(), dstText, ""};
  a.start = start;
  if (!res) {
    const Error& err = res.error();
    if (IsSessionGone(err))
      return recordDenied("TransferToVFS", req.sess(), req.user(), req.src_path(), dstText, "", ErrEnforcedSessionGone,
                          err);
    a.err = err;
    startRecord(std::move(a));
    auto line = [&](loglib::LogEntry e) {
      e.Svc("vorn-srv").Fn("TransferToVFS").Str("src", req.src_path()).Str("dst", dstText).Error(err).Write();
    };
    if (Is(err, ErrOperationDenied)) {
      line(log->Dbg());
      return wrapAsGrpcError(Code::PermissionDenied, err);
    }
    line(log->Err());
    Code code = failureCode(err);
    if (Is(err, platform::ErrExist) || platform::WinCodeOf(err) == platform::ErrorFileExists)
      code = Code::AlreadyExists;
    else if (Is(err, platform::ErrNotExist) || isNotExist(err))
      code = Code::NotFound;
    else if (Is(err, ErrCanceled))
      code = Code::Canceled;
    return wrapAsGrpcError(code, err);
  }
  a.sent = res->BytesCopied;
  a.taken = SteadyClock::now() - start;
  startRecord(std::move(a));
  if (cbAfter)
    cbAfter(FsOpAfterRecord{"TransferToVFS", req.sess(), req.user(), vfsName, req.src_path(), dstText, "", 0,
                            res->BytesCopied, SteadyClock::now() - start, vfs, req.dst_vfs()});
  log->Dbg()
      .Svc("vorn-srv")
      .Fn("TransferToVFS")
      .Tag("ok")
      .Str("src", req.src_path())
      .Str("dst", dstText)
      .Num("bytes", res->BytesCopied)
      .Write();
  proto::TransferToVFSProgress fin;
  fin.set_bytes_done(res->BytesCopied);
  fin.set_bytes_total(res->BytesCopied);
  fin.set_bytes_copied(res->BytesCopied);
  fin.set_done(true);
  fin.set_hash(res->Hash);
  fin.set_hash_algo(res->HashAlgo);
  fin.set_verified(res->Verified);
  return stream.Send(fin);
}

Error serviceHandler::CopyRange(const proto::CopyRangeRequest& req,
                                proto::ServerWriter<proto::CopyRangeProgress>& stream) {
  callTrace tr(*log, "CopyRange");
  auto cbC = s->cbCopyRange;
  if (!cbC) return proto::StatusError(Code::Unimplemented, "range copy not supported by this connector");
  const auto start = SteadyClock::now();
  auto hf = prologue("CopyRange", "CopyRange", req.dst_handle(), req.dst_sess());
  if (!hf) return hf.error();
  const std::string srcText = req.src_vfs() + ":" + req.src_path();
  const std::string dstPath = hf->first->Path();
  CopyRangeRecord rec{vfsName,        req.dst_sess(), dstPath,          req.dst_offset(), req.user(), req.src_vfs(),
                      req.src_sess(), req.src_path(), req.src_offset(), req.length(),     nullptr};
  // The destination writer looks the handle up and re-checks its session at every call.
  rec.WriteAt = [this, id = req.dst_handle(), sess = req.dst_sess()](std::string_view data,
                                                                     int64_t off) -> Result<int64_t> {
    vfsz::FilePtr f;
    auto h = hmap->GetHandleAndFile(id, &f);
    if (!h) return Unexpected(ErrHandleNotFound);
    if (Error err = checkHandleSession("CopyRange", id, *h, sess)) return Unexpected(err);
    vfsz::IOResult r = f->WriteAt(data, off);
    if (r.n > 0) h->AddBytesWritten(r.n);
    if (r.err) return Unexpected(r.err);
    return r.n;
  };
  auto [ctx, cancel] = WithCancel(stream.Ctx());
  auto res = cbC(ctx, std::move(rec), progressSender(stream, cancel));
  cancel();
  recordArgs a{"CopyRange", req.dst_sess(), req.user(), srcText, dstPath, req.dst_handle()};
  a.start = start;
  if (!res) {
    const Error& err = res.error();
    if (IsSessionGone(err))
      return recordDenied("CopyRange", req.dst_sess(), req.user(), srcText, dstPath, req.dst_handle(),
                          ErrEnforcedSessionGone, err);
    a.err = err;
    startRecord(std::move(a));
    auto line = [&](loglib::LogEntry e) {
      e.Svc("vorn-srv").Fn("CopyRange").Str("src", srcText).Str("dst", dstPath).Error(err).Write();
    };
    if (Is(err, ErrOperationDenied)) {
      line(log->Dbg());
      return wrapAsGrpcError(Code::PermissionDenied, err);
    }
    line(log->Err());
    // A copy answers an existing destination as any other failure (13), unlike a transfer.
    Code code = vorn::Code(err) == ErrorCode::AlreadyExists ? Code::Internal : failureCode(err);
    if (Is(err, ErrSourceEndedEarly))
      code = Code::OutOfRange;
    else if (Is(err, platform::ErrNotExist))
      code = Code::NotFound;
    else if (Is(err, ErrCanceled))
      code = Code::Canceled;
    return wrapAsGrpcError(code, err);
  }
  a.recv = res->BytesCopied;
  startRecord(std::move(a));
  log->Dbg()
      .Svc("vorn-srv")
      .Fn("CopyRange")
      .Tag("ok")
      .Str("src", srcText)
      .Str("dst", dstPath)
      .Num("bytes", res->BytesCopied)
      .Write();
  proto::CopyRangeProgress fin;
  fin.set_done(true);
  fin.set_bytes_copied(res->BytesCopied);
  fin.set_hash(res->Hash);
  fin.set_hash_algo(res->HashAlgo);
  return stream.Send(fin);
}

}  // namespace

bool isNotExist(const Error& err) {
  if (!err) return false;
  if (notFoundNode(err)) return true;
  // One wrapper deep: a host error (path, link or system call) around the condition.
  if (ownSysErrno(err)) return notFoundNode(err.Unwrap());
  return false;
}

bool IsSessionGone(const Error& err) {
  const auto* p = As<SessionGone>(err);
  return p && p->gone;
}

std::vector<proto::FileInfo> filterDirEntries(const std::vector<proto::FileInfo>& entries,
                                              const std::vector<std::string>& patterns,
                                              std::vector<std::string>* malformed) {
  std::vector<proto::FileInfo> kept;
  kept.reserve(entries.size());
  std::vector<bool> bad(patterns.size(), false);
  for (const auto& e : entries) {
    bool drop = false;
    for (size_t i = 0; i < patterns.size(); ++i) {
      auto m = vfsz::Match(patterns[i], e.name());
      if (!m) bad[i] = true;
      if (m && *m) {
        drop = true;
        break;
      }
    }
    if (!drop) kept.push_back(e);
  }
  if (malformed) {
    for (size_t i = 0; i < patterns.size(); ++i)
      if (bad[i]) malformed->push_back(patterns[i]);
  }
  return kept;
}

int64_t listingSize(const std::vector<proto::FileInfo>& entries) {
  // The type description: the list type, then the entry type with its five field names and kinds.
  static const size_t kTypes = [] {
    size_t n = 0;
    const char* names[] = {"Name", "Size", "Mode", "ModTime", "IsDir"};
    n += 1 + uvarintLen(12) + 12;  // "[]FileInfo" list type with its element id
    n += 1 + uvarintLen(8) + 8;    // "FileInfo" entry type
    for (const char* f : names)
      n += 1 + uvarintLen(std::char_traits<char>::length(f)) + std::char_traits<char>::length(f) + 1;
    return n + 1;
  }();
  size_t n = kTypes + uvarintLen(entries.size());
  for (const auto& e : entries) {
    if (!e.name().empty()) n += 1 + uvarintLen(e.name().size()) + e.name().size();
    if (e.size() != 0) n += 1 + svarintLen(e.size());
    if (e.mode() != 0) n += 1 + uvarintLen(e.mode());
    if (e.mod_time() != 0) n += 1 + svarintLen(e.mod_time());
    if (e.is_dir()) n += 2;
    n += 1;  // end of the entry
  }
  return static_cast<int64_t>(n);
}

std::shared_ptr<proto::VornServiceServer> newServiceHandler(std::shared_ptr<server> s, uint64_t tunnel) {
  return std::make_shared<serviceHandler>(std::move(s), tunnel);
}

}  // namespace vorn::server
