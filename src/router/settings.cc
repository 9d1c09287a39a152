// The router section: reading it over the defaults, writing it back, and its JSON members.
#include <fmt/format.h>

#include <utility>

#include "base/log.h"
#include "base/regex.h"
#include "base/text.h"
#include "router/router.h"

namespace zuvo::router {
namespace {

using json::ObjectDecoder;
using json::Value;
using json::Writer;

// Decodes an array of T with `one`; null items give a default T, as Go's decoder does.
template <typename T, typename F>
ObjectDecoder::DecodeFunc listOf(std::vector<T>* out, F one) {
  // The closure holds the raw pointer, so the vector must outlive the decoder it is registered
  // with. Anything but an array is refused here, null included, so a member such as "rules": null
  // reads as an empty list only if ObjectDecoder does not pass the null on.
  return [out, one](Value v) -> Result<void> {
    if (!v.IsArray()) {
      return Failf(Code::kInvalid, "json: cannot unmarshal {} into Go value of type array",
                   json::KindName(v.kind()));
    }
    // Starting over on each call means a second call replaces the list instead of adding to it.
    out->clear();
    for (Value item : v.Items()) {
      if (item.IsNull()) {
        out->emplace_back();
        continue;
      }
      // The first bad item ends the decode with its error and leaves the items before it in *out.
      // ParseSettings copes by decoding into a local Settings that it drops on failure.
      ZUVO_ASSIGN_OR_RETURN(T x, one(item));
      out->push_back(std::move(x));
    }
    return {};
  };
}

template <typename T, typename F>
ObjectDecoder::DecodeFunc optionalOf(std::optional<T>* out, F one) {
  // The optional is set only when this function runs and succeeds, so an absent member stays
  // nullopt while an empty object gives a set, default value. WriteRule depends on that
  // difference: "inputs": {} is written back, a missing "inputs" is not.
  return [out, one](Value v) -> Result<void> {
    ZUVO_ASSIGN_OR_RETURN(T x, one(v));
    *out = std::move(x);
    return {};
  };
}

// With strict set, a member not registered here is an error. Each nested decoder gets the same
// flag, so strictness holds at every depth of a rule.
Result<HeaderCond> decodeHeaderCond(Value v, bool strict) {
  HeaderCond h;
  ObjectDecoder d(v, {.disallow_unknown = strict});
  d.Field("name", &h.name).Field("equals", &h.equals).Field("contains", &h.contains);
  ZUVO_TRY(d.Finish());
  return h;
}

// The has_* and background members are optional booleans: absent puts no value there, whereas
// false is a value that writeMatch writes back. The token limits are plain integers, where 0 and
// absent look the same.
Result<Match> decodeMatch(Value v, bool strict) {
  Match m;
  ObjectDecoder d(v, {.disallow_unknown = strict});
  d.Field("model", &m.model)
      .Field("protocol", &m.protocol)
      .Field("min_context_tokens", &m.min_context_tokens)
      .Field("max_context_tokens", &m.max_context_tokens)
      .Field("has_tools", &m.has_tools)
      .Field("has_images", &m.has_images)
      .Field("has_thinking", &m.has_thinking)
      .Field("background", &m.background)
      .Field("max_tokens_lte", &m.max_tokens_lte)
      .Field("headers",
             listOf(&m.headers, [strict](Value x) { return decodeHeaderCond(x, strict); }))
      .Field("conversation", &m.conversation);
  ZUVO_TRY(d.Finish());
  return m;
}

// The JSON shape decides the meaning: ["a","b"] fills legend and {"x":"1","y":"2"} fills choices,
// so one decode never sets both. Whether the shape suits the question type is not checked here,
// since the type is a sibling member this function does not see.
Result<Criteria> decodeCriteria(Value v) {
  Criteria c;
  std::string_view raw = text::TrimSpace(v.Raw());
  if (v.IsArray() || (!raw.empty() && raw.front() == '[')) {
    std::vector<std::string> legend;
    ZUVO_TRY(ObjectDecoder::DecodeInto(v, &legend));
    c.legend = std::move(legend);
    return c;
  }
  if (v.IsObject()) {
    // A map sorts the labels, so {"b":"x","a":"y"} is held, and later written back, with "a"
    // first. The order in the source text is lost.
    std::map<std::string, std::string> choices;
    for (auto [k, x] : v.Members()) {
      std::string s;
      // A null description is kept as an empty string, so the label itself still counts as a
      // choice.
      if (!x.IsNull()) ZUVO_TRY(ObjectDecoder::DecodeInto(x, &s));
      // Assignment through the index means a repeated label keeps its last description.
      choices[std::string(k)] = std::move(s);
    }
    c.choices = std::move(choices);
    return c;
  }
  return Fail(Code::kInvalid, "criteria must be an object (choice) or an array (score)");
}

Result<DecisionQuestion> decodeQuestion(Value v, bool strict) {
  DecisionQuestion q;
  ObjectDecoder d(v, {.disallow_unknown = strict});
  d.Field("type", &q.type).Field("instructions", &q.instructions);
  d.Field("criteria", [&q](Value x) -> Result<void> {
    ZUVO_ASSIGN_OR_RETURN(Criteria c, decodeCriteria(x));
    // Setting the optional even for an empty array keeps "criteria": [] apart from no criteria.
    // The tests need this: a noul question with an empty array must still be refused by Validate.
    q.criteria = std::move(c);
    return {};
  });
  ZUVO_TRY(d.Finish());
  return q;
}

Result<DecisionInputs> decodeInputs(Value v, bool strict) {
  DecisionInputs in;
  ObjectDecoder d(v, {.disallow_unknown = strict});
  d.Field("facts", &in.facts).Field("goal_turns", &in.goal_turns).Field("headers", &in.headers);
  ZUVO_TRY(d.Finish());
  return in;
}

// An empty object decodes without error to a target with nothing set. Whether that is allowed
// depends on where it stands, so it is left to Validate, which refuses it for a branch but accepts
// it for else.
Result<Target> decodeTarget(Value v, bool strict) {
  Target t;
  ObjectDecoder d(v, {.disallow_unknown = strict});
  d.Field("route", &t.route)
      .Field("model", &t.model)
      .Field("alias", &t.alias)
      .Field("next_rule", &t.next_rule);
  ZUVO_TRY(d.Finish());
  return t;
}

Result<Branch> decodeBranch(Value v, bool strict) {
  Branch b;
  ObjectDecoder d(v, {.disallow_unknown = strict});
  d.Field("label", &b.label);
  // The condition's members are decoded straight into b.when by a second decoder. value, min and
  // max are optional doubles, so a threshold of 0 stays distinct from no threshold.
  d.Field("when", [&b, strict](Value x) -> Result<void> {
    ObjectDecoder w(x, {.disallow_unknown = strict});
    w.Field("equals", &b.when.equals)
        .Field("in", &b.when.in)
        .Field("op", &b.when.op)
        .Field("value", &b.when.value)
        .Field("min", &b.when.min)
        .Field("max", &b.when.max);
    // Returning the inner result hands a bad condition on to the outer decoder as the error of
    // "when".
    return w.Finish();
  });
  d.Field("then", [&b, strict](Value x) -> Result<void> {
    ZUVO_ASSIGN_OR_RETURN(b.then, decodeTarget(x, strict));
    return {};
  });
  ZUVO_TRY(d.Finish());
  return b;
}

// Legend is tried first, but decodeCriteria sets at most one of the two. Criteria built in code
// with neither set come out as null, so that a key already written by the caller still gets a
// value.
void writeCriteria(Writer& w, const Criteria& c) {
  if (c.legend) {
    w.BeginArray();
    for (const auto& s : *c.legend) w.String(s);
    w.EndArray();
  } else if (c.choices) {
    w.BeginObject();
    for (const auto& [k, v] : *c.choices) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  } else {
    w.Null();
  }
}

// Members at their zero value are left out, so a default Match is written as {}. The order of the
// calls below is the order of the keys in the output, which the round-trip test compares as text.
void writeMatch(Writer& w, const Match& m) {
  w.BeginObject();
  auto str = [&w](std::string_view k, const std::string& v) {
    if (!v.empty()) {
      w.Key(k);
      w.String(v);
    }
  };
  auto num = [&w](std::string_view k, int64_t v) {
    if (v != 0) {
      w.Key(k);
      w.Int(v);
    }
  };
  // The test is for presence, not truth: has_tools set to false is written as false, because
  // leaving it out would turn a condition into no condition.
  auto opt = [&w](std::string_view k, const std::optional<bool>& v) {
    if (v) {
      w.Key(k);
      w.Bool(*v);
    }
  };
  str("model", m.model);
  str("protocol", m.protocol);
  num("min_context_tokens", m.min_context_tokens);
  num("max_context_tokens", m.max_context_tokens);
  opt("has_tools", m.has_tools);
  opt("has_images", m.has_images);
  opt("has_thinking", m.has_thinking);
  opt("background", m.background);
  num("max_tokens_lte", m.max_tokens_lte);
  if (!m.headers.empty()) {
    w.Key("headers");
    w.BeginArray();
    for (const auto& h : m.headers) {
      w.BeginObject();
      // The name is written even when empty, unlike equals and contains, so a header condition
      // always shows its key.
      w.Key("name");
      w.String(h.name);
      str("equals", h.equals);
      str("contains", h.contains);
      w.EndObject();
    }
    w.EndArray();
  }
  str("conversation", m.conversation);
  w.EndObject();
}

void writeStrings(Writer& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

// Only a missing value is left out. A stored 0 is written, which keeps a branch such as op ">="
// with value 0 intact.
void writeOptDouble(Writer& w, std::string_view k, const std::optional<double>& v) {
  if (v) {
    w.Key(k);
    w.Double(*v);
  }
}

}  // namespace

// Any other text, including an empty kind and a misspelling such as "Match", reads as "match", so
// this cannot tell a valid kind from an invalid one. For "auto" and "decision" the view points
// into the rule's own string and lasts only as long as that string is unchanged.
std::string_view Rule::NormalizedKind() const {
  if (kind == "auto" || kind == "decision") return kind;
  return "match";
}

std::string_view Rule::EvaluateMode() const {
  // Both arms are string_view on purpose. With a bare literal the expression would become a
  // temporary std::string, and the returned view would point at freed text. The view of a set mode
  // still depends on the rule staying alive.
  return evaluate.empty() ? std::string_view("conversation_start") : std::string_view(evaluate);
}

// The first match wins: alias, then route with model, then route alone. Route "a" with model "x"
// gives "a:x". A target with none of these reads "next rule" whether or not next_rule is set.
std::string Target::String() const {
  if (!alias.empty()) return "alias '" + alias + "'";
  if (!model.empty()) return route + ":" + model;
  if (!route.empty()) return route;
  return "next rule";
}

// Empty members and a false next_rule are left out, so a target with nothing set is written as {},
// which decodeTarget reads back to the same value.
void WriteTarget(Writer& w, const Target& t) {
  w.BeginObject();
  if (!t.route.empty()) {
    w.Key("route");
    w.String(t.route);
  }
  if (!t.model.empty()) {
    w.Key("model");
    w.String(t.model);
  }
  if (!t.alias.empty()) {
    w.Key("alias");
    w.String(t.alias);
  }
  if (t.next_rule) {
    w.Key("next_rule");
    w.Bool(true);
  }
  w.EndObject();
}

// Only JSON types, the shape of criteria and, when strict, unknown members are checked here.
// Ranges and references are not: a timeout_ms of -1 decodes, and Validate refuses it later.
Result<Rule> DecodeRule(Value v, bool strict) {
  Rule r;
  ObjectDecoder d(v, {.disallow_unknown = strict});
  d.Field("name", &r.name)
      .Field("enabled", &r.enabled)
      .Field("kind", &r.kind)
      .Field("route", &r.route)
      .Field("candidates", &r.candidates)
      .Field("timeout_ms", &r.timeout_ms)
      .Field("min_confidence", &r.min_confidence)
      .Field("override_sticky", &r.override_sticky)
      .Field("when",
             [&r, strict](Value x) -> Result<void> {
               // "when" is a plain member, not an optional, so a rule without it keeps a default
               // Match, and WriteRule then writes it as "when": {}.
               ZUVO_ASSIGN_OR_RETURN(r.when, decodeMatch(x, strict));
               return {};
             })
      .Field("question",
             optionalOf(&r.question, [strict](Value x) { return decodeQuestion(x, strict); }))
      .Field("inputs", optionalOf(&r.inputs, [strict](Value x) { return decodeInputs(x, strict); }))
      .Field("backend", &r.backend)
      .Field("backend_model", &r.backend_model)
      .Field("branches", listOf(&r.branches, [strict](Value x) { return decodeBranch(x, strict); }))
      .Field("else", optionalOf(&r.else_, [strict](Value x) { return decodeTarget(x, strict); }))
      .Field("evaluate", &r.evaluate)
      .Field("context_over_tokens", &r.context_over_tokens);
  // The registered functions and fields point into the local r, so decoding has to finish before r
  // is returned.
  ZUVO_TRY(d.Finish());
  return r;
}

Result<Alias> DecodeAlias(Value v, bool strict) {
  Alias a;
  ObjectDecoder d(v, {.disallow_unknown = strict});
  d.Field("name", &a.name)
      .Field("route", &a.route)
      .Field("model", &a.model)
      .Field("description", &a.description);
  ZUVO_TRY(d.Finish());
  return a;
}

// name, enabled and when are always written; the rest appear only when set. kind and evaluate go
// out as stored, not through NormalizedKind or EvaluateMode, so a rule that relied on a default
// still does after a save. A new member needs a line here as well as in DecodeRule, or saving
// drops it.
void WriteRule(Writer& w, const Rule& r) {
  w.BeginObject();
  auto str = [&w](std::string_view k, const std::string& v) {
    if (!v.empty()) {
      w.Key(k);
      w.String(v);
    }
  };
  w.Key("name");
  w.String(r.name);
  w.Key("enabled");
  w.Bool(r.enabled);
  str("kind", r.kind);
  str("route", r.route);
  if (!r.candidates.empty()) {
    w.Key("candidates");
    writeStrings(w, r.candidates);
  }
  if (r.timeout_ms != 0) {
    w.Key("timeout_ms");
    w.Int(r.timeout_ms);
  }
  // 0 stands for "not given", so an explicit 0 in the source is dropped on writing and reads back
  // as the same value.
  if (r.min_confidence != 0) {
    w.Key("min_confidence");
    w.Double(r.min_confidence);
  }
  if (r.override_sticky) {
    w.Key("override_sticky");
    w.Bool(true);
  }
  w.Key("when");
  writeMatch(w, r.when);
  if (r.question) {
    w.Key("question");
    w.BeginObject();
    w.Key("type");
    w.String(r.question->type);
    w.Key("instructions");
    w.String(r.question->instructions);
    if (r.question->criteria) {
      w.Key("criteria");
      writeCriteria(w, *r.question->criteria);
    }
    w.EndObject();
  }
  // Inputs that are present but empty are written as {}, which keeps them set on the next read.
  if (r.inputs) {
    w.Key("inputs");
    w.BeginObject();
    if (!r.inputs->facts.empty()) {
      w.Key("facts");
      writeStrings(w, r.inputs->facts);
    }
    if (r.inputs->goal_turns != 0) {
      w.Key("goal_turns");
      w.Int(r.inputs->goal_turns);
    }
    if (!r.inputs->headers.empty()) {
      w.Key("headers");
      writeStrings(w, r.inputs->headers);
    }
    w.EndObject();
  }
  str("backend", r.backend);
  str("backend_model", r.backend_model);
  if (!r.branches.empty()) {
    w.Key("branches");
    w.BeginArray();
    for (const Branch& b : r.branches) {
      w.BeginObject();
      str("label", b.label);
      // Both "when" and "then" are written for each branch even when nothing in them is set, so an
      // unfinished branch comes back from a save with the same shape.
      w.Key("when");
      w.BeginObject();
      str("equals", b.when.equals);
      if (!b.when.in.empty()) {
        w.Key("in");
        writeStrings(w, b.when.in);
      }
      str("op", b.when.op);
      writeOptDouble(w, "value", b.when.value);
      writeOptDouble(w, "min", b.when.min);
      writeOptDouble(w, "max", b.when.max);
      w.EndObject();
      w.Key("then");
      WriteTarget(w, b.then);
      w.EndObject();
    }
    w.EndArray();
  }
  // A set but empty else is written as {}, distinct from no else at all.
  if (r.else_) {
    w.Key("else");
    WriteTarget(w, *r.else_);
  }
  str("evaluate", r.evaluate);
  if (r.context_over_tokens != 0) {
    w.Key("context_over_tokens");
    w.Int(r.context_over_tokens);
  }
  w.EndObject();
}

namespace {

// The members ParseSettings, DecodeRule and DecodeAlias read.
constexpr std::string_view kSettingsKeys[] = {"sticky", "ttl_hours", "background_bypass",
                                              "rules",  "aliases",   "routes"};
// Keep these in step with the fields DecodeRule registers. A name added there but not here would
// be reported as ignored although it is read.
constexpr std::string_view kRuleKeys[] = {"name",
                                          "enabled",
                                          "kind",
                                          "route",
                                          "candidates",
                                          "timeout_ms",
                                          "min_confidence",
                                          "override_sticky",
                                          "when",
                                          "question",
                                          "inputs",
                                          "backend",
                                          "backend_model",
                                          "branches",
                                          "else",
                                          "evaluate",
                                          "context_over_tokens"};
constexpr std::string_view kAliasKeys[] = {"name", "route", "model", "description"};

// The unknown members of each object in the array member `list` of `root`.
void ignoredInList(Value root, std::string_view list, std::span<const std::string_view> known,
                   std::vector<std::string>* out) {
  for (auto [key, v] : root.Members()) {
    // Keys match whatever their case, as in "Aliases", and a value that is not an array is skipped
    // because ParseSettings reports that error. The output uses the spelling in `list`, not the
    // one in the text.
    if (!json::FoldEqual(key, list) || !v.IsArray()) continue;
    size_t i = 0;
    for (Value item : v.Items()) {
      for (const std::string& k : json::UnknownMembers(item, known)) {
        out->push_back(fmt::format("{}[{}].{}", list, i, k));
      }
      // The index is the zero-based place in the array and moves on for items with nothing to
      // report. A misspelt "modle" in the second alias gives "aliases[1].modle".
      ++i;
    }
  }
}

}  // namespace

// Lists the unknown members that ParseSettings passes over in silence: those of the section first,
// then of rules, then of aliases. It looks no deeper, so a misspelling inside a rule's "when" is
// not listed. Text that does not parse, or whose root is not an object, gives an empty list.
std::vector<std::string> IgnoredKeys(std::string_view raw) {
  std::vector<std::string> out;
  auto doc = json::Parse(raw);
  if (!doc || !doc->Root().IsObject()) return out;
  out = json::UnknownMembers(doc->Root(), kSettingsKeys);
  ignoredInList(doc->Root(), "rules", kRuleKeys, &out);
  ignoredInList(doc->Root(), "aliases", kAliasKeys, &out);
  return out;
}

// Decodes into a local Settings and moves it to *out only at the end, so a failure leaves plain
// defaults and not a half-read section. Absent members keep their defaults, and a ttl_hours of 0
// or below becomes kDefaultTTLHours. This settles the form only; Validate checks the meaning.
Result<void> ParseSettings(std::string_view raw, Settings* out) {
  *out = Settings{};
  // Blank text counts as an absent section: it succeeds with the defaults.
  if (text::TrimSpace(raw).empty()) return {};
  Settings s;
  auto fail = [out](Error e) -> Result<void> {
    *out = Settings{};
    return Fail(std::move(e));
  };
  auto doc = json::Parse(raw);
  if (!doc) return fail(doc.error());
  Value root = doc->Root();
  // A null root is let through like an absent section, while an array, a string or a number is an
  // error.
  if (!root.IsObject() && !root.IsNull()) {
    return fail(Error(Code::kInvalid, fmt::format("json: cannot unmarshal {} into Go value of "
                                                  "type router.Settings",
                                                  json::KindName(root.kind()))));
  }
  // Not strict, and the rules and aliases below get false too, so unknown members do not stop the
  // section from loading. IgnoredKeys is the way to name them.
  ObjectDecoder d(root);
  d.Field("sticky", &s.sticky)
      .Field("ttl_hours", &s.ttl_hours)
      .Field("background_bypass", &s.background_bypass)
      .Field("rules", listOf(&s.rules, [](Value x) { return DecodeRule(x, false); }))
      .Field("aliases", listOf(&s.aliases, [](Value x) { return DecodeAlias(x, false); }))
      .Field("routes", [&s](Value x) -> Result<void> {
        if (!x.IsObject()) {
          return Failf(Code::kInvalid,
                       "json: cannot unmarshal {} into Go struct field "
                       "Settings.routes of type map[string]router.RouteMeta",
                       json::KindName(x.kind()));
        }
        for (auto [k, m] : x.Members()) {
          RouteMeta meta;
          ObjectDecoder md(m);
          md.Field("description", &meta.description);
          ZUVO_TRY(md.Finish());
          // The index assignment lets a repeated route name take its last entry.
          s.routes[std::string(k)] = std::move(meta);
        }
        return {};
      });
  // One bad member discards the good ones as well: {"sticky":"yes","ttl_hours":3} leaves the
  // default 72, not 3.
  if (auto r = d.Finish(); !r) return fail(r.error());
  // A null member clears a list in Go; "rules": null reads as no rules.
  if (s.ttl_hours <= 0) s.ttl_hours = kDefaultTTLHours;
  *out = std::move(s);
  return {};
}

// Writes members only, so the caller must have an object open and must close it. That lets the
// same four members go into a larger object. "rules" is written as [] when there are none, never
// as null or left out.
void WriteRulesMembers(Writer& w, const Settings& s) {
  w.Key("sticky");
  w.Bool(s.sticky);
  w.Key("ttl_hours");
  w.Double(s.ttl_hours);
  w.Key("background_bypass");
  w.Bool(s.background_bypass);
  w.Key("rules");
  w.BeginArray();
  for (const Rule& r : s.rules) WriteRule(w, r);
  w.EndArray();
}

// Unlike rules, aliases and routes are left out when empty.
std::string MarshalSettings(const Settings& s) {
  std::string out;
  Writer w(&out);
  w.BeginObject();
  WriteRulesMembers(w, s);
  if (!s.aliases.empty()) {
    w.Key("aliases");
    w.BeginArray();
    for (const Alias& a : s.aliases) {
      w.BeginObject();
      w.Key("name");
      w.String(a.name);
      w.Key("route");
      w.String(a.route);
      if (!a.model.empty()) {
        w.Key("model");
        w.String(a.model);
      }
      if (!a.description.empty()) {
        w.Key("description");
        w.String(a.description);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  if (!s.routes.empty()) {
    w.Key("routes");
    w.BeginObject();
    for (const auto& [name, meta] : s.routes) {
      w.Key(name);
      // A route without a description still gets an empty object, so its name survives the round
      // trip.
      w.BeginObject();
      if (!meta.description.empty()) {
        w.Key("description");
        w.String(meta.description);
      }
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  return out;
}

// "openai" is a group name that either OpenAI protocol satisfies. An empty protocol means
// Anthropic messages, and any other value must be spoken by the route as it is.
bool SpeaksAny(std::string_view protocol, const config::Route& route) {
  if (protocol == "openai") {
    return route.Speaks(config::kProtocolOpenAIChat) ||
           route.Speaks(config::kProtocolOpenAIResponses);
  }
  return route.Speaks(protocol.empty() ? config::kProtocolAnthropicMessages : protocol);
}

std::string ProtocolsText(const config::Route& route) {
  std::string out;
  for (std::string_view p : route.Protocols()) {
    if (!out.empty()) out += " / ";
    out += p;
  }
  return out;
}

namespace {
// Length is counted in bytes and only ASCII letters and digits count as alphanumeric, so a
// non-ASCII name is refused. The characters in `extra` are allowed after the first place only:
// with the alias set, "a/b@c:d" passes and "-x" does not.
bool nameChars(std::string_view name, size_t max, std::string_view extra) {
  if (name.empty() || name.size() > max) return false;
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  // Reading name[0] relies on the empty check above.
  if (!alnum(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!alnum(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}
}  // namespace

// A route name cannot hold ':', so in the route:model text of Target::String the first colon ends
// a valid route name. Aliases may hold ':' and '/'.
bool ValidRouteName(std::string_view name) { return nameChars(name, 64, "._-"); }
bool ValidAliasName(std::string_view name) { return nameChars(name, 128, "._:/@-"); }

// RE2 reports a bad pattern through ok() and not by throwing, so the check must come before the
// object is handed out. The pointer is needed because an RE2 can be neither copied nor moved.
Result<std::unique_ptr<re2::RE2>> CompilePattern(std::string_view pattern) {
  RE2::Options opts;
  // The error goes back to the caller, so RE2 need not log it too.
  opts.set_log_errors(false);
  // Caps the memory RE2 may use for the pattern. One too large for the cap fails the ok() check
  // below.
  opts.set_max_mem(kRegexMaxMem);
  auto re = std::make_unique<re2::RE2>(regex::In(pattern), opts);
  if (!re->ok()) return Fail(Code::kInvalid, re->error());
  return re;
}

// Defaulting these here and not in the class lets the header hold members whose types are only
// forward declared there.
Compiled::Compiled() = default;
Compiled::Compiled(Compiled&&) noexcept = default;
Compiled::~Compiled() = default;

}  // namespace zuvo::router
