#include "base/http/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "base/http/http_client_h1.h"
#include "base/http/http_client_internal.h"
#include "base/http/http_client_proxy.h"
#include "base/http/http_client_roots.h"
#include "base/mutex.h"

namespace zuvo::http {
namespace {

using internal::SteadyClock;
using internal::Transfer;

void globalInit() {
  // Function-local statics initialise once, thread-safely.
  static const CURLcode kInit = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)kInit;
}

std::string errorOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c) != nullptr) return false;
  }
  return true;
}

bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < ' ' && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Fails on the first header name that is not a token, or value with a control byte but tab.
Result<void> checkHeader(const Header& header) {
  for (const auto& [name, values] : header.entries()) {
    if (!isToken(name)) {
      return Failf(Code::kInvalid, "net/http: invalid header field name {}",
                   internal::QuoteUrl(name));
    }
    for (const auto& v : values) {
      if (!validHeaderValue(v)) {
        return Failf(Code::kInvalid, "net/http: invalid header field value for {}",
                     internal::QuoteUrl(name));
      }
    }
  }
  return {};
}

struct ParsedUrl {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;  // as curl writes Host: the port only when not the scheme's own
  std::string target;       // path and query, as curl sends them
  bool user_info = false;   // credentials in the URL, which curl sends as Basic auth
};

Result<ParsedUrl> parseUrl(const std::string& url, const std::string& op,
                           const std::string& quoted) {
  if (url.find("://") == std::string::npos) {
    return Failf(Code::kInvalid, "{} {}: unsupported protocol scheme \"\"", op, quoted);
  }
  CURLU* u = curl_url();
  ParsedUrl out;
  CURLUcode rc =
      curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  auto part = [&](CURLUPart p, unsigned flags) {
    char* v = nullptr;
    std::string s;
    if (curl_url_get(u, p, &v, flags) == CURLUE_OK && v != nullptr) s = v;
    curl_free(v);
    return s;
  };
  if (rc == CURLUE_OK) {
    out.scheme = part(CURLUPART_SCHEME, 0);
    out.host = part(CURLUPART_HOST, 0);
    out.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    std::string path = part(CURLUPART_PATH, CURLU_URLENCODE);
    std::string query = part(CURLUPART_QUERY, 0);
    out.target = fmt::format("{}{}{}", path.empty() ? std::string_view("/") : path,
                             query.empty() ? "" : "?", query);
    out.user_info = !part(CURLUPART_USER, 0).empty() || !part(CURLUPART_PASSWORD, 0).empty();
    out.host_header = out.host;  // IPv6 still in brackets here
    const bool default_port =
        (out.scheme == "http" && out.port == "80") || (out.scheme == "https" && out.port == "443");
    if (!default_port) out.host_header.append(":").append(out.port);
  }
  curl_url_cleanup(u);
  if (rc == CURLUE_NO_HOST) {
    return Failf(Code::kInvalid, "{} {}: http: no Host in request URL", op, quoted);
  }
  if (rc != CURLUE_OK) {
    return Failf(Code::kInvalid, "parse {}: {}", quoted, curl_url_strerror(rc));
  }
  if (out.scheme != "http" && out.scheme != "https") {
    return Failf(Code::kInvalid, "{} {}: unsupported protocol scheme \"{}\"", op, quoted,
                 out.scheme);
  }
  if (out.host.empty()) {
    return Failf(Code::kInvalid, "{} {}: http: no Host in request URL", op, quoted);
  }
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

// Builds a curl list in linear time: curl_slist_append walks the whole list on every call, so
// a request of many header lines would cost quadratic time. Each node is still curl's own, so
// curl_slist_free_all frees the list.
class SlistBuilder {
 public:
  explicit SlistBuilder(curl_slist** head) : head_(head), tail_(*head) {
    while (tail_ != nullptr && tail_->next != nullptr) tail_ = tail_->next;
  }

  void Append(const char* line) {
    curl_slist* node = curl_slist_append(nullptr, line);
    if (node == nullptr) throw std::bad_alloc();
    (tail_ != nullptr ? tail_->next : *head_) = node;
    tail_ = node;
  }

  // One header line; "Name;" is curl's way to send a header with an empty value, since "Name:"
  // would remove it.
  void AppendHeader(std::string_view name, std::string_view value) {
    line_.assign(name);
    if (value.empty()) {
      line_.push_back(';');
    } else {
      line_.append(": ").append(value);
    }
    Append(line_.c_str());
  }

 private:
  curl_slist** head_;
  curl_slist* tail_;
  std::string line_;  // one buffer for every line: curl copies each
};

}  // namespace

