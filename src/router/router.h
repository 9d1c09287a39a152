// Routing: the "router" settings section (rules, model aliases, route descriptions), the facts
// read from a request, the evaluation that picks a route (alias, sticky pin, first deciding
// rule), the sticky pins in router/sticky.json, auto and decision rules judged by a selector
// model, and the administration routes under /api/router/.
//
// Threads: Router is built once and then used from every request thread. Route, Models and the
// handlers may run concurrently. The compiled settings are decoded once per section text and
// shared, immutable (config::DecodeCache), so the hot path reads them without a lock; the
// router's mutex serialises the section writers. The pin store has its own mutex, held
// across its file writes; neither is held during a selector call. Order: router mutex, then the
// configuration store's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/http.h"
#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "base/json/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "config/config.h"
#include "config/decode.h"
#include "pipeline/pipeline.h"
#include "store/store.h"

namespace re2 {
class RE2;
}

namespace zuvo::router {

inline constexpr std::string_view kSection = "router";
inline constexpr double kDefaultTTLHours = 72;
inline constexpr int64_t kMaxTimeoutMs = 10000;
inline constexpr int64_t kMaxGoalTurns = 10;
// Administration bodies are read up to this many bytes.
inline constexpr int64_t kAdminBodyLimit = int64_t{1} << 20;
// A touched pin is written at most this often (seconds).
inline constexpr int64_t kTouchSaveSeconds = 300;
// Memory budget of one compiled model pattern.
inline constexpr int64_t kRegexMaxMem = int64_t{1} << 20;

// ---- Settings ----

struct HeaderCond {
  std::string name, equals, contains;
  bool operator==(const HeaderCond&) const = default;
};

struct Match {
  std::string model;
  std::string protocol;
  int64_t min_context_tokens = 0;
  int64_t max_context_tokens = 0;
  std::optional<bool> has_tools, has_images, has_thinking, background;
  int64_t max_tokens_lte = 0;
  std::vector<HeaderCond> headers;
  std::string conversation;
  bool operator==(const Match&) const = default;
};

// Choices (label -> description) for a choice question, or Legend for a score question.
struct Criteria {
  std::optional<std::map<std::string, std::string>> choices;
  std::optional<std::vector<std::string>> legend;
  bool operator==(const Criteria&) const = default;
};

struct DecisionQuestion {
  std::string type;
  std::string instructions;
  std::optional<Criteria> criteria;
  bool operator==(const DecisionQuestion&) const = default;
};

struct DecisionInputs {
  std::vector<std::string> facts;
  int64_t goal_turns = 0;
  std::vector<std::string> headers;
  bool operator==(const DecisionInputs&) const = default;
};

struct BranchWhen {
  std::string equals;
  std::vector<std::string> in;
  std::string op;
  std::optional<double> value, min, max;
  bool operator==(const BranchWhen&) const = default;
};

struct Target {
  std::string route, model, alias;
  bool next_rule = false;

  bool empty() const { return route.empty() && alias.empty(); }
  std::string String() const;
  bool operator==(const Target&) const = default;
};

struct Branch {
  std::string label;
  BranchWhen when;
  Target then;
  bool operator==(const Branch&) const = default;
};

struct Rule {
  std::string name;
  bool enabled = false;
  std::string kind;
  std::string route;
  std::vector<std::string> candidates;
  int64_t timeout_ms = 0;
  double min_confidence = 0;
  bool override_sticky = false;
  Match when;
  std::optional<DecisionQuestion> question;
  std::optional<DecisionInputs> inputs;
  std::string backend;
  std::string backend_model;
  std::vector<Branch> branches;
  std::optional<Target> else_;
  std::string evaluate;
  int64_t context_over_tokens = 0;

  // "auto" or "decision" as written, anything else "match".
  std::string_view NormalizedKind() const;
  // `evaluate`, or "conversation_start" when empty.
  std::string_view EvaluateMode() const;
  bool operator==(const Rule&) const = default;
};

struct Alias {
  std::string name, route, model, description;
  bool operator==(const Alias&) const = default;
};

struct RouteMeta {
  std::string description;
  bool operator==(const RouteMeta&) const = default;
};

struct Settings {
  bool sticky = true;
  double ttl_hours = kDefaultTTLHours;
  bool background_bypass = true;
  std::vector<Rule> rules;
  std::vector<Alias> aliases;
  std::map<std::string, RouteMeta> routes;

