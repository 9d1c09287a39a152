// The assembled gateway: every long-lived component built once, wired into each other, their
// routes on one multiplexer, and that multiplexer behind the access guard.
//
// Threads: New runs on the main thread before anything is served; afterwards Handler may be
// called from any number of connection threads at once. Everything New builds lives as long as
// the Gateway (in practice the process) and is never closed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/adapters.h"
#include "api/api.h"
#include "base/http/http_server.h"
#include "base/result.h"
#include "config/config.h"
#include "decisions/decisions.h"
#include "guard/guard.h"
#include "keys/keys.h"
#include "proxy/proxy.h"
#include "prune/prune.h"
#include "recall/recall.h"
#include "resilience/resilience.h"
#include "router/router.h"
#include "store/janitor.h"
#include "store/store.h"

namespace zuvo::server {

// The components that keep per-conversation state (pruner, router, recall server) and the
// janitor that drives them as its conversation sources, in the order request log, pruner,
// router, recall server, with the ten-minute grace. The gateway builds this and so does
// `storage purge` for its single run, so both purge alike.
struct Housekeeping {
  std::shared_ptr<prune::Pruner> Pruner;
  std::shared_ptr<router::Router> Router;
  std::shared_ptr<recall::Server> Recall;
  // The three as the janitor's sources "prune", "router" and "recall".
  std::unique_ptr<store::ConversationSource> PruneSource;
  std::unique_ptr<store::ConversationSource> RouterSource;
  std::unique_ptr<store::ConversationSource> RecallSource;
  // Declared last, so it goes (and stops its thread) before the sources it drives.
  std::unique_ptr<store::Janitor> Janitor;

  Housekeeping() = default;
  Housekeeping(const Housekeeping&) = delete;
  Housekeeping& operator=(const Housekeeping&) = delete;
};

// Builds the pruner (its recall log set to the recall server), the router, the recall server
// and the janitor over them, all under the home `dir`. The configuration store and the request
// log must outlive the result. `progress` hears a purge's progress (may be empty).
std::unique_ptr<Housekeeping> NewHousekeeping(config::Store& config, store::Store& log,
                                              const std::string& dir,
                                              store::ProgressFunc progress = {});

struct Gateway {
  http::Handler Handler;  // the guarded multiplexer: what the HTTP server serves
  std::unique_ptr<guard::Guard> Guard;
  std::unique_ptr<proxy::Proxy> Proxy;
  std::unique_ptr<keys::Store> Keys;
  std::unique_ptr<adapters::Adapters> Adapters;
  std::unique_ptr<resilience::Engine> Resilience;
  std::unique_ptr<api::API> API;
  std::unique_ptr<decisions::Decisions> Decisions;
  // The pruner, router and recall server, their conversation sources and the janitor over them;
  // serve starts the janitor's background runs.
  std::unique_ptr<Housekeeping> State;
  // Owns the routes Handler dispatches to; declared last so it goes first.
  std::unique_ptr<http::Mux> Mux;

  Gateway() = default;
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
};

// The pruner as a conversation source of the janitor (the pruner must outlive it).
std::unique_ptr<store::ConversationSource> PruneSource(prune::Pruner& pruner);
// The router as a conversation source of the janitor (the router must outlive it).
std::unique_ptr<store::ConversationSource> RouterSource(router::Router& router);
// The recall server as the janitor sees it.
std::unique_ptr<store::ConversationSource> RecallSource(recall::Server& recall);

// Builds the gateway over the configuration store and the request log (both must outlive it).
// `data_dir` empty means config::Dir(); `version` is what the dashboard shows. Errors, returned as
// they are with no gateway: the key store's Open and the guard's Check (an admin token of 1 to 23
// bytes).
Result<std::unique_ptr<Gateway>> New(config::Store& config, store::Store& log,
                                     const std::string& listen, const std::string& admin_token,
                                     const std::vector<std::string>& extra_hosts,
                                     const std::string& data_dir, const std::string& version);

// The access line of the banner, from the guard's mode, the number of active keys, whether an
// admin token is set and the configuration's require_keys.
std::string AccessText(bool exposed, size_t active_keys, bool admin_token_set, bool require_keys);

// The start-up banner, ending with a line feed. Never shows a key or token.
std::string Banner(std::string_view version, std::string_view listen, std::string_view config_path,
                   std::string_view active_route, std::string_view access);

}  // namespace zuvo::server