struct Client::Impl {
  ClientOptions options;
  internal::ProxySettings proxies;
  std::shared_ptr<const internal::ExtraRoots> roots;  // null: the system store alone
  std::shared_ptr<internal::Pool> pool;
  std::shared_ptr<internal::H1Pool> h1_pool;  // the own path's connections
  std::shared_ptr<internal::H1Tls> h1_tls;    // and its TLS

  // The last URL that parsed, and its parts: a gateway sends most calls to the same few URLs,
  // and curl's parse of one costs more than the rest of the call's setup.
  Mutex url_mu;
  std::string last_url GUARDED_BY(url_mu);
  ParsedUrl last_parsed GUARDED_BY(url_mu);

  Result<ClientResponse> Do(ClientRequest req);
  // The steps of Do once the request is checked and has a connection.
  void setConnection(Transfer& t, const std::string& url, const std::string& proxy)
      REQUIRES(t.drive_mu);
  // The options a handle keeps for its origin, set before its first call.
  void setFixed(internal::Handle& h, const std::string& proxy);
  // The method and the body, taken from `req`; whether a body goes out.
  bool setBody(Transfer& t, ClientRequest& req, const std::string& method) REQUIRES(t.drive_mu);
  void setHeader(Transfer& t, const Header& header, bool send_body) REQUIRES(t.drive_mu);
  // Runs the exchange until the response header is in (and a streamed body is done with).
  Result<ClientResponse> exchange(const std::shared_ptr<Transfer>& t) REQUIRES(t->drive_mu);
  Result<ParsedUrl> Parse(const std::string& url, const std::string& op, const std::string& quoted);
  // Whether the own HTTP/1.1 path carries the call: straight to the origin with the body in
  // memory, over plain TCP or over TLS to a server that does not speak h2 (H1Tls). The rest
  // (HTTP/2, proxies, streamed bodies, credentials in the URL) is curl's.
  bool ownPath(const ClientRequest& req, const ParsedUrl& url, const std::string& proxy) const;
  // Sets `to_curl` when the origin turned out to be curl's before the request went out.
  Result<ClientResponse> doOwn(const ClientRequest& req, const ParsedUrl& url,
                               const std::string& method, std::string error_prefix, bool* to_curl);
};

bool Client::Impl::ownPath(const ClientRequest& req, const ParsedUrl& url,
                           const std::string& proxy) const {
  if (!proxy.empty() || req.body_stream || url.user_info ||
      url.host.find('%') != std::string::npos) {
    return false;
  }
  if (url.scheme == "http") return true;
  return url.scheme == "https" &&
         !h1_tls->CurlsOrigin(internal::H1Origin(url.host, url.port, true));
}