  // The checks run when rules or aliases are written; the first failure (kInvalid).
  Result<void> Validate(const config::Config& cfg) const;
  bool operator==(const Settings&) const = default;
};

// The section read over the defaults (unknown members ignored). On a decoding failure the
// defaults alone come back in *out together with the error.
Result<void> ParseSettings(std::string_view raw, Settings* out);
// The members of the section's text that ParseSettings ignores, as paths inside the section
// in document order: its own keys ("alias"), a rule's ("rules[2].wehn") and an alias's
// ("aliases[0].modle"); keys that differ from a known one only in letter case are read.
std::vector<std::string> IgnoredKeys(std::string_view raw);
// The compact JSON of the section.
std::string MarshalSettings(const Settings& s);
// Decoders of the administration bodies: unknown members refused at every depth.
Result<Rule> DecodeRule(json::Value v, bool strict);
Result<Alias> DecodeAlias(json::Value v, bool strict);
void WriteRule(json::Writer& w, const Rule& r);
// The section's sticky, ttl_hours, background_bypass and rules members (inside an object the
// caller opened): the start of the section's JSON and the whole of the rules document.
void WriteRulesMembers(json::Writer& w, const Settings& s);
void WriteTarget(json::Writer& w, const Target& t);

// Whether `route` can serve requests of a rule's protocol condition ("openai": either OpenAI
// protocol; "" reads as "anthropic-messages").
bool SpeaksAny(std::string_view protocol, const config::Route& route);
// The route's protocols joined by " / ".
std::string ProtocolsText(const config::Route& route);

// The route and alias name patterns.
bool ValidRouteName(std::string_view name);
bool ValidAliasName(std::string_view name);

// What the cache holds for one section text; immutable once published.
struct Compiled {
  Compiled();
  Compiled(Compiled&&) noexcept;
  Settings s;
  std::vector<std::unique_ptr<re2::RE2>> res;  // per rule; null: no pattern or invalid
  std::optional<Error> err;
  // Alias name -> index of its first occurrence.
  std::map<std::string, size_t, std::less<>> alias_index;
  ~Compiled();
};

// Compiles `pattern` with the routing options; the compiler's error otherwise.
Result<std::unique_ptr<re2::RE2>> CompilePattern(std::string_view pattern);

// ---- Facts ----

struct Facts {
  std::string model;
  int64_t context_tokens = 0;
  int64_t messages = 0;
  int64_t max_tokens = 0;
  int64_t tools = 0;
  bool has_images = false;
  std::string thinking_param;
  int64_t thinking_blocks = 0;
  bool has_thinking = false;
  bool cache_control = false;
  bool background = false;
  std::vector<std::string> background_signals;
  std::string conversation_id;
  std::string protocol;
  // Not written:
  std::string prompt;                     // the latest user text
  const http::Header* headers = nullptr;  // the request's; valid while the request lives
};

struct Check {
  std::string condition;
  bool ok = false;
  std::string detail;
};

Facts ExtractFacts(const pipeline::Request& req);
// The checks in their fixed order (into *checks when given) and whether all hold.
bool MatchRule(const re2::RE2* re, const Facts& f, const Match& m, std::vector<Check>* checks);
// The header's values joined by ", ", by canonical name, else the first name equal in any case.
std::optional<std::string> HeaderValue(const http::Header& h, std::string_view name);
// The details joined by ", ", or "no conditions (catch-all)".
std::string Passed(const std::vector<Check>& checks);
void WriteFacts(json::Writer& w, const Facts& f);
void WriteCheck(json::Writer& w, const Check& c);

// ---- Pins ----

struct Assignment {
  std::string conversation_id;
  std::string route;
  std::string model;
  std::string rule;
  std::string reason;
  Time created;
  Time last_seen;
  int64_t turns = 0;
  std::vector<std::string> redecided;

  bool Redecided(std::string_view rule_name) const;
  bool operator==(const Assignment&) const = default;
};
void WriteAssignment(json::Writer& w, const Assignment& a);

// The pins of router/sticky.json. Every operation holds the one mutex, file write included.
class StickyStore {
 public:
  StickyStore(std::string dir, const Clock& clock);

