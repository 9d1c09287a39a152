/*
 * Serves the dashboard's JSON API: the request log, live events, traffic totals, the configuration
 * and changes to it. Register binds the paths to handlers that share the options checked once in
 * New. Readers take a copy or snapshot from the store or configuration and build the whole answer
 * before sending it. Changes decode the body, check it, store it and then answer with the new
 * state, so a refused change leaves the configuration as it was. Keys, tokens and extra headers
 * are left out of the configuration views, which say just whether a secret is present.
 */
#include "api/api.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/url_parse.h"
#include "base/json/json.h"
#include "base/time.h"
#include "pricing/pricing.h"
#include "selector/selector.h"

namespace zuvo::api {
namespace {

using Fill = std::function<void(json::Writer&)>;

// Every answer: one compact JSON value and a line feed. The value is built before anything is
// sent, so a value the writer refuses still gets a well-formed 500.
void writeJSON(http::ResponseWriter& w, int status, const Fill& fill) {
  std::string out;
  json::Writer jw(&out);
  fill(jw);
  // The half-built text is dropped and the caller's status replaced, so a 200 cannot go out with a
  // broken body.
  if (auto st = jw.status(); !st) {
    status = 500;
    out.clear();
    json::Writer ew(&out);
    ew.BeginObject();
    ew.Key("error");
    ew.String(st.error().message);
    ew.EndObject();
  }
  out.push_back('\n');
  // Set before WriteHeader, which sends the headers along with the status.
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(out);
}

void writeError(http::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("error");
    jw.String(message);
    jw.EndObject();
  });
}

// The selector as the dashboard sees it: never the token itself.
void writeSelectorView(json::Writer& w, const config::Selector& s) {
  w.BeginObject();
  w.Key("backend");
  w.String(s.backend);
  w.Key("base_url");
  w.String(s.base_url);
  if (!s.token_env.empty()) {
    w.Key("token_env");
    w.String(s.token_env);
  }
  w.Key("model");
  w.String(s.model);
  w.Key("has_token");
  // Asks for the resolved token, so the flag tells whether one can be used and not merely whether
  // a variable is named.
  w.Bool(!s.ResolvedToken().empty());
  w.EndObject();
}

// A route without its key and extra headers.
void writeRouteView(json::Writer& w, std::string_view name, const config::Route& r) {
  w.BeginObject();
  w.Key("name");
  w.String(name);
  w.Key("kind");
  w.String(r.kind);
  w.Key("base_url");
  w.String(r.base_url);
  w.Key("auth");
  w.String(r.auth);
  if (!r.model.empty()) {
    w.Key("model");
    w.String(r.model);
  }
  if (!r.api_key_env.empty()) {
    w.Key("api_key_env");
    w.String(r.api_key_env);
  }
  w.Key("has_key");
  w.Bool(!r.ResolvedKey().empty());
  w.Key("provider");
  w.String(r.ProviderName());
  w.Key("protocols");
  w.BeginArray();
  for (std::string_view p : r.Protocols()) w.String(p);
  w.EndArray();
  w.EndObject();
}

// One group of traffic statistics.
struct Totals {
  // The token counts below come from two sources: est_tokens is added for every record, the others
  // just for records that carry usage.
  int64_t requests = 0;
  int64_t errors = 0;
  int64_t est_tokens = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  double est_cost_usd = 0;

  void Add(const store::Record& r) {
    ++requests;
    // One record adds at most one error: status 500 with an error text counts once, and status 200
    // with an error text still counts.
    if (r.status >= 400 || !r.error.empty()) ++errors;
    est_tokens += r.est_tokens;
    if (r.usage) {
      input_tokens += r.usage->input_tokens;
      output_tokens += r.usage->output_tokens;
      cache_read_input_tokens += r.usage->cache_read_input_tokens;
      cache_creation_input_tokens += r.usage->cache_creation_input_tokens;
    }
    // Rounded after every addition, so 0.1 + 0.2 sums to exactly 0.3.
    est_cost_usd = pricing::Round6(est_cost_usd + r.est_cost_usd);
  }
};

void writeTotals(json::Writer& w, const Totals& t) {
  w.BeginObject();
  w.Key("requests");
  w.Int(t.requests);
  w.Key("errors");
  w.Int(t.errors);
  w.Key("est_tokens");
  w.Int(t.est_tokens);
  w.Key("input_tokens");
  w.Int(t.input_tokens);
  w.Key("output_tokens");
  w.Int(t.output_tokens);
  w.Key("cache_read_input_tokens");
  w.Int(t.cache_read_input_tokens);
  w.Key("cache_creation_input_tokens");
  w.Int(t.cache_creation_input_tokens);
  w.Key("est_cost_usd");
  w.Double(t.est_cost_usd);
  w.EndObject();
}

