// service_handler_io.cpp — moving file data through a handle: single reads and writes with the read
// spare, and the streamed writes and reads.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vorn-lib/internal/grpctunnel/task_runner.h"
#include "vorn-lib/server/errors.h"
#include "vorn-lib/server/service_handler_internal.h"

namespace vorn::server {

// take gives a buffer of n zero bytes for the read to fill.
std::string readSpare::take(uint32_t n, workerPool& tasks) {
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

Result<proto::ReadResponse> serviceHandler::read(const std::string& id, const std::string& sess, uint32_t size,
                                                 std::optional<int64_t> offset, const char* op, const char* fn) const {
  const uint32_t n = std::min(size, kMaxRead);
  auto hf = prologue(fn, op, id, sess);
  if (!hf) return Unexpected(hf.error());
  std::string buf = spare_->take(n, *tasks_);
  std::span<char> span(buf.data(), buf.size());
  vfsz::IOResult r = offset ? hf->second->ReadAt(span, *offset) : hf->second->Read(span);
  const bool eof = r.err && Is(r.err, vfsz::ErrEOF);
  if (r.err && !eof) {
    log_->Err().Svc("vorn-srv").Fn(fn).Error(r.err).Write();
    return Unexpected(failureStatus(r.err));
  }
  hf->first->AddBytesRead(r.n);
  buf.resize(static_cast<size_t>(std::max<int64_t>(r.n, 0)));
  proto::ReadResponse resp;
  resp.set_data(std::move(buf));
  resp.set_eof(eof);
  return resp;
}

Result<proto::WriteResponse> serviceHandler::write(const std::string& id, const std::string& sess,
                                                   const std::string& data, std::optional<int64_t> offset,
                                                   const char* op, const char* fn) const {
  auto hf = prologue(fn, op, id, sess);
  if (!hf) return Unexpected(hf.error());
  vfsz::IOResult r = offset ? hf->second->WriteAt(data, *offset) : hf->second->Write(data);
  if (r.err) {
    log_->Err().Svc("vorn-srv").Fn(fn).Error(r.err).Write();
    return Unexpected(failureStatus(r.err));
  }
  hf->first->AddBytesWritten(r.n);
  proto::WriteResponse resp;
  resp.set_bytes_written(static_cast<uint32_t>(r.n));
  return resp;
}

Result<proto::ReadResponse> serviceHandler::Read(const Context&, const proto::ReadRequest& req) {
  return read(req.file_handle(), req.sess(), req.size(), std::nullopt, "Read", "file.Read");
}

Result<proto::ReadResponse> serviceHandler::ReadAt(const Context& ctx, const proto::ReadAtRequest& req) {
  (void)ctx;
  return read(req.file_handle(), req.sess(), req.size(), req.offset(), "ReadAt", "file.ReadAt");
}

Result<proto::WriteResponse> serviceHandler::Write(const Context&, const proto::WriteRequest& req) {
  return write(req.file_handle(), req.sess(), req.data(), std::nullopt, "Write", "file.Write");
}

Result<proto::WriteResponse> serviceHandler::WriteAt(const Context&, const proto::WriteAtRequest& req) {
  return write(req.file_handle(), req.sess(), req.data(), req.offset(), "WriteAt", "file.WriteAt");
}

Error serviceHandler::WriteStream(
    proto::ServerReaderWriter<proto::WriteStreamResponse, proto::WriteStreamRequest>& stream) {
  const char* fn = "file.WriteStream";
  proto::WriteStreamRequest header;
  if (Error err = stream.Recv(header)) {
    log_->Err().Svc("vorn-srv").Fn(fn).Error(err).Write();
    return wrapAsGrpcError(Code::InvalidArgument, err);
  }
  if (!header.data().empty()) {
    log_->Err().Svc("vorn-srv").Fn(fn).Error(ErrStreamHeaderData).Write();
    return wrapAsGrpcError(Code::InvalidArgument, ErrStreamHeaderData);
  }
  const std::string id = header.file_handle(), sess = header.sess();
  auto hf = prologue(fn, "Write", id, sess);
  if (!hf) return hf.error();
  proto::WriteStreamResponse ready;
  ready.set_ready(true);
  if (Error err = stream.Send(ready)) {
    log_->Err().Svc("vorn-srv").Fn(fn).Error(err).Write();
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
        log_->Err().Svc("vorn-srv").Fn(fn).Error(serr).Write();
        return failureStatus(serr);
      }
      return {};
    }
    if (err) {
      log_->Err().Svc("vorn-srv").Fn(fn).Error(err).Write();
      return failureStatus(err);
    }
    if (Error deny = checkHandleSession("Write", id, *hf->first, sess)) return deny;
    vfsz::IOResult r = hf->second->Write(msg.data());
    hf->first->AddBytesWritten(r.n);
    total += r.n;
    if (r.err) {
      log_->Err().Svc("vorn-srv").Fn(fn).Error(r.err).Write();
      return failureStatus(r.err);
    }
  }
}

namespace {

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

}  // namespace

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
      log_->Err().Svc("vorn-srv").Fn(fn).Error(back.error()).Comment(why).Write();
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
        log_->Err().Svc("vorn-srv").Fn(fn).Error(serr).Write();
        return failureStatus(serr);
      }
      hf->first->AddBytesRead(k);
    }
    if (r.err) {
      if (Is(r.err, vfsz::ErrEOF)) return {};
      log_->Err().Svc("vorn-srv").Fn(fn).Error(r.err).Write();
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

}  // namespace vorn::server
