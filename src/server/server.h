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
#include "base/http_server.h"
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

struct Gateway {
  http::Handler Handler;  // the guarded multiplexer: what the HTTP server serves
  std::unique_ptr<guard::Guard> Guard;
  std::shared_ptr<prune::Pruner> Pruner;
  std::shared_ptr<router::Router> Router;
  std::shared_ptr<recall::Server> Recall;
  std::unique_ptr<proxy::Proxy> Proxy;
  std::unique_ptr<keys::Store> Keys;
  std::unique_ptr<adapters::Adapters> Adapters;
  std::unique_ptr<resilience::Engine> Resilience;
  std::unique_ptr<api::API> API;
  std::unique_ptr<decisions::Decisions> Decisions;
  // The pruner as the janitor's conversation source "prune".
  std::unique_ptr<store::ConversationSource> PruneSource;
  // The router as the source "router".
  std::unique_ptr<store::ConversationSource> RouterSource;
  // The recall server as the source "recall".
  std::unique_ptr<store::ConversationSource> RecallSource;
  // Housekeeping of the stored state; serve starts its background runs.
  std::unique_ptr<store::Janitor> Janitor;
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
// `data_dir` empty means config::Dir(); `version` is what the dashboard shows. Errors, returned as they are with no gateway: the key
// store's Open and the guard's Check (an admin token of 1 to 23 bytes).
Result<std::unique_ptr<Gateway>> New(config::Store& config, store::Store& log,
                                     const std::string& listen, const std::string& admin_token,
                                     const std::vector<std::string>& extra_hosts,
                                     const std::string& data_dir,
                                     const std::string& version);

// The access line of the banner, from the guard's mode, the number of active keys, whether an
// admin token is set and the configuration's require_keys.
std::string AccessText(bool exposed, size_t active_keys, bool admin_token_set, bool require_keys);

// The start-up banner, ending with a line feed. Never shows a key or token.
std::string Banner(std::string_view version, std::string_view listen, std::string_view config_path,
                   std::string_view active_route, std::string_view access);

}  // namespace zuvo::server
