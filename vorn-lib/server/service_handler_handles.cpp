// service_handler_handles.cpp — the handles: finding one and re-checking its session, opening a
// file into the link's table, closing and seeking.
#include <chrono>
#include <functional>
#include <string>

#include "vorn-lib/server/errors.h"
#include "vorn-lib/server/service_handler_internal.h"
#include "vorn-lib/server/trace.h"

namespace vorn::server {

// The flag is read at every call, so switching enforcement on also binds handles that are already
// open. While it is on, an empty session fails even against a handle whose own session is empty.
bool serviceHandler::handleSessionPasses(const fileHandle& h, const std::string& sess) const {
  return !link_->enforcedSessionActive.load() || (!sess.empty() && sess == h.Sess());
}

// An empty Error means the call may go on. A refusal is recorded under the user who opened the
// handle, because the handle calls pass only a session here.
Error serviceHandler::checkHandleSession(const char* op, const std::string& id, const fileHandle& h,
                                         const std::string& sess) const {
  if (handleSessionPasses(h, sess)) return {};
  return recordDenied(op, sess, h.Usr(), "", "", id, ErrDeniedByHandleSession, ErrHandleNotInSession);
}

// Returns the handle together with its file, so the caller needs no second lookup. Its errors are
// finished answers, to be returned without further wrapping. With check false the session test is
// left to the caller.
Result<std::pair<std::shared_ptr<fileHandle>, vfsz::FilePtr>> serviceHandler::prologue(const char* fn, const char* op,
                                                                                       const std::string& id,
                                                                                       const std::string& sess,
                                                                                       bool check) const {
  vfsz::FilePtr f;
  auto h = hmap_->GetHandleAndFile(id, &f);
  if (!h) {
    log_->Err().Svc("vorn-srv").Fn(fn).Error(ErrHandleNotFound).Write();
    return Unexpected(wrapAsGrpcError(Code::Internal, ErrHandleNotFound));
  }
  if (check)
    if (Error err = checkHandleSession(op, id, *h, sess)) return Unexpected(err);
  return std::make_pair(h, f);
}

// Shared body of Open and OpenFile, which differ only in the VFS call they pass in. The order
// matters: room in the table, then the before-callback, then the file, then filing the handle. A
// refusal at either of the first two steps means the VFS is never touched.
template <class Call>
Result<proto::OpenFileResponse> serviceHandler::open(const Context&, const char* op, const char* fn,
                                                     const std::string& sess, const std::string& user,
                                                     const std::string& path, Call&& call) const {
  callTrace tr(*log_, fn);
  const auto start = SteadyClock::now();
  // Room for the handle first: a head that holds too many files gets no further descriptor.
  Result<handleSlot> slot = hmap_->Admit(vfsName_);
  // A refusal for lack of room is logged at debug level and makes no operation record.
  if (!slot) {
    log_->Dbg().Svc("vorn-srv").Fn(fn).Tag("refused").Str("path", path).Error(slot.error()).Write();
    return Unexpected(slot.error());
  }
  if (Error err = before(op, sess, user, path, "")) return Unexpected(err);
  Result<vfsz::FilePtr> f = call();
  recordArgs a{op, sess, user, path, "", ""};
  // An open moves no file data, so its record counts the path's length as received: "/a/b.txt"
  // counts 8.
  a.recv = static_cast<int64_t>(path.size());
  a.start = start;
  if (!f) return Unexpected(failPath(fn, path, f.error(), std::move(a)));
  ClosedHandle cut;
  auto handle = std::make_shared<fileHandleImpl>(sess, user, path, *f, link_->useMetrics);
  // The slot must be inside the handle before AddFile, because once the handle is filed another
  // call may close it.
  handle->KeepSlot(std::move(*slot));
  Result<std::string> filed = hmap_->AddFile(std::move(handle), tunnel_, &cut);
  if (!filed) {
    // The tunnel this call came on ended while the file was being opened, so no head will ever
    // learn the handle: the table has closed it as cut. The open fails with the same cause.
    a.handle = cut.ID;
    // The record and the log line read the cut handle's ID, so cut is moved away only after both.
    // Two records result: this failed open and the failed "Close" from recordCutHandles.
    a.taken = SteadyClock::now() - start;
    a.err = filed.error();
    startRecord(std::move(a));
    log_->Wrn().Svc("vorn-srv").Fn(fn).Tag("cut").Str("path", path).Str("handle", cut.ID).Error(filed.error()).Write();
    link_->recordCutHandles({std::move(cut)});
    return Unexpected(wrapAsGrpcError(Code::Unavailable, filed.error()));
  }
  // Refers into filed, which lives to the end of the method, so the ID stays usable after the
  // record arguments are moved away.
  const std::string& id = *filed;
  a.handle = id;
  a.taken = SteadyClock::now() - start;
  startRecord(std::move(a));
  // The after-callback is told 0 bytes both ways, although the record counts the path's length.
  after(op, sess, user, path, "", id, 0, 0, SteadyClock::now() - start);
  log_->Inf().Svc("vorn-srv").Fn(fn).Tag("opened").Str("path", path).Str("handle", id).Write();
  proto::OpenFileResponse resp;
  resp.set_file_handle(id);
  return resp;
}

// The lambda borrows ctx and req, which is sound because open runs it before returning.
Result<proto::OpenFileResponse> serviceHandler::Open(const Context& ctx, const proto::OpenRequest& req) {
  return open(ctx, "Open", "file.Open", req.sess(), req.user(), req.path(),
              [&] { return vfs_->Open(ctx, req.path(), static_cast<int64_t>(req.offset())); });
}

Result<proto::OpenFileResponse> serviceHandler::OpenFile(const Context& ctx, const proto::OpenFileRequest& req) {
  return open(ctx, "OpenFile", "file.OpenFile", req.sess(), req.user(), req.path(),
              [&] { return vfs_->OpenFile(ctx, req.path(), static_cast<int>(req.flags())); });
}

// Takes the handle out of the table, then reports the whole life of the open file, its bytes and
// its duration, rather than the cost of this one call.
Result<proto::CloseResponse> serviceHandler::Close(const Context& ctx, const proto::CloseRequest& req) {
  callTrace tr(*log_, "file.Close");
  const auto start = SteadyClock::now();
  const std::string& id = req.file_handle();
  // Under enforcement a session that is given must match the handle's; a close that names none
  // goes on. An unknown handle is not reported here but left to CloseHandle below.
  if (link_->enforcedSessionActive.load() && !req.sess().empty()) {
    if (auto h = hmap_->GetHandleAndFile(id))
      if (Error err = checkHandleSession("Close", id, *h, req.sess())) return Unexpected(err);
  }
  // The handle leaves the table now but counts as open until the answer is out (or, on a
  // transport that cannot tell, until this call returns).
  auto unanswered = link_->closesUnanswered;
  // Raised before CloseHandle so that OpenHandleCount never dips early. With one open handle the
  // sum goes 1+0, 1+1, 0+1 and, once answered, 0+0.
  unanswered->fetch_add(1);
  std::function<void()> answered = [unanswered] { unanswered->fetch_sub(1); };
  struct atReturn {
    std::function<void()> fn;
    ~atReturn() {
      if (fn) fn();
    }
  } whenReturning;
  // Exactly one side must run answered. If neither did, the count would never return to 0 and a
  // waiting stop would hang; if both did, it would fall too low and the link could be cut under
  // another close.
  if (!proto::AfterAnswer(ctx, answered)) whenReturning.fn = std::move(answered);
  ClosedHandle c = hmap_->CloseHandle(id);
  recordArgs a{"Close", c.Sess, c.User, "", "", id};
  if (c.Err) {
    // With no file data to report, a failed close counts the handle ID's length as received and
    // keeps this call's own start time.
    a.recv = static_cast<int64_t>(id.size());
    a.start = start;
    a.err = c.Err;
    startRecord(std::move(a));
    log_->Err().Svc("vorn-srv").Fn("file.Close").Error(c.Err).Write();
    return Unexpected(failureStatus(c.Err));
  }
  // The time a closed handle reports is the time the file was open.
  const auto openFor = std::chrono::system_clock::now() - c.CreatedAt;
  a.src = c.Path;
  // Directions are seen from the node: bytes written to the file were received from the head, and
  // bytes read from it were sent.
  a.recv = c.BytesWritten;
  a.sent = c.BytesRead;
  // CreatedAt is system-clock time but a record's start is steady-clock time, so the age is
  // carried over instead of the time point. A file opened 90 seconds ago gets a start 90 seconds
  // back, and the task then measures about 90 seconds.
  a.start = SteadyClock::now() - std::chrono::duration_cast<SteadyClock::duration>(openFor);
  startRecord(std::move(a));
  after("Close", c.Sess, c.User, c.Path, "", id, c.BytesWritten, c.BytesRead,
        std::chrono::system_clock::now() - c.CreatedAt);
  loglib::LogEntry e =
      std::move(log_->Inf().Svc("vorn-srv").Fn("file.Close").Tag("closed").Str("path", c.Path).Str("handle", id));
  // The entry is held open so that a byte count is added only when data moved in that direction.
  if (c.BytesWritten > 0) e.Num("bytesRecv", c.BytesWritten);
  if (c.BytesRead > 0) e.Num("bytesSent", c.BytesRead);
  e.Write();
  return proto::CloseResponse();
}

// Offset and whence go to the file unchecked by this method, so the file decides which values it
// accepts. The answer carries the position the file reports.
Result<proto::SeekResponse> serviceHandler::Seek(const Context&, const proto::SeekRequest& req) {
  callTrace tr(*log_, "file.Seek");
  auto hf = prologue("file.Seek", "Seek", req.file_handle(), req.sess());
  if (!hf) return Unexpected(hf.error());
  auto pos = hf->second->Seek(req.offset(), static_cast<int>(req.whence()));
  if (!pos) {
    logVfsFailure("file.Seek", pos.error());
    return Unexpected(failureStatus(pos.error()));
  }
  log_->Dbg().Svc("vorn-srv").Fn("file.Seek").Tag("ok").Str("handle", req.file_handle()).Num("offset", *pos).Write();
  proto::SeekResponse resp;
  resp.set_position(*pos);
  return resp;
}

}  // namespace vorn::server
