// What routing reads from a request, and the match conditions tested against it.
#include <fmt/format.h>

#include "base/regex.h"
#include "base/text.h"
#include "ir/ir.h"
#include "router/internal.h"
#include "router/router.h"

namespace zuvo::router {
namespace {

using json::Value;

// The user text of an Anthropic message content, system reminders left out.
std::string userText(Value content) {
  // A content that is one plain string is returned whole; reminders are looked for only in a list
  // of parts.
  if (content.IsString()) return std::string(content.Str());
  std::string out;
  // The flag, not an empty `out`, decides the separator, so an empty first text part still counts:
  // parts "" and "b" give "\nb".
  bool first = true;
  for (Value part : content.Items()) {
    if (part["type"].Str() != "text") continue;
    std::string_view t = part["text"].Str();
    // A part is dropped only when it begins with the tag after trimming. One that mentions the tag
    // further on, as in "keep <system-reminder>", stays whole.
    if (text::TrimSpace(t).starts_with("<system-reminder>")) continue;
    if (!first) out += "\n";
    out += t;
    first = false;
  }
  return out;
}

// Finds the newest user text. For the Responses protocol `input` comes first: a string is the
// prompt itself, an array takes the place of `messages`, and anything else leaves `messages` in
// use.
std::string openAIPrompt(std::string_view protocol, Value body) {
  Value items = body["messages"];
  if (protocol == config::kProtocolOpenAIResponses) {
    Value input = body["input"];
    if (input.IsString()) return std::string(input.Str());
    if (input.IsArray()) items = input;
  }
  if (!items.IsArray()) return "";
  // The index is tested before it is decremented, so the unsigned counter runs from size - 1 down
  // to 0 and an empty array never enters the loop.
  for (size_t i = items.size(); i-- > 0;) {
    Value item = items.At(i);
    if (item["role"].Str() != "user") continue;
    Value content = item["content"];
    if (content.IsString()) return std::string(content.Str());
    std::string out;
    bool first = true;
    // Parts are chosen by having text, not by their type, so an image part adds neither text nor a
    // blank line.
    for (Value part : content.Items()) {
      std::string_view t = part["text"].Str();
      if (t.empty()) continue;
      if (!first) out += "\n";
      out += t;
      first = false;
    }
    // The last user item settles the answer even when it holds no text; earlier user items are not
    // tried.
    return out;
  }
  return "";
}

// Reads tools, has_thinking, messages, cache_control and model, so those must be filled in before
// the call.
void detectBackground(Facts& f) {
  // This test comes first and returns, so a request limited to one token is background even with
  // tools or thinking, and carries this signal alone.
  if (f.max_tokens == 1) {
    f.background = true;
    f.background_signals = {"max_tokens 1: quota or token-count probe"};
    return;
  }
  // All four must hold together: a second message, one tool or one cached block is enough to leave
  // the request in the foreground.
  if (f.tools == 0 && !f.has_thinking && f.messages == 1 && !f.cache_control) {
    f.background = true;
    f.background_signals = {"no tools", "no thinking", "1 message", "no cache_control"};
    // The model name only adds a signal to a verdict already reached; it neither makes a request
    // background nor is needed for it.
    if (text::ToLower(f.model).find("haiku") != std::string::npos) {
      f.background_signals.push_back("small model");
    }
  }
}

std::string_view yesNo(bool b) { return b ? "yes" : "no"; }

// Capitalises the first letter and each letter after a hyphen and lowers the rest, so "x-TEAM"
// becomes "X-Team". Only ASCII letters change.
std::string canonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

// Reports no error: without a usable body or a ready xray the counts keep their zero defaults. The
// order inside matters, since the thinking verdict needs the block count and the background
// verdict needs both.
Facts ExtractFacts(const pipeline::Request& req) {
  Facts f;
  f.protocol = std::string(req.ProtocolOf());
  f.conversation_id = req.conversation_id;
  f.headers = &req.headers;
  // The proxy's parse of the body serves; a request built without one (a replay) is parsed here.
  std::optional<json::Document> own;
  if (!req.doc) {
    // A body that fails to parse leaves `own` empty, so `doc` is null below and `body` is a
    // default Value.
    if (auto parsed = json::Parse(std::string_view(req.body))) own = std::move(*parsed);
  }
  // `doc` may point into `own`, which is why `own` is declared at function level and not inside
  // the branch that fills it.
  const json::Document* doc = req.doc ? req.doc.get() : own ? &*own : nullptr;
  Value body = doc ? doc->Root() : Value();
  std::optional<ir::Request> parsed;
  // An xray already on the request spares a second parse. Otherwise `x` points into `parsed`,
  // which has to live as long as `x` is read; if that parse fails too, `x` stays null.
  const ir::Request* x = req.xray.get();
  if (!x && doc) {
    if (auto p = ir::ParseFor(f.protocol, body); p) {
      parsed = std::move(*p);
      x = &*parsed;
    }
  }
  if (x) {
    f.model = x->model;
    f.context_tokens = x->tokens;
    f.messages = x->messages;
    f.max_tokens = x->max_tokens;
    // Tools and thinking are counted block by block, while for images and caching one block is
    // enough to set the flag.
    for (const ir::Block& b : x->blocks) {
      if (b.kind == ir::kKindImage) f.has_images = true;
      if (b.kind == ir::kKindThinking) ++f.thinking_blocks;
      if (b.kind == ir::kKindTool) ++f.tools;
      if (b.cached) f.cache_control = true;
    }
  }
  // OpenAI protocols return from this branch before detectBackground, so `background` stays false
  // for them even with max_tokens 1.
  if (ir::IsOpenAI(f.protocol)) {
    std::string effort(body["reasoning_effort"].Str());
    std::string_view nested = body["reasoning"]["effort"].Str();
    // The nested effort replaces the flat one when both are given: "none" with a nested "high"
    // gives "high", which counts as thinking.
    if (!nested.empty()) effort = std::string(nested);
    f.thinking_param = effort;
    // Thinking blocks already in the conversation count whatever the parameter says. Without them
    // an effort of "low" is thinking, while "none", "minimal" and a missing effort are not.
    f.has_thinking =
        f.thinking_blocks >= 1 || (!effort.empty() && effort != "none" && effort != "minimal");
    f.prompt = openAIPrompt(f.protocol, body);
    return f;
  }
  f.thinking_param = std::string(body["thinking"]["type"].Str());
  // Any type other than "disabled" turns thinking on, so a new type name counts without a change
  // here.
  f.has_thinking =
      f.thinking_blocks >= 1 || (!f.thinking_param.empty() && f.thinking_param != "disabled");
  Value messages = body["messages"];
  // Stops at the latest user message even if userText finds nothing in it, so a message with only
  // tool results gives an empty prompt and not an older text.
  for (size_t i = messages.size(); i-- > 0;) {
    Value m = messages.At(i);
    if (m["role"].Str() == "user") {
      f.prompt = userText(m["content"]);
      break;
    }
  }
  // Has to follow the has_thinking assignment, or a thinking request with one message could be
  // taken for background.
  detectBackground(f);
  return f;
}

// Returns nullopt only when no entry has the name; a header present with an empty value gives an
// empty string, which headerCondition treats as present.
std::optional<std::string> HeaderValue(const http::Header& h, std::string_view name) {
  std::string canon = canonicalHeader(name);
  const std::vector<std::string>* values = nullptr;
  // The exact canonical name is tried over all entries first, so "X-Team" wins even when an entry
  // spelled "x-team" stands before it.
  for (const auto& [k, v] : h.entries()) {
    if (k == canon) {
      values = &v;
      break;
    }
  }
  // Reached only without a canonical entry, for names stored in some other letter case.
  if (!values) {
    for (const auto& [k, v] : h.entries()) {
      if (text::EqualFold(k, name)) {
        values = &v;
        break;
      }
    }
  }
  if (!values) return std::nullopt;
  return join(*values, ", ");
}

namespace {

// The verdicts of one rule's conditions, with their texts when a trace wants them.
class Verdicts {
 public:
  explicit Verdicts(std::vector<Check>* checks) : checks_(checks) {}

