// service_handler_internal.h — the file service type, for its own files.
//
// One object serves every call of one tunnel. Its members are defined over files by concern:
//   service_handler.cpp          making it, which calls answer on the tunnel's own thread, the
//                                not-exist and session-gone tests
//   service_handler_records.cpp  the frame every call shares: before- and after-callbacks,
//                                denials, operation records, a failed single-path call's answer
//   service_handler_paths.cpp    the calls on a path (stat, make, remove, rename, link, mode,
//                                times, tree size, hash)
//   service_handler_listing.cpp  listing a folder, its filter and its record's size
//   service_handler_handles.cpp  finding a handle and re-checking its session, open, close, seek
//   service_handler_io.cpp       file data through a handle: reads with the read spare, writes,
//                                the streamed writes and reads
//   service_handler_copies.cpp   the copies the callbacks run: transfers and range copies
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "loglib/logger.h"
#include "vfsz/vfsz/vfs.h"
#include "vorn-lib/proto/vorn_service.h"
#include "vorn-lib/server/error_wrapper.h"
#include "vorn-lib/server/protocol_server_internal.h"
#include "vorn-lib/server/service_handler.h"

namespace vorn::server {

// The most bytes one read answers, and a stream's chunk when the head names none.
inline constexpr uint32_t kMaxRead = 8388608;
inline constexpr uint32_t kDefaultChunk = 1048576;
// The most bytes a read or write may move and still be answered on the tunnel's own thread.
inline constexpr size_t kAtOnceBytes = 256 << 10;

// toWire is a file's information as a listing or a stat answers it.
[[nodiscard]] proto::FileInfo toWire(const vfsz::FileInformation& fi);

// What one operation record holds; copied into its task.
struct recordArgs {
  std::string op{}, sess{}, user{}, src{}, dst{}, handle{};
  int64_t recv = 0, sent = 0;
  std::chrono::steady_clock::time_point start{};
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
  std::string take(uint32_t n, workerPool& tasks);

 private:
  std::mutex mu_;
  std::string spare_;
  bool ready_ = false;    // spare_ holds kMaxRead bytes
  bool filling_ = false;  // a task is making the next spare
};

class serviceHandler final : public proto::UnimplementedVornServiceServer {
 public:
  serviceHandler(std::shared_ptr<headLink> srv, uint64_t tunnelNo);

  // isMetadataOp: a call that works on one path or handle and moves no file data.
  static bool isMetadataOp(std::string_view method);

  bool AnswersAtOnce(std::string_view method, const proto::Message& req) const override;
  const proto::CallRunner* RunnerFor(std::string_view method, const proto::Message&) const override;

  // Paths (service_handler_paths.cpp, service_handler_listing.cpp).
  Result<proto::ReadDirResponse> ReadDir(const Context& ctx, const proto::ReadDirRequest& req) override;
  Result<proto::StatResponse> Stat(const Context& ctx, const proto::StatRequest& req) override;
  Result<proto::StatResponse> Lstat(const Context& ctx, const proto::StatRequest& req) override;
  Result<proto::MakeDirResponse> Mkdir(const Context& ctx, const proto::MakeDirRequest& req) override;
  Result<proto::MakeDirResponse> MkdirAll(const Context& ctx, const proto::MakeDirRequest& req) override;
  Result<proto::RemoveResponse> Rmdir(const Context& ctx, const proto::RemoveRequest& req) override;
  Result<proto::RemoveResponse> RemoveAll(const Context& ctx, const proto::RemoveRequest& req) override;
  Result<proto::RemoveResponse> Remove(const Context& ctx, const proto::RemoveRequest& req) override;
  Result<proto::RenameResponse> Rename(const Context& ctx, const proto::RenameRequest& req) override;
  Result<proto::SymlinkResponse> Symlink(const Context& ctx, const proto::SymlinkRequest& req) override;
  Result<proto::ChmodResponse> Chmod(const Context& ctx, const proto::ChmodRequest& req) override;
  Result<proto::ChtimesResponse> Chtimes(const Context& ctx, const proto::ChtimesRequest& req) override;
  Result<proto::TreeSizeResponse> TreeSize(const Context& ctx, const proto::TreeSizeRequest& req) override;
  Result<proto::HashFileResponse> HashFile(const Context& ctx, const proto::HashFileRequest& req) override;
  // Handles (service_handler_handles.cpp, service_handler_io.cpp).
  Result<proto::OpenFileResponse> Open(const Context& ctx, const proto::OpenRequest& req) override;
  Result<proto::OpenFileResponse> OpenFile(const Context& ctx, const proto::OpenFileRequest& req) override;
  Result<proto::CloseResponse> Close(const Context& ctx, const proto::CloseRequest& req) override;
  Result<proto::SeekResponse> Seek(const Context& ctx, const proto::SeekRequest& req) override;
  Result<proto::ReadResponse> Read(const Context&, const proto::ReadRequest& req) override;
  Result<proto::ReadResponse> ReadAt(const Context& ctx, const proto::ReadAtRequest& req) override;
  Result<proto::WriteResponse> Write(const Context&, const proto::WriteRequest& req) override;
  Result<proto::WriteResponse> WriteAt(const Context&, const proto::WriteAtRequest& req) override;
  Error WriteStream(proto::ServerReaderWriter<proto::WriteStreamResponse, proto::WriteStreamRequest>& stream) override;
  Error ReadStream(const proto::ReadStreamRequest& req,
                   proto::ServerWriter<proto::ReadStreamResponse>& stream) override;
  // Copies (service_handler_copies.cpp).
  Error TransferToVFS(const proto::TransferToVFSRequest& req,
                      proto::ServerWriter<proto::TransferToVFSProgress>& stream) override;
  Error CopyRange(const proto::CopyRangeRequest& req, proto::ServerWriter<proto::CopyRangeProgress>& stream) override;

