// The listener, the accept loop, and the hang-up watcher.
#include "base/http/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <list>

#include "base/http/http_server_internal.h"
#include "base/open_files.h"

namespace zuvo::http {
namespace {

using internal::Conn;
using internal::ConnLoop;
using internal::HangupWatcher;
using internal::LogLine;
using internal::RelayLoops;
using internal::WorkerPool;

// How often the watcher re-checks peers that closed while their last bytes were unread.
constexpr int kDrainPollMillis = 100;
// Pause before accepting again after the process ran out of descriptors or memory.
constexpr int kAcceptRetryMillis = 10;
// Accepted connections send TCP keep-alive probes after this long idle, and as often after.
constexpr int kKeepAliveSeconds = 15;
// With every slot taken, how often the accept loop looks for a stalled connection to close.
constexpr int kSlotPollMillis = 100;
// Accept errors (out of descriptors, threads or memory) repeat on every try while they last:
// one line per this long at most.
constexpr auto kAcceptLogInterval = std::chrono::seconds(1);

// Descriptors a connection may come to hold while it runs a request: its socket, the wake-up of
// a body read on another thread, and the upstream call its handler makes (a socket and the HTTP
// client's wake-up pair). One waiting for its peer holds its socket alone.
constexpr size_t kDescriptorsPerConnection = 5;
// Descriptors the accept loop leaves for everything else (the request log's records, blobs and
// index, the home's files, the upstream pool's idle connections coming and going): a call that
// was answered must still find one to record itself. At most a quarter of a small limit.
constexpr size_t kReservedDescriptors = 64;
// Descriptors are counted at least this often; in between, each accept counts as a whole
// connection's worth.
constexpr auto kDescriptorRecount = std::chrono::milliseconds(50);
// While the reserve would be touched, how often the accept loop looks again.
constexpr int kReservePollMillis = 50;

std::string errnoText(int err) {
  char buf[256];
  std::string s = strerror_r(err, buf, sizeof(buf));
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Code codeForErrno(int err) {
  switch (err) {
    case EADDRINUSE:
      return Code::kExists;
    case EACCES:
    case EPERM:
      return Code::kPermission;
    default:
      return Code::kUnavailable;
  }
}

// Go's net.SplitHostPort, with its messages.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) {
    return Failf(Code::kInvalid, "listen tcp: address {}: {}", hp, why);
  };
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    if (end + 1 != i) {
      return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair<std::string, std::string>{std::string(host), std::string(hp.substr(i + 1))};
}

Result<uint16_t> parsePort(std::string_view port) {
  if (port.empty()) return uint16_t{0};
  std::string_view digits = port;
  if (digits[0] == '+') digits.remove_prefix(1);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || end != digits.data() + digits.size()) {
    if (ec == std::errc::result_out_of_range) {
      return Failf(Code::kInvalid, "listen tcp: address {}: invalid port", port);
    }
    return Failf(Code::kInvalid, "listen tcp: lookup tcp/{}: unknown port", port);
  }
  if (ec != std::errc() || v > 65535) {
    return Failf(Code::kInvalid, "listen tcp: address {}: invalid port", port);
  }
  return static_cast<uint16_t>(v);
}

struct ListenAddr {
  sockaddr_storage sa{};
  socklen_t len = 0;
  bool wildcard = false;
};

// Resolves the host part: "" and unspecified addresses mean every interface (both families
// when the system allows), names take their first IPv4 address when they have one.
Result<ListenAddr> resolve(const std::string& host, uint16_t port) {
  ListenAddr out;
  in_addr v4{};
  in6_addr v6{};
  auto set6 = [&](const in6_addr& a, uint32_t scope) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&out.sa);
    s->sin6_family = AF_INET6;
    s->sin6_addr = a;
    s->sin6_port = htons(port);
    s->sin6_scope_id = scope;
    out.len = sizeof(sockaddr_in6);
  };
  auto set4 = [&](const in_addr& a) {
    auto* s = reinterpret_cast<sockaddr_in*>(&out.sa);
    s->sin_family = AF_INET;
    s->sin_addr = a;
    s->sin_port = htons(port);
    out.len = sizeof(sockaddr_in);
  };
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    out.wildcard = true;
    set6(in6addr_any, 0);
    return out;
  }
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    set4(v4);
    return out;
  }
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    set6(v6, 0);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
    return Failf(Code::kUnavailable, "listen tcp: lookup {}: no such host", host);
  }
  const addrinfo* pick = res;
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  if (pick->ai_family == AF_INET) {
    set4(reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr);
  } else {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(pick->ai_addr);
    set6(s6->sin6_addr, s6->sin6_scope_id);
  }
  freeaddrinfo(res);
  return out;
}