  // `ttl_ns` <= 0: never expires.
  std::optional<Assignment> Get(const std::string& id, int64_t ttl_ns);
  void Touch(const std::string& id);
  void Put(bool replace, Assignment a);
  void Mark(const std::string& id, const std::vector<std::string>& rules);
  bool Delete(const std::string& id);
  size_t Clear();
  void DropRoute(std::string_view route);
  std::vector<Assignment> List(int64_t ttl_ns);
  size_t Expire(const std::vector<std::string>& ids, Time cutoff);
  std::vector<Assignment> All() const;
  const std::string& path() const { return path_; }

 private:
  bool expired(const Assignment& a, int64_t ttl_ns) const;
  void saveLocked() REQUIRES(mu_);

  const std::string path_;
  const Clock& clock_;
  mutable Mutex mu_;
  std::map<std::string, Assignment> m_ GUARDED_BY(mu_);
  std::optional<Time> saved_at_ GUARDED_BY(mu_);
};

// ---- Decisions ----

struct DecisionTrace {
  std::string question_type;
  std::string answer;
  std::string choice;
  std::optional<int64_t> index;
  int64_t max_index = 0;
  std::string label;
  std::optional<double> score, noul, confidence;
  double min_confidence = 0;
  std::map<std::string, double> probabilities;
  std::string backend;
  std::string provider;
  std::string model;
  int64_t latency_ms = 0;
  std::optional<double> forward_ms;
  int64_t branch = -1;
  std::string branch_label;
  std::string outcome;
  std::optional<Target> target;
  std::string route;
  std::string upstream_model;
  std::string error;
  bool dry_run = false;
  std::string state;  // compact JSON object; "" when none
  std::string summary;

  std::string Summarize() const;
};
void WriteDecisionTrace(json::Writer& w, const DecisionTrace& t);

// ---- Evaluation ----

struct RuleTrace {
  int64_t index = 0;
  std::string name;
  std::string kind;
  std::string route;
  std::string result;
  std::string reason;
  std::vector<Check> checks;
  std::shared_ptr<const DecisionTrace> decision;  // decision rules that asked
};

struct Evaluation {
  pipeline::RouteDecision decision;
  bool ok = false;
  std::string source = "none";
  std::string sticky_action = "none";
  std::optional<Assignment> sticky;
  Facts facts;
  std::vector<RuleTrace> trace;
  std::vector<std::string> notes;
  bool dry_run = false;
  // Not written:
  std::string rule;
  std::vector<std::string> marks;
};
// The members of an evaluation (inside an object the caller opened).
void WriteEvaluationMembers(json::Writer& w, const Evaluation& e);

struct Options {
  std::string dir{};                     // the data directory; "" means config::Dir()
  const Clock* clock = nullptr;          // null: the system clock
  std::shared_ptr<http::Client> http{};  // for selector calls; null: the selector's own
};

// How Router::Evaluate runs.
struct EvalOptions {
  bool ignore_pin = false;  // judge the rules as if the conversation had no pin
  bool dry_run = false;     // decision calls go out as dry runs and say so in their traces
  bool want_trace = true;   // false skips the per-rule trace and condition texts (the live path)
};

// The proxy's route chooser and model lister, and a conversation source of the janitor.
class Router : public pipeline::Router, public pipeline::ModelLister {
 public:
  static std::shared_ptr<Router> New(config::Store& cfg, store::Store* log, Options options = {});

  pipeline::RouteChoice Route(const ContextPtr& ctx, const pipeline::Request& req) override;
  std::vector<pipeline::Model> Models(const config::Config& cfg) const override;
  void Register(http::Mux& mux);

  // The alias, then the pin, then the rules in order; nothing is committed.
  Evaluation Evaluate(const ContextPtr& ctx, const pipeline::Request& req,
                      const EvalOptions& opts = {});
  void Commit(const std::string& conversation_id, const Evaluation& e);

  // The conversation-source face towards the storage janitor.
  std::string StorageName() const { return "router"; }
  std::vector<std::pair<std::string, Time>> StorageConversations() const;
  size_t ExpireConversations(const std::vector<std::string>& ids, Time cutoff);

  StickyStore& sticky() { return sticky_; }
  // The compiled entry for `cfg`'s section.
  std::shared_ptr<const Compiled> SettingsFor(const config::Config& cfg) const;

