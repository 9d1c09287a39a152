/*
 * Edits the output limit, thinking budget and ignored providers of a decoded JSON request body,
 * and reports a limit change as a store::MaxTokensChange. Decoding goes through
 * Body::fromDocument, which makes sure the root is an object. ApplyGuard computes the free room
 * with Fit, then hands a body without a numeric limit to fill and one with a limit to clamp;
 * ClampOutput makes the same split against a given target. Existing limits are lowered through
 * lowerAbove and clampTo.
 */
#include "resilience/guard.h"

#include <array>

#include "config/config.h"
#include "resilience/saturate.h"

namespace zuvo::resilience {
namespace {

using internal::SatSub;
using internal::SatTrunc;

constexpr std::string_view kMaxTokens = "max_tokens";
constexpr std::string_view kMaxCompletionTokens = "max_completion_tokens";
constexpr std::string_view kMaxOutputTokens = "max_output_tokens";

// The order matters: LimitFields keeps it, OutputLimit settles ties by it, and lowerAbove reports
// the change of the first field it lowers.
constexpr std::array<std::string_view, 2> kChatFields = {kMaxCompletionTokens, kMaxTokens};
constexpr std::array<std::string_view, 1> kResponsesFields = {kMaxOutputTokens};
constexpr std::array<std::string_view, 1> kMessagesFields = {kMaxTokens};

std::span<const std::string_view> fieldsFor(std::string_view protocol) {
  if (protocol == config::kProtocolOpenAIChat) return kChatFields;
  if (protocol == config::kProtocolOpenAIResponses) return kResponsesFields;
  return kMessagesFields;
}

// The field added to a body that has none.
std::string_view fillField(std::string_view protocol, bool open_ai) {
  if (protocol == config::kProtocolOpenAIChat) return open_ai ? kMaxCompletionTokens : kMaxTokens;
  if (protocol == config::kProtocolOpenAIResponses) return kMaxOutputTokens;
  return kMaxTokens;
}

// Only Anthropic bodies carry a thinking budget tied to the output limit.
bool isMessages(std::string_view protocol) {
  return protocol.empty() || protocol == config::kProtocolAnthropicMessages;
}

std::optional<int64_t> intOf(json::Value v) {
  if (!v.IsNumber()) return std::nullopt;
  // The integer reading comes first because a double holds integers exactly only up to 2^53. Other
  // literals go through the double, so -7.9 gives -7 and 1e30 saturates.
  if (auto n = v.AsInt64()) return *n;
  if (auto d = v.AsDouble()) return SatTrunc(*d);
  return std::nullopt;
}

// Sets `field` to `to`, lowering an Anthropic thinking budget that would not fit below it;
// nullopt (and no change at all) when no budget of at least kMinThinkingBudget would.
std::optional<store::MaxTokensChange> clampTo(Body& body, std::string_view protocol,
                                              std::string_view field, int64_t from, int64_t to,
                                              std::string_view reason) {
  store::MaxTokensChange ch;
  ch.field = std::string(field);
  ch.from = from;
  ch.to = to;
  ch.reason = std::string(reason);
  if (isMessages(protocol)) {
    json::Value thinking = body.Root().Find("thinking");
    json::Value budget = thinking.IsObject() ? thinking.Find("budget_tokens") : json::Value();
    std::optional<int64_t> b = intOf(budget);
    if (b && *b >= to) {
      // The budget must stay below the limit, so its highest value is to - 1: a target of 1744
      // lowers 10000 to 1743, while a target of 1000 would leave 999 and is refused. Returning
      // ahead of both SetInt calls is what keeps a refused body unchanged.
      if (to - 1 < kMinThinkingBudget) return std::nullopt;
      ch.thinking_budget_from = *b;
      ch.thinking_budget_to = to - 1;
      budget.SetInt(to - 1);
    }
  }
  body.SetInt(field, to);
  return ch;
}

// Lowers each held field above `target`; the first change, or nullopt when none was made.
std::optional<store::MaxTokensChange> lowerAbove(Body& body, std::string_view protocol,
                                                 int64_t target, std::string_view reason) {
  std::optional<store::MaxTokensChange> first;
  for (std::string_view field : body.LimitFields(protocol)) {
    int64_t v = *body.IntField(field);
    if (v <= target) continue;
    auto ch = clampTo(body, protocol, field, v, target, reason);
    // Every field is lowered to the same target, so a budget that blocks one blocks all.
    if (!ch) return first;
    if (!first) first = std::move(ch);
  }
  return first;
}

// Starts from the default, or for an agent from the model's maximum, then caps the value by the
// room. With a window of 128000 and a margin of 256, an input of 113000 leaves 128000 - 113000 -
// 11300 - 256 = 3444, which replaces a default of 4096.
std::optional<store::MaxTokensChange> fill(Body& body, const GuardInput& in, int64_t room) {
  const Guard& g = in.guard;
  if (isMessages(in.protocol)) return std::nullopt;
  if (g.fill_missing == kFillNever) return std::nullopt;
  if (g.fill_missing == kFillAuto && in.first_party) return std::nullopt;
  int64_t value = g.default_max_tokens;
  if (in.agent) {
    value = in.max_output;
  } else if (in.max_output > 0 && (value <= 0 || value > in.max_output)) {
    value = in.max_output;
  }
  // -1 means a known window is already used up, whereas 0 sets no cap.
  if (room == -1) return std::nullopt;
  if (room > 0 && (value <= 0 || value >= room)) value = room;
  if (value < kMinOutputLimit) return std::nullopt;
  std::string_view field = fillField(in.protocol, in.open_ai);
  body.SetInt(field, value);
  store::MaxTokensChange ch;
  ch.field = std::string(field);
  ch.to = value;
  ch.reason = std::string(kReasonFilledMissing);
  return ch;
}

std::optional<store::MaxTokensChange> clamp(Body& body, const GuardInput& in, int64_t room) {
  if (!in.guard.clamp) return std::nullopt;
  int64_t target = in.max_output;
  std::string_view reason = kReasonAboveMaxOutput;
  // The room decides only when it is positive and either tighter than the maximum or the maximum
  // is unknown. With -1 the target stays the model's maximum, so a limit above that is still
  // lowered.
  if (room > 0 && (in.max_output <= 0 || room < in.max_output)) {
    target = room;
    reason = kReasonExceedsWindow;
  }
  if (target < kMinOutputLimit) return std::nullopt;
  return lowerAbove(body, in.protocol, target, reason);
}

}  // namespace

Body::Body() { doc_.Root().SetObject(); }

Result<Body> Body::fromDocument(Result<json::Document> doc) {
  if (!doc) return Fail(doc.error());
  json::Value root = doc->Root();
  if (root.IsNull()) {
    root.SetObject();
  } else if (!root.IsObject()) {
    // Indexed by the numeric value of kind(), so the order must follow that enumeration. The null
    // and object entries are not reached here; they keep the others in place.
    static constexpr std::string_view kKinds[] = {"null",   "bool",  "number",
                                                  "string", "array", "object"};
    return Failf(Code::kInvalid,
                 "json: cannot unmarshal {} into Go value of type map[string]interface {{}}",
                 kKinds[static_cast<int>(root.kind())]);
  }
  return Body(std::move(*doc));
}

Result<Body> GuardView(json::Value root) {
  if (!root.IsObject()) {
    // Only the kind decides: null reads as an empty object, anything else fails.
    json::Document doc;
    if (root.IsArray()) {
      doc.Root().SetArray();
    } else if (root.IsString()) {
      doc.Root().SetString("");
    } else if (root.IsNumber()) {
      doc.Root().SetInt(0);
    } else if (root.IsBool()) {
      doc.Root().SetBool(false);
    }
    return Body::fromDocument(std::move(doc));
  }
  // Must name each member that an edit reads or writes, or the view would report something else
  // than the whole body. All three limits are copied because the protocol is not known here.
  static constexpr std::string_view kEdited[] = {kMaxTokens, kMaxCompletionTokens, kMaxOutputTokens,
                                                 "thinking", "provider"};
  json::Document doc;
  json::Value out = doc.Root();
  out.SetObject();
  for (std::string_view name : kEdited) {
    json::Value v = root.Find(name);
    if (v.Exists()) out.Set(name).Assign(v);
  }
  return Body(std::move(doc));
}

Result<Body> DecodeBody(std::string_view bytes) {
  return Body::fromDocument(json::ParseFirst(bytes));
}

// Without this overload a string literal would be ambiguous, since it converts equally well to
// std::string_view and std::string. The pointer must point to null-terminated text.
Result<Body> DecodeBody(const char* bytes) { return DecodeBody(std::string_view(bytes)); }

Result<Body> DecodeBody(json::Document doc) { return Body::fromDocument(std::move(doc)); }

Result<Body> DecodeBody(std::string&& bytes) {
  return Body::fromDocument(json::ParseFirst(std::move(bytes)));
}

std::optional<int64_t> Body::IntField(std::string_view name) const {
  return intOf(Root().Find(name));
}

void Body::SetInt(std::string_view name, int64_t n) { Root().Set(name).SetInt(n); }

std::vector<std::string_view> Body::LimitFields(std::string_view protocol) const {
  std::vector<std::string_view> out;
  for (std::string_view f : fieldsFor(protocol)) {
    // A limit written as a string or null is not listed, so ApplyGuard and ClampOutput treat it as
    // missing.
    if (IntField(f)) out.push_back(f);
  }
  return out;
}

std::optional<Body::Limit> Body::OutputLimit(std::string_view protocol) const {
  std::optional<Limit> best;
  for (std::string_view f : LimitFields(protocol)) {
    int64_t v = *IntField(f);
    if (!best || v < best->value) best = Limit{f, v};
  }
  return best;
}

Result<std::string> Body::Encode() const {
  return json::Write(Root(), {.escape_html = false, .sort_keys = true});
}

// A tenth of the input is held back besides the margin: 200000 - 180000 - 18000 - 256 = 1744. Each
// subtraction saturates, so huge figures end at the int64 bounds instead of wrapping to the other
// sign.
int64_t Fit(int64_t window, int64_t input, int64_t margin) {
  if (window <= 0) return 0;
  int64_t room = SatSub(SatSub(SatSub(window, input), input / 10), margin);
  return room < 0 ? -1 : room;
}

std::optional<store::MaxTokensChange> ApplyGuard(Body& body, const GuardInput& in) {
  if (!in.guard.enabled || (in.window <= 0 && in.max_output <= 0)) return std::nullopt;
  const int64_t room = Fit(in.window, in.est_input, in.guard.safety_margin_tokens);
  auto ch = body.LimitFields(in.protocol).empty() ? fill(body, in, room) : clamp(body, in, room);
  if (ch) {
    ch->limit_source = in.limit_source;
    ch->context_window = in.window;
    ch->max_output_tokens = in.max_output;
    ch->est_input_tokens = in.est_input;
  }
  return ch;
}

std::optional<store::MaxTokensChange> ClampOutput(Body& body, std::string_view protocol,
                                                  bool open_ai, int64_t target) {
  if (target <= 0) return std::nullopt;
  if (!body.LimitFields(protocol).empty()) {
    return lowerAbove(body, protocol, target, kReasonProviderError);
  }
  std::string_view field = fillField(protocol, open_ai);
  body.SetInt(field, target);
  store::MaxTokensChange ch;
  ch.field = std::string(field);
  ch.to = target;
  ch.reason = std::string(kReasonProviderError);
  return ch;
}

void IgnoreProviders(Body& body, std::span<const std::string> names) {
  if (names.empty()) return;
  json::Value provider = body.Root().Find("provider");
  if (!provider.IsObject()) {
    provider = body.Root().Set("provider");
    provider.SetObject();
  }
  json::Value ignore = provider.Find("ignore");
  if (!ignore.IsArray()) {
    ignore = provider.Set("ignore");
    ignore.SetArray();
  }
  for (const std::string& name : names) {
    bool held = false;
    // Searches the live list again for each name, so one appended a moment ago also counts and a
    // repeated name is added once. Items that are not strings are passed over and stay.
    for (json::Value item : ignore.Items()) {
      if (item.IsString() && item.Str() == name) {
        held = true;
        break;
      }
    }
    if (!held) ignore.Append().SetString(name);
  }
}

}  // namespace zuvo::resilience
