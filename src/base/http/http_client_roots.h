// Certificate authorities the environment adds to the system store, for the HTTP client.
//
// SSL_CERT_FILE names a file and SSL_CERT_DIR a colon-separated list of folders, as programs on
// OpenSSL's and Go's defaults read them: every PEM certificate in that file and in each regular
// file of those folders (a hashed folder made by c_rehash, whose <hash>.0 entries link to the
// certificates, included) is trusted beside the system store, which stays as it is; the
// variables add to it and never replace it. An empty variable counts as unset; a file or folder
// that cannot be read, anything but a regular file, and a block that is no certificate are
// passed over without a word. Nothing is opened in a way that can block (a FIFO at the
// name is skipped).
//
// The certificates are read once, when the client is made, and handed to every TLS handshake
// the client starts: an upstream's, one through a CONNECT tunnel, and an HTTPS proxy's. A client
// made later shares what the last one read while every file is the one read then (same
// identity, size and times); a changed file is read again. The trust store they make with the
// system's is built once, at the first handshake, and shared by every later one. A file over
// a size no list of authorities reaches is not read, and a line naming it is logged.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <vector>

#include "base/mutex.h"

struct x509_st;
struct x509_store_st;
struct ssl_ctx_st;

namespace zuvo::http::internal {

class ExtraRoots {
 public:
  // Returns the variable's value, or null when unset.
  using Getenv = std::function<const char*(const char*)>;

  // The certificates the variables name; null when they name none. Thread-safe.
  static std::shared_ptr<const ExtraRoots> FromEnvironment(const Getenv& getenv);
  static std::shared_ptr<const ExtraRoots> FromEnvironment();

  ~ExtraRoots();
  ExtraRoots(const ExtraRoots&) = delete;
  ExtraRoots& operator=(const ExtraRoots&) = delete;

  size_t size() const { return certs_.size(); }

  // Has every TLS handshake of `easy` trust these too. `this` must outlive the handle's
  // exchange.
  void Install(CURL* easy) const;
  // What each handshake's context gets: the first call adds the certificates to `ctx`'s own
  // store (the system's, as curl loaded it) and keeps it; every later call gives `ctx` that
  // store. Thread-safe.
  void TrustIn(ssl_ctx_st* ctx) const;

 private:
  ExtraRoots() = default;
  static CURLcode addToContext(CURL* easy, void* ssl_ctx, void* self);

  std::vector<x509_st*> certs_;  // owned; each distinct
  mutable Mutex store_mu_;
  // The system's store with certs_ added; one reference owned. Null until the first handshake.
  mutable x509_store_st* store_ GUARDED_BY(store_mu_) = nullptr;
};

}  // namespace zuvo::http::internal