Result<ClientResponse> Client::Impl::doOwn(const ClientRequest& req, const ParsedUrl& url,
                                           const std::string& method, std::string error_prefix,
                                           bool* to_curl) {
  internal::H1Request h1;
  h1.method = method;
  h1.error_prefix = std::move(error_prefix);
  h1.host = url.host;
  h1.port = url.port;
  h1.host_header = url.host_header;
  h1.target = url.target;
  h1.header = &req.header;
  h1.send_body = method != "HEAD" &&
                 (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH");
  h1.body = req.body;  // shared, not copied; kept for curl should the origin be its
  h1.ctx = req.ctx;
  if (url.scheme == "https") h1.tls = h1_tls;
  return internal::H1Do(h1_pool, options, std::move(h1), to_curl);
}

Result<ParsedUrl> Client::Impl::Parse(const std::string& url, const std::string& op,
                                      const std::string& quoted) {
  {
    MutexLock lock(url_mu);
    if (!last_url.empty() && url == last_url) return last_parsed;
  }
  auto parsed = parseUrl(url, op, quoted);
  // Only a success is kept: a failure's text names the call's method.
  if (parsed) {
    MutexLock lock(url_mu);
    last_url = url;
    last_parsed = *parsed;
  }
  return parsed;
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->options = options;
  impl_->proxies = internal::ProxySettings::FromEnvironment();
  impl_->roots = internal::ExtraRoots::FromEnvironment();
  impl_->pool = std::make_shared<internal::Pool>(options.idle_conn_timeout);
  impl_->h1_pool = std::make_shared<internal::H1Pool>(options.idle_conn_timeout);
  impl_->h1_tls = std::make_shared<internal::H1Tls>(impl_->roots);
}

Client::~Client() {
  impl_->pool->Shutdown();
  impl_->h1_pool->Shutdown();
}

Result<ClientResponse> Client::Do(ClientRequest req) {
  // Library failures (allocation, threads) end this call, never the caller.
  try {
    return impl_->Do(std::move(req));
  } catch (const std::exception& e) {
    return Fail(Code::kUnavailable, fmt::format("http client: {}", e.what()));
  }
}

Result<ClientResponse> Client::Impl::Do(ClientRequest req) {
  std::string method = req.method.empty() ? "GET" : req.method;
  std::string op = errorOp(method);
  std::string quoted = internal::QuoteUrl(req.url);
  auto fail = [&](const Error& e) { return Fail(e.Wrap(fmt::format("{} {}", op, quoted))); };

  if (!isToken(method)) {
    return fail(Error(Code::kInvalid,
                      fmt::format("net/http: invalid method {}", internal::QuoteUrl(method))));
  }
  ZUVO_ASSIGN_OR_RETURN(ParsedUrl url, Parse(req.url, op, quoted));
  if (req.body_stream && !req.body.empty()) {
    return fail(Error(Code::kInvalid, "http: request has both a body and a body stream"));
  }
  if (auto checked = checkHeader(req.header); !checked) return fail(checked.error());
  if (req.ctx && req.ctx->Done()) return fail(req.ctx->Err());

  // Proxies are decided here, never by curl's own reading of the environment.
  std::string proxy = proxies.ProxyFor(url.scheme, url.host, url.port);
  if (ownPath(req, url, proxy)) {
    bool to_curl = false;
    auto own = doOwn(req, url, method, fmt::format("{} {}", op, quoted), &to_curl);
    if (!to_curl) return own;
  }

  auto t = std::make_shared<Transfer>();
  // Until the body is handed out, this thread is the only driver: nobody else sees the transfer
  // before the exchange starts, and then the pump and the wake-ups look at the shared part only.
  MutexLock drive(t->drive_mu);
  t->req.error_prefix = fmt::format("{} {}", op, quoted);
  t->req.host = url.host;
  t->req.port = url.port;
  t->req.head = method == "HEAD";
  t->req.ctx = req.ctx;
  t->req.pool = pool;
  t->req.header_timeout = options.response_header_timeout;
  t->req.upload_idle_timeout = options.upload_idle_timeout;
  t->drv.upload_watched = options.upload_idle_timeout.count() > 0;
  if (options.timeout.count() > 0) t->req.overall_deadline = SteadyClock::now() + options.timeout;
  if (t->req.ctx) t->req.ctx_deadline = t->req.ctx->Deadline();

  t->req.via_proxy = !proxy.empty();
  // A connection is reused only for the same scheme, host and port through the same proxy.
  std::string origin = fmt::format("{}://{}:{}|{}", url.scheme, url.host, url.port, proxy);
  auto handle = pool->Take(origin);
  if (!handle) return fail(handle.error());
  t->drv.handle = std::move(*handle);

  setConnection(*t, req.url, proxy);
  const bool send_body = setBody(*t, req, method);
  setHeader(*t, req.header, send_body);
  internal::InstallCallbacks(t.get(), send_body && !t->req.head);
  return exchange(t);
}

void Client::Impl::setConnection(Transfer& t, const std::string& url, const std::string& proxy) {
  CURL* e = t.drv.handle->easy;
  if (!t.drv.handle->configured) setFixed(*t.drv.handle, proxy);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.drv.errbuf);
  if (roots) t.req.roots = roots;
}

void Client::Impl::setFixed(internal::Handle& h, const std::string& proxy) {
  const ClientOptions& opts = options;
  CURL* e = h.easy;
  h.configured = true;
  curl_easy_setopt(e, CURLOPT_SHARE, pool->share());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (opts.connect_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
  }
  if (opts.idle_conn_timeout.count() > 0) {
    long secs = static_cast<long>(std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(opts.idle_conn_timeout).count()));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, secs);
  }
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  h.proxy_headers = curl_slist_append(nullptr, "Proxy-Connection:");
  curl_easy_setopt(e, CURLOPT_PROXYHEADER, h.proxy_headers);
  if (roots) roots->Install(e);
  internal::TrackSockets(h);
}

