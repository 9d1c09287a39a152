// `keys`: list, create and revoke gateway keys in the key file a running gateway shares. The
// store's operations lock and re-read keys.json, so a running gateway sees the change.
#include <fmt/format.h>

#include <memory>
#include <string>

#include "base/log.h"
#include "base/text.h"
#include "cli.h"
#include "cli_flags.h"
#include "keys/keys.h"

namespace zuvo::cli {
namespace {

// A minimum, not a limit: a longer name is printed whole and pushes the rest of its row to the
// right.
constexpr size_t kNameColumns = 20;

// Writes to the log, not to console.err, and only returns the status; the caller has to pass it
// up.
int fatal(std::string_view message) {
  log::Print(message);
  return kExitFatal;
}

// `s` padded with blanks to `width` characters, counted as code points as Go's %-20s counts.
std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  // Bytes would misalign the table: "ñandú" has 7 bytes but 5 characters and needs 15 blanks. The
  // comparison below also keeps the unsigned subtraction from wrapping when the name is wider than
  // the column.
  size_t n = text::RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// An empty store prints nothing, not even a heading.
void list(keys::Store& store, std::ostream& out) {
  for (const keys::View& v : store.List()) {
    out << fmt::format("{}  {} {}  {}  requests {}  cost ~${:.4f}\n", v.id,
                       padRight(v.name, kNameColumns), v.hint, v.revoked ? "revoked" : "active",
                       v.usage.requests, v.usage.est_cost_usd);
  }
}

int create(keys::Store& store, std::span<const std::string> args, Console& console) {
  // The name has to come before the options, so a first word with a dash is taken as a missing
  // name.
  if (args.empty() || args[0].starts_with("-")) {
    console.err << kKeysCreateUsage << "\n";
    return kExitUsage;
  }
  const std::string& name = args[0];
  int64_t rpm = 0;
  int64_t tokens_per_day = 0;
  std::string aliases;
  std::string routes;
  FlagSet flags("keys create");
  flags.Int("rpm", &rpm, "requests per minute (0: no limit)");
  flags.Int("tokens-per-day", &tokens_per_day, "tokens per UTC day (0: no limit)");
  flags.String("aliases", &aliases, "comma-separated model aliases the key may use (empty: any)");
  flags.String("routes", &routes, "comma-separated routes the key may use (empty: any)");
  // Whatever follows the options is ignored.
  ParseOutcome parsed = flags.Parse(args.subspan(1), console.err);
  // Help leaves here too, with status 0, before a key is created.
  if (parsed != ParseOutcome::kOk) return ExitStatus(parsed);
  // Only the syntax of the numbers has been checked so far; "-rpm -1" parses and is refused by the
  // store.
  auto created = store.Create(name, keys::Limits{.aliases = SplitList(aliases),
                                                 .routes = SplitList(routes),
                                                 .rpm = rpm,
                                                 .tokens_per_day = tokens_per_day});
  if (!created) return fatal(created.error().message);
  console.out << fmt::format("Created {} ({}). Copy the key now, it is not shown again:\n\n  {}\n",
                             created->view.name, created->view.id, created->key);
  return kExitOK;
}

int revoke(keys::Store& store, std::span<const std::string> args, Console& console) {
  if (args.size() != 1) {
    console.err << kKeysRevokeUsage << "\n";
    return kExitUsage;
  }
  auto view = store.Revoke(args[0]);
  if (!view) return fatal(fmt::format("revoke {}: {}", args[0], view.error().message));
  console.out << "Revoked " << args[0] << "\n";
  return kExitOK;
}

}  // namespace

int KeysCommand(std::span<const std::string> args, Console& console) {
  // Opened before the word is looked at, so an unreadable key file is fatal even for an unknown
  // word.
  auto store = keys::Store::Open(console.data_dir, console.clock);
  if (!store) return fatal(store.error().message);
  int status = kExitOK;
  // The explicit string_view keeps the conditional from producing a temporary std::string, which
  // `word` would outlive.
  std::string_view word = args.empty() ? "list" : std::string_view(args[0]);
  std::span<const std::string> rest = args.empty() ? args : args.subspan(1);
  if (word == "list") {
    list(**store, console.out);
  } else if (word == "create") {
    status = create(**store, rest, console);
  } else if (word == "revoke") {
    status = revoke(**store, rest, console);
  } else {
    console.err << UsageText();
    status = kExitUsage;
  }
  console.out.flush();
  return status;
}

}  // namespace zuvo::cli
