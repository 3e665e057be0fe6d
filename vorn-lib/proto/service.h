// service.h — how a served RPC service is described, registered and reached.
//
// A ServiceDesc names a service by its full name ("com.quorvelle.vorn.VornService") and lists its
// unary methods and its streams, each with the adapter that decodes the request, calls the
// implementation and hands back the answer. A ServiceRegistrar (the reverse tunnel server of a
// link connection) keeps descriptions with their implementations and dispatches calls to them.
// This header carries no RPC-runtime types: only protocol-buffers messages cross it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace google::protobuf {
class Message;
}

namespace vorn::proto {

using Message = google::protobuf::Message;

// DecodeFunc fills the message it is given with the call's request.
using DecodeFunc = std::function<Error(Message&)>;

// ServerStream is the server side of one call as a stream adapter sees it.
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  // The call's context: incoming metadata, deadline, cancellation.
  [[nodiscard]] virtual const vorn::Context& Ctx() const = 0;
  // SetHeader adds response headers to send with the first message (or at the end).
  virtual Error SetHeader(const Metadata& md) = 0;
  // SendHeader adds md and sends the response headers now.
  virtual Error SendHeader(const Metadata& md) = 0;
  // SetTrailer adds response trailers, sent when the call ends.
  virtual void SetTrailer(const Metadata& md) = 0;
  // SendMsg sends one response message.
  virtual Error SendMsg(const Message& msg) = 0;
  // RecvMsg fills msg with the next request message; ErrEOF once the peer has half-closed.
  virtual Error RecvMsg(Message& msg) = 0;
};

// ServerTransportStream is the call's transport as reachable from its context (unary handlers
// have no stream object, so they set headers and trailers through the context).
class ServerTransportStream {
 public:
  virtual ~ServerTransportStream() = default;
  [[nodiscard]] virtual std::string Method() const = 0;
  virtual Error SetHeader(const Metadata& md) = 0;
  virtual Error SendHeader(const Metadata& md) = 0;
  virtual Error SetTrailer(const Metadata& md) = 0;
  // AfterAnswer keeps fn to run once, when the call's closing frames have been handed to the
  // connection (or the call is gone without them). False: this transport cannot tell, fn is dropped.
  virtual bool AfterAnswer(std::function<void()> fn) {
    (void)fn;
    return false;
  }
};

// The context key under which a call's context carries its transport stream.
inline const ContextKey<ServerTransportStream*> kServerTransportStreamKey{"server-transport-stream"};

// Context-level header and trailer operations; they fail when ctx belongs to no served call.
Error SetHeader(const vorn::Context& ctx, const Metadata& md);
Error SendHeader(const vorn::Context& ctx, const Metadata& md);
Error SetTrailer(const vorn::Context& ctx, const Metadata& md);
// AfterAnswer registers fn with the call of ctx (see ServerTransportStream::AfterAnswer); false
// when ctx belongs to no served call or its transport cannot tell.
bool AfterAnswer(const vorn::Context& ctx, std::function<void()> fn);
// MethodFromContext gives the call's method ("com.quorvelle.vorn.VornService/ReadDir"), or empty.
std::string MethodFromContext(const vorn::Context& ctx);

// Adapters. impl is the implementation handed to RegisterService; the adapter knows its type.
using UnaryAdapter = Result<std::unique_ptr<Message>> (*)(void* impl, const vorn::Context& ctx,
                                                          const DecodeFunc& decode);
using StreamAdapter = Error (*)(void* impl, ServerStream& stream);

// AtOnceFunc tells whether a unary call of the service answers at once, without blocking (no
// remote back end, no script, no large transfer), given its method name and decoded request. A
// transport may then answer it on the thread that read it instead of handing it to a worker.
using AtOnceFunc = bool (*)(void* impl, std::string_view method, const Message& req);

