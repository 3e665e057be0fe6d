// azure_client.h — AzureClient, the script object for one container of an Azure Blob Storage
// account: configured from an "azblob://" URL and a JSON payload, connected without a request
// (shared key, or no credential at all), with the listings, folders, renames and transfers of
// BlobCore over the container's REST API.
//
// The service URL is ServiceURL when set (an endpoint written without a scheme is reached over
// "https://"), else the account's public endpoint. Copies are synchronous Copy Blob From URL
// requests whose source URL carries a short read signature made with the account key, so they
// work on private containers. The account key and the encryption key never reach a log line.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "zeltan/clients/azureclient/blob_core.h"

namespace vorn::cloud::azure {
class ContainerClient;
}

namespace vorn::azureclient {

class AzureClient final : public BlobCore {
 public:
  explicit AzureClient(clients::LoggerPtr log);
  ~AzureClient() override;

  std::string AccountName;
  std::string AccountKey;  // a credential: never logged
  std::string Container;
  std::string ContainerPath;  // kept; names are taken from the container's root
  std::string ServiceURL;
  std::string SASToken;        // kept; no operation reads it
  std::string EncryptionPass;  // kept; no operation reads it

  AzureClient& Configure(const std::string& url, const std::optional<std::string>& payload = std::nullopt);
  bool Connect();
  bool Close();

  [[nodiscard]] bool Connected() const override { return container_ != nullptr; }

  // The service URL the client uses: ServiceURL ("https://" put before one without a scheme), else
  // the account's public endpoint.
  [[nodiscard]] std::string EffectiveServiceURL() const;

  // Trusted CAs for the service's certificate, a PEM file (tests trust their emulator's); empty:
  // the system store. Takes effect at the next Connect.
  void SetCABundle(std::string path) { caBundle_ = std::move(path); }

 protected:
  Result<BlobPage> listPage(const std::string& prefix, bool delimited, const std::string& token) override;
  Result<BlobItem> properties(const std::string& name) override;
  Error remove(const std::string& name) override;
  Error copy(const std::string& from, const std::string& to) override;
  Error readTo(const std::string& name, vfsz::Writer& sink) override;
  Error writeFrom(const std::string& name, vfsz::Reader& src) override;
  std::string remoteLogPrefix() const override { return ""; }

 private:
  std::shared_ptr<cloud::azure::ContainerClient> container_;
  std::string caBundle_;
};

}  // namespace vorn::azureclient
