// descriptor.cpp — the Azure Blob back end as the back-end registry knows it: type "Azure".
#include <algorithm>

#include "base/format.h"
#include "cloud/http.h"
#include "vfsz/azurefs/azure_fs.h"
#include "vfsz/vfsz/backend.h"

namespace vorn::azurefs {

namespace {

// Compares whole strings, case included, so an empty or unlisted code matches no set and falls
// through to the status rules of explain.
bool oneOf(const std::string& v, std::initializer_list<const char*> set) {
  return std::any_of(set.begin(), set.end(), [&](const char* x) { return v == x; });
}

// The options a payload sets, in the order both builds pass them: texts when set, the TLS flag
// always, concurrencies when not zero, the encryption pass phrase when set.
void payloadOptions(vfsz::OptionPlan<Option>& p, const AzurePayload& pl) {
  if (!pl.AccountName.empty()) p.add("WithAccountName(" + pl.AccountName + ")", WithAccountName(pl.AccountName));
  // The text says only "set" for the account key, as for the SAS token and the pass phrase below,
  // so the plan never spells out a secret. A new secret option must do the same.
  if (!pl.AccountKey.empty()) p.add("WithAccountKey(set)", WithAccountKey(pl.AccountKey));
  if (!pl.SASToken.empty()) p.add("WithSASToken(set)", WithSASToken(pl.SASToken));
  if (!pl.ContainerName.empty()) {
    p.add("WithContainerName(" + pl.ContainerName + ")", WithContainerName(pl.ContainerName));
  }
  if (!pl.Endpoint.empty()) p.add("WithEndpoint(" + pl.Endpoint + ")", WithEndpoint(pl.Endpoint));
  p.add(Sprintf("WithInsecureSkipVerify(%v)", pl.Insecure), WithInsecureSkipVerify(pl.Insecure));
  p.addConcurrency(pl.UploadConcurrency, pl.DownloadConcurrency, WithUploadConcurrency, WithDownloadConcurrency);
  if (!pl.EncryptionPass.empty()) p.add("WithEncryption(set)", WithEncryption(pl.EncryptionPass));
}

Result<vfsz::VirtualFSPtr> buildNode(const vfsz::NodeBuild& in, std::vector<std::string>* plan) {
  vfsz::OptionPlan<Option> p;
  // The checker comes first and the URL last, with the payload's options between them; buildScript
  // keeps the same frame.
  p.add("WithPermissionChecker", WithPermissionChecker(in.checker));
  payloadOptions(p, ValidAzurePayloadFromString(in.payload));
  p.add("WithURL(" + in.target + ")", WithURL(in.target));
  return p.build(plan, New);
}

Result<vfsz::VirtualFSPtr> buildScript(const vfsz::ScriptBuild& in) {
  vfsz::OptionPlan<Option> p;
  p.add("WithPermissionChecker", WithPermissionChecker(in.checker));
  p.add("WithLogCallback", WithLogCallback(in.log));
  payloadOptions(p, ValidAzurePayloadFromString(in.payload));
  // seams may be null, so it is tested before its caBundle is read. The text is empty because this
  // build hands New the options alone and returns no plan.
  if (in.seams && !in.seams->caBundle.empty()) p.add("", WithCABundle(in.seams->caBundle));
  p.add("", WithURL(in.target));
  return New(std::move(p.opts));
}

// Gives three entries whatever the payload holds; one that is not set comes back as an empty
// string. A secret added to the payload must be added here too.
std::vector<std::string> secrets(const std::string&, const std::string& payload) {
  const AzurePayload p = ValidAzurePayloadFromString(payload);
  return {p.AccountKey, p.SASToken, p.EncryptionPass};
}

// Maps an HTTP error to the probe phase it speaks for. Codes are tried before the status because
// one status covers several causes: a 403 with AuthorizationFailure ends at OpenRoot, while a 403
// with an unlisted code ends at Authenticate.
std::optional<vfsz::Explanation> explain(const Error& err, vfsz::ProbePhase stage) {
  using vfsz::ProbePhase;
  const cloud::HTTPError* he = As<cloud::HTTPError>(err);
  // Other stores raise the same HTTPError type, so the service word decides whether the error
  // belongs here; nullopt leaves it to them.
  if (!he || he->service != "azure") return std::nullopt;
  const std::string A = Sprintf("azure storage answered HTTP %d %s", he->status, he->code);
  const std::string& c = he->code;
  if (oneOf(c, {"ResourceNotFound", "ContainerNotFound"})) {
    return vfsz::Explanation{ProbePhase::OpenRoot, "the container does not exist: " + A};
  }
  if (oneOf(c, {"AccountIsDisabled", "AuthenticationFailed", "InvalidAuthenticationInfo"})) {
    return vfsz::Explanation{ProbePhase::Authenticate, A};
  }
  if (oneOf(c, {"AuthorizationFailure", "AuthorizationServiceMismatch", "AuthorizationPermissionMismatch",
                "AuthorizationResourceTypeMismatch"})) {
    return vfsz::Explanation{ProbePhase::OpenRoot,
                             "the credential is valid but not allowed to list this container: " + A};
  }
  // Reached only with a code not listed above, such as an empty one.
  if (he->status == 401 || he->status == 403) return vfsz::Explanation{ProbePhase::Authenticate, A};
  if (he->status == 404) return vfsz::Explanation{ProbePhase::OpenRoot, "the container refused the request: " + A};
  // Other statuses below 500, say 409, name no phase of their own and keep the one the caller was
  // in; 500 and above fall through to Connect.
  if (he->status < 500) return vfsz::Explanation{stage, A};
  return vfsz::Explanation{ProbePhase::Connect, "the storage backend is failing: " + A};
}

}  // namespace

// The only way to the functions above, which have internal linkage.
vfsz::BackendDescriptor Descriptor() {
  return {.type = "Azure",
          .payloadRequired = true,
          .hostFolder = false,
          .secrets = secrets,
          .explain = explain,
          .buildNode = buildNode,
          .buildScript = buildScript};
}

}  // namespace vorn::azurefs
