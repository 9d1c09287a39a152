// The relay loops: detached answers sent on a few event-loop threads instead of one thread each.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <thread>

#include "base/http/http_server_internal.h"

namespace zuvo::http::internal {
namespace asio = boost::asio;

namespace {

// Bytes asked of a source per read, in one buffer per loop that every relay on it shares.
constexpr size_t kRelayReadBytes = 32 * 1024;
// Reads one relay makes in a row before the loop turns to the others, so a source that always
// has bytes cannot hold the loop.
constexpr int kReadsPerTurn = 16;
// The most loops, whatever the core count.
constexpr size_t kMaxLoops = 64;

}  // namespace

struct RelayLoops::Loop {
  Loop() : io(1), work(asio::make_work_guard(io)), scratch(new char[kRelayReadBytes]) {}

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::unique_ptr<char[]> scratch;  // the loop thread's alone
  std::thread thread;
};

// One answer being relayed; owned by the handlers waiting on its loop. The client's socket is
// lent (released, never closed, when the relay ends); the source's is watched through a
// duplicate of its own.
class RelayLoops::Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(RelayLoops& owner, Loop& loop, RelayJob& job)
      : owner_(owner),
        loop_(loop),
        client_(loop.io),
        source_(loop.io),
        timer_(loop.io),
        answer_(*job.answer),
        write_idle_timeout_(job.write_idle_timeout),
        local_addr_(std::move(job.local_addr)),
        remote_addr_(std::move(job.remote_addr)),
        finish_(std::move(job.finish)) {}

  // Registers the sockets with the loop; false when the kernel refuses one.
  bool Assign(int client_fd, int source_fd) {
    boost::system::error_code ec;
    client_.assign(client_fd, ec);
    if (!ec && source_fd >= 0) watch(source_fd, ec);
    if (!ec) return true;
    letGo();
    return false;
  }

  // The first turn runs here, on the thread that starts the relay, so the first bytes do not
  // wait for the hop to the loop; whatever has to wait (for the source, the client, or the
  // end's bytes) goes on on the loop. The header leaves with the first piece of the body, as it
  // would from the handler.
  void Begin(std::string head) {
    pending_ = std::move(head);
    guarded([&] { pump(true); });
  }

 private:
  enum class Sent { kAll, kPartly, kFailed };

  // Reads and sends until the source has nothing, the client is slow, or the turn is over. The
  // first turn reads into a buffer of its own (the loop may be using its own for another relay
  // now) and hands whatever has to wait to the loop.
  void pump(bool first = false) {
    std::unique_ptr<char[]> own;
    if (first) own = std::make_unique_for_overwrite<char[]>(kRelayReadBytes);
    char* const buf = first ? own.get() : loop_.scratch.get();
    auto next = [&](auto step) {
      if (!first) return step();
      asio::post(loop_.io, [self = shared_from_this(), step]() mutable { self->guarded(step); });
    };
    for (int i = 0; i < kReadsPerTurn; ++i) {
      auto n = answer_.Read(buf, kRelayReadBytes);
      if (!n) {
        next([this, error = n.error()]() mutable {
          finishAfterPending(RelayEnd::Kind::kReadFailed, std::move(error));
        });
        return;
      }
      if (!*n) {
        next([this] { waitForSource(); });
        return;
      }
      if (**n == 0) {
        next([this] { finishAfterPending(RelayEnd::Kind::kDone, std::nullopt); });
        return;
      }
      switch (sendChunk(std::string_view(buf, **n))) {
        case Sent::kAll:
          continue;
        case Sent::kPartly:
          next([this] { waitWritable(true); });
          return;
        case Sent::kFailed:
          return;
      }
    }
    asio::post(loop_.io, [self = shared_from_this()] { self->guarded([&] { self->pump(); }); });
  }

