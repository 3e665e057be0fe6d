// admin.h — the administrators of the web application and REST API, in collection "Admins".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "utilz/json.h"
#include "vornd/cfg/secret.h"
#include "vornd/cfg/validation.h"

namespace vorn::orvel {
class CollectionOps;
}

namespace vorn::cfg {

inline constexpr std::string_view AdminsCollection = "Admins";

// The fewest characters a password set through the REST API may have.
inline constexpr int MinPasswordLength = 8;

inline const Error ErrRedactedAuthenticatorSecret =
    Error::Sentinel(ErrorCode::Invalid, "cannot save a redacted authenticator secret");

struct PictureType {
  std::string Kind;
  int64_t IDifBuiltIn = 0;
  std::string Base64ifCustom;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("kind", &PictureType::Kind), Field("idIfBuiltIn", &PictureType::IDifBuiltIn),
                         Field("base64IfCustom", &PictureType::Base64ifCustom));
  }
};

// The fields an administrator may edit about himself; they sit at the account's own level.
struct AdminSelfEditFields {
  std::string EMail;
  PictureType Picture;
  std::string AuthenticatorType;  // "NoAuthenticator" or "GoogleAuthenticator"
  Secret AuthenticatorSecret;
};

struct Admin : AdminSelfEditFields {
  std::string ID;  // the user name, stored in lower case
  PasswordType Password;
  std::string Status;  // "Enabled" or "Disabled"
  std::vector<std::string> AllowList;

  [[nodiscard]] Error Save(bool insert);
  // SaveIn is Save into the given collection (a transaction's view).
  [[nodiscard]] Error SaveIn(orvel::CollectionOps& coll, bool insert);
  [[nodiscard]] Error Delete() const;
  void Redact();
  [[nodiscard]] bool IsEnabled() const { return Status == "Enabled"; }
  // IsLoginAllowedFrom: an empty allow list admits every address; else the address must be
  // listed or inside a listed network (an address text with a port is refused).
  [[nodiscard]] bool IsLoginAllowedFrom(std::string_view address) const;
  [[nodiscard]] Error sanitize();
  // validate also hashes a "Plain" password (mode "strong").
  [[nodiscard]] Error validate();

  static auto JsonFields() {
    using utilz::Field;
    using S = AdminSelfEditFields;
    return utilz::Fields(Field("_id", &Admin::ID), Field("password", &Admin::Password), Field("status", &Admin::Status),
                         Field("allowList", &Admin::AllowList), Field("email", &S::EMail),
                         Field("picture", &S::Picture), Field("authenticatorType", &S::AuthenticatorType),
                         Field("authenticatorSecret", &S::AuthenticatorSecret));
  }
};

// CheckNewPassword refuses, under field, a password given in clear ("Plain") that holds fewer
// than MinPasswordLength characters. A hashed one, and an empty one (which Save refuses), pass:
// accounts stored before the check keep their passwords, and only a new password is checked.
[[nodiscard]] ValidationError CheckNewPassword(const PasswordType& p, const std::string& field);

// AdminLoad reads the account stored under exactly this user name.
[[nodiscard]] Result<Admin> AdminLoad(const std::string& user);
[[nodiscard]] Result<std::vector<Admin>> AdminLoadAll(bool redacted);
// IsInitialized: at least one administrator exists (cached until the next Open or MarkInitialized).
[[nodiscard]] bool IsInitialized();
void MarkInitialized();

struct ArchiveComponent;
// AdminsComponent: the archive component of the administrators (component.cpp registers it).
[[nodiscard]] ArchiveComponent AdminsComponent();

}  // namespace vorn::cfg
