// s3_client.h — S3Client, the script object for one bucket of an S3-compatible store: configured
// from an "s3://" URL and a JSON payload, connected without a request, with the listings, marker
// folders, renames and transfers of the object-store core (BlobCore) over the S3 REST API.
//
// Where S3 differs from the other object stores: the error lines name the S3 requests
// ("PutObject ", "DeleteObject ", "CopyObject … -> …: <error>", "HeadObject " at trace), a
// non-recursive download lists one level only, the success lines name "s3://<bucket>/<key>", and
// the data goes through the transfer manager (multipart uploads from 16 MiB, downloads in ranged
// pieces side by side). The secret key and the encryption key never reach a log line.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "zeltan/clients/azureclient/blob_core.h"
#include "zeltan/clients/internal/listing/listing.h"

namespace vorn::cloud::s3 {
class S3Client;
struct ChainSettings;
}  // namespace vorn::cloud::s3

namespace vorn::s3client {

using azureclient::DirListItem;

// The key forms (see listing.h).
using clients::listing::DirKey;
using clients::listing::JoinKey;
using clients::listing::ObjKey;
using clients::listing::ParentKey;

class S3Client final : public azureclient::BlobCore {
 public:
  explicit S3Client(clients::LoggerPtr log);
  ~S3Client() override;

  std::string Region;
  std::string AccessKey;
  std::string SecretKey;  // a credential: never logged
  std::string Bucket;     // read again by every request
  std::string Endpoint;
  bool UsePathStyle = false;
  std::string EncryptionPass;  // kept; no operation reads it

  S3Client& Configure(const std::string& url, const std::optional<std::string>& payload = std::nullopt);
  bool Connect();
  bool Close();

  [[nodiscard]] bool Connected() const override { return client_ != nullptr; }

  // Where the credential chain looks for container and instance credentials (tests point it at
  // loopback); the defaults are the standard addresses.
  void SetChainSettings(const cloud::s3::ChainSettings& c);

 protected:
  Result<azureclient::BlobPage> listPage(const std::string& prefix, bool delimited, const std::string& token) override;
  Result<azureclient::BlobItem> properties(const std::string& key) override;
  Error remove(const std::string& key) override;
  Error copy(const std::string& from, const std::string& to) override;
  Error readTo(const std::string& key, vfsz::Writer& sink) override;
  Error writeFrom(const std::string& key, vfsz::Reader& src) override;
  Error fetchInto(const std::string& key, int fd) override;
  std::string remoteLogPrefix() const override { return "s3://" + Bucket + "/"; }

 private:
  std::shared_ptr<cloud::s3::S3Client> client_;
  std::shared_ptr<cloud::s3::ChainSettings> chain_;
};

}  // namespace vorn::s3client
