// The service bindings: descriptions, adapters, the unimplemented bases and registration.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "vorn-lib/proto/vorn_service.h"

namespace {

using namespace vorn;
using namespace vorn::proto;

// Keeps each registration under its service name, so registering the same name again replaces the
// earlier entry. The description is held by pointer and must outlive the registry, while the
// shared pointer keeps the implementation alive for the raw pointers that tests take from it.
struct Registry : ServiceRegistrar {
  std::map<std::string, std::pair<const ServiceDesc*, std::shared_ptr<void>>> services;
  void RegisterService(const ServiceDesc& desc, std::shared_ptr<void> impl) override {
    services[std::string(desc.service_name)] = {&desc, std::move(impl)};
  }
};

// A server stream fed from a list of encoded requests.
struct FakeStream : ServerStream {
  vorn::Context ctx;
  std::vector<std::string> in;
  std::vector<std::string> out;
  size_t next = 0;
  const vorn::Context& Ctx() const override { return ctx; }
  Error SetHeader(const Metadata&) override { return {}; }
  Error SendHeader(const Metadata&) override { return {}; }
  void SetTrailer(const Metadata&) override {}
  Error SendMsg(const Message& m) override {
    out.push_back(m.SerializeAsString());
    return {};
  }
  Error RecvMsg(Message& m) override {
    // Running out of queued requests stands for the client's half-close, so a stream with nothing
    // in it gives ErrEOF on the first read.
    if (next >= in.size()) return ErrEOF;
    // The index moves on before the parse result is known: a request that fails to parse is used
    // up, and the next read takes the one after it.
    if (!m.ParseFromString(in[next++])) return Error::New("cannot parse request");
    return {};
  }
};

// Overrides three methods and leaves the others to the unimplemented base. The counter goes up on
// entry to each override, which lets a test prove that an adapter stopped before reaching the
// implementation.
struct PartialVorn : UnimplementedVornServiceServer {
  int calls = 0;
  Result<StatResponse> Stat(const vorn::Context&, const StatRequest& req) override {
    ++calls;
    StatResponse r;
    r.mutable_info()->set_name(req.path());
    return r;
  }
  Error ReadStream(const ReadStreamRequest& req, ServerWriter<ReadStreamResponse>& w) override {
    ++calls;
    ReadStreamResponse r;
    r.set_data(req.file_handle());
    return w.Send(r);
  }
  Error WriteStream(ServerReaderWriter<WriteStreamResponse, WriteStreamRequest>& rw) override {
    ++calls;
    WriteStreamRequest req;
    Error err = rw.Recv(req);
    WriteStreamResponse r;
    // Reports through the response whether the first read met the end of the stream, since the
    // caller sees only what was sent.
    r.set_ready(Is(err, ErrEOF));
    return rw.Send(r);
  }
};

// The order is checked because callers pick handlers by position: the tests below use methods[3]
// for Stat and streams[1] for ReadStream, so a reordered table would run a different method.
TEST(Bindings, DescriptionsListMethodsInSchemaOrder) {
  const auto& d = VornServiceDesc();
  EXPECT_EQ(d.service_name, "com.quorvelle.vorn.VornService");
  EXPECT_EQ(d.metadata, "vorn.proto");
  ASSERT_EQ(d.methods.size(), 22u);
  EXPECT_EQ(d.methods[0].method_name, "ReadDir");
  EXPECT_EQ(d.methods[19].method_name, "Close");
  EXPECT_EQ(d.methods[20].method_name, "TreeSize");
  EXPECT_EQ(d.methods[21].method_name, "HashFile");
  ASSERT_EQ(d.streams.size(), 4u);
  const char* names[] = {"WriteStream", "ReadStream", "TransferToVFS", "CopyRange"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(d.streams[i].stream_name, names[i]);
    EXPECT_TRUE(d.streams[i].server_streams);
    // Only WriteStream, at index 0, also streams from the client; the other three take a single
    // request.
    EXPECT_EQ(d.streams[i].client_streams, i == 0);
  }
  const auto& s = SessionServiceDesc();
  EXPECT_EQ(s.service_name, "com.quorvelle.vorn.SessionService");
  ASSERT_EQ(s.methods.size(), 10u);
  EXPECT_EQ(s.methods[4].method_name, "RenewSessions");
  EXPECT_TRUE(s.streams.empty());
  EXPECT_EQ(LinkServiceDesc().streams.at(0).stream_name, "WatchTransfer");
}

TEST(Bindings, UnimplementedBasesAnswerStatus12NamingTheMethod) {
  Registry reg;
  auto impl = std::make_shared<PartialVorn>();
  RegisterVornServiceServer(reg, impl);
  RegisterSessionServiceServer(reg, std::make_shared<UnimplementedSessionServiceServer>());
  ASSERT_EQ(reg.services.size(), 2u);
  void* vimpl = reg.services["com.quorvelle.vorn.VornService"].second.get();
  void* simpl = reg.services["com.quorvelle.vorn.SessionService"].second.get();

  // Reports success and leaves the request as it is, so the error checked below comes from the
  // base method and not from decoding.
  auto decodeNothing = [](Message&) { return Error{}; };
  auto r = VornServiceDesc().methods[0].handler(vimpl, vorn::Context(), decodeNothing);
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), Code::Unimplemented);
  EXPECT_EQ(r.error().Message(), "method ReadDir not implemented");

  auto s = SessionServiceDesc().methods[9].handler(simpl, vorn::Context(), decodeNothing);
  ASSERT_FALSE(s);
  EXPECT_EQ(StatusOf(s.error()).message, "method ListPrincipalGrants not implemented");

  // A stream left to the base ends at once and sends nothing.
  FakeStream st;
  TransferToVFSRequest tr;
  // One request is queued so that a read finds a message instead of ErrEOF, and the call can get
  // as far as the base method.
  st.in.push_back(tr.SerializeAsString());
  Error err = VornServiceDesc().streams[2].handler(vimpl, st);
  EXPECT_EQ(CodeOf(err), Code::Unimplemented);
  EXPECT_EQ(err.Message(), "method TransferToVFS not implemented");
  EXPECT_TRUE(st.out.empty());
}

