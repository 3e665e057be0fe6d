// service_handler_copies.cpp — the copies the node's callbacks run for the head: a transfer to
// another VFS and a range copy into an open handle, each streaming its progress.
#include <chrono>
#include <string>

#include "platform/sys_error.h"
#include "vorn-lib/server/errors.h"
#include "vorn-lib/server/service_handler_internal.h"
#include "vorn-lib/server/trace.h"

namespace vorn::server {

namespace {

// progressSender streams progress messages of a copy; a failed send cancels the copy's context.
template <class Msg>
TransferProgressFunc progressSender(proto::ServerWriter<Msg>& stream, const CancelFunc& cancel) {
  // The returned function borrows the stream and holds its own copy of cancel, so the copy
  // callback must not call it after the streaming call has returned.
  return [&stream, cancel](int64_t doneBytes, int64_t total) {
    Msg m;
    m.set_bytes_done(doneBytes);
    m.set_bytes_total(total);
    // A true value from Send is an error. The progress function returns nothing, so the copy
    // learns that the head cannot be reached only when its context ends.
    if (stream.Send(m)) cancel();
  };
}

}  // namespace

// The copying itself is done by the link's transfer callback. This method asks the
// before-callback, turns the request into a record, streams progress while the callback runs, and
// then maps the outcome to an operation record, a log line and a status.
Error serviceHandler::TransferToVFS(const proto::TransferToVFSRequest& req,
                                    proto::ServerWriter<proto::TransferToVFSProgress>& stream) {
  callTrace tr(*log_, "TransferToVFS");
  auto cbT = link_->cbTransfer;
  if (!cbT) return proto::StatusError(Code::Unimplemented, "cross vfs transfer not supported by this connector");
  const auto start = SteadyClock::now();
  // Joined as VFS and path, so "b" and "/x" give "b:/x". Records, log lines and the after-callback
  // use this text, while the callback's own record gets the two parts separately.
  const std::string dstText = req.dst_vfs() + ":" + req.dst_path();
  if (cbBefore_) {
    // The before-record names the destination path alone; the records after it the whole text.
    if (Error err = cbBefore_(FsOpBeforeRecord{"TransferToVFS", req.sess(), req.user(), vfsName_, req.src_path(),
                                               req.dst_path(), vfs_, req.dst_vfs()}))
      return denyOp("TransferToVFS", req.sess(), req.user(), req.src_path(), dstText, err);
  }
  // Both choices have a fallback: any overwrite value other than OVERWRITE_ALWAYS becomes
  // OverwriteNotAlways, and any verify value other than VERIFY_SIZE becomes a check by hash. A
  // value added to the protocol later lands there until it is mapped here.
  TransferToVFSRecord rec{vfsName_,
                          req.sess(),
                          req.user(),
                          req.src_path(),
                          req.dst_vfs(),
                          req.dst_sess(),
                          req.dst_path(),
                          req.move(),
                          req.overwrite() == proto::OVERWRITE_ALWAYS ? OverwriteAlways : OverwriteNotAlways,
                          req.verify() == proto::VERIFY_SIZE ? VerifyBySize : VerifyByHash};
  // Derived from the stream's context, so the copy stops both when the call itself ends and when a
  // progress message cannot be sent.
  auto [ctx, cancel] = WithCancel(stream.Ctx());
  auto res = cbT(ctx, std::move(rec), progressSender(stream, cancel));
  // Releases the derived context on success and failure alike. The result is already in hand, so
  // this cannot change it.
  cancel();
  recordArgs a{"TransferToVFS", req.sess(), req.user(), req.src_path(), dstText, ""};
  a.start = start;
  if (!res) {
    const Error& err = res.error();
    // Tested before the general failures because recordDenied takes over both the record and the
    // answer here. Falling through would start a second record and pick a different status.
    if (IsSessionGone(err))
      return recordDenied("TransferToVFS", req.sess(), req.user(), req.src_path(), dstText, "", ErrEnforcedSessionGone,
                          err);
    a.err = err;
    startRecord(std::move(a));
    auto line = [&](loglib::LogEntry e) {
      e.Svc("vorn-srv").Fn("TransferToVFS").Str("src", req.src_path()).Str("dst", dstText).Error(err).Write();
    };
    // A denial is an expected outcome, so it is logged at debug level. Every failure below is
    // logged as an error.
    if (Is(err, ErrOperationDenied)) {
      line(log_->Dbg());
      return wrapAsGrpcError(Code::PermissionDenied, err);
    }
    line(log_->Err());
    // The first match wins and anything unmatched stays Internal. The existing-file and
    // missing-file tests each look for the generic error and also for host error codes, so a
    // callback may return either kind.
    Code code = Code::Internal;
    if (Is(err, platform::ErrExist) || platform::WinCodeOf(err) == platform::ErrorFileExists)
      code = Code::AlreadyExists;
    else if (Is(err, platform::ErrNotExist) || isNotExist(err))
      code = Code::NotFound;
    else if (Is(err, ErrCanceled))
      code = Code::Canceled;
    return wrapAsGrpcError(code, err);
  }
  // The source lies on this node's VFS, so the bytes count as sent. CopyRange writes into a local
  // handle and counts them as received.
  a.sent = res->BytesCopied;
  a.taken = SteadyClock::now() - start;
  startRecord(std::move(a));
  // Reached on success only. It runs on this thread, so the final message waits until the callback
  // returns.
  if (cbAfter_)
    cbAfter_(FsOpAfterRecord{"TransferToVFS", req.sess(), req.user(), vfsName_, req.src_path(), dstText, "", 0,
                             res->BytesCopied, SteadyClock::now() - start, vfs_, req.dst_vfs()});
  log_->Dbg()
      .Svc("vorn-srv")
      .Fn("TransferToVFS")
      .Tag("ok")
      .Str("src", req.src_path())
      .Str("dst", dstText)
      .Num("bytes", res->BytesCopied)
      .Write();
  // Done and total are both set to the copied count, so a copy of 500 bytes ends at 500 of 500
  // even if the last progress message said 480. By now the record is started, so a failed send
  // changes only the call's own result.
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

// The callback reads the source and pushes the data through rec.WriteAt into a handle the head has
// already opened. Neither the before-callback nor the after-callback is asked here; the handle's
// session check is the gate.
Error serviceHandler::CopyRange(const proto::CopyRangeRequest& req,
                                proto::ServerWriter<proto::CopyRangeProgress>& stream) {
  callTrace tr(*log_, "CopyRange");
  auto cbC = link_->cbCopyRange;
  if (!cbC) return proto::StatusError(Code::Unimplemented, "range copy not supported by this connector");
  const auto start = SteadyClock::now();
  // This early check refuses a bad handle or session before the callback starts. Of the result
  // only the path is used, since the writer finds the file anew.
  auto hf = prologue("CopyRange", "CopyRange", req.dst_handle(), req.dst_sess());
  if (!hf) return hf.error();
  const std::string srcText = req.src_vfs() + ":" + req.src_path();
  const std::string dstPath = hf->first->Path();
  CopyRangeRecord rec{vfsName_,       req.dst_sess(), dstPath,          req.dst_offset(), req.user(), req.src_vfs(),
                      req.src_sess(), req.src_path(), req.src_offset(), req.length(),     nullptr};
  // The destination writer looks the handle up and re-checks its session at every call.
  rec.WriteAt = [this, id = req.dst_handle(), sess = req.dst_sess()](std::string_view data,
                                                                     int64_t off) -> Result<int64_t> {
    vfsz::FilePtr f;
    auto h = hmap_->GetHandleAndFile(id, &f);
    // A handle closed during the copy fails the next write here. Writing through the file that hf
    // still holds would miss that close.
    if (!h) return Unexpected(ErrHandleNotFound);
    if (Error err = checkHandleSession("CopyRange", id, *h, sess)) return Unexpected(err);
    vfsz::IOResult r = f->WriteAt(data, off);
    // Counted before the error is looked at, because a write can fail part way: if 1000 of 4096
    // bytes were written, the handle counts 1000 and the callback still gets the error.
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
      line(log_->Dbg());
      return wrapAsGrpcError(Code::PermissionDenied, err);
    }
    line(log_->Err());
    // A copy answers an existing destination as any other failure (13), unlike a transfer.
    Code code = Code::Internal;
    // A source shorter than the requested range gets a code of its own, so the head can tell it
    // from a read or write failure.
    if (Is(err, ErrSourceEndedEarly))
      code = Code::OutOfRange;
    else if (Is(err, platform::ErrNotExist))
      code = Code::NotFound;
    else if (Is(err, ErrCanceled))
      code = Code::Canceled;
    return wrapAsGrpcError(code, err);
  }
  // The time taken is left unset, so the record's task measures it from start.
  a.recv = res->BytesCopied;
  startRecord(std::move(a));
  log_->Dbg()
      .Svc("vorn-srv")
      .Fn("CopyRange")
      .Tag("ok")
      .Str("src", srcText)
      .Str("dst", dstPath)
      .Num("bytes", res->BytesCopied)
      .Write();
  // Unlike a transfer's last message, this one leaves bytes done and total unset; the head reads
  // the result from bytes copied.
  proto::CopyRangeProgress fin;
  fin.set_done(true);
  fin.set_bytes_copied(res->BytesCopied);
  fin.set_hash(res->Hash);
  fin.set_hash_algo(res->HashAlgo);
  return stream.Send(fin);
}

}  // namespace vorn::server
