/*
 * Builds the static tables that describe the three services and hands two of them, with their
 * implementations, to a registrar. Each table entry pairs a method name with an adapter
 * instantiated for one member function, through which a registrar can dispatch with only a void
 * pointer to the implementation. The context functions at the end go the other way: from inside a
 * handler they find the call's transport stream in the context and forward to it.
 */
#include "vorn-lib/proto/vorn_service.h"

#include <google/protobuf/message.h>

namespace vorn::proto {

namespace detail {
Error Unimplemented(std::string_view method) {
  return StatusError(Code::Unimplemented, "method " + std::string(method) + " not implemented");
}
}  // namespace detail

namespace {
using V = VornServiceServer;
using S = SessionServiceServer;

// One name gives both the wire name and the member function, so the two cannot drift apart. The
// trailing comma lets the list macros expand straight into an initializer list.
#define VORN_UNARY_ENTRY(Name, Req, Resp) MethodDesc{#Name, &detail::UnaryCall<V, Req, Resp, &V::Name>},
#define VORN_SESSION_ENTRY(Name, Req, Resp) MethodDesc{#Name, &detail::UnaryCall<S, Req, Resp, &S::Name>},

// The cast is valid because registration turns the pointer into void* from exactly this interface
// type.
bool vornAnswersAtOnce(void* impl, std::string_view method, const Message& req) {
  return static_cast<const V*>(impl)->AnswersAtOnce(method, req);
}
const CallRunner* vornRunnerFor(void* impl, std::string_view method, const Message& req) {
  return static_cast<const V*>(impl)->RunnerFor(method, req);
}
}  // namespace

const ServiceDesc& VornServiceDesc() {
  // Built once, on first use, and kept for the life of the program, so registrars may hold the
  // reference. The two flags of a StreamDesc are server_streams, then client_streams; only
  // WriteStream sets both.
  static const ServiceDesc desc{
      kVornServiceName,
      "VornServiceServer",
      {VORN_SERVICE_UNARY_1_20(VORN_UNARY_ENTRY) VORN_UNARY_ENTRY(TreeSize, TreeSizeRequest, TreeSizeResponse)
           VORN_UNARY_ENTRY(HashFile, HashFileRequest, HashFileResponse)},
      {
          StreamDesc{"WriteStream",
                     &detail::BidiStreamCall<V, WriteStreamRequest, WriteStreamResponse, &V::WriteStream>, true, true},
          StreamDesc{"ReadStream", &detail::ServerStreamCall<V, ReadStreamRequest, ReadStreamResponse, &V::ReadStream>,
                     true, false},
          StreamDesc{"TransferToVFS",
                     &detail::ServerStreamCall<V, TransferToVFSRequest, TransferToVFSProgress, &V::TransferToVFS>, true,
                     false},
          StreamDesc{"CopyRange", &detail::ServerStreamCall<V, CopyRangeRequest, CopyRangeProgress, &V::CopyRange>,
                     true, false},
      },
      kSchemaFile,
      &vornAnswersAtOnce,
      &vornRunnerFor};
  return desc;
}

const ServiceDesc& SessionServiceDesc() {
  // The two trailing hooks stay null, so every session call counts as one that may block.
  static const ServiceDesc desc{
      kSessionServiceName, "SessionServiceServer", {VORN_SESSION_SERVICE_UNARY(VORN_SESSION_ENTRY)}, {}, kSchemaFile};
  return desc;
}

const ServiceDesc& LinkServiceDesc() {
  // Handlers are null here: the table gives names and stream directions but has no adapters to
  // dispatch through.
  static const ServiceDesc desc{
      kLinkServiceName,
      "LinkServiceServer",
      {MethodDesc{"Link", nullptr}, MethodDesc{"SubmitTransfer", nullptr}, MethodDesc{"CancelTransfer", nullptr},
       MethodDesc{"ProbeAdmission", nullptr}, MethodDesc{"ReportVFSHealth", nullptr}},
      {StreamDesc{"WatchTransfer", nullptr, true, false}},
      kSchemaFile};
  return desc;
}

void RegisterVornServiceServer(ServiceRegistrar& registrar, std::shared_ptr<VornServiceServer> impl) {
  // The parameter has already converted the implementation to the interface type, so the void
  // pointer holds the address the adapters cast back to.
  registrar.RegisterService(VornServiceDesc(), std::shared_ptr<void>(std::move(impl)));
}

void RegisterSessionServiceServer(ServiceRegistrar& registrar, std::shared_ptr<SessionServiceServer> impl) {
  registrar.RegisterService(SessionServiceDesc(), std::shared_ptr<void>(std::move(impl)));
}

Error SetHeader(const vorn::Context& ctx, const Metadata& md) {
  auto* ts = ctx.Value(kServerTransportStreamKey);
  // Covers both a context without the key and one that carries a null stream.
  if (!ts || !*ts) return Error::New("failed to fetch the stream from the context");
  return (*ts)->SetHeader(md);
}

Error SendHeader(const vorn::Context& ctx, const Metadata& md) {
  auto* ts = ctx.Value(kServerTransportStreamKey);
  if (!ts || !*ts) return Error::New("failed to fetch the stream from the context");
  return (*ts)->SendHeader(md);
}

Error SetTrailer(const vorn::Context& ctx, const Metadata& md) {
  auto* ts = ctx.Value(kServerTransportStreamKey);
  if (!ts || !*ts) return Error::New("failed to fetch the stream from the context");
  return (*ts)->SetTrailer(md);
}

bool AfterAnswer(const vorn::Context& ctx, std::function<void()> fn) {
  auto* ts = ctx.Value(kServerTransportStreamKey);
  // On false fn is not kept and will never run, so the caller must do the work another way.
  if (!ts || !*ts) return false;
  return (*ts)->AfterAnswer(std::move(fn));
}

std::string MethodFromContext(const vorn::Context& ctx) {
  auto* ts = ctx.Value(kServerTransportStreamKey);
  if (!ts || !*ts) return {};
  return (*ts)->Method();
}

}  // namespace vorn::proto
