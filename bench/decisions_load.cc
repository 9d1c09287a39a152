// Benchmark of the decisions component through the real binary.
//
//   decisions_load [-binary path] [-requests N] [-rounds R] [-records N]
//
// 1. Added latency of the decision proxy: small Quillmark calls sent directly to a loopback
//    decision backend and through zuvo-gateway in front of it (logging on), interleaved in
//    rounds, at concurrency 1 and 16; p50 and p99 of both and the difference.
// 2. The audit over many logged decisions: a request log of N decision calls (100k by default,
//    written as index lines, made yesterday so the log keeps them), then GET /api/decisions,
//    /api/decisions/stats and /api/decisions/export?format=jsonl, each against a fresh gateway
//    process: wall time and the process's peak resident memory (VmHWM) before and after the
//    request. The queries run without mirror records, then with one for every call in
//    decisions/mirror.jsonl.
// 3. The mirror log in this process: the memory its index holds per record (allocated bytes and
//    the index's own) against the bytes of a record's line, the load and a read of every record.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http/http_server.h"
#include "decisions/logs.h"
#include "decisions/mirror_log.h"
#include "store/record.h"
#include "store/store.h"
#include "support/gateway_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using zuvo::testing::GatewayOptions;
using zuvo::testing::GatewayProcess;

constexpr char kRequest[] =
    R"({"model":"qox-1","state":{"goal":"fix the login bug","block":"npm install ok"},)"
    R"("questions":{"keep":{"type":"noul","instructions":"Is this block needed?"}}})";
constexpr char kReply[] = R"({"model":"qox-1","answers":{"keep":{"type":"noul","noul":0.83}},)"
                          R"("usage":{"input_tokens":40,"output_tokens":1}})";
constexpr int kWarmup = 200;

// A keep-alive HTTP/1.1 client on one socket.
class Conn {
 public:
  explicit Conn(uint16_t port) : port_(port) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // One request; the answer's status (0 on failure) and body.
  int Do(const std::string& method, const std::string& target, std::string_view body,
         std::string* out = nullptr) {
    if (fd_ < 0 && !connectFd()) return 0;
    std::string req = method + " " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    req.append(body);
    if (!sendAll(req)) return fail();
    size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return fail();
    }
    std::string head = buf_.substr(0, head_end);
    buf_.erase(0, head_end + 4);
    int status = std::atoi(head.c_str() + 9);
    std::transform(head.begin(), head.end(), head.begin(), ::tolower);
    std::string body_out;
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return fail();
        }
        long size = std::strtol(buf_.c_str(), nullptr, 16);
        buf_.erase(0, eol + 2);
        while (buf_.size() < static_cast<size_t>(size) + 2) {
          if (!fill()) return fail();
        }
        if (out) body_out.append(buf_, 0, static_cast<size_t>(size));
        buf_.erase(0, static_cast<size_t>(size) + 2);
        if (size == 0) break;
      }
    } else if (auto at = head.find("content-length:"); at != std::string::npos) {
      size_t length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
      while (buf_.size() < length) {
        if (!fill()) return fail();
      }
      if (out) body_out = buf_.substr(0, length);
      buf_.erase(0, length);
    } else {
      return fail();
    }
    if (out) *out = std::move(body_out);
    if (head.find("connection: close") != std::string::npos) reset();
    return status;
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
      reset();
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
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fail() {
    reset();
    return 0;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }
  uint16_t port_;
  int fd_ = -1;
  std::string buf_;
};

long procKiB(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

double pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// Latencies in microseconds of `requests` calls at `concurrency` to `port`.
std::vector<double> run(uint16_t port, int concurrency, int requests, int* failures) {
  {
    Conn warm(port);
    for (int i = 0; i < kWarmup; ++i) (void)warm.Do("POST", "/v1/quillmark", kRequest);
  }
  std::atomic<int> next{0};
  std::mutex mu;
  std::vector<double> all;
  std::vector<std::thread> workers;
  for (int w = 0; w < concurrency; ++w) {
    workers.emplace_back([&] {
      Conn c(port);
      std::vector<double> lat;
      while (next.fetch_add(1) < requests) {
        auto t0 = Clock::now();
        int status = c.Do("POST", "/v1/quillmark", kRequest);
        double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        if (status == 200) {
          lat.push_back(us);
        } else {
          std::lock_guard lock(mu);
          ++*failures;
        }
      }
      std::lock_guard lock(mu);
      all.insert(all.end(), lat.begin(), lat.end());
    });
  }
  for (auto& t : workers) t.join();
  return all;
}

std::string config(const std::string& backend) {
  return R"({"listen":"127.0.0.1:4777","selector":{"backend":"qox","base_url":")" + backend +
         R"(","token":"t","model":"qox-1"},"sections":{"resilience":{)"
         R"("openrouter_catalog":false}}})";
}

