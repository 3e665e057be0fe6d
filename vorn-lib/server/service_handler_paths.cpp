// service_handler_paths.cpp — the calls on a path: stat, make, remove, rename, link, mode, times,
// tree size and hash. Each runs the one frame of pathOp or its own form of it.
#include <chrono>
#include <string>

#include "base/utf8_text.h"
#include "platform/sys_error.h"
#include "vfsz/vfsz/path.h"
#include "vorn-lib/server/errors.h"
#include "vorn-lib/server/service_handler_internal.h"
#include "vorn-lib/server/trace.h"

namespace vorn::server {

namespace {

// Takes whole seconds from the clock's epoch, the unit toWire uses for mod_time. A negative value
// gives a time before the epoch: -1 is one second before it.
TimePoint fromUnix(int64_t s) { return TimePoint(std::chrono::seconds(s)); }

// Turns the Error of pathOp into the Result for calls whose answer carries no values. The error
// passes through as it is, because pathOp has already given it its status.
template <class Resp>
Result<Resp> done(const Error& err) {
  if (err) return Unexpected(err);
  return Resp();
}

}  // namespace

// The shared frame: before may refuse, then call does the work, then the record, the log line and,
// where spec.after is set, the after callback follow. call runs at most once and before pathOp
// returns, so callers may capture the request and their locals by reference.
template <class Call>
Error serviceHandler::pathOp(const Context&, const opSpec& spec, const std::string& sess, const std::string& user,
                             const std::string& src, const std::string& dst, Call&& call, const char* okTag,
                             const std::function<void(loglib::LogEntry&)>& okFields) const {
  callTrace tr(*log_, spec.op);
  // Read ahead of before, so the times reported below include that check as well as the call.
  const auto start = SteadyClock::now();
  // A refusal leaves here with call not run, no record started by this frame and no after.
  if (Error err = before(spec.op, sess, user, src, dst)) return err;
  Error err = call();
  // Counts the bytes of both paths: "/a/b" renamed to "/a/c" gives 4 + 4 = 8. With one path dst is
  // empty and adds nothing.
  const int64_t recv = static_cast<int64_t>(src.size() + dst.size());
  recordArgs a{spec.op, sess, user, src, dst, ""};
  a.recv = recv;
  a.start = start;
  if (err) {
    // A missing path, for the calls that set notExist5, is logged at debug level only. The record
    // gets the plain platform::ErrNotExist, while the log line and the NotFound answer keep the
    // back end's own error.
    if (spec.notExist5 && isNotExist(err)) {
      a.err = platform::ErrNotExist;
      startRecord(std::move(a));
      loglib::LogEntry e = std::move(log_->Dbg().Svc("vorn-srv").Fn(spec.op));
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
      log_->Err().Svc("vorn-srv").Fn(spec.op).Error(err).Write();
    return failureStatus(err);
  }
  // Set before the record is moved away. A two-path call leaves taken as recordArgs made it; its
  // elapsed time still goes to after.
  if (!spec.twoPaths) a.taken = SteadyClock::now() - start;
  startRecord(std::move(a));
  // Reached only on success. The time is read afresh, so it also covers startRecord.
  if (spec.after) after(spec.op, sess, user, src, dst, "", 0, 0, SteadyClock::now() - start);
  loglib::LogEntry e = std::move(log_->Dbg().Svc("vorn-srv").Fn(spec.op).Tag(okTag));
  if (spec.twoPaths)
    e.Str("oldPath", src).Str("newPath", dst);
  else
    e.Str("path", src);
  // Runs once call has succeeded, so it can log values that call stored, as TreeSize does with
  // total.
  if (okFields) okFields(e);
  e.Write();
  return {};
}

Result<proto::StatResponse> serviceHandler::Stat(const Context& ctx, const proto::StatRequest& req) {
  return stat(ctx, req, "Stat", false);
}

// Shares all of stat with Stat; only the op name and the back end call differ.
Result<proto::StatResponse> serviceHandler::Lstat(const Context& ctx, const proto::StatRequest& req) {
  return stat(ctx, req, "Lstat", true);
}

Result<proto::MakeDirResponse> serviceHandler::Mkdir(const Context& ctx, const proto::MakeDirRequest& req) {
  return done<proto::MakeDirResponse>(pathOp(
      ctx, {"Mkdir", false, true, false, false}, req.sess(), req.user(), req.path(), "",
      [&] { return vfs_->Mkdir(ctx, req.path()); }, "created"));
}

Result<proto::MakeDirResponse> serviceHandler::MkdirAll(const Context& ctx, const proto::MakeDirRequest& req) {
  return done<proto::MakeDirResponse>(pathOp(
      ctx, {"MkdirAll", false, true, false, false}, req.sess(), req.user(), req.path(), "",
      [&] { return vfs_->MkdirAll(ctx, req.path()); }, "created"));
}

// Rmdir, RemoveAll and Remove use the same flags and log tag, so the op name and the back end call
// are all that tells them apart.
Result<proto::RemoveResponse> serviceHandler::Rmdir(const Context& ctx, const proto::RemoveRequest& req) {
  return done<proto::RemoveResponse>(pathOp(
      ctx, {"Rmdir", true, true, false, false}, req.sess(), req.user(), req.path(), "",
      [&] { return vfs_->Rmdir(ctx, req.path()); }, "removed"));
}

Result<proto::RemoveResponse> serviceHandler::RemoveAll(const Context& ctx, const proto::RemoveRequest& req) {
  return done<proto::RemoveResponse>(pathOp(
      ctx, {"RemoveAll", true, true, false, false}, req.sess(), req.user(), req.path(), "",
      [&] { return vfs_->RemoveAll(ctx, req.path()); }, "removed"));
}

Result<proto::RemoveResponse> serviceHandler::Remove(const Context& ctx, const proto::RemoveRequest& req) {
  return done<proto::RemoveResponse>(pathOp(
      ctx, {"Remove", true, true, false, false}, req.sess(), req.user(), req.path(), "",
      [&] { return vfs_->Remove(ctx, req.path()); }, "removed"));
}

// The old path travels as src and the new one as dst, so before, the record and after see both,
// and the log line names them oldPath and newPath.
Result<proto::RenameResponse> serviceHandler::Rename(const Context& ctx, const proto::RenameRequest& req) {
  return done<proto::RenameResponse>(pathOp(
      ctx, {"Rename", true, true, false, true}, req.sess(), req.user(), req.old_path(), req.new_path(),
      [&] { return vfs_->Rename(ctx, req.old_path(), req.new_path()); }, "renamed"));
}

Result<proto::SymlinkResponse> serviceHandler::Symlink(const Context& ctx, const proto::SymlinkRequest& req) {
  return done<proto::SymlinkResponse>(pathOp(
      ctx, {"Symlink", true, true, true, true}, req.sess(), req.user(), req.old_path(), req.new_path(),
      [&] { return vfs_->Symlink(ctx, req.old_path(), req.new_path()); }, "linked"));
}

// The mode goes only to the back end: before, the record and the log line get the path without it.
Result<proto::ChmodResponse> serviceHandler::Chmod(const Context& ctx, const proto::ChmodRequest& req) {
  return done<proto::ChmodResponse>(pathOp(
      ctx, {"Chmod", true, false, true, false}, req.sess(), req.user(), req.path(), "",
      [&] { return vfs_->Chmod(ctx, req.path(), req.mode()); }, "ok"));
}

// Both times are always passed on. A 0 is converted like any other number, to the epoch itself,
// and does not mean "leave unchanged".
Result<proto::ChtimesResponse> serviceHandler::Chtimes(const Context& ctx, const proto::ChtimesRequest& req) {
  return done<proto::ChtimesResponse>(pathOp(
      ctx, {"Chtimes", true, false, true, false}, req.sess(), req.user(), req.path(), "",
      [&] { return vfs_->Chtimes(ctx, req.path(), fromUnix(req.atime()), fromUnix(req.mtime())); }, "ok"));
}

Result<proto::TreeSizeResponse> serviceHandler::TreeSize(const Context& ctx, const proto::TreeSizeRequest& req) {
  // pathOp returns only an Error, so the size comes out through this variable, which both lambdas
  // below capture by reference.
  int64_t total = 0;
  Error err = pathOp(
      ctx, {"TreeSize", true, false, false, false}, req.sess(), req.user(), req.path(), "",
      [&]() -> Error {
        auto r = vfs_->TreeSize(ctx, req.path());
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

// Has its own form of the frame because the answer and the record's sent count need the file
// information, which pathOp cannot hand back. It does not call after.
Result<proto::StatResponse> serviceHandler::stat(const Context& ctx, const proto::StatRequest& req, const char* op,
                                                 bool lstat) const {
  callTrace tr(*log_, op);
  const auto start = SteadyClock::now();
  if (Error err = before(op, req.sess(), req.user(), req.path(), "")) return Unexpected(err);
  auto fi = lstat ? vfs_->Lstat(ctx, req.path()) : vfs_->Stat(ctx, req.path());
  recordArgs a{op, req.sess(), req.user(), req.path(), "", ""};
  a.recv = static_cast<int64_t>(req.path().size());
  a.start = start;
  // failPath takes over the record here, so a must not be used again on this branch.
  if (!fi) return Unexpected(failPath(op, req.path(), fi.error(), std::move(a)));
  // A fixed 168 plus the name's bytes: "a.txt" counts 168 + 5 = 173. The name is the back end's
  // own, even when the answer below replaces it.
  a.sent = 168 + static_cast<int64_t>((*fi)->Name().size());
  a.taken = SteadyClock::now() - start;
  startRecord(std::move(a));
  log_->Dbg().Svc("vorn-srv").Fn(op).Tag("ok").Str("path", req.path()).Write();
  proto::StatResponse resp;
  *resp.mutable_info() = toWire(**fi);
  // The entry is the one the path names, and the path came as UTF-8 text: a back end that
  // reports another name that is not UTF-8 is answered with the path's last element.
  if (!IsValidUTF8(resp.info().name())) resp.mutable_info()->set_name(vfsz::BaseOf(req.path()));
  return resp;
}

// Stats the path first, so that a missing path or a folder is refused before any hashing. The size
// in the answer comes from that Stat, the digest from the Hash call after it. Success starts a
// record but does not call after.
Result<proto::HashFileResponse> serviceHandler::HashFile(const Context& ctx, const proto::HashFileRequest& req) {
  callTrace tr(*log_, "HashFile");
  const auto start = SteadyClock::now();
  if (Error err = before("HashFile", req.sess(), req.user(), req.path(), "")) return Unexpected(err);
  // Collects the failure of either step, so that one block below does the record, the log line and
  // the status for both.
  Error err;
  int64_t size = 0;
  std::string digest;
  auto fi = vfs_->Stat(ctx, req.path());
  if (!fi)
    err = fi.error();
  else if ((*fi)->IsDir())
    err = vfsz::ErrNotFile;
  else
    size = (*fi)->Size();
  if (!err) {
    auto h = vfs_->Hash(ctx, req.path(), req.algo(), 0, 0);
    if (h)
      digest = *h;
    else
      err = h.error();
  }
  recordArgs a{"HashFile", req.sess(), req.user(), req.path(), "", ""};
  a.recv = static_cast<int64_t>(req.path().size());
  a.start = start;
  if (err) {
    // Unlike pathOp, the record keeps the back end's error even for a missing path.
    a.err = err;
    startRecord(std::move(a));
    // Used for the three outcomes that have their own status below; any other error is logged at
    // error level and goes through failureStatus.
    auto dbg = [&] { log_->Dbg().Svc("vorn-srv").Fn("HashFile").Str("path", req.path()).Error(err).Write(); };
    if (isNotExist(err)) {
      dbg();
      return Unexpected(wrapAsGrpcError(Code::NotFound, err));
    }
    // The caller gets this fixed text; the back end's own error goes to the record and the debug
    // line.
    if (Is(err, vfsz::ErrVfsNotSupported)) {
      dbg();
      return Unexpected(proto::StatusError(Code::FailedPrecondition, "hash not supported by this vfs backend"));
    }
    if (Is(err, vfsz::ErrNotFile)) {
      dbg();
      return Unexpected(wrapAsGrpcError(Code::InvalidArgument, vfsz::ErrNotFile));
    }
    log_->Err().Svc("vorn-srv").Fn("HashFile").Error(err).Write();
    return Unexpected(failureStatus(err));
  }
  // Covers before, the Stat and the hashing together, and must be set before the record is moved
  // away.
  a.taken = SteadyClock::now() - start;
  startRecord(std::move(a));
  log_->Dbg().Svc("vorn-srv").Fn("HashFile").Tag("ok").Str("path", req.path()).Str("algo", req.algo()).Write();
  proto::HashFileResponse resp;
  resp.set_hash(digest);
  resp.set_size(size);
  return resp;
}

}  // namespace vorn::server
