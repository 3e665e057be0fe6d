// sftp_client.cpp — the SSH connection, the version 3 framing and the I/O task of Client.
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

namespace vorn::sftpfs {

namespace {

// Packet types of the protocol.
enum : uint8_t {
  FXP_INIT = 1,
  FXP_VERSION = 2,
  FXP_OPEN = 3,
  FXP_CLOSE = 4,
  FXP_READ = 5,
  FXP_WRITE = 6,
  FXP_LSTAT = 7,
  FXP_FSTAT = 8,
  FXP_SETSTAT = 9,
  FXP_OPENDIR = 11,
  FXP_READDIR = 12,
  FXP_REMOVE = 13,
  FXP_MKDIR = 14,
  FXP_RMDIR = 15,
  FXP_STAT = 17,
  FXP_RENAME = 18,
  FXP_SYMLINK = 20,
  FXP_STATUS = 101,
  FXP_HANDLE = 102,
  FXP_DATA = 103,
  FXP_NAME = 104,
  FXP_ATTRS = 105,
  FXP_EXTENDED = 200,
  FXP_EXTENDED_REPLY = 201,
};

// Size of one read or write request; OpenSSH's own client uses the same.
constexpr size_t kChunk = 32 * 1024;
// Requests of one ReadAt or WriteAt in flight at once.
constexpr size_t kMaxInFlight = 64;
// Largest packet we accept from a server (OpenSSH's limit is 256 KiB).
constexpr uint32_t kMaxPacket = 1 << 20;

void putU32(std::string& b, uint32_t v) {
  char c[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  b.append(c, 4);
}
void putU64(std::string& b, uint64_t v) {
  putU32(b, static_cast<uint32_t>(v >> 32));
  putU32(b, static_cast<uint32_t>(v));
}
void putStr(std::string& b, std::string_view s) {
  putU32(b, static_cast<uint32_t>(s.size()));
  b.append(s);
}
void putAttrs(std::string& b, const Attrs& a) {
  uint32_t flags = a.Flags & ~SSH_FILEXFER_ATTR_EXTENDED;
  putU32(b, flags);
  if (flags & SSH_FILEXFER_ATTR_SIZE) putU64(b, a.Size);
  if (flags & SSH_FILEXFER_ATTR_UIDGID) {
    putU32(b, a.UID);
    putU32(b, a.GID);
  }
  if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) putU32(b, a.Permissions);
  if (flags & SSH_FILEXFER_ATTR_ACMODTIME) {
    putU32(b, a.Atime);
    putU32(b, a.Mtime);
  }
}

// A bounds-checked reader of one packet body; ok() turns false at the first short field.
class Buf {
 public:
  explicit Buf(std::string_view d) : d_(d) {}
  bool ok() const { return ok_; }
  size_t left() const { return d_.size() - p_; }
  uint8_t u8() {
    if (left() < 1) return fail<uint8_t>();
    return static_cast<uint8_t>(d_[p_++]);
  }
  uint32_t u32() {
    if (left() < 4) return fail<uint32_t>();
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(d_[p_++]);
    return v;
  }
  uint64_t u64() {
    uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  std::string str() { return std::string(view()); }
  // view: a string field as a view into the packet.
  std::string_view view() {
    uint32_t n = u32();
    if (!ok_ || left() < n) return fail<std::string_view>();
    std::string_view s = d_.substr(p_, n);
    p_ += n;
    return s;
  }
  Attrs attrs() {
    Attrs a;
    a.Flags = u32();
    if (a.Flags & SSH_FILEXFER_ATTR_SIZE) a.Size = u64();
    if (a.Flags & SSH_FILEXFER_ATTR_UIDGID) {
      a.UID = u32();
      a.GID = u32();
    }
    if (a.Flags & SSH_FILEXFER_ATTR_PERMISSIONS) a.Permissions = u32();
    if (a.Flags & SSH_FILEXFER_ATTR_ACMODTIME) {
      a.Atime = u32();
      a.Mtime = u32();
    }
    if (a.Flags & SSH_FILEXFER_ATTR_EXTENDED) {
      uint32_t n = u32();
      for (uint32_t i = 0; ok_ && i < n; ++i) {
        std::string k = str();
        std::string v = str();
        a.Extended.emplace_back(std::move(k), std::move(v));
      }
    }
    return a;
  }

 private:
  template <class T>
  T fail() {
    ok_ = false;
    p_ = d_.size();
    return T{};
  }
  std::string_view d_;
  size_t p_ = 0;
  bool ok_ = true;
};

const Error ErrBadReply = Error::Sentinel(ErrorCode::Internal, "sftp: the server sent a malformed reply");

Error badReply(uint8_t type) {
  return Errorf("sftp: unexpected reply of type %d: %w", static_cast<int>(type), ErrBadReply);
}

std::once_flag sshInitOnce;

}  // namespace

// One reply: its type and the body after the request id.
struct Reply {
  uint8_t type = 0;
  std::string body;
  Error err;  // the connection failed before a reply came
};

namespace {

Error lostError() { return StatusError(SSH_FX_CONNECTION_LOST, "connection lost"); }

// statusOf turns a reply that must be a status into its error (none for SSH_FX_OK).
Error statusOf(const Reply& r) {
  if (r.err) return r.err;
  if (r.type != FXP_STATUS) return badReply(r.type);
  Buf b(r.body);
  uint32_t code = b.u32();
  std::string msg = b.str();
  std::string lang = b.str();
  if (code == SSH_FX_OK) return {};
  (void)lang;
  return StatusError(code, msg);
}

// Opens a TCP connection to host:port within the limit; the descriptor is blocking afterwards.
// Failures carry DNSFailure or NetOpFailure, which callers use to tell a wrong name from a wrong port.
Result<platform::UniqueFd> dialTCP(const Context& ctx, const std::string& host, int port,
                                   std::chrono::milliseconds limit) {
  auto fd = platform::DialTCP(ctx, host, port, limit);
  if (!fd) {
    const platform::DialFailure* f = As<platform::DialFailure>(fd.error());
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
        const ErrorCode code = f->step == platform::DialStep::Canceled ? ErrorCode::Unknown
                               : f->code == ETIMEDOUT                  ? ErrorCode::Deadline
                                                                       : ErrorCode::Unavailable;
        return Unexpected(
            Error::Typed(code, NetOpFailure{"dial", f->address, f->code == ETIMEDOUT}, fd.error().Message()));
      }
      case platform::DialStep::NoAddress:
        break;
    }
    return Unexpected(fd.error());
  }
  platform::SetBlocking(fd->get(), true);
  int one = 1;
  ::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::move(*fd);
}

}  // namespace