std::string localAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return internal::FormatSockAddr(&ss, len);
}

void tuneAccepted(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
  int secs = kKeepAliveSeconds;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
}

}  // namespace

namespace internal {

Result<std::unique_ptr<HangupWatcher>> HangupWatcher::New() {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return Failf(Code::kUnavailable, "epoll_create1: {}", errnoText(errno));
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int err = errno;
    ::close(ep);
    return Failf(Code::kUnavailable, "eventfd: {}", errnoText(err));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // ids start at 1
  epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev);
  return std::unique_ptr<HangupWatcher>(new HangupWatcher(ep, wake));
}

HangupWatcher::HangupWatcher(int epoll_fd, int wake_fd)
    : epoll_fd_(epoll_fd), wake_fd_(wake_fd), thread_([this] { run(); }) {}

HangupWatcher::~HangupWatcher() {
  stop_ = true;
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof(one));
  thread_.join();
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

std::shared_ptr<HangupWatcher::Watch> HangupWatcher::Register(int fd) {
  uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<Watch> w(new Watch(*this, id, fd));
  Shard& shard = shards_[id % kShards];
  {
    MutexLock lock(shard.mu);
    shard.watches.emplace(id, w);
  }
  epoll_event ev{};
  // Edge-triggered: the peer's FIN (or a reset) is reported once, whether or not a handler runs
  // then; pipelined bytes (EPOLLIN) are not asked for and must not look like a hang-up.
  ev.events = EPOLLRDHUP | EPOLLET;
  ev.data.u64 = id;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    MutexLock lock(shard.mu);
    shard.watches.erase(id);
    return nullptr;
  }
  return w;
}

void HangupWatcher::Unregister(const std::shared_ptr<Watch>& w) {
  {
    Shard& shard = shards_[w->id_ % kShards];
    MutexLock lock(shard.mu);
    shard.watches.erase(w->id_);
  }
  // The watcher may still hold it a moment; it must not touch the fd once it is closed. Closing
  // the fd takes it out of the epoll set.
  MutexLock lock(w->mu_);
  w->fd_ = -1;
  w->on_hangup_ = nullptr;
}

void HangupWatcher::Watch::Arm(std::function<void()> on_hangup) {
  std::vector<std::function<void()>> fire;
  {
    MutexLock lock(mu_);
    on_hangup_ = std::move(on_hangup);
    // The edge came before this request began (a request and its FIN sent together).
    if (peer_closed_) owner_.onClosedLocked(*this, false, &fire);
  }
  for (auto& f : fire) f();
}

void HangupWatcher::Watch::Disarm() {
  MutexLock lock(mu_);
  on_hangup_ = nullptr;
}

std::shared_ptr<HangupWatcher::Watch> HangupWatcher::find(uint64_t id) {
  Shard& shard = shards_[id % kShards];
  MutexLock lock(shard.mu);
  auto it = shard.watches.find(id);
  return it == shard.watches.end() ? nullptr : it->second;
}

bool HangupWatcher::drained(int fd) {
  int pending = 0;
  return ioctl(fd, FIONREAD, &pending) != 0 || pending == 0;
}

void HangupWatcher::onClosedLocked(Watch& w, bool reset, std::vector<std::function<void()>>* fire) {
  if (w.fd_ < 0 || !w.on_hangup_) return;
  if (reset || drained(w.fd_)) {
    fire->push_back(std::move(w.on_hangup_));
    w.on_hangup_ = nullptr;
    return;
  }
  // Closed after sending more than was read yet (a body, or a next request): a hang-up only
  // once those bytes are consumed.
  if (w.polled_) return;
  w.polled_ = true;
  {
    MutexLock lock(poll_mu_);
    polled_.push_back(w.shared_from_this());
  }
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof(one));
}

