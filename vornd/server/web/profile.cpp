// profile.cpp — the signed-in administrator's own account: read, replace, patch, password change
// and the second factor (secret generation, switching on and off).
#include <liboath/oath.h>

#include "base/format.h"
#include "orvel/errors.h"
#include "utilz/crypto.h"
#include "utilz/text.h"
#include "vornd/cfg/admin.h"
#include "vornd/server/web/internal.h"

namespace vorn::web {

namespace {

// newPassword already has the account's own password type, so the handler can pass it to
// CheckNewPassword and assign it to the record without a conversion.
struct PasswordChangeRequest {
  std::string currentPassword;
  cfg::PasswordType newPassword;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("currentPassword", &PasswordChangeRequest::currentPassword),
                         Field("newPassword", &PasswordChangeRequest::newPassword));
  }
};

// The secret comes back from the client because the generate route stores nothing; the enable
// handler verifies code against this value before keeping it.
struct Enable2FARequest {
  std::string secret;
  std::string code;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("secret", &Enable2FARequest::secret), Field("code", &Enable2FARequest::code));
  }
};

// An empty currentPassword is refused with 400, while code is compared with the stored secret only
// when it is not empty.
struct Disable2FARequest {
  std::string currentPassword;
  std::string code;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("currentPassword", &Disable2FARequest::currentPassword),
                         Field("code", &Disable2FARequest::code));
  }
};

// qrCode holds the text of an otpauth URI, not an image, and embeds the same value as secret. The
// client has to send that value back to the enable route.
struct provisioning {
  std::string secret;
  std::string qrCode;
  std::string message;
  static auto JsonFields() {
    using utilz::Field;
    return utilz::Fields(Field("secret", &provisioning::secret), Field("qrCode", &provisioning::qrCode),
                         Field("message", &provisioning::message));
  }
};

// queryEscape escapes a URL query component: a blank becomes "+", reserved bytes "%XX".
std::string queryEscape(std::string_view s) { return utilz::PercentEncode(s, utilz::kURIUnreserved, true); }

// loadProfile loads the account of the token's subject (stored under its lower-cased name); on
// failure it has answered and returns false.
bool loadProfile(Ctx& c, cfg::Admin& out, Error& answer) {
  auto a = cfg::AdminLoad(lowerName(c.userID));
  if (a) {
    out = std::move(*a);
    return true;
  }
  // A missing record alone becomes 404, so a store failure is not reported as an absent account.
  // The 404 text carries its own quotes because JSONText is handed ready-made JSON. In both cases
  // out stays untouched.
  if (Is(a.error(), orvel::ErrDocumentNotFound))
    answer = c.JSONText(404, "\"Profile not found\"\n");
  else
    answer = wrapError(500, "could not load profile", a.error());
  return false;
}

// Takes the record by value because Redact alters it. Call it after Save, as the handlers do, so
// that redacted values never reach the store.
Error answerRedacted(Ctx& c, cfg::Admin a) {
  a.Redact();
  return c.JSON(200, a);
}

}  // namespace

