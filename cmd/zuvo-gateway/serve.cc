// `serve`: loads the configuration, opens the request log, builds the gateway, prints the
// banner and serves until the listener fails or SIGINT/SIGTERM arrives. Every start-up failure
// is one log line and status 1.
#include "serve.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <thread>

#include "base/context.h"
#include "base/http/http_server.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/open_files.h"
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

// Beyond loopback the clients are anyone's, and hold their connections before any key is
// checked. There is no cap on connections, only the open-file limit: no one address may hold
// more connections than this share of the descriptors (each holds at least its socket), so
// others still find room when it takes all it can.
constexpr size_t kExposedDescriptorShareDivisor = 2;

http::ServerOptions serverOptions(bool exposed) {
  http::ServerOptions o;
  if (exposed) {
    o.max_connections_per_address =
        std::max<size_t>(1, openfiles::Limit() / kExposedDescriptorShareDivisor);
  }
  return o;
}

int fatal(const Error& err) {
  log::Print(err.message);
  return kExitFatal;
}

// SIGINT and SIGTERM end the process as before (killed by that signal), once the gateway has
// stopped in order: the listener and the idle connections close first, so no call starts; the
// running calls get kStopGrace to finish, and those still running then are cut (their records
// say the gateway stopped); every call queues its record as it ends; then the request log
// writes and indexes everything queued and waits for the saves under way. The handler only
// passes the signal on through a pipe; the stop runs on a thread of its own and then lets the
// signal's default action end the process. A second signal while that runs ends it at once, and
// so does kStopLimit.
int signal_pipe[2] = {-1, -1};
std::atomic<bool> signalled{false};

// How long the calls running at a stop signal may take to finish: an answer that is nearly
// there still reaches its client, without a long stream holding the stop up.
constexpr std::chrono::seconds kStopGrace{5};
// The longest a stop takes, whatever hangs in it: past this the process ends even with work
// left undone.
constexpr std::chrono::seconds kStopLimit{16};

extern "C" void onStopSignal(int sig) {
  if (signalled.exchange(true)) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    return;
  }
  const auto b = static_cast<unsigned char>(sig);
  (void)!::write(signal_pipe[1], &b, 1);
}

// Ends the process as `sig` does by default.
[[noreturn]] void endBy(int sig) {
  std::signal(sig, SIG_DFL);
  std::raise(sig);
  std::_Exit(128 + sig);  // not reached: the default action of both signals ends the process
}

// The stop: its thread, and the server it closes.
class Stopper {
 public:
  // Installs the handlers and starts the thread; without them the signals just end the process.
  void Install(store::Store& log) {
    if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return;
    std::thread([this, &log] { stop(log); }).detach();
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  // The server the stop closes, once it listens. False when a stop has begun already: then it
  // is not to serve.
  bool Serving(http::Server* server) {
    MutexLock lock(mu_);
    server_ = server;
    return !begun_;
  }
  // Whether a stop has begun; then WaitForEnd.
  bool Begun() {
    MutexLock lock(mu_);
    return begun_;
  }
  // Waits while the stop runs: it ends the process.
  [[noreturn]] void WaitForEnd() {
    for (;;) ::pause();
  }

 private:
  void stop(store::Store& log) {
    unsigned char sig = 0;
    while (::read(signal_pipe[0], &sig, 1) < 0 && errno == EINTR) {
    }
    std::thread([sig] {
      std::this_thread::sleep_for(kStopLimit);
      log::Printf("stop: not finished after {}s; exiting", kStopLimit.count());
      endBy(sig);
    }).detach();
    http::Server* server = nullptr;
    {
      MutexLock lock(mu_);
      begun_ = true;
      server = server_;
    }
    // Refuses connections at once, lets the running calls finish within the grace, cuts the
    // rest and waits for their handlers, which queue their records as they end.
    if (server != nullptr) server->Close();
    log.Close();
    endBy(sig);
  }

  Mutex mu_;
  http::Server* server_ GUARDED_BY(mu_) = nullptr;
  bool begun_ GUARDED_BY(mu_) = false;
};

}  // namespace

int RunServe(const ServeOptions& options, Console& console) {
  auto cfg_store = config::Load(console.data_dir);
  if (!cfg_store) return fatal(cfg_store.error());
  const config::Config cfg = (*cfg_store)->Get();

  auto log_store = store::Store::Open(console.data_dir);
  if (!log_store) return fatal(log_store.error());
  // Lives for the process: its thread ends it.
  static Stopper stopper;
  stopper.Install(**log_store);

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
  http::ServerOptions server_options = serverOptions(g.Guard->Exposed());
  server_options.close_grace = kStopGrace;
  auto srv = http::Server::Listen(listen, g.Handler, server_options);
  if (!srv) {
    (*log_store)->Close();
    log::Fatal(srv.error().message);
  }
  if (!stopper.Serving(srv->get())) stopper.WaitForEnd();
  auto served = (*srv)->Serve();
  // Closed by a stop signal: the stop goes on and ends the process.
  if (stopper.Begun()) stopper.WaitForEnd();
  stopper.Serving(nullptr);
  (*log_store)->Close();  // the records of the last calls are still queued
  log::Fatal(served ? "http: server stopped" : served.error().message);
}

}  // namespace zuvo::cli
