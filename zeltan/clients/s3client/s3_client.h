// s3_client.h — S3Client, the script object for one bucket of an S3-compatible store: configured
// from an "s3://" URL and a JSON payload, connected without a request, with listings by prefix,
// folders as marker objects, renames as copy and delete, and the eight transfer methods of the
// shared pipeline (objects listed by prefix and mask, data through the transfer manager).
//
// Script paths are "/"-separated and become keys with the key forms below ("." and ".." are not
// resolved: a key is a name, not a path). No method throws: every failure is logged through the
// client's Logger under "S3Client.<method>" and answered with false, an empty or partial list or
// nullopt. The secret key and the encryption key never reach a log line. A client serves one
// caller at a time and takes no lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zeltan/clients/clients.h"
#include "zeltan/clients/internal/listing/listing.h"
#include "zeltan/jsapi/files.h"

namespace vorn::cloud::s3 {
class S3Client;
struct ChainSettings;
}

namespace vorn::s3client {

using jsapi::DirListItem;

// The key forms (see listing.h).
using clients::listing::DirKey;
using clients::listing::JoinKey;
using clients::listing::ObjKey;
using clients::listing::ParentKey;

class S3Client : public clients::ClientBase {
 public:
  explicit S3Client(clients::LoggerPtr log);
  ~S3Client() override;

  std::string Region;
  std::string AccessKey;
  std::string SecretKey;  // a credential: never logged
  std::string Bucket;
  std::string Endpoint;
  bool UsePathStyle = false;
  std::string EncryptionPass;  // kept; no operation reads it
  clients::ClientOptionsPtr Options;

  S3Client& Configure(const std::string& url, const std::optional<std::string>& payload = std::nullopt);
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

  [[nodiscard]] bool Connected() const { return client_ != nullptr; }

  // Where the credential chain looks for container and instance credentials (tests point it at
  // loopback); the defaults are the standard addresses.
  void SetChainSettings(const cloud::s3::ChainSettings& c);

  class store;

 private:
  bool connected(const char* method);
  bool internalDownload(const std::string& pattern, const std::string& local, bool recursive, int64_t strip, bool keepPath);
  bool internalUpload(const std::string& pattern, const std::string& remote, bool recursive, int64_t strip, bool keepPath);
  // listAll lists prefix page after page (delimiter "/" when oneLevel), calling page for each; a
  // failed page is logged under fn as "list <prefix>: ..." and gives false.
  template <class F>
  bool listAll(const std::string& fn, const std::string& prefix, bool oneLevel, F&& page);

  std::shared_ptr<cloud::s3::S3Client> client_;
  std::shared_ptr<cloud::s3::ChainSettings> chain_;
  std::unique_ptr<store> store_;
};

}  // namespace vorn::s3client
