// Load benchmark of the real binary against the one-hop reference: a fast upstream (nginx
// answering fixed bodies), nginx as a reverse proxy to it, and zuvo-gateway in front of the same
// upstream in a scratch home with logging on. Direct, nginx and gateway runs are interleaved in
// rounds (the machine is noisy) and each figure is the median over the rounds.
//
//   load_client [-binary path] [-baseline path] [-nginx path] [-requests N] [-seconds S]
//               [-rounds R] [-soak N] [-idle S] [-streams N] [-hold S] [-conns N]
//               [-only direct|nginx|gateway|baseline]
//               [-phase c1|c64|stream|turn|tls|streams|idle|all]
//
// Reports c1 p50/p99, CPU per request of the proxy process, c64 p99 and throughput, and the time
// to first byte of a small streamed answer, each as a ratio to nginx's; then p50/p99 of a 1 MiB
// agent turn (one call at a time) through each target, the gateway once with its default
// logging and once with log_bodies off (a second gateway process). With -soak N it then sends
// N calls at concurrency 16 through the gateway and prints its resident memory along the way.
// The gateway's resident memory is read after the small calls, after the turns and again -idle
// seconds (30 by default; 0 skips the wait) after its last call, when an allocator that hands
// memory back should have done so; with -soak, once more that long after the soak.
// The tls phase repeats the c1 run against the same upstream over TLS (nginx with a certificate of
// a CA of the benchmark's own, which the gateway is given in SSL_CERT_FILE; the reference is nginx
// proxying to it over TLS too), each figure still taken against the plain direct call. The streams
// phase, once after the rounds, holds -streams N event streams (one delta a second for -hold S
// seconds, from an upstream of the benchmark's own) open through each proxy at once, and reports
// the resident memory each stream adds and the CPU per relayed delta, opens and ends included.
// The idle phase, once after the rounds, opens -conns N keep-alive connections to each proxy,
// makes one small call on each and leaves them open, idle, and reports the resident memory each
// idle connection adds and the threads the proxy holds for them.
// -baseline runs a second gateway binary (another build, say main's) as one more target in the
// same rounds, so before and after are measured side by side on the same noisy machine.
// -only and -phase narrow the runs to one target and one kind, to attach a profiler to it.
//
// The load comes from a lean keep-alive socket client (one connection per worker thread), so
// the client is never the bottleneck. Every run is bounded: N calls or S seconds, whichever ends
// first.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_body.h"
#include "base/http/tls_testing.h"
#include "stream_hold.h"
#include "support/gateway_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using zuvo::testing::GatewayOptions;
using zuvo::testing::GatewayProcess;

constexpr int kDefaultRequests = 20000;
constexpr double kDefaultSeconds = 4;
constexpr int kDefaultRounds = 3;
constexpr int kWarmupCalls = 200;
constexpr int kStreamCalls = 2000;
// A 1 MiB agent turn: this many calls per target and round (bounded by -seconds too).
constexpr int kTurnCalls = 300;
constexpr size_t kTurnBytes = 1 << 20;
constexpr int kHighConcurrency = 64;
constexpr int kSoakConcurrency = 16;
constexpr double kDefaultIdleSeconds = 30;
constexpr int kDefaultStreams = 2000;
constexpr int kDefaultIdleConns = 10000;
constexpr double kDefaultHoldSeconds = 10;
// Time for a held stream's connect and answer beyond its own length.
constexpr double kHoldSlackSeconds = 60;

constexpr char kBody[] =
    R"({"model":"claude-mock-1","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";
constexpr char kStreamBody[] =
    R"({"model":"claude-mock-1","max_tokens":16,"stream":true,"messages":[{"role":"user",)"
    R"("content":"hi"}]})";
constexpr char kAnswer[] =
    R"({"id":"msg_bench","type":"message","role":"assistant","model":"claude-mock-1",)"
    R"("content":[{"type":"text","text":"Hello."}],"stop_reason":"end_turn","stop_sequence":null,)"
    R"("usage":{"input_tokens":12,"output_tokens":7}})";
// A whole small stream; nginx writes it in one piece, so the time to its first byte is the
// proxy's own delay.
constexpr char kStreamAnswer[] =
    "event: message_start\\ndata: "
    "{\"type\":\"message_start\",\"message\":{\"id\":\"msg_bench\",\"type\":\"message\",\"role\":"
    "\"assistant\",\"model\":\"claude-mock-1\",\"content\":[],\"stop_reason\":null,\"usage\":{"
    "\"input_tokens\":12,\"output_tokens\":1}}}\\n\\n"
    "event: content_block_start\\ndata: "
    "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":"
    "\"\"}}\\n\\n"
    "event: content_block_delta\\ndata: "
    "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":"
    "\"Hello.\"}}\\n\\n"
    "event: content_block_stop\\ndata: {\"type\":\"content_block_stop\",\"index\":0}\\n\\n"
    "event: message_delta\\ndata: "
    "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\",\"stop_sequence\":null},"
    "\"usage\":{\"output_tokens\":7}}\\n\\n"
    "event: message_stop\\ndata: {\"type\":\"message_stop\"}\\n\\n";

