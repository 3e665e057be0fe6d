// ftp_conn.h — an FTP control connection of our own on sockets and OpenSSL: plain, explicit TLS
// ("AUTH TLS" before the login) or implicit TLS (TLS from the first byte), passive data
// connections (EPSV, then PASV), and data connections protected with "PBSZ 0" / "PROT P" that
// resume the control connection's TLS session (servers such as vsftpd require it by default).
//
// Listings use MLSD when the server announces MLST in its FEAT reply and LIST otherwise (Unix and
// DOS line forms). Every argument is checked before anything is sent: one holding CR, LF or NUL is
// refused, so a file name cannot add commands. The passive address the server names is not used:
// data connections go to the control connection's peer at the port it named. One connection
// serves one caller at a time; nothing is locked.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "zeltan/clients/transfer.h"

namespace vorn::ftpsclient {

enum class TLSMode { None = 0, Explicit = 1, Implicit = 2 };

struct DialConfig {
  std::string Host;  // host name or address (IPv6 without brackets)
  int Port = 21;
  TLSMode TLS = TLSMode::None;
  std::string ServerName;  // checked against the certificate
  bool InsecureSkipVerify = false;
  std::chrono::milliseconds Timeout{30000};  // dial, TLS handshake and greeting
  // Bounds the connection's whole life: its end cuts the control connection, so a server that
  // stops answering fails the waiting call at once. The background context by default.
  Context Ctx;
};

// A reply that was not the one expected (As<ReplyError>): its code and text.
struct ReplyError {
  int Code = 0;
  std::string Text;
};

inline const Error ErrBadArgument = Error::Sentinel("ftp: an argument holds CR, LF or NUL");

class Conn {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Conn>> Dial(const DialConfig& cfg);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  [[nodiscard]] Error Login(const std::string& user, const std::string& pass);
  [[nodiscard]] Error Quit();
  // Cmd sends one command line and expects the reply code.
  [[nodiscard]] Error Cmd(int expect, const std::string& line);
  [[nodiscard]] Result<std::vector<clients::StoreEntry>> List(const std::string& path);
  [[nodiscard]] Result<std::unique_ptr<clients::RemoteReader>> Retr(const std::string& path);
  // Stor: the transfer's closing reply is the Close result of the writer.
  [[nodiscard]] Result<std::unique_ptr<clients::RemoteWriter>> Stor(const std::string& path);
  [[nodiscard]] Error Rename(const std::string& from, const std::string& to);

  struct Impl;

 private:
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ParseListLine reads one LIST line (Unix or DOS form); false for lines that are no entry.
bool ParseListLine(const std::string& line, clients::StoreEntry& out, TimePoint now);
// ParseMLSDLine reads one MLSD fact line; false when it has no name.
bool ParseMLSDLine(const std::string& line, clients::StoreEntry& out);

}  // namespace vorn::ftpsclient
