// service_handler_records.cpp — the frame every call of the file service shares: the before- and
// after-callbacks, the denials, the operation records handed to the record callback on a task of
// their own, and the answer to a failed single-path call.
#include <chrono>
#include <string>

#include "platform/sys_error.h"
#include "vorn-lib/server/errors.h"
#include "vorn-lib/server/service_handler_internal.h"

namespace vorn::server {

// Captures copies of cb_ and vfsName_ instead of this, so the task does not depend on the handler
// still being there when it runs. Without a record callback no task is started at all.
void serviceHandler::startRecord(recordArgs a) const {
  if (!cb_) return;
  tasks_->Go([cb = cb_, vfsName = vfsName_, a = std::move(a)] {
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
    // Without a given duration the time runs until this task reads the clock, so it includes the
    // wait for the task to start.
    r.TimeTaken = a.taken ? *a.taken : SteadyClock::now() - a.start;
    r.Err = a.err;
    (*cb)(std::move(r));
  });
}

// Two different errors come out of one denial: the record gets the sentinel with the cause's text
// behind it, while the caller gets the cause itself under a gRPC code.
Error serviceHandler::recordDenied(const std::string& op, const std::string& sess, const std::string& user,
                                   const std::string& src, const std::string& dst, const std::string& handle,
                                   const Error& sentinel, const Error& cause) const {
  if (cb_) {
    recordArgs a{op, sess, user, src, dst, handle};
    // No start time is given here, so a set duration of zero keeps startRecord from subtracting
    // one. The stamp is taken now for the moment of the denial, not of the task.
    a.taken = std::chrono::nanoseconds(0);
    a.stamp = std::chrono::system_clock::now();
    a.err = Errorf("%w: %v", sentinel, cause);
    startRecord(std::move(a));
  }
  // A gone session answers Unauthenticated; a refusal by the before-callback answers
  // PermissionDenied.
  return wrapAsGrpcError(Is(sentinel, ErrEnforcedSessionGone) ? Code::Unauthenticated : Code::PermissionDenied, cause);
}

Error serviceHandler::denyOp(const std::string& op, const std::string& sess, const std::string& user,
                             const std::string& src, const std::string& dst, const Error& cause) const {
  return recordDenied(op, sess, user, src, dst, "",
                      IsSessionGone(cause) ? ErrEnforcedSessionGone : ErrDeniedByBeforeCallback, cause);
}

Error serviceHandler::before(const char* op, const std::string& sess, const std::string& user, const std::string& src,
                             const std::string& dst, const std::string& dstVfs) const {
  if (!cbBefore_) return {};
  // An empty error lets the operation go on. A denial is already recorded when this method
  // returns, so a caller that recorded it again would report it twice.
  Error err = cbBefore_(FsOpBeforeRecord{op, sess, user, vfsName_, src, dst, vfs_, dstVfs});
  if (!err) return {};
  return denyOp(op, sess, user, src, dst, err);
}

void serviceHandler::after(const char* op, const std::string& sess, const std::string& user, const std::string& src,
                           const std::string& dst, const std::string& handle, int64_t recv, int64_t sent,
                           std::chrono::nanoseconds taken) const {
  // Unlike the record callback, this one runs on the calling task and holds up the answer until it
  // returns.
  if (!cbAfter_) return;
  cbAfter_(FsOpAfterRecord{op, sess, user, vfsName_, src, dst, handle, recv, sent, taken, vfs_, ""});
}

void serviceHandler::logVfsFailure(const char* fn, const Error& err) const {
  if (Is(err, vfsz::ErrVfsNotSupported) || Is(err, vfsz::ErrOpNotSupported))
    log_->Dbg().Svc("vorn-srv").Fn(fn).Error(err).Write();
  else
    log_->Err().Svc("vorn-srv").Fn(fn).Error(err).Write();
}

Error serviceHandler::failPath(const char* fn, const std::string& path, const Error& err, recordArgs a) const {
  if (isNotExist(err)) {
    // The record gets the plain not-exist error, while the log and the answer keep the original.
    // Set it before the move into startRecord.
    a.err = platform::ErrNotExist;
    startRecord(std::move(a));
    log_->Dbg().Svc("vorn-srv").Fn(fn).Str("path", path).Error(err).Write();
    return wrapAsGrpcError(Code::NotFound, err);
  }
  a.err = err;
  startRecord(std::move(a));
  log_->Err().Svc("vorn-srv").Fn(fn).Error(err).Write();
  return failureStatus(err);
}

}  // namespace vorn::server