  // The source had nothing: waits for its socket, which it may name only once a read had to
  // wait for it.
  void waitForSource() {
    if (!source_.is_open() && !watchSource()) return;
    if (!source_.is_open()) {
      // Reads that never wait came back empty: look again on the next turn.
      asio::post(loop_.io, [self = shared_from_this()] { self->guarded([&] { self->pump(); }); });
      return;
    }
    source_.async_wait(asio::posix::descriptor_base::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                         if (!self->ended_ && !ec) self->guarded([&] { self->pump(); });
                       });
  }

  // Registers the source's socket once it names one; false when the kernel refused it (the
  // relay ended).
  bool watchSource() {
    const int fd = answer_.PollFd();
    if (fd < 0) return true;
    boost::system::error_code ec;
    watch(fd, ec);
    if (!ec) return true;
    end(RelayEnd::Kind::kReadFailed,
        zuvo::Error(Code::kUnavailable, fmt::format("relay: {}", ec.message())));
    return false;
  }

  // Registers a duplicate of the source's socket, ours to close: the source may close its own
  // (or hand it back to a pool) inside the read that ends it, and its number may then be another
  // socket's, even one that another relay registers with this loop.
  void watch(int fd, boost::system::error_code& ec) {
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
      ec = boost::system::error_code(errno, boost::system::system_category());
      return;
    }
    source_.assign(own, ec);
    if (ec) ::close(own);
  }

  // The source ended: the bytes still owed (a header that waited for the first piece of the
  // body) go out first, then the relay ends.
  void finishAfterPending(RelayEnd::Kind kind, std::optional<zuvo::Error> error) {
    if (pending_.empty()) {
      end(kind, std::move(error));
      return;
    }
    due_end_ = kind;
    due_error_ = std::move(error);
    sendPending();
  }

  // Sends one piece of the body, chunked, after what is still owed, in one send; what the
  // socket does not take now waits in pending_ (kPartly), for the caller to wait on.
  Sent sendChunk(std::string_view chunk) {
    char size_line[24];
    const int size_len = std::snprintf(size_line, sizeof(size_line), "%zx\r\n", chunk.size());
    const std::string_view parts[] = {
        pending_, {size_line, static_cast<size_t>(size_len)}, chunk, "\r\n"};
    iovec iov[4];
    size_t total = 0;
    for (size_t i = 0; i < 4; ++i) {
      iov[i] = {const_cast<char*>(parts[i].data()), parts[i].size()};
      total += parts[i].size();
    }
    msghdr msg{};
    msg.msg_iov = pending_.empty() ? iov + 1 : iov;
    msg.msg_iovlen = pending_.empty() ? 3 : 4;
    ssize_t sent;
    do {
      sent = ::sendmsg(client_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      end(RelayEnd::Kind::kWriteFailed, WriteFailure(local_addr_, remote_addr_, errno));
      return Sent::kFailed;
    }
    size_t done = sent < 0 ? 0 : static_cast<size_t>(sent);
    if (done == total) {
      pending_.clear();
      relayed(chunk);
      return Sent::kAll;
    }
    // The client is slow: the rest waits, and the chunk counts once it went out.
    std::string rest;
    rest.reserve(total - done);
    for (std::string_view part : parts) {
      const size_t skip = std::min(done, part.size());
      done -= skip;
      rest.append(part.substr(skip));
    }
    pending_ = std::move(rest);
    held_.assign(chunk);
    return Sent::kPartly;
  }

  // Sends what is pending; once it is all out, the held chunk counts and reading goes on.
  void sendPending() {
    for (;;) {
      ssize_t sent = ::send(client_.native_handle(), pending_.data(), pending_.size(),
                            MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        waitWritable(false);
        return;
      }
      if (sent < 0) {
        end(RelayEnd::Kind::kWriteFailed, WriteFailure(local_addr_, remote_addr_, errno));
        return;
      }
      pending_.erase(0, static_cast<size_t>(sent));
      progressed_ = true;
      if (pending_.empty()) break;
    }
    std::string().swap(pending_);
    if (timer_armed_) {
      boost::system::error_code ignored;
      timer_.cancel(ignored);
      timer_armed_ = false;
    }
    if (!held_.empty()) {
      std::string chunk;
      chunk.swap(held_);
      relayed(chunk);
    }
    if (due_end_) {
      end(*due_end_, std::move(due_error_));
      return;
    }
    pump();
  }

  void waitWritable(bool progressed) {
    progressed_ = progressed_ || progressed;
    client_.async_wait(asio::posix::descriptor_base::wait_write,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                         if (!self->ended_ && !ec) self->guarded([&] { self->sendPending(); });
                       });
    if (write_idle_timeout_.count() <= 0) return;
    // The clock restarts with every send that moved bytes (re-arming cancels the last wait):
    // only a client taking none runs it out.
    if (progressed_ || !timer_armed_) {
      progressed_ = false;
      timer_armed_ = true;
      timer_.expires_after(write_idle_timeout_);
      timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (self->ended_ || ec) return;
        self->end(RelayEnd::Kind::kWriteFailed,
                  WriteFailure(self->local_addr_, self->remote_addr_, 0));
      });
    }
  }

  // Runs a step of the relay; one that throws (an allocation) ends the relay, not the loop.
  template <typename Fn>
  void guarded(Fn&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      end(RelayEnd::Kind::kReadFailed, zuvo::Error(Code::kIO, fmt::format("relay: {}", e.what())));
    } catch (...) {
      end(RelayEnd::Kind::kReadFailed, zuvo::Error(Code::kIO, "relay: unknown exception"));
    }
  }

  void relayed(std::string_view chunk) {
    relayed_ += static_cast<int64_t>(chunk.size());
    answer_.Relayed(chunk);
  }

  void letGo() {
    boost::system::error_code ignored;
    if (client_.is_open()) (void)client_.release();
    // Released (taken out of the epoll set) before it is closed: closing a duplicate alone
    // would leave the registration of a socket the source still holds.
    if (source_.is_open()) ::close(source_.release());
    timer_.cancel(ignored);
  }

  void end(RelayEnd::Kind kind, std::optional<zuvo::Error> error) {
    if (ended_) return;
    ended_ = true;
    // At once: a source that ended may have handed its socket back to a pool already.
    letGo();
    RelayEnd e;
    e.kind = kind;
    e.error = std::move(error);
    e.relayed = relayed_;
    std::string().swap(pending_);
    std::string().swap(held_);
    owner_.running_.fetch_sub(1, std::memory_order_relaxed);
    auto finish = std::move(finish_);
    // The answer's finish may block (a record saved): a worker's job, not the loop's.
    bool handed = false;
    try {
      handed = owner_.pool_.Run([finish, e] { finish(e); });
    } catch (...) {
    }
    if (!handed) finish(e);
  }

  RelayLoops& owner_;
  Loop& loop_;
  asio::posix::stream_descriptor client_;
  asio::posix::stream_descriptor source_;
  asio::steady_timer timer_;
  DetachedAnswer& answer_;  // not touched once ended
  const std::chrono::milliseconds write_idle_timeout_;
  const std::string local_addr_, remote_addr_;
  std::function<void(RelayEnd)> finish_;
  std::string pending_;                    // bytes the client is still owed
  std::string held_;                       // the chunk they end, counted once they are out
  std::optional<RelayEnd::Kind> due_end_;  // the source's end, once what is owed is out
  std::optional<zuvo::Error> due_error_;
  int64_t relayed_ = 0;
  bool timer_armed_ = false;
  bool progressed_ = false;
  bool ended_ = false;
};

