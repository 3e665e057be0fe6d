// sftp_fs.h — the SFTP back end: a VirtualFS over one folder (the remote root) of an SFTP server.
//
// Settings come from the definition's JSON payload (SftpPayload) and its "sftp://" target URL, as
// options applied in order (the URL after the payload). New checks them, reads the private key,
// connects and, when asked, creates the remote root. The server's host key must match the pinned
// fingerprint; without one New refuses and names the fingerprint the server presents.
//
// One SSH connection and SFTP session (a Client) serve every caller. Path resolution repairs a
// lost connection: it reconnects after waits of 0, 1, 2, ... seconds, at most maxRetries + 1
// times. Detach closes the connection for good. All operations may run on many tasks at once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vfsz/sftpfs/sftp_client.h"
#include "vfsz/vfsz/backend.h"
#include "vfsz/vfsz/base_fs.h"
#include "vfsz/vfsz/perms.h"

namespace vorn::sftpfs {

// The JSON settings of an SFTP VFS definition.
struct SftpPayload {
  std::string Username;
  std::string Password;
  std::string PrivateKey;
  std::string PrivateKeyPass;
  int64_t MaxRetries = 0;
  std::string RetryInterval;
  // RetryIntervalDuration reads RetryInterval as a duration text ("1s", "1m30s"); 1 s otherwise.
  [[nodiscard]] std::chrono::nanoseconds RetryIntervalDuration() const;
};
// ValidSftpPayloadFromString never fails: a text that does not decode gives the fallback payload
// (no credentials, "retry_interval" "1s", MaxRetries 3).
[[nodiscard]] SftpPayload ValidSftpPayloadFromString(const std::string& text);

// ParseDuration reads a duration text: decimal numbers with units ns, us, µs, ms, s, m, h.
[[nodiscard]] Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

inline const Error ErrSftpHostNotSet = Error::Sentinel("SFTP host not set");
inline const Error ErrSftpUserNotSet = Error::Sentinel("SFTP user not set");
inline const Error ErrNoCredentials = Error::Sentinel("at least one of password or private key must be set");
inline const Error ErrHostKeyMismatch = Error::Sentinel("SFTP server host key does not match the expected fingerprint");
inline const Error ErrHostKeyFingerprintInvalid =
    Error::Sentinel("the configured SFTP host key fingerprint is not a valid SHA256 or MD5 fingerprint");
inline const Error ErrNoHostKeyFingerprint = Error::Sentinel("no SFTP host key fingerprint configured");
inline const Error ErrMaxRetries = Error::Sentinel(
    ErrorCode::Unavailable, "maximum number of retries exceeded, operation failed, remote SFTP server may be down");
inline const Error ErrDetached = Error::Sentinel("virtual file system is detached");
inline const Error ErrObjectNotDir = Error::Sentinel("object exists and is not a directory");
inline const Error ErrSameFile = Error::Sentinel("the source and the target are the same file");

// Host-key fingerprints over the key's SSH wire encoding: "SHA256:" and unpadded base64 of its
// SHA-256 digest; the legacy form is its MD5 digest as 16 lower-case hex pairs joined by ":".
[[nodiscard]] std::string FingerprintSHA256(std::string_view keyBlob);
[[nodiscard]] std::string FingerprintMD5(std::string_view keyBlob);

class sftpFS;
using Option = std::function<void(sftpFS&)>;

[[nodiscard]] Option WithPermissionChecker(vfsz::PermissionCheckerPtr perms);
[[nodiscard]] Option WithSftpUser(std::string user);
[[nodiscard]] Option WithPassword(std::string password);
[[nodiscard]] Option WithPrivateKey(std::string pem);
[[nodiscard]] Option WithPrivateKeyPassphrase(std::string pass);
[[nodiscard]] Option WithMaxRetries(int64_t n);
[[nodiscard]] Option WithRetryInterval(std::chrono::nanoseconds d);
[[nodiscard]] Option WithAutoCreateRemotePath(bool on);
[[nodiscard]] Option WithLogCallback(vfsz::LogCB cb);
// WithURL reads an "sftp://" target: host, port, user, password, remote root and the query keys
// "privateKey", "privateKeyPass", "hostKeyFingerprint", "maxRetries" and "retryInterval".
[[nodiscard]] Option WithURL(const std::string& target);
// WithSleep replaces the wait between reconnections (tests watch the waits through it).
[[nodiscard]] Option WithSleep(std::function<void(std::chrono::seconds)> sleep);

// New builds and connects the back end.
[[nodiscard]] Result<vfsz::VirtualFSPtr> New(std::vector<Option> opts);

// Descriptor: this back end for the back-end registry (type "SFTP"; vfsz/backends/backends.cpp lists it).
[[nodiscard]] vfsz::BackendDescriptor Descriptor();

}  // namespace vorn::sftpfs