// Yesterday, to the second: the request log keeps the summaries of such calls.
const zuvo::Time kStart = zuvo::Time::Unix(std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count() -
                                           24 * 3600);

std::string callID(int i) {
  char hex[20];
  std::snprintf(hex, sizeof hex, "%016x", i);
  std::string id = zuvo::FormatIDTimeUTC(kStart);
  id += '-';
  id += hex;
  return id;
}

// N logged decision calls in the request log below `home`, as index lines.
bool writeRecords(const std::string& home, int n) {
  const std::string path = zuvo::fs::Join(home, zuvo::store::Store::IndexName(kStart));
  std::string text;
  text.reserve(static_cast<size_t>(n) * 700);
  for (int i = 0; i < n; ++i) {
    zuvo::store::Record r;
    r.id = callID(i);
    r.time = kStart.Add(int64_t{i} * 1'000'000);
    r.method = "POST";
    r.path = "/v1/quillmark";
    r.route = "economy";
    r.upstream = "http://127.0.0.1:1";
    r.protocol = "quillmark";
    r.client = zuvo::store::Client{"curl", "curl", "8.0", "cli", ""};
    r.client_model = r.model = i % 3 ? "qox-1" : "local-1";
    r.status = i % 50 ? 200 : 502;
    r.duration_ms = 5 + i % 40;
    r.usage = zuvo::store::Usage{40, 1, 0, 0};
    r.est_cost_usd = 0.000012;
    r.decisions = zuvo::store::Decisions{};
    r.decisions->backend = "economy";
    r.decisions->source = i % 4 ? "client" : "prune";
    r.decisions->state_bytes = 60;
    r.decisions->forward_ms = 3.5;
    for (int q = 0; q < 3; ++q) {
      zuvo::store::DecisionQuestion dq;
      dq.id = fmt::format("m{}.b0", q);
      dq.type = "noul";
      dq.noul = (i * 7 + q * 13) % 100 / 100.0;
      dq.answer = *dq.noul >= 0.5 ? "yes" : "no";
      dq.confidence = std::max(*dq.noul, 1 - *dq.noul);
      r.decisions->questions.push_back(dq);
    }
    auto line = zuvo::store::Marshal(r);
    if (!line) return false;
    text += *line;
    text += '\n';
  }
  return static_cast<bool>(zuvo::fs::WriteFile(path, text));
}

