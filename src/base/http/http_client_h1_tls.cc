// The own path's TLS: a context per client and a session per connection, over a BIO of ours that
// reads and writes the socket as the plain path does (a send never blocks; a read blocks only
// when asked to, for at most the socket's receive time-out).
#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/http/http_client_h1.h"
#include "base/http/http_client_roots.h"

namespace zuvo::http::internal {

// What the BIO needs of its connection; the errno of the last failed socket call is kept here,
// since OpenSSL may call the library again before the caller looks at errno.
struct H1Conn::TlsIo {
  int fd = -1;
  bool block = false;  // a read may wait
  int err = 0;
};

namespace {

int bioWrite(BIO* b, const char* data, size_t n, size_t* written) {
  auto* io = static_cast<H1Conn::TlsIo*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t k = ::send(io->fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k >= 0) {
      *written = static_cast<size_t>(k);
      return 1;
    }
    if (errno == EINTR) continue;
    io->err = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return 0;
  }
}

int bioRead(BIO* b, char* data, size_t n, size_t* got) {
  auto* io = static_cast<H1Conn::TlsIo*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  for (;;) {
    ssize_t k = ::recv(io->fd, data, n, io->block ? 0 : MSG_DONTWAIT);
    if (k > 0) {
      *got = static_cast<size_t>(k);
      return 1;
    }
    if (k == 0) {
      io->err = 0;  // the end of the stream
      return 0;
    }
    if (errno == EINTR && !io->block) continue;
    io->err = errno == EINTR ? EAGAIN : errno;
    if (io->err == EAGAIN || io->err == EWOULDBLOCK) BIO_set_retry_read(b);
    return 0;
  }
}

long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zuvo h1 socket");
    if (m == nullptr) return m;
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

// curl's default trust (its bundle and folder, as built), read off a handle once.
void loadCurlDefaults(SSL_CTX* ctx) {
  CURL* easy = curl_easy_init();
  const char* file = nullptr;
  const char* dir = nullptr;
  if (easy != nullptr) {
    curl_easy_getinfo(easy, CURLINFO_CAINFO, &file);
    curl_easy_getinfo(easy, CURLINFO_CAPATH, &dir);
  }
  if (file != nullptr || dir != nullptr) {
    SSL_CTX_load_verify_locations(ctx, file, dir);
  } else {
    SSL_CTX_set_default_verify_paths(ctx);
  }
  if (easy != nullptr) curl_easy_cleanup(easy);
  ERR_clear_error();  // a missing folder is no failure
}

}  // namespace

// --- H1Tls ---

H1Tls::~H1Tls() {
  MutexLock lock(mu_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

bool H1Tls::CurlsOrigin(const std::string& origin) const {
  MutexLock lock(mu_);
  return ctx_failed_ || curls_.count(origin) > 0;
}

void H1Tls::GiveToCurl(const std::string& origin) {
  MutexLock lock(mu_);
  curls_.insert(origin);
}

SSL_CTX* H1Tls::Context() {
  MutexLock lock(mu_);
  if (ctx_ != nullptr || ctx_failed_) return ctx_;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  static constexpr unsigned char kAlpn[] = "\x02h2\x08http/1.1";
  if (ctx == nullptr || socketMethod() == nullptr ||
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof(kAlpn) - 1) != 0) {
    if (ctx != nullptr) SSL_CTX_free(ctx);
    ERR_clear_error();
    ctx_failed_ = true;
    return nullptr;
  }
  loadCurlDefaults(ctx);
  X509_STORE_set_flags(SSL_CTX_get_cert_store(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  if (roots_) roots_->TrustIn(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // An idle connection, or a stream between its events, keeps no record buffers.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                            SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A server that closes without close_notify ends the stream as a plain one would.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // One read takes what the socket has, not a record's header and then its body. What it takes
  // past a record is the session's until a read gives it out: the readers read until the
  // session wants the socket before they wait on it.
  SSL_CTX_set_read_ahead(ctx, 1);
  ctx_ = ctx;
  return ctx_;
}

// --- H1Conn's TLS ---

H1Conn::H1Conn(int fd, std::string origin) : fd_(fd), origin_(std::move(origin)) {}

H1Conn::~H1Conn() {
  freeTls();
  if (fd_ >= 0) ::close(fd_);
}

void H1Conn::AttachTls(ssl_st* ssl) {
  if (ssl_ != nullptr) SSL_free(ssl_);
  ssl_ = ssl;
  if (!io_) io_ = std::make_unique<TlsIo>();
  io_->fd = fd_;
  BIO* bio = BIO_new(socketMethod());
  if (bio == nullptr) return;  // the handshake then fails, and the origin goes to curl
  BIO_set_data(bio, io_.get());
  SSL_set_bio(ssl_, bio, bio);
}

namespace {

// errno for a failed TLS call, or 0 for the end of the stream.
int tlsFailure(SSL* ssl, int rc, int io_err) {
  switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_ZERO_RETURN:
      return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return EAGAIN;
    case SSL_ERROR_SYSCALL:
      return io_err;
    default:
      // A broken record or alert: no socket error to name, so a protocol one.
      return io_err != 0 && io_err != EAGAIN ? io_err : EPROTO;
  }
}

}  // namespace

ssize_t H1Conn::tlsRead(char* at, size_t room, bool block) {
  io_->block = block;
  io_->err = 0;
  ERR_clear_error();
  size_t got = 0;
  const int rc = SSL_read_ex(ssl_, at, room, &got);
  io_->block = false;
  if (rc == 1) return static_cast<ssize_t>(got);
  const int err = tlsFailure(ssl_, rc, io_->err);
  ERR_clear_error();
  if (err == 0) return 0;
  errno = err;
  return -1;
}

ssize_t H1Conn::SendTls(const char* p, size_t n) {
  io_->err = 0;
  ERR_clear_error();
  size_t wrote = 0;
  const int rc = SSL_write_ex(ssl_, p, n, &wrote);
  if (rc == 1) return static_cast<ssize_t>(wrote);
  const int err = tlsFailure(ssl_, rc, io_->err);
  ERR_clear_error();
  errno = err == 0 ? EPIPE : err;
  return -1;
}

// Peeks one decrypted byte: 1 when there is one, 0 when nothing but handshake messages came,
// -1 when the server closed or the session broke.
int H1Conn::tlsPeek() {
  io_->block = false;
  io_->err = 0;
  ERR_clear_error();
  char byte;
  size_t got = 0;
  const int rc = SSL_peek_ex(ssl_, &byte, 1, &got);
  if (rc == 1) return 1;
  const bool waiting = SSL_get_error(ssl_, rc) == SSL_ERROR_WANT_READ;
  ERR_clear_error();
  return waiting ? 0 : -1;
}

bool H1Conn::AnswerWaiting() {
  if (ssl_ != nullptr) return tlsPeek() == 1;
  char c;
  return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

bool H1Conn::StillQuiet() {
  if (ssl_ != nullptr) return tlsPeek() == 0;
  char byte;
  ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool H1Conn::TlsBuffered() const { return ssl_ != nullptr && SSL_has_pending(ssl_) == 1; }

void H1Conn::freeTls() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  ssl_ = nullptr;
}

}  // namespace zuvo::http::internal
