// The MCP endpoint: JSON-RPC 2.0 over POST, one JSON answer per request, the session protocol
// generation (initialize, Mcp-Session-Id) and the stateless one (_meta and headers per request).
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/crypto.h"
#include "base/http/url_parse.h"
#include "base/text.h"
#include "keys/keys.h"
#include "recall/recall.h"

namespace zuvo::recall {
namespace {

// The order matters: initialize answers with the first entry when the client asks for a version
// that is not listed, so "2024-11-05" is answered with "2025-11-25". supportedData and
// server/discover list the entries in this order too, after the stateless version.
constexpr std::array<std::string_view, 3> kSessionVersions = {"2025-11-25", "2025-06-18",
                                                              "2025-03-26"};
constexpr std::string_view kMetaVersion = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kMetaCapabilities = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";
// Sent as ttlMs with tools/list and server/discover in the stateless generation: 300000 ms is 5
// minutes.
constexpr int64_t kTTLMs = 300000;

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
// Used by modern alone, where a request states its version, method and name both in headers and in
// the body and the two must agree.
constexpr int kHeaderMismatch = -32020;
constexpr int kUnsupportedVersion = -32022;

// Sent by initialize and by server/discover, so clients of both generations learn what a marker
// means. The space behind each \xB7 also ends the escape: in "\xB7 call" a "c" placed directly
// after it would be read as another hex digit.
constexpr std::string_view kInstructions =
    "ZUVO Gateway sits between you and the model provider and may omit old context to save "
    "tokens. Omitted content is replaced by a marker like [zuvo: ~N tokens omitted \xC2\xB7 key K "
    "\xC2\xB7 req R \xC2\xB7 call zuvo_recall to restore]. If you need that content, call "
    "zuvo_recall with the key and req from the marker; do not guess what it said.";

bool isSessionVersion(std::string_view v) {
  return std::find(kSessionVersions.begin(), kSessionVersions.end(), v) != kSessionVersions.end();
}

// The result includes the surrounding quotes, so the format templates that take it write a bare {}
// and never "{}".
std::string jsonString(std::string_view s) {
  std::string out;
  json::AppendQuoted(&out, s, true);
  return out;
}

// Result objects are written with their keys in byte order.
std::string sorted(const std::string& raw) {
  // Text that does not parse, or cannot be written back, is returned unchanged, so a caller gets
  // its result object either way. Nested objects are sorted as well: the tool's annotations are
  // written with readOnlyHint first but go out starting with destructiveHint.
  auto doc = json::Parse(raw);
  if (!doc) return raw;
  auto out = json::Write(doc->Root(), {.sort_keys = true});
  return out ? *out : raw;
}

std::string serverInfo() {
  return fmt::format(R"({{"name":"zuvo-gateway","title":"ZUVO Gateway","version":{}}})",
                     jsonString(ServerVersion()));
}

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid. The initialization of a static local is thread-safe, and callers only read the string.
const std::string& toolDefinition() {
  static const std::string def = sorted(fmt::format(
      R"({{"name":"zuvo_recall","title":"Recall omitted context","description":{},)"
      R"("inputSchema":{{"type":"object","properties":{{"key":{{"type":"string",)"
      R"("description":{}}},)"
      R"("req":{{"type":"string","description":{}}},"marker":{{"type":"string",)"
      R"("description":{}}}}},)"
      R"("additionalProperties":false}},)"
      R"("annotations":{{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,)"
      R"("openWorldHint":false}}}})",
      jsonString(
          "Restore content that ZUVO Gateway omitted from your context to save tokens. "
          "Wherever a tool result or message was omitted you see a marker instead, for "
          "example:\n[zuvo: ~1200 tokens omitted \xC2\xB7 key toolu_01A09q90qw90lq917835lq9 "
          "\xC2\xB7 req 20260923T010203-0a1b2c3d4e5f6a7b \xC2\xB7 call zuvo_recall to "
          "restore]\nCall this tool with key and req copied exactly from that marker (or pass "
          "the whole marker as `marker`) to get the original content back, verbatim. Only "
          "recall what the current step needs. Very large content comes back truncated, with "
          "a notice saying so."),
      jsonString("The value after `key` in the marker: a tool_use_id such as "
                 "toolu_01A09q90qw90lq917835lq9, or a block key such as m4.b0. Copy it exactly."),
      jsonString("The value after `req` in the marker: the id of the logged request that still "
                 "holds the original, such as 20260923T010203-0a1b2c3d4e5f6a7b. Copy it exactly."),
      jsonString("Instead of key and req: the whole marker text, from [zuvo: to the closing ].")));
  return def;
}

// Builds the data member of an unsupported-version error. For "2099-01-01" it gives
// {"supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26"],"requested":"2099-01-01"}.
std::string supportedData(std::string_view requested) {
  std::string list = jsonString(kStatelessVersion);
  for (auto v : kSessionVersions) list += fmt::format(",{}", jsonString(v));
  return fmt::format(R"({{"supported":[{}],"requested":{}}})", list, jsonString(requested));
}

// Drops the parameters and folds case: "Application/JSON; charset=utf-8" becomes
// "application/json". Without a semicolon find returns npos, and substr(0, npos) keeps the whole
// value.
std::string mediaType(std::string_view v) {
  size_t semi = v.find(';');
  return text::ToLowerASCII(text::TrimSpace(v.substr(0, semi)));
}

// Joins name and version with a space, so name "t" and version "1" give "t 1"; the trim removes
// the space left over when there is no version. A value that is not an object, or has no name,
// falls back to the User-Agent header.
std::string clientName(json::Value impl, const http::Request& r) {
  json::Value i = impl.IsObject() ? impl : json::Value();
  std::string_view name = i.FindFold("name").Str();
  if (!name.empty()) {
    return std::string(
        text::TrimSpace(std::string(name) + " " + std::string(i.FindFold("version").Str())));
  }
  return r.header.Get("User-Agent");
}

// Session times all come from the server's clock, which lets a test move time forward without
// waiting.
Time nowUTC(const Server& rs) { return rs.clock().Now().UTC(); }

}  // namespace

namespace internal {

bool OriginAllowed(std::string_view origin) {
  if (origin.empty()) return true;
  auto u = url::ParseURL(origin);
  if (!u || (u->scheme != "http" && u->scheme != "https")) return false;
  std::string_view host = u->Hostname();
  if (host == "localhost") return true;
  auto ip = url::ParseIP(host);
  return ip && url::IsLoopback(*ip);
}

// A request without Accept takes anything. When the header is there, one matching entry in one of
// its values is enough: in "text/event-stream, application/json;q=0.9" the first part fails and
// the second matches once mediaType has cut off the parameter.
bool AcceptsJSON(const http::Header& h) {
  if (!h.Has("Accept")) return true;
  for (const std::string& value : h.Values("Accept")) {
    std::string_view rest = value;
    while (true) {
      size_t comma = rest.find(',');
      std::string mt = mediaType(rest.substr(0, comma));
      if (mt == "application/json" || mt == "application/*" || mt == "*/*") return true;
      // This has to come before the prefix is removed: npos + 1 wraps to 0, so nothing would be
      // removed and the loop would run on the same text forever.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// The id is echoed as raw text, so a string must be valid UTF-8 or it would spoil the answer. A
// number must be an integer that AsInt64 can represent: -7 passes, 1.5 does not, and null is
// neither a string nor a number.
bool ValidID(json::Value id) {
  if (id.IsString()) return text::ValidUTF8(id.Raw());
  return id.IsNumber() && id.AsInt64().has_value();
}

// Plain values come back as they are; "=?base64?...?=" is decoded, and nullopt means the encoded
// part was malformed. 11 is the 9 characters of the prefix plus the 2 of the suffix. The size test
// is needed because "=?base64?=", 10 characters long, matches both ends by sharing one "?", and
// its size minus 11 would wrap around.
std::optional<std::string> DecodeHeader(std::string_view v) {
  if (v.size() >= 11 && v.starts_with("=?base64?") && v.ends_with("?=")) {
    auto d = crypto::Base64Decode(v.substr(9, v.size() - 11));
    if (!d) return std::nullopt;
    return *d;
  }
  return std::string(v);
}

}  // namespace internal

// The values belong to a parsed document that must stay alive while the message is used. For a
// single message post stores that document in doc; batch leaves doc empty and keeps one document
// for all its messages in a local variable.
struct MCPServer::Message {
  json::Document doc;
  json::Value root;
  std::string jsonrpc, method;
  json::Value id, params, result, error;
  // An explicit "id":null counts as having an id, so such a message is refused for its bad id and
  // not taken for a notification.
  bool has_id = false;
};

// Filled by handle from the request's params. Values that were absent stay empty, so the methods
// that receive it must check for what they need.
struct MCPServer::Params {
  json::Value meta;  // an object, or missing
  std::string name, uri, protocol_version;
  json::Value arguments, client_info;

  bool hasMeta(std::string_view k) const { return meta.Find(k).Exists(); }
  std::string metaString(std::string_view k) const { return std::string(meta.Find(k).Str()); }
};

// Of the handlers only initialize sets session.
struct MCPServer::Reply {
  int status = 200;
  std::optional<std::string> response;  // the JSON-RPC answer; nullopt: an empty body
  std::string session;                  // to announce in Mcp-Session-Id
};

namespace {

// id, result and error are JSON text that is already serialized and pasted in without quoting, so
// a string id must bring its own quotes. Without an id the member is left out entirely, not
// written as null. Callers pass either a result or an error, not both.
std::string rpcResponse(std::optional<std::string_view> id, std::optional<std::string> result,
                        std::optional<std::string> error) {
  std::string out = R"({"jsonrpc":"2.0")";
  if (id) {
    auto c = json::Compact(*id, true);
    out += ",\"id\":" + (c ? *c : std::string("null"));
  }
  if (result) out += ",\"result\":" + *result;
  if (error) out += ",\"error\":" + *error;
  return out + "}";
}

// message is plain text and gets quoted here, while data must already be valid JSON.
std::string rpcError(int code, std::string_view message, std::optional<std::string> data = {}) {
  std::string out = fmt::format(R"({{"code":{},"message":{})", code, jsonString(message));
  if (data) out += ",\"data\":" + *data;
  return out + "}";
}

// Decodes one message as Go's decoder fills the record: strings must be strings.
Result<void> decodeMessage(json::Value root, std::string* jsonrpc, std::string* method) {
  // A null passes this check along with objects. Anything else, such as a number inside a batch,
  // is an error that post and batch report as a parse error.
  if (!root.IsObject() && !root.IsNull()) {
    return Failf(Code::kInvalid,
                 "json: cannot unmarshal {} into Go value of type recall.rpcMessage",
                 json::KindName(root.kind()));
  }
  json::ObjectDecoder d(root);
  d.Field("jsonrpc", jsonrpc).Field("method", method);
  return d.Finish();
}

}  // namespace

// Sessions past the idle limit still count until touch or initialize removes them.
size_t MCPServer::sessions() const {
  MutexLock lock(mu_);
  return sessions_.size();
}

// Looks the session up and renews its last use in one step under the lock. An unknown id and an
// expired one both give false, and the expired entry is erased on the way. The comparison is
// strict, so a session idle for exactly kSessionIdleNs is still renewed. client may be null and is
// written only on success.
bool MCPServer::touch(const std::string& id, std::string* client) {
  const Time now = nowUTC(rs_);
  MutexLock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return false;
  if (now.Sub(it->second.seen) > kSessionIdleNs) {
    sessions_.erase(it);
    return false;
  }
  it->second.seen = now;
  if (client) *client = it->second.client;
  return true;
}

void MCPServer::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  auto writeErr = [&](int status, int code, std::string_view msg) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(rpcResponse(std::nullopt, std::nullopt, rpcError(code, msg)) + "\n");
  };
  // Checked ahead of the method, so a foreign origin can neither post a message nor end a session.
  // The body has not been read yet, which is why the error carries no id.
  if (!internal::OriginAllowed(r.header.Get("Origin"))) {
    writeErr(403, kInvalidRequest,
             "Origin not allowed: the MCP endpoint only accepts local origins");
    return;
  }
  if (r.method == "POST") {
    post(w, r);
    return;
  }
  if (r.method == "DELETE") {
    std::string id = r.header.Get("Mcp-Session-Id");
    // Without a session id there is nothing to delete, so Allow names POST alone here.
    if (id.empty()) {
      w.header().Set("Allow", "POST");
      http::Error(w, "no session to end", 405);
      return;
    }
    bool existed = false;
    {
      // The lock covers only the erase and is released before the response is written, so a slow
      // client does not hold up other sessions.
      MutexLock lock(mu_);
      existed = sessions_.erase(id) > 0;
    }
    if (!existed) {
      http::Error(w, "unknown session", 404);
      return;
    }
    w.WriteHeader(204);
    return;
  }
  w.header().Set("Allow", "POST, DELETE");
  http::Error(w, "the MCP endpoint only accepts POST", 405);
}

namespace {

// Headers must be set before WriteHeader sends them. A missing response sends the status alone,
// with no Content-Type and no trailing newline.
void writeReply(http::ResponseWriter& w, int status, const std::optional<std::string>& response,
                const std::string& session) {
  if (!session.empty()) w.header().Set("Mcp-Session-Id", session);
  if (!response) {
    w.WriteHeader(status);
    return;
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(*response + "\n");
}

}  // namespace

// Checks the headers first, so a request with the wrong media types is turned away before its body
// is read. Errors raised here carry no id, since no message has been decoded yet.
void MCPServer::post(http::ResponseWriter& w, http::Request& r) {
  auto fail = [&](int status, int code, std::string_view msg) {
    writeReply(w, status, rpcResponse(std::nullopt, std::nullopt, rpcError(code, msg)), "");
  };
  if (r.header.Has("Content-Type") &&
      mediaType(r.header.Get("Content-Type")) != "application/json") {
    fail(415, kInvalidRequest, "Content-Type must be application/json");
    return;
  }
  if (!internal::AcceptsJSON(r.header)) {
    fail(406, kInvalidRequest, "Accept must include application/json");
    return;
  }
  auto body = r.ReadBody(kMCPBodyLimit);
  if (!body) {
    fail(413, kInvalidRequest, "message too large");
    return;
  }
  // The trimmed view points into body, which lives until batch returns. Testing for "[" is enough
  // to tell a batch from a single message before any parsing.
  std::string_view trimmed = text::TrimSpace(*body);
  if (trimmed.starts_with("[")) {
    batch(w, r, trimmed);
    return;
  }
  Message m;
  auto doc = json::Parse(*body);
  if (!doc) {
    fail(400, kParseError, "Parse error: " + doc.error().message);
    return;
  }
  // The document moves into the message before its root is taken, so root refers to the document
  // that m keeps and not to the one moved from.
  m.doc = std::move(*doc);
  m.root = m.doc.Root();
  if (auto ok = decodeMessage(m.root, &m.jsonrpc, &m.method); !ok) {
    fail(400, kParseError, "Parse error: " + ok.error().message);
    return;
  }
  Reply rep = handle(m, false, r);
  writeReply(w, rep.status, rep.response, rep.session);
}

// Batches are accepted only for version 2025-03-26, or when the request names no version in its
// header. One HTTP answer covers the whole array.
void MCPServer::batch(http::ResponseWriter& w, http::Request& r, std::string_view body) {
  auto fail = [&](int status, int code, std::string_view msg) {
    writeReply(w, status, rpcResponse(std::nullopt, std::nullopt, rpcError(code, msg)), "");
  };
  std::string version = r.header.Get("MCP-Protocol-Version");
  if (!version.empty() && version != "2025-03-26") {
    fail(400, kInvalidRequest, "JSON-RPC batches are not allowed in protocol version " + version);
    return;
  }
  auto doc = json::Parse(body);
  if (!doc) {
    fail(400, kParseError, "Parse error: " + doc.error().message);
    return;
  }
  // Counted before any message is decoded, so an oversized array costs no more than its parse.
  if (doc->Root().size() > kMaxBatchMessages) {
    fail(400, kInvalidRequest,
         fmt::format("batch too large: at most {} messages", kMaxBatchMessages));
    return;
  }
  std::vector<Message> msgs;
  // Every item is decoded before the first one is handled. One malformed item thus rejects the
  // whole batch before any call has run.
  for (json::Value item : doc->Root().Items()) {
    Message m;
    m.root = item;
    if (auto ok = decodeMessage(item, &m.jsonrpc, &m.method); !ok) {
      fail(400, kParseError, "Parse error: " + ok.error().message);
      return;
    }
    msgs.push_back(std::move(m));
  }
  if (msgs.empty()) {
    fail(400, kInvalidRequest, "empty batch");
    return;
  }
  std::vector<std::string> answers;
  // Messages run one after another in array order. The status of each reply is dropped, so a
  // failed message shows up as an error object inside a 200 answer, and replies without a body are
  // left out: a request plus a notification gives an array of one.
  for (const Message& m : msgs) {
    Reply rep = handle(m, true, r);
    if (rep.response) answers.push_back(*rep.response);
  }
  // A batch made up only of notifications or client responses has nothing to answer, and gets an
  // empty 202 instead of "[]".
  if (answers.empty()) {
    writeReply(w, 202, std::nullopt, "");
    return;
  }
  writeReply(w, 200, fmt::format("[{}]", fmt::join(answers, ",")), "");
}

// Checks one message in a fixed order (jsonrpc, method, id, params) and then picks its path: a
// notification is acknowledged, initialize opens a session, and everything else goes to modern or
// legacy. post and batch both come through here, and in_batch matters only for initialize.
MCPServer::Reply MCPServer::handle(const Message& in, bool in_batch, http::Request& r) {
  Message m;
  m.root = in.root;
  m.jsonrpc = in.jsonrpc;
  m.method = in.method;
  m.id = m.root.FindFold("id");
  m.has_id = m.id.Exists();
  m.params = m.root.FindFold("params");
  m.result = m.root.FindFold("result");
  m.error = m.root.FindFold("error");
  // Decides whether an error raised before the id check may echo the id; a malformed id is left
  // out of the answer.
  const bool id_ok = m.has_id && internal::ValidID(m.id);
  auto err = [&](int status, int code, std::string_view msg, bool with_id,
                 std::optional<std::string> data = {}) {
    Reply rep;
    rep.status = status;
    std::optional<std::string_view> id;
    if (with_id) id = m.id.Raw();
    rep.response = rpcResponse(id, std::nullopt, rpcError(code, msg, std::move(data)));
    return rep;
  };
  if (m.jsonrpc != "2.0") {
    return err(400, kInvalidRequest, "Invalid Request: jsonrpc must be \"2.0\"", id_ok);
  }
  if (m.method.empty()) {
    // This is a client's response to a server request: it has an id and a result or error but no
    // method. It is acknowledged and otherwise ignored.
    if (m.has_id && (m.result.Exists() || m.error.Exists())) return Reply{202, std::nullopt, ""};
    return err(400, kInvalidRequest, "Invalid Request: no method", id_ok);
  }
  if (m.has_id && !id_ok) {
    return err(400, kInvalidRequest, "Invalid Request: id must be a string or an integer", false);
  }
  Params p;
  // A request without params, or with null, skips the decoding and leaves p empty.
  if (!m.params.IsNull()) {
    std::optional<std::string> bad;
    if (!m.params.IsObject()) {
      bad = fmt::format("json: cannot unmarshal {} into Go value of type recall.params",
                        json::KindName(m.params.kind()));
    } else {
      json::Value meta, client_info;
      json::ObjectDecoder d(m.params);
      d.Field("_meta", &meta)
          .Field("name", &p.name)
          .Field("uri", &p.uri)
          .Field("arguments", &p.arguments)
          .Field("protocolVersion", &p.protocol_version)
          .Field("clientInfo", &client_info);
      if (auto ok = d.Finish(); !ok) {
        bad = ok.error().message;
      } else if (!meta.IsNull() && !meta.IsObject()) {
        bad = fmt::format(
            "json: cannot unmarshal {} into Go struct field params._meta of type "
            "map[string]json.RawMessage",
            json::KindName(meta.kind()));
      } else if (!client_info.IsNull() && !client_info.IsObject()) {
        bad = fmt::format(
            "json: cannot unmarshal {} into Go struct field params.clientInfo of type "
            "recall.implementation",
            json::KindName(client_info.kind()));
      } else {
        // The three strings are discarded; decoding them only checks their types. A clientInfo
        // with a numeric name therefore fails the request, whatever its method is.
        std::string n, t, v;
        json::ObjectDecoder ci(client_info);
        ci.Field("name", &n).Field("title", &t).Field("version", &v);
        if (auto ok2 = ci.Finish(); !ok2) bad = ok2.error().message;
      }
      // Null turns into a missing value, so later lookups deal with an object or nothing.
      p.meta = meta.IsObject() ? meta : json::Value();
      p.client_info = client_info;
    }
    // A request with an id gets a fixed text, while the decoder's detail is reported only when
    // there is no id.
    if (bad) {
      if (!m.has_id) return err(400, kInvalidParams, "Invalid params: " + *bad, false);
      return err(400, kInvalidParams, "Invalid params: params must be an object", true);
    }
  }
  // Notifications are never dispatched by method. One that names a session renews it, or gets a
  // 404 if the session is gone; a protocol version in _meta marks the stateless generation, where
  // the session header is not looked at.
  if (!m.has_id) {
    std::string sid = r.header.Get("Mcp-Session-Id");
    if (!sid.empty() && !p.hasMeta(kMetaVersion) && !touch(sid)) {
      return Reply{404, std::nullopt, ""};
    }
    return Reply{202, std::nullopt, ""};
  }
  if (m.method == "initialize") {
    if (in_batch) return err(200, kInvalidRequest, "initialize must not be part of a batch", true);
    return initialize(m, p, r);
  }
  // The version in _meta picks the generation. "2026-07-28" goes to modern, and so does an unknown
  // "2099-01-01", which modern then refuses. A session version in _meta, or none, goes to legacy.
  std::string v = p.metaString(kMetaVersion);
  if (!v.empty() && !isSessionVersion(v)) return modern(m, p, v, r);
  return legacy(m, p, r);
}

// The session header is optional here, but an id that is sent must be known. With a session the
// client name is the one stored by initialize; without one it is the User-Agent.
MCPServer::Reply MCPServer::legacy(const Message& m, const Params& p, http::Request& r) {
  auto err = [&](int status, int code, std::string_view msg, std::optional<std::string> data = {}) {
    return Reply{status, rpcResponse(m.id.Raw(), std::nullopt, rpcError(code, msg, data)), ""};
  };
  std::string client;
  bool has_session = false;
  if (std::string sid = r.header.Get("Mcp-Session-Id"); !sid.empty()) {
    if (!touch(sid, &client)) {
      return err(404, kInvalidRequest, "Unknown or expired session: send initialize again");
    }
    has_session = true;
  }
  std::string hv = r.header.Get("MCP-Protocol-Version");
  // Any listed session version passes, even one other than initialize negotiated, because the
  // session entry does not record the version.
  if (!hv.empty() && !isSessionVersion(hv)) {
    // The stateless version in the header without a matching _meta gets its own message, telling
    // the client which _meta members to add.
    if (hv == kStatelessVersion) {
      return err(400, kInvalidParams,
                 fmt::format("Invalid params: protocol version {} requires _meta {} and {}", hv,
                             kMetaVersion, kMetaCapabilities));
    }
    return err(400, kUnsupportedVersion, "Unsupported protocol version", supportedData(hv));
  }
  if (!has_session) client = r.header.Get("User-Agent");
  auto ok = [&](std::string result) {
    return Reply{200, rpcResponse(m.id.Raw(), sorted(result), std::nullopt), ""};
  };
  if (m.method == "ping") return ok("{}");
  if (m.method == "tools/list") return ok("{\"tools\":[" + toolDefinition() + "]}");
  if (m.method == "tools/call") return call(m, p, client, r);
  // An unknown method is an HTTP 200 with a JSON-RPC error here, whereas modern answers 404.
  return err(200, kMethodNotFound, "Method not found: " + m.method);
}

// Each request must describe itself, so no session is looked up or created. Headers are held
// against the body first, and no method runs until version, capabilities, method and name have all
// passed.
MCPServer::Reply MCPServer::modern(const Message& m, const Params& p, const std::string& version,
                                   http::Request& r) {
  auto err = [&](int status, int code, std::string_view msg, std::optional<std::string> data = {}) {
    return Reply{status, rpcResponse(m.id.Raw(), std::nullopt, rpcError(code, msg, data)), ""};
  };
  std::string hv = r.header.Get("MCP-Protocol-Version");
  if (hv.empty())
    return err(400, kHeaderMismatch, "Header mismatch: missing MCP-Protocol-Version header");
  // Comes before the support check, so a header that differs from the body is reported as a
  // mismatch even if one of the two versions is unsupported.
  if (hv != version) {
    return err(400, kHeaderMismatch,
               fmt::format("Header mismatch: MCP-Protocol-Version header value '{}' does not "
                           "match body value '{}'",
                           hv, version));
  }
  if (version != kStatelessVersion) {
    return err(400, kUnsupportedVersion, "Unsupported protocol version", supportedData(version));
  }
  if (!p.hasMeta(kMetaCapabilities)) {
    return err(400, kInvalidParams,
               fmt::format("Invalid params: _meta is missing {}", kMetaCapabilities));
  }
  std::string mh = r.header.Get("Mcp-Method");
  if (mh != m.method) {
    if (mh.empty()) return err(400, kHeaderMismatch, "Header mismatch: missing Mcp-Method header");
    return err(400, kHeaderMismatch,
               fmt::format("Header mismatch: Mcp-Method header value '{}' does not match body "
                           "value '{}'",
                           mh, m.method));
  }
  // prompts/get and resources/read are held to the same header rule, although they end in "Method
  // not found" below. A resource is named by its uri, the other two by name.
  if (m.method == "tools/call" || m.method == "prompts/get" || m.method == "resources/read") {
    const std::string& want = m.method == "resources/read" ? p.uri : p.name;
    std::string raw = r.header.Get("Mcp-Name");
    auto name = internal::DecodeHeader(raw);
    // A missing header reads as an empty string, which DecodeHeader would accept, so it needs its
    // own test.
    if (raw.empty() || !name) {
      return err(400, kHeaderMismatch, "Header mismatch: missing or malformed Mcp-Name header");
    }
    if (*name != want) {
      return err(400, kHeaderMismatch,
                 fmt::format("Header mismatch: Mcp-Name header value '{}' does not match body "
                             "value '{}'",
                             *name, want));
    }
  }
  json::Value ci;
  if (auto raw = p.meta.Find(kMetaClientInfo); raw.IsObject()) ci = raw;
  const std::string client = clientName(ci, r);
  const std::string meta = fmt::format(R"({{"{}":{}}})", kMetaServerInfo, serverInfo());
  auto ok = [&](std::string result) {
    return Reply{200, rpcResponse(m.id.Raw(), sorted(result), std::nullopt), ""};
  };
  if (m.method == "tools/call") {
    Reply rep = call(m, p, client, r);
    if (!rep.response) return rep;
    auto doc = json::Parse(*rep.response);
    if (!doc || !doc->Root()["result"].IsObject()) return rep;  // an error: unchanged
    // Opens the finished result object by dropping its closing brace, then appends the members
    // this generation adds. The leading comma is valid because call always writes content and
    // isError. For {"content":[...],"isError":false} the sort in ok then puts _meta first and
    // resultType last.
    std::string res(doc->Root()["result"].Raw());
    res.pop_back();
    return ok(res + R"(,"resultType":"complete","_meta":)" + meta + "}");
  }
  if (m.method == "tools/list") {
    return ok(fmt::format(
        R"({{"resultType":"complete","tools":[{}],"ttlMs":{},"cacheScope":"public","_meta":{}}})",
        toolDefinition(), kTTLMs, meta));
  }
  // Gives stateless clients what initialize gives session clients: versions, capabilities and
  // instructions, with the server info in _meta.
  if (m.method == "server/discover") {
    std::string list = jsonString(kStatelessVersion);
    for (auto sv : kSessionVersions) list += fmt::format(",{}", jsonString(sv));
    return ok(fmt::format(
        R"({{"resultType":"complete","supportedVersions":[{}],"capabilities":{{"tools":{{}}}},)"
        R"("instructions":{},"ttlMs":{},"cacheScope":"public","_meta":{}}})",
        list, jsonString(kInstructions), kTTLMs, meta));
  }
  return err(404, kMethodNotFound, "Method not found: " + m.method);
}

// Opens a session and returns its id through Reply::session, which post sends as Mcp-Session-Id.
// An unlisted version is not an error: the client is offered the first session version and can
// decide whether to go on.
MCPServer::Reply MCPServer::initialize(const Message& m, const Params& p, http::Request& r) {
  std::string version =
      isSessionVersion(p.protocol_version) ? p.protocol_version : std::string(kSessionVersions[0]);
  std::string client = clientName(p.client_info, r);
  std::string id = crypto::RandomHex(16);
  const Time now = nowUTC(rs_);
  {
    MutexLock lock(mu_);
    // Idle sessions go first, so a live one is evicted only when the table is still full. Sweep,
    // eviction and insertion share one lock, which keeps parallel calls from pushing the table
    // past kMaxSessions.
    std::erase_if(sessions_,
                  [&](const auto& kv) { return now.Sub(kv.second.seen) > kSessionIdleNs; });
    // Each call adds one entry, so removing the one used longest ago makes enough room. The table
    // cannot be empty at this point, so min_element finds an entry.
    if (sessions_.size() >= kMaxSessions) {
      auto oldest = std::min_element(
          sessions_.begin(), sessions_.end(),
          [](const auto& a, const auto& b) { return a.second.seen < b.second.seen; });
      sessions_.erase(oldest);
    }
    sessions_[id] = Session{client, now};
  }
  std::string result =
      fmt::format(R"({{"protocolVersion":{},"capabilities":{{"tools":{{"listChanged":false}}}},)"
                  R"("serverInfo":{},"instructions":{}}})",
                  jsonString(version), serverInfo(), jsonString(kInstructions));
  return Reply{200, rpcResponse(m.id.Raw(), sorted(result), std::nullopt), id};
}

// Serves both generations. An unknown tool or badly typed arguments are JSON-RPC errors, while a
// recall that fails is a normal result with isError set, so the model can read why. All of these
// have HTTP status 200.
MCPServer::Reply MCPServer::call(const Message& m, const Params& p, const std::string& client,
                                 http::Request& r) {
  auto err = [&](std::string_view msg) {
    return Reply{200, rpcResponse(m.id.Raw(), std::nullopt, rpcError(kInvalidParams, msg)), ""};
  };
  if (p.name != kToolName) return err("Unknown tool: " + p.name);
  std::string key, req, marker;
  // Missing arguments are not refused here: Recall gets three empty strings and its outcome
  // explains the failure.
  if (!p.arguments.IsNull()) {
    bool good = p.arguments.IsObject();
    if (good) {
      json::ObjectDecoder d(p.arguments);
      d.Field("key", &key).Field("req", &req).Field("marker", &marker);
      good = d.Finish().has_value();
    }
    if (!good) {
      return err(
          "Invalid params: arguments must be an object with string fields key, req or "
          "marker");
    }
  }
  // The caller's key id comes from the request context, not from the message, so a client cannot
  // name another key in its arguments. It stays empty when the context holds no identity.
  std::string caller;
  if (auto id = keys::FromContext(r.ctx)) caller = id->id;
  Outcome o = rs_.Recall(key, req, marker, client, caller);
  // fmt prints a bool as true or false, which is already valid JSON.
  std::string result = fmt::format(R"({{"content":[{{"type":"text","text":{}}}],"isError":{}}})",
                                   jsonString(o.text), o.failed);
  return Reply{200, rpcResponse(m.id.Raw(), sorted(result), std::nullopt), ""};
}

}  // namespace zuvo::recall
