// host.h — what a host hands to the script engine: the records its providers answer (mail, SMS
// and chat settings, named VFSs), the script of a run, and the providers themselves.
//
// HostConfig is declared once here: ZeltanEngine is one (the host fills its fields), and each run
// keeps a copy of it for its duration, so the run sees the host's records as they are, not a
// copy made field by field. Nothing here names the interpreter's types.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/result.h"
#include "loglib/logger.h"
#include "zeltan/binding.h"
#include "zeltan/modules.h"

namespace vorn::zeltan {

struct SMTPConfig {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string From;
  std::string TLSMode;
  std::string CustomHelo;
};

struct TwilioConfig {
  std::string AccountSID;
  std::string AuthToken;
  std::string FromNumber;
};

struct SlackConfig {
  std::string WebhookURL;
};

// Script describes one run; Name is also the file name the source runs under.
struct Script {
  std::string ID;
  std::string Name;
  std::string Source;
  std::chrono::nanoseconds Timeout{0};  // zero or negative: 9,999,999 s
};

// What one VFS name gives: its type, target and target payload JSON.
struct VFSByName {
  std::string Type;
  std::string Target;
  std::string Payload;
};

using CapabilityCheckFn = std::function<std::pair<bool, std::string>()>;
using ModuleRegistryGetterFn = std::function<Result<ModuleRegistryPtr>()>;
using UserAgentGetterFn = std::function<std::string()>;
using ScriptStartedFn = std::function<void()>;
using TelegramNotifyFn = std::function<Error(const std::string&)>;
using VFSByNameGetterFn = std::function<Result<VFSByName>(const std::string&)>;
using SecretGetterFn = std::function<Result<std::string>(const std::string&)>;
using SMTPConfigGetterFn = std::function<Result<SMTPConfig>()>;
using TwilioConfigGetterFn = std::function<Result<TwilioConfig>()>;
using SlackConfigGetterFn = std::function<Result<SlackConfig>()>;
using VornClientGetterFn = std::function<std::shared_ptr<void>()>;
// An extension sets globals on the run's runtime after the library is installed.
using ExtensionFn = std::function<void(Runtime&)>;

// The host's providers and settings. An unset callback is an empty std::function; Run refuses the
// checked ones when unset.
struct HostConfig {
  loglib::LoggerPtr Logger;
  CapabilityCheckFn OnCapabilityCheck;
  ModuleRegistryGetterFn OnModuleRegistryNeeded;
  UserAgentGetterFn OnUserAgentNeeded;
  ScriptStartedFn OnScriptStarted;
  TelegramNotifyFn OnTelegramNotify;
  VFSByNameGetterFn OnVFSByNameNeeded;
  SecretGetterFn OnSecretNeeded;
  SMTPConfigGetterFn OnSMTPConfigNeeded;
  TwilioConfigGetterFn OnTwilioConfigNeeded;
  SlackConfigGetterFn OnSlackConfigNeeded;
  VornClientGetterFn OnVornClientNeeded;
  std::string CurrentUser;
  // TwilioAPIBase is where SendSMSViaTwilio sends its requests (scheme and host).
  std::string TwilioAPIBase = "https://api.twilio.com";
};

}  // namespace vorn::zeltan