bool Client::Impl::setBody(Transfer& t, ClientRequest& req, const std::string& method) {
  CURL* e = t.drv.handle->easy;
  bool send_body = req.body_stream != nullptr || !req.body.empty() || method == "POST" ||
                   method == "PUT" || method == "PATCH";
  // The method of the handle's last call is undone first: GET, with a body, no custom verb.
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  if (t.req.head) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (send_body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (req.body_stream) {
      t.req.stream_upload = true;
      t.req.upload_size = req.body_length;
      t.drv.body_stream = std::move(req.body_stream);
    } else {
      t.req.body = std::move(req.body);
      t.req.upload_size = static_cast<int64_t>(t.req.body.size());
    }
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.req.upload_size));
    if (!t.req.stream_upload && t.req.body.size() < internal::kInlineBodyMax) {
      // curl copies a small body into the header's buffer: one write for the whole request.
      t.req.inline_body = true;
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.req.body.str().c_str());
    }
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return send_body;
}

void Client::Impl::setHeader(Transfer& t, const Header& header, bool send_body) {
  // Exactly the caller's headers. Host and the body's framing (Content-Length,
  // Transfer-Encoding, Trailer) are written by curl from the URL and the body alone; curl's own
  // Accept, Expect and Content-Type are left out unless the caller set them.
  SlistBuilder list(&t.req.headers);
  for (const auto& [name, values] : header.entries()) {
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" ||
        name == "Trailer") {
      continue;
    }
    for (const auto& v : values) list.AppendHeader(name, v);
  }
  if (!header.Has("Accept")) list.Append("Accept:");
  if (!header.Has("Expect")) list.Append("Expect:");
  if (send_body && !header.Has("Content-Type")) list.Append("Content-Type:");
  if (t.req.via_proxy && !header.Has("Proxy-Connection")) list.Append("Proxy-Connection:");
  // Unless the caller chose an encoding (or asked for a range), gzip is asked for here and
  // decoded here, and the caller gets the plain body without Content-Encoding or
  // Content-Length.
  if (!header.Has("Accept-Encoding") && !header.Has("Range") && !t.req.head) {
    t.req.want_gzip = true;
    list.Append("Accept-Encoding: gzip");
  }
  curl_easy_setopt(t.drv.handle->easy, CURLOPT_HTTPHEADER, t.req.headers);
}

Result<ClientResponse> Client::Impl::exchange(const std::shared_ptr<Transfer>& t) {
  if (auto started = internal::Start(t.get()); !started) {
    pool->Put(std::move(t->drv.handle));
    return Fail(started.error().Wrap(t->req.error_prefix));
  }
  if (t->req.ctx) {
    std::weak_ptr<Transfer> weak = t;
    // Runs on the cancelling thread (the hang-up watcher): it only posts the abort.
    t->drv.ctx_callback = t->req.ctx->OnCancel([weak]() noexcept {
      try {
        if (auto tp = weak.lock()) tp->RequestAbort(tp->req.ctx->Err());
      } catch (...) {
      }
    });
  }
  if (t->req.stream_upload) {
    try {
      t->drv.pump = std::thread(internal::PumpUpload, t.get(), t->drv.body_stream.get());
    } catch (const std::system_error& err) {
      internal::Abort(t.get(),
                      Error(Code::kUnavailable, fmt::format("http client: {}", err.what())));
    }
  }

  internal::Drive(
      t.get(), [&]() REQUIRES(t->drive_mu) { return t->drv.header_ready; }, std::nullopt);
  if (!t->drv.header_ready) {
    Error err = t->drv.error.value_or(Error(Code::kUnavailable, "malformed HTTP response"));
    return Fail(err.Wrap(t->req.error_prefix));
  }
  if (t->drv.pump.joinable()) {
    // The answer came before the whole body went out. Curl sends no more of it after a failure
    // status (>= 300); after another, the server may still be reading, so the body goes on
    // until it is sent, unless the answer fills its buffer first (the server does not wait for
    // it). Either way the stream is done with before the caller gets the answer.
    internal::Drive(
        t.get(),
        [&]() REQUIRES(t->drive_mu) {
          return t->drv.upload_done || t->drv.response.status >= 300 || t->drv.recv_paused;
        },
        std::nullopt);
    internal::StopPump(t.get());
  }
  // Whatever is left of the body goes on while the answer is read, timed by the answer's rules.
  t->drv.upload_watched = false;
  t->drv.upload_deadline.reset();
  ClientResponse resp = std::move(t->drv.response);
  bool gunzip = t->drv.gunzip;
  resp.body = internal::NewResponseBody(t, gunzip);
  return resp;
}

}  // namespace zuvo::http