 private:
  using SteadyClock = std::chrono::steady_clock;
  using Code = proto::Code;

  struct opSpec {
    const char* op;
    bool notExist5;  // a missing path answers 5 (else every failure is 13)
    bool after;      // the after-callback hears of a success
    bool logVfs;     // other failures are logged through logVfsFailure
    bool twoPaths;   // src and dst are old and new path
  };

  // The frame of every call (service_handler_records.cpp).
  void startRecord(recordArgs a) const;
  Error recordDenied(const std::string& op, const std::string& sess, const std::string& user, const std::string& src,
                     const std::string& dst, const std::string& handle, const Error& sentinel,
                     const Error& cause) const;
  Error denyOp(const std::string& op, const std::string& sess, const std::string& user, const std::string& src,
               const std::string& dst, const Error& cause) const;
  Error before(const char* op, const std::string& sess, const std::string& user, const std::string& src,
               const std::string& dst, const std::string& dstVfs = "") const;
  void after(const char* op, const std::string& sess, const std::string& user, const std::string& src,
             const std::string& dst, const std::string& handle, int64_t recv, int64_t sent,
             std::chrono::nanoseconds taken) const;
  void logVfsFailure(const char* fn, const Error& err) const;
  // failPath records and answers a VFS failure of a single-path call that answers 5 when missing.
  Error failPath(const char* fn, const std::string& path, const Error& err, recordArgs a) const;

  // Path calls (service_handler_paths.cpp).
  template <class Call>
  Error pathOp(const Context&, const opSpec& spec, const std::string& sess, const std::string& user,
               const std::string& src, const std::string& dst, Call&& call, const char* okTag,
               const std::function<void(loglib::LogEntry&)>& okFields = {}) const;
  Result<proto::StatResponse> stat(const Context& ctx, const proto::StatRequest& req, const char* op, bool lstat) const;

  // Handles (service_handler_handles.cpp).
  // handleSessionPasses: a call with session sess may use handle h (always, while sessions are
  // not enforced).
  bool handleSessionPasses(const fileHandle& h, const std::string& sess) const;
  Error checkHandleSession(const char* op, const std::string& id, const fileHandle& h, const std::string& sess) const;
  // prologue finds the handle and re-checks its session.
  Result<std::pair<std::shared_ptr<fileHandle>, vfsz::FilePtr>> prologue(const char* fn, const char* op,
                                                                         const std::string& id, const std::string& sess,
                                                                         bool check = true) const;
  template <class Call>
  Result<proto::OpenFileResponse> open(const Context&, const char* op, const char* fn, const std::string& sess,
                                       const std::string& user, const std::string& path, Call&& call) const;

  // File data (service_handler_io.cpp).
  Result<proto::ReadResponse> read(const std::string& id, const std::string& sess, uint32_t size,
                                   std::optional<int64_t> offset, const char* op, const char* fn) const;
  Result<proto::WriteResponse> write(const std::string& id, const std::string& sess, const std::string& data,
                                     std::optional<int64_t> offset, const char* op, const char* fn) const;

  std::shared_ptr<headLink> link_;
  uint64_t tunnel_;  // the tunnel this handler serves: its opens file their handles under it
  loglib::LoggerPtr log_;
  std::string vfsName_;
  std::shared_ptr<vfsz::VirtualFS> vfs_;
  std::shared_ptr<handleMapper> hmap_;
  std::shared_ptr<const FsOpCallbackFunc> cb_;
  FsOpBeforeCallbackFunc cbBefore_;
  FsOpAfterCallbackFunc cbAfter_;
  FsOpDirFilterCallbackFunc cbDirFilter_;
  FsOpCallbacksWaitFunc cbWaits_;
  std::shared_ptr<const ScriptCallRunner> scriptRunner_;
  bool localBackend_;  // the VFS is a local or encrypted folder
  std::shared_ptr<workerPool> tasks_;
  std::shared_ptr<readSpare> spare_ = std::make_shared<readSpare>();
};

}  // namespace vorn::server
