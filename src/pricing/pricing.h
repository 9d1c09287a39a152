// Model prices and the estimated cost of a response's token usage.
//
// A price table maps lower-case model-name prefixes (and "default") to prices per million
// tokens: the built-in table, extended or overridden by the configuration's section "prune"
// member "prices". A model's price is that of the longest key its normalised name begins with.
//
// Threads: the built-in table is fixed at start; every function builds new values or only
// reads its arguments, so all may run on any thread at the same time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "config/config.h"
#include "store/record.h"

namespace zuvo::pricing {

// US dollars per million tokens.
struct Price {
  double input = 0;        // uncached input tokens
  double output = 0;       // output tokens
  double cache_read = 0;   // input tokens read from the prompt cache
  double cache_write = 0;  // input tokens written to the prompt cache

  bool operator==(const Price&) const = default;
};

// The key that prices every model no other key matches; never matched as a prefix.
inline constexpr std::string_view kDefaultKey = "default";
// Costs are rounded to this many decimals (Round6).
inline constexpr double kRoundScale = 1e6;
// Prices are per this many tokens.
inline constexpr double kTokensPerPrice = 1e6;

using PriceTable = std::map<std::string, Price, std::less<>>;

struct Match {
  std::string key;
  Price price;
};

// The built-in table (33 entries).
const PriceTable& Builtin();

// A model name as table keys are written: lower-cased (Unicode, as Go's strings.ToLower), only
// what follows the last "/", every "." as "-" ("anthropic/claude-sonnet-4.5" ->
// "claude-sonnet-4-5").
std::string NormalizeModel(std::string_view model);

// The built-in entries, then the overrides in section "prune" member "prices" of `cfg`: an
// override replaces the entry of its key whole (members it lacks are 0). What does not decode
// as expected is skipped silently; the configuration is not changed. Override keys are
// normalised like model names, so "gpt-4.1" overrides `gpt-4-1`.
PriceTable Table(const config::Config& cfg);

// The entries of `base`, then those of `override` (normalised keys), each replacing the base
// entry of its key whole.
PriceTable Merge(const PriceTable& base, const PriceTable& override);

// The price table member "prices" of a section's raw JSON, read as Go decodes a
// map[string]Price: members matched case-insensitively, the last duplicate winning, a member of
// the wrong type (or an entry that is not an object) read as 0. Keys normalised. Invalid JSON
// gives nothing.
PriceTable PricesFromSection(std::string_view raw_section);

// The longest key other than "default" that `model`, normalised, begins with; else "default"
// with the table's default price (zeros when the table has none).
Match For(const PriceTable& table, std::string_view model);

// Whether the provider caches prompts by itself ("openai-chat", "openai-responses"), so that
// cache writes cost the input price.
bool AutomaticCache(std::string_view protocol);

// For, with the cache-write price replaced by the input price where AutomaticCache.
Match ForProtocol(const PriceTable& table, std::string_view model, std::string_view protocol);

// The cost in US dollars of token counts at `price`, rounded by Round6.
double CostOf(const Price& price, int64_t input_tokens, int64_t output_tokens,
              int64_t cache_read_tokens, int64_t cache_write_tokens);

// The cost in US dollars of `usage` for `model` spoken in `protocol`, rounded by Round6; 0 when
// `usage` is null.
double Cost(const PriceTable& table, std::string_view model, std::string_view protocol,
            const store::Usage* usage);

// `x` rounded half up to 6 decimals: trunc(x * 1e6 + 0.5) / 1e6, the product clamped to the
// int64 range first (NaN gives 0), so huge prices or counts cannot overflow.
double Round6(double x);

// Appends the JSON form of `price`: {"input":..,"output":..,"cache_read":..,"cache_write":..}.
void WritePrice(json::Writer& w, const Price& price);

}  // namespace zuvo::pricing