struct Flags {
  std::string binary = ZUVO_GATEWAY_BINARY;
  std::string baseline;  // a second gateway binary measured beside the first, when given
  std::string nginx = "/usr/sbin/nginx";
  int requests = kDefaultRequests;
  double seconds = kDefaultSeconds;
  int rounds = kDefaultRounds;
  long soak = 0;
  double idle = kDefaultIdleSeconds;
  std::string only;           // one target's name: the others are skipped (for profiling)
  std::string phase = "all";  // c1, c64, stream, turn, tls, streams, idle or all
  int streams = kDefaultStreams;
  int conns = kDefaultIdleConns;  // held idle in the idle phase
  double hold = kDefaultHoldSeconds;
};

// ---- a lean HTTP/1.1 keep-alive client ----

class Conn {
 public:
  explicit Conn(uint16_t port) : port_(port) {}
  ~Conn() { closeFd(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One POST; true on a 200 answer read whole. `ttfb_us` gets the time to the first body byte.
  bool Post(const std::string& path, std::string_view body, double* ttfb_us) {
    if (fd_ < 0 && !connectFd()) return false;
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nContent-Type: application/json\r\n"
                      "X-Api-Key: sk-ant-load\r\nAnthropic-Version: 2023-06-01\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n";
    req.append(body);
    const auto t0 = Clock::now();
    if (!sendAll(req)) return fail();
    // Head.
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return fail();
    }
    const std::string head = buf_.substr(0, head_end);
    buf_.erase(0, head_end + 4);
    if (head.compare(0, 12, "HTTP/1.1 200") != 0) return fail();
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const bool chunked = lower.find("transfer-encoding: chunked") != std::string::npos;
    const bool close = lower.find("connection: close") != std::string::npos;
    long length = -1;
    if (auto at = lower.find("content-length:"); at != std::string::npos) {
      length = std::strtol(lower.c_str() + at + 15, nullptr, 10);
    }
    if (buf_.empty() && !fill()) return fail();
    if (ttfb_us) *ttfb_us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (chunked) {
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return fail();
        }
        const long size = std::strtol(buf_.c_str(), nullptr, 16);
        buf_.erase(0, eol + 2);
        while (buf_.size() < static_cast<size_t>(size) + 2) {
          if (!fill()) return fail();
        }
        buf_.erase(0, size + 2);
        if (size == 0) break;
      }
    } else if (length >= 0) {
      while (buf_.size() < static_cast<size_t>(length)) {
        if (!fill()) return fail();
      }
      buf_.erase(0, length);
    } else {
      return fail();
    }
    if (close) closeFd();
    return true;
  }

 private:
  bool connectFd() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      closeFd();
      return false;
    }
    return true;
  }
  bool sendAll(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  bool fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  bool fail() {
    closeFd();
    return false;
  }
  void closeFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }

  uint16_t port_;
  int fd_ = -1;
  std::string buf_;
};

// ---- processes ----

uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool waitForPort(uint16_t port) {
  for (int i = 0; i < 500; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// One nginx process (no master, so its pid is the worker whose CPU we read), with its prefix in
// a scratch directory.
class Nginx {
 public:
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool Start(const std::string& binary, const std::string& servers, uint16_t wait_port,
             int connections = 4096) {
    char tmpl[] = "/tmp/zuvo-bench-nginx-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    std::ofstream(dir_ + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir_
        << "/nginx.pid;\nerror_log " << dir_ << "/error.log warn;\n"
        << "worker_rlimit_nofile " << connections + 256 << ";\n"
        << "events { worker_connections " << connections << "; }\n"
        << "http {\n  access_log off;\n  client_max_body_size 64m;\n"
        << "  client_body_buffer_size 4m;\n  client_body_temp_path " << dir_ << "/body;\n"
        << "  proxy_temp_path " << dir_ << "/proxy;\n  keepalive_requests 1000000;\n"
        << servers << "}\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(binary.c_str(), binary.c_str(), "-p", dir_.c_str(), "-c",
              (dir_ + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid_ > 0 && waitForPort(wait_port);
  }
  pid_t pid() const { return pid_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

// CPU seconds the process has used (its threads, live and ended).
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A number field of /proc/<pid>/status ("VmRSS:", "Threads:").
long statusField(pid_t pid, std::string_view name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + name.size());
  }
  return 0;
}

long rssKiB(pid_t pid) { return statusField(pid, "VmRSS:"); }

long threadsOf(pid_t pid) { return statusField(pid, "Threads:"); }

// ---- measuring ----

struct Measure {
  std::vector<double> latencies_us;  // sorted
  std::vector<double> ttfb_us;       // sorted
  double seconds = 0;
  double cpu_seconds = 0;
  int failures = 0;
  static double At(const std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
  }
  double P(double p) const { return At(latencies_us, p); }
  double Throughput() const {
    return seconds > 0 ? static_cast<double>(latencies_us.size()) / seconds : 0;
  }
  double CPUPerCallUs() const {
    return latencies_us.empty() ? 0 : cpu_seconds * 1e6 / static_cast<double>(latencies_us.size());
  }
};

struct Target {
  const char* name;
  uint16_t port;
  std::string path;  // the generation path on that port
  std::string stream_path;
  pid_t cpu_pid;  // whose CPU counts; -1 for none
};

// `body` replaces the small call's body when given (then warm-up is a tenth as long).
Measure run(const Target& t, bool stream, int concurrency, int requests, double seconds,
            std::string_view body_override = {}) {
  const std::string& path = stream ? t.stream_path : t.path;
  const std::string_view body = !body_override.empty() ? body_override
                                : stream               ? kStreamBody
                                                       : kBody;
  {
    Conn warm(t.port);
    const int warmup = body_override.empty() ? kWarmupCalls : kWarmupCalls / 10;
    for (int i = 0; i < warmup; ++i) (void)warm.Post(path, body, nullptr);
  }
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  std::mutex mu;
  Measure m;
  const double cpu0 = t.cpu_pid > 0 ? cpuSeconds(t.cpu_pid) : 0;
  const auto start = Clock::now();
  const auto deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> workers;
  for (int w = 0; w < concurrency; ++w) {
    workers.emplace_back([&] {
      Conn conn(t.port);
      std::vector<double> lat, ttfb;
      while (next.fetch_add(1) < requests && Clock::now() < deadline) {
        double first = 0;
        auto t0 = Clock::now();
        bool ok = conn.Post(path, body, &first);
        auto us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (ok) {
          lat.push_back(us);
          ttfb.push_back(first);
        } else {
          failures.fetch_add(1);
        }
      }
      std::lock_guard lock(mu);
      m.latencies_us.insert(m.latencies_us.end(), lat.begin(), lat.end());
      m.ttfb_us.insert(m.ttfb_us.end(), ttfb.begin(), ttfb.end());
    });
  }
  for (auto& w : workers) w.join();
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  m.cpu_seconds = t.cpu_pid > 0 ? cpuSeconds(t.cpu_pid) - cpu0 : 0;
  m.failures = failures.load();
  std::sort(m.latencies_us.begin(), m.latencies_us.end());
  std::sort(m.ttfb_us.begin(), m.ttfb_us.end());
  return m;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Per target, the figures of each round.
struct Figures {
  std::vector<double> c1_p50, c1_p99, cpu, c64_p99, c64_rps, ttfb, ttfb_p99, turn_p50, turn_p99;
  std::vector<double> tls_p50, tls_p99, tls_cpu;
  int failures = 0;
};

bool parseFlags(int argc, char** argv, Flags* f) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "-binary") {
      f->binary = std::filesystem::absolute(v).string();  // the child runs in its home
    } else if (k == "-baseline") {
      f->baseline = std::filesystem::absolute(v).string();
    } else if (k == "-nginx") {
      f->nginx = v;
    } else if (k == "-requests") {
      f->requests = std::max(1, std::atoi(v.c_str()));
    } else if (k == "-seconds") {
      f->seconds = std::max(0.1, std::atof(v.c_str()));
    } else if (k == "-rounds") {
      f->rounds = std::max(1, std::atoi(v.c_str()));
    } else if (k == "-only") {
      f->only = v;
    } else if (k == "-phase") {
      f->phase = v;
    } else if (k == "-soak") {
      f->soak = std::max(0L, std::atol(v.c_str()));
    } else if (k == "-idle") {
      f->idle = std::max(0.0, std::atof(v.c_str()));
    } else if (k == "-conns") {
      f->conns = std::max(1, std::atoi(v.c_str()));
    } else if (k == "-streams") {
      f->streams = std::max(1, std::atoi(v.c_str()));
    } else if (k == "-hold") {
      f->hold = std::max(1.0, std::atof(v.c_str()));
    } else {
      return false;
    }
  }
  return argc % 2 == 1;
}

// The TLS upstream's files: a CA of the benchmark's own, and the certificate it issues for
// 127.0.0.1 and localhost, in a scratch directory.
struct TLSFiles {
  std::string dir, ca, cert, key;
  ~TLSFiles() {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  bool Make() {
    char tmpl[] = "/tmp/zuvo-bench-tls-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    dir = tmpl;
    ca = dir + "/ca.pem";
    cert = dir + "/cert.pem";
    key = dir + "/key.pem";
    zuvo::http::tlstest::TestCA authority("zuvo bench CA");
    zuvo::http::tlstest::Identity leaf = authority.Issue({"localhost", "127.0.0.1"});
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, leaf.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::ofstream(key) << std::string(data, static_cast<size_t>(n));
    BIO_free(bio);
    std::ofstream(cert) << zuvo::http::tlstest::detail::pem(leaf.cert.get());
    std::ofstream(ca) << authority.PEM();
    return true;
  }
};

std::string answers() {
  return std::string("    location = /v1/messages { default_type application/json; return 200 '") +
         kAnswer +
         "'; }\n    location = /stream/v1/messages { default_type text/event-stream; return 200 "
         "'" +
         kStreamAnswer + "'; }\n";
}

std::string upstreamServer(uint16_t port, uint16_t tls_port, const TLSFiles& tls) {
  return "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n" + answers() +
         "  }\n  server {\n    listen 127.0.0.1:" + std::to_string(tls_port) +
         " ssl;\n    ssl_certificate " + tls.cert + ";\n    ssl_certificate_key " + tls.key +
         ";\n" + answers() + "  }\n";
}

std::string proxyLocation(const std::string& upstream) {
  return "    location / { proxy_pass " + upstream +
         "; proxy_http_version 1.1; proxy_set_header Connection \"\"; proxy_buffering off; }\n";
}

// nginx as a reverse proxy: to the plain upstream on `port`, to the TLS one on `tls_port` (over
// TLS, verified against the benchmark's CA, sessions reused) and to the slow streams' upstream
// on `drip_port`.
std::string proxyServer(uint16_t port, uint16_t upstream, uint16_t tls_port, uint16_t tls_upstream,
                        uint16_t drip_port, uint16_t drip_upstream, const TLSFiles& tls) {
  return "  upstream fast { server 127.0.0.1:" + std::to_string(upstream) +
         "; keepalive 128; }\n  upstream tlsfast { server 127.0.0.1:" +
         std::to_string(tls_upstream) +
         "; keepalive 128; }\n  upstream drip { server 127.0.0.1:" + std::to_string(drip_upstream) +
         "; }\n  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n" +
         proxyLocation("http://fast") +
         "  }\n  server {\n    listen 127.0.0.1:" + std::to_string(tls_port) +
         ";\n    proxy_ssl_trusted_certificate " + tls.ca +
         ";\n    proxy_ssl_verify on;\n    proxy_ssl_name localhost;\n"
         "    proxy_ssl_server_name on;\n    proxy_ssl_session_reuse on;\n" +
         proxyLocation("https://tlsfast") +
         "  }\n  server {\n    listen 127.0.0.1:" + std::to_string(drip_port) + " backlog=4096;\n" +
         proxyLocation("http://drip") + "  }\n";
}

// The open-file limit raised for `streams` held streams. The benchmark holds the client's end of
// each and the streams' upstream (a process of its own) the other; the proxies it starts inherit
// the limit and hold two sockets a stream, the most of any process. False when it stays short.
// For idle connections (`per` 1) only the client's end and the proxy's socket count.
bool raiseOpenFiles(int streams, int per = 2) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  const rlim_t want = static_cast<rlim_t>(streams) * per + 1024;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) {
    rlimit more{want, want};
    if (::setrlimit(RLIMIT_NOFILE, &more) == 0) return true;
  }
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= want;
}

