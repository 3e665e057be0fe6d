// azure_fs_impl.h — the Azure Blob back end's class, for its own sources and its tests; callers
// build the back end through New (azure_fs.h).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "cloud/azure.h"
#include "vfsz/azurefs/azure_fs.h"
#include "vfsz/objectfs/object_fs.h"

namespace vorn::azurefs {

class azureFS final : public objectfs::objectFS {
 public:
  azureFS();
  ~azureFS() override;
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
