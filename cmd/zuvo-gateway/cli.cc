/*
 * Picks one command from the first argument and returns that command's exit status to the caller.
 * Main either treats the whole argument list as options of the server command or strips the first
 * word and hands on the rest. ServeCommand then fills two local strings through a FlagSet and
 * passes them to RunServe, which gives the status. Output goes through the Console that is passed
 * along: requested text to out with status 0, complaints to err with status 2.
 */
#include "cli.h"

#include "cli_flags.h"
#include "serve.h"

namespace zuvo::cli {
namespace {

// Descriptions start at column 41; a command form too long for that gets its own line.
constexpr std::string_view kUsage =
    "zuvo-gateway — LLM gateway for coding agents and apps\n"
    "\n"
    "Usage:\n"
    "  zuvo-gateway [serve] [-listen addr] [-allow-host name,...]\n"
    "                                        start the gateway and its dashboard\n"
    "  zuvo-gateway setup <agent>            point an agent at the gateway\n"
    "  zuvo-gateway undo <agent>             point it back at its provider\n"
    "  zuvo-gateway keys list                list gateway keys\n"
    "  zuvo-gateway keys create <name> [-rpm N] [-tokens-per-day N] [-aliases a,b] [-routes "
    "r,s]\n"
    "                                        create a gateway key (shown once)\n"
    "  zuvo-gateway keys revoke <id>         revoke a gateway key\n"
    "  zuvo-gateway storage stats            what the request log holds on disk\n"
    "  zuvo-gateway storage compact [-dry-run]\n"
    "                                        rewrite old uncompressed request files\n"
    "                                        into the deduplicated format (optional),\n"
    "                                        then run backfill\n"
    "  zuvo-gateway storage backfill [-dry-run]\n"
    "                                        fill client, provider and model vendor\n"
    "                                        on records saved before they were\n"
    "                                        detected (best with the gateway stopped)\n"
    "  zuvo-gateway storage purge [-dry-run] apply the retention settings now (with\n"
    "                                        the gateway stopped; while it runs, use\n"
    "                                        the dashboard or POST /api/storage/purge)\n"
    "  zuvo-gateway version\n"
    "\n"
    "Agents: claude (Claude Code), codex (Codex CLI), opencode (OpenCode).\n"
    "\n"
    "Listening:\n"
    "  The default, 127.0.0.1:4777, only serves this machine, and gateway keys\n"
    "  are optional. Any other address (e.g. -listen 0.0.0.0:4777) requires a\n"
    "  gateway key on every proxy path, and serves the dashboard only to this\n"
    "  machine unless ZUVO_GATEWAY_ADMIN_TOKEN (24+ characters) is set.\n"
    "  -allow-host adds host names the gateway answers to (IP addresses and\n"
    "  localhost always work; other names are refused against DNS rebinding).\n"
    "\n"
    "Try it without changing any settings:\n"
    "  ANTHROPIC_BASE_URL=http://127.0.0.1:4777 claude\n"
    "  OPENAI_BASE_URL=http://127.0.0.1:4777/v1 python my_app.py\n"
    "\n"
    "Config and logs: $ZUVO_GATEWAY_HOME, or ~/.zuvo-gateway.\n";

}  // namespace

std::string ProgramVersion() { return std::string("v") + ZUVO_VERSION; }

// The view points at a constant with static storage, so callers may keep it for the life of the
// process.
std::string_view UsageText() { return kUsage; }

int ServeCommand(std::span<const std::string> args, Console& console) {
  std::string listen;
  std::string allow_host;
  FlagSet flags("serve");
  flags.String("listen", &listen, "address to listen on (default from config, 127.0.0.1:4777)");
  flags.String("allow-host", &allow_host,
               "extra host names to answer to when listening beyond loopback, comma-separated");
  // The targets are bound above while still empty, so the summary shows no computed default, and
  // an option that is not given reaches RunServe as an empty string or list.
  ParseOutcome parsed = flags.Parse(args, console.err);
  // A help request also stops here, with status 0, so asking for the options does not start a
  // server.
  if (parsed != ParseOutcome::kOk) return ExitStatus(parsed);
  return RunServe(ServeOptions{.listen = listen, .allow_hosts = SplitList(allow_host)}, console);
}

int Main(std::span<const std::string> args, Console& console) {
  // The emptiness tests come first because args[0] and args[0][0] must not be read when absent. An
  // empty first argument is not taken as an option; it matches no command below and ends in the
  // usage error.
  if (args.empty() || (!args[0].empty() && args[0][0] == '-')) {
    // Only these two spellings give the full text on out. "-help" goes on to ServeCommand, whose
    // FlagSet prints just the serve options, on err.
    if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
      console.out << kUsage << std::flush;
      return kExitOK;
    }
    // Passes args whole, since args[0] is itself an option here: "-listen x" must arrive with both
    // words.
    return ServeCommand(args, console);
  }
  std::string_view command = args[0];
  // args has at least one element by now, so subspan(1) is valid; it is empty when the command
  // stands alone.
  std::span<const std::string> rest = args.subspan(1);
  if (command == "serve") return ServeCommand(rest, console);
  if (command == "keys") return KeysCommand(rest, console);
  if (command == "storage") return StorageCommand(rest, console);
  // Both words share one function, so the word is passed along to tell the directions apart.
  if (command == "setup" || command == "undo") return AgentCommand(command, rest, console);
  if (command == "version") {
    console.out << ProgramVersion() << "\n" << std::flush;
    return kExitOK;
  }
  if (command == "help") {
    console.out << kUsage << std::flush;
    return kExitOK;
  }
  console.err << kUsage << std::flush;
  return kExitUsage;
}

}  // namespace zuvo::cli
