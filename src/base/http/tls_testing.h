// TLS for tests: a certificate authority of the test's own, a loopback HTTPS server with a
// certificate it issues, and a CONNECT proxy that tunnels to such a server, as a TLS-inspecting
// proxy in front of an upstream does. Header-only, over OpenSSL; nothing here leaves 127.0.0.1.
//
//   TestCA ca("zuvo test CA");
//   TLSServer server(ca, {"127.0.0.1"}, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
//   ... SSL_CERT_FILE=<ca.PEM() written to a file>, then GET server.Url("/x") ...
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace zuvo::http::tlstest {

// Upper bound for any wait of these servers, so a broken client fails a test instead of
// hanging it; only a broken client makes them wait that long.
inline constexpr std::chrono::seconds kPatience{20};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// A key and the certificate for it.
struct Identity {
  KeyPtr key;
  CertPtr cert;
};

namespace detail {

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("tls test setup: ") + what);
}

// A certificate for `key` named `cn`, signed by `issuer` (itself when null), with the
// extensions given as (NID, OpenSSL config value).
inline CertPtr makeCert(const std::string& cn, EVP_PKEY* key, const Identity* issuer,
                        const std::vector<std::pair<int, std::string>>& extensions) {
  static std::atomic<long> serial{1};
  CertPtr x(X509_new());
  check(x != nullptr, "X509_new");
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 24 * 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* issuer_cert = issuer != nullptr ? issuer->cert.get() : x.get();
  X509_set_issuer_name(x.get(), X509_get_subject_name(issuer_cert));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer_cert, x.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "X509V3_EXT_conf_nid");
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  check(X509_sign(x.get(), issuer != nullptr ? issuer->key.get() : key, EVP_sha256()) > 0,
        "X509_sign");
  return x;
}

inline KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

inline std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// A listening socket on 127.0.0.1 with a free port.
inline int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(fd, 16) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

inline void setTimeouts(int fd) {
  timeval tv{static_cast<time_t>(kPatience.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Accepts connections on 127.0.0.1 (a free port) and runs `serve` on each, one at a time, on a
// thread of its own, until it is destroyed.
class Acceptor {
 public:
  explicit Acceptor(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    listen_fd_ = listenLoopback(&port_);
    thread_ = std::thread([this] { run(); });
  }
  ~Acceptor() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  int port() const { return port_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      setTimeouts(fd);
      serve_(fd);
      ::close(fd);
    }
  }

  const std::function<void(int fd)> serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The length of the HTTP/1.1 message whose header ends at `head_end` in `buf`, when it is all
// there: a Content-Length body or a chunked one; 0 while more is needed.
inline size_t messageLength(std::string_view buf, size_t head_end) {
  std::string head(buf.substr(0, head_end));
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    size_t end = buf.find("\r\n0\r\n\r\n", head_end - 2);
    return end == std::string_view::npos ? 0 : end + 7;
  }
  size_t at = head.find("\r\ncontent-length:");
  size_t body = at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
  return buf.size() >= head_end + body ? head_end + body : 0;
}

}  // namespace detail

// A certificate authority: a self-signed certificate that may sign server certificates.
class TestCA {
 public:
  explicit TestCA(std::string name) {
    ca_.key = detail::newKey();
    ca_.cert = detail::makeCert(name, ca_.key.get(), nullptr,
                                {{NID_basic_constraints, "critical,CA:TRUE"},
                                 {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                 {NID_subject_key_identifier, "hash"}});
  }

  // Its certificate in PEM.
  std::string PEM() const { return detail::pem(ca_.cert.get()); }
  // The name OpenSSL's folder lookup finds it under ("<subject hash>.0", as c_rehash makes).
  std::string HashedName() const {
    char name[32];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca_.cert.get()));
    return name;
  }
  // A server certificate for `hosts` (DNS names, or IP addresses such as "127.0.0.1").
  Identity Issue(const std::vector<std::string>& hosts) const {
    std::string names;
    for (const std::string& h : hosts) {
      bool ip = !h.empty() && h.find_first_not_of("0123456789.") == std::string::npos;
      if (!names.empty()) names += ',';
      names += ip ? "IP:" : "DNS:";
      names += h;
    }
    Identity leaf;
    leaf.key = detail::newKey();
    leaf.cert = detail::makeCert(hosts.empty() ? "server" : hosts[0], leaf.key.get(), &ca_,
                                 {{NID_basic_constraints, "critical,CA:FALSE"},
                                  {NID_key_usage, "critical,digitalSignature"},
                                  {NID_ext_key_usage, "serverAuth"},
                                  {NID_subject_alt_name, names},
                                  {NID_authority_key_identifier, "keyid:always"}});
    return leaf;
  }

 private:
  Identity ca_;
};

