#include "support/gateway_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/http/http_client.h"

namespace zuvo::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Variables of this process a child may need; everything else stays out.
constexpr const char* kInheritedEnv[] = {
    "PATH", "TMPDIR", "TZ", "LANG", "LC_ALL", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
};
constexpr milliseconds kPollInterval{10};
constexpr milliseconds kReadyPollInterval{20};
// How long the output readers may take to drain the pipes after the child ended.
constexpr milliseconds kDrainTimeout{2000};
constexpr int kReadPollMs = 50;
constexpr milliseconds kCallTimeout{120000};

Error errnoError(std::string_view op, int err) {
  return Error(Code::kIO, fmt::format("{}: {}", op, fs::ErrnoText(err)));
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Result<uint16_t> freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(errnoError("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(errnoError("bind 127.0.0.1:0", err));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool acceptsConnections(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

std::string_view signalName(int sig) {
  switch (sig) {
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGABRT:
      return "aborted";
    case SIGSEGV:
      return "segmentation fault";
    case SIGINT:
      return "interrupt";
    case SIGBUS:
      return "bus error";
    default:
      return "";
  }
}

}  // namespace

std::string ExitStatus::Describe() const {
  if (signal == 0) return fmt::format("exit status {}", code);
  std::string_view name = signalName(signal);
  return name.empty() ? fmt::format("signal: {}", signal) : fmt::format("signal: {}", name);
}

// The child's stdout and stderr, each read to its end by a thread of its own.
struct GatewayProcess::Capture {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::string out;       // guarded by mu
  std::string err;       // guarded by mu
  int open_streams = 2;  // guarded by mu: pipes not yet at their end
  std::atomic<bool> stop{false};
  std::thread out_thread;
  std::thread err_thread;

  Capture(int out_fd, int err_fd) {
    out_thread = std::thread([this, out_fd] { readLoop(out_fd, &out); });
    err_thread = std::thread([this, err_fd] { readLoop(err_fd, &err); });
  }
  ~Capture() { Finish(milliseconds(0)); }

  // Polls, so that a grandchild holding the pipe open cannot keep the thread forever.
  void readLoop(int fd, std::string* buf) {
    char chunk[16384];
    while (!stop.load()) {
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, kReadPollMs);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      ssize_t got = ::read(fd, chunk, sizeof(chunk));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      {
        std::lock_guard<std::mutex> lock(mu);
        buf->append(chunk, static_cast<size_t>(got));
      }
      cv.notify_all();
    }
    ::close(fd);
    {
      std::lock_guard<std::mutex> lock(mu);
      --open_streams;
    }
    cv.notify_all();
  }

  // Waits up to `timeout` for both pipes to end, then stops the readers.
  void Finish(milliseconds timeout) {
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, timeout, [&] { return open_streams == 0; });
    }
    stop = true;
    if (out_thread.joinable()) out_thread.join();
    if (err_thread.joinable()) err_thread.join();
  }

  bool Wait(std::string_view needle, milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, timeout, [&] {
      return out.find(needle) != std::string::npos || err.find(needle) != std::string::npos ||
             open_streams == 0;
    }) && (out.find(needle) != std::string::npos || err.find(needle) != std::string::npos);
  }
};

GatewayProcess::GatewayProcess(GatewayOptions options, std::string home, uint16_t port)
    : options_(std::move(options)), home_(std::move(home)), port_(port) {}

GatewayProcess::~GatewayProcess() {
  Stop();
  capture_.reset();
  (void)fs::RemoveAll(home_);
}

Result<std::unique_ptr<GatewayProcess>> GatewayProcess::New(GatewayOptions options) {
  ZUVO_ASSIGN_OR_RETURN(std::string home, fs::MkdirTemp("", "zuvo-e2e-"));
  if (auto r = fs::MkdirAll(fs::Join(home, "user")); !r) {
    (void)fs::RemoveAll(home);
    return Fail(r.error());
  }
  auto port = freeLoopbackPort();
  if (!port) {
    (void)fs::RemoveAll(home);
    return Fail(port.error());
  }
  return std::unique_ptr<GatewayProcess>(
      new GatewayProcess(std::move(options), std::move(home), *port));
}

std::string GatewayProcess::listen_addr() const { return fmt::format("127.0.0.1:{}", port_); }

std::string GatewayProcess::Url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

Result<void> GatewayProcess::WriteConfig(std::string_view json) {
  return fs::WriteFile(fs::Join(home_, "config.json"), json);
}

