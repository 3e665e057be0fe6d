// vorn_service.h — the bindings of the file service (VornService) and the session service
// (SessionService) that the node serves through the reverse tunnel.
//
// An implementation derives from UnimplementedVornServiceServer (the only way to get a
// VornServiceServer), overrides the methods it serves and is registered with
// RegisterVornServiceServer. A method left to the base answers status 12
// "method <Name> not implemented". SessionService is bound the same way.
#pragma once

#include <memory>

#include "vorn-lib/proto/service.h"
#include "vorn-lib/proto/status.h"
#include "vorn-lib/proto/vorn.pb.h"

namespace vorn::proto {

using namespace ::com::quorvelle::vorn;  // the schema's message types

// Methods of VornService in schema order: X(name, request, response).
#define VORN_SERVICE_UNARY_1_20(X)               \
  X(ReadDir, ReadDirRequest, ReadDirResponse)    \
  X(Mkdir, MakeDirRequest, MakeDirResponse)      \
  X(MkdirAll, MakeDirRequest, MakeDirResponse)   \
  X(Stat, StatRequest, StatResponse)             \
  X(Lstat, StatRequest, StatResponse)            \
  X(Rmdir, RemoveRequest, RemoveResponse)        \
  X(RemoveAll, RemoveRequest, RemoveResponse)    \
  X(Remove, RemoveRequest, RemoveResponse)       \
  X(Rename, RenameRequest, RenameResponse)       \
  X(Chmod, ChmodRequest, ChmodResponse)          \
  X(Chtimes, ChtimesRequest, ChtimesResponse)    \
  X(Open, OpenRequest, OpenFileResponse)         \
  X(OpenFile, OpenFileRequest, OpenFileResponse) \
  X(Symlink, SymlinkRequest, SymlinkResponse)    \
  X(Seek, SeekRequest, SeekResponse)             \
  X(Read, ReadRequest, ReadResponse)             \
  X(ReadAt, ReadAtRequest, ReadResponse)         \
  X(Write, WriteRequest, WriteResponse)          \
  X(WriteAt, WriteAtRequest, WriteResponse)      \
  X(Close, CloseRequest, CloseResponse)

class UnimplementedVornServiceServer;

// VornServiceServer is the server interface of the file service.
class VornServiceServer {
 public:
  virtual ~VornServiceServer() = default;
#define VORN_DECLARE_UNARY(Name, Req, Resp) virtual Result<Resp> Name(const vorn::Context& ctx, const Req& req) = 0;
  VORN_SERVICE_UNARY_1_20(VORN_DECLARE_UNARY)
  // WriteStream: the head sends a header and chunks, the node answers ready and the total.
  virtual Error WriteStream(ServerReaderWriter<WriteStreamResponse, WriteStreamRequest>& stream) = 0;
  virtual Error ReadStream(const ReadStreamRequest& req, ServerWriter<ReadStreamResponse>& stream) = 0;
  VORN_DECLARE_UNARY(TreeSize, TreeSizeRequest, TreeSizeResponse)
  virtual Error TransferToVFS(const TransferToVFSRequest& req, ServerWriter<TransferToVFSProgress>& stream) = 0;
  VORN_DECLARE_UNARY(HashFile, HashFileRequest, HashFileResponse)
  virtual Error CopyRange(const CopyRangeRequest& req, ServerWriter<CopyRangeProgress>& stream) = 0;
  // AnswersAtOnce tells whether the unary call method ("Stat") with request req answers without
  // blocking (see AtOnceFunc); by default every call may block.
  virtual bool AnswersAtOnce(std::string_view method, const Message& req) const {
    (void)method;
    (void)req;
    return false;
  }
  // RunnerFor names the runner of a call that does not answer at once (see CallRunnerFunc); by
  // default none, and the transport's workers run it.
  virtual const CallRunner* RunnerFor(std::string_view method, const Message& req) const {
    (void)method;
    (void)req;
    return nullptr;
  }

