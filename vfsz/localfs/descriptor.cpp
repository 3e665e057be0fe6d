// descriptor.cpp — the local-disk back end, plain or as an encrypted folder, as the back-end
// registry knows it: type "Disk".
#include "vfsz/localfs/crypt_fs.h"
#include "vfsz/localfs/local_fs.h"
#include "vfsz/vfsz/backend.h"

namespace vorn::localfs {

namespace {

// The node makes a missing root and encrypts with the definition's pass phrase; the payload is
// not read.
Result<vfsz::VirtualFSPtr> buildNode(const vfsz::NodeBuild& in, std::vector<std::string>* plan) {
  vfsz::OptionPlan<Option> p;
  p.add("WithPermissionChecker", WithPermissionChecker(in.checker));
  p.add("WithLogCallback", WithLogCallback(in.log));
  p.add("WithRoot(" + in.target + ")", WithRoot(in.target));
  p.add("WithRootAutoCreate(true)", WithRootAutoCreate(true));
  if (!in.encrypt) {
    if (plan) {
      *plan = std::move(p.labels);
      return vfsz::VirtualFSPtr{};
    }
    return New(std::move(p.opts));
  }
  auto pass = in.passPhrase ? in.passPhrase() : Result<std::string>(std::string());
  if (!pass) return Unexpected(pass.error());
  if (plan) {
    p.labels.insert(p.labels.begin(), "NewCryptFS");
    *plan = std::move(p.labels);
    return vfsz::VirtualFSPtr{};
  }
  return NewCryptFS(*pass, std::move(p.opts));
}

// A script's payload may carry "encryption_pass", which makes the folder an encrypted one; the
// root is not made.
Result<vfsz::VirtualFSPtr> buildScript(const vfsz::ScriptBuild& in) {
  LocalFsPayload p;
  if (!in.payload.empty()) p = ValidLocalFsPayloadFromString(in.payload);
  std::vector<Option> o = {WithLogCallback(in.log), WithPermissionChecker(in.checker), WithRoot(in.target)};
  if (!p.encryption_pass.empty()) return NewCryptFS(p.encryption_pass, std::move(o));
  return New(std::move(o));
}

// The network-share breaker's refusal: the storage behind the folder does not answer.
std::optional<vfsz::Explanation> explain(const Error& err, vfsz::ProbePhase) {
  if (Is(err, vfsz::ErrStorageEndpointUnavailable)) return vfsz::Explanation{vfsz::ProbePhase::Connect, err.Message()};
  return std::nullopt;
}

}  // namespace

vfsz::BackendDescriptor Descriptor() {
  return {.type = "Disk",
          .payloadRequired = false,
          .hostFolder = true,
          .secrets = nullptr,
          .explain = explain,
          .buildNode = buildNode,
          .buildScript = buildScript};
}

}  // namespace vorn::localfs
