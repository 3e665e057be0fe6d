/*
 * Binds the object-store core to one Google Cloud Storage bucket. Configure merges a URL and a
 * payload into the public fields, Connect turns those into client_ and bucket_, and the core then
 * reaches the store through the overrides at the end, which convert its types and pass errors back
 * unchanged. Those overrides dereference client_ and bucket_ unchecked, so they need a successful
 * Connect first; Close resets both.
 */
#include "zeltan/clients/gcsclient/gcs_client.h"

#include "cloud/gcs.h"
#include "platform/state_file.h"
#include "utilz/json.h"
#include "utilz/url.h"
#include "zeltan/clients/internal/listing/listing.h"

namespace vorn::gcsclient {

namespace gcs = cloud::gcs;
using azureclient::BlobItem;
using azureclient::BlobPage;

namespace {

// The client's own payload keys (the shared ones are read by DecodeClientPayload).
struct GCSOwn {
  std::string ProjectID, BucketName, BucketPath, CredentialsFile, EncryptionPass;
  int64_t UploadConcurrency = 0, DownloadConcurrency = 0;  // accepted; the transfers' own are used
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("project_id", &GCSOwn::ProjectID), Field("bucket_name", &GCSOwn::BucketName),
                         Field("bucket_path", &GCSOwn::BucketPath), Field("credentials_file", &GCSOwn::CredentialsFile),
                         Field("upload_concurrency", &GCSOwn::UploadConcurrency),
                         Field("download_concurrency", &GCSOwn::DownloadConcurrency),
                         Field("encryption_pass", &GCSOwn::EncryptionPass));
  }
};

void setIf(std::string& field, const std::string& v) {
  if (!v.empty()) field = v;
}

}  // namespace

// Both strings end up in log texts, as in "GCSClient.Stat: Attrs f/a: ".
GCSClient::GCSClient(clients::LoggerPtr log) : BlobCore(std::move(log), Flavour{"GCSClient", true, true, "Attrs "}) {}

GCSClient::~GCSClient() = default;

GCSClient& GCSClient::Configure(const std::string& url, const std::optional<std::string>& payload) {
  auto u = utilz::ParseURL(url);
  // A URL with another scheme, "gs" included, sets nothing here, though the payload below still
  // applies.
  if (u && u->scheme == "gcs") {
    if (!u->host.empty()) Bucket = u->host;
    // A bare "/" counts as no path and keeps the earlier BucketPath; "/a/../b" is stored as "/b".
    if (!u->path.empty() && u->path != "/") BucketPath = clients::listing::CleanSlash(u->path);
  }
  clients::ClientPayload shared;
  GCSOwn own;
  if (payload && !payload->empty()) {
    IgnoreError(clients::DecodeClientPayload(*payload, shared),
                "a payload that does not decode leaves the settings of the target text");
    IgnoreError(utilz::DecodeJSON(*payload, own),
                "a payload that does not decode leaves the settings of the target text");
  }
  // Applied after the URL, so non-empty payload values win over it.
  setIf(ProjectID, own.ProjectID);
  setIf(Bucket, own.BucketName);
  setIf(BucketPath, own.BucketPath);
  setIf(CredentialsFile, own.CredentialsFile);
  setIf(EncryptionPass, own.EncryptionPass);
  // Runs without a payload too: shared then holds its defaults, so a second Configure can turn
  // StopOnTransferError off again.
  shared.ApplyToOptions(*Options);
  return *this;
}

bool GCSClient::Connect() {
  const std::string f = fn("Connect");
  if (Bucket.empty()) {
    log().Error(f, "Bucket is empty");
    return false;
  }
  gcs::ClientOptions o;
  o.endpoint = endpoint_;
  o.http.caBundle = caBundle_;
  if (!CredentialsFile.empty()) {
    auto doc = platform::ReadStateFile(CredentialsFile);
    if (!doc) {
      log().Error(f, "NewClient: read the credentials file: " + doc.error().Message());
      return false;
    }
    o.credentialsJSON = std::move(*doc);
  }
  auto c = gcs::Client::New(std::move(o));
  if (!c) {
    log().Error(f, "NewClient: " + c.error().Message());
    return false;
  }
  // Reached only once the new client exists, so a failed reconnect keeps the earlier client and
  // bucket. bucket_ is a copy: a later change to Bucket does not redirect the store's calls until
  // the next Connect.
  client_ = std::move(*c);
  bucket_ = Bucket;
  log().Info(f, "GCS client ready, bucket=" + Bucket);
  return true;
}

bool GCSClient::Close() {
  if (!client_) return true;
  if (Error e = client_->Close()) {
    log().Error(fn("Close"), "close: " + e.Message());
    return false;
  }
  client_.reset();
  bucket_.reset();
  return true;
}

// ---- the store's calls --------------------------------------------------------------------------

Result<BlobPage> GCSClient::listPage(const std::string& prefix, bool delimited, const std::string& token) {
  // With "/" as delimiter the store folds deeper names into prefixes; with none it returns every
  // name under the prefix.
  const gcs::ListQuery q{prefix, delimited ? std::string(1, '/') : std::string(), 0, token};
  auto p = client_->List(context(), *bucket_, q);
  if (!p) return Unexpected(p.error());
  BlobPage out;
  for (auto& o : p->items) out.Blobs.push_back({std::move(o.name), o.size, o.updated});
  out.Prefixes = std::move(p->prefixes);
  out.Next = std::move(p->nextPageToken);
  return out;
}

Result<BlobItem> GCSClient::properties(const std::string& name) {
  auto a = client_->Attrs(context(), *bucket_, name);
  if (!a) return Unexpected(a.error());
  return BlobItem{name, a->size, a->updated};
}

Error GCSClient::remove(const std::string& name) { return client_->Delete(context(), *bucket_, name); }

Error GCSClient::copy(const std::string& from, const std::string& to) {
  return client_->Copy(context(), *bucket_, from, to, "");
}

Error GCSClient::readTo(const std::string& name, vfsz::Writer& sink) {
  auto n = client_->Read(context(), *bucket_, name, 0, "", sink, nullptr);
  return n ? Error() : n.error();
}

Error GCSClient::writeFrom(const std::string& name, vfsz::Reader& src) {
  auto n = client_->Write(context(), *bucket_, name, src, gcs::WriteOptions{});
  return n ? Error() : n.error();
}

}  // namespace vorn::gcsclient
