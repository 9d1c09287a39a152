// The administration routes under /api/router/: rules, aliases, pins, dry runs, routes, the
// default OpenAI route, rule templates and the rule test.
#include <fmt/format.h>
#include <re2/re2.h>

#include <map>

#include "base/http/http_json.h"
#include "base/http/url_parse.h"
#include "base/text.h"
#include "pipeline/conversation.h"
#include "relay/relay.h"
#include "resilience/settings.h"
#include "router/internal.h"
#include "router/router.h"

namespace zuvo::router {
namespace {

using json::ObjectDecoder;
using json::Value;

// Also serves as an identity: loadFailure recognises this case by comparing the message with this
// text, so loadRequest has to pass it on unchanged.
constexpr std::string_view kNotLogged =
    "this request's body was not logged (log_bodies is off), so it cannot be replayed";
// Counted in bytes of the text as sent, before trimming. Exactly 20000 is still accepted.
constexpr size_t kMaxTestTextBytes = 20000;

std::string q(std::string_view s) { return text::Quote(s); }

// Parses a request made up here once, as the proxy does, for the facts and the x-ray.
void attachParse(pipeline::Request& req) {
  // A body that is not JSON is no error here: doc stays null, and later steps that want the
  // document fall back to the raw body.
  if (auto parsed = json::Parse(std::string_view(req.body))) {
    req.doc = std::make_shared<const json::Document>(std::move(*parsed));
  }
  // Uses the document when there is one, which spares a second parse. The protocol must be set on
  // the request before this runs, as it selects how the body is read; if reading fails, xray stays
  // null.
  auto x =
      req.doc ? ir::ParseFor(req.protocol, req.doc->Root()) : ir::ParseFor(req.protocol, req.body);
  if (x) req.xray = std::make_shared<const ir::Request>(std::move(*x));
}

// The body as one JSON value (anything after it is not read).
Result<json::Document> readBody(http::Request& r) {
  // A body over the admin limit, or one that cannot be read, fails here, and the handlers that
  // pass the error on answer it with 400.
  ZUVO_ASSIGN_OR_RETURN(std::string body, r.ReadBody(kAdminBodyLimit));
  return json::ParseFirst(std::move(body));
}

// WriteRulesMembers writes bare members, so the braces around them have to come from here.
void writeRulesDoc(json::Writer& w, const Settings& s) {
  w.BeginObject();
  WriteRulesMembers(w, s);
  w.EndObject();
}

// Lists the aliases and rules that name the route directly. A rule that reaches the route through
// an alias is not listed itself; the alias is, which is enough to block a deletion. Aliases get
// the prefix "alias " and rules appear under their bare name.
std::vector<std::string> rulesUsing(const Settings& s, std::string_view name) {
  std::vector<std::string> out;
  for (const Alias& a : s.aliases) {
    if (a.route == name) out.push_back("alias " + a.name);
  }
  for (const Rule& r : s.rules) {
    std::string_view kind = r.NormalizedKind();
    bool uses = false;
    if (kind == "match") {
      uses = r.route == name;
    } else if (kind == "decision") {
      // A decision rule can name the route in several branches and in its else part. Collecting
      // this in one flag lists the rule once, however often the route occurs.
      for (const Branch& b : r.branches) uses = uses || b.then.route == name;
      uses = uses || (r.else_ && r.else_->route == name);
    } else {
      // Any other kind is taken to choose among candidate routes.
      for (const auto& c : r.candidates) uses = uses || c == name;
    }
    if (uses) out.push_back(r.name);
  }
  return out;
}

// Everything that names the route: aliases and rules, then recovery overrides that fall back to
// it; a route they name cannot go.
std::vector<std::string> usersOf(const Settings& s, const resilience::Settings& recovery,
                                 std::string_view name) {
  std::vector<std::string> out = rulesUsing(s, name);
  for (std::string& u : resilience::FallbackUsers(recovery, name)) out.push_back(std::move(u));
  return out;
}

// Removes every slash at the end, not just one: "host/v1//" becomes "host/v1", and a text of
// slashes alone becomes empty.
std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The body of a route write as decoded, before trimming and checks. A member left out stays empty,
// and mergeRoute decides what that means: for the key and for header values it can stand for the
// stored one, while for the other members it is simply an empty value.
struct RouteInput {
  std::string kind, base_url, auth, model, api_key, api_key_env, description, provider;
  // Needed because an empty api_key already means "keep the stored one"; this is how a client
  // removes the key without changing the URL or the auth mode.
  bool clear_key = false;
  config::Headers headers;  // as given, names untrimmed
};

// The stored header `name` names, matched as HTTP matches names; null when there is none.
const std::string* storedHeader(const config::Headers& stored, std::string_view name) {
  // The exact spelling is tried first, so it wins if stored names differ in letter case alone. The
  // result points into `stored` and is valid only while that map lives unchanged.
  if (auto it = stored.find(std::string(name)); it != stored.end()) return &it->second;
  for (const auto& [k, v] : stored) {
    if (text::EqualFold(k, name)) return &v;
  }
  return nullptr;
}

// The route's headers are the ones written, no others: a header left out (or the whole
// `headers` member) is removed, which is how a credential kept in a header is taken away.
//
// The listing shows header values masked, so a value sent back empty or as its mask (as the
// listing wrote it) stands for the stored one. Like the key, a stored value follows the route
// only while its base URL stays: a masked value meant for another host is refused rather than
// sent as mask text. Two names that differ only in letter case are one header upstream, so
// such a write is refused rather than stored with one of them silently lost.
Result<config::Headers> mergeHeaders(const RouteInput& in, const config::Route* stored,
                                     bool same_url) {
  config::Headers out;
  // Finds names that clash: "X-Key" and " x-key" both become "x-key", and the second is refused.
  // The views point at the keys of in.headers, which outlive the loop.
  std::map<std::string, std::string_view> seen;  // lower-case name -> the name as given
  for (const auto& [k, v] : in.headers) {
    std::string name(text::TrimSpace(k));
    // A header with a blank name is dropped without an error.
    if (name.empty()) continue;
    if (auto [it, fresh] = seen.try_emplace(text::ToLowerASCII(name), k); !fresh) {
      return Failf(Code::kInvalid, "header {}: same name as {} (letter case does not count)", q(k),
                   q(it->second));
    }
    std::string value(text::TrimSpace(v));
    // Null for a new route or a header not stored yet. The value is then taken as written, even if
    // it is empty or looks like a mask.
    const std::string* old = stored ? storedHeader(stored->headers, name) : nullptr;
    // The mask is put through the same UTF-8 repair that the listing's text had, so that a stored
    // value with broken bytes is still recognised when its mask comes back. Without this the mask
    // text itself would be stored as the header's value.
    if (old && (value.empty() || value == text::ReplaceInvalidUTF8(relay::Mask(*old)))) {
      if (!same_url) {
        return Failf(Code::kInvalid,
                     "header {}: its stored value is kept only while the base URL stays the "
                     "same; enter it again",
                     q(name));
      }
      value = *old;
    }
    // Stored under the name as now written: sending "x-key" for a stored "X-Key" keeps the value
    // and changes the spelling.
    out[name] = std::move(value);
  }
  return out;
}

// Builds the route to store from the input and, where allowed, from the stored route; it changes
// nothing itself. When `exists` is false, `stored` is just an empty route and must not count as a
// match. The order of the checks decides which error a client sees first: kind, headers, auth,
// then base URL. The description is not handled here, as it lives in the router section.
Result<config::Route> mergeRoute(bool exists, const RouteInput& in, const config::Route& stored) {
  config::Route rt;
  rt.kind = in.kind;
  rt.auth = in.auth;
  rt.base_url = trimTrailingSlashes(text::TrimSpace(in.base_url));
  rt.model = std::string(text::TrimSpace(in.model));
  rt.api_key_env = std::string(text::TrimSpace(in.api_key_env));
  rt.provider = std::string(text::TrimSpace(in.provider));
  rt.api_key = in.api_key;
  if (rt.kind != "anthropic" && rt.kind != "openrouter" && rt.kind != "openai") {
    return Failf(Code::kInvalid, "kind must be {}, {} or {}", q("anthropic"), q("openrouter"),
                 q("openai"));
  }
  // Decides whether stored secrets may follow the route. Trailing slashes do not count, so
  // "host/v1/" still matches "host/v1", but any other difference, even in letter case, makes it a
  // new URL.
  const bool same_url =
      exists && trimTrailingSlashes(rt.base_url) == trimTrailingSlashes(stored.base_url);
  ZUVO_ASSIGN_OR_RETURN(rt.headers, mergeHeaders(in, exists ? &stored : nullptr, same_url));
  if (!rt.headers.empty()) ZUVO_TRY(config::ValidateHeaders(rt.headers));
  if (rt.auth != config::kAuthPassthrough && rt.auth != config::kAuthKey) {
    return Failf(Code::kInvalid, "auth must be {} or {}", q("passthrough"), q("key"));
  }
  if (!url::IsHTTPBaseURL(rt.base_url)) {
    return Fail(Code::kInvalid, "base_url must be an http(s) URL");
  }
  // The stored key is kept only if no key was given, removal was not asked for and the URL is the
  // same. With a changed URL the route is saved without the stored key and without an error,
  // unlike a masked header, which is refused. A key that is given wins even when clear_key is set.
  if (rt.api_key.empty() && !in.clear_key && same_url) {
    rt.api_key = stored.api_key;
  }
  // Must come after the stored key is restored above. In the other order, switching a route to
  // passthrough would bring the old key back into it.
  if (rt.auth == config::kAuthPassthrough) {
    rt.api_key.clear();
    rt.api_key_env.clear();
  }
  return rt;
}

// Makes the smallest body the given protocol can carry for one user message. The protocol name is
// checked while the body is being written, so for an unknown one the part already written is
// simply discarded. The caller still has to set the request's config.
Result<pipeline::Request> textRequest(std::string_view text_in, std::string_view protocol) {
  std::string body;
  json::Writer w(&body);
  w.BeginObject();
  // The Anthropic Messages API requires max_tokens in every request; the OpenAI protocols do not.
  if (protocol == config::kProtocolAnthropicMessages) {
    w.Key("max_tokens");
    w.Int(1024);
  }
  if (protocol == config::kProtocolOpenAIResponses) {
    w.Key("input");
    w.String(text_in);
  } else if (protocol == config::kProtocolAnthropicMessages ||
             protocol == config::kProtocolOpenAIChat) {
    w.Key("messages");
    w.BeginArray();
    w.BeginObject();
    w.Key("content");
    w.String(text_in);
    w.Key("role");
    w.String("user");
    w.EndObject();
    w.EndArray();
  } else {
    return Failf(Code::kInvalid, "protocol must be {}, {} or {}", q("anthropic-messages"),
                 q("openai-chat"), q("openai-responses"));
  }
  w.Key("model");
  w.String("rule-test");
  w.EndObject();
  pipeline::Request req;
  req.id = "rule-test";
  req.protocol = std::string(protocol);
  req.body = std::move(body);
  // Has to follow the lines that set protocol and body, since it reads both.
  attachParse(req);
  return req;
}

// Picks the protocol for a test text when the client names none. The first branch whose route
// exists decides; for example, a branch with an unknown alias is passed over, and a following one
// on an OpenAI route gives openai-chat. The else part is not looked at, and without any usable
// branch the result is Anthropic Messages.
std::string targetProtocol(const Settings& s, const config::Config& cfg, const Rule& rule) {
  for (const Branch& b : rule.branches) {
    std::string route = b.then.route;
    if (!b.then.alias.empty()) {
      const Alias* a = internal::FindAlias(s, b.then.alias);
      // An alias takes precedence over the branch's own route. An unknown alias leaves the name
      // empty, which the test below rejects.
      route = a ? a->route : "";
    }
    if (const config::Route* rt = cfg.FindRoute(route); rt && !route.empty()) {
      return rt->kind == config::kKindOpenAI ? std::string(config::kProtocolOpenAIChat)
                                             : std::string(config::kProtocolAnthropicMessages);
    }
  }
  return std::string(config::kProtocolAnthropicMessages);
}

}  // namespace

// Returns nothing, which lets a handler send its error and leave in a single return statement.
void internal::WriteError(http::ResponseWriter& w, int status, std::string_view message) {
  http::WriteJSONError(w, status, message);
}

void Router::Register(http::Mux& mux) {
  // Wraps a member function as a mux handler. The wrapper holds `this`, so the Router must outlive
  // the mux it registers with.
  auto bind = [this](void (Router::*fn)(http::ResponseWriter&, http::Request&)) {
    return [this, fn](http::ResponseWriter& w, http::Request& r) { (this->*fn)(w, r); };
  };
  mux.Handle("GET /api/router/rules", bind(&Router::getRules));
  mux.Handle("PUT /api/router/rules", bind(&Router::putRules));
  mux.Handle("POST /api/router/rules/test", bind(&Router::testRule));
  mux.Handle("GET /api/router/rule-templates", bind(&Router::getTemplates));
  mux.Handle("GET /api/router/routes", bind(&Router::getRoutes));
  mux.Handle("PUT /api/router/routes/{name}", bind(&Router::putRoute));
  mux.Handle("DELETE /api/router/routes/{name}", bind(&Router::deleteRoute));
  mux.Handle("GET /api/router/aliases", bind(&Router::getAliases));
  mux.Handle("PUT /api/router/aliases", bind(&Router::putAliases));
  mux.Handle("PUT /api/router/openai-default", bind(&Router::putOpenAIDefault));
  mux.Handle("POST /api/router/dryrun", bind(&Router::dryRun));
  mux.Handle("GET /api/router/conversations", bind(&Router::listConversations));
  mux.Handle("DELETE /api/router/conversations", bind(&Router::clearConversations));
  mux.Handle("DELETE /api/router/conversations/{id}", bind(&Router::deleteConversation));
}

// For reading: a missing section or one that does not parse gives no error, so listings still
// answer. Changes must go through update, which refuses a section it cannot parse instead of
// writing over it.
Settings Router::current() const {
  Settings s;
  config::RawSection raw = cfg_.Get().Section(kSection);
  if (raw) (void)ParseSettings(*raw, &s);
  return s;
}

// Reads, changes and writes the router section while holding mu_, so that two writers cannot start
// from the same text and lose one of the changes. If `change` returns an error, nothing is stored.
// The callback runs under the lock and must not call update again. It also has to validate for
// itself where that matters, as putRules and putAliases do.
Result<void> Router::update(
    const std::function<Result<void>(Settings&, const config::Config&)>& change) {
  MutexLock l(mu_);
  config::Config cfg = cfg_.Get();
  Settings s;
  // Without a stored section the change starts from default settings.
  if (config::RawSection raw = cfg.Section(kSection); raw) {
    if (auto r = ParseSettings(*raw, &s); !r) {
      return Failf(Code::kInvalid, "stored router section is invalid: {}", r.error().message);
    }
  }
  ZUVO_TRY(change(s, cfg));
  return cfg_.SetSection(kSection, MarshalSettings(s));
}

void Router::getRules(http::ResponseWriter& w, http::Request& /*r*/) {
  std::string out;
  json::Writer jw(&out);
  writeRulesDoc(jw, current());
  http::WriteJSON(w, 200, out);
}

// Replaces the rules and the three settings beside them as one document; it does not merge with
// what is stored.
void Router::putRules(http::ResponseWriter& w, http::Request& r) {
  Settings doc;
  // Starts from off and zero instead of the Settings defaults, so a member left out of the
  // document means off: a body without "sticky" turns sticky routing off.
  doc.sticky = false;
  doc.ttl_hours = 0;
  doc.background_bypass = false;
  auto decoded = [&]() -> Result<void> {
    ZUVO_ASSIGN_OR_RETURN(json::Document body, readBody(r));
    ObjectDecoder d(body.Root(), {.disallow_unknown = true});
    d.Field("sticky", &doc.sticky)
        .Field("ttl_hours", &doc.ttl_hours)
        .Field("background_bypass", &doc.background_bypass)
        .Field("rules", [&doc](Value v) -> Result<void> {
          if (!v.IsArray()) {
            return Failf(Code::kInvalid,
                         "json: cannot unmarshal {} into Go struct field "
                         "rulesDoc.rules of type []router.Rule",
                         json::KindName(v.kind()));
          }
          // Should this handler run again for a repeated member, the later array replaces the
          // earlier one.
          doc.rules.clear();
          for (Value item : v.Items()) {
            // A null entry becomes an empty rule and keeps its place in the list; Validate then
            // judges it like any other.
            if (item.IsNull()) {
              doc.rules.emplace_back();
              continue;
            }
            ZUVO_ASSIGN_OR_RETURN(Rule rule, DecodeRule(item, true));
            doc.rules.push_back(std::move(rule));
          }
          return {};
        });
    return d.Finish();
  }();
  if (!decoded) return internal::WriteError(w, 400, decoded.error().message);
  // Copies just the members of the rules document into the stored settings. Aliases and route
  // descriptions stay, and Validate sees the new rules together with them.
  auto res = update([&doc](Settings& s, const config::Config& cfg) -> Result<void> {
    s.sticky = doc.sticky;
    // A lifetime of 0, whether sent or left out, means the default one. Other values go to
    // Validate as they are.
    s.ttl_hours = doc.ttl_hours == 0 ? kDefaultTTLHours : doc.ttl_hours;
    s.background_bypass = doc.background_bypass;
    s.rules = doc.rules;
    return s.Validate(cfg);
  });
  if (!res) return internal::WriteError(w, 400, res.error().message);
  // Answers with the document as now stored, so the client sees the values that were filled in,
  // such as the lifetime.
  getRules(w, r);
}

void Router::getAliases(http::ResponseWriter& w, http::Request& /*r*/) {
  Settings s = current();
  config::Config cfg = cfg_.Get();
  std::string out;
  json::Writer jw(&out);
  jw.BeginArray();
  for (const Alias& a : s.aliases) {
    const config::Route* found = cfg.FindRoute(a.route);
    // Stands in when the alias points at a route that no longer exists, so the alias is still
    // listed. It is declared outside the choice below because rt may refer to it until the end of
    // the turn.
    config::Route empty;
    const config::Route& rt = found ? *found : empty;
    jw.BeginObject();
    jw.Key("name");
    jw.String(a.name);
    jw.Key("route");
    jw.String(a.route);
    if (!a.model.empty()) {
      jw.Key("model");
      jw.String(a.model);
    }
    if (!a.description.empty()) {
      jw.Key("description");
      jw.String(a.description);
    }
    jw.Key("protocols");
    jw.BeginArray();
    for (std::string_view p : rt.Protocols()) jw.String(p);
    jw.EndArray();
    jw.Key("provider");
    jw.String(rt.ProviderName());
    jw.EndObject();
  }
  jw.EndArray();
  http::WriteJSON(w, 200, out);
}

// Replaces the whole alias list; an alias missing from the body is removed.
void Router::putAliases(http::ResponseWriter& w, http::Request& r) {
  std::vector<Alias> list;
  auto decoded = [&]() -> Result<void> {
    ZUVO_ASSIGN_OR_RETURN(json::Document body, readBody(r));
    Value root = body.Root();
    // A null body counts as an empty list, so it removes all aliases if Validate accepts that.
    if (root.IsNull()) return {};
    if (!root.IsArray()) {
      return Failf(Code::kInvalid,
                   "json: cannot unmarshal {} into Go value of type "
                   "[]router.Alias",
                   json::KindName(root.kind()));
    }
    for (Value item : root.Items()) {
      Alias a;
      if (!item.IsNull()) {
        ZUVO_ASSIGN_OR_RETURN(a, DecodeAlias(item, true));
      }
      // Names are compared exactly elsewhere, so white space around them has to go before the
      // alias is checked and stored.
      a.name = std::string(text::TrimSpace(a.name));
      a.route = std::string(text::TrimSpace(a.route));
      a.model = std::string(text::TrimSpace(a.model));
      a.description = std::string(text::TrimSpace(a.description));
      list.push_back(std::move(a));
    }
    return {};
  }();
  if (!decoded) return internal::WriteError(w, 400, decoded.error().message);
  // Validate gets the complete settings, so the new aliases are checked next to the stored rules,
  // not on their own.
  auto res = update([&list](Settings& s, const config::Config& cfg) -> Result<void> {
    s.aliases = list;
    return s.Validate(cfg);
  });
  if (!res) return internal::WriteError(w, 400, res.error().message);
  getAliases(w, r);
}

void Router::listConversations(http::ResponseWriter& w, http::Request& /*r*/) {
  Settings s = current();
  // The lifetime comes from the current settings at each call, so a change of ttl_hours shows in
  // the next listing.
  const int64_t ttl = internal::TTLNanos(s.ttl_hours);
  std::string out;
  json::Writer jw(&out);
  jw.BeginArray();
  for (const Assignment& a : sticky_.List(ttl)) WriteAssignment(jw, a);
  jw.EndArray();
  http::WriteJSON(w, 200, out);
}

void Router::clearConversations(http::ResponseWriter& w, http::Request& /*r*/) {
  size_t n = sticky_.Clear();
  // Doubled braces are how fmt writes a literal brace: removing 3 assignments gives {"removed":3}.
  http::WriteJSON(w, 200, fmt::format("{{\"removed\":{}}}", n));
}

void Router::deleteConversation(http::ResponseWriter& w, http::Request& r) {
  if (!sticky_.Delete(r.PathValue("id"))) {
    return internal::WriteError(w, 404, "no sticky assignment for that conversation");
  }
  http::WriteJSON(w, 200, R"({"ok":true})");
}

// ---- Dry run ----

Result<std::pair<pipeline::Request, store::Record>> Router::loadRequest(
    const std::string& id) const {
  // Without a request log the answer is the same as for an unknown id, and the client gets a 404.
  if (!log_) return Fail(Code::kNotFound, std::string(store::kNotExist));
  ZUVO_ASSIGN_OR_RETURN(store::Detail d, log_->Get(id));
  if (d.request_body.empty()) return Fail(Code::kInvalid, std::string(kNotLogged));
  pipeline::Request req;
  req.id = d.record.id;
  req.protocol = d.record.protocol;
  req.body = d.request_body;
  if (d.request_headers) {
    for (const auto& [k, v] : *d.request_headers) req.headers.Set(k, v);
  }
  // The request is old but the config is the present one: a dry run tells how the request would be
  // routed now.
  req.config = cfg_.Snapshot();
  // Needs protocol and body from above, and must run before the conversation id is worked out,
  // which uses the parsed document.
  attachParse(req);
  // The logged id is preferred. Without one it is derived again from the headers and the body,
  // from the raw text if that did not parse.
  if (!d.record.conversation_id.empty()) {
    req.conversation_id = d.record.conversation_id;
  } else if (req.doc) {
    req.conversation_id = pipeline::ConversationIDFor(req.protocol, req.headers, req.doc->Root());
  } else {
    req.conversation_id = pipeline::ConversationIDFor(req.protocol, req.headers, req.body);
  }
  req.key_id = d.record.key_id;
  if (d.record.client) req.client_kind = d.record.client->kind;
  // The record is moved last because the lines above still read its fields.
  return std::make_pair(std::move(req), std::move(d.record));
}

namespace {
// A request that does not load, under the code of its answer's status (see failureStatus).
tl::unexpected<Error> loadFailure(const Error& e) {
  if (e.Is(Code::kNotFound)) return Fail(Code::kNotFound, "no such request");
  // Recognised by its text, since loadRequest's code is too general to tell this case apart. Under
  // kPermission it is answered with 422.
  if (e.message == kNotLogged) return Fail(Code::kPermission, std::string(kNotLogged));
  // All other failures become kIO and so a 500: a log that cannot be read is not the client's
  // mistake, whatever code it came with.
  return Fail(Code::kIO, e.message);
}

// A failure of the rule test's input, answered 400 whatever its own code.
tl::unexpected<Error> invalid(const Error& e) { return Fail(Code::kInvalid, e.message); }

// The status of a failed dry run or rule test.
int failureStatus(const Error& e) {
  switch (e.code) {
    case Code::kInvalid:
      return 400;
    case Code::kNotFound:
      return 404;
    case Code::kPermission:
      return 422;
    default:
      return 500;
  }
}
}  // namespace

// Replays a logged request through the current rules and describes the outcome as JSON. With
// ignore_pin set, the evaluation leaves an existing sticky assignment aside, which the answer
// repeats as ignore_sticky.
Result<std::string> Router::DryRun(const ContextPtr& ctx, const std::string& id, bool ignore_pin) {
  auto loaded = loadRequest(id);
  if (!loaded) return loadFailure(loaded.error());
  // These names refer into `loaded`, which therefore has to stay in place until the answer is
  // written.
  const auto& [req, rec] = *loaded;
  Evaluation e = Evaluate(ctx, req, {.ignore_pin = ignore_pin, .dry_run = true});
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("request_id");
  w.String(id);
  WriteEvaluationMembers(w, e);
  w.Key("effective_route");
  // When the evaluation yields no decision, the request would go to the active route of the same
  // config snapshot it was evaluated with.
  w.String(e.ok ? e.decision.route : req.config->active_route);
  w.Key("ignore_sticky");
  w.Bool(ignore_pin);
  w.Key("logged");
  // The route recorded when the request was logged, placed beside the new result so that the two
  // can be compared.
  w.BeginObject();
  w.Key("route");
  w.String(rec.route);
  if (!rec.route_reason.empty()) {
    w.Key("route_reason");
    w.String(rec.route_reason);
  }
  w.EndObject();
  w.EndObject();
  return out;
}

void Router::dryRun(http::ResponseWriter& w, http::Request& r) {
  std::string id;
  bool ignore = false;
  auto decoded = [&]() -> Result<void> {
    ZUVO_ASSIGN_OR_RETURN(json::Document body, readBody(r));
    ObjectDecoder d(body.Root(), {.disallow_unknown = true});
    d.Field("request_id", &id).Field("ignore_sticky", &ignore);
    return d.Finish();
  }();
  // Bad JSON, an unknown member and a missing id all get this one message.
  if (!decoded || id.empty()) return internal::WriteError(w, 400, "request_id is required");
  auto res = DryRun(r.ctx, id, ignore);
  if (!res) return internal::WriteError(w, failureStatus(res.error()), res.error().message);
  http::WriteJSON(w, 200, *res);
}

// ---- Routes ----

std::string Router::routesJSON() const {
  config::Config cfg = cfg_.Get();
  Settings s = current();
  const resilience::Settings recovery = resilience::FromConfig(cfg);
  std::string out;
  json::Writer w(&out);
  w.BeginArray();
  for (const std::string& name : cfg.RouteNames()) {
    // Safe to dereference because the name comes from the same copy of the config. A second Get()
    // here could lack a route deleted in the meantime.
    const config::Route& rt = *cfg.FindRoute(name);
    w.BeginObject();
    w.Key("name");
    w.String(name);
    w.Key("kind");
    w.String(rt.kind);
    w.Key("base_url");
    w.String(rt.base_url);
    w.Key("auth");
    w.String(rt.auth);
    if (!rt.model.empty()) {
      w.Key("model");
      w.String(rt.model);
    }
    if (!rt.api_key_env.empty()) {
      w.Key("api_key_env");
      w.String(rt.api_key_env);
    }
    w.Key("has_key");
    // The key itself is not part of the listing, just whether resolving it gives anything.
    w.Bool(!rt.ResolvedKey().empty());
    // Extra headers often carry tokens: their values are shown masked, never in the clear.
    w.Key("headers");
    w.BeginObject();
    for (const auto& [k, v] : rt.headers) {
      w.Key(k);
      // mergeHeaders compares values sent back with this same mask, so both places have to use the
      // same masking.
      w.String(relay::Mask(v));
    }
    w.EndObject();
    w.Key("provider");
    w.String(rt.ProviderName());
    w.Key("protocols");
    w.BeginArray();
    for (std::string_view p : rt.Protocols()) w.String(p);
    w.EndArray();
    // Descriptions are kept in the router section, not in the route's config entry, and are joined
    // to the route by name.
    if (auto it = s.routes.find(name); it != s.routes.end() && !it->second.description.empty()) {
      w.Key("description");
      w.String(it->second.description);
    }
    w.Key("active");
    w.Bool(cfg.active_route == name);
    w.Key("openai_default");
    w.Bool(cfg.default_openai_route == name);
    w.Key("used_by");
    w.BeginArray();
    // Built by the function that deleteRoute asks, so a route with anything listed here is one
    // whose deletion is refused with 409.
    for (const auto& u : usersOf(s, recovery, name)) w.String(u);
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  return out;
}

void Router::getRoutes(http::ResponseWriter& w, http::Request& /*r*/) {
  http::WriteJSON(w, 200, routesJSON());
}

// Creates the route or replaces it. The route goes into the config first and its description into
// the router section after that, as two separate writes.
void Router::putRoute(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.PathValue("name");
  if (!ValidRouteName(name)) {
    return internal::WriteError(w, 400, "route name: letters, digits, '.', '_' or '-' (max 64)");
  }
  RouteInput in;
  auto decoded = [&]() -> Result<void> {
    ZUVO_ASSIGN_OR_RETURN(json::Document body, readBody(r));
    ObjectDecoder d(body.Root(), {.disallow_unknown = true});
    d.Field("kind", &in.kind)
        .Field("base_url", &in.base_url)
        .Field("auth", &in.auth)
        .Field("model", &in.model)
        .Field("api_key", &in.api_key)
        .Field("api_key_env", &in.api_key_env)
        .Field("clear_key", &in.clear_key)
        .Field("description", &in.description)
        .Field("headers",
               [&in](Value v) -> Result<void> {
                 if (!v.IsObject()) {
                   return Failf(Code::kInvalid,
                                "json: cannot unmarshal {} into Go struct field "
                                "routeInput.headers of type map[string]string",
                                json::KindName(v.kind()));
                 }
                 for (auto [k, x] : v.Members()) {
                   std::string s;
                   // A null value is kept as an empty one, which mergeHeaders reads as "use the
                   // stored value" if that header exists.
                   if (!x.IsNull()) ZUVO_TRY(ObjectDecoder::DecodeInto(x, &s));
                   in.headers[std::string(k)] = std::move(s);
                 }
                 return {};
               })
        .Field("provider", &in.provider);
    return d.Finish();
  }();
  if (!decoded) return internal::WriteError(w, 400, decoded.error().message);
  config::Config cfg = cfg_.Get();
  // Points into the local copy of the config, so that copy has to live until the merge below is
  // done.
  const config::Route* stored = cfg.FindRoute(name);
  auto merged = mergeRoute(stored != nullptr, in, stored ? *stored : config::Route{});
  if (!merged) return internal::WriteError(w, 400, merged.error().message);
  if (auto res = cfg_.UpsertRoute(name, std::move(*merged)); !res) {
    return internal::WriteError(w, 400, res.error().message);
  }
  std::string description(text::TrimSpace(in.description));
  // The route is already stored at this point, so a failure here is answered with 500 and not as
  // bad input.
  auto res = update([&](Settings& s, const config::Config&) -> Result<void> {
    // A description left out or blank removes the stored one, and the whole entry goes with it so
    // that no empty entries pile up.
    if (description.empty()) {
      s.routes.erase(name);
    } else {
      s.routes[name].description = description;
    }
    return {};
  });
  if (!res) return internal::WriteError(w, 500, res.error().message);
  getRoutes(w, r);
}

// Refuses while anything still names the route, then deletes it and clears what other places keep
// under its name: the description, the recovery override and the sticky assignments.
void Router::deleteRoute(http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.PathValue("name");
  const config::Config cfg = cfg_.Get();
  if (!cfg.FindRoute(name)) return internal::WriteError(w, 404, "no such route");
  std::vector<std::string> users = usersOf(current(), resilience::FromConfig(cfg), name);
  if (!users.empty()) {
    std::string list;
    // Gives the client the full list at once, for example "alias fast, recovery of route main".
    for (const auto& u : users) list += (list.empty() ? "" : ", ") + u;
    return internal::WriteError(w, 409, fmt::format("route {} is used by: {}", q(name), list));
  }
  // Comes before the clean-up below, so a refused deletion leaves the description, the override
  // and the assignments as they were.
  if (auto res = cfg_.DeleteRoute(name); !res) {
    return internal::WriteError(w, 400, res.error().message);
  }
  (void)update([&name](Settings& s, const config::Config&) -> Result<void> {
    s.routes.erase(name);
    return {};
  });
  // The route's own recovery override goes with it: left behind, it would fail every later
  // save of the recovery settings.
  if (auto section = resilience::WithoutRouteOverride(cfg_.Get(), name)) {
    (void)cfg_.SetSection(resilience::kSectionName, *section);
  }
  sticky_.DropRoute(name);
  getRoutes(w, r);
}

void Router::putOpenAIDefault(http::ResponseWriter& w, http::Request& r) {
  std::string name;
  auto decoded = [&]() -> Result<void> {
    ZUVO_ASSIGN_OR_RETURN(json::Document body, readBody(r));
    ObjectDecoder d(body.Root(), {.disallow_unknown = true});
    d.Field("name", &name);
    return d.Finish();
  }();
  if (!decoded) return internal::WriteError(w, 400, decoded.error().message);
  // A name left out arrives here as an empty text. Whether a name is acceptable is for the config
  // to decide, and its refusal becomes a 400.
  if (auto res = cfg_.SetDefaultOpenAIRoute(text::TrimSpace(name)); !res) {
    return internal::WriteError(w, 400, res.error().message);
  }
  getRoutes(w, r);
}

// ---- Templates and the rule test ----

void Router::getTemplates(http::ResponseWriter& w, http::Request& /*r*/) {
  http::WriteJSON(w, 200, RuleTemplatesJSON());
}

// Tries out a decision rule that need not be saved, on a logged request or on a piece of text, and
// reports the facts, each condition and the decision as JSON. The rule is placed in a local copy
// of the settings, so the stored ones do not change.
Result<std::string> Router::TestRule(const ContextPtr& ctx, json::Value input) {
  Rule rule;
  std::string request_id, text_in, protocol;
  ObjectDecoder d(input, {.disallow_unknown = true});
  d.Field("rule",
          [&rule](Value v) -> Result<void> {
            ZUVO_ASSIGN_OR_RETURN(rule, DecodeRule(v, true));
            return {};
          })
      .Field("request_id", &request_id)
      .Field("text", &text_in)
      .Field("protocol", &protocol);
  if (auto r = d.Finish(); !r) return invalid(r.error());

  if (text::TrimSpace(rule.name).empty()) rule.name = "test";
  if (rule.kind != "decision") {
    return Failf(Code::kInvalid, "only decision rules can be tested (kind {})", q("decision"));
  }
  // A draft marked as disabled is tested like any other.
  rule.enabled = true;
  // Holding the snapshot keeps `cfg` valid to the end, and a text request is given the same one,
  // so checking and deciding work from one config.
  const std::shared_ptr<const config::Config> snap = cfg_.Snapshot();
  const config::Config& cfg = *snap;
  Settings s = current();
  // The rule stands alone, so a fault in another stored rule cannot fail the test. The stored
  // aliases stay, because its branches may name them.
  s.rules = {rule};
  if (auto v = s.Validate(cfg); !v) return invalid(v.error());

  std::vector<std::string> notes;
  pipeline::Request req;
  std::string input_kind;
  if (!request_id.empty()) {
    if (!text_in.empty()) return Fail(Code::kInvalid, "give request_id or text, not both");
    auto loaded = loadRequest(request_id);
    if (!loaded) return loadFailure(loaded.error());
    req = std::move(loaded->first);
    input_kind = "request";
  } else {
    if (text::TrimSpace(text_in).empty()) {
      return Fail(Code::kInvalid, "request_id or text is required");
    }
    if (text_in.size() > kMaxTestTextBytes) {
      return Failf(Code::kInvalid, "text is limited to {} bytes", kMaxTestTextBytes);
    }
    // Without a protocol the text takes the one of the rule's first usable target, since a rule
    // whose targets speak another protocol would be skipped in routing.
    std::string p = protocol.empty() ? targetProtocol(s, cfg, rule) : protocol;
    auto made = textRequest(text_in, p);
    if (!made) return invalid(made.error());
    req = std::move(*made);
    req.config = snap;
    input_kind = "text";
    notes.push_back("ad-hoc text: a one-message request with no tools, system prompt or history");
  }
  Facts f = ExtractFacts(req);
  std::vector<Check> checks;
  std::unique_ptr<re2::RE2> re;
  // The pattern stays null when the rule has no condition on the model, and MatchRule is called
  // with that null.
  if (!rule.when.model.empty()) {
    if (auto c = CompilePattern(rule.when.model); c) re = std::move(*c);
  }
  bool ok = MatchRule(re.get(), f, rule.when, &checks);
  // Failed conditions become a note instead of ending the test, so the author of a rule can still
  // see what the decision would be.
  if (!ok) {
    notes.push_back(
        "the rule's conditions do not hold for this request, so routing would not ask; asked "
        "anyway");
  }
  // Noted for logged requests alone; a text request is made up here and was not background
  // traffic.
  if (f.background && input_kind == "request") {
    notes.push_back("this is a background request: routing never asks decision rules for those");
  }
  if (!internal::DecisionSpeaks(s, cfg, rule, f.protocol)) {
    notes.push_back(fmt::format("none of the rule's targets speaks {}: routing would skip the rule",
                                f.protocol));
  }
  // Runs whatever the notes above say, so the answer can show a decision that normal routing would
  // not have asked for.
  DecisionTrace t = Decide(ctx, req, f, /*dry_run=*/true, cfg, s, rule);

  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("rule");
  w.String(rule.name);
  w.Key("input");
  w.String(input_kind);
  if (!request_id.empty()) {
    w.Key("request_id");
    w.String(request_id);
  }
  w.Key("protocol");
  w.String(f.protocol);
  w.Key("facts");
  WriteFacts(w, f);
  w.Key("conditions");
  w.BeginArray();
  for (const Check& c : checks) WriteCheck(w, c);
  w.EndArray();
  w.Key("conditions_ok");
  w.Bool(ok);
  w.Key("decision");
  WriteDecisionTrace(w, t);
  // Route and model are left out when the decision settled on none, so a client has to expect them
  // to be absent.
  if (!t.route.empty()) {
    w.Key("route");
    w.String(t.route);
  }
  if (!t.upstream_model.empty()) {
    w.Key("model");
    w.String(t.upstream_model);
  }
  w.Key("reason");
  w.String(fmt::format("decision rule '{}': {}", rule.name, t.summary));
  if (!notes.empty()) {
    w.Key("notes");
    w.BeginArray();
    for (const auto& n : notes) w.String(n);
    w.EndArray();
  }
  w.EndObject();
  return out;
}

void Router::testRule(http::ResponseWriter& w, http::Request& r) {
  auto body = readBody(r);
  if (!body) return internal::WriteError(w, 400, body.error().message);
  // `body` has to stay alive during this call, as the rule is read straight from its root. A
  // request without a context gets the background one.
  auto res = TestRule(r.ctx ? r.ctx : Context::Background(), body->Root());
  if (!res) return internal::WriteError(w, failureStatus(res.error()), res.error().message);
  http::WriteJSON(w, 200, *res);
}

}  // namespace zuvo::router