// std::map orders its keys by byte value, as the answers want.
void writeTotalsMap(json::Writer& w, const std::map<std::string, Totals>& m) {
  w.BeginObject();
  for (const auto& [name, t] : m) {
    w.Key(name);
    writeTotals(w, t);
  }
  w.EndObject();
}

// Reads a PUT body and decodes its first JSON value into the fields `bind` declares; unknown
// members are ignored and absent ones keep their (empty) values. The error is the decoder's.
Result<void> decodeBody(http::Request& r, const std::function<void(json::ObjectDecoder&)>& bind) {
  // A body that cannot be read within the limit returns here, before `bind` has touched a field.
  ZUVO_ASSIGN_OR_RETURN(std::string body, r.ReadBody(kMaxBodyBytes));
  ZUVO_ASSIGN_OR_RETURN(json::Document doc, json::ParseFirst(std::move(body)));
  json::ObjectDecoder d(doc.Root());
  // `bind` hands the decoder pointers to the handler's own variables, which must stay alive until
  // Finish has run.
  bind(d);
  return d.Finish();
}

// Writes one server-sent chunk and pushes it to the client; false once the client is gone.
bool sendEvent(http::ResponseWriter& w, std::string_view chunk) {
  // Flush is skipped after a failed write; without it a small event could wait in a buffer.
  return w.Write(chunk) && w.Flush();
}

}  // namespace

// The configuration and the request log are required. The key store is optional, and the handlers
// test it for null before use.
Result<std::unique_ptr<API>> API::New(Options options) {
  if (options.config == nullptr) return Fail(Code::kInvalid, "api: no configuration store");
  if (options.store == nullptr) return Fail(Code::kInvalid, "api: no request log");
  // Events moves its next ping forward by this interval in a loop, which would not end with zero
  // or a negative value.
  if (options.ping_interval <= std::chrono::milliseconds::zero()) {
    options.ping_interval = kPingInterval;
  }
  return std::unique_ptr<API>(new API(std::move(options)));
}

// The handlers keep `this`, so the API must outlive the serving of requests through `mux`.
void API::Register(http::Mux& mux) {
  // Wraps a member function as a plain handler, so the table below can name the methods directly.
  auto bind = [this](void (API::*h)(http::ResponseWriter&, http::Request&)) {
    return [this, h](http::ResponseWriter& w, http::Request& r) { (this->*h)(w, r); };
  };
  mux.Handle("GET /api/requests", bind(&API::Requests));
  mux.Handle("GET /api/requests/{id}", bind(&API::RequestDetail));
  mux.Handle("GET /api/events", bind(&API::Events));
  mux.Handle("GET /api/stats", bind(&API::Stats));
  mux.Handle("GET /api/config", bind(&API::ConfigView));
  mux.Handle("PUT /api/route", bind(&API::SetRoute));
  mux.Handle("PUT /api/require-keys", bind(&API::SetRequireKeys));
  mux.Handle("PUT /api/selector", bind(&API::SetSelector));
  mux.Handle("GET /api/selector/presets", bind(&API::SelectorPresets));
  mux.Handle("POST /api/selector/test", bind(&API::SelectorTest));
  // Without an insights handler the path is not registered here at all.
  if (opt_.insights) mux.Handle("GET /api/insights", opt_.insights);
}

void API::Requests(http::ResponseWriter& w, http::Request&) {
  const std::vector<store::Record> recent = opt_.store->Recent();
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.BeginArray();
    for (const store::Record& rec : recent) store::Write(jw, rec);
    jw.EndArray();
  });
}

// Get reports a purged request through `purged` beside its error, which gives four outcomes:
// found, purged, unknown, or failed to read.
void API::RequestDetail(http::ResponseWriter& w, http::Request& r) {
  std::optional<store::PurgedError> purged;
  auto detail = opt_.store->Get(r.PathValue("id"), &purged);
  if (detail) {
    writeJSON(w, 200, [&](json::Writer& jw) { store::Write(jw, *detail); });
    return;
  }
  // Tested before the general not-found case, so that a deleted request gets its time and reason
  // and not the plain message.
  if (purged) {
    writeJSON(w, 404, [&](json::Writer& jw) {
      jw.BeginObject();
      jw.Key("error");
      jw.String(purged->Message());
      jw.Key("purged");
      jw.Bool(true);
      jw.Key("purged_at");
      jw.String(FormatRFC3339Nano(purged->tombstone.at));
      jw.Key("reason");
      jw.String(purged->tombstone.reason);
      jw.EndObject();
    });
    return;
  }
  if (detail.error().Is(Code::kNotFound)) {
    writeError(w, 404, kNoSuchRequest);
    return;
  }
  // What remains is a failure of the log itself and not a wrong id, hence 500.
  writeError(w, 500, detail.error().message);
}