// A loopback HTTPS server (HTTP/1.1) with a certificate `ca` issues for `hosts`. Each
// connection gets one request, answered with `response` (raw bytes), and is then closed, so
// every call makes a new handshake. Connections are served one at a time. With `alpn`, the
// handshake picks that protocol when the client offers it (the bytes that follow are still read
// as HTTP/1.1 heads). With `piece`, the response goes out in writes (records) of that many
// bytes.
class TLSServer {
 public:
  TLSServer(const TestCA& ca, const std::vector<std::string>& hosts, std::string response,
            std::string alpn = "", size_t piece = 0)
      : response_(std::move(response)), alpn_(std::move(alpn)), piece_(piece) {
    Identity id = ca.Issue(hosts);
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    detail::check(ctx_ != nullptr, "SSL_CTX_new");
    detail::check(SSL_CTX_use_certificate(ctx_.get(), id.cert.get()) == 1, "use_certificate");
    detail::check(SSL_CTX_use_PrivateKey(ctx_.get(), id.key.get()) == 1, "use_PrivateKey");
    if (!alpn_.empty()) SSL_CTX_set_alpn_select_cb(ctx_.get(), &TLSServer::selectAlpn, this);
    // OpenSSL writes with write(): a client that leaves right after the handshake (while the
    // server sends its session tickets) must not end the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    acceptor_ = std::make_unique<detail::Acceptor>([this](int fd) { serve(fd); });
  }
  TLSServer(const TLSServer&) = delete;
  TLSServer& operator=(const TLSServer&) = delete;

  int port() const { return acceptor_->port(); }
  std::string Url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  // The request heads received, in order.
  std::vector<std::string> requests() const {
    MutexLock lock(mu_);
    return requests_;
  }
  // Handshakes completed so far.
  int handshakes() const {
    MutexLock lock(mu_);
    return handshakes_;
  }

 private:
  static int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen,
                        const unsigned char* in, unsigned int inlen, void* arg) {
    const std::string& want = static_cast<TLSServer*>(arg)->alpn_;
    for (unsigned int i = 0; i < inlen; i += 1u + in[i]) {
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == want) {
        *out = in + i + 1;
        *outlen = in[i];
        return SSL_TLSEXT_ERR_OK;
      }
    }
    return SSL_TLSEXT_ERR_NOACK;
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      {
        MutexLock lock(mu_);
        ++handshakes_;
      }
      std::string buf;
      char chunk[16384];
      size_t head_end = std::string::npos;
      for (;;) {
        int n = SSL_read(ssl, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        if (head_end == std::string::npos) {
          size_t at = buf.find("\r\n\r\n");
          if (at != std::string::npos) head_end = at + 4;
        }
        if (head_end != std::string::npos && detail::messageLength(buf, head_end) > 0) {
          {
            MutexLock lock(mu_);
            requests_.push_back(buf.substr(0, head_end));
          }
          const size_t piece = piece_ == 0 ? response_.size() : piece_;
          // Corked, the records reach the client at once, as one read of its socket.
          int on = 1, off = 0;
          ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
          for (size_t at = 0; at < response_.size(); at += piece) {
            const std::string_view part = std::string_view(response_).substr(at, piece);
            if (SSL_write(ssl, part.data(), static_cast<int>(part.size())) <= 0) break;
          }
          ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
          SSL_shutdown(ssl);
          break;
        }
      }
    }
    SSL_free(ssl);
    ERR_clear_error();
  }

  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };

  const std::string response_;
  const std::string alpn_;
  const size_t piece_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  mutable Mutex mu_;
  std::vector<std::string> requests_ GUARDED_BY(mu_);
  int handshakes_ GUARDED_BY(mu_) = 0;
  std::unique_ptr<detail::Acceptor> acceptor_;  // last: stopped before the rest goes
};

