// The dashboard's agent routes: the reports, and setup or undo of one agent after a confirmed,
// same-origin JSON request.
#include <algorithm>

#include "base/http/http_json.h"
#include "base/http/url_parse.h"
#include "base/json/json.h"
#include "base/text.h"
#include "config/config.h"
#include "setup/internal.h"
#include "setup/setup.h"

namespace zuvo::setup {
namespace {

// Upper limit passed to ReadBody. A body that cannot be read ends in the same 400 reply as a
// missing confirmation.
constexpr int64_t kMaxChangeBodyBytes = 4096;
constexpr std::string_view kNeedJSON = "send a JSON body {\"confirm\": true}";
constexpr std::string_view kNeedConfirm =
    "this edits your agent's config file; send {\"confirm\": true}";

// Go's net.SplitHostPort.
bool splitHostPort(std::string_view hostport, std::string_view* host, std::string_view* port) {
  // Bracketed IPv6 form: in "[::1]:5000" the closing bracket is at index 4, so the host is the
  // three characters "::1" and the port starts at index 6. A bracket without a colon right after
  // it is refused.
  if (hostport.starts_with('[')) {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 >= hostport.size() || hostport[end + 1] != ':') {
      return false;
    }
    *host = hostport.substr(1, end - 1);
    *port = hostport.substr(end + 2);
  } else {
    size_t colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return false;
    *host = hostport.substr(0, colon);
    // A second colon means an IPv6 address without brackets, where host and port cannot be told
    // apart: "::1:5000" is refused.
    if (host->find(':') != std::string_view::npos) return false;
    *port = hostport.substr(colon + 1);
  }
  return port->find_first_of("[]") == std::string_view::npos;
}

bool numericPort(std::string_view port) {
  // Five digits at most keep n at or below 99999, so it cannot overflow. The range check at the
  // end then turns down values such as 0 and 70000.
  if (port.empty() || port.size() > 5) return false;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535;
}

// The URL agents are pointed at: the Host header when it names this machine by a loopback name
// with a numeric port (so a dashboard opened on another loopback port points agents there),
// else the configured listen address.
std::string gatewayURL(const http::Request& r, config::Store& cfg) {
  std::string_view host, port;
  if (splitHostPort(r.host, &host, &port) && numericPort(port)) {
    auto ip = url::ParseIP(host);
    // The Host header goes into the URL as sent, and that URL ends up in config files and in a
    // shell command. That is why the port must be purely numeric: "localhost:1';touch x;'" fails
    // numericPort and gets the listen address instead.
    if (host == "localhost" || (ip && url::IsLoopback(*ip))) return "http://" + r.host;
  }
  return GatewayURLForListen(cfg.Get().listen);
}

// Accepts visible ASCII apart from the listed separators. Bytes from 0x80 up fail whether char is
// signed or not: as negative values they miss the lower bound, otherwise the upper one.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c > 0x20 && c < 0x7f &&
           std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
  });
}

// Go's mime.ParseMediaType, as far as deciding the media type: "type/subtype" of tokens,
// lower-cased, with well-formed parameters after it.
bool isJSONMediaType(std::string_view header) {
  size_t semi = header.find(';');
  std::string mt = text::ToLowerASCII(text::TrimSpace(header.substr(0, semi)));
  size_t slash = mt.find('/');
  if (slash == std::string::npos || !isToken(mt.substr(0, slash)) ||
      !isToken(mt.substr(slash + 1))) {
    return false;
  }
  if (mt != "application/json") return false;
  std::string_view rest = semi == std::string_view::npos ? "" : header.substr(semi + 1);
  // Each parameter needs a token name and an equals sign; the value is not examined.
  // "application/json; charset" is refused for lack of "=", while a single trailing semicolon
  // passes because nothing is left to parse.
  while (!text::TrimSpace(rest).empty()) {
    size_t next = rest.find(';');
    std::string_view param = text::TrimSpace(rest.substr(0, next));
    rest = next == std::string_view::npos ? "" : rest.substr(next + 1);
    size_t eq = param.find('=');
    if (eq == std::string_view::npos || !isToken(text::TrimSpace(param.substr(0, eq)))) {
      return false;
    }
  }
  return true;
}

