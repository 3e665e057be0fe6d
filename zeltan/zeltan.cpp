/*
 * Puts the public calls of the engine in front of zeltan::internal. NewZeltanEngine fills the
 * callbacks with defaults, Run refuses an incomplete or forbidden setup and then passes a copy of
 * the configuration to a jsEngine made for that one run, and the syntax check, warm-up and worker
 * calls forward to their internal counterparts. The VFS helpers turn a back end into a script
 * value, with null where there is none.
 */
#include "zeltan/zeltan.h"

#include "base/format.h"
#include "zeltan/internal/run_config.h"

namespace vorn::zeltan {

std::shared_ptr<ZeltanEngine> NewZeltanEngine(loglib::LoggerPtr logger) {
  auto e = std::make_shared<ZeltanEngine>();
  e->Logger = std::move(logger);
  e->OnCapabilityCheck = [] { return std::pair<bool, std::string>(true, ""); };
  e->OnModuleRegistryNeeded = []() -> Result<ModuleRegistryPtr> { return ModuleRegistryPtr(); };
  e->OnUserAgentNeeded = [] { return std::string("zeltan"); };
  e->OnScriptStarted = [] {};
  e->OnTelegramNotify = [](const std::string&) { return Error::New("Telegram notifications not configured"); };
  e->OnVFSByNameNeeded = [](const std::string&) -> Result<VFSByName> {
    return Unexpected(Error::New("VFS provider not configured"));
  };
  // A default that fails still counts as set: Run turns away an empty callback, not one that
  // returns an error, so a script that asks for no secret runs on an engine without a provider.
  e->OnSecretNeeded = [](const std::string&) -> Result<std::string> {
    return Unexpected(Error::New("secret provider not configured"));
  };
  e->OnSMTPConfigNeeded = []() -> Result<SMTPConfig> { return Unexpected(Error::New("SMTP not configured")); };
  e->OnTwilioConfigNeeded = []() -> Result<TwilioConfig> { return Unexpected(Error::New("Twilio not configured")); };
  e->OnSlackConfigNeeded = []() -> Result<SlackConfig> { return Unexpected(Error::New("Slack not configured")); };
  return e;
}

Error ZeltanEngine::Run(const Context& ctx, const Script& script) const {
  // The first unset field ends the checks, so their order decides which name the error carries.
  if (!Logger) return Error::New("ZeltanEngine misconfigured: Logger is nil");
  if (!OnCapabilityCheck) return Error::New("ZeltanEngine misconfigured: OnCapabilityCheck is nil");
  if (!OnModuleRegistryNeeded) return Error::New("ZeltanEngine misconfigured: OnModuleRegistryNeeded is nil");
  if (!OnUserAgentNeeded) return Error::New("ZeltanEngine misconfigured: OnUserAgentNeeded is nil");
  if (!OnScriptStarted) return Error::New("ZeltanEngine misconfigured: OnScriptStarted is nil");
  if (!OnSecretNeeded) return Error::New("ZeltanEngine misconfigured: OnSecretNeeded is nil");
  if (!OnSMTPConfigNeeded) return Error::New("ZeltanEngine misconfigured: OnSMTPConfigNeeded is nil");
  if (!OnTwilioConfigNeeded) return Error::New("ZeltanEngine misconfigured: OnTwilioConfigNeeded is nil");
  if (!OnSlackConfigNeeded) return Error::New("ZeltanEngine misconfigured: OnSlackConfigNeeded is nil");

  auto [allowed, reason] = OnCapabilityCheck();
  if (!allowed) return Errorf("scripting not permitted: %s", reason);

  internal::RunConfig cfg;
  // The cast selects the HostConfig base, so the assignment leaves RunConfig's own fields alone;
  // extensions_ belongs to ZeltanEngine and is copied separately below.
  static_cast<HostConfig&>(cfg) = *this;
  cfg.Script = script;
  // Calling an empty std::function throws, so empty ones are dropped here.
  for (const auto& ext : extensions_)
    if (ext) cfg.Extensions.push_back(ext);

  internal::jsEngine engine(std::move(cfg));
  return engine.execOne(ctx);
}

Result<std::optional<SyntaxProblem>> CheckSyntax(const Context& ctx, const std::string& name,
                                                 const std::string& source) {
  auto r = internal::checkSyntax(ctx, name, source);
  if (!r) return Unexpected(r.error());
  // An error in r means the check itself failed; an empty optional inside it means the source
  // compiled.
  if (!*r) return std::nullopt;
  return SyntaxProblem{(*r)->Message, (*r)->Line, (*r)->Column};
}

void WarmUp() { internal::WarmUp(); }
bool RunOnScriptWorker(std::function<void()>& task) { return internal::RunOnScriptWorker(task); }

zeltan::Value NewExistingVFSWrapper(vfsz::VirtualFSPtr fs) {
  if (!fs) return zeltan::Null{};
  return internal::newVfsObject(std::move(fs), TimePoint{});
}

ExtensionFn GetCurrentVFSExtension(CurrentVFSGetterFn getter) {
  return [getter = std::move(getter)](Runtime& rt) {
    rt.SetFunction("GetCurrentVFS", [getter](zeltan::Args& a) -> zeltan::Value {
      // An empty getter is treated like one that gives no VFS.
      vfsz::VirtualFSPtr fs = getter ? getter() : nullptr;
      if (!fs) return zeltan::Null{};
      // The host's back end gets no deadline of the run's, but its calls end with the run.
      return internal::newVfsObject(std::move(fs), TimePoint{}, a.RunContext());
    });
  };
}

}  // namespace vorn::zeltan
