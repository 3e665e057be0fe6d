// sftp_client.h — an SSH connection with one SFTP version 3 session on its "sftp" subsystem
// channel, shared by any number of callers.
//
// Dial opens the TCP connection within a time limit, runs the SSH handshake (host-key check,
// then password and public-key authentication in that order), starts the "sftp" subsystem and
// exchanges the version packets. After that one I/O task owns the SSH session: callers hand it
// framed requests and wait for the reply carrying their request id, so many requests are in flight
// on the one channel at once (the SSH library's session is not safe for use from several tasks).
//
// Every server status other than OK comes back as an error carrying SftpStatus (As<SftpStatus>):
// SSH_FX_NO_SUCH_FILE also wraps the does-not-exist condition, SSH_FX_PERMISSION_DENIED the
// permission condition and SSH_FX_EOF the end of data. A connection that breaks or is closed fails
// every waiting and later request with status 7 (SSH_FX_CONNECTION_LOST). All operations are safe
// to call from many tasks at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "vfsz/vfsz/vfs.h"

namespace vorn::sftpfs {

// ---- status codes of the protocol ---------------------------------------------------------------
inline constexpr uint32_t SSH_FX_OK = 0;
inline constexpr uint32_t SSH_FX_EOF = 1;
inline constexpr uint32_t SSH_FX_NO_SUCH_FILE = 2;
inline constexpr uint32_t SSH_FX_PERMISSION_DENIED = 3;
inline constexpr uint32_t SSH_FX_FAILURE = 4;
inline constexpr uint32_t SSH_FX_BAD_MESSAGE = 5;
inline constexpr uint32_t SSH_FX_NO_CONNECTION = 6;
inline constexpr uint32_t SSH_FX_CONNECTION_LOST = 7;
inline constexpr uint32_t SSH_FX_OP_UNSUPPORTED = 8;

// ---- open flags of SSH_FXP_OPEN -----------------------------------------------------------------
inline constexpr uint32_t SSH_FXF_READ = 0x01;
inline constexpr uint32_t SSH_FXF_WRITE = 0x02;
inline constexpr uint32_t SSH_FXF_APPEND = 0x04;
inline constexpr uint32_t SSH_FXF_CREAT = 0x08;
inline constexpr uint32_t SSH_FXF_TRUNC = 0x10;
inline constexpr uint32_t SSH_FXF_EXCL = 0x20;

// ---- attribute flags ----------------------------------------------------------------------------
inline constexpr uint32_t SSH_FILEXFER_ATTR_SIZE = 0x01;
inline constexpr uint32_t SSH_FILEXFER_ATTR_UIDGID = 0x02;
inline constexpr uint32_t SSH_FILEXFER_ATTR_PERMISSIONS = 0x04;
inline constexpr uint32_t SSH_FILEXFER_ATTR_ACMODTIME = 0x08;
inline constexpr uint32_t SSH_FILEXFER_ATTR_EXTENDED = 0x80000000;

// The payload of a server status error (and of the connection's own statuses 6 and 7).
struct SftpStatus {
  uint32_t Code = 0;
  std::string Msg;
  std::string Lang;
};
// StatusError makes the error of a status: `sftp: "<msg>" (SSH_FX_...)`.
[[nodiscard]] Error StatusError(uint32_t code, std::string msg);
// StatusCodeOf: the status of an SftpStatus in err's chain; -1 when there is none.
[[nodiscard]] int64_t StatusCodeOf(const Error& err);
// StatusName: "SSH_FX_NO_SUCH_FILE" and so on; "SSH_FX_<n>" for unknown codes.
[[nodiscard]] std::string StatusName(uint32_t code);

// The name looked up when resolving a host failed (As<DNSFailure>); the error text is
// "dial tcp: lookup <name>: <reason>".
struct DNSFailure {
  std::string Name;
};
// A network operation that failed (As<NetOpFailure>); Timeout is set for a time-out.
struct NetOpFailure {
  std::string Op;
  std::string Addr;
  bool Timeout = false;
};

// ErrSFTPStart: the SSH session was up and authenticated, but the "sftp" subsystem or its version
// exchange failed. A dial that failed there wraps it; its text stays the step's own.
inline const Error ErrSFTPStart = Error::Sentinel(ErrorCode::Unavailable, "sftp: the subsystem did not start");

// The attributes of a file as the protocol carries them; Flags says which fields are present.
struct Attrs {
  uint32_t Flags = 0;
  uint64_t Size = 0;
  uint32_t UID = 0;
  uint32_t GID = 0;
  uint32_t Permissions = 0;
  uint32_t Atime = 0;
  uint32_t Mtime = 0;
  std::vector<std::pair<std::string, std::string>> Extended;
};

// One entry of a folder listing (SSH_FXP_NAME).
struct NameEntry {
  std::string Filename;
  std::string Longname;
  Attrs Attr;
};

// DialConfig: the user, the credentials and the host-key check of one connection.
struct DialConfig {
  std::string User;
  std::string Password;  // the "password" method when not empty
  // The "publickey" method when set: the private key in OpenSSH or PEM form and its pass phrase.
  std::string PrivateKey;
  std::string PrivateKeyPass;
  // Called with the server host key's wire encoding during the handshake; an error refuses the
  // server. Empty: every host key is taken.
  std::function<Error(std::string_view keyBlob)> HostKeyCheck;
  // Limit of the TCP connect and, separately, of the SSH handshake with authentication and the
  // start of SFTP (zero: no limit for the handshake).
  std::chrono::milliseconds ConnectTimeout{10000};
  std::chrono::milliseconds HandshakeTimeout{0};
  // Key-exchange methods in order of preference, comma separated; empty: the SSH library's list.
  std::string KexMethods;
  // Called with the banner the server sent before authentication, when there was one.
  std::function<void(std::string_view banner)> Banner;
  // Offer the "password" method also when Password is empty.
  bool PasswordAlways = false;
  // Bounds the whole dial (the TCP connect, the handshake, the start of SFTP): its end cuts the
  // connection, and the dial answers the context's error. The background context by default.
  Context Ctx;
};

// CheckPrivateKey reads the key with its pass phrase (empty for none) and answers its error.
[[nodiscard]] Error CheckPrivateKey(const std::string& key, const std::string& pass);

struct Reply;  // one answer of the server, kept inside the client

class Client {
 public:
  // Dial connects to host (an IPv6 address without brackets) and port and starts SFTP.
  [[nodiscard]] static Result<std::shared_ptr<Client>> Dial(const std::string& host, int port, const DialConfig& cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Close ends the session and the connection; waiting and later requests fail with status 7.
  // Safe to call more than once.
  void Close();
  // Abort cuts the connection at once, from any task: waiting and later requests fail as on a lost
  // connection. The client must still be closed; Abort must not run at the same time as Close.
  void Abort();
  // Lost: the connection broke or was closed.
  [[nodiscard]] bool Lost() const;
  // The extensions that the server announced in its version packet (name, data).
  [[nodiscard]] const std::vector<std::pair<std::string, std::string>>& Extensions() const { return extensions_; }

  // ---- one request each ----
  [[nodiscard]] Result<Attrs> Stat(const std::string& path);
  [[nodiscard]] Result<Attrs> Lstat(const std::string& path);
  [[nodiscard]] Error Setstat(const std::string& path, const Attrs& attrs);
  [[nodiscard]] Error Mkdir(const std::string& path);
  [[nodiscard]] Error Rmdir(const std::string& path);
  [[nodiscard]] Error Remove(const std::string& path);
  [[nodiscard]] Error Rename(const std::string& oldPath, const std::string& newPath);
  // ReplaceWith renames oldPath over newPath, replacing an existing file in one step where the
  // server offers "posix-rename@openssh.com"; elsewhere an existing newPath is removed first.
  [[nodiscard]] Error ReplaceWith(const std::string& oldPath, const std::string& newPath);
  // Symlink sends target first and link second, the order OpenSSH servers read.
  [[nodiscard]] Error Symlink(const std::string& target, const std::string& link);
  // StatVFS: the "statvfs@openssh.com" extended request.
  [[nodiscard]] Result<vfsz::StatVFSRecord> StatVFS(const std::string& path);
  [[nodiscard]] Result<std::string> Open(const std::string& path, uint32_t pflags);
  [[nodiscard]] Result<std::string> OpenDir(const std::string& path);
  [[nodiscard]] Error CloseHandle(const std::string& handle);
  [[nodiscard]] Result<Attrs> Fstat(const std::string& handle);
  // ReadDirPage: one SSH_FXP_READDIR; the end of the listing is an error with status 1.
  [[nodiscard]] Result<std::vector<NameEntry>> ReadDirPage(const std::string& handle);

  // ---- composed ----
  // ReadDir: open, read until the end, close; "." and ".." are dropped, the order kept.
  [[nodiscard]] Result<std::vector<NameEntry>> ReadDir(const std::string& path);
  // ReadAt fills buf from offset with many reads in flight; fewer bytes than asked come with an
  // error wrapping vfsz::ErrEOF at the end of the file.
  [[nodiscard]] vfsz::IOResult ReadAt(const std::string& handle, std::span<char> buf, uint64_t offset);
  // WriteAt writes data at offset with many writes in flight; the count is the bytes before the
  // first failed write.
  [[nodiscard]] vfsz::IOResult WriteAt(const std::string& handle, std::string_view data, uint64_t offset);

  // ReadAhead reads one handle in order for one task. After a read that filled the caller's buffer
  // it sends the reads of the next stretch (growing to 64 requests of 32 KiB) before it returns,
  // so the server's answers travel while the caller uses the data; a read anywhere else first
  // drops what was sent ahead. The client must outlive it.
  class ReadAhead {
   public:
    ReadAhead(Client& c, std::string handle);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;
    // Read fills buf from offset as ReadAt does.
    [[nodiscard]] vfsz::IOResult Read(std::span<char> buf, uint64_t offset);
    // Drop forgets the reads sent ahead; call it before the file changes through its handle.
    void Drop();

   private:
    struct State;
    std::unique_ptr<State> s_;
  };

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  [[nodiscard]] static Result<std::shared_ptr<Client>> dial(const std::string& host, int port, const DialConfig& cfg);
  // sendRead sends one SSH_FXP_READ; the future gives its answer.
  std::future<Reply> sendRead(const std::string& handle, uint64_t offset, size_t n);
  std::unique_ptr<Impl> impl_;
  std::vector<std::pair<std::string, std::string>> extensions_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace vorn::sftpfs
