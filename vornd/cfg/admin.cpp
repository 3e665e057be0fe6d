/*
 * Normalises, checks, stores and loads administrator accounts, and describes them to the archive
 * import and export. Both save functions run sanitize, then validate, and only then write to a
 * collection. Those two steps change the object itself: sanitize puts fields into their stored
 * form, and validate replaces a clear password with its hash. The import check runs the same pair
 * on copies, and the import itself saves through the collection it is given. Once an import is
 * applied, the initCache that MarkInitialized also writes is reset.
 */
#include "vornd/cfg/admin.h"

#include "utilz/netlist.h"
#include "utilz/utf8.h"
#include "vornd/cfg/collections.h"
#include "vornd/cfg/record_component.h"
#include "vornd/cfg/state.h"
#include "vornd/cfg/validation.h"
#include "vornd/cfg/whole_loads.h"

namespace vorn::cfg {

Error Admin::sanitize() {
  // Makes one spelling the record's key: "Alice" and "alice" are saved as the same account.
  ID = utilz::LowerText(ID);
  if (Status != "Enabled" && Status != "Disabled") Status = "Enabled";
  if (Password.IsNone()) {
    Password.SetToNone();
  } else if (!Password.IsPlain() && Password.payload.empty()) {
    // An empty plain password is left alone here so that validate can refuse it; any other kind
    // with an empty payload becomes "none".
    Password.SetToNone();
  }
  const auto& m = Password.storageMode;
  if (m != StorageDefault && m != StorageStrong && m != StorageFips256 && m != StorageFips512)
    Password.storageMode = std::string(StorageDefault);
  if (!AllowList.empty()) {
    std::vector<std::string> kept;
    for (auto& a : AllowList)
      if (utilz::IsIPorNetwork(a)) kept.push_back(a);
    AllowList = std::move(kept);
  }
  if (AuthenticatorType != "NoAuthenticator" && AuthenticatorType != "GoogleAuthenticator")
    AuthenticatorType = "NoAuthenticator";
  if (AuthenticatorType == "NoAuthenticator") {
    // Without an authenticator the secret has no use. Returning here also means that a leftover
    // redacted secret doesn't make the save fail.
    AuthenticatorSecret.BlankOut();
    return {};
  }
  if (AuthenticatorSecret.IsPlain()) return AuthenticatorSecret.Encrypt();
  // A redacted secret no longer holds the real one, so saving it would overwrite the stored secret
  // with a placeholder.
  if (AuthenticatorSecret.IsRedacted()) return ErrRedactedAuthenticatorSecret;
  return {};
}

// Gathers the failed checks and reports them together; only a failure to hash returns at once. It
// expects sanitize to have run, which by then has encrypted a plain authenticator secret.
Error Admin::validate() {
  FieldChecker v;
  v.Check("id", !ID.empty(), "Id can't be empty");
  if (AuthenticatorType == "GoogleAuthenticator") {
    const auto& s = AuthenticatorSecret.status;
    v.Check("authenticatorSecret", s == SecretPlain || s == SecretEncrypted || s == SecretRedacted,
            "Invalid authenticator secret status");
    v.Check("authenticatorSecret", !AuthenticatorSecret.payload.empty(),
            "Authenticator secret cannot be an empty string when authenticator type is not 'none'");
  }
  const auto& ver = Password.version;
  v.Check("password", ver == PasswordPlain || ver == PasswordRedacted || ver == PasswordPBKDF2 || ver == PasswordNone,
          "Invalid password type");
  if (Password.IsPlain()) {
    v.Check("password", !Password.payload.empty(), "Plain password cannot be an empty string");
    // A password given in clear is hashed here, whatever else failed.
    if (!Password.payload.empty()) {
      // The text is moved out first, so that Set isn't given a reference into the very object it
      // changes.
      std::string clear = std::move(Password.payload);
      if (auto err = Password.Set(clear, StorageStrong)) return err;
    }
  }
  if (Password.IsRedacted())
    v.Check("password", Password.payload.empty(), "Payload of Redacted passwords must be empty");
  return ValidatorToValidationError(v.Failures());
}

// Counts characters, not bytes: "pässwör" takes nine bytes but has seven characters and is
// refused. Call it before saving, because validate replaces the clear text with a hash and the
// length is lost.
ValidationError CheckNewPassword(const PasswordType& p, const std::string& field) {
  ValidationError v;
  if (p.IsPlain() && !p.payload.empty() && utilz::RuneCount(p.payload) < size_t(MinPasswordLength))
    v.AddError(field, "must be at least " + std::to_string(MinPasswordLength) + " characters long");
  return v;
}

// The caller's object keeps the lower-case ID and the hashed password even when the write then
// fails.
Error Admin::Save(bool insert) {
  if (auto err = sanitize()) return err;
  if (auto err = validate()) return err;
  auto coll = detail::mainCollection(AdminsCollection);
  if (!coll) return coll.error();
  auto id = insert ? (*coll)->Insert(Context(), *this) : (*coll)->Upsert(Context(), *this);
  if (!id) return id.error();
  return {};
}

// Writes through the caller's collection and doesn't open the main one, so the record belongs to
// the caller's transaction.
Error Admin::SaveIn(orvel::CollectionOps& coll, bool insert) {
  if (auto err = sanitize()) return err;
  if (auto err = validate()) return err;
  auto id = insert ? coll.Insert(Context(), *this) : coll.Upsert(Context(), *this);
  if (!id) return id.error();
  return {};
}

// Uses ID just as the object holds it, so it must already be in the stored lower-case form.
Error Admin::Delete() const {
  auto coll = detail::mainCollection(AdminsCollection);
  if (!coll) return coll.error();
  return (*coll)->Delete(Context(), ID);
}

// Meant for a copy that is shown, not saved: with an authenticator in use, sanitize refuses the
// redacted secret.
void Admin::Redact() {
  Password.Redact();
  AuthenticatorSecret.Redact();
}

bool Admin::IsLoginAllowedFrom(std::string_view address) const {
  if (AllowList.empty()) return true;
  utilz::IPNetList set;
  set.Add(AllowList);
  return set.Contains(address);
}

// The name isn't lower-cased here, so the caller must do that to find an account typed as "Alice".
Result<Admin> AdminLoad(const std::string& user) {
  auto coll = detail::mainCollection(AdminsCollection);
  if (!coll) return Unexpected(coll.error());
  Admin a;
  if (auto err = (*coll)->GetAndDecode(Context(), user, &a)) return Unexpected(err);
  return a;
}

// Sets the shared value directly, without reading the collection.
void MarkInitialized() { detail::state().initCache.store(2); }

// ---------------------------------------------------------------------------------------------
// The archive component

ArchiveComponent AdminsComponent() {
  RecordSpec<Admin> s;
  s.name = "admins";
  s.collection = AdminsCollection;
  s.member = &ArchivePayload::admins;
  s.collectRank = 80;
  s.applyRank = 15;
  s.loadWhole = [] { return detail::AdminLoadWhole(false); };
  s.toArchive = [](Admin& a) { return detail::archiveSecret(a.AuthenticatorSecret, "administrator " + a.ID); };
  // Keys are lower-cased on both sides, as the save stores them, so an archive "Alice" overwrites
  // the stored "alice" and is never removed as a record the archive lacks.
  s.key = [](const Admin& a) { return utilz::LowerText(a.ID); };
  s.label = [](const Admin& a) { return a.ID; };
  s.storedID = s.label;
  s.save = [](const ImportStep&, orvel::Transaction&, orvel::CollectionOps& coll, const Admin& a) {
    // SaveIn normalises and hashes in place, so it works on a copy and the archive's record stays
    // as it was read.
    Admin copy = a;
    return copy.SaveIn(coll, false);
  };
  s.applied = [] { detail::state().initCache.store(0); };  // the administrators changed
  s.collectFailure = "could not read the administrators: %w";
  s.readFailure = "could not read the current administrators: %w";
  s.restoreFailure = "could not restore the administrator %q: %w";
  s.removeFailure = "could not remove the administrator %q: %w";
  s.checks = {{CheckStage::Accounts,
               [](const ImportStep& step) -> Error {
                 if (!step.Selected("admins")) return {};
                 ImportReport& report = step.report;
                 if (report.Mode == ImportReplace && step.payload.admins.empty())
                   report.addError("no_admins", "",
                                   "replacing the administrators with an archive that contains none would leave nobody "
                                   "able to sign in");
                 auto stored = detail::AdminLoadWhole(false);
                 if (!stored) return Errorf("could not read the current administrators: %w", stored.error());
                 detail::NameSet ids;
                 for (const auto& a : *stored) ids.insert(a.ID);
                 // The stored account survives only in a merge that skips conflicts; in the other
                 // cases the warning says that it will be replaced.
                 bool keep = report.Mode == ImportMerge && report.OnConflict == ConflictSkip;
                 for (const auto& a : step.payload.admins)
                   if (ids.count(a.ID))
                     report.addWarning("admin_conflict", a.ID,
                                       "the administrator " + Quote(a.ID) + " already exists here and will be " +
                                           (keep ? "kept instead of" : "replaced by") +
                                           " the one in the archive, password included");
                 return {};
               }},
              {CheckStage::Records, [](const ImportStep& step) -> Error {
                 if (!step.Selected("admins")) return {};
                 for (const auto& a : step.payload.admins) {
                   // A trial run of what saving does before it writes. The copy takes the changes,
                   // and each refused record is reported, so one bad record doesn't hide the next.
                   Admin copy = a;
                   Error err = copy.sanitize();
                   if (!err) err = copy.validate();
                   if (err) detail::refuseRecord(step.report, "administrator", a.ID, err);
                 }
                 return {};
               }}};
  return RecordComponent(std::move(s));
}

}  // namespace vorn::cfg
