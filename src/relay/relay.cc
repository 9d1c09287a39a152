#include "relay/relay.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/gzip.h"
#include "base/json/json.h"
#include "base/text.h"
#include "base/time.h"

namespace zuvo::relay {
namespace {

// Anthropic-Beta flags a client's OAuth login adds; meaningless with a route's key.
constexpr std::string_view kOAuthFlagPrefix = "oauth-";

// Never copied between a client and an upstream, in either direction. Leaving out
// Accept-Encoding lets the upstream client negotiate its own compression; leaving out
// Content-Length lets the server frame the relayed body itself.
constexpr std::array<std::string_view, 12> kHopByHopHeaders = {"Connection",
                                                               "Proxy-Connection",
                                                               "Keep-Alive",
                                                               "Proxy-Authenticate",
                                                               "Proxy-Authorization",
                                                               "Te",
                                                               "Trailer",
                                                               "Transfer-Encoding",
                                                               "Upgrade",
                                                               "Host",
                                                               "Content-Length",
                                                               "Accept-Encoding"};

// Masked in the request log. Proxy-Authorization is never forwarded, but it is stored with the
// request, so it is masked like the others: no credential reaches the disk in the clear.
constexpr std::array<std::string_view, 9> kSecretHeaders = {
    "Authorization",  "X-Api-Key",          "Api-Key",
    "Cookie",         "Chatgpt-Account-Id", "Openai-Organization",
    "Openai-Project", "X-Zuvo-Key",         "Proxy-Authorization"};

// How secret keys of the providers begin (their published key formats).
constexpr std::string_view kOpenAISecretKeyPrefix = "sk-";
constexpr std::string_view kAnthropicOAuthTokenPrefix = "sk-ant-oat";
// Base64url of `{"`: how every JSON Web Token in compact form begins.
constexpr std::string_view kJWTPrefix = "eyJ";

constexpr std::string_view kMessagePrefix = "zuvo-gateway: ";
constexpr size_t kMaskKeep = 12;
constexpr size_t kMaskKeepBearer = 18;

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}

// The headers the two error writers send, before the status.
void prepareError(http::ResponseWriter& w, int status) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
}

Result<void> writeLine(http::ResponseWriter& w, std::string body) {
  body.push_back('\n');
  return w.Write(body);
}

// The Cookie value without the admin session cookie; "" when nothing is left.
std::string withoutAdminCookie(std::string_view value) {
  std::string out;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t end = value.find(';', pos);
    if (end == std::string_view::npos) end = value.size();
    std::string_view part = text::TrimSpace(value.substr(pos, end - pos));
    std::string_view name = part.substr(0, part.find('='));
    if (!part.empty() && text::TrimSpace(name) != kAdminCookie) {
      if (!out.empty()) out += "; ";
      out += part;
    }
    pos = end + 1;
  }
  return out;
}

}  // namespace

// A Header keeps its keys canonical, so they are compared as they are.
void CopyHeaders(http::Header& dst, const http::Header& src) {
  for (const auto& [name, values] : src.entries()) {
    if (contains(kHopByHopHeaders, name)) continue;
    for (const std::string& v : values) dst.Add(name, v);
  }
}

std::map<std::string, std::string> RedactHeaders(const http::Header& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, values] : headers.entries()) {
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) joined += ", ";
      joined += values[i];
    }
    if (contains(kSecretHeaders, name)) joined = Mask(joined);
    out[name] = std::move(joined);
  }
  return out;
}

std::string Mask(std::string_view text) {
  size_t keep = text.starts_with("Bearer ") ? kMaskKeepBearer : kMaskKeep;
  if (text.size() > keep) {
    return fmt::format("{}\u2026({} chars)", text.substr(0, keep), text.size());
  }
  std::string out;
  size_t runes = text::RuneCount(text);
  out.reserve(runes * 3);
  for (size_t i = 0; i < runes; ++i) out += "\u2022";
  return out;
}

std::string NewID(const Clock& clock) {
  return FormatIDTimeUTC(clock.Now()) + "-" + crypto::RandomIDHex(8);
}

void Capped::Write(std::string_view data) {
  if (buf_.size() >= max_) return;
  buf_.append(data.substr(0, max_ - buf_.size()));
}

std::string ErrorMessage(std::string_view body) {
  auto raw = [&] { return std::string(body.substr(0, kErrorTextBytes)); };
  auto doc = json::Parse(body);
  if (!doc) return raw();
  // Decoded as a struct {error *{message string}; detail string}: any type mismatch fails it.
  std::string message;
  std::string detail;
  json::ObjectDecoder d(doc->Root());
  d.Field("error", [&](json::Value e) -> Result<void> {
     json::ObjectDecoder inner(e);
     inner.Field("message", &message);
     return inner.Finish();
   }).Field("detail", &detail);
  if (!d.Finish()) return raw();
  if (!message.empty()) return message;
  if (!detail.empty()) return detail;
  return raw();
}