  // Adds one condition's verdict; false when matching can stop (it failed and no texts are
  // wanted). Without `checks` the texts are never built: the live path only needs the verdict.
  template <typename ConditionText, typename DetailText>
  bool Add(bool ok, ConditionText&& condition, DetailText&& detail) {
    // The failure is remembered here because Add can return true for a failed condition when a
    // trace is wanted.
    if (!ok) all_ = false;
    // Both callbacks run at once, inside this call, so the conditions may capture their locals by
    // reference.
    if (checks_) checks_->push_back(Check{condition(), ok, detail()});
    return ok || checks_ != nullptr;
  }
  bool all() const { return all_; }

 private:
  std::vector<Check>* checks_;
  bool all_ = true;
};

// What every condition reads.
struct MatchInput {
  const re2::RE2* re;  // the compiled model pattern; null when it does not compile
  const Facts& f;
  const Match& m;
};

// One condition of a match, a named check over the facts: passes untested when the match does
// not set it, else adds its verdict (the header condition one per header). False stops.
struct Condition {
  std::string_view name;
  bool (*check)(const MatchInput& in, Verdicts& v);
};

// The pattern may match anywhere in the name: "opus" accepts "claude-opus-4". A pattern that did
// not compile fails the condition instead of being skipped, so a broken rule cannot become a
// catch-all.
bool modelCondition(const MatchInput& in, Verdicts& v) {
  const Facts& f = in.f;
  const Match& m = in.m;
  if (m.model.empty()) return true;
  bool ok = in.re && RE2::PartialMatch(regex::In(f.model), *in.re);
  return v.Add(
      ok, [&] { return "model ~ " + m.model; },
      [&] {
        if (!in.re) return std::string("invalid regex");
        return "model " + (f.model.empty() ? std::string("(none)") : f.model);
      });
}

// Zero or less means no limit is set. The bound is inclusive: a minimum of 1000 accepts exactly
// 1000 tokens.
bool minContextCondition(const MatchInput& in, Verdicts& v) {
  const Facts& f = in.f;
  const Match& m = in.m;
  if (m.min_context_tokens <= 0) return true;
  return v.Add(
      f.context_tokens >= m.min_context_tokens,
      [&] { return fmt::format("context ≥ {} tokens", m.min_context_tokens); },
      [&] { return fmt::format("context ~{} tokens", f.context_tokens); });
}

// Also inclusive, and judged apart from the minimum: limits of 1000 and 2000 together accept 1000
// through 2000.
bool maxContextCondition(const MatchInput& in, Verdicts& v) {
  const Facts& f = in.f;
  const Match& m = in.m;
  if (m.max_context_tokens <= 0) return true;
  return v.Add(
      f.context_tokens <= m.max_context_tokens,
      [&] { return fmt::format("context ≤ {} tokens", m.max_context_tokens); },
      [&] { return fmt::format("context ~{} tokens", f.context_tokens); });
}

// The setting has three states: unset passes untested, true asks for at least one tool, and false
// asks for none.
bool toolsCondition(const MatchInput& in, Verdicts& v) {
  const Facts& f = in.f;
  const Match& m = in.m;
  if (!m.has_tools) return true;
  return v.Add(
      (f.tools > 0) == *m.has_tools,
      [&] { return fmt::format("has tools = {}", yesNo(*m.has_tools)); },
      [&] { return f.tools > 0 ? fmt::format("{} tools", f.tools) : std::string("no tools"); });
}

bool imagesCondition(const MatchInput& in, Verdicts& v) {
  const Facts& f = in.f;
  const Match& m = in.m;
  if (!m.has_images) return true;
  return v.Add(
      f.has_images == *m.has_images,
      [&] { return fmt::format("has images = {}", yesNo(*m.has_images)); },
      [&] { return std::string(f.has_images ? "has images" : "no images"); });
}

bool thinkingCondition(const MatchInput& in, Verdicts& v) {
  const Facts& f = in.f;
  const Match& m = in.m;
  if (!m.has_thinking) return true;
  return v.Add(
      f.has_thinking == *m.has_thinking,
      [&] { return fmt::format("has thinking = {}", yesNo(*m.has_thinking)); },
      [&] {
        if (!f.has_thinking) return std::string("no thinking");
        std::string d = "thinking";
        // Thinking blocks can turn thinking on while the parameter says "disabled"; the word is
        // then left out, giving for example "thinking, 2 thinking blocks".
        if (!f.thinking_param.empty() && f.thinking_param != "disabled") {
          d += " " + f.thinking_param;
        }
        if (f.thinking_blocks > 0) d += fmt::format(", {} thinking blocks", f.thinking_blocks);
        return d;
      });
}

bool backgroundCondition(const MatchInput& in, Verdicts& v) {
  const Facts& f = in.f;
  const Match& m = in.m;
  if (!m.background) return true;
  return v.Add(
      f.background == *m.background,
      [&] { return fmt::format("background = {}", yesNo(*m.background)); },
      [&] {
        if (!f.background) return std::string("not a background request");
        // The signals gathered by detectBackground become the explanation, as in "background
        // request (no tools, no thinking, ...)".
        return "background request (" + join(f.background_signals, ", ") + ")";
      });
}

bool maxTokensCondition(const MatchInput& in, Verdicts& v) {
  const Facts& f = in.f;
  const Match& m = in.m;
  if (m.max_tokens_lte <= 0) return true;
  // The lower bound keeps out requests whose max_tokens is 0, the default when none was read. With
  // a limit of 10, the values 1 to 10 pass, while 0 and 11 fail.
  return v.Add(
      f.max_tokens >= 1 && f.max_tokens <= m.max_tokens_lte,
      [&] { return fmt::format("max_tokens ≤ {}", m.max_tokens_lte); },
      [&] { return fmt::format("max_tokens {}", f.max_tokens); });
}

// `equals` takes precedence over `contains`, and with neither set the header only has to be
// present. The test sees the joined value, so a header sent twice as "a" and "b" is compared as
// "a, b" and does not equal "a".
bool headerCondition(const Facts& f, const HeaderCond& h, Verdicts& v) {
  std::optional<std::string> value =
      f.headers ? HeaderValue(*f.headers, h.name) : std::optional<std::string>();
  bool ok = false;
  if (!h.equals.empty()) {
    ok = value && *value == h.equals;
  } else if (!h.contains.empty()) {
    ok = value && value->find(h.contains) != std::string::npos;
  } else {
    ok = value.has_value();
  }
  return v.Add(
      ok,
      [&] {
        if (!h.equals.empty()) return fmt::format("header {} = {}", h.name, text::Quote(h.equals));
        if (!h.contains.empty()) {
          return fmt::format("header {} contains {}", h.name, text::Quote(h.contains));
        }
        return "header " + h.name + " present";
      },
      [&] {
        if (!value) return "header " + h.name + " absent";
        // Only the text shown is cut to 60 code points; the comparison above used the full value.
        return fmt::format("header {} {}", h.name, text::Quote(internal::Cut(*value, 60)));
      });
}

bool headersCondition(const MatchInput& in, Verdicts& v) {
  // Every header condition has to hold; each adds its own check to a trace, so one rule can list
  // several.
  for (const HeaderCond& h : in.m.headers) {
    if (!headerCondition(in.f, h, v)) return false;
  }
  return true;
}

bool protocolCondition(const MatchInput& in, Verdicts& v) {
  const Facts& f = in.f;
  const Match& m = in.m;
  if (m.protocol.empty()) return true;
  // "openai" stands for the whole family, whereas a full name such as "openai-chat" matches that
  // protocol alone.
  bool ok = m.protocol == "openai" ? ir::IsOpenAI(f.protocol) : f.protocol == m.protocol;
  return v.Add(
      ok, [&] { return "protocol = " + m.protocol; }, [&] { return "protocol " + f.protocol; });
}

bool conversationCondition(const MatchInput& in, Verdicts& v) {
  const Facts& f = in.f;
  const Match& m = in.m;
  if (m.conversation.empty()) return true;
  return v.Add(
      f.conversation_id == m.conversation, [&] { return "conversation = " + m.conversation; },
      [&] { return "conversation " + f.conversation_id; });
}

// Named as the members of a rule's match, in the order a trace lists their checks.
constexpr Condition kConditions[] = {
    {"model", modelCondition},
    {"min_context_tokens", minContextCondition},
    {"max_context_tokens", maxContextCondition},
    {"has_tools", toolsCondition},
    {"has_images", imagesCondition},
    {"has_thinking", thinkingCondition},
    {"background", backgroundCondition},
    {"max_tokens_lte", maxTokensCondition},
    {"headers", headersCondition},
    {"protocol", protocolCondition},
    {"conversation", conversationCondition},
};

}  // namespace

// Without `checks` the first failed condition ends the loop; with it all conditions are judged, so
// a trace also shows what came after a failure.
bool MatchRule(const re2::RE2* re, const Facts& f, const Match& m, std::vector<Check>* checks) {
  const MatchInput in{re, f, m};
  Verdicts v(checks);
  for (const Condition& c : kConditions) {
    if (!c.check(in, v)) return false;
  }
  // A match that sets nothing adds no verdict and so holds, which is what makes an empty match a
  // catch-all.
  return v.all();
}

// Joins the details without looking at `ok`, so a failed check in the list would be included as
// well.
std::string Passed(const std::vector<Check>& checks) {
  if (checks.empty()) return "no conditions (catch-all)";
  std::string out;
  for (size_t i = 0; i < checks.size(); ++i) {
    if (i) out += ", ";
    out += checks[i].detail;
  }
  return out;
}

// Members come in a fixed order. thinking_param, thinking_blocks and background_signals are left
// out when empty or zero; the others are written even at their defaults.
void WriteFacts(json::Writer& w, const Facts& f) {
  w.BeginObject();
  w.Key("model");
  w.String(f.model);
  w.Key("context_tokens");
  w.Int(f.context_tokens);
  w.Key("messages");
  w.Int(f.messages);
  w.Key("max_tokens");
  w.Int(f.max_tokens);
  w.Key("tools");
  w.Int(f.tools);
  w.Key("has_images");
  w.Bool(f.has_images);
  if (!f.thinking_param.empty()) {
    w.Key("thinking_param");
    w.String(f.thinking_param);
  }
  if (f.thinking_blocks != 0) {
    w.Key("thinking_blocks");
    w.Int(f.thinking_blocks);
  }
  w.Key("has_thinking");
  w.Bool(f.has_thinking);
  w.Key("cache_control");
  w.Bool(f.cache_control);
  w.Key("background");
  w.Bool(f.background);
  if (!f.background_signals.empty()) {
    w.Key("background_signals");
    w.BeginArray();
    for (const auto& s : f.background_signals) w.String(s);
    w.EndArray();
  }
  w.Key("conversation_id");
  w.String(f.conversation_id);
  w.Key("protocol");
  w.String(f.protocol);
  w.EndObject();
}

void WriteCheck(json::Writer& w, const Check& c) {
  w.BeginObject();
  w.Key("condition");
  w.String(c.condition);
  w.Key("ok");
  w.Bool(c.ok);
  w.Key("detail");
  w.String(c.detail);
  w.EndObject();
}

// ---- small shared helpers ----

std::string internal::Cut(std::string_view s, size_t n) {
  // `count` runs over code points and `pos` over bytes, so the cut falls between characters and
  // never inside a UTF-8 sequence.
  size_t count = 0, pos = 0;
  while (pos < s.size()) {
    // Tested only while text remains, so a text of exactly `n` code points gets no mark: with n =
    // 3, "abc" stays and "abcd" becomes "abc…".
    if (count == n) return std::string(s.substr(0, pos)) + "…";
    // The step of at least one byte guarantees that the loop ends, even for a decoded width of
    // zero.
    pos += std::max<size_t>(1, text::DecodeRune(s, pos).width);
    ++count;
  }
  return std::string(s);
}

// From 60000 ms on the time is written as plain seconds instead of being split into minutes: 90500
// gives "90.5s".
std::string internal::DurationText(int64_t ms) {
  if (ms < 60000) return text::FormatDuration(ms * text::kMillisecond);
  std::string out;
  json::AppendDouble(&out, static_cast<double>(ms) / 1000.0);
  return out + "s";
}

bool internal::IsCredentialHeader(std::string_view name) {
  // Entries must be in lower case, since the name is lowered before the comparison. Whole names
  // are compared, so a longer name that merely contains an entry does not match.
  static constexpr std::string_view kCredentialHeaders[] = {
      "authorization", "proxy-authorization", "x-api-key",         "api-key",
      "cookie",        "x-zuvo-key",          "x-zuvo-admin-token"};
  std::string lower = text::ToLower(text::TrimSpace(name));
  for (auto c : kCredentialHeaders) {
    if (lower == c) return true;
  }
  return false;
}

// The pointer leads into `s.aliases`, so it holds only while those settings live and the vector is
// unchanged. Names are compared with case.
const Alias* internal::FindAlias(const Settings& s, std::string_view name) {
  for (const Alias& a : s.aliases) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

}  // namespace zuvo::router
