// azure.h — a client of one Azure Blob Storage container over the REST API.
//
// Requests are authorised with a shared key (HMAC-SHA-256 over the canonical request) or carry a
// shared access signature, appended to every URL exactly as stored. Listings, properties, ranged
// downloads, block uploads from a stream (blocks in flight in parallel, committed by one block
// list), single puts, copies from a URL and deletes; each may carry a customer-provided key.
// Service errors are cloud::HTTPError values with the "x-ms-error-code" of the answer. A client
// is read-only after construction and safe to share between tasks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/http.h"

namespace vorn::cloud::azure {

// The host suffix of the public Azure Blob Storage service.
inline constexpr std::string_view DefaultEndpointSuffix = "blob.core.windows.net";
// The REST version the client speaks.
inline constexpr std::string_view APIVersion = "2021-12-02";

// A customer-provided key: standard base64 of the 32 key bytes and of their SHA-256 digest.
struct CPK {
  std::string key;
  std::string keySHA256;
  [[nodiscard]] bool empty() const { return key.empty(); }
};
// CPKFromPassphrase: the key is the SHA-256 digest of the pass phrase; empty for an empty phrase.
[[nodiscard]] CPK CPKFromPassphrase(std::string_view pass);

using Metadata = std::map<std::string, std::string>;

struct BlobItem {
  std::string name;
  int64_t contentLength = 0;
  TimePoint lastModified{};
  std::string contentType;
  Metadata metadata;
};

struct ListOptions {
  std::string prefix;
  std::string delimiter;  // empty: a flat listing
  int maxResults = 0;     // 0: the service's default
  std::string marker;
  bool metadata = false;
};

struct ListPage {
  std::vector<BlobItem> blobs;
  std::vector<std::string> prefixes;  // sub-folder prefixes of a hierarchical listing
  std::string nextMarker;             // empty on the last page
};

struct BlobProperties {
  int64_t contentLength = 0;
  std::string contentType;
  TimePoint lastModified{};
  Metadata metadata;
  std::string copyStatus;  // "x-ms-copy-status", empty when the blob carries none
  std::string etag;
};

struct UploadOptions {
  int64_t blockSize = 1 << 20;
  int64_t concurrency = 0;  // blocks in flight; 0 or less: DefaultUploadConcurrency
  std::string contentType;  // none sent when empty
  Metadata metadata;
  CPK cpk;
};
inline constexpr int64_t DefaultUploadConcurrency = 4;

class ContainerClient {
 public:
  // NewWithSAS: containerURL already holds the signature query. NewWithSharedKey: the key is the
  // account's base64 key text (a text that is not base64 fails here).
  [[nodiscard]] static Result<std::shared_ptr<ContainerClient>> NewWithSAS(std::string containerURL, ClientPtr http);
  [[nodiscard]] static Result<std::shared_ptr<ContainerClient>> NewWithSharedKey(std::string containerURL,
                                                                                 std::string account,
                                                                                 std::string keyBase64, ClientPtr http);

  // The container URL without the signature.
  [[nodiscard]] const std::string& URL() const { return base_; }
  // BlobURL: the URL of a blob (with the signature, so it can serve as a copy source).
  [[nodiscard]] std::string BlobURL(std::string_view blob) const;

  [[nodiscard]] Result<ListPage> ListBlobs(const Context& ctx, const ListOptions& opts) const;
  [[nodiscard]] Result<BlobProperties> GetProperties(const Context& ctx, std::string_view blob, const CPK& cpk) const;
  // Download streams the blob from offset to its end into sink and gives the bytes written. A body
  // that breaks off is asked for again from where it stopped (same version of the blob), up to
  // three times; a failing sink ends the download at once with the sink's error.
  [[nodiscard]] Result<int64_t> Download(const Context& ctx, std::string_view blob, int64_t offset, const CPK& cpk,
                                         Writer& sink) const;
  // Upload stores the reader's bytes as a block blob and gives the bytes read from it. Nothing is
  // visible before the block list is committed; a short stream goes up as one put.
  [[nodiscard]] Result<int64_t> Upload(const Context& ctx, std::string_view blob, Reader& src,
                                       const UploadOptions& opts) const;
  // PutBlob stores data as a block blob in one request.
  [[nodiscard]] Error PutBlob(const Context& ctx, std::string_view blob, std::string_view data,
                              const UploadOptions& opts) const;
  // StartCopyFromURL starts a server-side copy into blob and gives the copy status of the answer.
  [[nodiscard]] Result<std::string> StartCopyFromURL(const Context& ctx, std::string_view blob,
                                                     const std::string& sourceURL) const;
  // CopyFromURL copies sourceURL onto the block blob in one synchronous request (the service
  // answers when the copy is done); an answer whose copy status is not "success" is an error.
  [[nodiscard]] Error CopyFromURL(const Context& ctx, std::string_view blob, const std::string& sourceURL) const;
  [[nodiscard]] Error Delete(const Context& ctx, std::string_view blob) const;
  // CreateContainer makes the container itself.
  [[nodiscard]] Error CreateContainer(const Context& ctx) const;

 private:
  ContainerClient() = default;
  struct Call {
    std::string method;
    std::string blob;  // empty for the container
    std::vector<std::pair<std::string, std::string>> query;
    Headers headers;
    std::string_view body;
    Reader* bodyReader = nullptr;
    int64_t bodyLength = 0;
    Writer* sink = nullptr;
  };
  [[nodiscard]] Result<Response> call(const Context& ctx, Call c) const;
  [[nodiscard]] Error putBlock(const Context& ctx, std::string_view blob, const std::string& id, std::string_view data,
                               const CPK& cpk) const;

  ClientPtr http_;
  std::string base_;        // https://account.host/container
  std::string sas_;         // signature query, may be empty
  std::string account_;     // for shared-key signing
  std::string key_;         // raw key bytes; empty with a signature
  std::string pathPrefix_;  // escaped path of the container URL ("/container")
};

// ServiceSAS signs a service shared access signature with the account's base64 key: for the blob
// when blob is not empty (resource "b"), else for the whole container ("c"); permissions in the
// service's letters ("r", "racwdl"), valid until expiry. Gives the query text without "?".
[[nodiscard]] Result<std::string> ServiceSAS(std::string_view account, std::string_view keyBase64,
                                             std::string_view container, std::string_view blob,
                                             std::string_view permissions, TimePoint expiry);

// IsNotFound: the error is a service answer with HTTP status 404.
[[nodiscard]] bool IsNotFound(const Error& err);

}  // namespace vorn::cloud::azure
