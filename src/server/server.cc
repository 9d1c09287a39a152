/*
 * Builds every component of the gateway, connects them and words the start-up texts.
 * NewHousekeeping makes the pruner, router and recall server and hands them to the janitor through
 * small adapters that convert their types. New gives that same pruner and router to the proxy as
 * hooks, checks the guard before it registers a route, then collects all routes on one mux and
 * wraps it in the guard. Much of the wiring is raw pointers and references to objects on the heap,
 * so a component has to exist before it is handed on and must not be replaced afterwards.
 */
#include "server/server.h"

#include <fmt/format.h>

#include <utility>

#include "api/insights.h"
#include "base/log.h"
#include "base/text.h"
#include "keys/admin.h"
#include "setup/setup.h"
#include "web/web.h"

namespace zuvo::server {
namespace {

// AccessText joins these fragments. The two that begin with "; " only make sense after
// kExposedText, while the loopback texts stand alone. The tests repeat the wording, so a change
// here needs one there.
constexpr std::string_view kExposedText = "EXPOSED: gateway key required on every proxy path";
constexpr std::string_view kNoKeyText =
    "; there is no key yet, so every call is refused (create one: zuvo-gateway keys create "
    "<name>)";
constexpr std::string_view kLocalDashboardText = "; dashboard served to this machine only";
constexpr std::string_view kLoopbackKeysRequired = "loopback only; gateway keys required";
constexpr std::string_view kLoopbackKeysOptional = "loopback only; gateway keys optional";

// The pruner and the recall server speak the janitor's interface in their own types (records of
// id, last activity and pins; recall pins none).
template <typename Component>
class ComponentSource : public store::ConversationSource {
 public:
  // Holds a plain reference and owns nothing, so the component must outlive its source.
  explicit ComponentSource(Component& c) : c_(c) {}
  Expired ExpireConversations(const std::vector<std::string>& ids, const Time& cutoff) override {
    // The component answers with a count and an error in a type of its own; taking it apart and
    // rebuilding it is what turns it into an Expired.
    auto [n, err] = c_.ExpireConversations(ids, cutoff);
    return {n, std::move(err)};
  }
  std::vector<store::Conversation> StorageConversations() override {
    std::vector<store::Conversation> out;
    // Ids and pins are moved out of the returned list. That relies on StorageConversations handing
    // back a list of its own on each call, since a reference to live state would be emptied here.
    for (auto& c : c_.StorageConversations()) {
      out.push_back(store::Conversation{std::move(c.id), c.last_active, std::move(c.pins)});
    }
    return out;
  }
  std::string StorageName() const override { return c_.StorageName(); }

 private:
  Component& c_;
};

// The router's sticky pins as a source: conversations without pins of requests.
class RouterAsSource : public store::ConversationSource {
 public:
  explicit RouterAsSource(router::Router& r) : r_(r) {}
  Expired ExpireConversations(const std::vector<std::string>& ids, const Time& cutoff) override {
    // The router gives a bare count, so the janitor never sees an error from this source.
    return {static_cast<int64_t>(r_.ExpireConversations(ids, cutoff)), std::nullopt};
  }
  std::vector<store::Conversation> StorageConversations() override {
    std::vector<store::Conversation> out;
    for (auto& [id, t] : r_.StorageConversations()) out.push_back({std::move(id), t, {}});
    return out;
  }
  std::string StorageName() const override { return r_.StorageName(); }

