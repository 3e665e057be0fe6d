/*
 * Fills in the S3 side of BlobCore: settings, connection and the store calls that the core's
 * operations are built on. Configure collects settings from a URL and a payload, Connect turns
 * them into a cloud::s3 client, and the overridden calls pass one request or transfer each to that
 * client. Those calls use client_ without testing it, so they may run only between a successful
 * Connect and Close. Bucket is read anew by each call, while the region, endpoint and keys are
 * copied by Connect and need another Connect to change.
 */
#include "zeltan/clients/s3client/s3_client.h"

#include <cstdlib>

#include "cloud/s3.h"
#include "cloud/s3_transfer.h"
#include "utilz/json.h"
#include "utilz/url.h"
#include "vfsz/vfsz/helpers.h"

namespace vorn::s3client {

namespace s3 = cloud::s3;
using azureclient::BlobItem;
using azureclient::BlobPage;

namespace {

// The client's own payload keys (the shared ones are read by DecodeClientPayload).
struct S3Own {
  // An empty string means that the payload gave no value; Configure relies on this to leave the
  // earlier setting in place.
  std::string AccessKey, AccessSecret, Region, Endpoint, EncryptionPass;
  bool Insecure = false;                                   // accepted; certificates are always verified
  int64_t UploadConcurrency = 0, DownloadConcurrency = 0;  // accepted; the transfer manager's are fixed
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("access_key", &S3Own::AccessKey), Field("access_secret", &S3Own::AccessSecret),
                         Field("region", &S3Own::Region), Field("endpoint", &S3Own::Endpoint),
                         Field("encryption_pass", &S3Own::EncryptionPass), Field("insecure", &S3Own::Insecure),
                         Field("upload_concurrency", &S3Own::UploadConcurrency),
                         Field("download_concurrency", &S3Own::DownloadConcurrency));
  }
};

}  // namespace

// ---- configuration ------------------------------------------------------------------------------

S3Client::S3Client(clients::LoggerPtr log)
    : BlobCore(std::move(log), Flavour{.Client = "S3Client",
                                       .DelimitedDownload = true,
                                       .StatText = "HeadObject ",
                                       .MarkerText = "PutObject ",
                                       .DeleteText = "DeleteObject ",
                                       .CopyText = "CopyObject ",
                                       .CopyErrorShown = true,
                                       .MovedDeleteText = "DeleteObject "}),
      chain_(std::make_shared<s3::ChainSettings>()) {}

S3Client::~S3Client() = default;

// Copies into the object that chain_ already points to instead of replacing it. A provider made by
// an earlier Connect holds the same pointer, so it sees the new settings too.
void S3Client::SetChainSettings(const s3::ChainSettings& c) { *chain_ = c; }

// The URL is applied first and non-empty payload values go over it: region eu-west-1 in the URL
// and us-west-2 in the payload give us-west-2, while an empty payload region keeps eu-west-1.
// Settings that neither source names stay as they were, so repeated calls add up.
S3Client& S3Client::Configure(const std::string& url, const std::optional<std::string>& payload) {
  auto u = utilz::ParseURL(url);
  // A URL that does not parse or has another scheme is passed over without an error; the payload
  // below is still applied.
  if (u && u->scheme == "s3") {
    if (!u->host.empty()) Bucket = u->host;
    if (auto v = u->QueryValue("region")) Region = *v;
    if (auto v = u->QueryValue("endpoint")) Endpoint = *v;
    // The comparison is exact, so "TRUE" does not count. The flag can be switched on here but not
    // off.
    if (u->QueryValue("pathStyle") == std::optional<std::string>("true")) UsePathStyle = true;
  }
  clients::ClientPayload shared;
  S3Own own;
  if (payload && !payload->empty()) {
    // The same text is decoded twice, once for the settings shared by the clients and once for the
    // S3 keys.
    IgnoreError(clients::DecodeClientPayload(*payload, shared),
                "a payload that does not decode leaves the settings of the target text");
    IgnoreError(utilz::DecodeJSON(*payload, own),
                "a payload that does not decode leaves the settings of the target text");
  }
  if (!own.AccessKey.empty()) AccessKey = own.AccessKey;
  if (!own.AccessSecret.empty()) SecretKey = own.AccessSecret;
  if (!own.Region.empty()) Region = own.Region;
  if (!own.Endpoint.empty()) Endpoint = own.Endpoint;
  if (!own.EncryptionPass.empty()) EncryptionPass = own.EncryptionPass;
  // Runs without a payload as well. Default values are then applied, so an option set by an
  // earlier payload does not simply carry over.
  shared.ApplyToOptions(*Options);
  return *this;
}