std::string StatusName(uint32_t code) {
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

Error StatusError(uint32_t code, std::string msg) {
  if (msg.empty()) msg = StatusName(code);
  std::string text = Sprintf("sftp: %q (%s)", msg, StatusName(code));
  Error cause;
  if (code == SSH_FX_NO_SUCH_FILE) cause = vfsz::ErrNotExist;
  if (code == SSH_FX_PERMISSION_DENIED) cause = vfsz::ErrPermission;
  if (code == SSH_FX_EOF) cause = vfsz::ErrEOF;
  return Error::Typed(statusCode(code), SftpStatus{code, std::move(msg), ""}, std::move(text), cause);
}

int64_t StatusCodeOf(const Error& err) {
  const SftpStatus* s = As<SftpStatus>(err);
  return s ? static_cast<int64_t>(s->Code) : -1;
}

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

struct Client::Impl {
  ssh_session session = nullptr;
  ssh_channel channel = nullptr;
  platform::UniqueFd fd;
  platform::UniqueFd wake;

  std::mutex mu;  // guards everything below
  std::condition_variable exited;
  std::string outq;                                 // framed requests not yet written
  std::map<uint32_t, std::promise<Reply>> pending;  // request id → its waiter
  uint32_t nextID = 1;
  bool lost = false;
  bool closing = false;
  bool ioDone = false;
  bool graceful = false;  // the I/O task closed the channel politely; the session may say goodbye
  std::thread io;

  ~Impl() { shutdownAll(); }

  std::future<Reply> send(uint8_t type, const std::string& body, uint32_t* idOut = nullptr) {
    std::promise<Reply> p;
    auto f = p.get_future();
    {
      std::scoped_lock lk(mu);
      if (lost) {
        p.set_value(Reply{0, {}, lostError()});
        return f;
      }
      uint32_t id = nextID++;
      if (idOut) *idOut = id;
      putU32(outq, static_cast<uint32_t>(body.size() + 5));
      outq.push_back(static_cast<char>(type));
      putU32(outq, id);
      outq.append(body);
      pending.emplace(id, std::move(p));
    }
    uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
    return f;
  }

  Reply call(uint8_t type, const std::string& body) { return send(type, body).get(); }

  void failAll(const Error& err) {
    std::map<uint32_t, std::promise<Reply>> waiters;
    {
      std::scoped_lock lk(mu);
      lost = true;
      outq.clear();
      waiters.swap(pending);
    }
    for (auto& [id, p] : waiters) p.set_value(Reply{0, {}, err});
  }

  void deliver(std::string_view pkt) {
    Buf b(pkt);
    uint8_t type = b.u8();
    uint32_t id = b.u32();
    if (!b.ok()) return;
    std::promise<Reply> p;
    {
      std::scoped_lock lk(mu);
      auto it = pending.find(id);
      if (it == pending.end()) return;
      p = std::move(it->second);
      pending.erase(it);
    }
    p.set_value(Reply{type, std::string(pkt.substr(5)), {}});
  }

  // The I/O task: writes queued requests, reads replies and hands each to its waiter.
  void run() {
    std::string in;
    std::vector<char> buf(256 * 1024);
    for (;;) {
      std::string out;
      {
        std::scoped_lock lk(mu);
        if (closing || lost) break;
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
      size_t pos = 0;
      while (in.size() - pos >= 4) {
        Buf hb(std::string_view(in).substr(pos, 4));
        uint32_t len = hb.u32();
        if (len < 5 || len > kMaxPacket) {
          broken = true;
          break;
        }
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
        std::scoped_lock lk(mu);
        if (!outq.empty() || closing) continue;
      }
      pollfd p[2] = {{fd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      int rc = ::poll(p, 2, 200);
      if (rc > 0 && (p[1].revents & POLLIN)) {
        uint64_t v;
        (void)!::read(wake.get(), &v, sizeof v);
      }
      if (rc > 0 && (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p[0].revents & POLLIN)) {
        failAll(lostError());
        break;
      }
    }
    // A graceful end when asked to close; nothing waits for the server's answer.
    bool wasClosing;
    {
      std::scoped_lock lk(mu);
      wasClosing = closing;
    }
    if (wasClosing && !lostBeforeClose()) {
      ssh_set_blocking(session, 0);
      ssh_channel_send_eof(channel);
      ssh_channel_close(channel);
      graceful = true;
    }
    failAll(lostError());
    {
      std::scoped_lock lk(mu);
      ioDone = true;
    }
    exited.notify_all();
  }

  bool lostBeforeClose() { return !ssh_channel_is_open(channel); }

  // Ends the I/O task (cutting the socket when it does not end within a second) and frees all.
  void shutdownAll() {
    {
      std::unique_lock lk(mu);
      closing = true;
    }
    if (io.joinable()) {
      uint64_t one = 1;
      (void)!::write(wake.get(), &one, sizeof one);
      {
        std::unique_lock lk(mu);
        if (!exited.wait_for(lk, std::chrono::seconds(1), [&] { return ioDone; }) && fd) {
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
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() { Close(); }

void Client::Close() {
  if (impl_) impl_->shutdownAll();
}

void Client::Abort() {
  if (impl_ && impl_->fd) ::shutdown(impl_->fd.get(), SHUT_RDWR);
}

bool Client::Lost() const {
  std::scoped_lock lk(impl_->mu);
  return impl_->lost || impl_->closing;
}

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
  long timeout = cfg.HandshakeTimeout.count() > 0
                     ? std::max<long>(1, static_cast<long>((cfg.HandshakeTimeout.count() + 999) / 1000))
                     : 365L * 24 * 3600;
  socket_t sfd = impl->fd.get();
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
  if (!cfg.Password.empty() || cfg.PasswordAlways) {
    tried.push_back("password");
    int rc = ssh_userauth_password(s, nullptr, cfg.Password.c_str());
    if (rc == SSH_AUTH_ERROR) return Unexpected(sshErr("authentication"));
    authed = rc == SSH_AUTH_SUCCESS;
  }
  if (!authed && !cfg.PrivateKey.empty()) {
    ssh_key key = nullptr;
    const char* pass = cfg.PrivateKeyPass.empty() ? nullptr : cfg.PrivateKeyPass.c_str();
    if (ssh_pki_import_privkey_base64(cfg.PrivateKey.c_str(), pass, nullptr, nullptr, &key) != SSH_OK) {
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
  const int waitMs = static_cast<int>(std::min<long>(timeout, 24L * 3600) * 1000);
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
  ip->io = std::thread([ip] { ip->run(); });
  return c;
}

// ---- requests ---------------------------------------------------------------------------------

namespace {

Result<Attrs> attrsOf(const Reply& r) {
  if (r.err) return Unexpected(r.err);
  if (r.type == FXP_STATUS) {
    Error e = statusOf(r);
    return Unexpected(e ? e : badReply(r.type));
  }
  if (r.type != FXP_ATTRS) return Unexpected(badReply(r.type));
  Buf b(r.body);
  Attrs a = b.attrs();
  if (!b.ok()) return Unexpected(ErrBadReply);
  return a;
}

Result<std::string> handleOf(const Reply& r) {
  if (r.err) return Unexpected(r.err);
  if (r.type == FXP_STATUS) {
    Error e = statusOf(r);
    return Unexpected(e ? e : badReply(r.type));
  }
  if (r.type != FXP_HANDLE) return Unexpected(badReply(r.type));
  Buf b(r.body);
  std::string h = b.str();
  if (!b.ok()) return Unexpected(ErrBadReply);
  return h;
}

std::string pathBody(const std::string& p) {
  std::string b;
  putStr(b, p);
  return b;
}

}  // namespace

Result<Attrs> Client::Stat(const std::string& path) { return attrsOf(impl_->call(FXP_STAT, pathBody(path))); }
Result<Attrs> Client::Lstat(const std::string& path) { return attrsOf(impl_->call(FXP_LSTAT, pathBody(path))); }

Result<Attrs> Client::Fstat(const std::string& handle) { return attrsOf(impl_->call(FXP_FSTAT, pathBody(handle))); }

Error Client::Setstat(const std::string& path, const Attrs& attrs) {
  std::string b = pathBody(path);
  putAttrs(b, attrs);
  return statusOf(impl_->call(FXP_SETSTAT, b));
}

Error Client::Mkdir(const std::string& path) {
  std::string b = pathBody(path);
  putU32(b, 0);
  return statusOf(impl_->call(FXP_MKDIR, b));
}

Error Client::Rmdir(const std::string& path) { return statusOf(impl_->call(FXP_RMDIR, pathBody(path))); }
Error Client::Remove(const std::string& path) { return statusOf(impl_->call(FXP_REMOVE, pathBody(path))); }

Error Client::Rename(const std::string& oldPath, const std::string& newPath) {
  std::string b = pathBody(oldPath);
  putStr(b, newPath);
  return statusOf(impl_->call(FXP_RENAME, b));
}

Error Client::ReplaceWith(const std::string& oldPath, const std::string& newPath) {
  for (const auto& [name, data] : extensions_) {
    if (name != "posix-rename@openssh.com") continue;
    std::string b;
    putStr(b, name);
    putStr(b, oldPath);
    putStr(b, newPath);
    return statusOf(impl_->call(FXP_EXTENDED, b));
  }
  // A plain rename refuses an existing target.
  if (Error err = Remove(newPath); err && !Is(err, vfsz::ErrNotExist)) return err;
  return Rename(oldPath, newPath);
}

Error Client::Symlink(const std::string& target, const std::string& link) {
  std::string b = pathBody(target);
  putStr(b, link);
  return statusOf(impl_->call(FXP_SYMLINK, b));
}

Result<vfsz::StatVFSRecord> Client::StatVFS(const std::string& path) {
  std::string b;
  putStr(b, "statvfs@openssh.com");
  putStr(b, path);
  uint32_t id = 0;
  Reply r = impl_->send(FXP_EXTENDED, b, &id).get();
  if (r.err) return Unexpected(r.err);
  if (r.type == FXP_STATUS) {
    Error e = statusOf(r);
    return Unexpected(e ? Errorf("sftp: statvfs: %w", e) : Error::New("sftp: statvfs: the server answered no record"));
  }
  if (r.type != FXP_EXTENDED_REPLY) return Unexpected(badReply(r.type));
  Buf rb(r.body);
  vfsz::StatVFSRecord v;
  v.ID = id;
  uint64_t* f[] = {&v.Bsize, &v.Frsize, &v.Blocks, &v.Bfree, &v.Bavail, &v.Files,
                   &v.Ffree, &v.Favail, &v.Fsid,   &v.Flag,  &v.Namemax};
  for (uint64_t* p : f) *p = rb.u64();
  if (!rb.ok()) return Unexpected(Errorf("sftp: statvfs: %w", ErrBadReply));
  return v;
}

Result<std::string> Client::Open(const std::string& path, uint32_t pflags) {
  std::string b = pathBody(path);
  putU32(b, pflags);
  putU32(b, 0);  // no attributes: the server's default mode
  return handleOf(impl_->call(FXP_OPEN, b));
}

Result<std::string> Client::OpenDir(const std::string& path) {
  return handleOf(impl_->call(FXP_OPENDIR, pathBody(path)));
}

Error Client::CloseHandle(const std::string& handle) { return statusOf(impl_->call(FXP_CLOSE, pathBody(handle))); }

Result<std::vector<NameEntry>> Client::ReadDirPage(const std::string& handle) {
  Reply r = impl_->call(FXP_READDIR, pathBody(handle));
  if (r.err) return Unexpected(r.err);
  if (r.type == FXP_STATUS) {
    Error e = statusOf(r);
    return Unexpected(e ? e : badReply(r.type));
  }
  if (r.type != FXP_NAME) return Unexpected(badReply(r.type));
  Buf b(r.body);
  uint32_t n = b.u32();
  std::vector<NameEntry> out;
  for (uint32_t i = 0; b.ok() && i < n; ++i) {
    NameEntry e;
    e.Filename = b.str();
    e.Longname = b.str();
    e.Attr = b.attrs();
    out.push_back(std::move(e));
  }
  if (!b.ok()) return Unexpected(ErrBadReply);
  return out;
}

Result<std::vector<NameEntry>> Client::ReadDir(const std::string& path) {
  auto h = OpenDir(path);
  if (!h) return Unexpected(h.error());
  std::vector<NameEntry> all;
  Error failed;
  for (;;) {
    auto page = ReadDirPage(*h);
    if (!page) {
      if (StatusCodeOf(page.error()) != SSH_FX_EOF) failed = page.error();
      break;
    }
    for (auto& e : *page) {
      if (e.Filename == "." || e.Filename == "..") continue;
      all.push_back(std::move(e));
    }
  }
  Error cerr = CloseHandle(*h);
  if (failed) return Unexpected(failed);
  if (cerr) return Unexpected(cerr);
  return all;
}

namespace {

// dataOf takes the answer to one read of want bytes: its data into dst (at most want bytes), the
// count in *got. An empty answer or an SSH_FX_EOF status is vfsz::ErrEOF; other failures pass on.
Error dataOf(const Reply& r, size_t want, char* dst, size_t* got) {
  *got = 0;
  if (r.err) return r.err;
  if (r.type == FXP_STATUS) {
    Error err = statusOf(r);
    if (!err) return badReply(r.type);
    return StatusCodeOf(err) == SSH_FX_EOF ? vfsz::ErrEOF : err;
  }
  if (r.type != FXP_DATA) return badReply(r.type);
  Buf b(r.body);
  std::string_view data = b.view();
  if (!b.ok() || data.size() > want) return ErrBadReply;
  if (data.empty()) return vfsz::ErrEOF;
  std::memcpy(dst, data.data(), data.size());
  *got = data.size();
  return {};
}

}  // namespace

std::future<Reply> Client::sendRead(const std::string& handle, uint64_t offset, size_t n) {
  std::string b = pathBody(handle);
  putU64(b, offset);
  putU32(b, static_cast<uint32_t>(n));
  return impl_->send(FXP_READ, b);
}

vfsz::IOResult Client::ReadAt(const std::string& handle, std::span<char> buf, uint64_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    // Send a window of reads, then take their data in order.
    std::vector<std::pair<size_t, std::future<Reply>>> inflight;
    size_t at = done;
    while (at < buf.size() && inflight.size() < kMaxInFlight) {
      size_t n = std::min(kChunk, buf.size() - at);
      inflight.emplace_back(n, sendRead(handle, offset + at, n));
      at += n;
    }
    Error err;
    bool shortRead = false;
    for (auto& [want, fut] : inflight) {
      Reply r = fut.get();
      if (err || shortRead) continue;  // drain the rest
      size_t got = 0;
      err = dataOf(r, want, buf.data() + done, &got);
      done += got;
      if (!err && got < want) shortRead = true;  // ask again from here
    }
    if (err) return {static_cast<int64_t>(done), err};
  }
  return {static_cast<int64_t>(done), {}};
}

// ---- reading in order with reads sent ahead ----------------------------------------------------

struct Client::ReadAhead::State {
  struct Sent {
    uint64_t off;
    size_t want;
    std::future<Reply> reply;
  };
  Client& c;
  std::string handle;
  std::deque<Sent> sent;  // reads in flight, in order and back to back
  uint64_t end = 0;       // the offset after the last of them
  size_t ahead = 0;       // bytes to keep asked for past the caller's buffer
  std::string spill;      // data of the last answer past the caller's buffer, at spillOff
  uint64_t spillOff = 0;
  std::vector<char> scratch;  // room for one answer

  // restart: no reads in flight; the next one goes out after the spilled data or at off.
  void restart(uint64_t off) {
    sent.clear();
    end = spill.empty() ? off : spillOff + spill.size();
  }
  void drop() {
    // Answers to reads dropped here are discarded as they come; the server answers a handle's
    // requests in order, so a later write or close on the handle is never overtaken by them.
    sent.clear();
    spill.clear();
  }
};

Client::ReadAhead::ReadAhead(Client& c, std::string handle)
    : s_(new State{c, std::move(handle), {}, 0, 0, {}, 0, {}}) {}
Client::ReadAhead::~ReadAhead() = default;

void Client::ReadAhead::Drop() {
  s_->drop();
  s_->ahead = 0;
}

vfsz::IOResult Client::ReadAhead::Read(std::span<char> buf, uint64_t offset) {
  State& s = *s_;
  const bool inOrder = (!s.spill.empty() && s.spillOff == offset) ||
                       (s.spill.empty() && !s.sent.empty() && s.sent.front().off == offset);
  if (!inOrder) {
    s.drop();
    s.ahead = 0;
  }
  size_t done = 0;
  if (!s.spill.empty()) {
    const size_t n = std::min(s.spill.size(), buf.size());
    std::memcpy(buf.data(), s.spill.data(), n);
    s.spill.erase(0, n);
    s.spillOff += n;
    done = n;
  }
  if (s.sent.empty()) s.restart(offset + done);
  Error err;
  while (done < buf.size()) {
    // The reads for the rest of the buffer and the stretch ahead, within the window.
    const uint64_t target = offset + buf.size() + s.ahead;
    while (s.end < target && s.sent.size() < kMaxInFlight) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, target - s.end));
      s.sent.push_back({s.end, n, s.c.sendRead(s.handle, s.end, n)});
      s.end += n;
    }
    State::Sent front = std::move(s.sent.front());
    s.sent.pop_front();
    Reply r = front.reply.get();
    const size_t room = buf.size() - done;
    size_t got = 0;
    if (front.want <= room) {
      err = dataOf(r, front.want, buf.data() + done, &got);
    } else {
      s.scratch.resize(front.want);
      err = dataOf(r, front.want, s.scratch.data(), &got);
      const size_t take = std::min(got, room);
      std::memcpy(buf.data() + done, s.scratch.data(), take);
      s.spill.assign(s.scratch.data() + take, got - take);
      s.spillOff = offset + done + take;
      got = take;
    }
    done += got;
    if (err) break;
    if (got + s.spill.size() < front.want) {
      // A short answer leaves a gap before the reads after it: ask again from here.
      s.drop();
      s.restart(offset + done);
    }
  }
  if (err) {
    s.drop();
    s.ahead = 0;
    return {static_cast<int64_t>(done), err};
  }
  // A buffer filled in order: the next one is likely wanted too, so its reads go out now and
  // their answers travel while the caller uses this one.
  // The stretch ahead grows with every such buffer, up to the window.
  s.ahead = std::min(std::max(buf.size(), 2 * s.ahead), kChunk * kMaxInFlight);
  const uint64_t target = offset + buf.size() + s.ahead;
  if (s.sent.empty()) s.restart(offset + buf.size());
  while (s.end < target && s.sent.size() < kMaxInFlight) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, target - s.end));
    s.sent.push_back({s.end, n, s.c.sendRead(s.handle, s.end, n)});
    s.end += n;
  }
  return {static_cast<int64_t>(done), {}};
}

vfsz::IOResult Client::WriteAt(const std::string& handle, std::string_view data, uint64_t offset) {
  size_t sent = 0;
  size_t good = 0;
  while (sent < data.size()) {
    std::vector<std::pair<size_t, std::future<Reply>>> inflight;
    while (sent < data.size() && inflight.size() < kMaxInFlight) {
      size_t n = std::min(kChunk, data.size() - sent);
      std::string b = pathBody(handle);
      putU64(b, offset + sent);
      putStr(b, data.substr(sent, n));
      inflight.emplace_back(n, impl_->send(FXP_WRITE, b));
      sent += n;
    }
    Error err;
    for (auto& [n, fut] : inflight) {
      Error e = statusOf(fut.get());
      if (!err && e) err = e;
      if (!err) good += n;
    }
    if (err) return {static_cast<int64_t>(good), err};
  }
  return {static_cast<int64_t>(good), {}};
}

}  // namespace vorn::sftpfs
