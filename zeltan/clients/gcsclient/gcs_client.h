// gcs_client.h — GCSClient, the script object for one Google Cloud Storage bucket: configured from
// a "gcs://" URL and a JSON payload, connected without a request (a credentials file, or the
// environment's default credentials), with the listings, folders, renames and transfers of the
// object-store core over the JSON API. Copies are server-side rewrites, followed while the store
// hands out a rewrite token.
//
// Differences from the Azure Blob client: a page's objects are listed before its prefixes, a
// non-recursive download lists one level only, Close releases the storage client and can fail
// (the client then stays connected), and the success lines name "gs://<bucket>/<object>". The
// client logs no credential; the credentials file's path can appear in an error text.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "zeltan/clients/azureclient/blob_core.h"

namespace vorn::cloud::gcs {
class Client;
}

namespace vorn::gcsclient {

using azureclient::DirListItem;

class GCSClient final : public azureclient::BlobCore {
 public:
  explicit GCSClient(clients::LoggerPtr log);
  ~GCSClient() override;

  std::string Bucket;
  std::string BucketPath;  // kept; names are taken from the bucket's root
  std::string ProjectID;   // kept; no operation reads it
  std::string CredentialsFile;
  std::string EncryptionPass;  // kept; no operation reads it

  GCSClient& Configure(const std::string& url, const std::optional<std::string>& payload = std::nullopt);
  bool Connect();
  bool Close();

  [[nodiscard]] bool Connected() const override { return bucket_.has_value(); }

  // Where the JSON API is served and which CAs to trust for it (tests point them at their fake);
  // empty: the public service and the system store. Take effect at the next Connect.
  void SetEndpoint(std::string url) { endpoint_ = std::move(url); }
  void SetCABundle(std::string path) { caBundle_ = std::move(path); }

 protected:
  Result<azureclient::BlobPage> listPage(const std::string& prefix, bool delimited, const std::string& token) override;
  Result<azureclient::BlobItem> properties(const std::string& name) override;
  Error remove(const std::string& name) override;
  Error copy(const std::string& from, const std::string& to) override;
  Error readTo(const std::string& name, vfsz::Writer& sink) override;
  Error writeFrom(const std::string& name, vfsz::Reader& src) override;
  std::string remoteLogPrefix() const override { return "gs://" + Bucket + "/"; }

 private:
  std::shared_ptr<cloud::gcs::Client> client_;
  std::optional<std::string> bucket_;  // the bucket taken at Connect
  std::string endpoint_, caBundle_;
};

}  // namespace vorn::gcsclient
