// Option sets of the command line, parsed the way Go's flag package parses them, so the
// options, messages and exit statuses users know keep working:
//   -x value, -x=value, --x value, --x=value; a bool option only as -x or -x=<bool>;
//   "--" ends the options; the first argument that is not an option ends them too;
//   -h / -help (when not defined) ask for the summary.
// Errors print the error, "Usage of <set>:" and one entry per option (sorted by name).
//
// Threads: a FlagSet is used by one thread; the variables it fills belong to the caller.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zuvo::cli {

// How a parse ended; ExitStatus gives the process status a command ends with when it stops.
enum class ParseOutcome {
  kOk,     // every option was read; args() holds what follows them
  kHelp,   // -h or -help: the summary was printed; status 0
  kError,  // the error and the summary were printed; status 2
};
inline constexpr int kExitOK = 0;
inline constexpr int kExitFatal = 1;
inline constexpr int kExitUsage = 2;
int ExitStatus(ParseOutcome outcome);

class FlagSet {
 public:
  // `name` appears in "Usage of <name>:".
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Binds an option to `*target`, whose value at this moment is the default. The target must
  // outlive the set. Names are given without the dash.
  void String(std::string_view name, std::string* target, std::string_view usage);
  void Int(std::string_view name, int64_t* target, std::string_view usage);
  void Bool(std::string_view name, bool* target, std::string_view usage);

  // Reads options from the front of `args`. Errors and the help summary go to `err`, as Go's
  // flag package writes them to standard error. Targets set before an error keep their values.
  ParseOutcome Parse(std::span<const std::string> args, std::ostream& err);
  // The arguments after the options (after "--" when it ended them).
  const std::vector<std::string>& args() const { return rest_; }

  // "Usage of <name>:\n" and the option entries (Go's defaultUsage).
  std::string Usage() const;
  // The option entries alone (Go's PrintDefaults): "  -name type\n    \thelp\n" each.
  std::string Defaults() const;

 private:
  enum class Kind { kString, kInt, kBool };
  struct Flag {
    std::string name;
    Kind kind;
    void* target;
    std::string usage;
    std::string default_text;  // " (default ...)" or "" for a zero default
  };
  const Flag* find(std::string_view name) const;
  void add(std::string_view name, Kind kind, void* target, std::string_view usage,
           std::string default_text);
  // One option from the front of args_ at *pos; false when the options ended.
  Result<bool> parseOne(std::span<const std::string> args, size_t* pos, bool* help);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// strconv.ParseInt(s, 0, 64) as an int option reads it: optional sign, a 0x/0o/0b or leading
// 0 base prefix, underscores between digits. Errors are the option parser's texts:
// "parse error" or "value out of range".
Result<int64_t> ParseOptionInt(std::string_view s);
// strconv.ParseBool; an error reads "parse error".
Result<bool> ParseOptionBool(std::string_view s);

// The text split at every comma, each piece trimmed of white space, empty pieces dropped, order
// kept (the list options: -allow-host, -aliases, -routes).
std::vector<std::string> SplitList(std::string_view text);

}  // namespace zuvo::cli