// The streams' upstream in a process of its own, forked before the benchmark starts a thread, so
// its sockets do not count against the benchmark's open-file limit: with both ends in one
// process the limit held the phase to a third of the streams it allows a proxy. It ends when the
// benchmark does (its pipe closes) or is killed.
class DripProcess {
 public:
  ~DripProcess() {
    if (keep_ >= 0) ::close(keep_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Start(int deltas) {
    int up[2], down[2];
    if (::pipe2(up, O_CLOEXEC) != 0) return false;
    if (::pipe2(down, O_CLOEXEC) != 0) {
      ::close(up[0]);
      ::close(up[1]);
      return false;
    }
    pid_ = ::fork();
    if (pid_ < 0) {
      for (int fd : {up[0], up[1], down[0], down[1]}) ::close(fd);
      return false;
    }
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      zuvo::bench::DripUpstream drip(deltas, std::chrono::seconds(1));
      const uint16_t port = drip.Start() ? drip.port() : 0;
      (void)!::write(up[1], &port, sizeof port);
      char c;
      while (::read(down[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    keep_ = down[1];
    uint16_t port = 0;
    const bool read = ::read(up[0], &port, sizeof port) == sizeof port;
    ::close(up[0]);
    port_ = read ? port : 0;
    return port_ != 0;
  }
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int keep_ = -1;  // the pipe's end the child waits on: it ends once this is closed
  uint16_t port_ = 0;
};

bool setRoute(uint16_t port, const std::string& name) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return false;
  }
  const std::string body = R"({"name":")" + name + R"("})";
  const std::string req = "PUT /api/route HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n"
                          "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  if (n > 0) buf[n] = 0;
  if (n > 12 && std::strncmp(buf, "HTTP/1.1 200", 12) == 0) return true;
  std::fprintf(stderr, "load_client: PUT /api/route: %s\n", n > 0 ? buf : "no answer");
  return false;
}
// Resident memory of one gateway process at the points the benchmark reads it, in KiB.
struct Memory {
  long start = 0, small = 0, turns = 0, idle = 0;
  Clock::time_point last_call;  // when its last measured run ended
};

// Waits until `seconds` after `m`'s last call and reads the process's resident memory.
long idleRss(pid_t pid, const Memory& m, double seconds) {
  std::this_thread::sleep_until(m.last_call + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(seconds)));
  return rssKiB(pid);
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!parseFlags(argc, argv, &flags)) {
    std::fprintf(
        stderr,
        "usage: load_client [-binary path] [-baseline path] [-nginx path] [-requests N] "
        "[-seconds S] [-rounds R] [-soak N] [-idle S] [-streams N] [-hold S] [-only target] "
        "[-conns N] [-phase c1|c64|stream|turn|tls|streams|idle|all]\n");
    return 2;
  }
  if (::access(flags.nginx.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "load_client: %s not found (scripts/deps installs nginx-light)\n",
                 flags.nginx.c_str());
    return 1;
  }
  auto wanted = [&](const char* phase) { return flags.phase == "all" || flags.phase == phase; };
  if (wanted("idle") && !raiseOpenFiles(flags.conns, 1)) {
    std::fprintf(stderr, "load_client: the open-file limit is too low for %d connections\n",
                 flags.conns);
    return 1;
  }
  if (wanted("streams") && !raiseOpenFiles(flags.streams)) {
    std::fprintf(stderr, "load_client: the open-file limit is too low for %d streams\n",
                 flags.streams);
    return 1;
  }
  DripProcess drip;
  TLSFiles tls;
  if (!drip.Start(static_cast<int>(flags.hold)) || !tls.Make()) {
    std::fprintf(stderr, "load_client: could not make the TLS files or the streams' upstream\n");
    return 1;
  }
  const uint16_t up_port = freePort(), up_tls_port = freePort(), proxy_port = freePort(),
                 proxy_tls_port = freePort(), proxy_drip_port = freePort();
  Nginx upstream, proxy;
  if (!upstream.Start(flags.nginx, upstreamServer(up_port, up_tls_port, tls), up_port) ||
      !proxy.Start(flags.nginx,
                   proxyServer(proxy_port, up_port, proxy_tls_port, up_tls_port, proxy_drip_port,
                               drip.port(), tls),
                   proxy_port, std::max({4096, 2 * flags.streams + 1024, flags.conns + 1024}))) {
    std::fprintf(stderr, "load_client: nginx did not start\n");
    return 1;
  }
  // The catalogue refresh stays off: the benchmark never leaves loopback.
  const std::string base = "http://127.0.0.1:" + std::to_string(up_port);
  auto startGateway = [&](const std::string& binary,
                          bool log_bodies) -> std::unique_ptr<GatewayProcess> {
    GatewayOptions options;
    options.binary = binary;
    options.env.emplace_back("SSL_CERT_FILE", tls.ca);
    auto gw = GatewayProcess::New(options);
    if (!gw) {
      std::fprintf(stderr, "gateway: %s\n", gw.error().message.c_str());
      return nullptr;
    }
    const std::string config =
        R"({"listen": "127.0.0.1:4777", "active_route": "fast", "log_bodies": )" +
        std::string(log_bodies ? "true" : "false") + R"(,
  "sections": {"resilience": {"openrouter_catalog": false}},
  "routes": {"fast": {"kind": "anthropic", "auth": "passthrough", "base_url": ")" +
        base + R"("},
             "stream": {"kind": "anthropic", "auth": "passthrough", "base_url": ")" +
        base + R"(/stream"},
             "tls": {"kind": "anthropic", "auth": "passthrough", "base_url": "https://127.0.0.1:)" +
        std::to_string(up_tls_port) + R"("},
             "drip": {"kind": "anthropic", "auth": "passthrough", "base_url": "http://127.0.0.1:)" +
        std::to_string(drip.port()) + R"("}}})";
    if (auto st = (*gw)->WriteConfig(config); !st) {
      std::fprintf(stderr, "config: %s\n", st.error().message.c_str());
      return nullptr;
    }
    if (auto st = (*gw)->Start(); !st) {
      std::fprintf(stderr, "gateway: %s\n", st.error().message.c_str());
      return nullptr;
    }
    return std::move(*gw);
  };
  auto portOf = [](GatewayProcess& g) {
    return static_cast<uint16_t>(std::atoi(g.Url("").substr(g.Url("").rfind(':') + 1).c_str()));
  };
  // The gateways with body logging: the one measured and, when given, the baseline.
  std::vector<std::unique_ptr<GatewayProcess>> gws;
  gws.push_back(startGateway(flags.binary, true));
  if (!gws.back()) return 1;
  if (!flags.baseline.empty()) {
    gws.push_back(startGateway(flags.baseline, true));
    if (!gws.back()) return 1;
  }
  std::vector<Memory> mem(gws.size());
  for (size_t g = 0; g < gws.size(); ++g) mem[g].start = rssKiB(gws[g]->pid());
  // The same gateway without body logging, for the agent turn only.
  const bool turns = wanted("turn");
  std::unique_ptr<GatewayProcess> quiet = turns ? startGateway(flags.binary, false) : nullptr;
  if (turns && !quiet) return 1;
  const std::string agent_body = zuvo::bench::AgentRequestBody(kTurnBytes);

  constexpr size_t kGateway = 2;  // targets[kGateway + g] is gws[g]
  std::vector<Target> targets = {
      {"direct", up_port, "/v1/messages", "/stream/v1/messages", -1},
      {"nginx", proxy_port, "/v1/messages", "/stream/v1/messages", proxy.pid()},
      {"gateway", portOf(*gws[0]), "/v1/messages", "/v1/messages", gws[0]->pid()},
  };
  if (gws.size() > 1) {
    targets.push_back({"baseline", portOf(*gws[1]), "/v1/messages", "/v1/messages", gws[1]->pid()});
  }
  const Target quiet_target = {"gateway", quiet ? portOf(*quiet) : uint16_t{0}, "/v1/messages",
                               "/v1/messages", quiet ? quiet->pid() : -1};
  std::vector<Figures> fig(targets.size());
  Figures quiet_fig;
  std::printf(
      "small non-streaming Anthropic calls; %d rounds, each run at most %d calls or %.1f s\n",
      flags.rounds, flags.requests, flags.seconds);
  auto skip = [&](size_t i, const char* phase) {
    return (!flags.only.empty() && flags.only != targets[i].name) ||
           (flags.phase != "all" && flags.phase != phase);
  };
  // Runs target i and notes when a gateway's last call ended.
  auto measure = [&](size_t i, bool stream, int concurrency, int requests,
                     std::string_view body = {}) {
    Measure m = run(targets[i], stream, concurrency, requests, flags.seconds, body);
    if (i >= kGateway) mem[i - kGateway].last_call = Clock::now();
    return m;
  };
  for (size_t g = 0; g < gws.size(); ++g) {
    std::printf("%s pid %d\n", targets[kGateway + g].name, static_cast<int>(gws[g]->pid()));
  }
  std::fflush(stdout);
  for (int round = 0; round < flags.rounds; ++round) {
    for (size_t i = 0; i < targets.size(); ++i) {
      if (skip(i, "c1")) continue;
      Measure m = measure(i, false, 1, flags.requests);
      fig[i].c1_p50.push_back(m.P(0.50));
      fig[i].c1_p99.push_back(m.P(0.99));
      fig[i].cpu.push_back(m.CPUPerCallUs());
      fig[i].failures += m.failures;
    }
    for (size_t i = 0; i < targets.size(); ++i) {
      if (skip(i, "c64")) continue;
      Measure m = measure(i, false, kHighConcurrency, flags.requests * 4);
      fig[i].c64_p99.push_back(m.P(0.99));
      fig[i].c64_rps.push_back(m.Throughput());
      fig[i].failures += m.failures;
    }
    // The same small call over TLS: nginx's TLS proxy, the gateways on their TLS route; the
    // direct call stays plain, the reference both are measured against.
    if (wanted("tls")) {
      for (size_t g = 0; g < gws.size(); ++g) {
        if (!setRoute(targets[kGateway + g].port, "tls")) return 1;
      }
      for (size_t i = 0; i < targets.size(); ++i) {
        if (skip(i, "tls")) continue;
        Target t = targets[i];
        if (i == 1) t.port = proxy_tls_port;
        Measure m = run(t, false, 1, flags.requests, flags.seconds);
        if (i >= kGateway) mem[i - kGateway].last_call = Clock::now();
        fig[i].tls_p50.push_back(m.P(0.50));
        fig[i].tls_p99.push_back(m.P(0.99));
        fig[i].tls_cpu.push_back(m.CPUPerCallUs());
        fig[i].failures += m.failures;
      }
      for (size_t g = 0; g < gws.size(); ++g) {
        if (!setRoute(targets[kGateway + g].port, "fast")) return 1;
      }
    }
    // After the first round's small calls, before any turn.
    if (round == 0) {
      for (size_t g = 0; g < gws.size(); ++g) mem[g].small = rssKiB(gws[g]->pid());
    }
    for (size_t g = 0; g < gws.size(); ++g) {
      if (!setRoute(targets[kGateway + g].port, "stream")) {
        std::fprintf(stderr, "load_client: could not switch the gateway's route\n");
        return 1;
      }
    }
    for (size_t i = 0; i < targets.size(); ++i) {
      if (skip(i, "stream")) continue;
      Measure m = measure(i, true, 1, kStreamCalls);
      fig[i].ttfb.push_back(Measure::At(m.ttfb_us, 0.50));
      fig[i].ttfb_p99.push_back(Measure::At(m.ttfb_us, 0.99));
      fig[i].failures += m.failures;
    }
    for (size_t g = 0; g < gws.size(); ++g) {
      if (!setRoute(targets[kGateway + g].port, "fast")) return 1;
    }
    for (size_t i = 0; i < targets.size(); ++i) {
      if (skip(i, "turn")) continue;
      Measure m = measure(i, false, 1, kTurnCalls, agent_body);
      fig[i].turn_p50.push_back(m.P(0.50));
      fig[i].turn_p99.push_back(m.P(0.99));
      fig[i].failures += m.failures;
      // The highest after the turns.
      if (i >= kGateway) {
        Memory& gm = mem[i - kGateway];
        gm.turns = std::max(gm.turns, rssKiB(gws[i - kGateway]->pid()));
      }
    }
    if (quiet && !skip(kGateway, "turn")) {
      Measure m = run(quiet_target, false, 1, kTurnCalls, flags.seconds, agent_body);
      quiet_fig.turn_p50.push_back(m.P(0.50));
      quiet_fig.turn_p99.push_back(m.P(0.99));
      quiet_fig.failures += m.failures;
    }
  }
  // Each gateway's memory a while after its own last call (the one measured ended first).
  if (flags.idle > 0) {
    for (size_t g = 0; g < gws.size(); ++g)
      mem[g].idle = idleRss(gws[g]->pid(), mem[g], flags.idle);
  }

  // Many slow streams held at once through each proxy.
  struct Held {
    zuvo::bench::HoldResult r;
    double kib_per_stream = 0, cpu_us_per_delta = 0;
  };
  std::vector<Held> held(targets.size());
  if (wanted("streams")) {
    for (size_t g = 0; g < gws.size(); ++g) {
      if (!setRoute(targets[kGateway + g].port, "drip")) return 1;
    }
    for (size_t i = 1; i < targets.size(); ++i) {
      if (!flags.only.empty() && flags.only != targets[i].name) continue;
      const pid_t pid = targets[i].cpu_pid;
      const uint16_t port = i == 1 ? proxy_drip_port : targets[i].port;
      const long rss0 = rssKiB(pid);
      long rss1 = 0;
      const double cpu0 = cpuSeconds(pid);
      held[i].r =
          zuvo::bench::HoldStreams(port, "/v1/messages", kStreamBody, flags.streams,
                                   flags.hold + kHoldSlackSeconds, [&] { rss1 = rssKiB(pid); });
      const double cpu = cpuSeconds(pid) - cpu0;
      held[i].kib_per_stream =
          static_cast<double>(rss1 - rss0) / static_cast<double>(std::max(1, held[i].r.opened));
      held[i].cpu_us_per_delta =
          held[i].r.deltas > 0 ? cpu * 1e6 / static_cast<double>(held[i].r.deltas) : 0;
    }
    for (size_t g = 0; g < gws.size(); ++g) {
      if (!setRoute(targets[kGateway + g].port, "fast")) return 1;
    }
  }

  // Many idle keep-alive connections held at once by each proxy, after one call each.
  struct Idle {
    int opened = 0;
    long threads0 = 0, threads = 0;
    double kib_per_conn = 0;
  };
  std::vector<Idle> idle(targets.size());
  if (wanted("idle")) {
    for (size_t i = 1; i < targets.size(); ++i) {
      if (!flags.only.empty() && flags.only != targets[i].name) continue;
      const pid_t pid = targets[i].cpu_pid;
      const long rss0 = rssKiB(pid);
      idle[i].threads0 = threadsOf(pid);
      std::vector<std::unique_ptr<Conn>> held;
      held.reserve(static_cast<size_t>(flags.conns));
      for (int c = 0; c < flags.conns; ++c) {
        held.push_back(std::make_unique<Conn>(targets[i].port));
        if (!held.back()->Post(targets[i].path, kBody, nullptr)) break;
        ++idle[i].opened;
      }
      // Settled: the threads that served the calls have gone back to waiting or ended.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      idle[i].threads = threadsOf(pid);
      idle[i].kib_per_conn = static_cast<double>(rssKiB(pid) - rss0) /
                             static_cast<double>(std::max(1, idle[i].opened));
      held.clear();
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }

  std::printf("\n%-8s %10s %10s %12s %10s %10s %12s\n", "", "c1 p50 us", "c1 p99 us", "CPU/call us",
              "c64 p99 us", "c64 rps", "stream TTFB");
  for (size_t i = 0; i < targets.size(); ++i) {
    std::printf("%-8s %10.0f %10.0f %12.1f %10.0f %10.0f %12.0f\n", targets[i].name,
                median(fig[i].c1_p50), median(fig[i].c1_p99), median(fig[i].cpu),
                median(fig[i].c64_p99), median(fig[i].c64_rps), median(fig[i].ttfb));
  }
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
  int failures_streams = 0;
  // The gateway's figures against a reference target's (nginx, or the baseline gateway).
  auto compare = [&](const Figures& g, const Figures& ref, const char* ref_name, bool aims) {
    auto aim = [&](const char* a) { return aims ? a : ""; };
    const double d50 = median(fig[0].c1_p50), r50 = median(ref.c1_p50), g50 = median(g.c1_p50);
    const double dt = median(fig[0].ttfb), rt = median(ref.ttfb), gt = median(g.ttfb);
    std::printf("\ngateway against %s%s\n", ref_name, aims ? " (aims in brackets)" : "");
    std::printf("  added c1 p50      %7.0f us vs %5.0f us  x%.2f%s\n", g50 - d50, r50 - d50,
                ratio(g50 - d50, r50 - d50), aim("  [<= 2]"));
    std::printf("  CPU per call      %7.1f us vs %5.1f us  x%.2f%s\n", median(g.cpu),
                median(ref.cpu), ratio(median(g.cpu), median(ref.cpu)), aim("  [<= 3]"));
    std::printf("  c64 throughput    %7.0f    vs %5.0f     x%.2f%s\n", median(g.c64_rps),
                median(ref.c64_rps), ratio(median(g.c64_rps), median(ref.c64_rps)),
                aim("  [>= 0.7]"));
    std::printf("  c64 p99           %7.0f us vs %5.0f us  x%.2f%s\n", median(g.c64_p99),
                median(ref.c64_p99), ratio(median(g.c64_p99), median(ref.c64_p99)),
                aim("  [<= 2]"));
    std::printf("  c1 p99 / own p50  %7.2f    vs %5.2f%s\n", ratio(median(g.c1_p99), g50),
                ratio(median(ref.c1_p99), r50), aim("  [gateway <= 3]"));
    std::printf("  added stream TTFB %7.0f us vs %5.0f us  x%.2f  (p50)\n", gt - dt, rt - dt,
                ratio(gt - dt, rt - dt));
    const double dt99 = median(fig[0].ttfb_p99), rt99 = median(ref.ttfb_p99),
                 gt99 = median(g.ttfb_p99);
    std::printf("  added stream TTFB %7.0f us vs %5.0f us  x%.2f  (p99)%s\n", gt99 - dt99,
                rt99 - dt99, ratio(gt99 - dt99, rt99 - dt99), aim("  [gateway < 500 us]"));
    if (!g.tls_p50.empty() && !ref.tls_p50.empty()) {
      const double pd = median(fig[0].tls_p50), pr = median(ref.tls_p50), pg = median(g.tls_p50);
      std::printf("  TLS added c1 p50  %7.0f us vs %5.0f us  x%.2f%s\n", pg - pd, pr - pd,
                  ratio(pg - pd, pr - pd), aim("  [<= 2]"));
      std::printf("  TLS CPU per call  %7.1f us vs %5.1f us  x%.2f%s\n", median(g.tls_cpu),
                  median(ref.tls_cpu), ratio(median(g.tls_cpu), median(ref.tls_cpu)),
                  aim("  [<= 3]"));
      std::printf("  TLS p99 / own p50 %7.2f    vs %5.2f%s\n", ratio(median(g.tls_p99), pg),
                  ratio(median(ref.tls_p99), pr), aim("  [gateway <= 3]"));
    }
  };
  compare(fig[kGateway], fig[1], "nginx", true);
  if (gws.size() > 1) compare(fig[kGateway], fig[kGateway + 1], "baseline", false);

  if (turns) {
    const double d_p50 = median(fig[0].turn_p50), n_p99 = median(fig[1].turn_p99);
    std::printf("\n1 MiB agent turn (%zu bytes), one call at a time\n", agent_body.size());
    std::printf("  %-22s %10s %10s %14s %14s\n", "", "p50 us", "p99 us", "p50 / direct",
                "p99 / nginx");
    auto row = [&](const char* name, const Figures& f, const char* aim) {
      const double p50 = median(f.turn_p50), p99 = median(f.turn_p99);
      std::printf("  %-22s %10.0f %10.0f %13.2fx %13.2fx %s\n", name, p50, p99, ratio(p50, d_p50),
                  ratio(p99, n_p99), aim);
    };
    row("direct", fig[0], "");
    row("nginx", fig[1], "");
    row("gateway", fig[kGateway], "[<= 3.5, <= 3]");
    row("gateway log_bodies off", quiet_fig, "[<= 3.5, <= 3]");
    if (gws.size() > 1) row("baseline", fig[kGateway + 1], "");
  }
  if (wanted("streams")) {
    std::printf("\n%d streams held at once, a delta a second for %.0f s\n", flags.streams,
                flags.hold);
    std::printf("  %-10s %8s %10s %8s %10s %14s %16s\n", "", "opened", "completed", "failed",
                "deltas", "KiB per stream", "CPU us per delta");
    for (size_t i = 1; i < targets.size(); ++i) {
      const Held& h = held[i];
      std::printf("  %-10s %8d %10d %8d %10ld %14.1f %16.1f", targets[i].name, h.r.opened,
                  h.r.completed, h.r.failed, h.r.deltas, h.kib_per_stream, h.cpu_us_per_delta);
      if (i >= kGateway) {
        std::printf("  x%.2f nginx's CPU [<= 2], [<= 64 KiB]",
                    ratio(h.cpu_us_per_delta, held[1].cpu_us_per_delta));
      }
      std::printf("\n");
      failures_streams += h.r.failed;
    }
  }
  if (wanted("idle")) {
    std::printf("\n%d idle keep-alive connections held at once, after one call each\n",
                flags.conns);
    std::printf("  %-10s %8s %14s %16s\n", "", "opened", "KiB per conn", "threads (before)");
    for (size_t i = 1; i < targets.size(); ++i) {
      const Idle& h = idle[i];
      std::printf("  %-10s %8d %14.2f %9ld (%ld)\n", targets[i].name, h.opened, h.kib_per_conn,
                  h.threads, h.threads0);
    }
  }
  std::printf("\ngateway RSS KiB  %10s %12s %12s %12s  %s\n", "at start", "small calls",
              "1 MiB turns", "idle", "turns / small, idle / small");
  for (size_t g = 0; g < gws.size(); ++g) {
    const Memory& m = mem[g];
    std::printf(
        "  %-14s %10ld %12ld %12ld %12ld  x%.2f [<= 1.5], x%.2f (%.0f s after its last call)\n",
        targets[kGateway + g].name, m.start, m.small, m.turns, m.idle,
        ratio(static_cast<double>(m.turns), static_cast<double>(m.small)),
        ratio(static_cast<double>(m.idle), static_cast<double>(m.small)), flags.idle);
  }
  int failures = quiet_fig.failures + failures_streams;
  for (const Figures& f : fig) failures += f.failures;
  if (failures > 0) std::printf("  warning: %d failed calls\n", failures);

  if (flags.soak > 0) {
    std::printf("\nsoak: %ld calls at concurrency %d through the gateway\n", flags.soak,
                kSoakConcurrency);
    const long step = std::max(1L, flags.soak / 10);
    for (long done = 0; done < flags.soak; done += step) {
      Measure m = run(targets[kGateway], false, kSoakConcurrency, static_cast<int>(step), 3600);
      mem[0].last_call = Clock::now();
      std::printf("  %8ld calls  RSS %6ld KiB  failed %d\n", done + step, rssKiB(gws[0]->pid()),
                  m.failures);
      std::fflush(stdout);
    }
    if (flags.idle > 0) {
      std::printf("  %.0f s later   RSS %6ld KiB\n", flags.idle,
                  idleRss(gws[0]->pid(), mem[0], flags.idle));
    }
  }
  std::fflush(stdout);
  if (quiet) quiet->Stop();
  for (auto& gw : gws) gw->Stop();
  return 0;
}