 private:
  // Only the unimplemented base derives from the interface, so every implementation has it.
  VornServiceServer() = default;
  friend class UnimplementedVornServiceServer;
};

// UnimplementedVornServiceServer answers every method with status 12.
class UnimplementedVornServiceServer : public VornServiceServer {
 public:
#define VORN_DEFINE_UNARY_BASE(Name, Req, Resp)                                  \
  Result<Resp> Name(const vorn::Context& /*ctx*/, const Req& /*req*/) override { \
    return Unexpected(detail::Unimplemented(#Name));                             \
  }
  VORN_SERVICE_UNARY_1_20(VORN_DEFINE_UNARY_BASE)
  VORN_DEFINE_UNARY_BASE(TreeSize, TreeSizeRequest, TreeSizeResponse)
  VORN_DEFINE_UNARY_BASE(HashFile, HashFileRequest, HashFileResponse)
  Error WriteStream(ServerReaderWriter<WriteStreamResponse, WriteStreamRequest>& /*stream*/) override {
    return detail::Unimplemented("WriteStream");
  }
  Error ReadStream(const ReadStreamRequest& /*req*/, ServerWriter<ReadStreamResponse>& /*stream*/) override {
    return detail::Unimplemented("ReadStream");
  }
  Error TransferToVFS(const TransferToVFSRequest& /*req*/, ServerWriter<TransferToVFSProgress>& /*stream*/) override {
    return detail::Unimplemented("TransferToVFS");
  }
  Error CopyRange(const CopyRangeRequest& /*req*/, ServerWriter<CopyRangeProgress>& /*stream*/) override {
    return detail::Unimplemented("CopyRange");
  }
};

// The description of VornService: 22 unary methods (1 to 20, 23, 25) and four streams.
[[nodiscard]] const ServiceDesc& VornServiceDesc();

// RegisterVornServiceServer hands the registrar the description of VornService and impl.
void RegisterVornServiceServer(ServiceRegistrar& registrar, std::shared_ptr<VornServiceServer> impl);

// Methods of SessionService in schema order: X(name, request, response).
#define VORN_SESSION_SERVICE_UNARY(X)                                       \
  X(EstablishSession, EstablishSessionRequest, EstablishSessionResponse)    \
  X(RevokeSession, RevokeSessionRequest, RevokeSessionResponse)             \
  X(PushRoster, PushRosterRequest, PushRosterResponse)                      \
  X(ProbePermissions, ProbePermissionsRequest, ProbePermissionsResponse)    \
  X(RenewSessions, RenewSessionsRequest, RenewSessionsResponse)             \
  X(OpenParallelLink, OpenParallelLinkRequest, OpenParallelLinkResponse)    \
  X(OfferUpdate, OfferUpdateRequest, OfferUpdateResponse)                   \
  X(OfferRehome, OfferRehomeRequest, OfferRehomeResponse)                   \
  X(CollectLogAnchors, CollectLogAnchorsRequest, CollectLogAnchorsResponse) \
  X(ListPrincipalGrants, ListPrincipalGrantsRequest, ListPrincipalGrantsResponse)

class UnimplementedSessionServiceServer;

// SessionServiceServer is the server interface of the session service.
class SessionServiceServer {
 public:
  virtual ~SessionServiceServer() = default;
  VORN_SESSION_SERVICE_UNARY(VORN_DECLARE_UNARY)

 private:
  SessionServiceServer() = default;
  friend class UnimplementedSessionServiceServer;
};

// UnimplementedSessionServiceServer answers every method with status 12.
class UnimplementedSessionServiceServer : public SessionServiceServer {
 public:
  VORN_SESSION_SERVICE_UNARY(VORN_DEFINE_UNARY_BASE)
};

#undef VORN_DECLARE_UNARY
#undef VORN_DEFINE_UNARY_BASE

// The description of SessionService: ten unary methods, no streams.
[[nodiscard]] const ServiceDesc& SessionServiceDesc();

// RegisterSessionServiceServer hands the registrar the description of SessionService and impl.
void RegisterSessionServiceServer(ServiceRegistrar& registrar, std::shared_ptr<SessionServiceServer> impl);

// The description of LinkService as the head serves it: names and stream kinds only (the node
// never serves it, so its entries carry no adapters).
[[nodiscard]] const ServiceDesc& LinkServiceDesc();

// Full names on the wire.
inline constexpr std::string_view kVornServiceName = "com.quorvelle.vorn.VornService";
inline constexpr std::string_view kSessionServiceName = "com.quorvelle.vorn.SessionService";
inline constexpr std::string_view kLinkServiceName = "com.quorvelle.vorn.LinkService";
inline constexpr std::string_view kSchemaFile = "vorn.proto";

}  // namespace vorn::proto