void HangupWatcher::run() {
  epoll_event events[64];
  std::vector<std::shared_ptr<Watch>> polled;  // this thread's copy of polled_
  for (;;) {
    int n = epoll_wait(epoll_fd_, events, 64, polled.empty() ? -1 : kDrainPollMillis);
    if (stop_) return;
    std::vector<std::function<void()>> fire;
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == 0) {
        uint64_t v;
        (void)!::read(wake_fd_, &v, sizeof(v));
        continue;
      }
      std::shared_ptr<Watch> w = find(id);
      if (!w) continue;
      MutexLock lock(w->mu_);
      w->peer_closed_ = true;
      onClosedLocked(*w, (events[i].events & (EPOLLHUP | EPOLLERR)) != 0, &fire);
    }
    {
      MutexLock lock(poll_mu_);
      for (auto& w : polled_) polled.push_back(std::move(w));
      polled_.clear();
    }
    // Peers that closed with bytes unread: a hang-up once drained; dropped from the list once
    // unregistered or disarmed (a later Arm adds them back).
    std::erase_if(polled, [&](const std::shared_ptr<Watch>& w) {
      MutexLock lock(w->mu_);
      if (w->fd_ < 0 || !w->on_hangup_) {
        w->polled_ = false;
        return true;
      }
      if (!drained(w->fd_)) return false;
      fire.push_back(std::move(w->on_hangup_));
      w->on_hangup_ = nullptr;
      w->polled_ = false;
      return true;
    });
    // A callback that throws must not take the watcher (and the process) down.
    for (auto& f : fire) {
      try {
        f();
      } catch (const std::exception& e) {
        LogLine(fmt::format("http: hang-up callback: {}", e.what()));
      } catch (...) {
        LogLine("http: hang-up callback: unknown exception");
      }
    }
  }
}

}  // namespace internal

struct Server::Impl {
  struct Slot {
    std::unique_ptr<Conn> conn;
    // Guarded by the server's mu, which the analysis cannot name from a nested struct.
    bool done = false;
  };

  Handler handler;
  ServerOptions options;
  int listen_fd = -1;
  int wake_fd = -1;
  int reap_fd = -1;  // an eventfd a connection's thread signals as it ends
  std::string addr;
  uint16_t port = 0;
  std::unique_ptr<HangupWatcher> watcher;
  // Connections run on the pool's workers while they have bytes to serve, and wait on the loop
  // in between; the loop hands them to the pool.
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<ConnLoop> loop;
  // Detached answers are relayed here; the loops hand their ends to the pool.
  std::unique_ptr<RelayLoops> relays;

  Mutex mu;
  CondVar cv;
  bool closing GUARDED_BY(mu) = false;
  bool serving GUARDED_BY(mu) = false;
  bool closed GUARDED_BY(mu) = false;  // Close finished
  std::list<Slot> conns GUARDED_BY(mu);
  size_t active GUARDED_BY(mu) = 0;
  std::thread background;