  // Decision and auto rules (exposed for tests).
  DecisionTrace Decide(const ContextPtr& ctx, const pipeline::Request& req, const Facts& f,
                       bool dry_run, const config::Config& cfg, const Settings& s,
                       const Rule& rule) const;
  struct AutoChoice {
    std::string route, reason;
  };
  Result<AutoChoice> Auto(const ContextPtr& ctx, const Facts& f, const config::Config& cfg,
                          const Settings& s, const Rule& rule) const;

  // A logged request replayed through the evaluation without commit: the JSON answer, or why
  // not, the code giving the answer's status: kInvalid 400, kNotFound 404 (no such request),
  // kPermission 422 (its body was not logged), any other 500.
  Result<std::string> DryRun(const ContextPtr& ctx, const std::string& id, bool ignore_pin);
  // The rule test: the JSON answer, or why not, with codes as DryRun's.
  Result<std::string> TestRule(const ContextPtr& ctx, json::Value input);

  Router(config::Store& cfg, store::Store* log, Options options);

 private:
  // The steps of Evaluate. A model alias decides alone (true: the evaluation is complete).
  bool applyAlias(const config::Config& cfg, const Compiled& c, Evaluation& e);
  // The conversation's pin into e.sticky, unless stickiness is off for it or `ignore_pin`; a pin
  // whose route is gone is deleted, one that speaks another protocol ignored.
  void readPin(const config::Config& cfg, const Settings& s, bool ignore_pin, Evaluation& e);
  struct RulePass;
  struct Verdict;
  // Judges the rules in order until one decides (all of them, for the trace); true when one did.
  bool runRules(const RulePass& pass, Evaluation& e);
  // An enabled rule that no rule before it decided, by its kind; `t` is its trace so far.
  Verdict judgeRule(const RulePass& pass, const Rule& rule, const re2::RE2* re, RuleTrace t);
  Verdict judgeDecision(const RulePass& pass, const Rule& rule, const re2::RE2* re, RuleTrace t);
  // A rule that matched: auto asks the selector, match takes its route.
  void judgeAuto(const RulePass& pass, const Rule& rule, Verdict& v);
  void judgeMatch(const RulePass& pass, const Rule& rule, const re2::RE2* re, Verdict& v);
  // The selector call of a decision rule and its answer into `t`; fails with what went wrong
  // (the trace's error).
  Result<void> ask(const ContextPtr& ctx, const pipeline::Request& req, const Facts& f,
                   bool dry_run, const config::Config& cfg, const Rule& rule,
                   DecisionTrace& t) const;
  Settings current() const;
  Result<void> update(const std::function<Result<void>(Settings&, const config::Config&)>& change);
  // The logged request rebuilt for replay, with its record.
  Result<std::pair<pipeline::Request, store::Record>> loadRequest(const std::string& id) const;
  std::string routesJSON() const;

  void getRules(http::ResponseWriter& w, http::Request& r);
  void putRules(http::ResponseWriter& w, http::Request& r);
  void testRule(http::ResponseWriter& w, http::Request& r);
  void getTemplates(http::ResponseWriter& w, http::Request& r);
  void getRoutes(http::ResponseWriter& w, http::Request& r);
  void putRoute(http::ResponseWriter& w, http::Request& r);
  void deleteRoute(http::ResponseWriter& w, http::Request& r);
  void getAliases(http::ResponseWriter& w, http::Request& r);
  void putAliases(http::ResponseWriter& w, http::Request& r);
  void putOpenAIDefault(http::ResponseWriter& w, http::Request& r);
  void dryRun(http::ResponseWriter& w, http::Request& r);
  void listConversations(http::ResponseWriter& w, http::Request& r);
  void clearConversations(http::ResponseWriter& w, http::Request& r);
  void deleteConversation(http::ResponseWriter& w, http::Request& r);

  config::Store& cfg_;
  store::Store* log_;
  const Clock& clock_;
  std::shared_ptr<http::Client> http_;
  StickyStore sticky_;
  mutable Mutex mu_;  // serialises section writes
  config::DecodeCache<Compiled, config::RawSection> compiled_;
};

// The built-in decision rule templates, afresh on every call, as their JSON array.
std::string RuleTemplatesJSON();

}  // namespace zuvo::router
