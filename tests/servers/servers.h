// servers.h — the storage peers of the tests, started on loopback for one test program: azurite
// (Azure Blob, over HTTPS with a certificate made for the run), the GCS fake, and the TCP proxy
// that cuts connections part-way. Each is stopped when its handle goes.
//
// A peer that cannot start (no node, no npm package, no Python cryptography) makes Start* give
// nullptr with the reason; the test then fails, or skips when PeersRequired (peers.h) says the
// developer opted out with VORN_SKIP_PEERS=1.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/file_io.h"
#include "tests/servers/peers.h"
#include "tests/support/temp_dir.h"

namespace vorn::testservers {

// GuardTestProcess ties what this test program starts to the program's own end, however it ends
// (exit, crash, SIGKILL, the test runner's time-out). Its first call starts the program's reaper
// (reaper.sh, in a session of its own, reading a pipe whose write end only this process holds) and
// sets VORN_TEST_OWNER in this process's environment, so every process started from then on, and
// whatever that one starts, carries the mark. Once the program has ended the pipe closes and the
// reaper ends every process still carrying the mark (a service host that a node started in a
// session of its own too) and removes the program's scratch folders (tests/support/temp_dir.h). The Start*
// helpers below and the node process of tests/webserver call it; a test that starts a process
// itself calls it first. Call it from the main thread, before other threads read the environment;
// later calls do nothing.
void GuardTestProcess();
// kOwnerEnv is the name of the mark.
inline constexpr const char* kOwnerEnv = "VORN_TEST_OWNER";

// StartPeer starts program with args as a child of the test process that ends with it: the child
// asks for SIGTERM when the thread that started it ends (so start peers from the test's main
// thread), and GuardTestProcess covers what the child starts. Its input is /dev/null, its output
// and errors are appended to log_path. Gives the child's pid.
[[nodiscard]] Result<int> StartPeer(const std::string& log_path, const std::string& program,
                                    const std::vector<std::string>& args);
// StopPeer ends a peer (SIGTERM, up to 5 s, then SIGKILL) and returns once it has exited.
void StopPeer(int pid);

// FreeLoopbackPort: a port on 127.0.0.1 that nothing listened on a moment ago (0 on failure).
[[nodiscard]] int FreeLoopbackPort();
// SilentListener listens on a loopback port and never accepts: the system completes each
// handshake into the accept queue, so a client is connected and then waits for a greeting that never
// comes. port is 0 when it could not listen.
struct SilentListener {
  explicit SilentListener(int backlog = 64);
  platform::UniqueFd fd;
  int port = 0;
};
// FillAcceptQueue connects to the listener, which never accepts, until the system's own count of
// its accept queue says it is full: the system then drops further connection requests while the
// returned sockets are held. Each connect is awaited until the queue holds it, so a loaded machine
// that answers slowly cannot leave room in the queue. The connects name no host, so no name lookup
// is involved.
[[nodiscard]] std::vector<platform::UniqueFd> FillAcceptQueue(const SilentListener& l);
// FullAcceptQueue is a silent listener whose accept queue is full: further connection requests are
// dropped, so a connect waits for an answer that never comes.
struct FullAcceptQueue {
  SilentListener l{0};
  std::vector<platform::UniqueFd> fillers = FillAcceptQueue(l);
  int port = l.port;
};
// PeerDir: a peer's own folder (its configuration, log, port file and stored data), removed with
// its handle or by the reaper of GuardTestProcess. Peers hold whole transfers, so it lies on disk
// (testsupport::DiskBase), not in memory.
[[nodiscard]] inline testsupport::TempDir PeerDir() {
  return testsupport::TempDir("vorn-peer", testsupport::DiskBase());
}

// Azurite's development account and its well-known key (public; azurite accepts only it).
inline constexpr const char* AzuriteAccount = "devstoreaccount1";
inline constexpr const char* AzuriteKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

struct Azurite {
  ~Azurite();
  testsupport::TempDir dir = PeerDir();
  int port = 0;
  std::string caFile;                          // the run's certificate, to trust
  [[nodiscard]] std::string endpoint() const;  // "blob.localhost:<port>"
};
[[nodiscard]] std::unique_ptr<Azurite> StartAzurite(std::string* why);

struct GCSFake {
  ~GCSFake();
  testsupport::TempDir dir = PeerDir();
  int pid = 0;
  int port = 0;
  std::string credentialsJSON;
  [[nodiscard]] std::string endpoint() const;  // "http://127.0.0.1:<port>"
  // AccessToken: a bearer token of the fake for its credentials (gcs_token.py), "" on failure.
  [[nodiscard]] std::string AccessToken() const;
};
[[nodiscard]] std::unique_ptr<GCSFake> StartGCSFake(const std::vector<std::string>& buckets, std::string* why);

struct CutProxy {
  ~CutProxy();
  // CutAll cuts every connection open now and returns once they are cut; later connections pass
  // as before.
  void CutAll() const;
  // Pause stops the proxy (every one of its threads, so nothing passes any more) and returns once
  // it stands still; Resume lets it go on.
  void Pause() const;
  void Resume() const;
  testsupport::TempDir dir = PeerDir();
  int pid = 0;
  int port = 0;
};
// StartCutProxy forwards to 127.0.0.1:target and cuts each connection after more than down bytes
// towards the client or up bytes towards the peer (0: no limit that way).
[[nodiscard]] std::unique_ptr<CutProxy> StartCutProxy(int target, long down, long up, std::string* why);

struct AzureRecorder {
  ~AzureRecorder();
  testsupport::TempDir dir = PeerDir();
  int pid = 0;
  int port = 0;
  std::string caFile;
  // Requests: the recorded requests, one JSON object a line.
  [[nodiscard]] std::string Requests() const;
};
// StartAzureRecorder serves HTTPS for "<account>.blob.localhost" with a certificate of its own.
[[nodiscard]] std::unique_ptr<AzureRecorder> StartAzureRecorder(std::string* why);

struct S3rver {
  ~S3rver();
  testsupport::TempDir dir = PeerDir();
  int pid = 0;
  int port = 0;
  [[nodiscard]] std::string endpoint() const;  // "http://127.0.0.1:<port>"
};
// StartS3rver serves the buckets on a free loopback port (path-style addressing).
[[nodiscard]] std::unique_ptr<S3rver> StartS3rver(const std::vector<std::string>& buckets, std::string* why);

struct S3Recorder {
  ~S3Recorder();
  testsupport::TempDir dir = PeerDir();
  int pid = 0;
  int port = 0;
  [[nodiscard]] std::string endpoint() const;  // "http://127.0.0.1:<port>"
  // Requests: the recorded requests (method, path, headers, sigOK), one JSON object a line.
  [[nodiscard]] std::string Requests() const;
};
// StartS3Recorder serves path-style S3 requests over HTTP, checking each signature against the
// secret with botocore's signer, and answers chosen errors by key name (see s3_recorder.py).
[[nodiscard]] std::unique_ptr<S3Recorder> StartS3Recorder(const std::string& secret, std::string* why);

// An OpenSSH server on loopback (sshd.sh): account vornsftp logs in with password or either key;
// account vorndrop gets an SFTP session that ends right after the version exchange.
struct Sshd {
  ~Sshd();
  testsupport::TempDir dir = PeerDir();
  int pid = 0;
  int port = 0;
  std::string user = "vornsftp";
  std::string dropUser = "vorndrop";
  std::string password;
  std::string root;           // a folder owned by the user, for the tests' files
  std::string hostKeyPub;     // the host key's public line ("ssh-ed25519 AAAA... comment")
  std::string hostKeySHA256;  // its fingerprint as ssh-keygen writes it ("SHA256:...")
  std::string userKey;        // private key text without pass phrase
  std::string userKeyPass;    // private key text protected by keyPass
  std::string keyPass;
  std::string userRSAKeyFile;  // an RSA key in PEM form without pass phrase
  std::string file(const std::string& name) const { return dir.path() + "/" + name; }
};
// StartSshd prepares and starts the server; it listens when this returns.
[[nodiscard]] std::unique_ptr<Sshd> StartSshd(std::string* why);

// An SFTP server in Python (paramiko) without OpenSSH's extensions: any user with the password.
struct PlainSftp {
  ~PlainSftp();
  testsupport::TempDir dir = PeerDir();
  int pid = 0;
  int port = 0;
  std::string password = "plain-sftp-password";
  std::string fingerprint;  // "SHA256:..." of its host key
};
[[nodiscard]] std::unique_ptr<PlainSftp> StartPlainSftp(std::string* why);

// An FTP server on loopback for the user "vornftp": vsftpd ("plain", "explicit" or "implicit" TLS,
// vsftpd.sh) or pyftpdlib ("py-plain", "py-abort": transfers of files named abort* end with 426,
// "py-norein": no REIN command; ftp_peer.py). Files live under root, owned by the server's user.
struct FtpServer {
  ~FtpServer();
  testsupport::TempDir dir = PeerDir();
  int pid = 0;
  int port = 0;
  std::string user = "vornftp";
  std::string password;
  std::string root;
  std::string caFile;  // with TLS: the server's self-signed certificate (for 127.0.0.1)
};
[[nodiscard]] std::unique_ptr<FtpServer> StartFtpServer(const std::string& kind, std::string* why);

// An HTTP(S) listener that answers every request with one status and no body; with tls it uses
// a self-signed certificate made for the run.
struct HTTPStub {
  ~HTTPStub();
  testsupport::TempDir dir = PeerDir();
  int pid = 0;
  int port = 0;
  [[nodiscard]] std::string endpoint(bool tls) const;  // "http(s)://127.0.0.1:<port>"
};
[[nodiscard]] std::unique_ptr<HTTPStub> StartHTTPStub(int status, bool tls, std::string* why);

struct HttpEcho {
  ~HttpEcho();
  testsupport::TempDir dir = PeerDir();
  int pid = 0;
  int port = 0;
  std::string caFile;                          // with TLS: the server's self-signed certificate
  [[nodiscard]] std::string url() const;       // "http(s)://127.0.0.1:<port>"
  [[nodiscard]] std::string Requests() const;  // recorded requests, one JSON object a line
  // Reply sets what a recorded path answers: {"<path>": [status, body, content-type], ...}.
  void Reply(const std::string& json) const;
  bool tls = false;
};
// StartHttpEcho starts the HTTP peer of http_echo.py, with a certificate of its own for TLS.
[[nodiscard]] std::unique_ptr<HttpEcho> StartHttpEcho(bool tls, std::string* why);

// A database server on a free loopback port with its data in a temporary folder, run as the
// database's own system account when the tests run as root. The user "vorn" with the password
// "vorn-pass" owns the database "vorn". Firebird (firebird.sh) runs as the caller; there the
// database file "vorn" of connstr() does not exist until a client creates it.
struct DatabasePeer {
  ~DatabasePeer();
  testsupport::TempDir dir = PeerDir();
  int port = 0;
  int pid = 0;  // MariaDB, Firebird: the server process
  std::string kind;
  // libpq key=value form, the MariaDB DSN, or Firebird's user:password@host:port/path
  [[nodiscard]] std::string connstr() const;
};
[[nodiscard]] std::unique_ptr<DatabasePeer> StartPostgres(std::string* why);
[[nodiscard]] std::unique_ptr<DatabasePeer> StartMariaDB(std::string* why);
[[nodiscard]] std::unique_ptr<DatabasePeer> StartFirebird(std::string* why);

// SmtpPeer is smtp_peer.py: mode "plain", "starttls" or "implicit", the AUTH mechanisms it
// offers (comma-separated, empty for none); it takes the user "mailer" with "s3cret". With TLS
// its certificate is for "localhost" and 127.0.0.1 (caFile, to trust).
struct SmtpPeer {
  ~SmtpPeer();
  testsupport::TempDir dir = PeerDir();
  int pid = 0;
  int port = 0;
  std::string caFile;
  // Mails: the received mails, each a JSON object (from, to, mech, tls, data), oldest first.
  [[nodiscard]] std::vector<std::string> Mails() const;
};
[[nodiscard]] std::unique_ptr<SmtpPeer> StartSmtpPeer(const std::string& mode, const std::string& mechs,
                                                      const std::string& caFile, const std::string& keyFile,
                                                      std::string* why);
// A RabbitMQ broker on loopback (rabbitmq.sh) with the AMQP 1.0 plugin: account "vorn" with
// password, ANONYMOUS 1.0 logins act as vorn; the virtual hosts "/" and "vornvh"; amqps on tlsPort
// with a certificate for localhost and 127.0.0.1 (caFile, to trust). Stopped with its handle.
struct RabbitMQ {
  ~RabbitMQ();
  testsupport::TempDir dir = PeerDir();
  int pid = 0;
  int port = 0;
  int tlsPort = 0;
  std::string user = "vorn";
  std::string password;
  std::string caFile;
};
// StartRabbitMQ starts the broker and waits until it serves (about 5 s).
[[nodiscard]] std::unique_ptr<RabbitMQ> StartRabbitMQ(std::string* why);
// MakeCertificate writes a self-signed certificate for localhost and 127.0.0.1 into folder
// (cert.pem, key.pem).
[[nodiscard]] bool MakeCertificate(const std::string& folder);

// ServersDir: the folder of these scripts in the source tree.
[[nodiscard]] std::string ServersDir();

}  // namespace vorn::testservers
