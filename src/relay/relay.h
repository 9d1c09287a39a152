// Helpers for every path that relays traffic between a client and an upstream: header copying
// and redaction, request ids, the capped capture of an answer, upstream error texts, the error
// bodies of the two client protocols, the pump that streams an answer to the client, credential
// checks, request body decoding and the upstream HTTP client. The streaming usage meters are in
// relay/usage.h.
//
// Every function is a plain function of its arguments and safe from any thread; the header-name
// sets they consult are fixed at compile time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/http.h"
#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "base/result.h"

namespace zuvo::relay {

// Bytes read from the upstream per step of Pump (one buffer per answer).
inline constexpr size_t kPumpBufferBytes = 32 * 1024;
// The capture of a relayed answer the proxy keeps for metering and the request log.
inline constexpr size_t kProxyCaptureBytes = 4 * 1024 * 1024;
// Longest raw upstream body kept as an error text.
inline constexpr size_t kErrorTextBytes = 300;
// Most bytes a compressed request body is decoded to; the rest is silently left unread.
inline constexpr size_t kMaxDecodedBodyBytes = 64 * 1024 * 1024;
// The upstream client's wait for response headers; there is no overall time-out, since
// streamed answers may run for a long time.
inline constexpr std::chrono::minutes kResponseHeaderTimeout{10};
inline constexpr std::chrono::seconds kIdleConnTimeout{90};

// Appends every value of every header of `src` to `dst` under its canonical name, except the
// hop-by-hop headers (Connection, Proxy-Connection, Keep-Alive, Proxy-Authenticate,
// Proxy-Authorization, Te, Trailer, Transfer-Encoding, Upgrade, Host, Content-Length,
// Accept-Encoding). Values already in `dst` stay before the new ones.
void CopyHeaders(http::Header& dst, const http::Header& src);

// The request headers as the request log stores them: name -> values joined with ", ", the
// values of credential-bearing headers (Authorization, X-Api-Key, Api-Key, Cookie,
// Chatgpt-Account-Id, Openai-Organization, Openai-Project, X-Zuvo-Key, Proxy-Authorization)
// replaced by Mask of the joined text.
std::map<std::string, std::string> RedactHeaders(const http::Header& headers);

// A credential made safe to store: its first 12 bytes (18 for a "Bearer " text) and
// "…(N chars)" when it is longer than that, else one "•" per code point.
std::string Mask(std::string_view text);

// A request id: the UTC time as "YYYYMMDDTHHMMSS", "-", 16 random lower-case hex digits
// (32 characters). The retention purge reads a record's age from the time part.
std::string NewID(const Clock& clock = SystemClock());

// A sink that keeps the first `max` bytes written to it and drops the rest. Owned by one
// answer and written by the thread that pumps it.
class Capped {
 public:
  explicit Capped(size_t max = kProxyCaptureBytes) : max_(max) {}
  void Write(std::string_view data);
  const std::string& buf() const { return buf_; }
  std::string Take() { return std::move(buf_); }
  size_t max() const { return max_; }