Result<void> GatewayProcess::WriteHomeFile(std::string_view relative_path,
                                           std::string_view content) {
  std::string path = fs::Join(home_, relative_path);
  ZUVO_TRY(fs::MkdirAll(fs::Dir(path)));
  return fs::WriteFile(path, content);
}

std::vector<std::string> GatewayProcess::ServeArgs() const {
  return {"serve", "-listen", listen_addr()};
}

std::vector<std::string> GatewayProcess::environment() const {
  std::vector<std::pair<std::string, std::string>> vars;
  auto set = [&](std::string_view name, std::string_view value) {
    for (auto& [n, v] : vars) {
      if (n == name) {
        v = value;
        return;
      }
    }
    vars.emplace_back(name, value);
  };
  for (const char* name : kInheritedEnv) {
    if (auto v = fs::LookupEnv(name)) set(name, *v);
  }
  set("ZUVO_GATEWAY_HOME", home_);
  set("HOME", fs::Join(home_, "user"));
  for (const auto& [n, v] : options_.env) set(n, v);
  std::vector<std::string> env;
  env.reserve(vars.size());
  for (const auto& [n, v] : vars) env.push_back(n + "=" + v);
  return env;
}

Result<void> GatewayProcess::Spawn(std::vector<std::string> args) {
  if (running()) return Fail(Code::kExists, "gateway process: already running");
  capture_.reset();

  // Everything the child touches is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> argv_s;
  argv_s.push_back(options_.binary);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = environment();
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, exec_pipe[2] = {-1, -1};
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto cleanup = [&] {
    for (int* fd : {&out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1], &exec_pipe[0],
                    &exec_pipe[1], &devnull}) {
      closeFd(*fd);
    }
  };
  if (devnull < 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 ||
      ::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    cleanup();
    return Fail(errnoError("gateway process: pipe", err));
  }
  const char* home = home_.c_str();
  pid_t parent = ::getpid();
  rlimit open_files{};
  ::getrlimit(RLIMIT_NOFILE, &open_files);
  if (options_.open_files_hard != 0) open_files.rlim_max = options_.open_files_hard;
  if (options_.open_files_soft != 0) open_files.rlim_cur = options_.open_files_soft;
  open_files.rlim_cur = std::min(open_files.rlim_cur, open_files.rlim_max);
  const bool set_open_files = options_.open_files_soft != 0 || options_.open_files_hard != 0;

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    cleanup();
    return Fail(errnoError("gateway process: fork", err));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    // Dies with the thread that started it, so a crashed test leaves no gateway behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(devnull, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if ((!set_open_files || ::setrlimit(RLIMIT_NOFILE, &open_files) == 0) && ::chdir(home) == 0) {
      ::execve(argv[0], argv.data(), envp.data());
    }
    int err = errno;
    ssize_t ignored = ::write(exec_pipe[1], &err, sizeof(err));
    (void)ignored;
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so a signal to the group right after fork finds it
  closeFd(out_pipe[1]);
  closeFd(err_pipe[1]);
  closeFd(exec_pipe[1]);
  closeFd(devnull);

  int child_err = 0;
  ssize_t got;
  do {
    got = ::read(exec_pipe[0], &child_err, sizeof(child_err));
  } while (got < 0 && errno == EINTR);
  closeFd(exec_pipe[0]);
  if (got > 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    cleanup();
    return Fail(Code::kIO,
                fmt::format("fork/exec {}: {}", options_.binary, fs::ErrnoText(child_err)));
  }
  pid_ = pid;
  exit_status_ = ExitStatus{};
  capture_ = std::make_unique<Capture>(out_pipe[0], err_pipe[0]);
  return {};
}

bool GatewayProcess::reap(bool block) {
  if (pid_ <= 0) return true;
  siginfo_t info{};
  // Look without reaping first: while the child is a zombie its id cannot be reused, so the
  // group signal below cannot hit a stranger.
  int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, flags) != 0) return false;
  if (info.si_pid == 0) return false;
  ::kill(-pid_, SIGKILL);  // what it left running in its group
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exit_status_ =
      WIFSIGNALED(status) ? ExitStatus{-1, WTERMSIG(status)} : ExitStatus{WEXITSTATUS(status), 0};
  pid_ = -1;
  if (capture_) capture_->Finish(kDrainTimeout);
  return true;
}

