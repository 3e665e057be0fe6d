// backend.h — the descriptor of a storage back end and the registry that finds one by its type.
//
// A descriptor says everything the layers above need to know about one kind of storage: its type
// name as VFS definitions and scripts spell it ("S3", matched exactly, case included), whether a
// definition of it needs a payload, which payload and target texts are secret, how its errors are
// explained to an administrator, and how a node and a script build it. Each back end's folder
// offers its descriptor through a function of its own; the list of built-in back ends is
// vfsz/backends/backends.h, and every layer asks that registry instead of matching a type string.
//
// A registry is filled once at start-up (tests may add and remove their own entries) and then only
// read: lookups may run on any number of tasks at once, alongside an Add or Remove.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/result.h"
#include "vfsz/vfsz/perms.h"
#include "vfsz/vfsz/vfs.h"

namespace vorn::vfsz {

// ProbePhase: where a check of a back end's storage failed, as the prober reports it.
enum class ProbePhase { None, Load, Build, Connect, Authenticate, OpenRoot, Server };

// PhaseText: the phase as the prober shows it ("open_root"); "" for None.
[[nodiscard]] std::string_view PhaseText(ProbePhase p);

// Explanation: the phase a failure belongs to and one readable reason, before secrets are blanked.
struct Explanation {
  ProbePhase phase = ProbePhase::None;
  std::string reason;
};

// NodeBuild: what a node's VFS definition hands a back end.
struct NodeBuild {
  std::string target;
  std::string payload;
  PermissionCheckerPtr checker;
  LogCB log;  // only the local back ends log through it
  bool encrypt = false;
  // passPhrase opens the definition's pass phrase; asked only by a back end that encrypts with it.
  std::function<Result<std::string>()> passPhrase;
};

// BuildSeams: settings of test peers that no definition carries and that the cloud back ends
// share (a CA bundle for their TLS). None in the node. A back end with test settings of its own
// derives its seams from these and finds them in a build's with dynamic_cast (gcsfs::BuildSeams).
struct BuildSeams {
  virtual ~BuildSeams() = default;
  std::string caBundle;
};

// ScriptBuild: what a script's VirtualFS call hands a back end. The checker permits everything.
struct ScriptBuild {
  std::string target;
  std::string payload;
  PermissionCheckerPtr checker;
  LogCB log;
  const BuildSeams* seams = nullptr;
};

// OptionPlan: the options of one build with a label each ("WithRegion(us-east-1)"; secret values
// shown as "set"), so that the order they are passed in can be read back.
template <class Opt>
struct OptionPlan {
  std::vector<std::string> labels;
  std::vector<Opt> opts;
  void add(std::string label, Opt o) {
    labels.push_back(std::move(label));
    opts.push_back(std::move(o));
  }
  // addConcurrency adds the upload and download concurrency options, each only when not zero.
  template <class Make>
  void addConcurrency(int64_t up, int64_t down, Make upOpt, Make downOpt) {
    if (up != 0) add("WithUploadConcurrency(" + std::to_string(up) + ")", upOpt(up));
    if (down != 0) add("WithDownloadConcurrency(" + std::to_string(down) + ")", downOpt(down));
  }
  // build hands the options to make, or with plan given only names them there (a null result).
  template <class Make>
  Result<VirtualFSPtr> build(std::vector<std::string>* plan, Make make) {
    if (plan) {
      *plan = std::move(labels);
      return VirtualFSPtr{};
    }
    return make(std::move(opts));
  }
};

struct BackendDescriptor {
  // The type word of definitions and scripts, compared exactly.
  std::string type;
  // A definition of this type is refused without a payload.
  bool payloadRequired = false;
  // The target is a folder on the node's own disk (the resource can tell that it is missing).
  bool hostFolder = false;
  // secrets: the secret values of a payload and target, raw; the prober blanks out every form of
  // each. Null: nothing secret.
  std::function<std::vector<std::string>(const std::string& target, const std::string& payload)> secrets;
  // explain: the back end's own reading of an error from its storage, or nothing when the error is
  // not one of its kind. stage is the phase at which the error arose. Null: none of its own.
  std::function<std::optional<Explanation>(const Error& err, ProbePhase stage)> explain;
  // buildNode makes the back end of a node's definition. With plan given it only names the options
  // there, in order, and builds nothing (the result is then null on success).
  std::function<Result<VirtualFSPtr>(const NodeBuild& in, std::vector<std::string>* plan)> buildNode;
  // buildScript makes the back end of a script's VirtualFS call.
  std::function<Result<VirtualFSPtr>(const ScriptBuild& in)> buildScript;
};

// ErrUnknownVFSType: no back end is registered for the type (UnknownVFSType gives the full text).
inline const Error ErrUnknownVFSType = Error::Sentinel(ErrorCode::Invalid, "vfsz: unknown VFS type");

class BackendRegistry {
 public:
  // Add registers a descriptor; an empty type or one already registered is refused.
  [[nodiscard]] Error Add(BackendDescriptor d);
  // Remove drops a type (tests that registered one of their own); no build of it may be running.
  void Remove(std::string_view type);
  // Find gives the descriptor of exactly this type, or null. The pointer stays valid until that
  // type is removed.
  [[nodiscard]] const BackendDescriptor* Find(std::string_view type) const;
  // Lookup is Find that fails with UnknownVFSType.
  [[nodiscard]] Result<const BackendDescriptor*> Lookup(std::string_view type) const;
  // All gives every descriptor in the order they were added.
  [[nodiscard]] std::vector<const BackendDescriptor*> All() const;
  // Types gives the type words in the order they were added.
  [[nodiscard]] std::vector<std::string> Types() const;
  // UnknownVFSType: "vfsz: unknown VFS type "disk" (known types: Disk, SFTP, ...)", wrapping
  // ErrUnknownVFSType.
  [[nodiscard]] Error UnknownVFSType(std::string_view type) const;

 private:
  mutable SharedMutex mu_;
  std::vector<std::unique_ptr<const BackendDescriptor>> entries_ GUARDED_BY(mu_);
};

}  // namespace vorn::vfsz