 private:
  std::string buf_;
  size_t max_;
};

// The text to record for a failed upstream answer: error.message of a JSON object, else its
// detail, else the body itself cut to its first kErrorTextBytes bytes.
std::string ErrorMessage(std::string_view body);

// Anthropic's error body: Content-Type application/json, `status`, then
// {"error":{"message":"zuvo-gateway: <message>","type":<type>},"type":"error"} and a line feed.
// Returns the write error, which callers may ignore: the status is already out.
Result<void> WriteAnthropicError(http::ResponseWriter& w, int status, std::string_view type,
                                 std::string_view message);
// OpenAI's error body {"error":{"code":…,"message":"zuvo-gateway: …","type":…}} and a line
// feed. permission_error, rate_limit_error and authentication_error are written as OpenAI's
// types with a code (model_not_allowed, rate_limit_exceeded, invalid_api_key); other types as
// given, without a code.
Result<void> WriteOpenAIError(http::ResponseWriter& w, int status, std::string_view type,
                              std::string_view message);
// One of the two writers above: a call picks its client's format once and writes every error
// through it.
using ErrorWriter = Result<void> (*)(http::ResponseWriter& w, int status, std::string_view type,
                                     std::string_view message);
inline ErrorWriter ErrorWriterFor(bool openai) {
  return openai ? &WriteOpenAIError : &WriteAnthropicError;
}

// Largest request body a model or decision call takes in; one byte more is refused with 413.
inline constexpr int64_t kMaxRequestBodyBytes = int64_t{64} << 20;
// The 413 answer's text.
inline constexpr std::string_view kBodyTooLargeMessage = "request body too large or unreadable";

// The longest model name a call may give. Real ids are well under a hundred bytes; the name
// is copied into the record, its index line and the routing facts, so a longer one is refused.
inline constexpr size_t kMaxModelBytes = 1024;
// The refusal text for a model name over kMaxModelBytes; nullopt for one within it.
std::optional<std::string> ModelNameRefusal(std::string_view model);

// The longest request path a record keeps. Paths are bounded only by the header limit, and the
// record's path goes into its index line, the newest-records list and the live event stream.
inline constexpr size_t kMaxRecordedPathBytes = 2048;
// `path` as a record keeps it: whole within kMaxRecordedPathBytes, else that many bytes at most,
// cut on a character boundary.
std::string RecordedPath(std::string_view path);

// The record's error of a call whose client left before any answer reached it.
inline constexpr std::string_view kClientCancelled = "client cancelled";
// Whether a failed upstream call failed because the client went away or the gateway stopped
// (`ctx` is the request's).
bool Cancelled(const ContextPtr& ctx, const Error& err);
// The record's errors of a call the gateway's stop cut: before any of its answer was relayed,
// and after.
inline constexpr std::string_view kGatewayStopped = "gateway stopped";
inline constexpr std::string_view kGatewayStoppedMidStream = "gateway stopped mid-stream";
// The record's error of a call cut off from its client: `client_text` (kClientCancelled,
// "client went away: ...", what a client that leaves reads) unless the gateway's stop cancelled
// the request (`ctx`), which reads kGatewayStopped, or kGatewayStoppedMidStream once part of
// the answer was relayed (`relayed`). The one place the stop is told from a client.
std::string CutText(const ContextPtr& ctx, std::string_view client_text, bool relayed);

// An answer in place of a call or a try: its status, error type and message, written with the
// call's ErrorWriter.
struct Refusal {
  int status = 0;
  std::string type;
  std::string message;
};

// The gateway's own secrets, never sent upstream.
inline constexpr std::string_view kGatewayKeyHeader = "X-Zuvo-Key";
inline constexpr std::string_view kAdminCookie = "zuvo_admin";
// Removes them from an upstream request's headers: X-Zuvo-Key and the admin session cookie.
void StripGatewaySecrets(http::Header& h);

// How an upstream request carries a key of the gateway's own (a route's or a decision backend's)
// in place of the client's credentials.
struct KeyUse {
  bool x_api_key = false;  // in X-Api-Key (Anthropic's routes); else Authorization: Bearer <key>
  // Also drops what a client's provider login sends beside its credentials: the "oauth-" flags
  // of Anthropic-Beta (the header goes when no other flag is left) and Chatgpt-Account-Id.
  bool drop_login = false;
  bool skip_empty = false;  // an empty key sets no header
};
// A model route of `kind`: X-Api-Key for "anthropic", else a bearer token; the login's leftovers
// dropped; the key set even when empty.
KeyUse RouteKeyUse(std::string_view kind);
// A decision backend's token: a bearer token when there is one; nothing else changes.
inline constexpr KeyUse kBackendKeyUse{.x_api_key = false, .drop_login = false, .skip_empty = true};
// The one key application of every front: removes Authorization, X-Api-Key and Api-Key, then
// puts `key` in as `use` says.
void ApplyKey(http::Header& h, std::string_view key, const KeyUse& use);

// Called by Pump with each chunk right after it was written and flushed (a last chunk held for
// the answer's end: written). The view points into Pump's buffer: copy what must outlive the
// call.
using ChunkFunc = std::function<void(std::string_view)>;

// How a pump ended.
enum class PumpEnd {
  kDone,            // the body ended
  kCancelled,       // the read was cancelled: the client left while the upstream was read
  kClientGone,      // a write to the client failed
  kUpstreamFailed,  // the upstream body failed before its end (cut short, reset)
};

struct PumpResult {
  PumpEnd end = PumpEnd::kDone;
  // What Pump returns: "" for kDone and kCancelled, "client went away: <error>",
  // "upstream read: <error>".
  std::string text;
  std::optional<Error> error;  // the failed read's or write's error
  int64_t relayed = 0;         // bytes written to the client
};

// What PumpBody does with the bytes after which the body reports that it has ended.
enum class LastChunk {
  kFlush,  // flushed like every chunk
  // Written unflushed, and the body is not read again: they reach the client with the end of
  // the answer (the final chunk) in one write, when the handler returns. For callers that
  // finish the call (record, save) right after the pump and write nothing more.
  kWithTheEnd,
  // As kWithTheEnd for their last byte alone; the others are flushed at once, so the first
  // bytes of an answer that came whole do not wait for the call's finish. For an answer of
  // declared length only, where no split of its bytes shows on the wire.
  kLastByteWithTheEnd,
};

// Copies `body` to `w` in reads of up to kPumpBufferBytes, flushing after each (but see
// LastChunk), until the body ends or a read or write fails, and says how it ended. Allocates
// nothing per chunk.
PumpResult PumpBody(http::ResponseWriter& w, http::Reader& body, const ChunkFunc& on_chunk,
                    LastChunk last_chunk = LastChunk::kFlush);

// PumpBody's text: "" at the end of the body or when its read was cancelled (the client left),
// "client went away: <error>" when a write fails, "upstream read: <error>" for other read
// failures.
std::string Pump(http::ResponseWriter& w, http::Reader& body, const ChunkFunc& on_chunk);

// Whether Content-Type starts with "text/event-stream" (exact case).
bool IsSSE(const http::Header& headers);
// Whether the request carries a ChatGPT login: a Chatgpt-Account-Id, or an Authorization
// holding a JSON Web Token.
bool IsChatGPTLogin(const http::Header& headers);
// Whether any of Authorization, X-Api-Key, Api-Key is set.
bool HasCredentials(const http::Header& headers);
// The record's auth_mode: "oauth", "api-key", "bearer" or "none".
std::string AuthMode(bool openai, const http::Header& headers);

// A decoded request body. With an error, `body` holds what was decoded before it (callers go on
// with the body as received).
struct DecodedBody {
  std::string body;
  std::optional<Error> error;
};
// Whether a Content-Encoding leaves the body as it is: empty or "identity" (trimmed, any case).
bool IsIdentityEncoding(std::string_view content_encoding);
// Decodes a request body by its Content-Encoding: none or identity as is, gzip up to
// kMaxDecodedBodyBytes; any other encoding is an error naming it.
DecodedBody DecodeBody(std::string_view content_encoding, std::string_view body);

// The upstream client: proxies from the environment, a kResponseHeaderTimeout wait for the
// answer's header, idle connections closed after kIdleConnTimeout, HTTP/2 over TLS, no overall
// time-out.
std::unique_ptr<http::Client> NewClient();

}  // namespace zuvo::relay