 private:
  router::Router& r_;
};

}  // namespace

std::unique_ptr<store::ConversationSource> RecallSource(recall::Server& recall) {
  return std::make_unique<ComponentSource<recall::Server>>(recall);
}

std::unique_ptr<store::ConversationSource> RouterSource(router::Router& router) {
  return std::make_unique<RouterAsSource>(router);
}

std::unique_ptr<store::ConversationSource> PruneSource(prune::Pruner& pruner) {
  return std::make_unique<ComponentSource<prune::Pruner>>(pruner);
}

// Keys of the file that nothing reads are named once at start, so a misspelt or misplaced
// setting does not go unnoticed; the file still loads as it is.
void logIgnoredKeys(const config::Store& config) {
  std::vector<std::string> keys = config.ignored_keys();
  if (config::RawSection raw = config.Snapshot()->Section(router::kSection)) {
    // The router names only the key within its section; the prefix turns it into the full path a
    // user can find in the file.
    for (const std::string& k : router::IgnoredKeys(*raw)) {
      keys.push_back(fmt::format("sections.{}.{}", router::kSection, k));
    }
  }
  if (keys.empty()) return;
  std::string list;
  for (const std::string& k : keys) {
    if (!list.empty()) list += ", ";
    // Quoting keeps a key that itself contains a comma or a space apart from the separators.
    list += text::Quote(k);
  }
  log::Printf("config: {}: unknown keys ignored: {}", config.path(), list);
}

std::unique_ptr<Housekeeping> NewHousekeeping(config::Store& config, store::Store& log,
                                              const std::string& dir,
                                              store::ProgressFunc progress) {
  auto h = std::make_unique<Housekeeping>();
  prune::Options prune_options;
  prune_options.dir = dir;
  h->Pruner = prune::Pruner::New(config, log, std::move(prune_options));
  h->Router = router::Router::New(config, &log, router::Options{.dir = dir});
  h->Recall = recall::Server::New(config, log, recall::Options{.dir = dir});
  // Set afterwards because the pruner is built before the recall server exists. The three sources
  // below refer to the objects these pointers hold, so none of the pointers may be reassigned once
  // the janitor is built.
  h->Pruner->SetRecalls(h->Recall);
  h->PruneSource = PruneSource(*h->Pruner);
  h->RouterSource = RouterSource(*h->Router);
  h->RecallSource = RecallSource(*h->Recall);
  // The janitor puts the request log first: log, prune, router, recall.
  h->Janitor = std::make_unique<store::Janitor>(
      config, log,
      std::vector<store::ConversationSource*>{h->PruneSource.get(), h->RouterSource.get(),
                                              h->RecallSource.get()},
      store::JanitorOptions{
          .grace_ns = store::kPurgeGrace, .progress = std::move(progress), .home = dir});
  return h;
}

Result<std::unique_ptr<Gateway>> New(config::Store& config, store::Store& log,
                                     const std::string& listen, const std::string& admin_token,
                                     const std::vector<std::string>& extra_hosts,
                                     const std::string& data_dir, const std::string& version) {
  // One directory for the key store, the housekeeping, the resilience engine and setup, so they
  // all agree on the home when data_dir is empty.
  const std::string dir = data_dir.empty() ? config::Dir() : data_dir;
  auto g = std::make_unique<Gateway>();
  // Runs before the first step that can fail, so the ignored keys are logged even when the build
  // then returns an error.
  logIgnoredKeys(config);
  ZUVO_ASSIGN_OR_RETURN(g->Keys, keys::Store::Open(dir));

  // The pruner, the router and the recall server come first: the proxy's hooks (router,
  // transformers, models, emergency) are they, and the janitor drives them.
  g->State = NewHousekeeping(config, log, dir);
  g->Proxy = proxy::Proxy::New(config, log);
  g->Proxy->SetKeys(g->Keys.get());
  {
    // The present hooks are read, changed and set back, which keeps any field not named here.
    // Router and pruner each fill two hooks with one object, the same one whose conversations the
    // janitor expires.
    pipeline::Hooks hooks = g->Proxy->hooks();
    hooks.router = g->State->Router;
    hooks.models = g->State->Router;
    hooks.transformers = {g->State->Pruner};
    hooks.emergency = g->State->Pruner;
    g->Proxy->SetHooks(std::move(hooks));
  }

  g->Resilience = resilience::Engine::New(&config, &log, dir);
  g->Proxy->SetResilience(g->Resilience.get());

  g->Decisions = decisions::Decisions::New(config, log);
  g->Decisions->SetKeys(g->Keys.get());
  // The lambda captures the address of the Decisions object and not g, a local that is gone once
  // New has returned.
  g->Proxy->SetSelectorObserver(
      [d = g->Decisions.get()](const selector::Call& call) { d->ObserveInternal(call); });

  g->Adapters = adapters::Adapters::New(config);
  g->Adapters->UseEngine(g->Proxy.get());

  g->Guard =
      std::make_unique<guard::Guard>(listen, config, g->Keys.get(), admin_token, extra_hosts);
  // Comes before the mux and the API: a refused token ends the build with no handler made, and the
  // API options below need the guard's answer on exposure.
  ZUVO_TRY(g->Guard->Check());

  g->Mux = std::make_unique<http::Mux>();
  ZUVO_ASSIGN_OR_RETURN(
      g->API, api::API::New(api::Options{.config = &config,
                                         .store = &log,
                                         .keys = g->Keys.get(),
                                         .listen = listen,
                                         .exposed = g->Guard->Exposed(),
                                         .version = version,
                                         .insights = api::InsightsHandler(log, SystemClock())}));
  http::Mux& mux = *g->Mux;
  g->API->Register(mux);
  g->State->Pruner->Register(mux);
  g->State->Router->Register(mux);
  g->State->Recall->Register(mux);
  g->State->Janitor->Register(mux);
  g->Adapters->Register(mux);
  setup::Register(mux, config, setup::Options{.data_dir = dir, .managed_dir = ""});
  g->Decisions->Register(mux);
  resilience::Register(*g->Resilience, mux);
  keys::Register(*g->Keys, mux);

  // Takes what no component claimed under /api/, so such a path ends in a plain 404 and not at the
  // proxy. The pattern names no method, so DELETE /api/config gets 404 too, not 405.
  mux.Handle("/api/", [](http::ResponseWriter& w, http::Request& r) { http::NotFound(w, r); });
  mux.Handle("/ui/", web::Handler());
  // The {$} limits this to the bare root. With GET in the pattern, POST / falls through to the
  // proxy's routes.
  mux.Handle("GET /{$}",
             [](http::ResponseWriter& w, http::Request& r) { http::Redirect(w, r, "/ui/", 302); });
  g->Proxy->Register(mux);

  // Only the wrapped handler is served, so a foreign Host gets its 403 before the mux picks a
  // route.
  g->Handler = g->Guard->Wrap(mux.AsHandler());
  return g;
}

// On loopback only require_keys counts; when exposed it is ignored, as a key is needed anyway.
// Exposed with 0 keys and no admin token gives all three parts in a row; with 2 keys and a token,
// the first part alone.
std::string AccessText(bool exposed, size_t active_keys, bool admin_token_set, bool require_keys) {
  if (!exposed) return std::string(require_keys ? kLoopbackKeysRequired : kLoopbackKeysOptional);
  std::string text(kExposedText);
  if (active_keys == 0) text += kNoKeyText;
  if (!admin_token_set) text += kLocalDashboardText;
  return text;
}

// The six placeholders are filled by position, so listen is passed twice, for the proxy and the
// dashboard line. Values go in exactly as given.
std::string Banner(std::string_view version, std::string_view listen, std::string_view config_path,
                   std::string_view active_route, std::string_view access) {
  return fmt::format(
      "zuvo-gateway {}\n"
      "  proxy      http://{}  (Anthropic /v1/messages, OpenAI /v1/chat/completions and "
      "/v1/responses, Quillmark /v1/quillmark)\n"
      "  dashboard  http://{}/ui/\n"
      "  config     {}\n"
      "  route      {}\n"
      "  access     {}\n",
      version, listen, listen, config_path, active_route, access);
}

}  // namespace zuvo::server