TEST(Bindings, AdaptersDecodeBeforeCallingTheImplementation) {
  auto impl = std::make_shared<PartialVorn>();
  const auto& d = VornServiceDesc();

  // Unary: the decode function fills the request; its failure keeps the implementation uncalled.
  StatRequest req;
  req.set_path("/a/b");
  std::string wire = req.SerializeAsString();
  auto ok = d.methods[3].handler(impl.get(), vorn::Context(),
                                 [&](Message& m) { return m.ParseFromString(wire) ? Error{} : Error::New("bad"); });
  ASSERT_TRUE(ok);
  // The first star unwraps the result and the second the message it holds. The path "/a/b" went
  // through the encoded request into Stat, which returned it as the name.
  EXPECT_EQ(static_cast<StatResponse&>(**ok).info().name(), "/a/b");
  auto bad = d.methods[3].handler(impl.get(), vorn::Context(), [](Message&) { return Error::New("does not decode"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "does not decode");
  // Still 1, from the successful call: the failed decode returned its own error without entering
  // Stat.
  EXPECT_EQ(impl->calls, 1);

  // Server stream: a request that does not decode ends the call before the implementation.
  FakeStream broken;
  broken.in.push_back("\xff\xff\xff");
  // An Error converts to true when it holds a failure, so EXPECT_TRUE here expects the call to
  // fail and EXPECT_FALSE below expects success.
  EXPECT_TRUE(d.streams[1].handler(impl.get(), broken));
  EXPECT_EQ(impl->calls, 1);

  FakeStream good;
  ReadStreamRequest rs;
  rs.set_file_handle("h1");
  good.in.push_back(rs.SerializeAsString());
  EXPECT_FALSE(d.streams[1].handler(impl.get(), good));
  ASSERT_EQ(good.out.size(), 1u);
  ReadStreamResponse got;
  ASSERT_TRUE(got.ParseFromString(good.out[0]));
  EXPECT_EQ(got.data(), "h1");

  // Bidirectional: the implementation runs before any request; an immediate half-close is EOF.
  FakeStream empty;
  // With no request queued, the read inside WriteStream gives ErrEOF at once, and the one response
  // carries ready as true.
  EXPECT_FALSE(d.streams[0].handler(impl.get(), empty));
  WriteStreamResponse ws;
  ASSERT_TRUE(ws.ParseFromString(empty.out.at(0)));
  EXPECT_TRUE(ws.ready());
}

// An error without a status counts as Unknown, wrapping with %w keeps the inner code while the
// message takes the whole text, and a status error made with OK is no error at all.
TEST(Bindings, StatusRule) {
  EXPECT_EQ(CodeOf(Error{}), Code::OK);
  EXPECT_EQ(StatusOf(Error::New("boom")).code, Code::Unknown);
  Error st = StatusError(Code::NotFound, "no such file");
  Status wrapped = StatusOf(Errorf("open: %w", st));
  EXPECT_EQ(wrapped.code, Code::NotFound);
  EXPECT_EQ(wrapped.message, "open: no such file");
  EXPECT_FALSE(StatusError(Code::OK, "fine"));
  EXPECT_EQ(CodeName(Code::ResourceExhausted), "RESOURCE_EXHAUSTED");
}

}  // namespace
