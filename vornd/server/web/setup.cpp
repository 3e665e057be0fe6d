// setup.cpp — the first-run set-up under "/api/setup": the state probe and the first
// administrator. Set-up calls run one at a time under one lock, and each one that writes checks
// the store itself (not the cached state) for an administrator first, so the set-up door stays
// shut after a partial failure and two concurrent calls cannot both add an administrator.
//
// Whoever reaches the port first could otherwise take the node, so every call that writes needs
// the one-time set-up code: the router of a node without an administrator makes it, the node
// prints it on its console and it is written (owner-only) to the configuration folder. A call
// from the loopback address needs it as well: a local process is not necessarily the operator.
#include <openssl/crypto.h>

#include <cctype>
#include <filesystem>

#include "platform/file_io.h"
#include "utilz/crypto.h"
#include "vornd/cfg/admin.h"
#include "vornd/cfg/config_folder.h"
#include "vornd/server/web/internal.h"

namespace vorn::web {

namespace {

Error notFound() { return wrapError(404, "not found", Error::New("the requested resource was not found")); }

// anyAdminStored: whether the store holds an administrator (a store failure counts as yes, so a
// broken store never opens the door).
bool anyAdminStored() {
  auto all = cfg::AdminLoadAll(false);
  return !all || !all->empty();
}

// The code: 12 characters in groups of four from an alphabet without the look-alikes 0, O, 1 and
// I (60 random bits), easy to read off a console and type.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

std::string newSetupCode() {
  const std::string bytes = utilz::RandomBytes(12);
  std::string code;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % 4 == 0) code += '-';
    code += kCodeAlphabet[static_cast<unsigned char>(bytes[i]) % kCodeAlphabet.size()];
  }
  return code;
}

// normalCode: the code as typed, without blanks and dashes, in upper case.
std::string normalCode(std::string_view text) {
  std::string out;
  for (char ch : text) {
    if (ch == '-' || std::isspace(static_cast<unsigned char>(ch))) continue;
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  return out;
}

// The first administrator's body may carry the code beside the record's own keys.
struct setupCodeField {
  std::string setupCode;
  static auto JsonFields() { return utilz::Fields(utilz::Field("setupCode", &setupCodeField::setupCode)); }
};

loglib::LogEntry setupLine(loglib::LogEntry&& e) {
  e.Svc("vornd-web-rest").Fn("setupCode");
  return std::move(e);
}

}  // namespace

std::string WebServer::SetupCode() const {
  std::scoped_lock lk(impl_->setupMu);
  return impl_->setupCode;
}

Error WebServer::Impl::checkSetupCode(Ctx& c, const std::string& bodyCode) {
  if (auto wait = throttle.blockedFor("", c.clientIP); wait.count() > 0) {
    c.res.set_header("Retry-After", std::to_string(wait.count()));
    return newHTTPError(429, "Too many failed set-up attempts, please try again later");
  }
  std::string sent = c.header("X-Setup-Code");
  if (sent.empty()) sent = bodyCode;
  const std::string want = normalCode(setupCode);
  const std::string got = normalCode(sent);
  if (!want.empty() && got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0) return {};
  throttle.failed("", c.clientIP, false);
  setupLine(log->Wrn())
      .Str("srcIP", c.clientIP)
      .Comment(sent.empty() ? "set-up refused, no set-up code was sent" : "set-up refused, the set-up code is wrong")
      .Write();
  const std::string where = "the node printed it on its console at start and wrote it to the file \"" +
                            std::string(kSetupCodeFile) + "\" in its configuration folder";
  return newHTTPError(401, (sent.empty() ? "a set-up code is required: " : "the set-up code is wrong: ") + where);
}

void WebServer::Impl::spendSetupCode() {
  setupCode.clear();
  if (setupCodePath.empty()) return;
  std::error_code ec;
  std::filesystem::remove(setupCodePath, ec);
  if (ec)
    setupLine(log->Err())
        .Str("file", setupCodePath)
        .Str("error", ec.message())
        .Comment("could not remove the set-up code file")
        .Write();
}

void WebServer::Impl::addSetupRoutes(int group) {
  {
    std::scoped_lock lk(setupMu);
    auto folder = cfg::GetConfigFolder();
    setupCodePath = folder ? *folder + "/" + std::string(kSetupCodeFile) : std::string();
    if (cfg::IsInitialized()) {
      spendSetupCode();  // a file left from before the first administrator
    } else {
      setupCode = newSetupCode();
      if (setupCodePath.empty()) {
        setupLine(log->Err()).Error(folder.error()).Comment("the set-up code could not be written to a file").Write();
      } else if (Error e = platform::WriteFileAtomic(setupCodePath, setupCode + "\n", 0600)) {
        setupLine(log->Err()).Error(e).Comment("the set-up code could not be written to a file").Write();
      } else {
        setupLine(log->Inf())
            .Str("file", setupCodePath)
            .Comment("the node has no administrator yet: the set-up needs the one-time code held in this file")
            .Write();
      }
    }
  }

  router.Add(
      "GET", "/api/setup/status", [](Ctx& c) { return c.NoContent(200); }, group);

  router.Add(
      "POST", "/api/setup/firstadmin",
      [this](Ctx& c) -> Error {
        std::scoped_lock lk(setupMu);
        if (anyAdminStored()) return notFound();
        setupCodeField sent;
        IgnoreError(utilz::DecodeJSON(c.req.body, sent), "a body that does not decode carries no code");
        if (Error e = checkSetupCode(c, sent.setupCode)) return e;
        cfg::Admin a;
        if (Error e = utilz::DecodeJSON(c.req.body, a))
          return wrapError(400, "could not bind request body to admin struct", e);
        if (cfg::ValidationError v = cfg::CheckNewPassword(a.Password, "password"); !v.Empty())
          return fieldsError(400, "could not save new admin account", v);
        if (Error e = a.Save(true)) return wrapError(500, "could not save new admin account", {});
        spendSetupCode();
        // The settings stored before the set-up (the bind address the node serves on, its HTTPS
        // choice, allow lists) stay: resetting them here would move the node to the default port
        // at its next start. Settings that cannot be read, or that this node would no longer
        // store as they are, give way to the defaults as before.
        auto stored = cfg::LoadStoredConfig();
        cfg::SrvConfig settings = stored ? std::move(*stored) : cfg::NewSrvConfig();
        if (Error e = settings.GenerateIdentityKey())
          return wrapError(500, "could not generate the node identity key", e);
        Error saved = settings.Save();
        if (saved && stored) {
          setupLine(log->Wrn())
              .Error(saved)
              .Comment("the settings stored before the set-up could not be kept: the defaults are stored instead")
              .Write();
          settings = cfg::NewSrvConfig();
          if (Error e = settings.GenerateIdentityKey())
            return wrapError(500, "could not generate the node identity key", e);
          saved = settings.Save();
        }
        if (saved) return wrapError(500, "could not save server configuration", saved);
        node->refreshAndGetAtomicCfgAndLists();
        cfg::MarkInitialized();
        // The connections were last reconciled without an identity key: reconcile again, so that the
        // dashboard no longer reports the missing identity of a node that now has one.
        if (Error e = node->ReconcileConns())
          log->Err()
              .Svc("vornd-web-rest")
              .Fn("postFirstAdmin")
              .Error(e)
              .Comment(
                  "the administrator was created but the connections could not be reconciled, a restart will pick them "
                  "up")
              .Write();
        a.Redact();
        return c.JSON(200, a);
      },
      group);
}

}  // namespace vorn::web