bool knownAgent(std::string_view name) {
  const auto& agents = Agents();
  return std::find(agents.begin(), agents.end(), name) != agents.end();
}

// Shared by the setup and undo routes. All the checks come before Run, so a refused request
// changes no file: unknown agent gives 404, wrong media type 415, foreign origin 403, and a bad or
// unconfirmed body 400.
void serveChange(http::ResponseWriter& w, http::Request& r, config::Store& cfg, const Options& opts,
                 bool undo) {
  const std::string name = r.PathValue("name");
  if (!knownAgent(name)) {
    http::WriteJSONError(w, 404, "unknown agent " + name);
    return;
  }
  if (!isJSONMediaType(r.header.Get("Content-Type"))) {
    http::WriteJSONError(w, 415, kNeedJSON);
    return;
  }
  // A request without an Origin header goes on, as command-line clients usually send none; when
  // the header is present, its host has to equal the Host header.
  if (std::string origin = r.header.Get("Origin"); !origin.empty()) {
    auto u = url::ParseURL(origin);
    if (!u || u->host != r.host) {
      http::WriteJSONError(w, 403, "cross-origin request refused");
      return;
    }
  }
  bool confirm = false;
  std::string project;
  auto body = r.ReadBody(kMaxChangeBodyBytes);
  bool ok = false;
  if (body) {
    if (auto doc = json::ParseFirst(*body); doc) {
      json::ObjectDecoder d(doc->Root());
      d.Field("confirm", &confirm).Field("project", &project);
      // ok becomes true only if the body was read, parsed and decoded. Each earlier failure leaves
      // it false and falls into the one 400 reply below.
      ok = static_cast<bool>(d.Finish());
    }
  }
  if (!ok || !confirm) {
    http::WriteJSONError(w, 400, kNeedConfirm);
    return;
  }
  const std::string url = gatewayURL(r, cfg);
  auto result = Run(name, undo, url, opts);
  // Taken after Run, so the reply shows the files as they are now. It is also sent when Run
  // failed, along with the error and status 409.
  std::vector<AgentStatus> agents = Status(url, project, opts);
  std::string out;
  json::Writer jw(&out);
  jw.BeginObject();
  jw.Key("ok");
  jw.Bool(result.has_value());
  if (result && !result->empty()) {
    jw.Key("message");
    jw.String(*result);
  }
  if (!result) {
    jw.Key("error");
    jw.String(result.error().message);
  }
  jw.Key("agents");
  jw.Raw(StatusJSON(agents));
  jw.EndObject();
  http::WriteJSON(w, result ? 200 : 409, out);
}

}  // namespace

// The handlers hold cfg by reference and their own copy of opts, so the store must outlive the
// mux. The listen address is read from the store on each request that falls back to it, not fixed
// at registration.
void Register(http::Mux& mux, config::Store& cfg, Options opts) {
  mux.Handle("GET /api/agents", [&cfg, opts](http::ResponseWriter& w, http::Request& r) {
    http::WriteJSON(w, 200, StatusJSON(Status(gatewayURL(r, cfg), r.QueryValue("project"), opts)));
  });
  mux.Handle("POST /api/agents/{name}/setup",
             [&cfg, opts](http::ResponseWriter& w, http::Request& r) {
               serveChange(w, r, cfg, opts, false);
             });
  mux.Handle("POST /api/agents/{name}/undo",
             [&cfg, opts](http::ResponseWriter& w, http::Request& r) {
               serveChange(w, r, cfg, opts, true);
             });
}

}  // namespace zuvo::setup
