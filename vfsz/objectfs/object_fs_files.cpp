// object_fs_files.cpp — streamed files, imports, exports, copies and renames over an object store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <stop_token>

#include "base/format.h"
#include "platform/file_io.h"
#include "platform/sys_error.h"
#include "vfsz/filepipe/file_pipe.h"
#include "vfsz/objectfs/object_fs.h"
#include "vfsz/pipedfile/piped_file.h"
#include "vfsz/vfsz/helpers.h"
#include "vfsz/vfsz/path.h"

namespace vorn::objectfs {

using namespace vfsz;

namespace {

// Create or truncate alone also counts as writing, so a plain read-only value is what fails here.
// A value of -1 has every bit set and therefore passes.
bool hasWriteFlag(int flags) {
  return (flags & OpenWriteOnly) || (flags & OpenReadWrite) || (flags & OpenCreate) || (flags & OpenTruncate);
}

// abortUpload ends a streamed upload with err so that nothing is stored; false when the file is
// not such an upload (it is then closed normally).
bool abortUpload(const FilePtr& f, const Error& err) {
  // The file must not be null: the cast would give null for it, and the fallback below then calls
  // Close through it.
  if (auto* pf = dynamic_cast<pipedfile::File*>(f.get())) {
    IgnoreError(pf->CloseWithError(err), "closing a pipe end cannot fail; the upload hears err and stores nothing");
    return true;
  }
  IgnoreError(f->Close(), "the caller's error is the one reported; the close only frees the file");
  return false;
}

// batchWriter gathers the many small pieces a transfer delivers into writes of up to 1 MiB, so
// the pipe's reader and writer meet once per MiB rather than once per network read.
class batchWriter final : public Writer {
 public:
  // The sink is held by reference and must outlive the batch. Nothing is flushed on destruction,
  // so the owner has to call Flush after the last Write or lose the tail.
  explicit batchWriter(Writer& sink) : sink_(sink) { buf_.reserve(CopyBufferSize); }
  // A successful result means the bytes were accepted, not that the sink has them. A sink failure
  // can therefore surface on a later Write or only in Flush, and from then on err_ is sticky and
  // each further call returns it.
  IOResult Write(std::string_view data) override {
    if (err_) return {0, err_};
    // The buffer goes out before it would overflow, not after. With 900 KiB held, a 200 KiB piece
    // would make 1100 KiB, more than 1024, so the 900 KiB are written first and the 200 KiB then
    // start a new batch.
    if (buf_.size() + data.size() > CopyBufferSize) {
      if (Error e = Flush()) return {0, e};
    }
    // A piece this large gains nothing from buffering and goes straight through. Order is kept
    // because the buffer is empty here: any held byte plus a full-size piece exceeds the limit, so
    // the flush above has already run.
    if (data.size() >= CopyBufferSize) {
      IOResult r = sink_.Write(data);
      if (r.err) err_ = r.err;
      return r;
    }
    buf_.append(data);
    return {static_cast<int64_t>(data.size()), {}};
  }
  Error Flush() {
    // An empty buffer without an earlier error is a success and causes no write, so calling Flush
    // twice does no harm.
    if (err_ || buf_.empty()) return err_;
    IOResult r = sink_.Write(buf_);
    // The buffer is emptied even when the write failed. The bytes are not retried, because err_
    // blocks all later writes.
    buf_.clear();
    if (r.err) err_ = r.err;
    return err_;
  }