Result<void> WriteAnthropicError(http::ResponseWriter& w, int status, std::string_view type,
                                 std::string_view message) {
  prepareError(w, status);
  std::string out;
  json::Writer j(&out);
  j.BeginObject();
  j.Key("error");
  j.BeginObject();
  j.Key("message");
  j.String(fmt::format("{}{}", kMessagePrefix, message));
  j.Key("type");
  j.String(type);
  j.EndObject();
  j.Key("type");
  j.String("error");
  j.EndObject();
  return writeLine(w, std::move(out));
}

Result<void> WriteOpenAIError(http::ResponseWriter& w, int status, std::string_view type,
                              std::string_view message) {
  std::string_view code;
  if (type == "permission_error") {
    type = "invalid_request_error";
    code = "model_not_allowed";
  } else if (type == "rate_limit_error") {
    type = "requests";
    code = "rate_limit_exceeded";
  } else if (type == "authentication_error") {
    type = "invalid_request_error";
    code = "invalid_api_key";
  }
  prepareError(w, status);
  std::string out;
  json::Writer j(&out);
  j.BeginObject();
  j.Key("error");
  j.BeginObject();
  if (!code.empty()) {
    j.Key("code");
    j.String(code);
  }
  j.Key("message");
  j.String(fmt::format("{}{}", kMessagePrefix, message));
  j.Key("type");
  j.String(type);
  j.EndObject();
  j.EndObject();
  return writeLine(w, std::move(out));
}

PumpResult PumpBody(http::ResponseWriter& w, http::Reader& body, const ChunkFunc& on_chunk,
                    LastChunk last_chunk) {
  // Every writer here can flush; a failed flush shows in the next write.
  std::unique_ptr<char[]> buf(new char[kPumpBufferBytes]);
  PumpResult out;
  for (;;) {
    auto n = body.Read(buf.get(), kPumpBufferBytes);
    if (!n) {
      if (n.error().Is(Code::kCanceled)) {
        out.end = PumpEnd::kCancelled;
      } else {
        out.end = PumpEnd::kUpstreamFailed;
        out.text = "upstream read: " + n.error().message;
      }
      out.error = n.error();
      return out;
    }
    if (*n == 0) return out;
    std::string_view chunk(buf.get(), *n);
    // Bytes the upstream ended with may wait for the answer's end and leave with it in one
    // write; every other chunk (every event but a stream's last) goes out at once.
    const bool last = last_chunk != LastChunk::kFlush && body.Ended();
    size_t held = 0;
    if (last) held = last_chunk == LastChunk::kLastByteWithTheEnd ? 1 : chunk.size();
    const std::string_view now = chunk.substr(0, chunk.size() - held);
    const std::string_view later = chunk.substr(chunk.size() - held);
    auto write = [&](std::string_view part) {
      if (part.empty()) return true;
      auto wr = w.Write(part);
      if (wr) return true;
      out.end = PumpEnd::kClientGone;
      out.text = "client went away: " + wr.error().message;
      out.error = wr.error();
      return false;
    };
    if (!write(now)) return out;
    if (!now.empty()) static_cast<void>(w.Flush());
    if (!write(later)) return out;
    out.relayed += static_cast<int64_t>(*n);
    on_chunk(chunk);
    if (last) return out;
  }
}

std::string Pump(http::ResponseWriter& w, http::Reader& body, const ChunkFunc& on_chunk) {
  return PumpBody(w, body, on_chunk).text;
}

bool IsSSE(const http::Header& headers) {
  return std::string_view(headers.Get("Content-Type")).starts_with("text/event-stream");
}

bool IsChatGPTLogin(const http::Header& headers) {
  if (!headers.Get("Chatgpt-Account-Id").empty()) return true;
  std::string auth = headers.Get("Authorization");
  std::string_view token = auth;
  if (token.starts_with("Bearer ")) token.remove_prefix(7);
  return text::TrimSpace(token).starts_with(kJWTPrefix);
}

bool HasCredentials(const http::Header& headers) {
  return !headers.Get("Authorization").empty() || !headers.Get("X-Api-Key").empty() ||
         !headers.Get("Api-Key").empty();
}

std::string AuthMode(bool openai, const http::Header& headers) {
  std::string auth = headers.Get("Authorization");
  if (openai) {
    if (IsChatGPTLogin(headers)) return "oauth";
    if (!auth.empty()) {
      return auth.find(kOpenAISecretKeyPrefix) != std::string::npos ? "api-key" : "bearer";
    }
    if (!headers.Get("Api-Key").empty()) return "api-key";
    if (!headers.Get("X-Api-Key").empty()) return "api-key";
    return "none";
  }
  if (!auth.empty()) {
    return auth.find(kAnthropicOAuthTokenPrefix) != std::string::npos ? "oauth" : "bearer";
  }
  if (!headers.Get("X-Api-Key").empty()) return "api-key";
  return "none";
}

