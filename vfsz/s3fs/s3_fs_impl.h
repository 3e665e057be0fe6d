// s3_fs_impl.h — the S3 back end's class and helpers, for its own sources and its tests; callers
// build the back end through New (s3_fs.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cloud/s3.h"
#include "vfsz/objectfs/object_fs.h"
#include "vfsz/s3fs/s3_fs.h"

namespace vorn::s3fs {

class s3FS final : public objectfs::objectFS {
 public:
  s3FS();
  ~s3FS() override;
  std::string SvcName() override { return "vfs-s3"; }
  Error Detach() override { return {}; }

  // Settings, filled by the options and New, read-only afterwards.
  std::string virtualMountPoint;
  std::string accessKey;
  std::string accessSecret;
  std::string region;
  std::string bucketName;
  std::string endpoint;
  bool insecureSkipVerify = false;
  bool legacyPathStyle = false;
  std::string sseKey;
  std::string sseHash;
  std::string sseAlgo;
  std::string cacheControl;
  int64_t uploadConcurrency = 3;
  int64_t downloadConcurrency = 3;
  std::shared_ptr<cloud::s3::S3Client> s3Client;
  cloud::s3::ChainSettings chain;

  std::string& bucketPath() { return prefixPath_; }
  vfsz::PermissionCheckerPtr& permsRef() { return perms; }
  void setLog(vfsz::LogCB cb) { logCB = std::move(cb); }
  [[nodiscard]] Error makeS3Client();
  [[nodiscard]] cloud::s3::SSEC sse() const { return {sseAlgo, sseKey, sseHash}; }

  // S3's resolution: the file key, then (kind any) the folder key, then a listing of one key
  // below the folder key. A HEAD answer is a folder or a file by its content type.
  objectfs::Resolved resolvePath(const std::string& path, objectfs::ResolveMode mode,
                                 const std::vector<int>& codes) override;

 protected:
  Result<objectfs::Object> headObject(const std::string& key) override;
  bool isNotExist(const Error& err) override;
  Result<objectfs::Page> listPage(const Context& ctx, const std::string& prefix, const std::string& delimiter,
                                  int pageSize, const std::string& next) override;
  Error writeMarker(const Context& ctx, const std::string& key) override;
  Error deleteObject(const Context& ctx, const std::string& key) override;
  // In listings a folder marker is a key ending in "/".
  bool isDirObject(const objectfs::Object& o) override;
  Error download(const Context& ctx, const std::string& key, int64_t offset, vfsz::Writer& sink,
                 const std::function<void()>& started, int64_t* copied) override;
  Error downloadInto(const Context& ctx, const std::string& key, int64_t offset, filepipe::Writer& pipe,
                     const std::function<void()>& started, int64_t* copied) override;
  bool openWaitsForStore() override { return false; }
  Result<int64_t> upload(const Context& ctx, const std::string& key, vfsz::Reader& src, bool dirMarker,
                         const std::string& path) override;
  Error copyObject(const Context& ctx, const std::string& srcKey, const std::string& dstKey) override;
  std::string urlOf(const std::string& remotePath) override;
};

// targetIsAmazon: an empty endpoint, or a URL whose host lies under Amazon's public S3 domains.
[[nodiscard]] bool targetIsAmazon(const std::string& endpoint);
// convertS3Error turns the store's "missing" answers (status 404, "NotFound", "NoSuchKey",
// "NoSuchBucket", or an error whose code is NotFound) into the does-not-exist condition; others
// pass unchanged. The text is never read.
[[nodiscard]] Error convertS3Error(const Error& err);

// The part size of multipart uploads and of parallel downloads, and the most parts of one upload.
inline constexpr int64_t PartSize = int64_t{8} << 20;
inline constexpr int MaxParts = 10000;

// isDirContentType: "application/x-directory" or "httpd/unix-directory" at the start.
[[nodiscard]] bool isDirContentType(std::string_view contentType);

}  // namespace vorn::s3fs
