// The end-to-end harness: runs the real zuvo-gateway binary as a child process in a scratch
// home, and a small HTTP helper to call it.
//
//   ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
//   ZUVO_ASSERT_OK(gw->WriteConfig(R"({"routes": ...})"));
//   ZUVO_ASSERT_OK(gw->Start());                      // serve -listen 127.0.0.1:<port>, ready
//   ZUVO_ASSERT_OK_AND_ASSIGN(auto res, Call("GET", gw->Url("/health")));
//
// The child runs argv only (no shell), in its own process group, with the home as its working
// directory and an environment the harness builds: PATH, TMPDIR, TZ, LANG, LC_ALL and the
// sanitizer options of this process, ZUVO_GATEWAY_HOME=<home>, HOME=<home>/user and the test's
// extra variables. Nothing else is inherited, so proxy variables and keys of the developer's
// shell never reach it. Its stdin is /dev/null; stdout and stderr are captured in full by reader
// threads, so it never blocks on a full pipe. The child is killed if the thread that started it
// dies, and the destructor stops it and removes the home, so no child outlives a failed test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http.h"
#include "base/result.h"

namespace zuvo::testing {

struct GatewayOptions {
  std::string binary = ZUVO_GATEWAY_BINARY;
  // Extra environment, applied last (a test may set proxy variables on purpose here).
  std::vector<std::pair<std::string, std::string>> env;
  // How long Start waits for the port to accept connections, and Stop after SIGTERM before
  // SIGKILL (the gateway writes out its queued records first). Generous: a sanitizer build on a
  // busy machine takes many times as long, and a prompt child never waits for them.
  std::chrono::milliseconds ready_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds stop_grace{std::chrono::seconds(30)};
  // When not 0, the child's soft and hard limits on open files, set before it runs (the soft
  // one no higher than the hard one).
  uint64_t open_files_soft = 0;
  uint64_t open_files_hard = 0;
};

// How a child ended.
struct ExitStatus {
  int code = -1;                 // exit code; -1 when killed by a signal
  int signal = 0;                // the signal that ended it, 0 when it exited
  std::string Describe() const;  // "exit status 2", "signal: killed"
};

struct RunResult {
  ExitStatus status;
  std::string out;  // stdout
  std::string err;  // stderr
};

// One child at a time; it may be started again after it ended. Methods are for the test's
// thread, except Stdout/Stderr/WaitForOutput, which other threads may call while no Spawn runs.
class GatewayProcess {
 public:
  // Makes the home (a new 0700 directory under $TMPDIR or /tmp, with user/ inside) and picks a
  // free loopback port. Nothing runs yet.
  static Result<std::unique_ptr<GatewayProcess>> New(GatewayOptions options = {});
  ~GatewayProcess();  // Stop(), then removes the home
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  const std::string& home() const { return home_; }
  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string listen_addr() const;
  // "http://127.0.0.1:<port>" + path
  std::string Url(std::string_view path) const;

  // Writes <home>/config.json (before Start).
  Result<void> WriteConfig(std::string_view json);
  // Writes a file below the home ("user/.claude/settings.json"), making its directories.
  Result<void> WriteHomeFile(std::string_view relative_path, std::string_view content);

  // The default arguments: serve -listen 127.0.0.1:<port>.
  std::vector<std::string> ServeArgs() const;
  // Starts the binary with `args` (ServeArgs() when empty) and waits until the port accepts a
  // connection. Fails when it cannot start, when it exits first, or after ready_timeout (the
  // child is then stopped); the message carries the exit status and everything it printed.
  Result<void> Start(std::vector<std::string> args = {});
  // Starts the binary with exactly `args`, without waiting for anything.
  Result<void> Spawn(std::vector<std::string> args);
  // Waits for the port, as Start does.
  Result<void> WaitReady(std::chrono::milliseconds timeout);

  // Runs the binary with `args` to its end. After `timeout` the child is stopped and the call
  // fails with its output in the message.
  Result<RunResult> Run(std::vector<std::string> args,
                        std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // SIGTERM to the child's group, SIGKILL after stop_grace, then reaps it and collects the rest
  // of its output. Gives how it ended; a no-op giving the last status when nothing runs.
  ExitStatus Stop();
  // Waits for the child to end by itself; false on time-out (it keeps running).
  bool Wait(std::chrono::milliseconds timeout);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const ExitStatus& exit_status() const { return exit_status_; }

  // Output captured so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until stdout or stderr holds `needle`; false on time-out or when the child's output
  // ended without it.
  bool WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout) const;

 private:
  struct Capture;
  GatewayProcess(GatewayOptions options, std::string home, uint16_t port);
  std::vector<std::string> environment() const;
  bool reap(bool block);
  std::string describeOutput() const;

  const GatewayOptions options_;
  const std::string home_;
  uint16_t port_;  // another one only when Start finds it taken
  pid_t pid_ = -1;
  ExitStatus exit_status_;
  std::unique_ptr<Capture> capture_;
};

// A response read whole.
struct CallResult {
  int status = 0;
  http::Header header;
  std::string body;
};

// One HTTP exchange through http::Client (120 s overall time-out), body read to its end.
Result<CallResult> Call(std::string_view method, std::string_view url,
                        const http::Header& header = {}, std::string_view body = "");

// The headers of an Anthropic client sending JSON with its own provider key (the route "mock"
// of PassthroughConfig passes it on).
http::Header AnthropicClientHeader();

// A config whose Anthropic calls go to `base_url` through the route "mock" with the client's own
// login, whose other /v1/ paths pass through to it, and whose OpenAI calls go to `base_url`/v1
// through the route "oai" with a key.
std::string PassthroughConfig(std::string_view base_url);

// `log` without the janitor's lines ("storage: janitor ..."), which every serve writes once at
// start at a moment of its own.
std::string WithoutJanitorLines(std::string_view log);

// The names of a running process's threads, one per thread.
std::vector<std::string> ThreadNames(pid_t pid);

}  // namespace zuvo::testing
