// `setup <agent>` and `undo <agent>`: point a coding agent at the gateway and back by editing
// its own configuration files.
#include <string>

#include "base/log.h"
#include "cli.h"
#include "cli_flags.h"
#include "config/config.h"
#include "setup/setup.h"

namespace zuvo::cli {

int AgentCommand(std::string_view command, std::span<const std::string> args, Console& console) {
  if (args.size() != 1) {
    std::string names;
    for (const std::string& a : setup::Agents()) names += (names.empty() ? "" : "|") + a;
    console.err << "usage: zuvo-gateway " << command << " <" << names << ">\n" << std::flush;
    return kExitUsage;
  }
  auto cfg = config::Load(console.data_dir);
  if (!cfg) {
    log::Print(cfg.error().message);
    return kExitFatal;
  }
  // The address written into the agent's files: a listen address on all interfaces (or with no
  // host) is reached as 127.0.0.1.
  const std::string url = setup::GatewayURLForListen((*cfg)->Get().listen);
  auto message = setup::Run(
      args[0], command == "undo", url,
      setup::Options{.data_dir = console.data_dir, .managed_dir = "", .clock = &console.clock});
  if (!message) {
    log::Print(message.error().message);
    return kExitFatal;
  }
  console.out << *message << "\n" << std::flush;
  return kExitOK;
}

}  // namespace zuvo::cli