bool GatewayProcess::Wait(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!reap(false)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

ExitStatus GatewayProcess::Stop() {
  if (!running()) return exit_status_;
  ::kill(-pid_, SIGTERM);
  if (!Wait(options_.stop_grace)) {
    ::kill(-pid_, SIGKILL);
    reap(true);
  }
  return exit_status_;
}

std::string GatewayProcess::describeOutput() const {
  return fmt::format("\n--- stdout ---\n{}\n--- stderr ---\n{}", Stdout(), Stderr());
}

Result<void> GatewayProcess::WaitReady(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (reap(false)) {
      return Failf(Code::kUnavailable, "gateway exited ({}) before listening on {}{}",
                   exit_status_.Describe(), listen_addr(), describeOutput());
    }
    if (acceptsConnections(port_)) return {};
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kReadyPollInterval);
  }
  ExitStatus st = Stop();
  return Failf(Code::kTimeout, "gateway not listening on {} after {} ms (stopped: {}){}",
               listen_addr(), timeout.count(), st.Describe(), describeOutput());
}

Result<void> GatewayProcess::Start(std::vector<std::string> args) {
  if (!args.empty()) {
    ZUVO_TRY(Spawn(std::move(args)));
    return WaitReady(options_.ready_timeout);
  }
  // The port was free when picked, but tests running beside this one connect from the same
  // range of ports and may have taken it since: then the gateway starts again on another.
  for (int attempt = 0;; ++attempt) {
    ZUVO_TRY(Spawn(ServeArgs()));
    Result<void> ready = WaitReady(options_.ready_timeout);
    if (ready || attempt == 2 || Stderr().find("address already in use") == std::string::npos) {
      return ready;
    }
    ZUVO_ASSIGN_OR_RETURN(port_, freeLoopbackPort());
  }
}

Result<RunResult> GatewayProcess::Run(std::vector<std::string> args, milliseconds timeout) {
  ZUVO_TRY(Spawn(std::move(args)));
  if (!Wait(timeout)) {
    ExitStatus st = Stop();
    return Failf(Code::kTimeout, "gateway still running after {} ms (stopped: {}){}",
                 timeout.count(), st.Describe(), describeOutput());
  }
  return RunResult{exit_status_, Stdout(), Stderr()};
}

std::string GatewayProcess::Stdout() const {
  if (!capture_) return "";
  std::lock_guard<std::mutex> lock(capture_->mu);
  return capture_->out;
}

std::string GatewayProcess::Stderr() const {
  if (!capture_) return "";
  std::lock_guard<std::mutex> lock(capture_->mu);
  return capture_->err;
}

bool GatewayProcess::WaitForOutput(std::string_view needle, milliseconds timeout) const {
  return capture_ && capture_->Wait(needle, timeout);
}

http::Header AnthropicClientHeader() {
  http::Header h;
  h.Set("Content-Type", "application/json");
  h.Set("X-Api-Key", "sk-ant-client");
  h.Set("Anthropic-Version", "2023-06-01");
  return h;
}

Result<CallResult> Call(std::string_view method, std::string_view url, const http::Header& header,
                        std::string_view body) {
  http::ClientOptions opts;
  opts.timeout = kCallTimeout;
  http::Client client(opts);
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = std::string(url);
  req.header = header;
  req.body = std::string(body);
  ZUVO_ASSIGN_OR_RETURN(http::ClientResponse resp, client.Do(std::move(req)));
  CallResult out;
  out.status = resp.status;
  out.header = std::move(resp.header);
  ZUVO_ASSIGN_OR_RETURN(out.body, http::ReadAll(*resp.body));
  return out;
}

std::string PassthroughConfig(std::string_view base_url) {
  return fmt::format(R"({{"listen": "127.0.0.1:4777", "active_route": "mock",
  "default_openai_route": "oai", "passthrough_base_url": "{0}",
  "sections": {{"resilience": {{"openrouter_catalog": false}}}},
  "routes": {{
    "mock": {{"kind": "anthropic", "auth": "passthrough", "base_url": "{0}"}},
    "oai": {{"kind": "openai", "auth": "key", "api_key": "sk-test", "base_url": "{0}/v1"}}}}}})",
                     base_url);
}

std::string WithoutJanitorLines(std::string_view log) {
  std::string out;
  while (!log.empty()) {
    size_t nl = log.find('\n');
    std::string_view line = log.substr(0, nl == std::string_view::npos ? log.size() : nl + 1);
    log.remove_prefix(line.size());
    if (line.find(" storage: janitor") == std::string_view::npos) out += line;
  }
  return out;
}

std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    names.push_back(name);
  }
  return names;
}

}  // namespace zuvo::testing