  // The accept loop's own (no lock): the descriptor count it last took, and since then.
  struct Descriptors {
    size_t at_start = 0;  // held when serving began: the listener, the log's files, ...
    size_t counted = 0;
    std::chrono::steady_clock::time_point counted_at;
    size_t accepted_since = 0;
    bool paused = false;  // the last check found no room
  } fds;
  std::chrono::steady_clock::time_point last_accept_log;

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
    if (reap_fd >= 0) ::close(reap_fd);
  }

  void reap() {
    std::list<Slot> done;
    {
      MutexLock lock(mu);
      for (auto it = conns.begin(); it != conns.end();) {
        auto next = std::next(it);
        if (it->done) done.splice(done.end(), conns, it);
        it = next;
      }
    }
    // Freed here, off the lock: a connection's buffers and parser go with it.
  }

  // A connection's last act: its slot is free, and the accept loop frees it.
  void connEnded(Slot* slot) {
    MutexLock lock(mu);
    slot->done = true;
    --active;
    cv.NotifyAll();
    // The accept loop frees the connection now, not at the next accept: an idle server keeps
    // no ended connection's buffers or descriptors.
    (void)eventfd_write(reap_fd, 1);
  }

  // One line of the accept loop's errors, unless one was logged less than a second ago.
  void logAcceptError(std::string_view line) {
    const auto now = std::chrono::steady_clock::now();
    if (last_accept_log.time_since_epoch().count() != 0 &&
        now - last_accept_log < kAcceptLogInterval) {
      return;
    }
    last_accept_log = now;
    LogLine(line);
  }

  // Whether one more connection fits below the open-file limit with the reserve kept. Each live
  // connection that is not waiting for its peer is taken to hold (or to be about to) a whole
  // connection's descriptors, so a burst of new clients cannot take what their own upstream
  // calls will need; a waiting one holds its socket.
  bool roomForConnection() {
    const size_t limit = openfiles::Limit();
    size_t live = 0;
    {
      MutexLock lock(mu);
      live = active;
    }
    if (live == 0) return true;  // a limit too small for the reserve still serves one at a time
    const size_t waiting = std::min(live, loop->Parked());
    const size_t reserve = std::min(kReservedDescriptors, limit / 4);
    auto estimate = [&] {
      return std::max(fds.counted + fds.accepted_since * kDescriptorsPerConnection,
                      fds.at_start + (live - waiting) * kDescriptorsPerConnection + waiting) +
             kDescriptorsPerConnection + reserve;
    };
    const auto now = std::chrono::steady_clock::now();
    if (now - fds.counted_at >= kDescriptorRecount || estimate() > limit) {
      Result<size_t> n = openfiles::CountOpen();
      if (!n) return false;  // not even one to look with
      fds.counted = *n;
      fds.counted_at = now;
      fds.accepted_since = 0;
    }
    return estimate() <= limit;
  }

  // No room for another connection while a client waits: as with every slot taken, the
  // connection that has waited longest for its peer gives its descriptors up once that wait
  // reached stalled_eviction_after, so stalled clients cannot hold them all; then this waits a
  // little for connections to end. True when closing.
  bool waitForDescriptors() {
    if (!fds.paused) {
      logAcceptError(fmt::format("http: Accept paused: {} of {} file descriptors in use",
                                 fds.counted, openfiles::Limit()));
    }
    fds.paused = true;
    if (options.stalled_eviction_after.count() > 0) {
      MutexLock lock(mu);
      Conn* victim = longestWaitingLocked(options.stalled_eviction_after, nullptr);
      lock.Unlock();
      // As in waitForSlot: the pointer outlives the lock, and Shutdown must run outside it.
      if (victim != nullptr) victim->Shutdown();
    }
    pollfd pfds[2] = {{wake_fd, POLLIN, 0}, {reap_fd, POLLIN, 0}};
    ::poll(pfds, 2, kReservePollMillis);
    if ((pfds[1].revents & POLLIN) != 0) {
      eventfd_t ended;
      (void)eventfd_read(reap_fd, &ended);
    }
    return (pfds[0].revents & POLLIN) != 0;
  }

  // Waits up to `millis` for Close; true when closing.
  bool waitWake(int millis) {
    pollfd pfd{wake_fd, POLLIN, 0};
    ::poll(&pfd, 1, millis);
    MutexLock lock(mu);
    return closing;
  }

  Result<void> serve();

  // The live connection (of peer `host`, when given) that has waited longest for its peer, at
  // least `min_wait`; null when none has.
  Conn* longestWaitingLocked(std::chrono::nanoseconds min_wait, const std::string_view* host)
      REQUIRES(mu) {
    const int64_t newest = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               (std::chrono::steady_clock::now() - min_wait).time_since_epoch())
                               .count();
    Conn* victim = nullptr;
    int64_t oldest = newest;
    for (Slot& s : conns) {
      if (s.done || s.conn->Ending()) continue;
      if (host != nullptr && s.conn->RemoteHost() != *host) continue;
      int64_t since = s.conn->WaitingSince();
      if (since != 0 && since <= oldest) {
        oldest = since;
        victim = s.conn.get();
      }
    }
    return victim;
  }

  // A peer address holding its share of the slots gives its longest waiting connection up for
  // the new one `fd`; when all of them are busy, the new one is closed (false).
  bool admitPeer(int fd, const sockaddr_storage& peer, socklen_t peer_len) {
    if (options.max_connections_per_address == 0) return true;
    const std::string addr = internal::FormatSockAddr(&peer, peer_len);
    const std::string_view host = std::string_view(addr).substr(0, addr.rfind(':'));
    MutexLock lock(mu);
    size_t held = 0;
    for (const Slot& s : conns) {
      held += !s.done && !s.conn->Ending() && s.conn->RemoteHost() == host ? 1 : 0;
    }
    if (held < options.max_connections_per_address) return true;
    Conn* victim = longestWaitingLocked(std::chrono::nanoseconds(0), &host);
    lock.Unlock();
    if (victim == nullptr) {
      ::close(fd);
      return false;
    }
    // As in waitForSlot: the pointer outlives the lock, and Shutdown must run outside it.
    victim->Shutdown();
    return true;
  }

  // Every slot is taken. While a client waits to be accepted, the connection that has waited
  // longest for its peer gives its slot up once that wait reached stalled_eviction_after; then
  // this waits (up to a short while) for a slot to free. True when closing.
  bool waitForSlot() {
    pollfd pfds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    ::poll(pfds, 2, kSlotPollMillis);
    if ((pfds[1].revents & POLLIN) != 0) return true;
    MutexLock lock(mu);
    if (closing) return true;
    if ((pfds[0].revents & POLLIN) == 0 || options.stalled_eviction_after.count() <= 0) {
      return false;
    }
    Conn* victim = longestWaitingLocked(options.stalled_eviction_after, nullptr);
    if (victim == nullptr) return false;
    // Conns are destroyed only on this thread (reap) or after serving ended, so the pointer
    // stays good outside the lock; Shutdown runs cancel callbacks, which must not run under it.
    const size_t before = active;
    lock.Unlock();
    victim->Shutdown();
    lock.Lock();
    cv.WaitFor(mu, std::chrono::milliseconds(kSlotPollMillis),
               [&]() REQUIRES(mu) { return closing || active < before; });
    return closing;
  }

  // Hands a new connection to a worker; false (the socket closed, the failure logged) when
  // no thread or memory could be had for it.
  bool startConn(int fd, const sockaddr_storage& peer, socklen_t peer_len) {
    Conn* conn = nullptr;
    try {
      std::string remote = internal::FormatSockAddr(&peer, peer_len);
      std::string local = localAddr(fd);
      MutexLock lock(mu);
      if (closing) {
        ::close(fd);
        return true;
      }
      conns.emplace_back();
      Slot* slot = &conns.back();
      try {
        slot->conn =
            std::make_unique<Conn>(fd, std::move(remote), std::move(local), handler, options,
                                   *watcher, *loop, *relays, [this, slot] { connEnded(slot); });
      } catch (...) {
        conns.pop_back();
        throw;
      }
      fd = -1;  // the Conn owns it now
      ++active;
      conn = slot->conn.get();
    } catch (const std::exception& e) {
      if (fd >= 0) ::close(fd);
      logAcceptError(
          fmt::format("http: Accept error: {}; retrying in {}ms", e.what(), kAcceptRetryMillis));
      return false;
    }
    if (pool->Run([conn] { conn->Resume(); })) return true;
    conn->End();
    logAcceptError(fmt::format("http: Accept error: no thread for a connection; retrying in {}ms",
                               kAcceptRetryMillis));
    return false;
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

Result<std::unique_ptr<Server>> Server::Listen(std::string_view addr, Handler handler,
                                               ServerOptions options) {
  ZUVO_ASSIGN_OR_RETURN(auto hp, splitHostPort(addr));
  ZUVO_ASSIGN_OR_RETURN(uint16_t port, parsePort(hp.second));
  ZUVO_ASSIGN_OR_RETURN(auto la, resolve(hp.first, port));
  // Go names the resolved address in its errors; a wildcard host stays empty (":4777").
  std::string shown =
      la.wildcard ? fmt::format(":{}", port) : internal::FormatSockAddr(&la.sa, la.len);

  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->options = options;
  int family = la.sa.ss_family;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && la.wildcard && family == AF_INET6) {
    // No IPv6 here: every IPv4 interface instead.
    auto* s = reinterpret_cast<sockaddr_in*>(&la.sa);
    std::memset(&la.sa, 0, sizeof(la.sa));
    s->sin_family = AF_INET;
    s->sin_addr.s_addr = htonl(INADDR_ANY);
    s->sin_port = htons(port);
    la.len = sizeof(sockaddr_in);
    family = AF_INET;
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) {
    int err = errno;
    return Fail(codeForErrno(err), fmt::format("listen tcp {}: socket: {}", shown, errnoText(err)));
  }
  impl->listen_fd = fd;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (family == AF_INET6) {
    int v6only = la.wildcard ? 0 : 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&la.sa), la.len) != 0) {
    int err = errno;
    return Fail(codeForErrno(err), fmt::format("listen tcp {}: bind: {}", shown, errnoText(err)));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    return Fail(codeForErrno(err), fmt::format("listen tcp {}: listen: {}", shown, errnoText(err)));
  }
  impl->addr = localAddr(fd);
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  impl->port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                       : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  impl->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) {
    return Failf(Code::kUnavailable, "listen tcp {}: eventfd: {}", shown, errnoText(errno));
  }
  impl->reap_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->reap_fd < 0) {
    return Failf(Code::kUnavailable, "listen tcp {}: eventfd: {}", shown, errnoText(errno));
  }
  ZUVO_ASSIGN_OR_RETURN(impl->watcher, HangupWatcher::New());
  impl->pool = std::make_unique<WorkerPool>();
  ZUVO_ASSIGN_OR_RETURN(impl->loop, ConnLoop::New(*impl->pool));
  impl->relays = std::make_unique<RelayLoops>(*impl->pool);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::Addr() const { return impl_->addr; }

