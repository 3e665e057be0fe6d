// backend.cpp — the registry of back-end descriptors.
#include "vfsz/vfsz/backend.h"

#include <algorithm>

#include "base/format.h"

namespace vorn::vfsz {

std::string_view PhaseText(ProbePhase p) {
  switch (p) {
    case ProbePhase::None:
      return "";
    case ProbePhase::Load:
      return "load";
    case ProbePhase::Build:
      return "build";
    case ProbePhase::Connect:
      return "connect";
    case ProbePhase::Authenticate:
      return "authenticate";
    case ProbePhase::OpenRoot:
      return "open_root";
    case ProbePhase::Server:
      return "server";
  }
  // Reached only by a value outside the enumerators, such as a cast integer, which then reads like
  // None.
  return "";
}

Error BackendRegistry::Add(BackendDescriptor d) {
  if (d.type.empty()) return Error::New("vfsz: a storage back end needs a type name");
  // The duplicate scan and the insertion share one writer lock, so two tasks adding the same type
  // at once cannot both pass the scan.
  WriterLock lk(mu_);
  for (const auto& e : entries_) {
    if (e->type == d.type) return Errorf("vfsz: the VFS type %q is registered already", d.type);
  }
  // Each descriptor has its own heap allocation: when the vector grows it moves the owning
  // pointers, not the descriptors, so pointers handed out by Find and All stay good across an Add.
  entries_.push_back(std::make_unique<const BackendDescriptor>(std::move(d)));
  return {};
}

void BackendRegistry::Remove(std::string_view type) {
  WriterLock lk(mu_);
  // At most one entry can match, since Add refuses duplicates; an unregistered type changes
  // nothing.
  std::erase_if(entries_, [&](const auto& e) { return e->type == type; });
}

const BackendDescriptor* BackendRegistry::Find(std::string_view type) const {
  ReaderLock lk(mu_);
  for (const auto& e : entries_) {
    if (e->type == type) return e.get();
  }
  return nullptr;
}

Result<const BackendDescriptor*> BackendRegistry::Lookup(std::string_view type) const {
  if (const BackendDescriptor* d = Find(type)) return d;
  // Find has released its reader lock by now, so UnknownVFSType can take it again through Types
  // and All.
  return Unexpected(UnknownVFSType(type));
}

std::vector<const BackendDescriptor*> BackendRegistry::All() const {
  ReaderLock lk(mu_);
  std::vector<const BackendDescriptor*> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.get());
  return out;
}

std::vector<std::string> BackendRegistry::Types() const {
  std::vector<std::string> out;
  for (const BackendDescriptor* d : All()) out.push_back(d->type);
  return out;
}

Error BackendRegistry::UnknownVFSType(std::string_view type) const {
  std::string known;
  // The separator goes before every type but the first: S3 then SFTP gives "S3, SFTP", and an
  // empty registry gives an empty list.
  for (const std::string& t : Types()) known += (known.empty() ? "" : ", ") + t;
  return Error::Wrap(Sprintf("%s %q (known types: %s)", ErrUnknownVFSType.Message(), type, known), ErrUnknownVFSType);
}

}  // namespace vorn::vfsz
