// descriptor.cpp — the Google Cloud Storage back end as the back-end registry knows it: type "GCP".
#include "base/format.h"
#include "cloud/gcs.h"
#include "cloud/http.h"
#include "vfsz/gcsfs/gcs_fs.h"
#include "vfsz/vfsz/backend.h"

namespace vorn::gcsfs {

namespace {

// The options a payload sets, in the order both builds pass them.
void payloadOptions(vfsz::OptionPlan<Option>& p, const GCSPayload& pl) {
  // Each string option is added only when the payload fills it, so an empty member never
  // overwrites a field of the file system.
  if (!pl.ProjectID.empty()) p.add("WithProjectID(" + pl.ProjectID + ")", WithProjectID(pl.ProjectID));
  if (!pl.BucketName.empty()) p.add("WithBucketName(" + pl.BucketName + ")", WithBucketName(pl.BucketName));
  if (!pl.BucketPath.empty()) p.add("WithBucketPath(" + pl.BucketPath + ")", WithBucketPath(pl.BucketPath));
  // The label says "set" in place of the JSON, which keeps the credentials out of the label text;
  // the encryption pass below gets the same treatment.
  if (!pl.CredentialsJSON.empty()) p.add("WithCredentialsJSON(set)", WithCredentialsJSON(pl.CredentialsJSON));
  p.addConcurrency(pl.UploadConcurrency, pl.DownloadConcurrency, WithUploadConcurrency, WithDownloadConcurrency);
  // An encrypted GCS VFS stays encrypted for heads as it is for scripts.
  if (!pl.EncryptionPass.empty()) p.add("WithEncryption(set)", WithEncryption(pl.EncryptionPass));
}

// The target's option goes in after the payload's, so where both name a bucket or path the target
// wins.
Result<vfsz::VirtualFSPtr> buildNode(const vfsz::NodeBuild& in, std::vector<std::string>* plan) {
  vfsz::OptionPlan<Option> p;
  p.add("WithPermissionChecker", WithPermissionChecker(in.checker));
  payloadOptions(p, ValidGCSPayloadFromString(in.payload));
  p.add("WithURL(" + in.target + ")", WithURL(in.target));
  return p.build(plan, New);
}

Result<vfsz::VirtualFSPtr> buildScript(const vfsz::ScriptBuild& in) {
  vfsz::OptionPlan<Option> p;
  p.add("WithPermissionChecker", WithPermissionChecker(in.checker));
  p.add("WithLogCallback", WithLogCallback(in.log));
  payloadOptions(p, ValidGCSPayloadFromString(in.payload));
  // The cast gives null both when there are no seams and when they are of another type, so the
  // endpoint is skipped in either case. The CA bundle sits on the base type and needs only its own
  // null test.
  const auto* own = dynamic_cast<const BuildSeams*>(in.seams);
  if (own && !own->endpoint.empty()) p.add("", WithEndpointOverride(own->endpoint));
  if (in.seams && !in.seams->caBundle.empty()) p.add("", WithCABundle(in.seams->caBundle));
  p.add("", WithURL(in.target));
  return New(std::move(p.opts));
}

// The payload is decoded again here, so the list holds the same strings that payloadOptions passes
// on. Either may be empty.
std::vector<std::string> secrets(const std::string&, const std::string& payload) {
  const GCSPayload p = ValidGCSPayloadFromString(payload);
  return {p.CredentialsJSON, p.EncryptionPass};
}

// The storage API's answers, the token service's refusal, and a bucket found missing.
std::optional<vfsz::Explanation> explain(const Error& err, vfsz::ProbePhase stage) {
  using vfsz::ProbePhase;
  // The service "googleapi:" is matched whole, and each path in that block returns. It can't fall
  // into the "google:" prefix test further down, because its seventh character is "a" and not a
  // colon.
  const cloud::HTTPError* he = As<cloud::HTTPError>(err);
  if (he && he->service == "googleapi:") {
    const std::string G = Sprintf("google cloud storage answered HTTP %d: %s", he->status, he->message);
    if (he->status == 401) return vfsz::Explanation{ProbePhase::Authenticate, G};
    if (he->status == 403) {
      return vfsz::Explanation{ProbePhase::OpenRoot, "the service account is not allowed to list this bucket: " + G};
    }
    if (he->status == 404) return vfsz::Explanation{ProbePhase::OpenRoot, "the bucket does not exist: " + G};
    // What remains below 500 keeps the phase the caller was in: a 429 during a listing is reported
    // under that stage, while a 503 goes on to Connect.
    if (he->status < 500) return vfsz::Explanation{stage, G};
    return vfsz::Explanation{ProbePhase::Connect, "the storage backend is failing: " + G};
  }
  if (he && he->service.rfind("google:", 0) == 0) {
    return vfsz::Explanation{ProbePhase::Authenticate,
                             "the service account credentials were refused: " + err.Message()};
  }
  if (Is(err, cloud::gcs::ErrBucketNotExist))
    return vfsz::Explanation{ProbePhase::OpenRoot, "the bucket does not exist"};
  // No value means the error is none of the kinds known here.
  return std::nullopt;
}

}  // namespace

// The functions are private to this file and are reached only through this table.
vfsz::BackendDescriptor Descriptor() {
  return {.type = "GCP",
          .payloadRequired = true,
          .hostFolder = false,
          .secrets = secrets,
          .explain = explain,
          .buildNode = buildNode,
          .buildScript = buildScript};
}

}  // namespace vorn::gcsfs