// Fails for an empty bucket only; wrong keys or an unreachable endpoint show at the first request.
// A second call replaces the client with one built from the current settings.
bool S3Client::Connect() {
  const std::string f = fn("Connect");
  if (Bucket.empty()) {
    log().Error(f, "Bucket is empty");
    return false;
  }
  s3::Config cfg;
  // The region: the client's, else the environment's, else the service default.
  cfg.region = Region;
  // The order of the names is their priority. A variable that is set but empty does not end the
  // search, so AWS_DEFAULT_REGION is still tried.
  for (const char* env : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (!cfg.region.empty()) break;
    if (const char* v = std::getenv(env)) cfg.region = v;
  }
  if (cfg.region.empty()) cfg.region = "us-east-1";
  cfg.endpoint = Endpoint;
  cfg.pathStyle = UsePathStyle;
  auto http = cloud::SharedClient(cloud::Settings{});
  // Both halves of the key pair are needed; with one missing, the other is ignored and the
  // credential chain is used. The provider holds chain_ by shared pointer, not this object.
  if (!AccessKey.empty() && !SecretKey.empty()) {
    cfg.creds = s3::Credentials{AccessKey, SecretKey, ""};
  } else {
    // The chain is asked at the first request, so Connect itself sends nothing.
    cfg.provider = [chain = chain_, http](const Context& c) { return s3::ResolveCredentials(c, *chain, *http); };
  }
  client_ = std::make_shared<s3::S3Client>(std::move(cfg), http);
  log().Info(f, "S3 client ready, bucket=" + Bucket);
  return true;
}

// Without client_ Connected() is false. The settings are kept, so Connect can be called again, and
// closing twice does no harm.
bool S3Client::Close() {
  client_.reset();
  return true;
}

// ---- the store's calls --------------------------------------------------------------------------

Result<BlobPage> S3Client::listPage(const std::string& prefix, bool delimited, const std::string& token) {
  // Fetches one page. An empty token asks for the first, and Next carries the token for the
  // following one. With the delimiter "/", deeper keys are folded into common prefixes, which
  // gives a listing of one level.
  auto p = client_->ListObjectsV2(context(), Bucket, prefix, delimited ? "/" : "", 0, token);
  if (!p) return Unexpected(p.error());
  BlobPage out;
  for (auto& o : p->contents) out.Blobs.push_back({std::move(o.key), o.size, o.lastModified});
  out.Prefixes = std::move(p->commonPrefixes);
  out.Next = std::move(p->nextToken);
  return out;
}

// A HEAD request gives size and time without transferring the body.
Result<BlobItem> S3Client::properties(const std::string& key) {
  auto h = client_->HeadObject(context(), Bucket, key, {});
  if (!h) return Unexpected(h.error());
  return BlobItem{key, h->size, h->lastModified};
}

Error S3Client::remove(const std::string& key) { return client_->DeleteObject(context(), Bucket, key); }

// Source and target lie in the same bucket, and the store copies the data itself, so nothing
// passes through this process.
Error S3Client::copy(const std::string& from, const std::string& to) {
  return client_->CopyObject(context(), Bucket, from, to, {}, {});
}

// Offset 0 with length -1 asks for the whole object. The byte count is dropped, since the callers
// need only the error.
Error S3Client::readTo(const std::string& key, vfsz::Writer& sink) {
  auto n = client_->GetObject(context(), Bucket, key, 0, -1, {}, sink);
  return n ? Error() : n.error();
}

// writeFrom: through the transfer manager (one put below its threshold, else a multipart upload).
Error S3Client::writeFrom(const std::string& key, vfsz::Reader& src) {
  // Close is reached only after the source was copied in full, and its result is the result of the
  // upload: data accepted by the writer does not yet mean that the object is stored.
  s3::UploadWriter w(*client_, context(), Bucket, key);
  if (auto c = vfsz::CopyContents(context(), w, src); c.err) return c.err;
  return w.Close();
}

// fetchInto: ranged pieces side by side, each written at its offset.
Error S3Client::fetchInto(const std::string& key, int fd) {
  auto n = s3::DownloadToFile(context(), *client_, Bucket, key, fd);
  return n ? Error() : n.error();
}

}  // namespace vorn::s3client
