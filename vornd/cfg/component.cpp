// component.cpp — the registry of archive components and the one list of the built-in ones.
#include "vornd/cfg/component.h"

#include <algorithm>
#include <cstdlib>

#include "base/format.h"
#include "vornd/cfg/admin.h"
#include "vornd/cfg/builtin_components.h"
#include "vornd/cfg/certificate.h"
#include "vornd/cfg/remote_endpoint.h"
#include "vornd/cfg/script.h"
#include "vornd/cfg/vfs_config.h"

namespace vorn::cfg {

// The duplicate scan and the append share one writer lock, so two threads adding the same name
// cannot both pass the check.
Error ComponentRegistry::Add(ArchiveComponent c) {
  if (c.name.empty()) return Error::New("an archive component needs a name");
  WriterLock lk(mu_);
  for (const auto& e : entries_)
    if (e->name == c.name) return Errorf("the archive component %q is registered already", c.name);
  // Entries are shared and const: a descriptor handed out earlier stays valid and unchanged after
  // Remove drops it from the registry.
  entries_.push_back(std::make_shared<const ArchiveComponent>(std::move(c)));
  return {};
}

// An unknown name matches nothing and leaves the registry as it was.
void ComponentRegistry::Remove(std::string_view name) {
  WriterLock lk(mu_);
  std::erase_if(entries_, [&](const auto& e) { return e->name == name; });
}

std::shared_ptr<const ArchiveComponent> ComponentRegistry::Find(std::string_view name) const {
  ReaderLock lk(mu_);
  for (const auto& e : entries_)
    if (e->name == name) return e;
  return nullptr;
}

// Copies the pointers, not the descriptors, under the reader lock; callers then sort or loop over
// their own list without the lock, and later changes to the registry don't show in it.
std::vector<std::shared_ptr<const ArchiveComponent>> ComponentRegistry::All() const {
  ReaderLock lk(mu_);
  return entries_;
}

std::vector<std::shared_ptr<const ArchiveComponent>> ComponentRegistry::InCollectOrder() const {
  auto all = All();
  // A stable sort keeps equal ranks in registration order: a, b, c with ranks 20, 10, 20 come out
  // as b, a, c.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a->collectRank < b->collectRank; });
  return all;
}

std::vector<std::shared_ptr<const ArchiveComponent>> ComponentRegistry::InApplyOrder() const {
  auto all = All();
  std::stable_sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a->applyRank < b->applyRank; });
  return all;
}

std::vector<std::string> ComponentRegistry::Names() const {
  std::vector<std::string> out;
  for (const auto& c : All()) out.push_back(c->name);
  return out;
}

std::vector<std::string> ComponentRegistry::ExportableNames() const {
  std::vector<std::string> out;
  for (const auto& c : All())
    if (c->exportable) out.push_back(c->name);
  return out;
}

namespace {

// The order of the list below is the registration order, so moving an entry changes Names() and
// how equal ranks fall.
ComponentRegistry* builtIn() {
  auto* r = new ComponentRegistry();  // lives as long as the process: archives are read until exit
  // The full component list, in its order.
  for (auto* component : {&IdentityComponent, &SettingsComponent, &EnvironmentComponent, &RemoteEndpointsComponent,
                          &CertificatesComponent, &VFSConfigsComponent, &ScriptsComponent, &AdminsComponent,
                          &ModulesComponent, &UIComponent}) {
    // Two built-in components of one name are a programming error, found by the first test run.
    if (r->Add(component())) std::abort();
  }
  return r;
}

}  // namespace

// The function-local static runs builtIn once, even when several threads make the first call
// together.
ComponentRegistry& Components() {
  static ComponentRegistry* r = builtIn();
  return *r;
}

}  // namespace vorn::cfg
