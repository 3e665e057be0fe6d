// ftps_client.h — FtpsClient, the FTP object of scripts: one control connection in plain text or
// under explicit or implicit TLS, configured from a URL and a JSON payload, with listings, folder
// and file operations, raw commands with their reply codes, the transfer type, and the eight
// transfer methods of the shared pipeline with the FTP deltas (no remote folders made, no remote
// times set, "DELE" of a temporary file whose rename failed).
//
// No method throws: every failure is logged through the client's Logger under "FtpsClient.<method>"
// and answered with false, an empty list or nullopt. The password and the URL's user information
// never reach a log line. A client serves one caller at a time and takes no lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zeltan/clients/clients.h"
#include "zeltan/clients/dir_list_item.h"

namespace vorn::ftpsclient {

class Conn;
using clients::DirListItem;

inline constexpr int64_t TLS_MODE_NONE = 0;
inline constexpr int64_t TLS_MODE_EXPLICIT = 1;
inline constexpr int64_t TLS_MODE_IMPLICIT = 2;
inline constexpr const char* FTP_MODE_I = "I";
inline constexpr const char* FTP_MODE_A = "A";

class FtpsClient : public clients::ClientBase {
 public:
  explicit FtpsClient(clients::LoggerPtr log);
  ~FtpsClient() override;

  std::string Host;
  std::string User;
  std::string Pass;
  int64_t TLSMode = TLS_MODE_NONE;
  bool InsecureSkipVerify = false;
  clients::ClientOptionsPtr Options;

  FtpsClient& Configure(const std::string& url, const std::optional<std::string>& payload = std::nullopt);
  bool Connect();
  bool Close();
  bool SetMode(const std::string& mode);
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

  [[nodiscard]] bool Connected() const { return client_ != nullptr; }

  class store;

 private:
  bool connected(const char* method);
  bool internalDownload(const std::string& pattern, const std::string& local, bool recursive, int64_t strip,
                        bool keepPath);
  bool internalUpload(const std::string& pattern, const std::string& remote, bool recursive, int64_t strip,
                      bool keepPath);
  std::optional<std::string> buildFTPLocalPath(const std::string& remotePath, const std::string& remoteFolder,
                                               const std::string& local, int64_t strip, bool keepPath);

  std::unique_ptr<Conn> client_;
  std::unique_ptr<store> store_;
};

}  // namespace vorn::ftpsclient
