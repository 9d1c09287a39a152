// The output-limit guard and the edits the attempt loop makes to a request body before an
// attempt: filling in a missing output limit or lowering one that cannot fit the model,
// lowering it after an `output_too_large` failure, and excluding OpenRouter providers that
// failed. The body is decoded once per attempt and re-encoded only when something changed.
//
// Threads: a Body is a plain value owned by one attempt; the functions are thread-safe on
// distinct bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/result.h"
#include "resilience/settings.h"
#include "store/record.h"

namespace zuvo::resilience {

inline constexpr std::string_view kReasonFilledMissing = "filled_missing";
inline constexpr std::string_view kReasonExceedsWindow = "exceeds_context_window";
inline constexpr std::string_view kReasonAboveMaxOutput = "above_max_output";
inline constexpr std::string_view kReasonProviderError = "provider_error";

// Output limits below this are never set: the model could hardly answer.
inline constexpr int64_t kMinOutputLimit = 16;
// Anthropic refuses a thinking budget below this.
inline constexpr int64_t kMinThinkingBudget = 1024;

// A request body: one JSON object whose numbers keep the text the client wrote, so a re-encoded
// body carries every number exactly as it came. Movable, not copyable.
class Body {
 public:
  // An empty object.
  Body();

  json::Value Root() const { return doc_.Root(); }

  // The member's integer value when it is a number: an integer literal as it is, another
  // literal's value truncated (saturating at the int64 range); nullopt for any other value,
  // absent, or a literal beyond the double range.
  std::optional<int64_t> IntField(std::string_view name) const;
  // Sets the member to the decimal text of `n`.
  void SetInt(std::string_view name, int64_t n);
  // The protocol's output-limit fields that the body holds as numbers, in the protocol's order.
  std::vector<std::string_view> LimitFields(std::string_view protocol) const;

  struct Limit {
    std::string_view field;
    int64_t value = 0;
  };
  // The smallest of those values with its field (the first on equal values); nullopt when the
  // body holds none.
  std::optional<Limit> OutputLimit(std::string_view protocol) const;

  // Compact JSON, members of every object in ascending byte order, `<` `>` `&` unescaped,
  // numbers as their text, no final line feed. Fails only on a body edited into an unwritable
  // state, which the edits here never do.
  Result<std::string> Encode() const;

 private:
  friend Result<Body> DecodeBody(std::string_view bytes);
  friend Result<Body> DecodeBody(std::string&& bytes);
  friend Result<Body> DecodeBody(json::Document doc);
  friend Result<Body> GuardView(json::Value root);
  explicit Body(json::Document doc) : doc_(std::move(doc)) {}
  static Result<Body> fromDocument(Result<json::Document> doc);

  json::Document doc_;
};

// The first JSON value of `bytes` (what follows is ignored) as a Body; `null` is an empty
// object. Not JSON, or not an object, fails (kInvalid or kEOF) with the decoder's error.
Result<Body> DecodeBody(std::string_view bytes);
Result<Body> DecodeBody(std::string&& bytes);
// The same over a document already parsed with json::ParseFirst, so one parse serves every edit.
Result<Body> DecodeBody(json::Document doc);
Result<Body> DecodeBody(const char* bytes);

// A small Body holding copies of only the members the edits below read and write (the output
// limits, `thinking`, `provider`) of the parsed body `root`: an edit applied to it reports
// exactly what it would do to the whole body, so a caller learns whether a body changes without
// a copy of it. Fails as DecodeBody does for a root that is neither an object nor null.
Result<Body> GuardView(json::Value root);

// What the guard knows of one attempt.
struct GuardInput {
  std::string protocol;
  Guard guard;             // the hop policy's max_tokens_guard
  int64_t window = 0;      // the model's context window (0: unknown)
  int64_t max_output = 0;  // the model's output maximum (0: unknown)
  std::string limit_source;
  int64_t est_input = 0;     // estimated input tokens
  bool first_party = false;  // the upstream is a provider's own API
  bool open_ai = false;      // the route's provider is "openai"
  bool agent = false;        // the client is an agent
};

// The room a model leaves for output: window - input - input/10 - margin when the window is
// known (-1 when that is negative), 0 when it is not. Saturates on hostile numbers.
int64_t Fit(int64_t window, int64_t input, int64_t margin);

// Fills in a missing output limit or lowers one that cannot fit; the change made, or nullopt
// when the body is unchanged. An Anthropic thinking budget is lowered with the limit, and when
// no budget of at least 1024 would fit below the new limit nothing is changed.
std::optional<store::MaxTokensChange> ApplyGuard(Body& body, const GuardInput& in);

// Lowers every output limit above `target` (reason "provider_error"), or sets the protocol's
// limit to `target` when the body has none; the first change, or nullopt when the body is
// unchanged (nothing above the target, a thinking budget that cannot fit, or a target not
// above 0). The caller must not resend an unchanged body as a clamp retry.
std::optional<store::MaxTokensChange> ClampOutput(Body& body, std::string_view protocol,
                                                  bool open_ai, int64_t target);

// Adds each name not yet there to the body's `provider.ignore` list, in order, replacing a
// `provider` or `ignore` member of the wrong type. No names: no change.
void IgnoreProviders(Body& body, std::span<const std::string> names);

}  // namespace zuvo::resilience
