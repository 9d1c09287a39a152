#include "base/http/http_client_roots.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"

namespace zuvo::http::internal {
namespace {

// The largest certificate file read. The system's whole bundle is a few hundred KiB; a larger
// file is no list of authorities, and reading it would hold up the start and its size in memory.
constexpr int64_t kMaxCertFileBytes = 32 << 20;

// The whole content of the regular file at `path` (links followed); nothing for anything else,
// a failure or a file over kMaxCertFileBytes, which is logged. The open never waits for a
// FIFO's writer.
std::optional<std::string> readRegular(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    out.emplace();
    char buf[64 << 10];
    // The size is checked as the bytes come too: the file may grow while it is read.
    while (static_cast<int64_t>(out->size()) <= kMaxCertFileBytes &&
           st.st_size <= kMaxCertFileBytes) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) out.reset();
      if (n <= 0) break;
      out->append(buf, static_cast<size_t>(n));
    }
    if (out &&
        (st.st_size > kMaxCertFileBytes || static_cast<int64_t>(out->size()) > kMaxCertFileBytes)) {
      out.reset();
      log::Printf(
          "http client: certificate file {} is over {} MiB; its certificates are not trusted",
          text::Quote(path), kMaxCertFileBytes >> 20);
    }
  }
  ::close(fd);
  return out;
}

// Every certificate in the PEM `text`, in order; other blocks and broken ones are skipped.
void appendPEM(std::string_view text, std::vector<X509*>* out) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return;
  for (;;) {
    // "TRUSTED CERTIFICATE" blocks too, as OpenSSL's own loading of the variables takes them.
    X509* cert = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr);
    if (cert != nullptr) {
      out->push_back(cert);
      continue;
    }
    const unsigned long err = ERR_peek_last_error();
    ERR_clear_error();
    // No further block: the end. Anything else was one bad block, already read past.
    const bool no_block =
        ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
    if (no_block || err == 0 || BIO_eof(bio)) break;
  }
  BIO_free(bio);
}

}  // namespace

std::shared_ptr<const ExtraRoots> ExtraRoots::FromEnvironment() {
  return FromEnvironment([](const char* name) { return std::getenv(name); });
}

std::shared_ptr<const ExtraRoots> ExtraRoots::FromEnvironment(const Getenv& getenv) {
  auto value = [&](const char* name) {
    const char* v = getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  // The files the variables name, in order: the file, then each folder's entries.
  std::vector<std::string> paths;
  if (std::string file = value("SSL_CERT_FILE"); !file.empty()) paths.push_back(std::move(file));
  const std::string dirs = value("SSL_CERT_DIR");
  std::string_view rest = dirs;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    auto entries = fs::ListDir(dir);
    if (!entries) continue;
    for (const fs::DirEntry& entry : *entries) {
      if (!entry.is_dir()) paths.push_back(fs::Join(dir, entry.name));
    }
  }
  // Clients are made at start and now and then (a selector probe, every call of a test), and
  // SSL_CERT_DIR often names the whole system folder, whose parse takes tens of milliseconds:
  // what was read last is kept, and read again only when a file's identity, size or time
  // differs. A stat costs microseconds; anything but a regular file is passed over unopened.
  std::string fingerprint;
  std::vector<const std::string*> regular;
  for (const std::string& path : paths) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    regular.push_back(&path);
    fingerprint.append(path).push_back('\0');
    for (long long n :
         {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
          static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
          static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
          static_cast<long long>(st.st_ctim.tv_nsec)}) {
      fingerprint.append(reinterpret_cast<const char*>(&n), sizeof n);
    }
  }
  static Mutex mu;
  static std::string last_fingerprint GUARDED_BY(mu);
  static std::shared_ptr<const ExtraRoots> last GUARDED_BY(mu);
  static bool read GUARDED_BY(mu) = false;
  MutexLock lock(mu);
  if (read && fingerprint == last_fingerprint) return last;

  std::vector<X509*> certs;
  for (const std::string* path : regular) {
    if (auto text = readRegular(*path)) appendPEM(*text, &certs);
  }
  // A hashed folder holds each certificate under two names: keep one of each.
  std::sort(certs.begin(), certs.end(), [](X509* a, X509* b) { return X509_cmp(a, b) < 0; });
  auto same = [](X509* a, X509* b) { return X509_cmp(a, b) == 0; };
  auto roots = std::shared_ptr<ExtraRoots>(new ExtraRoots());
  for (size_t i = 0; i < certs.size(); ++i) {
    if (!roots->certs_.empty() && same(roots->certs_.back(), certs[i])) {
      X509_free(certs[i]);
    } else {
      roots->certs_.push_back(certs[i]);
    }
  }
  if (roots->certs_.empty()) roots = nullptr;
  last_fingerprint = std::move(fingerprint);
  last = roots;
  read = true;
  return roots;
}

ExtraRoots::~ExtraRoots() {
  for (X509* cert : certs_) X509_free(cert);
  MutexLock lock(store_mu_);
  if (store_ != nullptr) X509_STORE_free(store_);
}

void ExtraRoots::Install(CURL* easy) const {
  // Curl has loaded the system store into the context when it calls back, so these add to it.
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &ExtraRoots::addToContext);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<ExtraRoots*>(this));
}

CURLcode ExtraRoots::addToContext(CURL*, void* ssl_ctx, void* self) {
  static_cast<const ExtraRoots*>(self)->TrustIn(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

void ExtraRoots::TrustIn(SSL_CTX* ctx) const {
  // Adding a certificate to a store costs a search of all it holds, so thousands of them took
  // a new connection hundreds of milliseconds. The first context's store (the system's, as curl
  // loaded it) gets them once, and every later context shares that store.
  MutexLock lock(store_mu_);
  if (store_ != nullptr) {
    SSL_CTX_set1_cert_store(ctx, store_);
    return;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (store == nullptr || X509_STORE_up_ref(store) != 1) return;
  // A certificate the store already holds is no failure (curl may share one store among its
  // connections).
  for (X509* cert : certs_) X509_STORE_add_cert(store, cert);
  ERR_clear_error();
  store_ = store;
}

}  // namespace zuvo::http::internal