// CallRunner takes the work of one call to run on a thread of its choosing and returns at once,
// true; false when it cannot take it now, the work left untouched for the transport's workers.
using CallRunner = std::function<bool(std::function<void()>&)>;
// CallRunnerFunc names the runner of a unary call that does not answer at once, given its method
// name and decoded request: the transport hands the call to it instead of to a worker of its own.
// None (a null runner): the transport's own workers. The runner is owned by impl.
using CallRunnerFunc = const CallRunner* (*)(void* impl, std::string_view method, const Message& req);

struct MethodDesc {
  std::string_view method_name;
  UnaryAdapter handler;
};

struct StreamDesc {
  std::string_view stream_name;
  StreamAdapter handler;
  bool server_streams;
  bool client_streams;
};

// ServiceDesc is the immutable description of one service, shared by every registration.
struct ServiceDesc {
  std::string_view service_name;  // full name
  std::string_view handler_type;  // the server interface an implementation satisfies
  std::vector<MethodDesc> methods;
  std::vector<StreamDesc> streams;
  std::string_view metadata;             // the schema file
  AtOnceFunc answers_at_once = nullptr;  // none: every call may block
  CallRunnerFunc call_runner = nullptr;  // none: calls that do not answer at once go to the transport's workers
};

// ServiceRegistrar keeps a service description with its implementation.
class ServiceRegistrar {
 public:
  virtual ~ServiceRegistrar() = default;
  virtual void RegisterService(const ServiceDesc& desc, std::shared_ptr<void> impl) = 0;
};

// Typed views of a ServerStream for the implementations of streaming methods.
template <class Resp>
class ServerWriter {
 public:
  explicit ServerWriter(ServerStream& s) : s_(s) {}
  Error Send(const Resp& m) { return s_.SendMsg(m); }
  [[nodiscard]] const vorn::Context& Ctx() const { return s_.Ctx(); }
  ServerStream& Stream() { return s_; }

 private:
  ServerStream& s_;
};

template <class Resp, class Req>
class ServerReaderWriter {
 public:
  explicit ServerReaderWriter(ServerStream& s) : s_(s) {}
  Error Send(const Resp& m) { return s_.SendMsg(m); }
  // Recv fills out with the next request; ErrEOF once the peer has half-closed.
  Error Recv(Req& out) { return s_.RecvMsg(out); }
  [[nodiscard]] const vorn::Context& Ctx() const { return s_.Ctx(); }
  ServerStream& Stream() { return s_; }

 private:
  ServerStream& s_;
};

namespace detail {
// Adapter bodies shared by the generated-style bindings.
template <class Impl, class Req, class Resp, Result<Resp> (Impl::*Fn)(const vorn::Context&, const Req&)>
Result<std::unique_ptr<Message>> UnaryCall(void* impl, const vorn::Context& ctx, const DecodeFunc& decode) {
  Req req;
  if (Error err = decode(req)) return Unexpected(err);
  Result<Resp> r = (static_cast<Impl*>(impl)->*Fn)(ctx, req);
  if (!r) return Unexpected(r.error());
  return std::unique_ptr<Message>(std::make_unique<Resp>(std::move(*r)));
}

template <class Impl, class Req, class Resp, Error (Impl::*Fn)(const Req&, ServerWriter<Resp>&)>
Error ServerStreamCall(void* impl, ServerStream& stream) {
  Req req;
  if (Error err = stream.RecvMsg(req)) return err;
  ServerWriter<Resp> w(stream);
  return (static_cast<Impl*>(impl)->*Fn)(req, w);
}

template <class Impl, class Req, class Resp, Error (Impl::*Fn)(ServerReaderWriter<Resp, Req>&)>
Error BidiStreamCall(void* impl, ServerStream& stream) {
  ServerReaderWriter<Resp, Req> rw(stream);
  return (static_cast<Impl*>(impl)->*Fn)(rw);
}

// Unimplemented answers status 12 "method <name> not implemented".
Error Unimplemented(std::string_view method);
}  // namespace detail

}  // namespace vorn::proto
