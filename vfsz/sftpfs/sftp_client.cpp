// sftp_client.cpp — the SSH connection, the version 3 framing and the I/O task of Client;
// the requests are sftp_requests.cpp.
#include "vfsz/sftpfs/sftp_client.h"

#include <libssh/libssh.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "platform/file_io.h"
#include "platform/net.h"
#include "platform/sys_error.h"
#include "utilz/base64.h"
#include "vfsz/sftpfs/sftp_client_impl.h"

namespace vorn::sftpfs {

namespace detail {

// Big-endian, the byte order of every integer SFTP puts on the wire: 5 becomes 00 00 00 05. Each
// cast keeps only the low 8 bits of the shifted value.
void putU32(std::string& b, uint32_t v) {
  char c[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  b.append(c, 4);
}

const Error ErrBadReply = Error::Sentinel(ErrorCode::Internal, "sftp: the server sent a malformed reply");

}  // namespace detail

using namespace detail;

namespace {

// Largest packet we accept from a server (OpenSSH's limit is 256 KiB).
constexpr uint32_t kMaxPacket = 1 << 20;

// Shared by CheckPrivateKey() and dial(), either of which may be the first to need libssh, so
// ssh_init() runs once whichever comes first.
std::once_flag sshInitOnce;

}  // namespace
namespace {

// Carries status 7, which StatusCodeOf() reads back. explain() in descriptor.cpp relies on it to
// blame the connection and not the remote path.
Error lostError() { return StatusError(SSH_FX_CONNECTION_LOST, "connection lost"); }

// Opens a TCP connection to host:port within the limit; the descriptor is blocking afterwards.
// Failures carry DNSFailure or NetOpFailure, which callers use to tell a wrong name from a wrong port.
Result<platform::UniqueFd> dialTCP(const Context& ctx, const std::string& host, int port,
                                   std::chrono::milliseconds limit) {
  auto fd = platform::DialTCP(ctx, host, port, limit);
  if (!fd) {
    const platform::DialFailure* f = As<platform::DialFailure>(fd.error());
    // A failure without a DialFailure has no step to sort by and passes through unchanged.
    if (!f) return Unexpected(fd.error());
    switch (f->step) {
      case platform::DialStep::Lookup: {
        std::string why = f->code == EAI_NONAME || f->code == EAI_NODATA ? "no such host" : ::gai_strerror(f->code);
        return Unexpected(
            Error::Typed(ErrorCode::Unavailable, DNSFailure{host}, Sprintf("dial tcp: lookup %s: %s", host, why)));
      }
      case platform::DialStep::Socket:
      case platform::DialStep::Connect:
      case platform::DialStep::Timeout:
      case platform::DialStep::Canceled: {
        // The time-out is judged by the error code and not by the step, so a connect step that
        // ends in ETIMEDOUT also becomes Deadline and sets the Timeout flag that explain() turns
        // into "timed out: ".
        const ErrorCode code = f->step == platform::DialStep::Canceled ? ErrorCode::Unknown
                               : f->code == ETIMEDOUT                  ? ErrorCode::Deadline
                                                                       : ErrorCode::Unavailable;
        return Unexpected(
            Error::Typed(code, NetOpFailure{"dial", f->address, f->code == ETIMEDOUT}, fd.error().Message()));
      }
      // Leaves the switch for the plain return below, so this case carries neither DNSFailure nor
      // NetOpFailure.
      case platform::DialStep::NoAddress:
        break;
    }
    return Unexpected(fd.error());
  }
  platform::SetBlocking(fd->get(), true);
  // Requests are often small; without this the kernel may hold one back until earlier data is
  // acknowledged.
  int one = 1;
  ::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::move(*fd);
}

}  // namespace

std::string StatusName(uint32_t code) {
  // Indexed by the status number, so the order is part of the meaning: 2 gives
  // SSH_FX_NO_SUCH_FILE. Numbers past the table keep their digits: 11 gives "SSH_FX_11".
  static const char* names[] = {"SSH_FX_OK",
                                "SSH_FX_EOF",
                                "SSH_FX_NO_SUCH_FILE",
                                "SSH_FX_PERMISSION_DENIED",
                                "SSH_FX_FAILURE",
                                "SSH_FX_BAD_MESSAGE",
                                "SSH_FX_NO_CONNECTION",
                                "SSH_FX_CONNECTION_LOST",
                                "SSH_FX_OP_UNSUPPORTED"};
  if (code < std::size(names)) return names[code];
  return "SSH_FX_" + std::to_string(code);
}

namespace {
// statusCode: the coarse code of a status the conditions below do not carry (the numbers past
// SSH_FX_OP_UNSUPPORTED are those of later protocol versions that servers send anyway).
ErrorCode statusCode(uint32_t code) {
  switch (code) {
    case SSH_FX_BAD_MESSAGE:
      return ErrorCode::Internal;
    case SSH_FX_NO_CONNECTION:
    case SSH_FX_CONNECTION_LOST:
      return ErrorCode::Unavailable;
    case 9:   // invalid handle
    case 20:  // invalid file name
      return ErrorCode::Invalid;
    case 10:  // no such path
      return ErrorCode::NotFound;
    case 11:  // file already exists
      return ErrorCode::AlreadyExists;
    case 12:  // write protect
      return ErrorCode::Permission;
    case 14:  // no space on the file system
    case 15:  // quota exceeded
      return ErrorCode::ResourceExhausted;
    default:
      return ErrorCode::Unknown;
  }
}
}  // namespace

// Builds an error that can be examined in three ways: by the coarse code, by the SftpStatus with
// the exact number, and for codes 1 to 3 by a vfsz condition as its cause. With code 7 and
// "connection lost" the text is: sftp: "connection lost" (SSH_FX_CONNECTION_LOST). The text has to
// be formatted before msg is moved into the status.
Error StatusError(uint32_t code, std::string msg) {
  if (msg.empty()) msg = StatusName(code);
  std::string text = Sprintf("sftp: %q (%s)", msg, StatusName(code));
  Error cause;
  if (code == SSH_FX_NO_SUCH_FILE) cause = vfsz::ErrNotExist;
  if (code == SSH_FX_PERMISSION_DENIED) cause = vfsz::ErrPermission;
  if (code == SSH_FX_EOF) cause = vfsz::ErrEOF;
  return Error::Typed(statusCode(code), SftpStatus{code, std::move(msg), ""}, std::move(text), cause);
}

// Answers -1 when the error carries no SftpStatus. The signed 64-bit result holds every 32-bit
// code without clashing with that -1, so callers can test for st >= 0.
int64_t StatusCodeOf(const Error& err) {
  const SftpStatus* s = As<SftpStatus>(err);
  return s ? static_cast<int64_t>(s->Code) : -1;
}

// Imports the key only to see whether it parses, then frees it; an empty Error means it does. The
// two failure texts differ because without a pass phrase a protected key and a text that is no key
// cannot be told apart here.
Error CheckPrivateKey(const std::string& key, const std::string& pass) {
  std::call_once(sshInitOnce, [] { ssh_init(); });
  ssh_key k = nullptr;
  int rc = ssh_pki_import_privkey_base64(key.c_str(), pass.empty() ? nullptr : pass.c_str(), nullptr, nullptr, &k);
  if (k) ssh_key_free(k);
  if (rc == SSH_OK) return {};
  if (pass.empty()) {
    return Error::New(
        "ssh: the private key could not be read: it is no private key, or it is protected by a pass phrase");
  }
  return Error::New(
      "ssh: the private key could not be read with the pass phrase: the pass phrase is wrong, or the text is no "
      "private key");
}

// ---- the connection ---------------------------------------------------------------------------

std::future<Reply> Client::Impl::send(uint8_t type, const std::string& body, uint32_t* idOut) {
  std::promise<Reply> p;
  auto f = p.get_future();
  {
    MutexLock lk(mu);
    // Tested under the same lock in which failAll() sets the flag and takes the waiters, so no
    // promise can be added after the last sweep and wait for ever.
    if (lost) {
      p.set_value(Reply{0, {}, lostError()});
      return f;
    }
    uint32_t id = nextID++;
    if (idOut) *idOut = id;
    // The length counts the type byte and the 4-byte id but not itself: a body of 10 bytes gives
    // 15, and 19 bytes go out.
    putU32(outq, static_cast<uint32_t>(body.size() + 5));
    outq.push_back(static_cast<char>(type));
    putU32(outq, id);
    outq.append(body);
    // Registered before the lock is released, so the I/O thread cannot send the request and
    // receive its answer while the id is still unknown.
    pending.emplace(id, std::move(p));
  }
  // Ends the poll in run() early; without it the request could sit in the queue until the 200 ms
  // limit passes.
  uint64_t one = 1;
  (void)!::write(wake.get(), &one, sizeof one);
  return f;
}

// Marks the connection lost and answers every waiting request with err. Calling it again is
// harmless: the map is then empty.
void Client::Impl::failAll(const Error& err) {
  std::map<uint32_t, std::promise<Reply>> waiters;
  {
    MutexLock lk(mu);
    lost = true;
    outq.clear();
    waiters.swap(pending);
  }
  // Fulfilled outside the lock, so a woken caller that goes on to send() does not have to wait for
  // this loop.
  for (auto& [id, p] : waiters) p.set_value(Reply{0, {}, err});
}

// Takes one packet without its length prefix and hands it to the request with the same id; replies
// may therefore come in any order. Packets whose id nobody waits for are dropped.
void Client::Impl::deliver(std::string_view pkt) {
  Buf b(pkt);
  uint8_t type = b.u8();
  uint32_t id = b.u32();
  if (!b.ok()) return;
  std::promise<Reply> p;
  {
    MutexLock lk(mu);
    auto it = pending.find(id);
    if (it == pending.end()) return;
    p = std::move(it->second);
    pending.erase(it);
  }
  // Strips the type and the id: a packet of 15 bytes leaves a body of 10.
  p.set_value(Reply{type, std::string(pkt.substr(5)), {}});
}

// The I/O thread. Each round writes what is queued, reads all that has arrived, delivers the
// complete packets and then sleeps until the socket or the eventfd wakes it. However the loop
// ends, the code after it fails the requests still waiting.
void Client::Impl::run() {
  std::string in;
  std::vector<char> buf(256 * 1024);
  for (;;) {
    std::string out;
    {
      MutexLock lk(mu);
      if (closing || lost) break;
      // Taking the whole queue in one swap keeps the lock out of the channel writes below, which
      // may block; send() can go on queueing meanwhile.
      out.swap(outq);
    }
    size_t off = 0;
    bool broken = false;
    while (off < out.size()) {
      int n = ssh_channel_write(channel, out.data() + off, static_cast<uint32_t>(out.size() - off));
      if (n <= 0) {
        broken = true;
        break;
      }
      off += static_cast<size_t>(n);
    }
    // Reads until nothing is left, because libssh may already hold decrypted data in its own
    // buffer, and poll() on the socket would not report that.
    for (;;) {
      if (broken) break;
      int n = ssh_channel_read_nonblocking(channel, buf.data(), static_cast<uint32_t>(buf.size()), 0);
      if (n > 0) {
        in.append(buf.data(), static_cast<size_t>(n));
        continue;
      }
      if (n < 0) broken = true;
      break;
    }
    // Runs even when the connection has just broken, so replies that arrived whole still reach
    // their callers before failAll() answers the rest.
    size_t pos = 0;
    while (in.size() - pos >= 4) {
      Buf hb(std::string_view(in).substr(pos, 4));
      uint32_t len = hb.u32();
      // A reply needs at least the type and the id, 5 bytes. After a length outside the range the
      // start of the next packet is unknown, so the connection is given up.
      if (len < 5 || len > kMaxPacket) {
        broken = true;
        break;
      }
      // The packet is not complete yet; its bytes stay in the buffer for the next round.
      if (in.size() - pos - 4 < len) break;
      deliver(std::string_view(in).substr(pos + 4, len));
      pos += 4 + len;
    }
    in.erase(0, pos);
    if (broken || ssh_channel_is_eof(channel) || !ssh_channel_is_open(channel)) {
      failAll(lostError());
      break;
    }
    {
      MutexLock lk(mu);
      // Work that came in during this round is handled without sleeping first.
      if (!outq.empty() || closing) continue;
    }
    pollfd p[2] = {{fd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    int rc = ::poll(p, 2, 200);
    if (rc > 0 && (p[1].revents & POLLIN)) {
      // Reading resets the eventfd counter to zero, so several sends cost one wake-up. Left
      // unread, it would make every later poll return at once.
      uint64_t v;
      (void)!::read(wake.get(), &v, sizeof v);
    }
    // A hang-up with data still readable is not the end yet: the next round reads that data first.
    if (rc > 0 && (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p[0].revents & POLLIN)) {
      failAll(lostError());
      break;
    }
  }
  // A graceful end when asked to close; nothing waits for the server's answer.
  bool wasClosing;
  {
    MutexLock lk(mu);
    wasClosing = closing;
  }
  if (wasClosing && !lostBeforeClose()) {
    // The thread may not hang on a silent server here, as shutdownAll() is waiting to join it.
    ssh_set_blocking(session, 0);
    ssh_channel_send_eof(channel);
    ssh_channel_close(channel);
    graceful = true;
  }
  failAll(lostError());
  {
    MutexLock lk(mu);
    ioDone = true;
  }
  exited.notify_all();
}

// Stops the I/O thread first and frees the libssh objects after the join, since run() uses them
// until it returns. It must not be called on the I/O thread, which would be joining itself. A
// repeated call finds nothing left to join or free.
void Client::Impl::shutdownAll() {
  {
    MutexLock lk(mu);
    closing = true;
  }
  if (io.joinable()) {
    uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
    {
      MutexLock lk(mu);
      // Gives run() one second to finish by itself. If it is stuck in a blocking write, shutting
      // the socket down makes that call fail, so the join below can complete. The wait releases
      // the mutex, which run() needs to set ioDone.
      if (!exited.wait_for(lk.native(), std::chrono::seconds(1), [&]() REQUIRES(mu) { return ioDone; }) && fd) {
        ::shutdown(fd.get(), SHUT_RDWR);
      }
    }
    io.join();
  }
  failAll(lostError());
  if (channel) {
    ssh_channel_free(channel);
    channel = nullptr;
  }
  if (session && graceful) ssh_disconnect(session);  // after the channel: it frees channels itself
  if (session) {
    // ssh_free closes the descriptor only while the session still holds it: a disconnect lets go
    // of a descriptor handed in by the caller without closing it, and then it is closed below.
    const bool sessionHoldsFd = ssh_get_fd(session) != SSH_INVALID_SOCKET;
    ssh_free(session);
    session = nullptr;
    if (sessionHoldsFd) (void)fd.release();  // ssh_free closed it
  }
  fd.reset();
  wake.reset();
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() { Close(); }

void Client::Close() {
  if (impl_) impl_->shutdownAll();
}

// Only cuts the socket and returns without waiting. The I/O thread then notices the break and
// fails the pending requests; the descriptor and the session remain until Close().
void Client::Abort() {
  if (impl_ && impl_->fd) ::shutdown(impl_->fd.get(), SHUT_RDWR);
}

bool Client::Lost() const {
  MutexLock lk(impl_->mu);
  return impl_->lost || impl_->closing;
}

// Wraps dial() to correct its error: a socket cut by the context shows up in libssh as an ordinary
// network failure. A dial that succeeded is returned even if the context has ended since.
Result<std::shared_ptr<Client>> Client::Dial(const std::string& host, int port, const DialConfig& cfg) {
  auto c = dial(host, port, cfg);
  // A dial that the end of the context cut short answers the context's error.
  if (!c && cfg.Ctx.Err() && !Is(c.error(), cfg.Ctx.Err()))
    return Unexpected(Errorf("ssh: handshake failed: %w", cfg.Ctx.Err()));
  return c;
}

Result<std::shared_ptr<Client>> Client::dial(const std::string& host, int port, const DialConfig& cfg) {
  std::call_once(sshInitOnce, [] { ssh_init(); });
  auto fd = dialTCP(cfg.Ctx, host, port, cfg.ConnectTimeout);
  if (!fd) return Unexpected(fd.error());
  auto impl = std::make_unique<Impl>();
  impl->fd = std::move(*fd);
  // The end of the context cuts the socket, which ends whatever blocking step of the handshake is
  // waiting for the server.
  platform::CutOnEnd cut(cfg.Ctx, impl->fd.get());
  impl->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  impl->session = ssh_new();
  ssh_session s = impl->session;
  auto sshErr = [&](std::string_view what) {
    return Error::New(ErrorCode::Unavailable, Sprintf("ssh: handshake failed: %s: %s", what, ssh_get_error(s)));
  };
  int no = 0;
  // libssh takes whole seconds, so the limit is rounded up: 1500 ms becomes 2 and 200 ms becomes
  // 1, never 0. Without a limit, a year stands in.
  long timeout = cfg.HandshakeTimeout.count() > 0
                     ? std::max<long>(1, static_cast<long>((cfg.HandshakeTimeout.count() + 999) / 1000))
                     : 365L * 24 * 3600;
  socket_t sfd = impl->fd.get();
  // Keeps libssh from reading the user's and the system's ssh configuration files during
  // ssh_connect(), which could change the options set here.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_FD, &sfd);
  ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, cfg.User.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  if (!cfg.KexMethods.empty() && ssh_options_set(s, SSH_OPTIONS_KEY_EXCHANGE, cfg.KexMethods.c_str()) != SSH_OK)
    return Unexpected(sshErr("key exchange methods"));
  if (ssh_connect(s) != SSH_OK) return Unexpected(sshErr("key exchange"));

  // The host key, by its wire encoding.
  {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) != SSH_OK) return Unexpected(sshErr("host key"));
    // The base64 form is the wire encoding that fingerprints are taken over.
    char* b64 = nullptr;
    int rc = ssh_pki_export_pubkey_base64(key, &b64);
    ssh_key_free(key);
    if (rc != SSH_OK || !b64) return Unexpected(sshErr("host key"));
    auto wire = utilz::Base64Decode(b64);
    ssh_string_free_char(b64);
    if (!wire) return Unexpected(Errorf("ssh: handshake failed: host key: %w", wire.error()));
    // The check gets the decoded key bytes and runs before authentication, so a host that fails it
    // is never sent the password.
    if (cfg.HostKeyCheck) {
      if (Error err = cfg.HostKeyCheck(*wire)) return Unexpected(Errorf("ssh: handshake failed: %w", err));
    }
  }

  // Authentication: password first, then the private key.
  std::vector<std::string> tried;
  bool authed = false;
  // The banner arrives with the first answer to an authentication request.
  auto reportBanner = [&] {
    if (!cfg.Banner) return;
    if (char* b = ssh_get_issue_banner(s)) {
      cfg.Banner(b);
      ssh_string_free_char(b);
    }
  };
  // PasswordAlways lets an empty password be tried too. A refusal only leads on to the private
  // key; SSH_AUTH_ERROR means the exchange itself failed and ends the dial.
  if (!cfg.Password.empty() || cfg.PasswordAlways) {
    tried.push_back("password");
    int rc = ssh_userauth_password(s, nullptr, cfg.Password.c_str());
    if (rc == SSH_AUTH_ERROR) return Unexpected(sshErr("authentication"));
    authed = rc == SSH_AUTH_SUCCESS;
  }
  // The key is not even parsed once the password was accepted, so a bad key goes unnoticed in that
  // case.
  if (!authed && !cfg.PrivateKey.empty()) {
    ssh_key key = nullptr;
    const char* pass = cfg.PrivateKeyPass.empty() ? nullptr : cfg.PrivateKeyPass.c_str();
    if (ssh_pki_import_privkey_base64(cfg.PrivateKey.c_str(), pass, nullptr, nullptr, &key) != SSH_OK) {
      // Checks the key again just to get the wording that fits, with or without a pass phrase.
      return Unexpected(CheckPrivateKey(cfg.PrivateKey, cfg.PrivateKeyPass));
    }
    tried.push_back("publickey");
    int rc = ssh_userauth_publickey(s, nullptr, key);
    ssh_key_free(key);
    if (rc == SSH_AUTH_ERROR) return Unexpected(sshErr("authentication"));
    authed = rc == SSH_AUTH_SUCCESS;
  }
  reportBanner();
  if (!authed) {
    std::string list;
    for (const auto& m : tried) list += (list.empty() ? "" : " ") + m;
    // explain() in descriptor.cpp searches for "ssh: unable to authenticate" in this text, and
    // does so before it searches for "ssh: handshake failed", which is in it as well. Changing the
    // wording changes the phase that is reported.
    return Unexpected(Error::New(
        ErrorCode::Permission,
        Sprintf(
            "ssh: handshake failed: ssh: unable to authenticate, attempted methods [%s], no supported methods remain",
            list)));
  }

  // The "sftp" subsystem and the version exchange; a failure here is marked as one of the start.
  auto startErr = [](Error e) { return Error::Wrap(e.Message(), Error::Join({e, ErrSFTPStart})); };
  impl->channel = ssh_channel_new(s);
  if (!impl->channel || ssh_channel_open_session(impl->channel) != SSH_OK) {
    return Unexpected(
        startErr(Error::New(Sprintf("ssh: subsystem request failed: opening a session: %s", ssh_get_error(s)))));
  }
  if (ssh_channel_request_subsystem(impl->channel, "sftp") != SSH_OK) {
    return Unexpected(startErr(Error::New(Sprintf("ssh: subsystem request failed: %s", ssh_get_error(s)))));
  }
  // Written by hand and not through send(): this packet has no request id, and the I/O thread is
  // not running yet. Its length 5 is the type byte plus the 4-byte version, 9 bytes in all.
  std::string init;
  putU32(init, 5);
  init.push_back(static_cast<char>(FXP_INIT));
  putU32(init, 3);
  if (ssh_channel_write(impl->channel, init.data(), static_cast<uint32_t>(init.size())) !=
      static_cast<int>(init.size())) {
    return Unexpected(startErr(Errorf("sftp: could not start: %w", lostError())));
  }
  std::string in;
  char buf[4096];
  // Capped at a day, 86,400,000 ms, because a year in milliseconds would overflow an int.
  const int waitMs = static_cast<int>(std::min<long>(timeout, 24L * 3600) * 1000);
  // The answer may arrive in pieces, even inside the length prefix, so reading goes on until the
  // prefix and the whole packet are there.
  while (true) {
    if (in.size() >= 4) {
      Buf hb(std::string_view(in).substr(0, 4));
      uint32_t len = hb.u32();
      if (len > kMaxPacket) return Unexpected(startErr(Errorf("sftp: could not start: %w", ErrBadReply)));
      if (in.size() >= 4 + static_cast<size_t>(len)) break;
    }
    int n = ssh_channel_read_timeout(impl->channel, buf, sizeof buf, 0, waitMs);
    if (n <= 0) {
      return Unexpected(startErr(n == 0 ? Error::New("sftp: could not start: the server sent no version")
                                        : Errorf("sftp: could not start: %w", lostError())));
    }
    in.append(buf, static_cast<size_t>(n));
  }
  Buf vb(std::string_view(in).substr(4));
  uint8_t type = vb.u8();
  uint32_t version = vb.u32();
  if (!vb.ok() || type != FXP_VERSION) return Unexpected(startErr(Errorf("sftp: could not start: %w", ErrBadReply)));
  if (version != 3)
    return Unexpected(
        startErr(Error::New(Sprintf("sftp: the server speaks version %d, not 3", static_cast<int>(version)))));
  std::vector<std::pair<std::string, std::string>> exts;
  // The extension pairs start after the length (4), the type (1) and the version (4). A length of
  // 30 leaves 30 - 5 = 25 bytes of pairs, and a length of 5 leaves none. A pair that is cut short
  // ends the list but keeps those before it.
  Buf eb(std::string_view(in).substr(9, Buf(std::string_view(in).substr(0, 4)).u32() - 5));
  while (eb.left() > 0) {
    std::string k = eb.str();
    std::string v = eb.str();
    if (!eb.ok()) break;
    exts.emplace_back(std::move(k), std::move(v));
  }
  // Requests may now wait as long as the server takes.
  long forever = 365L * 24 * 3600;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &forever);
  std::shared_ptr<Client> c(new Client(std::move(impl)));
  c->extensions_ = std::move(exts);
  Impl* ip = c->impl_.get();
  // Started last, so the handshake above and run() never use the channel at the same time. The
  // thread holds a plain pointer: a shared one would keep the Client alive, and its destructor,
  // which joins the thread, would not run.
  ip->io = std::thread([ip] { ip->run(); });
  return c;
}

}  // namespace vorn::sftpfs
