// descriptor.cpp — the S3 back end as the back-end registry knows it: type "S3".
#include <algorithm>

#include "base/format.h"
#include "cloud/http.h"
#include "vfsz/s3fs/s3_fs.h"
#include "vfsz/vfsz/backend.h"

namespace vorn::s3fs {

namespace {

bool oneOf(const std::string& v, std::initializer_list<const char*> set) {
  return std::any_of(set.begin(), set.end(), [&](const char* x) { return v == x; });
}

// The node passes the options the payload sets (the URL's query still wins) and the target URL last.
Result<vfsz::VirtualFSPtr> buildNode(const vfsz::NodeBuild& in, std::vector<std::string>* plan) {
  vfsz::OptionPlan<Option> p;
  p.add("WithPermissionChecker", WithPermissionChecker(in.checker));
  // The payload's options come before WithURL, and options apply in the order they were added, so
  // a value from the URL replaces the payload's.
  AddPayloadOptions(p, ValidS3PayloadFromString(in.payload));
  p.add("WithURL(" + in.target + ")", WithURL(in.target));
  return p.build(plan, New);
}

Result<vfsz::VirtualFSPtr> buildScript(const vfsz::ScriptBuild& in) {
  vfsz::OptionPlan<Option> p;
  p.add("WithPermissionChecker", WithPermissionChecker(in.checker));
  p.add("WithLogCallback", WithLogCallback(in.log));
  AddPayloadOptions(p, ValidS3PayloadFromString(in.payload));
  // The label is empty because no plan is handed out here: only p.opts goes on to New.
  p.add("", WithURL(in.target));
  return New(std::move(p.opts));
}

// Both values are returned as decoded, with no check that the payload set them.
std::vector<std::string> secrets(const std::string&, const std::string& payload) {
  const S3Payload p = ValidS3PayloadFromString(payload);
  return {p.AccessSecret, p.EncryptionPass};
}

// An S3 service error with its code, else one known only by its HTTP status.
std::optional<vfsz::Explanation> explain(const Error& err, vfsz::ProbePhase stage) {
  using vfsz::ProbePhase;
  const cloud::HTTPError* he = As<cloud::HTTPError>(err);
  // Errors of other kinds or other services get no explanation from this back end.
  if (!he || he->service != "s3") return std::nullopt;
  // The code is looked at before the status because it says more: a 403 with AccessDenied means
  // the keys were accepted but the bucket was refused (OpenRoot), while a bare 403 counts as a
  // failed sign-in.
  if (!he->code.empty()) {
    const std::string M = Sprintf("the S3 endpoint answered %s: %s", he->code, he->message);
    const std::string& c = he->code;
    if (oneOf(c, {"AccessDenied", "AllAccessDisabled", "InvalidBucketName"})) {
      return vfsz::Explanation{ProbePhase::OpenRoot, "the bucket refused the request: " + M};
    }
    if (c == "NoSuchBucket") return vfsz::Explanation{ProbePhase::OpenRoot, "the bucket does not exist: " + M};
    if (c == "PermanentRedirect") {
      return vfsz::Explanation{ProbePhase::OpenRoot, "the bucket lives in another region or endpoint: " + M};
    }
    if (oneOf(c, {"InvalidAccessKeyId", "SignatureDoesNotMatch", "InvalidToken", "ExpiredToken", "InvalidSecurity",
                  "RequestTimeTooSkewed", "CredentialsNotSupported", "AuthorizationHeaderMalformed"})) {
      return vfsz::Explanation{ProbePhase::Authenticate, M};
    }
    // A code outside the lists keeps the phase the caller was in.
    return vfsz::Explanation{stage, M};
  }
  // Without a positive status there is no HTTP answer to explain.
  if (he->status <= 0) return std::nullopt;
  const std::string S = Sprintf("the S3 endpoint answered HTTP %d", he->status);
  if (he->status == 401 || he->status == 403) return vfsz::Explanation{ProbePhase::Authenticate, S};
  if (he->status == 404 || he->status == 301) {
    return vfsz::Explanation{ProbePhase::OpenRoot, "the bucket refused the request: " + S};
  }
  // The statuses with a meaning of their own are gone by now, so a 400 or 429 keeps the caller's
  // phase, while a 503 is put down to the connection.
  if (he->status < 500) return vfsz::Explanation{stage, S};
  return vfsz::Explanation{ProbePhase::Connect, "the storage backend is failing: " + S};
}

}  // namespace

vfsz::BackendDescriptor Descriptor() {
  return {.type = "S3",
          .payloadRequired = true,
          .hostFolder = false,
          .secrets = secrets,
          .explain = explain,
          .buildNode = buildNode,
          .buildScript = buildScript};
}

}  // namespace vorn::s3fs