bool IsIdentityEncoding(std::string_view content_encoding) {
  std::string enc = text::ToLower(text::TrimSpace(content_encoding));
  return enc.empty() || enc == "identity";
}

DecodedBody DecodeBody(std::string_view content_encoding, std::string_view body) {
  if (IsIdentityEncoding(content_encoding)) return {std::string(body), std::nullopt};
  std::string enc = text::ToLower(text::TrimSpace(content_encoding));
  if (enc != "gzip") {
    return {"", Error(Code::kInvalid, fmt::format("request body is {}-compressed; X-ray, routing "
                                                  "by content and pruning unavailable",
                                                  content_encoding))};
  }
  gzip::Decompressor dec;
  std::string_view in = body;
  // A bad header fails before any data, with no body.
  if (auto h = dec.ReadHeader(&in); !h) return {"", h.error()};
  if (!dec.header_done()) {
    auto fin = dec.Finish();
    return {"", fin ? Error(Code::kEOF, "unexpected EOF") : fin.error()};
  }
  DecodedBody out;
  if (auto fed = dec.Feed(in, &out.body, kMaxDecodedBodyBytes); !fed) {
    // Output past the limit is left unread without an error.
    if (!fed.error().Is(Code::kTooLarge)) out.error = fed.error();
    return out;
  }
  if (auto fin = dec.Finish(); !fin) out.error = fin.error();
  return out;
}

std::unique_ptr<http::Client> NewClient() {
  http::ClientOptions options;
  options.response_header_timeout = kResponseHeaderTimeout;
  options.idle_conn_timeout = kIdleConnTimeout;
  return std::make_unique<http::Client>(options);
}

void StripGatewaySecrets(http::Header& h) {
  h.Del(kGatewayKeyHeader);
  if (!h.Has("Cookie")) return;
  std::vector<std::string> kept;
  for (const std::string& v : h.Values("Cookie")) {
    std::string rest = withoutAdminCookie(v);
    if (!rest.empty()) kept.push_back(std::move(rest));
  }
  h.Del("Cookie");
  for (const std::string& v : kept) h.Add("Cookie", v);
}

KeyUse RouteKeyUse(std::string_view kind) {
  return KeyUse{.x_api_key = kind == "anthropic", .drop_login = true, .skip_empty = false};
}

void ApplyKey(http::Header& h, std::string_view key, const KeyUse& use) {
  h.Del("Authorization");
  h.Del("X-Api-Key");
  h.Del("Api-Key");
  if (use.drop_login && h.Has("Anthropic-Beta")) {
    std::string kept;
    for (const std::string& v : h.Values("Anthropic-Beta")) {
      size_t pos = 0;
      while (pos <= v.size()) {
        size_t end = v.find(',', pos);
        if (end == std::string::npos) end = v.size();
        std::string_view flag = text::TrimSpace(std::string_view(v).substr(pos, end - pos));
        if (!flag.empty() && !flag.starts_with(kOAuthFlagPrefix)) {
          if (!kept.empty()) kept += ',';
          kept += flag;
        }
        pos = end + 1;
      }
    }
    h.Del("Anthropic-Beta");
    if (!kept.empty()) h.Set("Anthropic-Beta", kept);
  }
  if (!key.empty() || !use.skip_empty) {
    if (use.x_api_key) {
      h.Set("X-Api-Key", key);
    } else {
      h.Set("Authorization", "Bearer " + std::string(key));
    }
  }
  if (use.drop_login) h.Del("Chatgpt-Account-Id");
}

std::optional<std::string> ModelNameRefusal(std::string_view model) {
  if (model.size() <= kMaxModelBytes) return std::nullopt;
  return fmt::format("model name is too long ({} bytes; at most {})", model.size(), kMaxModelBytes);
}

std::string RecordedPath(std::string_view path) {
  return std::string(text::PrefixBytes(path, kMaxRecordedPathBytes));
}

bool Cancelled(const ContextPtr& ctx, const Error& err) {
  return err.Is(Code::kCanceled) || (ctx && ctx->Done());
}

std::string CutText(const ContextPtr& ctx, std::string_view client_text, bool relayed) {
  if (!ctx || !ctx->Done() || ctx->Cause() != CancelCause::kShutdown) {
    return std::string(client_text);
  }
  return std::string(relayed ? kGatewayStoppedMidStream : kGatewayStopped);
}

}  // namespace zuvo::relay
