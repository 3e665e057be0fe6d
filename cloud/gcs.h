// gcs.h — a Google Cloud Storage client over the JSON API.
//
// Authorisation: a service-account credentials document (its RS256-signed assertion is exchanged
// for an access token at the document's "token_uri"; the token is cached until shortly before it
// expires), or, without a document, default discovery: the file named by
// GOOGLE_APPLICATION_CREDENTIALS, else the metadata server, whose address is a setting. Objects
// are listed (prefix, delimiter, page token), read (attributes; media with a byte range), written
// by resumable upload from a stream, deleted and copied with rewrite. A 32-byte customer-supplied
// key travels in the "x-goog-encryption-*" headers (and "x-goog-copy-source-encryption-*" for the
// source of a copy). The client is safe to share between tasks.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "cloud/http.h"

namespace vorn::cloud::gcs {

inline constexpr std::string_view DefaultEndpoint = "https://storage.googleapis.com";
inline constexpr std::string_view DefaultMetadataHost = "http://169.254.169.254";
inline constexpr std::string_view Scope = "https://www.googleapis.com/auth/devstorage.full_control";

// The client's answer for a missing object (HTTP 404 of an object request), and the end of a listing.
inline const Error ErrObjectNotExist = Error::Sentinel(ErrorCode::NotFound, "storage: object doesn't exist");
inline const Error ErrBucketNotExist = Error::Sentinel(ErrorCode::NotFound, "storage: bucket doesn't exist");
inline const Error ErrIteratorDone = Error::Sentinel("no more items in iterator");

struct ClientOptions {
  std::string credentialsJSON;  // empty: default discovery
  std::string endpoint;         // empty: DefaultEndpoint
  std::string metadataHost;     // empty: DefaultMetadataHost
  Settings http;
};

using Metadata = std::map<std::string, std::string>;

struct ObjectAttrs {
  std::string name;
  std::string prefix;  // set (and nothing else) for a sub-folder entry of a delimited listing
  std::string contentType;
  int64_t size = 0;
  TimePoint updated{};
  Metadata metadata;
};

struct ListQuery {
  std::string prefix;
  std::string delimiter;
  int pageSize = 0;
  std::string pageToken;
};

struct ListPage {
  std::vector<ObjectAttrs> items;
  std::vector<std::string> prefixes;
  std::string nextPageToken;
};

struct WriteOptions {
  std::string contentType;
  Metadata metadata;
  std::string key;  // 32 raw bytes, or empty
  int64_t chunkSize = 8 << 20;
};

class Client {
 public:
  // New loads the credentials: a malformed document fails here.
  [[nodiscard]] static Result<std::shared_ptr<Client>> New(ClientOptions opts);
  ~Client();

  [[nodiscard]] Result<ObjectAttrs> Attrs(const Context& ctx, const std::string& bucket,
                                          const std::string& object) const;
  [[nodiscard]] Result<ListPage> List(const Context& ctx, const std::string& bucket, const ListQuery& q) const;
  // Read streams the object from offset to its end into sink. started is called once, before the
  // first byte reaches the sink (also for an empty object), when the store has accepted the read;
  // a refusal (missing object, wrong key) comes back as the error without a call.
  [[nodiscard]] Result<int64_t> Read(const Context& ctx, const std::string& bucket, const std::string& object,
                                     int64_t offset, const std::string& key, Writer& sink,
                                     const std::function<void()>& started) const;
  // Write stores the reader's bytes as the object by resumable upload, chunk by chunk; the object
  // appears only when the last chunk is accepted. Gives the bytes read from src.
  [[nodiscard]] Result<int64_t> Write(const Context& ctx, const std::string& bucket, const std::string& object,
                                      Reader& src, const WriteOptions& o) const;
  [[nodiscard]] Error Delete(const Context& ctx, const std::string& bucket, const std::string& object) const;
  // Copy rewrites src onto dst (same key on both sides when given), looping while the store
  // answers with a rewrite token.
  [[nodiscard]] Error Copy(const Context& ctx, const std::string& bucket, const std::string& src,
                           const std::string& dst, const std::string& key) const;
  // Close releases the client; later calls fail.
  [[nodiscard]] Error Close();

 private:
  Client() = default;
  [[nodiscard]] Result<std::string> token(const Context& ctx) const;
  [[nodiscard]] Result<std::string> storeToken(const Result<Response>& r, std::string_view what,
                                               const Request& req) const;
  [[nodiscard]] Result<Response> call(const Context& ctx, Request req, bool objectCall) const;

  ClientPtr http_;
  std::string endpoint_;
  std::string metadataHost_;
  // Service-account credentials; empty email: the metadata server.
  std::string email_;
  std::string privateKeyPEM_;
  std::string tokenURI_;
  mutable Mutex mu_;
  mutable std::string token_ GUARDED_BY(mu_);  // the cached token
  mutable TimePoint tokenExpiry_ GUARDED_BY(mu_){};
  bool closed_ GUARDED_BY(mu_) = false;
};

// IsNotExist: the error is, or wraps, ErrObjectNotExist.
[[nodiscard]] bool IsNotExist(const Error& err);

}  // namespace vorn::cloud::gcs