uint16_t Server::Port() const { return impl_->port; }

Result<void> Server::Serve() { return impl_->serve(); }

Result<void> Server::Impl::serve() {
  {
    MutexLock lock(mu);
    if (closing) return Fail(Code::kCanceled, "http: Server closed");
    if (serving) return Fail(Code::kInvalid, "http: Server already serving");
    serving = true;
  }
  fds.at_start = openfiles::CountOpen().value_or(0);
  auto finish = [this](Result<void> r) {
    MutexLock lock(mu);
    serving = false;
    cv.NotifyAll();
    return r;
  };
  for (;;) {
    reap();
    {
      MutexLock lock(mu);
      if (closing) break;
      if (options.max_connections > 0 && active >= options.max_connections) {
        lock.Unlock();
        if (waitForSlot()) break;
        continue;
      }
    }
    pollfd pfds[3] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {reap_fd, POLLIN, 0}};
    if (::poll(pfds, 3, -1) < 0 && errno != EINTR) {
      return finish(Failf(Code::kUnavailable, "accept tcp {}: poll: {}", addr, errnoText(errno)));
    }
    if ((pfds[1].revents & POLLIN) != 0) break;
    if ((pfds[2].revents & POLLIN) != 0) {
      eventfd_t ended;
      (void)eventfd_read(reap_fd, &ended);
      continue;  // reaped at the top
    }
    if ((pfds[0].revents & POLLIN) == 0) continue;
    // Clients wait in the backlog while the descriptors left are the reserve's.
    if (!roomForConnection()) {
      if (waitForDescriptors()) break;
      continue;
    }
    fds.paused = false;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof(peer);
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        logAcceptError(
            fmt::format("http: Accept error: accept tcp {}: accept4: {}; retrying in {}ms", addr,
                        errnoText(err), kAcceptRetryMillis));
        if (waitWake(kAcceptRetryMillis)) break;
        continue;
      }
      return finish(Failf(Code::kUnavailable, "accept tcp {}: accept4: {}", addr, errnoText(err)));
    }
    ++fds.accepted_since;
    tuneAccepted(fd);
    if (!admitPeer(fd, peer, peer_len)) continue;
    if (!startConn(fd, peer, peer_len)) {
      // Out of threads or memory: this client is dropped; the server keeps serving.
      if (waitWake(kAcceptRetryMillis)) break;
    }
  }
  return finish(Fail(Code::kCanceled, "http: Server closed"));
}