RelayLoops::RelayLoops(WorkerPool& pool) : pool_(pool) {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  MutexLock lock(mu_);
  loops_.resize(std::min(cores, kMaxLoops));
}

RelayLoops::~RelayLoops() {
  MutexLock lock(mu_);
  for (auto& loop : loops_) {
    if (!loop) continue;
    loop->work.reset();
    loop->io.stop();
    if (loop->thread.joinable()) loop->thread.join();
  }
}

RelayLoops::Loop* RelayLoops::pick() {
  MutexLock lock(mu_);
  const size_t i = next_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
  std::unique_ptr<Loop>& loop = loops_[i];
  if (loop) return loop.get();
  try {
    auto made = std::make_unique<Loop>();
    Loop* l = made.get();
    made->thread = std::thread([l] { l->io.run(); });
    loop = std::move(made);
    return l;
  } catch (const std::exception& e) {
    LogLine(fmt::format("http: no relay loop: {}", e.what()));
    return nullptr;
  }
}

bool RelayLoops::Start(RelayJob& job) {
  Loop* loop = pick();
  if (loop == nullptr) return false;
  std::shared_ptr<Relay> relay;
  try {
    relay = std::make_shared<Relay>(*this, *loop, job);
  } catch (const std::exception&) {
    return false;
  }
  // Registering a descriptor is safe from any thread; the relay's work is the loop's alone.
  if (!relay->Assign(job.client_fd, job.answer->PollFd())) {
    job.finish = nullptr;  // moved into the relay; the caller relays on its own thread
    return false;
  }
  running_.fetch_add(1, std::memory_order_relaxed);
  relay->Begin(std::move(job.head));
  return true;
}

}  // namespace zuvo::http::internal