// An HTTP proxy that answers every CONNECT with 200 and tunnels the connection to
// 127.0.0.1:`target_port`, whatever host it names. Tunnels are served one at a time.
class TunnelProxy {
 public:
  explicit TunnelProxy(int target_port) : target_port_(target_port) {
    acceptor_ = std::make_unique<detail::Acceptor>([this](int fd) { serve(fd); });
  }
  TunnelProxy(const TunnelProxy&) = delete;
  TunnelProxy& operator=(const TunnelProxy&) = delete;

  int port() const { return acceptor_->port(); }
  // The request lines received ("CONNECT example.invalid:443 HTTP/1.1").
  std::vector<std::string> requests() const {
    MutexLock lock(mu_);
    return requests_;
  }

 private:
  void serve(int client) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1) head += c;
    {
      MutexLock lock(mu_);
      requests_.push_back(head.substr(0, head.find("\r\n")));
    }
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(target_port_));
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string_view ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      ::send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
      splice(client, upstream);
    }
    ::close(upstream);
  }
  // Copies both ways until either side closes or nothing moves for kPatience.
  static void splice(int a, int b) {
    char buf[16384];
    for (;;) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, static_cast<int>(kPatience.count() * 1000)) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  const int target_port_;
  mutable Mutex mu_;
  std::vector<std::string> requests_ GUARDED_BY(mu_);
  std::unique_ptr<detail::Acceptor> acceptor_;  // last: stopped before the rest goes
};

// Terminates TLS in front of a plain server on 127.0.0.1:`target_port`, as a TLS-terminating
// reverse proxy does: every connection on a thread of its own, so many can stay open at once,
// its bytes piped both ways until either side ends or the front is destroyed.
class TLSFront {
 public:
  TLSFront(const TestCA& ca, const std::vector<std::string>& hosts, int target_port)
      : target_port_(target_port) {
    Identity id = ca.Issue(hosts);
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    detail::check(ctx_ != nullptr, "SSL_CTX_new");
    detail::check(SSL_CTX_use_certificate(ctx_.get(), id.cert.get()) == 1, "use_certificate");
    detail::check(SSL_CTX_use_PrivateKey(ctx_.get(), id.key.get()) == 1, "use_PrivateKey");
    acceptor_ = std::make_unique<detail::Acceptor>([this](int fd) {
      // The acceptor closes its descriptor: the connection's thread keeps a duplicate.
      const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (own < 0) return;
      MutexLock lock(mu_);
      pipes_.emplace_back([this, own] { pipe(own); });
    });
  }
  ~TLSFront() {
    acceptor_.reset();
    stop_ = true;
    std::vector<std::thread> pipes;
    {
      MutexLock lock(mu_);
      pipes.swap(pipes_);
    }
    for (std::thread& t : pipes) t.join();
  }
  TLSFront(const TLSFront&) = delete;
  TLSFront& operator=(const TLSFront&) = delete;

  int port() const { return acceptor_->port(); }
  std::string Url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }

 private:
  void pipe(int fd) {
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(target_port_));
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, fd);
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        SSL_accept(ssl) == 1) {
      char buf[16384];
      while (!stop_) {
        pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
        // Bytes OpenSSL already decrypted show on no socket.
        if (SSL_pending(ssl) == 0 && ::poll(p, 2, 50) <= 0) continue;
        if (SSL_pending(ssl) > 0 || p[0].revents != 0) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0 || ::send(up, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
        }
        if (p[1].revents != 0) {
          const ssize_t n = ::recv(up, buf, sizeof buf, 0);
          if (n <= 0 || SSL_write(ssl, buf, static_cast<int>(n)) != n) break;
        }
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
    ::close(up);
    ::close(fd);
  }

  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };

  const int target_port_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  std::atomic<bool> stop_{false};
  Mutex mu_;
  std::vector<std::thread> pipes_ GUARDED_BY(mu_);
  std::unique_ptr<detail::Acceptor> acceptor_;  // last: stopped before the rest goes
};

}  // namespace zuvo::http::tlstest
