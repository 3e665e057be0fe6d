// sftp_client.h — SftpClient, the SFTP object of scripts: one SSH connection with one SFTP
// session, configured from a URL and a JSON payload, with key or password login, host-key pinning,
// listings, folder and file operations and the eight transfer methods of the shared pipeline.
//
// No method throws: every failure is logged through the client's Logger under "SftpClient.<method>"
// and answered with false, an empty list or nullopt. Passwords, keys and pass phrases never reach a
// log line. A client serves one caller at a time and takes no lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "zeltan/clients/clients.h"
#include "zeltan/clients/dir_list_item.h"

namespace vorn::sftpfs {
class Client;
}

namespace vorn::sftpclient {

using clients::DirListItem;

// The key-exchange methods offered, in order of preference.
inline constexpr const char* kKexMethods =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
    "diffie-hellman-group14-sha256,diffie-hellman-group14-sha1";

// The client's own fingerprint forms of a host key's wire encoding.
[[nodiscard]] std::string FingerprintMD5(std::string_view blob);     // "aa:bb:..." lower-case hex
[[nodiscard]] std::string FingerprintSHA1(std::string_view blob);    // "SHA1:" padded base64
[[nodiscard]] std::string FingerprintSHA256(std::string_view blob);  // "SHA256:" padded base64

class SftpClient : public clients::ClientBase {
 public:
  // A client as the script constructor makes it: empty fields, the default options, no connection.
  explicit SftpClient(clients::LoggerPtr log);
  ~SftpClient() override;

  std::string Host;
  std::string User;
  std::string Pass;
  std::string KeyFile;
  std::string KeyFilePass;
  std::string HostID;
  std::string HostKeyMD5;
  std::string HostKeySHA1;
  std::string HostKeySHA256;
  bool InsecureSkipVerify = false;
  clients::ClientOptionsPtr Options;
  std::string PrivateKeyPEM;

  SftpClient& Configure(const std::string& url, const std::optional<std::string>& payload = std::nullopt);
  bool Connect();
  bool Close();
  std::vector<DirListItem> ListDir(const std::string& folder, int64_t mode);
  std::vector<DirListItem> ListDirR(const std::string& folder, int64_t mode);
  std::vector<DirListItem> ListFiles(const std::string& folder, const std::string& mask);
  std::vector<DirListItem> ListFilesR(const std::string& folder, const std::string& mask);
  bool MakeDir(const std::string& folder);
  bool RenDir(const std::string& oldPath, const std::string& newPath);
  bool DelDir(const std::string& folder);
  bool DelTree(const std::string& folder);
  std::optional<DirListItem> Stat(const std::string& path);
  bool Rename(const std::string& oldPath, const std::string& newPath);
  bool Delete(const std::string& path);
  bool Download(const std::string& pattern, const std::string& localFolder);
  bool DownloadR(const std::string& pattern, const std::string& localFolder);
  bool DownloadWithPath(const std::string& pattern, const std::string& localFolder, int64_t strip);
  bool DownloadWithPathR(const std::string& pattern, const std::string& localFolder, int64_t strip);
  bool Upload(const std::string& pattern, const std::string& remoteFolder);
  bool UploadR(const std::string& pattern, const std::string& remoteFolder);
  bool UploadWithPath(const std::string& pattern, const std::string& remoteFolder, int64_t strip);
  bool UploadWithPathR(const std::string& pattern, const std::string& remoteFolder, int64_t strip);

  // Connected: a session is open.
  [[nodiscard]] bool Connected() const { return session_ != nullptr; }
  // The address Connect dials: Host, with ":22" when it names no port.
  [[nodiscard]] std::string DialAddress() const;

  class store;

 private:
  bool internalDownload(const std::string& pattern, const std::string& local, bool recursive, int64_t strip,
                        bool keepPath);
  bool internalUpload(const std::string& pattern, const std::string& remote, bool recursive, int64_t strip,
                      bool keepPath);
  bool connected(const char* method);
  std::vector<DirListItem> walkList(const std::string& folder,
                                    const std::function<bool(const DirListItem&, bool isDir)>& keep);

  // setSession replaces the session (closing none) and ties the new one to the client's context:
  // the context's end cuts its connection, so a server that stops answering holds no call longer.
  void setSession(std::shared_ptr<sftpfs::Client> s);

  std::shared_ptr<sftpfs::Client> session_;
  // Cuts session_'s connection when the context ends; always dropped before session_ changes.
  std::unique_ptr<std::stop_callback<std::function<void()>>> cutOnEnd_;
  std::unique_ptr<store> store_;
};

}  // namespace vorn::sftpclient