// Each handler loads the account afresh and changes only that local copy, so any return before
// Save leaves the stored account as it was. Save(false) is the storing form that may replace an
// existing record.
void WebServer::Impl::addProfileRoutes(int group) {
  router.Add(
      "GET", "/api/v1/profile",
      [](Ctx& c) -> Error {
        cfg::Admin a;
        Error ans;
        if (!loadProfile(c, a, ans)) return ans;
        return answerRedacted(c, std::move(a));
      },
      group);

  router.Add(
      "PUT", "/api/v1/profile",
      [](Ctx& c) -> Error {
        cfg::Admin a;
        Error ans;
        if (!loadProfile(c, a, ans)) return ans;
        // Decoding writes over the loaded record and may change a.ID. Putting the loaded
        // identifier back means a body naming "bob", sent by "alice", is still saved under alice's
        // account.
        const std::string id = a.ID;
        if (Error e = utilz::DecodeJSON(c.req.body, a))
          return wrapError(400, "could not bind request body to profile struct", e);
        a.ID = id;
        // Checked after the decode, so it judges the password about to be saved, whether it came
        // from the body or from the loaded record.
        if (cfg::ValidationError v = cfg::CheckNewPassword(a.Password, "password"); !v.Empty())
          return fieldsError(400, "could not save profile", v);
        if (Error e = a.Save(false)) return wrapError(500, "could not save profile", e);
        return answerRedacted(c, std::move(a));
      },
      group);

  router.Add(
      "PATCH", "/api/v1/profile",
      [](Ctx& c) -> Error {
        utilz::JsonValue changes;
        Error e = utilz::DecodeJSON(c.req.body, changes);
        // A body such as [1] parses as JSON yet is refused here, since the AsObject calls below
        // need an object. This happens before the load, so a malformed body costs no store access.
        if (e || !changes.IsObject()) return wrapError(400, "could not bind request body to merge-map", e);
        cfg::Admin a;
        Error ans;
        if (!loadProfile(c, a, ans)) return ans;
        // Dropping the key before the merge keeps the record under its own identifier; a patch
        // that carries "_id" is not refused, the key is just ignored.
        changes.AsObject().erase("_id");
        if (Error pe = utilz::ApplyPatchMap(a, &changes.AsObject()))
          return wrapError(400, "could not apply patch to profile struct", pe);
        if (cfg::ValidationError v = cfg::CheckNewPassword(a.Password, "password"); !v.Empty())
          return fieldsError(400, "could not save profile", v);
        if (Error se = a.Save(false)) return wrapError(500, "could not save profile", se);
        return answerRedacted(c, std::move(a));
      },
      group);

  router.Add(
      "POST", "/api/v1/profile/password",
      [](Ctx& c) -> Error {
        cfg::Admin a;
        Error ans;
        if (!loadProfile(c, a, ans)) return ans;
        PasswordChangeRequest r;
        if (Error e = utilz::DecodeJSON(c.req.body, r)) return wrapError(400, "could not bind request body", e);
        // The current password is proven before the new one is judged, so a wrong one gives 401
        // whatever newPassword holds.
        if (!a.Password.Check(r.currentPassword)) return c.Msg(401, "Current password is incorrect", "error");
        // The second argument names the field in the refusal, so it follows this request's key and
        // not the "password" key used by PUT and PATCH.
        if (cfg::ValidationError v = cfg::CheckNewPassword(r.newPassword, "newPassword"); !v.Empty())
          return fieldsError(400, "could not save new password", v);
        a.Password = r.newPassword;
        if (Error e = a.Save(false)) return wrapError(500, "could not save new password", e);
        return c.Msg(200, "Password updated successfully", "success");
      },
      group);

  router.Add(
      "GET", "/api/v1/profile/2fa/generate",
      [](Ctx& c) -> Error {
        cfg::Admin a;
        Error ans;
        if (!loadProfile(c, a, ans)) return ans;
        // Any type other than "NoAuthenticator" counts as enabled, so switching to a new secret
        // takes a disable first.
        if (a.AuthenticatorType != "NoAuthenticator")
          return c.Msg(409, "2FA is already enabled. Disable it first before generating a new secret.", "error");
        // 20 bytes are 160 bits, and base32 carries 5 bits a character, so the secret has 32
        // characters and needs no "=" padding.
        const std::string raw = utilz::RandomBytes(20);
        char* b32 = nullptr;
        size_t b32len = 0;
        if (oath_base32_encode(raw.data(), raw.size(), &b32, &b32len) != OATH_OK || !b32)
          return wrapError(500, "could not generate secret", Error::New("base32 encoding failed"));
        // liboath allocates the buffer and leaves it to the caller, so the text is copied out by
        // length before the free on the next line.
        std::string secret(b32, b32len);
        free(b32);
        const std::string issuer = "Quorvelle Vorn!";
        // The label is escaped as a whole before it enters the URI, so its blanks become "+". The
        // secret needs no escaping, as the base32 letters and digits have no special meaning in a
        // URI.
        const std::string label = queryEscape(Sprintf("%s (%s)", issuer, a.ID));
        provisioning p;
        p.secret = secret;
        p.qrCode = Sprintf("otpauth://totp/%s?secret=%s&issuer=%s", label, secret, queryEscape(issuer));
        p.message = "Scan the QR code with your authenticator app, then verify with a code to enable 2FA";
        return c.JSON(200, p);
      },
      group);

  // Captures this, unlike the read and save routes above, so the handler must not run after the
  // Impl object is gone.
  router.Add(
      "POST", "/api/v1/profile/2fa/enable",
      [this](Ctx& c) -> Error {
        cfg::Admin a;
        Error ans;
        if (!loadProfile(c, a, ans)) return ans;
        if (a.AuthenticatorType != "NoAuthenticator") return c.Msg(409, "2FA is already enabled", "error");
        Enable2FARequest r;
        if (Error e = utilz::DecodeJSON(c.req.body, r)) return wrapError(400, "could not bind request body", e);
        if (r.secret.empty() || r.code.empty()) return c.Msg(400, "Secret and verification code are required", "error");
        // A matching code shows that the authenticator app really holds the secret. Without this
        // step a badly scanned QR code would be saved and the owner could not produce valid codes.
        if (!validOTP(a.ID, r.secret, r.code))
          return c.Msg(400, "Invalid verification code. Please try again.", "error");
        a.AuthenticatorType = "GoogleAuthenticator";
        // The secret is wrapped as plain text first and then encrypted in place. A failed
        // encryption returns before Save, so the account keeps its former setting.
        a.AuthenticatorSecret = cfg::Secret{std::string(cfg::SecretPlain), r.secret};
        if (Error e = a.AuthenticatorSecret.Encrypt())
          return wrapError(500, "could not encrypt authenticator secret", e);
        if (Error e = a.Save(false)) return wrapError(500, "could not save 2FA settings", e);
        return c.Msg(200, "2FA has been successfully enabled", "success");
      },
      group);

  router.Add(
      "POST", "/api/v1/profile/2fa/disable",
      [this](Ctx& c) -> Error {
        cfg::Admin a;
        Error ans;
        if (!loadProfile(c, a, ans)) return ans;
        if (a.AuthenticatorType == "NoAuthenticator") return c.Msg(409, "2FA is not enabled", "error");
        Disable2FARequest r;
        if (Error e = utilz::DecodeJSON(c.req.body, r)) return wrapError(400, "could not bind request body", e);
        if (r.currentPassword.empty()) return c.Msg(400, "Current password is required to disable 2FA", "error");
        if (!a.Password.Check(r.currentPassword)) return c.Msg(401, "Current password is incorrect", "error");
        // The stored secret is decrypted only when there is a code to compare, so a decryption
        // failure can answer 500 only for a request that sent one.
        if (!r.code.empty()) {
          auto secret = a.AuthenticatorSecret.Get();
          if (!secret) return wrapError(500, "could not decrypt authenticator secret", secret.error());
          if (!validOTP(a.ID, *secret, r.code)) return c.Msg(400, "Invalid 2FA code", "error");
        }
        // Type and secret are reset together and stored by one Save, so no old secret stays behind
        // and the generate and enable routes accept the account again.
        a.AuthenticatorType = "NoAuthenticator";
        a.AuthenticatorSecret = cfg::Secret{std::string(cfg::SecretBlank), ""};
        if (Error e = a.Save(false)) return wrapError(500, "could not save 2FA settings", e);
        return c.Msg(200, "2FA has been successfully disabled", "success");
      },
      group);
}

}  // namespace vorn::web
