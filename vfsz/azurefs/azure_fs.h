// azure_fs.h — the Azure Blob back end: a VirtualFS over one container, optionally below a folder
// of it (the container path).
//
// The settings come from the VFS definition's JSON payload (AzurePayload) and its "azblob://"
// target URL, applied as options in order (the URL last, so it wins). New checks them and makes
// the container client without calling the service; a wrong key, signature or container shows
// at the first operation or at Probe. Folders, listings, transfers and renames are those of the
// shared object-store tree (vfsz/objectfs). Read-only after New; safe to share between tasks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud/azure.h"
#include "vfsz/objectfs/object_fs.h"

namespace vorn::azurefs {

inline const Error ErrAccountNameEmpty = Error::Sentinel("account name cannot be empty");
inline const Error ErrAccountKeyEmpty = Error::Sentinel("account key cannot be empty");
inline const Error ErrContainerNameEmpty = Error::Sentinel("container name cannot be empty");

// The JSON settings of an Azure VFS definition.
struct AzurePayload {
  std::string AccountName;
  std::string AccountKey;
  std::string ContainerName;
  std::string Endpoint;
  bool Insecure = false;
  int64_t UploadConcurrency = 0;
  int64_t DownloadConcurrency = 0;
  std::string SASToken;
  std::string EncryptionPass;
};
// ValidAzurePayloadFromString never fails: a text that does not decode gives the empty payload
// with both concurrencies 3.
[[nodiscard]] AzurePayload ValidAzurePayloadFromString(const std::string& text);

class azureFS;
using Option = std::function<void(azureFS&)>;

[[nodiscard]] Option WithAccountName(std::string name);
[[nodiscard]] Option WithAccountKey(std::string key);
[[nodiscard]] Option WithSASToken(std::string token);
[[nodiscard]] Option WithContainerName(std::string name);
[[nodiscard]] Option WithEndpoint(std::string hostSuffix);
[[nodiscard]] Option WithInsecureSkipVerify(bool insecure);
[[nodiscard]] Option WithUploadConcurrency(int64_t n);
[[nodiscard]] Option WithDownloadConcurrency(int64_t n);
[[nodiscard]] Option WithPermissionChecker(vfsz::PermissionCheckerPtr perms);
// WithEncryption sets the customer-provided key derived from the pass phrase (none when empty).
[[nodiscard]] Option WithEncryption(const std::string& pass);
// WithURL reads an "azblob://" target: container@endpoint or container, the container path,
// "accountName", "insecure", "uploadConcurrency", "downloadConcurrency". Other texts change nothing.
[[nodiscard]] Option WithURL(const std::string& target);
[[nodiscard]] Option WithLogCallback(vfsz::LogCB cb);
// WithCABundle: a PEM file of CAs the connection trusts instead of the system store (tests).
[[nodiscard]] Option WithCABundle(std::string path);

// New builds the back end, or fails with the first missing setting (account name, key or
// signature, container, permission checker).
[[nodiscard]] Result<vfsz::VirtualFSPtr> New(std::vector<Option> opts);

class azureFS final : public objectfs::objectFS {
 public:
  azureFS();
  std::string Name() const { return "vfs-azure"; }
  Error Detach() override { return {}; }

  // Settings, filled by the options and New, read-only afterwards.
  std::string accountName;
  std::string accountKey;
  std::string containerName;
  std::string endpoint;
  bool insecureSkipVerify = false;
  int64_t uploadConcurrency = 0;
  int64_t downloadConcurrency = 0;
  std::string sasToken;
  std::string cpkKey;
  std::string cpkKeyHash;
  std::shared_ptr<cloud::azure::ContainerClient> azClient;
  std::string caBundle;

  std::string& containerPath() { return prefixPath_; }
  vfsz::PermissionCheckerPtr& permsRef() { return perms; }
  void setLog(vfsz::LogCB cb) { logCB = std::move(cb); }
  [[nodiscard]] Error makeAzureClient();
  // doInternalBlobCopy copies inside the store (polling the copy status), or through the node
  // when a customer-provided key is set.
  [[nodiscard]] Error doInternalBlobCopy(const Context& ctx, const std::string& src, const std::string& dst);
  [[nodiscard]] Error doClientSideBlobCopy(const Context& ctx, const std::string& src, const std::string& dst);

 protected:
  Result<objectfs::Object> headObject(const std::string& key) override;
  bool isNotExist(const Error& err) override;
  Result<objectfs::Page> listPage(const Context& ctx, const std::string& prefix, const std::string& delimiter,
                                  int pageSize, const std::string& next) override;
  Error writeMarker(const Context& ctx, const std::string& key) override;
  Error deleteObject(const Context& ctx, const std::string& key) override;
  bool isDirObject(const objectfs::Object& o) override;
  Error download(const Context& ctx, const std::string& key, int64_t offset, vfsz::Writer& sink,
                 const std::function<void()>& started, int64_t* copied) override;
  bool openWaitsForStore() override { return false; }
  Result<int64_t> upload(const Context& ctx, const std::string& key, vfsz::Reader& src, bool dirMarker,
                         const std::string& path) override;
  Error copyObject(const Context& ctx, const std::string& srcKey, const std::string& dstKey) override;
  std::string urlOf(const std::string& remotePath) override;

 private:
  [[nodiscard]] cloud::azure::CPK cpk() const { return {cpkKey, cpkKeyHash}; }
};

// hasDirIndicators: content type "application/x-directory", or metadata "hdi_isfolder" = "true"
// (name and value in any case).
[[nodiscard]] bool hasDirIndicators(const std::string& contentType, const std::map<std::string, std::string>& md);

}  // namespace vorn::azurefs
