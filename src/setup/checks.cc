// The checks every agent report shares: gateway URLs, redaction, quoting and the program probe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <unordered_map>

#include "base/clock.h"
#include "base/fs.h"
#include "base/http/url_parse.h"
#include "base/mutex.h"
#include "base/text.h"
#include "setup/internal.h"

extern char** environ;

namespace zuvo::setup::internal {
namespace {

// Any two of these name this machine, so a URL written with one matches a gateway on another.
std::string_view loopbackName(std::string_view host) {
  if (host == "localhost" || host == "::1" || host.starts_with("127.")) return "\x01loopback";
  return host;
}

// Bytes read of a probe's output; the rest is drained and dropped so the child never blocks.
constexpr size_t kProbeKeepBytes = 64 * 1024;

}  // namespace

bool PointsAt(std::string_view value, std::string_view gateway_url) {
  auto v = url::ParseURL(value);
  auto g = url::ParseURL(gateway_url);
  if (!v || !g || v->host.empty()) return false;
  return loopbackName(v->Hostname()) == loopbackName(g->Hostname()) && v->Port() == g->Port();
}

GatewayTest GatewayValue(std::string_view gateway_url) {
  return [url = std::string(gateway_url)](json::Value v) {
    return v.IsString() && PointsAt(v.Str(), url);
  };
}

std::string RedactURL(std::string_view text) {
  if (!url::ParseURL(text)) return std::string(text);
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(colon + 1, 2) != "//") {
    return std::string(text);
  }
  size_t start = colon + 3;
  size_t end = text.find_first_of("/?#", start);
  std::string_view authority =
      text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  // The scheme as the URL parser normalises it, then everything but the user information.
  std::string out = text::ToLowerASCII(text.substr(0, colon));
  out += "://";
  out += text.substr(start + at + 1);
  return out;
}

std::string TrimSlashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

std::string ShellWord(std::string_view s) {
  bool plain = !s.empty();
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-_./:@%+=,[]").find(c) != std::string_view::npos;
    if (!ok) plain = false;
  }
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string StrconvQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Result<std::string> HomeDir() { return fs::HomeDir(); }

std::string Env(const char* name) { return fs::Getenv(name); }

namespace {

// Go's exec.LookPath, without the current folder: only absolute entries of PATH are searched,
// so a relative or empty entry never runs a program from wherever the gateway was started.
std::string lookPath(std::string_view program) {
  if (program.empty() || program.find('/') != std::string_view::npos) return "";
  const std::string entries = fs::Getenv("PATH");
  size_t start = 0;
  while (start <= entries.size()) {
    size_t end = entries.find(':', start);
    if (end == std::string::npos) end = entries.size();
    std::string dir = entries.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + std::string(program);
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if ((st.st_mode & 0111) == 0 || ::access(candidate.c_str(), X_OK) != 0) continue;
    return candidate;
  }
  return "";
}

struct VersionCache {
  Mutex mu;
  std::unordered_map<std::string, std::string> versions GUARDED_BY(mu);
};

VersionCache& cache() {
  static VersionCache* c = new VersionCache;
  return *c;
}

void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

std::string ProbeVersion(const std::string& path, int timeout_ms) {
  // The real clock: the child runs in real time.
  const Clock& clock = SystemClock();
  const auto deadline = clock.Monotonic() + std::chrono::milliseconds(timeout_ms);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Its own process group, so a time-out kills whatever it started too; default signal
  // handling and an empty mask, whatever this process has set up.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string arg0 = path;
  std::string arg1 = "--version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return "";
  }

  std::string out;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.Monotonic());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;  // the deadline check above ends the loop
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (out.size() < kProbeKeepBytes) out.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);

  // Wait for the exit without reaping, so the group can still be killed safely: while the
  // leader is a zombie its id cannot name another process.
  bool exited = false;
  while (!timed_out) {
    siginfo_t info{};
    int w = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (w == 0 && info.si_pid == pid) {
      exited = true;
      break;
    }
    if (w < 0 && errno != EINTR) break;
    if (clock.Monotonic() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Whatever it started in its group goes with it.
  killGroup(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!exited) return "";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
  std::string_view first(out);
  if (size_t nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  first = text::TrimSpace(first);
  if (first.size() > kVersionMaxBytes) first = first.substr(0, kVersionMaxBytes);
  return std::string(first);
}

Binary FindBinary(std::string_view program) {
  Binary b;
  b.path = lookPath(program);
  if (b.path.empty()) return b;
  {
    MutexLock lock(cache().mu);
    auto it = cache().versions.find(b.path);
    if (it != cache().versions.end()) {
      b.version = it->second;
      return b;
    }
  }
  // Not under the lock: a probe takes up to two seconds, and two first lookups may both run.
  b.version = ProbeVersion(b.path, kVersionTimeoutMs);
  MutexLock lock(cache().mu);
  cache().versions[b.path] = b.version;
  return b;
}

}  // namespace zuvo::setup::internal
