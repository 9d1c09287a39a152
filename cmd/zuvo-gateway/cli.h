// The zuvo-gateway command line: the dispatch on the first argument, the usage text, `version`,
// `help`, `keys`, `setup` and `undo`, and the option parsing of `serve` (serving itself is
// RunServe, serve.h).
//
// Commands return the process's exit status instead of ending it: 0 when the command finished,
// 1 after a fatal line on the process logger, 2 for usage errors (usage text, a short usage
// line, or an option error and the option summary, on `err`). Only `keys create` ever prints
// a key's secret, once.
//
// Threads: commands run on the main thread, one at a time.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace zuvo::cli {

// Where a command writes and what it works on.
struct Console {
  std::ostream& out;
  std::ostream& err;
  // The data directory (keys.json and the rest); the program passes Dir() of config.
  std::string data_dir;
  // The keys store's clock; it must outlive the command.
  const Clock& clock = SystemClock();
};

// The program version as the banner and `version` show it: "v" and the build's version.
std::string ProgramVersion();

// The usage text of `help` (40 lines, ending with a line feed).
std::string_view UsageText();

// Runs the command named by `args` (the arguments after the program name): no argument, or a
// first argument starting with "-", is `serve` with those options ("-h" and "--help" print the
// usage text instead); `serve`, `keys`, `version`, `help`; anything else prints the usage text
// on `err` and gives 2.
int Main(std::span<const std::string> args, Console& console);

// `serve` with the arguments after the command word: parses -listen and -allow-host, then
// hands over to RunServe.
int ServeCommand(std::span<const std::string> args, Console& console);

// `keys [list] | create <name> [options] | revoke <id>` with the arguments after "keys".
int KeysCommand(std::span<const std::string> args, Console& console);

// `storage [stats] | compact | backfill | purge [-dry-run]` with the arguments after "storage":
// the disk usage as JSON, a compaction (then a backfill), a backfill, or one janitor run. Long
// runs show progress on `err`.
int StorageCommand(std::span<const std::string> args, Console& console);

// `setup <agent>` and `undo <agent>` (`command` is the word) with the arguments after it.
int AgentCommand(std::string_view command, std::span<const std::string> args, Console& console);

// The short usage lines of `keys create` and `keys revoke`.
inline constexpr std::string_view kKeysCreateUsage =
    "usage: zuvo-gateway keys create <name> [-rpm N] [-tokens-per-day N] [-aliases a,b] "
    "[-routes r,s]";
inline constexpr std::string_view kKeysRevokeUsage = "usage: zuvo-gateway keys revoke <id>";

}  // namespace zuvo::cli
