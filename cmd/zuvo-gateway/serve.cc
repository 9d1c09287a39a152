// `serve`: loads the configuration, opens the request log, builds the gateway, prints the
// banner and serves until the listener fails. Every start-up failure is one log line and
// status 1.
#include "serve.h"

#include <cstdlib>
#include <memory>
#include <ostream>

#include "base/context.h"
#include "base/http_server.h"
#include "base/log.h"
#include "cli_flags.h"
#include "config/config.h"
#include "server/server.h"
#include "store/store.h"

namespace zuvo::cli {
namespace {

constexpr const char* kAdminTokenVariable = "ZUVO_GATEWAY_ADMIN_TOKEN";

// The variable as it stands, not trimmed; empty when unset.
std::string adminToken() {
  const char* v = std::getenv(kAdminTokenVariable);
  return v == nullptr ? std::string() : std::string(v);
}

int fatal(const Error& err) {
  log::Print(err.message);
  return kExitFatal;
}

}  // namespace

int RunServe(const ServeOptions& options, Console& console) {
  auto cfg_store = config::Load(console.data_dir);
  if (!cfg_store) return fatal(cfg_store.error());
  const config::Config cfg = (*cfg_store)->Get();

  auto log_store = store::Store::Open(console.data_dir);
  if (!log_store) return fatal(log_store.error());

  const std::string listen = options.listen.empty() ? cfg.listen : options.listen;
  auto gw = server::New(**cfg_store, **log_store, listen, adminToken(), options.allow_hosts,
                        console.data_dir);
  if (!gw) return fatal(gw.error());
  server::Gateway& g = **gw;

  // One janitor run now, then hourly; the process never stops it.
  (void)g.Janitor->Start();
  g.Resilience->Start(Context::Background());

  const std::string access = server::AccessText(g.Guard->Exposed(), g.Keys->Active(),
                                                !adminToken().empty(), cfg.require_keys);
  // Printed before the listener opens, so a port in use shows the banner, then the fatal line.
  console.out << server::Banner(ProgramVersion(), listen, (*cfg_store)->path(), cfg.active_route,
                                access)
              << std::flush;

  // From here background tasks run: a failure ends the process at once, without tearing down
  // what they use.
  auto srv = http::Server::Listen(listen, g.Handler);
  if (!srv) log::Fatal(srv.error().message);
  auto served = (*srv)->Serve();
  log::Fatal(served ? "http: server stopped" : served.error().message);
}

}  // namespace zuvo::cli
