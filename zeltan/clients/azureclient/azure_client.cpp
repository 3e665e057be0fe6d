#include "zeltan/clients/azureclient/azure_client.h"

#include "cloud/azure.h"
#include "utilz/base64.h"
#include "utilz/json.h"
#include "utilz/url.h"
#include "zeltan/clients/internal/listing/listing.h"

namespace vorn::azureclient {

namespace azure = cloud::azure;

namespace {

// The client's own payload keys (the shared ones are read by DecodeClientPayload).
struct AzureOwn {
  std::string AccountName, AccountKey, SASToken, ContainerName, Endpoint, EncryptionPass;
  bool Insecure = false;                                   // accepted; certificates are always verified
  int64_t UploadConcurrency = 0, DownloadConcurrency = 0;  // accepted; the transfers' own are used
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("account_name", &AzureOwn::AccountName), Field("account_key", &AzureOwn::AccountKey),
                         Field("sas_token", &AzureOwn::SASToken), Field("container_name", &AzureOwn::ContainerName),
                         Field("endpoint", &AzureOwn::Endpoint), Field("insecure", &AzureOwn::Insecure),
                         Field("upload_concurrency", &AzureOwn::UploadConcurrency),
                         Field("download_concurrency", &AzureOwn::DownloadConcurrency),
                         Field("encryption_pass", &AzureOwn::EncryptionPass));
  }
};

void setIf(std::string& field, const std::string& v) {
  if (!v.empty()) field = v;
}

// How long the read signature of a copy's source stays valid.
constexpr auto kCopySourceValidity = std::chrono::hours(1);

}  // namespace

AzureClient::AzureClient(clients::LoggerPtr log)
    : BlobCore(std::move(log), Flavour{"AzureClient", false, false, "GetProperties "}) {}

AzureClient::~AzureClient() = default;

AzureClient& AzureClient::Configure(const std::string& url, const std::optional<std::string>& payload) {
  auto u = utilz::ParseURL(url);
  if (u && u->scheme == "azblob") {
    if (u->hasUser) {
      Container = u->user;
      ServiceURL = u->host;
    } else if (!u->host.empty()) {
      Container = u->host;
    }
    if (!u->path.empty()) ContainerPath = clients::listing::CleanSlash(u->path);
  }
  clients::ClientPayload shared;
  AzureOwn own;
  if (payload && !payload->empty()) {
    IgnoreError(clients::DecodeClientPayload(*payload, shared),
                "a payload that does not decode leaves the settings of the target text");
    IgnoreError(utilz::DecodeJSON(*payload, own),
                "a payload that does not decode leaves the settings of the target text");
  }
  setIf(AccountName, own.AccountName);
  setIf(AccountKey, own.AccountKey);
  setIf(SASToken, own.SASToken);
  setIf(Container, own.ContainerName);
  setIf(ServiceURL, own.Endpoint);
  setIf(EncryptionPass, own.EncryptionPass);
  shared.ApplyToOptions(*Options);
  return *this;
}

std::string AzureClient::EffectiveServiceURL() const {
  if (ServiceURL.empty()) return "https://" + AccountName + "." + std::string(azure::DefaultEndpointSuffix);
  // An endpoint taken from a URL's host part has no scheme of its own.
  if (ServiceURL.find("://") == std::string::npos) return "https://" + ServiceURL;
  return ServiceURL;
}

bool AzureClient::Connect() {
  const std::string f = fn("Connect");
  if (AccountName.empty()) {
    log().Error(f, "AccountName is empty");
    return false;
  }
  if (Container.empty()) {
    log().Error(f, "Container is empty");
    return false;
  }
  std::string service = EffectiveServiceURL();
  while (!service.empty() && service.back() == '/') service.pop_back();
  if (!AccountKey.empty()) {
    if (auto k = utilz::Base64Decode(AccountKey); !k) {
      log().Error(f, "NewSharedKeyCredential: decode account key: " + k.error().Message());
      return false;
    }
  }
  auto parsed = utilz::ParseURL(service);
  if (!parsed || parsed->hostname.empty() || (parsed->scheme != "https" && parsed->scheme != "http")) {
    log().Error(f, "create client: " + (parsed ? "no http(s) host in the service URL " + service
                                               : "parse the service URL: " + parsed.error().Message()));
    return false;
  }
  cloud::Settings hs;
  hs.caBundle = caBundle_;
  auto http = cloud::SharedClient(hs);
  const std::string containerURL = service + "/" + utilz::URIEscape(Container);
  auto c = AccountKey.empty() ? azure::ContainerClient::NewWithSAS(containerURL, http)
                              : azure::ContainerClient::NewWithSharedKey(containerURL, AccountName, AccountKey, http);
  if (!c) {
    log().Error(f, "create client: " + c.error().Message());
    return false;
  }
  container_ = std::move(*c);
  log().Info(f, "Azure Blob client ready, container=" + Container);
  return true;
}

bool AzureClient::Close() {
  container_.reset();
  return true;
}

// ---- the store's calls --------------------------------------------------------------------------

Result<BlobPage> AzureClient::listPage(const std::string& prefix, bool delimited, const std::string& token) {
  azure::ListOptions o;
  o.prefix = prefix;
  o.delimiter = delimited ? "/" : "";
  o.marker = token;
  auto p = container_->ListBlobs(context(), o);
  if (!p) return Unexpected(p.error());
  BlobPage out;
  for (auto& b : p->blobs) out.Blobs.push_back({std::move(b.name), b.contentLength, b.lastModified});
  out.Prefixes = std::move(p->prefixes);
  out.Next = std::move(p->nextMarker);
  return out;
}

Result<BlobItem> AzureClient::properties(const std::string& name) {
  auto p = container_->GetProperties(context(), name, {});
  if (!p) return Unexpected(p.error());
  return BlobItem{name, p->contentLength, p->lastModified};
}

Error AzureClient::remove(const std::string& name) { return container_->Delete(context(), name); }

// copy: Copy Blob From URL from the source's URL (service URL, container and escaped name, read
// afresh for every copy). The service reads the source through that URL, so with an account key it
// carries a read signature for that one blob.
Error AzureClient::copy(const std::string& from, const std::string& to) {
  std::string service = EffectiveServiceURL();
  while (!service.empty() && service.back() == '/') service.pop_back();
  std::string source = service + "/" + utilz::URIEscape(Container) + "/" + utilz::URIEscape(from, true);
  if (!AccountKey.empty()) {
    auto sas = azure::ServiceSAS(AccountName, AccountKey, Container, from, "r", Clock::now() + kCopySourceValidity);
    if (sas) source += "?" + *sas;
  }
  return container_->CopyFromURL(context(), to, source);
}

Error AzureClient::readTo(const std::string& name, vfsz::Writer& sink) {
  auto n = container_->Download(context(), name, 0, {}, sink);
  return n ? Error() : n.error();
}

Error AzureClient::writeFrom(const std::string& name, vfsz::Reader& src) {
  auto n = container_->Upload(context(), name, src, azure::UploadOptions{});
  return n ? Error() : n.error();
}

}  // namespace vorn::azureclient