 private:
  Writer& sink_;
  std::string buf_;
  Error err_;
};

}  // namespace

// ---- streamed files ----------------------------------------------------------------------------

Error objectFS::downloadInto(const Context& ctx, const std::string& key, int64_t offset, filepipe::Writer& pipe,
                             const std::function<void()>& started, int64_t* copied) {
  batchWriter batch(pipe);
  // The download writes into the batch and not into the pipe, so up to one batch of bytes may
  // still be held when it returns, with or without an error.
  Error err = download(ctx, key, offset, batch, started, copied);
  // What arrived before a failure still reaches the reader, then the failure.
  if (Error fe = batch.Flush(); fe && !err) err = fe;
  // A flush error counts only if the download itself succeeded; otherwise the first cause is the
  // one kept.
  return err;
}

// Resolves the path, then starts a background task that downloads from offset into a pipe and
// returns a file holding the pipe's reading end. The caller's context is deliberately unnamed and
// unused: the transfer goes on after this call returns, so it must not end with the context of the
// call.
Result<FilePtr> objectFS::Open(const Context&, const std::string& path, int64_t offset) {
  Resolved r = resolvePath(path, ResolveFile, {FileGet});
  if (r.err) {
    logStep(SevError, prof_.opSvc, "Open", "resolvePath", r.err, {}, 0, 0, {LKV("name", path)});
    return Unexpected(r.err);
  }
  if (r.info->IsDir()) {
    logStep(SevError, prof_.opSvc, "Open", "IsDir", ErrNotFile, {}, 0, 0, pathPairs(r.vfsPath, r.remotePath));
    return Unexpected(ErrNotFile);
  }
  // Object keys carry no outer slashes, while resolved remote paths may.
  const std::string key = TrimSlashes(r.remotePath);
  const LogKVs kvs = {LKV("posixAbsPath", r.vfsPath), LKV(prof_.objKey, key)};
  auto pipe = filepipe::New();
  if (!pipe) {
    logStep(SevError, prof_.opSvc, "Open", "Pipe", pipe.error(), {}, 0, 0, prof_.logs.pathPairs ? kvs : LogKVs{});
    return Unexpected(pipe.error());
  }
  // This context belongs to the transfer alone. It is cancelled by a stop of the task, and by the
  // task itself on each way out.
  auto [tctx, cancel] = WithCancel(Background());
  auto self = std::static_pointer_cast<objectFS>(shared_from_this());
  // When true, a read the store refuses becomes the error of Open itself; when false, Open returns
  // at once and the reader meets the error in the pipe.
  const bool wait = openWaitsForStore();
  // The promise is shared because the task may set it after Open has returned, which happens when
  // Open does not wait.
  auto started = std::make_shared<std::promise<Error>>();
  auto startedFuture = started->get_future();
  std::shared_ptr<filepipe::Writer> writer(std::move(pipe->writer));
  transfers_.Go([self, tctx = tctx, cancel = cancel, key, offset, writer, started, wait, kvs](std::stop_token stop) {
    // The task keeps the back end while it runs; a stop (the back end going away) cancels it.
    std::stop_callback onStop(stop, cancel);
    int64_t copied = 0;
    bool announced = false;
    auto announce = [&] {
      // The flag keeps this to one call: a second set_value on the same promise throws
      // std::future_error.
      if (!announced) started->set_value({});
      announced = true;
    };
    Error err = self->downloadInto(tctx, key, offset, *writer, announce, &copied);
    // The download ended without ever reporting a start. Open is still blocked on the future, so
    // the value has to be set on this path as well or Open would wait without end.
    if (wait && !announced) {
      // The store refused the read: Open itself fails and nobody reads this pipe.
      started->set_value(err ? err : Error{});
      IgnoreError(writer->CloseWithError(err), "closing a pipe end cannot fail; nobody reads this pipe");
      cancel();
      return;
    }
    // Either the value is already set and this does nothing, or Open did not wait and nobody takes
    // the value.
    announce();
    IgnoreError(writer->CloseWithError(err), "closing a pipe end cannot fail; it hands err to the reader");
    IgnoreError(writer->WaitForReader(), "the reader's end is its own to report; this only waits for it");
    // The end is logged only after the reader is done with the pipe, so the step covers the whole
    // life of the stream and not just the time until the last byte was written.
    self->logTransferEnd("Open", self->prof_.logs.downloadStep, err, copied, 0, kvs);
    cancel();
  });
  if (wait) {
    // Blocks until the task has announced the start or given up. On an error the reading end is
    // dropped with the local pipe, and no file is made.
    if (Error e = startedFuture.get()) {
      logStep(SevError, prof_.opSvc, "Open", "NewRangeReader", e, {}, 0, 0, {LKV(prof_.objKey, key)});
      return Unexpected(e);
    }
  }
  logStep(SevDebug, prof_.opSvc, "Open", step("opened", "return"), {}, {}, 0, 0, kvs);
  // The file gets a reader and no writer. It is given the same offset the download starts at,
  // because the pipe's first byte is the object's byte at that offset.
  return pipedfile::New(r.vfsPath, std::move(pipe->reader), nullptr, offset, shared_from_this());
}

// Opens for writing only: the returned file holds the writing end of a pipe, and a background task
// uploads what comes out of the other end. The checks run in a fixed order, so a missing path
// without the create flag gives ErrNotExist, while an existing one without a write flag gives
// ErrOpNotSupported.
Result<FilePtr> objectFS::OpenFile(const Context&, const std::string& path, int flags) {
  const std::string clean = CleanVFSPath(path);
  // The folder must already resolve; this method never creates it. Callers such as
  // ImportFromReader and copyOrMove run MkdirAll first for that reason.
  Resolved parent = resolvePath(DirOf(clean), ResolveDir, {});
  if (parent.err) {
    logStep(SevError, prof_.opSvc, "OpenFile", "resolvePath", parent.err, {}, 0, 0, {LKV("parentDir", DirOf(clean))});
    return Unexpected(parent.err);
  }
  Resolved r = resolvePath(path, ResolveFile, {FilePut});
  // A path that does not exist yet is the normal case for a new file, so this one error is kept
  // apart from the rest. The resolved paths in r are still used below, and must be filled in even
  // then.
  const bool missing = r.err && Is(r.err, ErrNotExist);
  const LogKVs named = namedPath(r, path);
  if (r.err && !missing) {
    logStep(SevError, prof_.opSvc, "OpenFile", "resolvePath", r.err, {}, 0, 0, {LKV("name", path)});
    return Unexpected(r.err);
  }
  if (!missing && r.info && r.info->IsDir()) {
    // An object that its type marks as a folder is never overwritten by a file.
    logStep(SevError, prof_.opSvc, "OpenFile", "IsDir", ErrNotFile, {}, 0, 0, named);
    return Unexpected(ErrNotFile);
  }
  if (missing && !(flags & OpenCreate)) {
    logStep(SevError, prof_.opSvc, "OpenFile", "os.ErrNotExist", ErrNotExist, {}, 0, 0, named);
    return Unexpected(ErrNotExist);
  }
  if (!missing && ((flags & OpenCreate) || (flags & OpenTruncate))) {
    // The finished upload replaces the object in one step, so it is not deleted first (a failed
    // upload keeps the old bytes); the right to delete it is still required.
    if (Error e = perms->CheckPermsForContainer(path, {FileDelete})) {
      logStep(SevError, prof_.opSvc, "OpenFile", "Remove", e, {}, 0, 0, named);
      return Unexpected(e);
    }
  }
  if (!hasWriteFlag(flags)) return Unexpected(ErrOpNotSupported);
  auto pipe = filepipe::New();
  if (!pipe) return Unexpected(pipe.error());
  const std::string key = TrimSlashes(r.remotePath);
  const LogKVs kvs = {LKV("posixAbsPath", r.vfsPath), LKV(prof_.objKey, key)};
  // As in Open, the transfer has its own context, since the upload runs on while the caller writes
  // to the returned file.
  auto [tctx, cancel] = WithCancel(Background());
  auto self = std::static_pointer_cast<objectFS>(shared_from_this());
  std::shared_ptr<filepipe::Reader> reader(std::move(pipe->reader));
  reader->ReleaseConsumed();
  transfers_.Go([self, tctx = tctx, cancel = cancel, key, reader, flags, path, kvs](std::stop_token stop) {
    std::stop_callback onStop(stop, cancel);
    // The upload reads the pipe until its writing end is closed. That end thus decides the
    // outcome: a normal Close completes the object, and CloseWithError through abortUpload makes
    // the upload fail.
    auto n = self->upload(tctx, key, *reader, flags == -1, path);
    Error err = n ? Error{} : n.error();
    self->logTransferEnd("OpenFile", self->prof_.logs.uploadStep, err, 0, n ? *n : 0, kvs);
    // Without this a writer would not learn that the upload has failed and that nobody takes its
    // bytes any more.
    IgnoreError(reader->CloseWithError(err), "closing a pipe end cannot fail; it hands err to the writer");
    cancel();
  });
  logStep(SevDebug, prof_.opSvc, "OpenFile", step("opened", "return"), {}, {}, 0, 0, kvs);
  // The mirror image of Open: a writer, no reader, and a position that starts at zero.
  return pipedfile::New(r.vfsPath, nullptr, std::move(pipe->writer), 0, shared_from_this());
}

// ---- whole files -------------------------------------------------------------------------------

Error objectFS::ImportFile(const Context& ctx, const std::string& localPath, const std::string& path) {
  const TimePoint start = Clock::now();
  const LogKVs lk = {LKV("localFilePath", localPath)};
  struct stat st {};
  // stat follows symbolic links, so a link to a folder is refused below just like the folder
  // itself.
  if (::stat(localPath.c_str(), &st) != 0) {
    // The error is built before logging, because any call in between could change errno.
    Error e = platform::SysError("stat", localPath, errno);
    logStep(SevError, prof_.opSvc, "ImportFile", "os.Stat", e, start, 0, 0, lk);
    return e;
  }
  if (S_ISDIR(st.st_mode)) {
    logStep(SevError, prof_.opSvc, "ImportFile", "os.Stat", ErrNotFile, start, 0, 0, lk);
    return ErrNotFile;
  }
  platform::UniqueFd fd(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    Error e = platform::SysError("open", localPath, errno);
    logStep(SevError, prof_.opSvc, "ImportFile", "os.Open", e, start, 0, 0, lk);
    return e;
  }
  logStep(SevDebug, prof_.opSvc, "ImportFile", "vfs.ImportFromReader", {}, start, 0, 0,
          {LKV("localFilePath", localPath), LKV("targetVfsFilePath", path)});
  // The descriptor moves into the reader, which must live until ImportFromReader returns since
  // that takes it by reference.
  platform::FdReader in(std::move(fd));
  return ImportFromReader(ctx, in, path);
}

Error objectFS::ImportFromReader(const Context& ctx, Reader& source, const std::string& path) {
  const TimePoint start = Clock::now();
  const LogKVs kv = {LKV("targetVfsFilePath", path)};
  Resolved r = resolvePath(path, ResolveFile, {FilePut});
  // A missing target is fine, as the import is about to create it; a denied or otherwise failed
  // lookup is not.
  if (r.err && !Is(r.err, ErrNotExist)) {
    logStep(SevError, prof_.opSvc, "ImportFromReader", "resolvePath", r.err, start, 0, 0, kv);
    return r.err;
  }
  const std::string clean = CleanVFSPath(path);
  // These forms name a folder or nothing at all, so there is no object to write.
  if (clean == "/" || clean == "." || clean == ".." || clean.empty()) {
    logStep(SevError, prof_.opSvc, "ImportFromReader", prof_.logs.importFileStep, ErrNotFile, start, 0, 0, kv);
    return ErrNotFile;
  }
  // Must come before OpenFile, which fails when the parent folder does not resolve.
  if (Error e = MkdirAll(ctx, DirOf(clean))) {
    logStep(SevError, prof_.opSvc, "ImportFromReader", prof_.logs.importMkdirStep, e, start, 0, 0, kv);
    return e;
  }
  // The create flag covers both cases: a new path is allowed, and an existing one is replaced if
  // the path also grants FileDelete.
  auto f = OpenFile(ctx, path, OpenWriteOnly | OpenCreate);
  if (!f) {
    logStep(SevError, prof_.opSvc, "ImportFromReader", "OpenFile", f.error(), start, 0, 0, kv);
    return f.error();
  }
  CopyResult c = CopyContents(ctx, **f, source);
  if (c.err) {
    logStep(SevError, prof_.opSvc, "ImportFromReader", "io.Copy", c.err, start, 0, c.n, kv);
    // The copy failed: the upload must not store what arrived so far.
    abortUpload(*f, c.err);
    return c.err;
  }
  logStep(SevDebug, prof_.opSvc, "ImportFromReader", step("imported", "return"), {}, start, 0, c.n, kv);
  // The result of Close has to be returned. A finished copy only means that the pipe took the
  // bytes; an upload that fails at its end is reported here.
  return (*f)->Close();
}

Error objectFS::ExportFile(const Context& ctx, const std::string& path, const std::string& localPath) {
  const TimePoint start = Clock::now();
  // Both lambdas capture locals by reference, so they are valid only while this call runs. The
  // first produces the content, the second logs a failed step with the name it is given.
  return ExportToLocalFile(
      localPath,
      [&](Writer& out) {
        logStep(SevDebug, prof_.opSvc, "ExportFile", "vfs.ExportToWriter", {}, start, 0, 0,
                {LKV("vfsFilePath", path), LKV("localFilePath", localPath)});
        return ExportToWriter(ctx, path, out);
      },
      [&](std::string_view step, const Error& e, const LogKV& kv) {
        logStep(SevError, prof_.opSvc, "ExportFile", step, e, start, 0, 0, {kv});
      });
}

Error objectFS::ExportToWriter(const Context& ctx, const std::string& path, Writer& sink) {
  const TimePoint start = logStart();
  const LogKVs kv = {LKV("vfsFilePath", path)};
  Resolved r = resolvePath(path, ResolveFile, {FileGet});
  if (r.err) {
    logStep(SevError, prof_.opSvc, "ExportToWriter", "resolvePath", r.err, start, 0, 0, kv);
    return r.err;
  }
  // Open resolves the path and checks FileGet again; it is handed the already resolved form.
  auto f = Open(ctx, r.vfsPath, 0);
  if (!f) {
    logStep(SevError, prof_.opSvc, "ExportToWriter", "Open", f.error(), start, 0, 0, kv);
    return f.error();
  }
  // The number of bytes goes into the first log count for reads and into the second for writes,
  // which is why it stands in the other place in ImportFromReader.
  CopyResult c = CopyContents(ctx, sink, **f);
  if (c.err) {
    logStep(SevError, prof_.opSvc, "ExportToWriter", "io.Copy", c.err, start, c.n, 0, kv);
    IgnoreError((*f)->Close(), "the copy error is the one reported; the file was only read");
    return c.err;
  }
  logStep(SevDebug, prof_.opSvc, "ExportToWriter", step("exported", "return"), {}, start, c.n, 0, kv);
  IgnoreError((*f)->Close(), "the file was only read; its close has nothing to report");
  return {};
}

// Streams the object through Open on this side and OpenFile on the target, so source and target
// may be different kinds of back end. Both CopyToVFS and MoveToVFS run through here and differ
// only in the last step and in the name logged.
Error objectFS::copyOrMove(const Context& ctx, const std::string& path, VirtualFS& target,
                           const std::string& targetPath, bool move) {
  const char* fn = move ? "MoveToVFS" : "CopyToVFS";
  const TimePoint start = logStart();
  const LogKVs srcKV = {LKV("localFile", path)};
  const LogKVs dstKV = {LKV("targetVfsPath", targetPath)};
  const LogKVs bothKV = {LKV("localFile", path), LKV("targetVfsPath", targetPath)};
  // Compares cleaned paths, so two spellings of one path are caught, but only within the same
  // back-end instance.
  if (&target == this && CleanVFSPath(path) == CleanVFSPath(targetPath)) {
    // Opening the target would replace the object that is being read.
    logStep(SevError, prof_.opSvc, fn, "sameObject", ErrSameObject, start, 0, 0, bothKV);
    return ErrSameObject;
  }
  // The source is opened before the target is touched, so a source that cannot be opened leaves no
  // new folder or file behind.
  auto in = Open(ctx, path, 0);
  if (!in) {
    logStep(SevError, prof_.opSvc, fn, "Open", in.error(), start, 0, 0, srcKV);
    return in.error();
  }
  if (Error e = target.MkdirAll(ctx, DirOf(CleanVFSPath(targetPath)))) {
    logStep(SevError, prof_.opSvc, fn, prof_.logs.copyMkdirStep, e, start, 0, 0, dstKV);
    IgnoreError((*in)->Close(), "the folder error is the one reported; the source was only read");
    return e;
  }
  auto out = target.OpenFile(ctx, targetPath, OpenCopyTarget);
  if (!out) {
    logStep(SevError, prof_.opSvc, fn, "targetVfs.OpenFile", out.error(), start, 0, 0, dstKV);
    IgnoreError((*in)->Close(), "the open error is the one reported; the source was only read");
    return out.error();
  }
  CopyResult c = CopyContents(ctx, **out, **in);
  if (c.err) {
    logStep(SevError, prof_.opSvc, fn, "io.Copy", c.err, start, c.n, c.n, bothKV);
    // A broken copy must not leave a truncated object at the target; the clean-up runs under the
    // background context, since it is also due when ctx has ended.
    if (!abortUpload(*out, c.err))
      IgnoreError(target.Remove(Background(), targetPath),
                  "best effort: the copy error is the one reported; the target may not exist");
    IgnoreError((*in)->Close(), "the copy error is the one reported; the source was only read");
    return c.err;
  }
  logStep(SevDebug, prof_.opSvc, fn, step("copied", "return"), {}, start, c.n, c.n, bothKV);
  // The target is closed first and its result checked, because the upload can still fail at this
  // point. Returning here is what keeps a move from deleting a source whose copy was not stored.
  if (Error e = (*out)->Close()) {
    IgnoreError((*in)->Close(), "the target's close error is the one reported; the source was only read");
    return e;
  }
  IgnoreError((*in)->Close(), "the source was only read; its close has nothing to report");
  // When the removal fails, the object exists in both places and the caller gets the removal's
  // error.
  if (move) {
    // The source goes only after the copy is complete; a failed removal is the move's result.
    if (Error e = Remove(ctx, path)) return e;
  }
  return {};
}

Error objectFS::CopyToVFS(const Context& ctx, const std::string& path, VirtualFS& target,
                          const std::string& targetPath) {
  return copyOrMove(ctx, path, target, targetPath, false);
}

Error objectFS::MoveToVFS(const Context& ctx, const std::string& path, VirtualFS& target,
                          const std::string& targetPath) {
  return copyOrMove(ctx, path, target, targetPath, true);
}

// ---- renames -----------------------------------------------------------------------------------

Error objectFS::copyRoutine(const Context& ctx, const std::string& source, const std::string& target, bool rename,
                            std::set<std::string>* made) {
  const std::string svc = resolveSvc();
  const TimePoint start = logStart();
  const std::string t = absVfsPathToRemoteAbsPosixPath(target);
  const std::string tkey = TrimSlashes(t);
  const std::string skey = TrimSlashes(source);
  const LogKVs keys = {LKV("src" + prof_.tag + "AbsPath", skey), LKV("dst" + prof_.tag + "AbsPath", tkey)};
  // With made given, each target folder is created once per rename: a thousand files bound for one
  // folder cost one MkdirAll instead of a thousand.
  if (!made || !made->contains(DirOf(target))) {
    if (Error e = MkdirAll(ctx, DirOf(target))) {
      logStep(SevError, svc, "doCopyOrRenameFile", "MkdirAll", e, start, 0, 0, {LKV("dstPosixAbsPath", t)});
      return e;
    }
    // Remembered only after success, so a failed folder is never taken for an existing one.
    if (made) made->insert(DirOf(target));
  }
  if (Error e = copyObject(ctx, skey, tkey)) {
    logStep(SevError, svc, "doCopyOrRenameFile", prof_.logs.copyStep, e, start, 0, 0, keys);
    return e;
  }
  // The delete follows a successful copy, so a failure at any point leaves at least one full
  // object. If the delete fails, both remain.
  if (rename) {
    if (Error e = deleteObject(ctx, skey)) {
      logStep(SevError, svc, "doCopyOrRenameFile", prof_.logs.deleteStep, e, start, 0, 0,
              {LKV("src" + prof_.tag + "AbsPath", skey)});
      return e;
    }
  }
  logStep(SevDebug, svc, "doCopyOrRenameFile", "done", {}, start, 0, 0, keys);
  return {};
}

Error objectFS::Rename(const Context& ctx, const std::string& oldPath, const std::string& newPath) {
  const TimePoint start = logStart();
  Resolved src = resolvePath(oldPath, ResolveAny, {});
  if (src.err) {
    logStep(
        SevError, prof_.opSvc, "Rename", "resolvePath", src.err, start, 0, 0,
        prof_.logs.pathPairs ? LogKVs{LKV("source", oldPath)} : LogKVs{LKV("source", oldPath), LKV("target", newPath)});
    return src.err;
  }
  const std::string cleanTarget = CleanVFSPath(newPath);
  const std::string srcRemoteKey = "src" + prof_.tag + "AbsPath";
  logStep(prof_.logs.pathPairs ? SevDebug : SevTrace, prof_.opSvc, "Rename", "resolved", {}, start, 0, 0,
          {LKV("srcPosixAbsPath", src.vfsPath), LKV(srcRemoteKey, src.remotePath),
           LKV("srcType", InfoTypeToStr(src.info))});
  // The kind of the source decides which right is needed, and the same right is then checked for
  // the source and for the target.
  const bool isDir = src.info->IsDir();
  const int code = isDir ? DirRename : FileRename;
  const LogKVs refusedKV = prof_.logs.pathPairs
                               ? LogKVs{LKV("srcPosixAbsPath", src.vfsPath), LKV(srcRemoteKey, src.remotePath)}
                               : LogKVs{LKV("srcPosixAbsPath", src.vfsPath), LKV("cleanTarget", cleanTarget)};
  if (Error e = perms->CheckPermsForContainer(src.vfsPath, {code})) {
    logStep(SevError, prof_.opSvc, "Rename", "CheckPermsForContainer", e, start, 0, 0, refusedKV);
    return e;
  }
  // The target's folder must grant the same right, as on the local disk.
  if (Error e = perms->CheckPermsForContainer(cleanTarget, {code})) {
    logStep(SevError, prof_.opSvc, "Rename", "CheckPermsForContainer", e, start, 0, 0,
            {LKV("cleanTarget", cleanTarget)});
    return e;
  }
  // Nothing to do for a rename onto itself, and a folder cannot move below itself: both would
  // copy onto the source and then delete it.
  if (cleanTarget == src.vfsPath) {
    logStep(SevError, prof_.opSvc, "Rename", "sameObject", ErrSameObject, start, 0, 0,
            {LKV("cleanTarget", cleanTarget)});
    return ErrSameObject;
  }
  // The added slash keeps siblings apart: moving /a to /ab is allowed, moving /a to /a/b is not.
  // The root needs its own test, since "/" plus "/" gives "//", which no cleaned target starts
  // with.
  if (isDir && (src.vfsPath == "/" || cleanTarget.starts_with(src.vfsPath + "/"))) {
    logStep(SevError, prof_.opSvc, "Rename", "intoItself", ErrIntoItself, start, 0, 0,
            {LKV("cleanTarget", cleanTarget)});
    return ErrIntoItself;
  }
  // A single object is one copy and one delete, while a folder has to be moved object by object in
  // renameDir.
  if (!isDir) {
    if (Error e = copyRoutine(ctx, src.remotePath, cleanTarget, true)) {
      logStep(SevError, prof_.opSvc, "Rename", "doCopyOrRenameObject", e, start, 0, 0,
              {LKV(srcRemoteKey, src.remotePath), LKV("cleanTarget", cleanTarget)});
      return e;
    }
  } else if (Error e = renameDir(ctx, src, cleanTarget, start)) {
    return e;
  }
  logStep(SevDebug, prof_.opSvc, "Rename", step("renamed", "return"), {}, start, 0, 0,
          {LKV("srcPosixAbsPath", src.vfsPath), LKV("cleanTarget", cleanTarget)});
  return {};
}

// Moves each object below the folder's key prefix, in one of two modes. Page by page, folder
// markers are deleted after every listed page; otherwise they are collected and deleted once the
// whole listing has succeeded. Neither mode undoes anything, so after an error part of the tree
// may already be at the target.
Error objectFS::renameDir(const Context& callerCtx, const Resolved& src, const std::string& cleanTarget,
                          TimePoint start) {
  const std::string prefix = DirPrefix(TrimSlashes(src.remotePath));
  if (prof_.does.renameMode == RenameMode::PageByPage) {
    // Markers met so far (and the folder's own key) go after each page, deepest first.
    const Context bg = prof_.does.renameUnderCaller ? callerCtx : Background();
    // The set is sorted and a prefix sorts before anything that extends it, so "a/b/" comes before
    // "a/b/c/" and walking backwards reaches the deeper one first.
    std::set<std::string> markers{prefix};
    std::set<std::string> made;  // target folders made so far
    // The callback can only tell the listing to stop, so the real cause travels out through this
    // variable.
    Error stepErr;
    Error le = listAll(bg, prefix, "", prof_.does.renamePageSize, [&](const Page& p) -> Result<bool> {
      for (const auto& o : p.objects) {
        if (o.name.empty() || o.name == "/") continue;
        // With the prefix a/b/, the object a/b/c/d.txt gives c/d.txt, which under the target /x
        // becomes /x/c/d.txt.
        const std::string rel = o.name.substr(prefix.size());
        const std::string dst = JoinPath(cleanTarget, rel);
        if (o.name.back() == '/' || isDirObject(o)) {
          markers.insert(o.name);
          const std::string key = "/" + TrimSlashes(dst);
          if (Error e = MkdirAll(bg, key)) {
            logStep(SevError, prof_.opSvc, "Rename", "MkdirAll", e, start, 0, 0, {LKV("posixKey", key)});
            stepErr = e;
            return false;
          }
          // Lets copyRoutine skip the folder for files that follow: after /x/c is recorded,
          // /x/c/d.txt finds its parent already made.
          made.insert(key);
        } else if (Error e = copyRoutine(bg, o.name, dst, true, &made)) {
          logStep(SevError, prof_.opSvc, "Rename", "doCopyOrRenameObject", e, start, 0, 0,
                  {LKV("cleanTargetObj", dst)});
          stepErr = e;
          return false;
        }
      }
      for (auto it = markers.rbegin(); it != markers.rend(); ++it) {
        // A missing marker is expected here. The set is not emptied between pages, so markers from
        // earlier pages are deleted again, and the folder's own key may never have existed as an
        // object.
        if (Error e = deleteObject(bg, *it); e && !isNotExist(e)) {
          logStep(SevError, prof_.opSvc, "Rename", step("deleteObject", "Delete"), e, start, 0, 0, {LKV("dir", *it)});
          stepErr = e;
          return false;
        }
      }
      return true;
    });
    // The step's error comes first, because it is the reason the listing was stopped.
    return stepErr ? stepErr : le;
  }
  // Markers stay in the store until every object has been moved, so a failure before that leaves
  // the source's markers in place.
  std::vector<std::string> markers;
  Error stepErr;
  Error le = listAll(callerCtx, prefix, "", 0, [&](const Page& p) -> Result<bool> {
    for (const auto& o : p.objects) {
      const std::string rel = o.name.substr(prefix.size());
      const std::string dst = JoinPath(cleanTarget, rel);
      if (isDirObject(o)) {
        markers.push_back(o.name);
        if (Error e = MkdirAll(callerCtx, dst)) {
          logStep(SevError, prof_.opSvc, "Rename", "MkdirAll", e, {}, 0, 0, {LKV("newPath", dst)});
          stepErr = e;
          return false;
        }
        logStep(SevTrace, prof_.opSvc, "Rename", "createdDir", {}, {}, 0, 0, {LKV("newPath", dst)});
      } else {
        // The leading slash only gives the logs an absolute path; copyRoutine trims it off again
        // to get the key.
        const std::string from = "/" + TrimSlashes(o.name);
        // No set of made folders is passed, so copyRoutine ensures the parent folder for each
        // object.
        if (Error e = copyRoutine(callerCtx, from, dst, true)) {
          logStep(SevError, prof_.opSvc, "Rename", "doCopyOrRenameObject", e, {}, 0, 0,
                  {LKV("posixSrcPath", from), LKV("newPath", dst)});
          stepErr = e;
          return false;
        }
        logStep(SevTrace, prof_.opSvc, "Rename", "renamedFile", {}, {}, 0, 0,
                {LKV("posixSrcPath", from), LKV("newPath", dst)});
      }
    }
    return true;
  });
  // Returned without another log line, since the failing step has already logged it.
  if (stepErr) return stepErr;
  if (le) {
    logStep(SevError, prof_.opSvc, "Rename", "listObjects", le, {}, 0, 0, {LKV("prefix", prefix)});
    return le;
  }
  // A nested marker's name is its parent's name plus more, so longest first means children before
  // parents: a/b/c/ with 6 characters goes before a/b/ with 4.
  std::stable_sort(markers.begin(), markers.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& m : markers) {
    // Unlike the page-by-page mode, a marker that is already gone counts as an error here. Each
    // one was taken from the listing and is deleted once.
    if (Error e = deleteObject(callerCtx, m)) {
      logStep(SevError, prof_.opSvc, "Rename", "Delete", e, {}, 0, 0, {LKV("prefixToDelete", m)});
      return e;
    }
  }
  return {};
}

}  // namespace vorn::objectfs
