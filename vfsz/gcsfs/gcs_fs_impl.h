// gcs_fs_impl.h — the Google Cloud Storage back end's class, for its own sources and its tests;
// callers build the back end through New (gcs_fs.h).
#pragma once

#include <memory>
#include <string>

#include "cloud/gcs.h"
#include "vfsz/gcsfs/gcs_fs.h"
#include "vfsz/objectfs/object_fs.h"

namespace vorn::gcsfs {

// The shared object-store tree in objectFS works out paths, listings and transfers and reaches the
// bucket through the protected overrides here. An Option is a plain function that writes into the
// public fields, so options can be applied to a bare gcsFS, as the tests do, and a later one
// replaces what an earlier one set. The fields must be complete before the client is made from
// them.
class gcsFS final : public objectfs::objectFS {
 public:
  gcsFS();
  ~gcsFS() override;
  std::string Name() const { return "vfs-gcs"; }
  Error Detach() override;

  std::string projectID;
  std::string bucketName;
  std::string credentialsJSON;
  // WithURL stores a parsed number as it stands, -4 included; the option itself sets no lower
  // bound.
  int64_t uploadConcurrency = 0;
  int64_t downloadConcurrency = 0;
  std::string encKey;
  std::shared_ptr<cloud::gcs::Client> gcsClient;
  std::string endpointOverride;
  std::string metadataHost;
  std::string caBundle;

  // The folder lives in the base class, and the reference lets options write it. The tests expect
  // "a/b/" to be kept as "/a/b" and the top of the bucket as an empty string.
  std::string& bucketPath() { return prefixPath_; }
  vfsz::PermissionCheckerPtr& permsRef() { return perms; }
  void setLog(vfsz::LogCB cb) { logCB = std::move(cb); }
  [[nodiscard]] Error makeGCSClient();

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
  bool openWaitsForStore() override { return true; }
  Result<int64_t> upload(const Context& ctx, const std::string& key, vfsz::Reader& src, bool dirMarker,
                         const std::string& path) override;
  Error copyObject(const Context& ctx, const std::string& srcKey, const std::string& dstKey) override;
  std::string urlOf(const std::string& remotePath) override;

 private:
  // A length other than 32, unset included, gives the empty string, so callers get either a full
  // key or none.
  [[nodiscard]] std::string key32() const { return encKey.size() == 32 ? encKey : std::string(); }
};

}  // namespace vorn::gcsfs
