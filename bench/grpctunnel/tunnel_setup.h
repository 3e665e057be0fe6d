// tunnel_setup.h — the transports the stream benchmarks compare, both on loopback with the fake
// head's fixed HTTP/2 window on both ends (no window probing): a fake head with one reverse tunnel
// served by this process, and a plain gRPC server with its client stub.
#pragma once

#include <grpcpp/grpcpp.h>

#include <future>
#include <memory>
#include <string>

#include "bench/grpctunnel/delay_relay.h"
#include "tests/fakehead/certs.h"
#include "tests/fakehead/fake_head.h"
#include "vorn-lib/internal/grpctunnel/reverse_tunnel_server.h"
#include "vorn-lib/proto/vorn.grpc.pb.h"
#include "vorn-lib/proto/vorn_service.h"
#include "vorn-lib/server/transport.h"

namespace vorn::bench {

namespace vpb = ::com::quorvelle::vorn;

inline constexpr int kMessages = 1024;  // of 1 MiB: 1 GiB
inline constexpr size_t kMessageSize = 1 << 20;

// The channel arguments of both transports; messages up to 16 MiB (8 MiB reads and their framing).
inline grpc::ChannelArguments TransportArgs() {
  grpc::ChannelArguments a;
  a.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  a.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, fakehead::kHttp2Window);
  a.SetMaxReceiveMessageSize(16 << 20);
  return a;
}

// Served through a tunnel: ReadStream sends kMessages of kMessageSize from memory; WriteStream
// answers "ready" to the header and the total of the data messages at the end, storing nothing;
// Stat echoes the path.
struct PayloadVorn : proto::UnimplementedVornServiceServer {
  std::string payload = std::string(kMessageSize, 'p');
  Result<vpb::StatResponse> Stat(const Context&, const vpb::StatRequest& req) override {
    vpb::StatResponse r;
    r.mutable_info()->set_name(req.path());
    return r;
  }
  Error ReadStream(const vpb::ReadStreamRequest&, proto::ServerWriter<vpb::ReadStreamResponse>& w) override {
    vpb::ReadStreamResponse r;
    r.set_data(payload);
    for (int i = 0; i < kMessages; ++i)
      if (Error err = w.Send(r)) return err;
    return {};
  }
  Error WriteStream(proto::ServerReaderWriter<vpb::WriteStreamResponse, vpb::WriteStreamRequest>& rw) override {
    vpb::WriteStreamRequest m;
    if (Error err = rw.Recv(m)) return err;
    vpb::WriteStreamResponse ans;
    ans.set_ready(true);
    if (Error err = rw.Send(ans)) return err;
    int64_t total = 0;
    for (;;) {
      Error err = rw.Recv(m);
      if (Is(err, proto::ErrEOF)) break;
      if (err) return err;
      total += static_cast<int64_t>(m.data().size());
    }
    ans.set_ready(false);
    ans.set_bytes_written(total);
    return rw.Send(ans);
  }
  // Every unary call is answered from memory.
  bool AnswersAtOnce(std::string_view, const proto::Message&) const override { return true; }
};

// How a transport runs: with TLS (the head's or the server's test certificate, checked against the
// test CA), and through a relay that holds every chunk `delay` each way (0: straight). linkTLS: the
// tunnel's connection is the link's own (its dial and its TLS 1.3, as a link to an automatic-TLS
// head makes it) instead of a gRPC channel with gRPC's TLS.
struct Transport {
  bool tls = false;
  bool linkTLS = false;
  std::chrono::microseconds delay{0};
};

// The test certificates, made once per process.
inline const fakehead::TestCerts& Certs() {
  static const fakehead::TestCerts c = fakehead::MakeTestCerts().value();
  return c;
}

inline int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// A client channel to addr with the transport's credentials.
inline std::shared_ptr<grpc::Channel> ClientChannel(const std::string& addr, const Transport& tr) {
  grpc::ChannelArguments a = TransportArgs();
  if (!tr.tls) return grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), a);
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = Certs().caPEM;
  a.SetSslTargetNameOverride("localhost");
  return grpc::CreateCustomChannel(addr, grpc::SslCredentials(o), a);
}

inline fakehead::Options HeadOptions(const Transport& tr) {
  fakehead::Options o;
  if (tr.tls || tr.linkTLS) {
    o.tls_cert_pem = Certs().head.cert;
    o.tls_key_pem = Certs().head.key;
  }
  return o;
}

// A fake head and a reverse tunnel into it that serves svc from this process.
struct TunnelSetup {
  std::unique_ptr<fakehead::FakeHead> head;
  std::unique_ptr<DelayRelay> relay;
  std::shared_ptr<server::linkConn> conn;  // the link's own connection (linkTLS)
  std::unique_ptr<grpctunnel::ReverseTunnelServer> server;
  std::future<grpctunnel::ReverseTunnelServer::ServeResult> served;
  std::shared_ptr<fakehead::Tunnel> tunnel;
  explicit TunnelSetup(std::shared_ptr<proto::VornServiceServer> svc, Transport tr = {}) {
    head = fakehead::FakeHead::Start(HeadOptions(tr)).value();
    std::string addr = head->Address();
    if (tr.delay.count() > 0) {
      relay = std::make_unique<DelayRelay>(PortOf(addr), tr.delay);
      addr = relay->address();
    }
    std::shared_ptr<grpc::Channel> ch;
    if (tr.linkTLS) {
      server::DialSettings ds;
      ds.addr = addr;
      ds.tls = server::NewClientTLSContext();
      conn = server::DialLink(Background(), ds).value();
      ch = conn->Channel();
    } else {
      ch = ClientChannel(addr, tr);
    }
    server = std::make_unique<grpctunnel::ReverseTunnelServer>(ch);
    proto::RegisterVornServiceServer(*server, std::move(svc));
    served = std::async(std::launch::async, [this] { return server->Serve(Background()); });
    tunnel = head->WaitTunnel().value();
  }
  ~TunnelSetup() {
    tunnel->End();
    served.wait();
  }
};

// A plain gRPC server on 127.0.0.1 serving svc, and a stub of it.
struct PlainSetup {
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<DelayRelay> relay;
  std::unique_ptr<vpb::VornService::Stub> stub;
  explicit PlainSetup(grpc::Service& svc, Transport tr = {}) {
    int port = 0;
    grpc::ServerBuilder b;
    b.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    b.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, fakehead::kHttp2Window);
    b.SetMaxReceiveMessageSize(16 << 20);
    std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
    if (tr.tls) {
      grpc::SslServerCredentialsOptions so(GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_BUT_DONT_VERIFY);
      so.pem_key_cert_pairs.push_back({Certs().head.key, Certs().head.cert});
      creds = grpc::SslServerCredentials(so);
    }
    b.AddListeningPort("127.0.0.1:0", creds, &port);
    b.RegisterService(&svc);
    server = b.BuildAndStart();
    std::string addr = "127.0.0.1:" + std::to_string(port);
    if (tr.delay.count() > 0) {
      relay = std::make_unique<DelayRelay>(port, tr.delay);
      addr = relay->address();
    }
    stub = vpb::VornService::NewStub(ClientChannel(addr, tr));
  }
  ~PlainSetup() { server->Shutdown(); }
};

// DrainStream reads a tunnelled stream's answers to its end; gives the bytes of all messages.
inline uint64_t DrainStream(fakehead::Stream& s) {
  uint64_t bytes = 0;
  for (;;) {
    auto m = s.Recv(std::chrono::seconds(60));
    if (!m) break;
    bytes += m->size();
  }
  return bytes;
}

}  // namespace vorn::bench
