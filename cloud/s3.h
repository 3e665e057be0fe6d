// s3.h — an S3 client over the REST API, signed with AWS Signature Version 4.
//
// Requests carry "x-amz-date", "x-amz-content-sha256" (the payload's SHA-256, or UNSIGNED-PAYLOAD
// for a streamed body) and an Authorization header over the canonical request (each path
// segment encoded once, sorted query, the signed "host" with its port). Addressing is
// virtual-hosted (bucket.host) or path-style (host/bucket). Service errors are cloud::HTTPError
// values with the XML body's code and message. Credentials come from a chain: static keys, the
// environment, the shared config and credentials files, then container and instance metadata,
// whose addresses are settings. A client is safe to share between tasks.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "cloud/http.h"

namespace vorn::cloud::s3 {

inline constexpr std::string_view UnsignedPayload = "UNSIGNED-PAYLOAD";

struct Credentials {
  std::string accessKey;
  std::string secret;
  std::string sessionToken;
};

// Where the credential chain looks after static keys; tests point the two addresses at loopback.
struct ChainSettings {
  std::string containerEndpoint = "http://169.254.170.2";
  std::string instanceEndpoint = "http://169.254.169.254";
};

// ResolveCredentials walks the chain: the environment (AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
// AWS_SESSION_TOKEN), the shared credentials and config files (AWS_PROFILE,
// AWS_SHARED_CREDENTIALS_FILE, AWS_CONFIG_FILE), the container endpoint
// (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI) and the instance metadata service.
[[nodiscard]] Result<Credentials> ResolveCredentials(const Context& ctx, const ChainSettings& s, Client& http);

// The customer-provided key of server-side encryption: algorithm, base64 key, base64 MD5 of the key.
struct SSEC {
  std::string algo;
  std::string key;
  std::string keyMD5;
  [[nodiscard]] bool empty() const { return key.empty(); }
};

struct Config {
  std::string region = "us-east-1";
  std::string endpoint;  // base URL ("http://127.0.0.1:4568"); empty: https://s3.<region>.amazonaws.com
  bool pathStyle = false;
  Credentials creds;
  // provider, when set, renews creds (temporary credentials of the chain expire): it is asked
  // again once refreshEvery has passed since the last answer; a failed renewal keeps the old ones.
  std::function<Result<Credentials>(const Context&)> provider;
  std::chrono::seconds refreshEvery{300};
  // checksums: a CRC-32 goes with every body written (PutObject, parts of a multipart upload
  // declared as such) and a whole-object read asks for the stored checksum and checks it. For
  // Amazon's own service; other stores get checksums only where an operation requires one.
  bool checksums = false;
  // logger receives one line per request: classification ("DEBUG") and the message.
  std::function<void(std::string_view classification, std::string_view message)> logger;
};

struct ObjectInfo {
  std::string key;
  int64_t size = 0;
  TimePoint lastModified{};
  std::string contentType;
  std::string etag;
};

struct ListResult {
  std::vector<ObjectInfo> contents;
  std::vector<std::string> commonPrefixes;
  std::string nextToken;
};

struct PutOptions {
  std::string contentType;
  std::string cacheControl;
  SSEC sse;
};

// SignV4 adds the date, payload hash and authorization headers to req (and "Host"), signing for
// region and service at time now. payloadHash is the hex SHA-256 of the body or UnsignedPayload.
void SignV4(Request& req, const Credentials& c, const std::string& region, const std::string& service, TimePoint now,
            const std::string& payloadHash);

class S3Client {
 public:
  S3Client(Config cfg, ClientPtr http)
      : cfg_(std::move(cfg)), http_(std::move(http)), creds_(cfg_.creds), fetched_(Clock::now()) {}

  [[nodiscard]] Result<ListResult> ListObjectsV2(const Context& ctx, const std::string& bucket,
                                                 const std::string& prefix, const std::string& delimiter, int maxKeys,
                                                 const std::string& token) const;
  [[nodiscard]] Result<ObjectInfo> HeadObject(const Context& ctx, const std::string& bucket, const std::string& key,
                                              const SSEC& sse) const;
  // GetObject streams bytes [start, end] (end < 0: to the object's end; start 0 and end < 0: no
  // Range header) into sink and gives the bytes written.
  [[nodiscard]] Result<int64_t> GetObject(const Context& ctx, const std::string& bucket, const std::string& key,
                                          int64_t start, int64_t end, const SSEC& sse, Writer& sink) const;
  [[nodiscard]] Error PutObject(const Context& ctx, const std::string& bucket, const std::string& key,
                                std::string_view body, const PutOptions& o) const;
  // CopyObject copies srcKey onto dstKey in the bucket; the source key travels in
  // "x-amz-copy-source" with each segment encoded once, the keys of both sides in their headers.
  [[nodiscard]] Error CopyObject(const Context& ctx, const std::string& bucket, const std::string& srcKey,
                                 const std::string& dstKey, const SSEC& srcSSE, const PutOptions& dst) const;
  [[nodiscard]] Error DeleteObject(const Context& ctx, const std::string& bucket, const std::string& key) const;
  [[nodiscard]] Result<std::string> CreateMultipartUpload(const Context& ctx, const std::string& bucket,
                                                          const std::string& key, const PutOptions& o) const;
  // UploadPart gives the part's ETag; with checksums on, *checksum (when given) gets the part's
  // CRC-32 as sent, for CompleteMultipartUpload.
  [[nodiscard]] Result<std::string> UploadPart(const Context& ctx, const std::string& bucket, const std::string& key,
                                               const std::string& uploadId, int part, std::string_view body,
                                               const SSEC& sse, std::string* checksum = nullptr) const;
  // checksums, when not empty, holds each part's CRC-32 in the order of parts.
  [[nodiscard]] Error CompleteMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& key,
                                              const std::string& uploadId,
                                              const std::vector<std::pair<int, std::string>>& parts,
                                              const std::vector<std::string>& checksums = {}) const;
  [[nodiscard]] Error AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& key,
                                           const std::string& uploadId) const;

  [[nodiscard]] const Config& config() const { return cfg_; }

 private:
  struct Call {
    std::string method = "GET";
    std::string bucket;
    std::string key;
    std::vector<std::pair<std::string, std::string>> query;
    Headers headers;
    std::string_view body;
    Writer* sink = nullptr;
  };
  [[nodiscard]] Result<Response> call(const Context& ctx, Call c) const;
  [[nodiscard]] Credentials credentials(const Context& ctx) const;

  Config cfg_;
  ClientPtr http_;
  mutable Mutex credMu_;
  mutable Credentials creds_ GUARDED_BY(credMu_);
  mutable TimePoint fetched_ GUARDED_BY(credMu_){};
};

// ChecksumCRC32: the base64 of the big-endian CRC-32 of data, as "x-amz-checksum-crc32" carries it.
[[nodiscard]] std::string ChecksumCRC32(std::string_view data);

// SSECFromPassphrase: key = SHA-256 of the pass phrase, its MD5, algorithm "AES256"; empty for "".
[[nodiscard]] SSEC SSECFromPassphrase(std::string_view pass);

}  // namespace vorn::cloud::s3