// Holds the connection open and sends records as server-sent events until the client leaves or a
// write fails. A single loop does the pings, the waiting and the check for a client that is gone.
void API::Events(http::ResponseWriter& w, http::Request& r) {
  // The real clock: pings and the waits between them run in real time.
  const Clock& clock = SystemClock();
  const ContextPtr ctx = r.ctx ? r.ctx : Context::Background();
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);

  // Ends the subscription on every way out; the log never waits on a slow reader (its queue
  // drops what does not fit).
  const std::unique_ptr<store::Subscription> sub = opt_.store->Subscribe();
  const auto interval = opt_.ping_interval;
  auto next_ping = clock.Monotonic() + interval;
  // The subscription already exists when this goes out, so records logged afterwards find a queue
  // to enter. Lines starting with ':' are comments in an event stream and raise no event in the
  // browser.
  if (!sendEvent(w, ": connected\n\n")) return;

  while (!ctx->Done()) {
    const auto now = clock.Monotonic();
    // With an interval of 10 s and a loop delayed until second 25, one ping goes out and the next
    // is due at 30, not at 35.
    if (now >= next_ping) {
      if (!sendEvent(w, ": ping\n\n")) return;
      // Pings keep their cadence from the start; ticks missed while busy are skipped.
      while (next_ping <= now) next_ping += interval;
      continue;
    }
    // Wakes at least every kGoneCheckInterval to notice a client that went away.
    auto wait = std::min<Clock::MonotonicTime::duration>(next_ping - now, kGoneCheckInterval);
    // Rounded up: a remaining 0.4 ms cut to 0 would make the loop spin without waiting until the
    // ping is due.
    auto rec = sub->Next(std::chrono::ceil<std::chrono::milliseconds>(wait));
    // A wait that ends without a record leads back to the top, where the context and the ping are
    // looked at again.
    if (!rec) continue;
    auto data = store::Marshal(*rec, /*escape_html=*/true);
    if (!data) continue;  // a record the writer refuses is skipped, never sent half
    std::string chunk = "event: request\ndata: ";
    chunk += *data;
    // The blank line ends the event; until it arrives the browser holds the data back.
    chunk += "\n\n";
    if (!sendEvent(w, chunk)) return;
  }
}

// Computed afresh from the recent records on each call, so the totals cover what the log still
// returns as recent and not the whole past.
void API::Stats(http::ResponseWriter& w, http::Request&) {
  Totals total;
  std::map<std::string, Totals> by_route;
  std::map<std::string, Totals> by_key;
  for (const store::Record& rec : opt_.store->Recent()) {
    total.Add(rec);
    by_route[rec.route].Add(rec);
    // Records without a key name count in the total and under their route but not here, so the
    // figures by key can add up to less than the total.
    if (!rec.key_name.empty()) by_key[rec.key_name].Add(rec);
  }
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("by_key");
    writeTotalsMap(jw, by_key);
    jw.Key("by_route");
    writeTotalsMap(jw, by_route);
    jw.Key("total");
    writeTotals(jw, total);
    jw.EndObject();
  });
}

void API::ConfigView(http::ResponseWriter& w, http::Request&) {
  // One snapshot serves the whole answer, so active_route and the list of routes belong to the
  // same state even if a change lands meanwhile.
  const std::shared_ptr<const config::Config> cfg = opt_.config->Snapshot();
  const size_t active_keys = opt_.keys ? opt_.keys->Active() : 0;
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("active_keys");
    jw.Uint(active_keys);
    jw.Key("active_route");
    jw.String(cfg->active_route);
    jw.Key("allowed_hosts");
    // An empty list is written as null and not as [], so a reader has to accept both null and an
    // array.
    if (cfg->allowed_hosts.empty()) {
      jw.Null();
    } else {
      jw.BeginArray();
      for (const std::string& h : cfg->allowed_hosts) jw.String(h);
      jw.EndArray();
    }
    jw.Key("config_path");
    jw.String(opt_.config->path());
    jw.Key("default_openai_route");
    jw.String(cfg->default_openai_route);
    jw.Key("exposed");
    jw.Bool(opt_.exposed);
    jw.Key("listen");
    jw.String(opt_.listen);
    jw.Key("log_bodies");
    jw.Bool(cfg->log_bodies);
    jw.Key("require_keys");
    // Shows the rule in force: on an exposed gateway this is true even when the stored setting is
    // false.
    jw.Bool(cfg->require_keys || opt_.exposed);
    jw.Key("routes");
    jw.BeginArray();
    for (const auto& [name, route] : cfg->routes) writeRouteView(jw, name, route);
    jw.EndArray();
    jw.Key("selector");
    writeSelectorView(jw, cfg->selector);
    jw.Key("version");
    jw.String(opt_.version);
    jw.EndObject();
  });
}

