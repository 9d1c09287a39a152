/*
 * Turns command-line words into typed values written straight into the caller's variables.
 * Registering an option stores its name, kind, target pointer and default text; Parse then calls
 * parseOne repeatedly, which moves a shared position past what it consumed and says whether to go
 * on. Integer values pass through ParseOptionInt to parseUint, which works on the unsigned
 * magnitude and leaves sign and signed limits to its caller. Options must be registered before
 * Parse, because an unknown name is an error. Whatever follows the options is copied to rest_ only
 * when parsing succeeds.
 */
#include "cli_flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace zuvo::cli {
namespace {

constexpr const char* kParseError = "parse error";
constexpr const char* kRangeError = "value out of range";

// Setting bit 0x20 maps 'X' to 'x' and leaves digits alone. Other characters may change too, but
// only ASCII letters can land in a to z, so comparing the result with letters is sound.
char lower(char c) { return static_cast<char>(c | 0x20); }

// strconv's underscoreOK: underscores only between digits (a base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  // Class of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // Counting the prefix as a digit lets "0x_1f" pass, while "_1" fails.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "1_", has no digit after it.
  return saw != '_';
}

// strconv.ParseUint(s, 0, 64); *range_error tells a range failure from a syntax one.
Result<uint64_t> parseUint(std::string_view s0, bool* range_error) {
  *range_error = false;
  // s loses its prefix below; s0 stays whole because underscoreOK needs to see the prefix.
  std::string_view s = s0;
  if (s.empty()) return Fail(Code::kInvalid, kParseError);
  int base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. A bare "0x" falls to the octal branch, where
    // 'x' is no valid digit, and so gives a parse error.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A leading 0 means octal: "010" is 8 and "08" is an error. A plain "0" leaves nothing to
      // loop over and yields 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * base no longer fits in 64 bits. In base 10 it is
  // 1844674407370955162: ten times that overflows, ten times one less still fits.
  const uint64_t cutoff = max / base + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return Fail(Code::kInvalid, kParseError);
    }
    if (d >= base) return Fail(Code::kInvalid, kParseError);
    if (n >= cutoff) {
      *range_error = true;
      return Fail(Code::kInvalid, kRangeError);
    }
    n *= base;
    uint64_t n1 = n + static_cast<uint64_t>(d);
    // The product fits, but adding the digit can still wrap. 18446744073709551610 plus 6 becomes
    // 0, which is below n.
    if (n1 < n) {
      *range_error = true;
      return Fail(Code::kInvalid, kRangeError);
    }
    n = n1;
  }
  // Checked only after the loop, so a value out of range is reported as such even if its
  // underscores are misplaced.
  if (underscores && !underscoreOK(s0)) return Fail(Code::kInvalid, kParseError);
  return n;
}

}  // namespace

int ExitStatus(ParseOutcome outcome) {
  switch (outcome) {
    case ParseOutcome::kOk:
    case ParseOutcome::kHelp:
      return kExitOK;
    case ParseOutcome::kError:
      break;
  }
  return kExitUsage;
}

Result<int64_t> ParseOptionInt(std::string_view s) {
  if (s.empty()) return Fail(Code::kInvalid, kParseError);
  std::string_view digits = s;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    // Only one sign is removed; a second one reaches parseUint and is a parse error, as is a sign
    // with no digits.
    digits.remove_prefix(1);
  }
  bool range_error = false;
  auto un = parseUint(digits, &range_error);
  if (!un) return Fail(Code::kInvalid, range_error ? kRangeError : kParseError);
  // 2^63 is one more than the largest int64_t but exactly the magnitude of the smallest, hence >=
  // for positive values and > for negative ones.
  constexpr uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && *un >= cutoff) return Fail(Code::kInvalid, kRangeError);
  if (neg && *un > cutoff) return Fail(Code::kInvalid, kRangeError);
  // The minimum is returned directly because its magnitude has no positive int64_t to negate.
  if (neg) return *un == cutoff ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*un);
  return static_cast<int64_t>(*un);
}