// A mirror record for each of the N calls, as decisions/mirror.jsonl at `path`.
bool writeMirrors(const std::string& path, int n) {
  std::string text;
  text.reserve(static_cast<size_t>(n) * 720);
  for (int i = 0; i < n; ++i) {
    zuvo::decisions::MirrorResult m;
    m.request_id = callID(i);
    m.time = kStart.Add(int64_t{i} * 1'000'000).In(3600);
    m.backend = "local";
    m.model = "local-1";
    m.status = i % 50 ? 200 : 502;
    m.duration_ms = 4 + i % 30;
    m.forward_ms = 2.5;
    m.primary_backend = "economy";
    m.primary_model = i % 3 ? "qox-1" : "local-1";
    m.primary_duration_ms = 5 + i % 40;
    m.primary_forward_ms = 3.5;
    m.usage = zuvo::store::Usage{40, 1, 0, 0};
    m.est_cost_usd = 0.000011;
    for (int q = 0; q < 3; ++q) {
      zuvo::decisions::MirrorQuestion mq;
      mq.id = fmt::format("m{}.b0", q);
      mq.answer = (i + q) % 4 ? "yes" : "no";
      mq.confidence = 0.8;
      mq.primary_answer = "yes";
      mq.primary_confidence = 0.9;
      mq.agree = mq.answer == mq.primary_answer;
      m.questions.push_back(mq);
      ++m.compared;
      m.agreed += mq.agree ? 1 : 0;
    }
    auto line = zuvo::decisions::EncodeMirrorResult(m);
    if (!line) return false;
    text += *line;
    text += '\n';
  }
  return zuvo::fs::MkdirAll(zuvo::fs::Dir(path)) && zuvo::fs::WriteFile(path, text);
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = ZUVO_GATEWAY_BINARY;
  int requests = 5000, rounds = 3, records = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    if (f == "-binary") binary = argv[i + 1];
    if (f == "-requests") requests = std::atoi(argv[i + 1]);
    if (f == "-rounds") rounds = std::atoi(argv[i + 1]);
    if (f == "-records") records = std::atoi(argv[i + 1]);
  }

  // ---- 1. proxy latency ----
  auto backend = zuvo::http::Server::Listen(
      "127.0.0.1:0", [](zuvo::http::ResponseWriter& w, zuvo::http::Request& r) {
        (void)r.ReadBody(1 << 20);
        w.header().Set("Content-Type", "application/json");
        w.header().Set("X-Zuvo-Forward-Ms", "1.5");
        (void)w.Write(kReply);
      });
  if (!backend) {
    std::fprintf(stderr, "backend: %s\n", backend.error().message.c_str());
    return 1;
  }
  (*backend)->Start();
  GatewayOptions options;
  options.binary = binary;
  auto gw = GatewayProcess::New(options);
  if (!gw || !(*gw)->WriteConfig(config("http://" + (*backend)->Addr())) || !(*gw)->Start()) {
    std::fprintf(stderr, "gateway did not start\n");
    return 1;
  }
  std::printf("decision proxy: %d calls per run, %d rounds, logging on\n", requests, rounds);
  for (int concurrency : {1, 16}) {
    std::vector<double> d50, d99, g50, g99;
    int failures = 0;
    for (int round = 0; round < rounds; ++round) {
      auto direct = run((*backend)->Port(), concurrency, requests, &failures);
      auto through = run((*gw)->port(), concurrency, requests, &failures);
      d50.push_back(pct(direct, 0.5));
      d99.push_back(pct(direct, 0.99));
      g50.push_back(pct(through, 0.5));
      g99.push_back(pct(through, 0.99));
    }
    double md50 = pct(d50, 0.5), md99 = pct(d99, 0.5), mg50 = pct(g50, 0.5), mg99 = pct(g99, 0.5);
    std::printf(
        "  c%-2d direct p50 %7.1f us p99 %7.1f us | gateway p50 %7.1f us p99 %7.1f us | added "
        "p50 %7.1f us p99 %7.1f us%s\n",
        concurrency, md50, md99, mg50, mg99, mg50 - md50, mg99 - md99,
        failures ? " (failures!)" : "");
  }
  (*gw)->Stop();
  gw->reset();

  // ---- 2. audit over many logged decisions ----
  std::printf("audit over %d logged decision calls (3 questions each)\n", records);
  struct Query {
    const char* name;
    std::string target;
  };
  const Query queries[] = {
      {"list (limit 50)", "/api/decisions"},
      {"list question+below", "/api/decisions?question=m1.b0&below=0.7&limit=500"},
      {"stats", "/api/decisions/stats"},
      {"export jsonl", "/api/decisions/export?format=jsonl"},
      {"export csv", "/api/decisions/export"},
  };
  for (bool with_mirrors : {false, true}) {
    std::printf(with_mirrors ? " with a mirror record for every call:\n"
                             : " without mirror records:\n");
    for (const Query& q : queries) {
      auto g = GatewayProcess::New(options);
      if (!g || !(*g)->WriteConfig(config("http://127.0.0.1:1")) ||
          !writeRecords((*g)->home(), records) ||
          (with_mirrors &&
           !writeMirrors(zuvo::fs::Join((*g)->home(), "decisions", "mirror.jsonl"), records)) ||
          !(*g)->Start()) {
        std::fprintf(stderr, "gateway did not start\n");
        return 1;
      }
      Conn c((*g)->port());
      std::string warm;
      (void)c.Do("GET", "/api/decisions/settings", "", &warm);
      const long before = procKiB((*g)->pid(), "VmHWM:");
      std::string out;
      auto t0 = Clock::now();
      int status = c.Do("GET", q.target, "", &out);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      const long after = procKiB((*g)->pid(), "VmHWM:");
      std::printf("  %-22s status %d  %8.1f ms  %9zu bytes  peak RSS %6.1f MiB -> %6.1f MiB\n",
                  q.name, status, ms, out.size(), before / 1024.0, after / 1024.0);
      (*g)->Stop();
    }
  }

  // ---- 3. the mirror log's memory ----
  auto dir = zuvo::fs::MkdirTemp("", "zuvo-mirror-bench-");
  if (!dir) return 1;
  const std::string mirror_path = zuvo::fs::Join(*dir, "mirror.jsonl");
  if (!writeMirrors(mirror_path, records)) return 1;
  const double line =
      static_cast<double>(zuvo::fs::Stat(mirror_path).value_or(zuvo::fs::FileInfo{}).size) /
      records;
  {
    const size_t held = mallinfo2().uordblks;
    auto t0 = Clock::now();
    zuvo::decisions::MirrorLog log(mirror_path);
    const size_t n = log.size();
    const double load_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    const double allocated = static_cast<double>(mallinfo2().uordblks - held) / records;
    t0 = Clock::now();
    int found = 0;
    for (int i = 0; i < records; ++i) found += log.Get(callID(i)) ? 1 : 0;
    const double get_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf(
        "mirror log of %zu records, %.0f bytes a line: load %.1f ms, %d reads %.1f ms\n"
        "  memory a record: %.1f bytes allocated (index %.1f), %.3f of its line\n",
        n, line, load_ms, found, get_ms, allocated, static_cast<double>(log.IndexBytes()) / records,
        allocated / line);
  }
  (void)zuvo::fs::RemoveAll(*dir);
  return 0;
}