void Server::Start() {
  if (impl_->background.joinable()) return;
  impl_->background = std::thread([impl = impl_.get()] {
    auto r = impl->serve();
    if (!r && !r.error().Is(Code::kCanceled)) LogLine("http: " + r.error().message);
  });
}

void Server::Close() {
  Impl& s = *impl_;
  {
    MutexLock lock(s.mu);
    if (s.closed) return;
    s.closing = true;
    s.cv.NotifyAll();
  }
  uint64_t one = 1;
  (void)!::write(s.wake_fd, &one, sizeof(one));
  if (s.background.joinable()) s.background.join();
  std::list<Impl::Slot> conns;
  {
    MutexLock lock(s.mu);
    s.cv.Wait(s.mu, [&]() REQUIRES(s.mu) { return !s.serving; });
    ::close(s.listen_fd);
    s.listen_fd = -1;
    conns.splice(conns.end(), s.conns);
  }
  // Drain and Shutdown run cancel callbacks: not under the lock.
  if (s.options.close_grace.count() > 0) {
    for (auto& slot : conns) slot.conn->Drain();
    MutexLock lock(s.mu);
    s.cv.WaitFor(s.mu, s.options.close_grace, [&]() REQUIRES(s.mu) { return s.active == 0; });
  }
  for (auto& slot : conns) slot.conn->Shutdown(CancelCause::kShutdown);
  {
    // Parked connections end on the loop, running ones on their workers, as their sockets fail.
    MutexLock lock(s.mu);
    s.cv.Wait(s.mu, [&]() REQUIRES(s.mu) { return s.active == 0; });
  }
  conns.clear();
  s.relays.reset();
  s.loop.reset();
  s.pool.reset();
  MutexLock lock(s.mu);
  s.closed = true;
}

}  // namespace zuvo::http