Result<bool> ParseOptionBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) return true;
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) return false;
  return Fail(Code::kInvalid, kParseError);
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  // The test for the last piece sits at the end so text after the final comma is kept: "a, b,,c"
  // gives a, b, c, and empty text gives an empty list.
  while (true) {
    size_t comma = text.find(',');
    std::string_view piece = text::TrimSpace(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// The kind must match the real type behind target, since parseOne casts the void pointer back by
// kind alone.
void FlagSet::add(std::string_view name, Kind kind, void* target, std::string_view usage,
                  std::string default_text) {
  flags_.push_back(
      Flag{std::string(name), kind, target, std::string(usage), std::move(default_text)});
  std::sort(flags_.begin(), flags_.end(),
            [](const Flag& a, const Flag& b) { return a.name < b.name; });
}

void FlagSet::String(std::string_view name, std::string* target, std::string_view usage) {
  add(name, Kind::kString, target, usage,
      target->empty() ? "" : fmt::format(" (default {})", text::Quote(*target)));
}

void FlagSet::Int(std::string_view name, int64_t* target, std::string_view usage) {
  add(name, Kind::kInt, target, usage, *target == 0 ? "" : fmt::format(" (default {})", *target));
}

void FlagSet::Bool(std::string_view name, bool* target, std::string_view usage) {
  add(name, Kind::kBool, target, usage, *target ? " (default true)" : "");
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const Flag& f : flags_) {
    std::string line = "  -" + f.name;
    switch (f.kind) {
      case Kind::kString:
        line += " string";
        break;
      case Kind::kInt:
        line += " int";
        break;
      case Kind::kBool:
        break;
    }
    // A one-letter bool option keeps its help on its own line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string_view usage = f.usage;
    // Continuation lines of a multi-line help text get the same indent as the first.
    for (size_t nl; (nl = usage.find('\n')) != std::string_view::npos;) {
      line.append(usage.substr(0, nl)).append("\n    \t");
      usage.remove_prefix(nl + 1);
    }
    line.append(usage).append(f.default_text).append("\n");
    out += line;
  }
  return out;
}

std::string FlagSet::Usage() const { return fmt::format("Usage of {}:\n", name_) + Defaults(); }

// True means one option was consumed and more may follow; false means the options ended or, with
// *help set, that the summary was asked for.
Result<bool> FlagSet::parseOne(std::span<const std::string> args, size_t* pos, bool* help) {
  const std::string& s = args[*pos];
  // A lone "-" counts as an ordinary argument; *pos stays on it, so it ends up in rest_.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {
      // Steps over "--" so that it is not part of the remaining arguments.
      ++*pos;
      return false;
    }
  }
  std::string_view name = std::string_view(s).substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Failf(Code::kInvalid, "bad flag syntax: {}", s);
  }
  ++*pos;
  bool has_value = false;
  std::string_view value;
  // Splits at the first '=', so "-x=a=b" has the value "a=b", and "-x=" has an empty value, which
  // still counts as given.
  if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name = name.substr(0, eq);
  }
  const Flag* flag = find(name);
  if (flag == nullptr) {
    // Looked at only after find fails, so a set may define its own h or help.
    if (name == "help" || name == "h") {
      *help = true;
      return false;
    }
    return Failf(Code::kInvalid, "flag provided but not defined: -{}", name);
  }
  // A bool never takes the next word: "-dry-run false" sets true, and "false" then ends the
  // options.
  if (flag->kind == Kind::kBool) {
    bool v = true;
    if (has_value) {
      auto b = ParseOptionBool(value);
      if (!b) {
        return Failf(Code::kInvalid, "invalid boolean value {} for -{}: {}", text::Quote(value),
                     name, b.error().message);
      }
      v = *b;
    }
    *static_cast<bool*>(flag->target) = v;
    return true;
  }
  // The next word is taken even if it starts with a dash, so "-rpm -5" reads -5.
  if (!has_value && *pos < args.size()) {
    has_value = true;
    value = args[(*pos)++];
  }
  if (!has_value) return Failf(Code::kInvalid, "flag needs an argument: -{}", name);
  if (flag->kind == Kind::kString) {
    *static_cast<std::string*>(flag->target) = std::string(value);
    return true;
  }
  auto n = ParseOptionInt(value);
  if (!n) {
    return Failf(Code::kInvalid, "invalid value {} for flag -{}: {}", text::Quote(value), name,
                 n.error().message);
  }
  *static_cast<int64_t*>(flag->target) = *n;
  return true;
}

ParseOutcome FlagSet::Parse(std::span<const std::string> args, std::ostream& err) {
  // Cleared first, so after an error or a help request args() is empty rather than left from an
  // earlier parse.
  rest_.clear();
  size_t pos = 0;
  while (pos < args.size()) {
    bool help = false;
    auto more = parseOne(args, &pos, &help);
    if (!more) {
      err << more.error().message << "\n" << Usage();
      return ParseOutcome::kError;
    }
    if (help) {
      err << Usage();
      return ParseOutcome::kHelp;
    }
    if (!*more) break;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(pos), args.end());
  return ParseOutcome::kOk;
}

}  // namespace zuvo::cli
