// main.cpp — the vornd program entry: the command tree (version, serve).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

#include "vornd/cmd/service_host.h"
#include "vornd/shared/build_info.h"

int main(int argc, char** argv) {
  CLI::App app{"Vorn file-system daemon", "vornd"};
  app.footer(
      "The daemon lets a remote file system be mounted on the local machine. It serves several storage\n"
      "types, such as local folders, S3, Azure Blob, Google Cloud Storage and SFTP, and connects\n"
      "outbound to the Brenmoor server in the DMZ, so that no inbound firewall port must be opened.");
  app.require_subcommand(0, 1);

  auto* version = app.add_subcommand("version", "Prints the version of this binary (plain semver, for programs)");
  version->allow_extras();
  version->callback([] {
    const std::string v(vorn::shared::Version);
    std::printf("%s\n", v.c_str());
  });

  auto* serve = app.add_subcommand("serve", "Runs the actual system service code");
  serve->footer("Runs the code that implements the system service.");
  serve->allow_extras();
  int code = 0;
  serve->callback([&code] {
    if (vorn::Error err = vorn::cmd::RunService()) code = 1;
  });

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Help ends with 0; every parser error with 1.
    return app.exit(e) == 0 ? 0 : 1;
  }
  if (argc < 2) {
    std::printf("%s", app.help().c_str());
    return 0;
  }
  return code;
}
