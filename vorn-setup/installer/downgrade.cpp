// downgrade.cpp — the guard that keeps an update from replacing a newer installed daemon with the
// older one this installer carries.
#include "base/format.h"
#include "utilz/exec_command.h"
#include "utilz/text.h"
#include "vorn-setup/installer/internal.h"

namespace vorn::installer {

// Runs the program with the argument "version", limited by timing().versionProbe, and returns its
// trimmed output only if that parses as a version. A failed run, empty output and other text each
// give an error.
Result<std::string> installedVersion(const std::string& binPath) {
  const char* fn = "installedVersion";
  L()->Trc().Svc("installer").Fn(fn).Tag("+entry").Str("binPath", binPath).Write();
  // The destructor writes the exit trace on whichever return is taken.
  struct ex {
    const char* fn;
    ~ex() { L()->Trc().Svc("installer").Fn(fn).Tag("-exit").Write(); }
  } e{fn};
  auto res = utilz::ExecuteCommand(timing().versionProbe, true, binPath, {"version"});
  if (res.Err) return Unexpected(Errorf("running %s version (exit code %d): %w", binPath, res.ExitCode, res.Err));
  std::string text(utilz::TrimSpace(res.Output));
  if (text.empty()) return Unexpected(Errorf("%s version printed nothing", binPath));
  // Only whether the text parses matters here; the outcome of the comparison with "0.0.0" is not
  // used.
  if (auto cmp = utilz::VersionLess(text, "0.0.0"); !cmp)
    return Unexpected(Errorf("%s version printed %q, which is not a version: %w", binPath, text, cmp.error()));
  return text;
}

// Refuses only a strictly newer installed version: 3.2.0 over a packaged 3.1.0 is refused unless
// allow is set, while equal versions pass.
Error refuseDowngrade(const std::string& installed, const std::string& packaged, bool allow) {
  if (allow || !utilz::CompareVersions(installed, ">", packaged)) return {};
  return Errorf(
      "The installed Vorn! is version %s, newer than this setup's %s. This node updated itself. Run the "
      "current setup, or pass --allow-downgrade to install the older version deliberately.",
      installed, packaged);
}

Error guardAgainstDowngrade() {
  const char* fn = "guardAgainstDowngrade";
  L()->Trc().Svc("installer").Fn(fn).Tag("+entry").Write();
  struct ex {
    const char* fn;
    ~ex() { L()->Trc().Svc("installer").Fn(fn).Tag("-exit").Write(); }
  } e{fn};
  auto installed = installedVersion(daemonPath());
  // A probe that fails does not block the update, so an installed daemon that no longer runs can
  // still be replaced.
  if (!installed) {
    L()->Inf()
        .Svc("installer")
        .Fn(fn)
        .Error(installed.error())
        .Comment("Version probe failed, treating the installation as older than 3.0.0")
        .Write();
    return {};
  }
  const std::string packaged = PackagedVersion();
  const bool allow = GetBool("allow-downgrade");
  // The error goes back to the caller, which shows it and ends its flow.
  if (auto err = refuseDowngrade(*installed, packaged, allow)) {
    L()->Err()
        .Svc("installer")
        .Fn(fn)
        .Str("installed", *installed)
        .Str("packaged", packaged)
        .Comment("Refusing to replace a newer Vorn! with an older one")
        .Write();
    return err;
  }
  L()->Inf()
      .Svc("installer")
      .Fn(fn)
      .Str("installed", *installed)
      .Str("packaged", packaged)
      .Comment("Downgrade guard passed (allowDowngrade=%t)", allow)
      .Write();
  return {};
}

}  // namespace vorn::installer
