// The entropy guard: the entropy file keys every sealed value of the stored configuration, so the
// node never replaces a file that the configuration depends on, and refuses to start on one that
// does not open what was sealed with it. Either would otherwise lose those secrets for good.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "base/format.h"
#include "orvel/collection.h"
#include "orvel/scroller.h"
#include "platform/sys_error.h"
#include "utilz/json.h"
#include "vornd/cfg/admin.h"
#include "vornd/cfg/certificate.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/config_folder.h"
#include "vornd/cfg/remote_endpoint.h"
#include "vornd/cfg/secret.h"
#include "vornd/cfg/srv_config.h"
#include "vornd/cfg/state.h"
#include "vornd/cfg/vfs_config.h"

namespace vorn::cfg::detail {

namespace {

// The collections whose records carry sealed values (Secrets and marked stored credentials).
constexpr std::string_view kSealedCollections[] = {ConfigCollection, VfsConfigsCollection, RemoteEndpointsCollection,
                                                   CertificatesCollection, AdminsCollection};

// After this many sealed values of which none opened, the entropy text is taken as wrong: one
// damaged record must not stop a node whose other secrets open.
constexpr int64_t kProbeLimit = 16;
constexpr int64_t kScrollPage = 256;

struct sealedProbe {
  bool tryOpen = true;  // false: only count (there is no entropy text to try)
  int64_t found = 0;
  int64_t opened = 0;

  [[nodiscard]] bool decided() const { return opened > 0 || found >= kProbeLimit || (!tryOpen && found > 0); }

  void sealed(bool opens) {
    ++found;
    opened += opens ? 1 : 0;
  }

  void walk(const utilz::JsonValue& v) {
    if (decided()) return;
    if (v.IsString()) {
      const std::string& s = v.AsString();
      if (s.starts_with(kSealedMarker)) sealed(tryOpen && OpenStored(s).has_value());
      return;
    }
    if (v.IsArray()) {
      for (const auto& e : v.AsArray()) walk(e);
      return;
    }
    if (v.IsObject()) walkObject(v.AsObject());
  }

  void walkObject(const utilz::JsonObject& o) {
    auto status = o.find("status");
    auto payload = o.find("payload");
    if (status != o.end() && payload != o.end() && status->second.IsString() && payload->second.IsString() &&
        status->second.AsString() == SecretEncrypted && !payload->second.AsString().empty())
      sealed(tryOpen && OpenText(payload->second.AsString()).has_value());
    for (const auto& [key, value] : o) walk(value);
  }
};

// probeSealed walks the stored records until the question is decided.
Result<sealedProbe> probeSealed(bool tryOpen) {
  sealedProbe p;
  p.tryOpen = tryOpen;
  for (std::string_view name : kSealedCollections) {
    auto coll = mainCollection(name);
    if (!coll) return Unexpected(coll.error());
    auto scroll = (*coll)->Scroll(Context());
    if (!scroll) return Unexpected(scroll.error());
    (*scroll)->First();
    while (!p.decided()) {
      auto page = (*scroll)->NextN(kScrollPage);
      if (!page) return Unexpected(page.error());
      if (page->empty()) break;
      for (const auto& doc : *page) p.walkObject(doc->Map());
    }
    if (p.decided()) break;
  }
  return p;
}

// holdsSnapshots: the "snapshots" folder holds an archive sealed with the entropy key.
bool holdsSnapshots(const std::string& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder + "/snapshots", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".vorns") return true;
  return false;
}

}  // namespace

Error settleEntropy(const std::string& folder) {
  const std::string path = folder + "/entropy";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Errorf("could not read the entropy file: %w", platform::SysError("stat", path, errno));
    state().entropy.store(nullptr);
    auto probe = probeSealed(false);
    if (!probe) return Errorf("could not check the stored configuration for sealed secrets: %w", probe.error());
    if (probe->found > 0 || holdsSnapshots(folder))
      return Errorf(
          "the entropy file %s is missing, but the configuration in %s holds secrets sealed with it: restore the "
          "file from a backup of this folder (the node does not make a new one, which would leave those secrets "
          "unreadable for good)",
          path, folder);
    return ensureEntropy(folder);
  }
  if (Error err = ensureEntropy(folder)) return Errorf("could not read the entropy file %s: %w", path, err);
  auto text = state().entropy.load();
  if (!text || text->empty()) {
    state().entropy.store(nullptr);
    return Errorf("the entropy file %s is empty: restore it from a backup of the configuration folder %s", path,
                  folder);
  }
  auto probe = probeSealed(true);
  if (!probe) return Errorf("could not check the stored configuration for sealed secrets: %w", probe.error());
  if (probe->found > 0 && probe->opened == 0) {
    state().entropy.store(nullptr);
    return Errorf(
        "the entropy file %s does not open the secrets stored in %s: it is damaged or not the file they were sealed "
        "with; restore it from a backup of this folder",
        path, folder);
  }
  return {};
}

}  // namespace vorn::cfg::detail