// A body without "name" leaves it empty and goes on to SetActiveRoute, which decides; its refusal
// is answered as the caller's mistake, 400.
void API::SetRoute(http::ResponseWriter& w, http::Request& r) {
  std::string name;
  if (auto d = decodeBody(r, [&](json::ObjectDecoder& o) { o.Field("name", &name); }); !d) {
    writeError(w, 400, d.error().message);
    return;
  }
  if (auto st = opt_.config->SetActiveRoute(name); !st) {
    writeError(w, 400, st.error().message);
    return;
  }
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("active_route");
    jw.String(name);
    jw.EndObject();
  });
}

// A body without "on" counts as false and so turns the requirement off.
void API::SetRequireKeys(http::ResponseWriter& w, http::Request& r) {
  bool on = false;
  if (auto d = decodeBody(r, [&](json::ObjectDecoder& o) { o.Field("on", &on); }); !d) {
    writeError(w, 400, d.error().message);
    return;
  }
  // Turning the rule on with no active key would shut out all callers, so it is refused before
  // anything is stored. Without a key store there is nothing to count and the check is skipped.
  if (on && opt_.keys != nullptr && opt_.keys->Active() == 0) {
    writeError(w, 409, kKeyFirstMessage);
    return;
  }
  if (auto st = opt_.config->SetRequireKeys(on); !st) {
    writeError(w, 500, st.error().message);
    return;
  }
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("require_keys");
    // Sending false to an exposed gateway stores false yet answers true, the same value ConfigView
    // shows.
    jw.Bool(on || opt_.exposed);  // exposure always requires keys
    jw.EndObject();
  });
}

// Replaces the whole selector: except for the token, a member that is not sent ends up empty and
// does not keep its old value.
void API::SetSelector(http::ResponseWriter& w, http::Request& r) {
  config::Selector next;
  bool clear_token = false;
  auto d = decodeBody(r, [&](json::ObjectDecoder& o) {
    o.Field("backend", &next.backend)
        .Field("base_url", &next.base_url)
        .Field("token", &next.token)
        .Field("token_env", &next.token_env)
        .Field("model", &next.model)
        .Field("clear_token", &clear_token);
  });
  if (!d) {
    writeError(w, 400, d.error().message);
    return;
  }
  // Refused here, not dialled later: "http://127.0.0.1:" would reach port 80.
  if (!next.base_url.empty() && !url::IsHTTPBaseURL(next.base_url)) {
    writeError(w, 400, "base_url must be an http(s) URL");
    return;
  }
  // The dashboard never sees the stored token, so it sends none when only the model or the
  // variable changes; the token is kept only while it still goes to the same endpoint.
  const config::Selector current = opt_.config->Snapshot()->selector;
  // Backend and base URL must both be sent again to keep the token: a body of just {"model":"m"}
  // has an empty backend, which differs from a configured one, so the token is dropped. A new
  // token in the body wins over the stored one, and clear_token with no token empties it.
  if (next.token.empty() && !clear_token && next.backend == current.backend &&
      next.base_url == current.base_url) {
    next.token = current.token;
  }
  if (auto st = opt_.config->SetSelector(next); !st) {
    writeError(w, 500, st.error().message);
    return;
  }
  // Answers from the value just stored, through the same view as ConfigView, so the token appears
  // as has_token alone.
  writeJSON(w, 200, [&](json::Writer& jw) { writeSelectorView(jw, next); });
}

void API::SelectorPresets(http::ResponseWriter& w, http::Request&) {
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.BeginArray();
    for (std::string_view name : config::SelectorPresetNames()) {
      // Presets have the same shape as the current selector, so one reader can handle both.
      writeSelectorView(jw, config::SelectorPreset(name));
    }
    jw.EndArray();
  });
}

// Tries the selector as stored and ignores the request body, so changes have to be saved before
// they can be tested.
void API::SelectorTest(http::ResponseWriter& w, http::Request& r) {
  const ContextPtr parent = r.ctx ? r.ctx : Context::Background();
  // Derived from the request's context, so the probe ends at the time limit or when the request is
  // cancelled, whichever comes first.
  auto [ctx, cancel] = Context::WithTimeout(parent, kSelectorTestTimeout);
  selector::ClientOptions options;
  options.clock = opt_.clock;
  const auto client = selector::Client::New(opt_.config->Snapshot()->selector, options);
  auto probe = client->Probe(ctx);
  // The probe has returned by now; this releases the timeout without waiting for it to run out.
  cancel();
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    // A failed probe is a result and not a failure of this call, so the status stays 200 and the
    // caller has to read "ok".
    if (!probe) {
      jw.Key("error");
      jw.String(probe.error().message);
      jw.Key("ok");
      jw.Bool(false);
    } else {
      jw.Key("ok");
      jw.Bool(true);
      jw.Key("result");
      selector::WriteResult(jw, *probe);
    }
    jw.EndObject();
  });
}

}  // namespace zuvo::api
