// `serve`: loads the configuration, opens the request log, builds the gateway, prints the
// banner and serves until the listener fails or SIGINT/SIGTERM arrives. Every start-up failure
// is one log line and status 1.
#include "serve.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <thread>

#include "base/context.h"
#include "base/http_server.h"
#include "base/log.h"
#include "cli_flags.h"
#include "config/config.h"
#include "recall/recall.h"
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

// SIGINT and SIGTERM end the process as before (killed by that signal), but the request log
// first writes every record still queued. The handler only passes the signal on through a
// pipe; a thread closes the log and then lets the signal's default action end the process. A
// second signal while that runs ends it at once.
int signal_pipe[2] = {-1, -1};
std::atomic<bool> signalled{false};

extern "C" void onStopSignal(int sig) {
  if (signalled.exchange(true)) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    return;
  }
  const auto b = static_cast<unsigned char>(sig);
  (void)!::write(signal_pipe[1], &b, 1);
}

void drainLogOnStopSignals(store::Store& log) {
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return;  // then the signals just end the process
  std::thread([&log] {
    unsigned char sig = 0;
    while (::read(signal_pipe[0], &sig, 1) < 0 && errno == EINTR) {
    }
    log.Close();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    std::_Exit(128 + sig);  // not reached: the default action of both signals ends the process
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

int RunServe(const ServeOptions& options, Console& console) {
  auto cfg_store = config::Load(console.data_dir);
  if (!cfg_store) return fatal(cfg_store.error());
  const config::Config cfg = (*cfg_store)->Get();

  auto log_store = store::Store::Open(console.data_dir);
  if (!log_store) return fatal(log_store.error());
  drainLogOnStopSignals(**log_store);

  const std::string listen = options.listen.empty() ? cfg.listen : options.listen;
  recall::SetVersion(ProgramVersion());
  auto gw = server::New(**cfg_store, **log_store, listen, adminToken(), options.allow_hosts,
                        console.data_dir, ProgramVersion());
  if (!gw) return fatal(gw.error());
  server::Gateway& g = **gw;

  // One janitor run now, then hourly; the process never stops it.
  (void)g.State->Janitor->Start();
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
  if (!srv) {
    (*log_store)->Close();
    log::Fatal(srv.error().message);
  }
  auto served = (*srv)->Serve();
  (*log_store)->Close();  // the records of the last calls are still queued
  log::Fatal(served ? "http: server stopped" : served.error().message);
}

}  // namespace zuvo::cli
