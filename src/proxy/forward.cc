// One try out and back: the upstream request (Send) and the whole try when recovery is off
// (Forward, which relays through Deliver); with the header edits every upstream request gets.
#include <utility>
#include <vector>

#include "ir/ir.h"
#include "proxy/call.h"
#include "proxy/proxy.h"
#include "relay/relay.h"

namespace zuvo::proxy {
namespace {

// The client's request body handed to the upstream client as a stream, which the client reads
// on a thread of its own. The client stops that thread (cutting a pending read short through
// Interrupt) before Send returns, so the answer, the drain of what is left of the body and the
// connection's next request never run beside it.
class BorrowedReader : public http::Reader, public http::InterruptibleReader {
 public:
  explicit BorrowedReader(http::Reader& r)
      : r_(r), interruptible_(dynamic_cast<http::InterruptibleReader*>(&r)) {}
  Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }
  void Interrupt() override {
    if (interruptible_) interruptible_->Interrupt();
  }

 private:
  http::Reader& r_;
  http::InterruptibleReader* const interruptible_;
};

// The client's error names the URL as Go does (`Post "<url>": ...`); keep its userinfo and
// query out of texts that reach clients and records.
std::string redactErrorURL(std::string message) {
  size_t open = message.find('"');
  if (open == std::string::npos) return message;
  size_t close = message.find('"', open + 1);
  if (close == std::string::npos) return message;
  std::string_view quoted = std::string_view(message).substr(open + 1, close - open - 1);
  if (quoted.find("://") == std::string_view::npos) return message;
  return message.substr(0, open + 1) + internal::RedactURL(quoted) + message.substr(close);
}

}  // namespace

namespace internal {

int64_t MillisSince(Clock::MonotonicTime start, Clock::MonotonicTime now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
}

std::string RedactURL(std::string_view url) {
  std::string_view u = url.substr(0, url.find_first_of("?#"));
  size_t scheme = u.find("://");
  size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t host_end = u.find('/', host_start);
  if (host_end == std::string_view::npos) host_end = u.size();
  size_t at = u.substr(0, host_end).rfind('@');
  if (at == std::string_view::npos || at < host_start) return std::string(u);
  return std::string(u.substr(0, host_start)) + std::string(u.substr(at + 1));
}

namespace {

bool isThinkingBlock(json::Value block) {
  json::Value type = block.Find("type");
  return block.IsObject() && type.IsString() &&
         (type.Str() == "thinking" || type.Str() == "redacted_thinking");
}

}  // namespace

int64_t CountThinking(json::Value root) {
  json::Value messages = root.Find("messages");
  if (!messages.IsArray()) return 0;
  int64_t n = 0;
  for (json::Value msg : messages.Items()) {
    if (!msg.IsObject()) continue;
    json::Value content = msg.Find("content");
    if (!content.IsArray()) continue;
    for (json::Value block : content.Items()) {
      if (isThinkingBlock(block)) ++n;
    }
  }
  return n;
}

int64_t StripThinking(json::Value root) {
  json::Value messages = root.Find("messages");
  if (!messages.IsArray()) return 0;
  int64_t removed = 0;
  for (json::Value msg : messages.Items()) {
    if (!msg.IsObject()) continue;
    json::Value content = msg.Find("content");
    if (!content.IsArray()) continue;
    for (size_t i = content.size(); i-- > 0;) {
      if (isThinkingBlock(content.At(i))) {
        content.Erase(i);
        ++removed;
      }
    }
    if (content.empty()) {
      json::Value block = content.Append();
      block.SetObject();
      block.Set("type").SetString("text");
      block.Set("text").SetString("(reasoning omitted)");
    }
  }
  return removed;
}

}  // namespace internal

Result<ShapedBody> ShapeBody(std::string_view body, std::string_view protocol,
                             std::string_view kind, std::string_view upstream_model) {
  ZUVO_ASSIGN_OR_RETURN(json::Document doc, json::ParseFirst(body));
  internal::ShapeEdit edit = internal::ShapeDocument(doc.Root(), protocol, kind, upstream_model);
  if (!edit.object) return Fail(Code::kInvalid, "body is not a JSON object");
  ShapedBody out;
  out.model = std::move(edit.model);
  out.stripped = edit.stripped;
  if (!edit.changed) {
    out.body = std::string(body);
    return out;
  }
  ZUVO_ASSIGN_OR_RETURN(out.body, internal::EncodeShaped(doc.Root()));
  return out;
}

Result<http::ClientResponse> Proxy::Send(http::Request& r, const ForwardTarget& t) {
  http::ClientRequest req;
  req.method = r.method;
  req.url = t.url;
  if (!r.raw_query.empty()) req.url += "?" + r.raw_query;
  if (t.body) {
    req.body = SharedText(t.body);  // shared with the call, not copied
  } else {
    req.body_stream = std::make_unique<BorrowedReader>(r.body());
    req.body_length = r.content_length;
  }
  req.ctx = r.ctx;
  relay::CopyHeaders(req.header, r.header);
  relay::StripGatewaySecrets(req.header);
  if (t.drop_encoding) req.header.Del("Content-Encoding");
  if (t.auth == config::kAuthKey) relay::ApplyKey(req.header, t.key, relay::RouteKeyUse(t.kind));
  if (t.headers) {
    for (const auto& [name, value] : *t.headers) req.header.Set(name, value);
  }
  // A bodiless request must not announce a body it does not stream.
  if (!t.body && req.body_length == 0) req.body_stream.reset();
  auto resp = client_->Do(std::move(req));
  if (!resp) {
    Error err = resp.error();
    err.message = redactErrorURL(err.message);
    return tl::unexpected(std::move(err));
  }
  return resp;
}

void Proxy::Forward(http::ResponseWriter& w, http::Request& r, const ForwardTarget& t,
                    store::Detail&& d, std::shared_ptr<const relay::RecordSettings> settings,
                    store::SaveOptions save) {
  const Clock::MonotonicTime start = clock_.Monotonic();
  const relay::ErrorWriter write_error = relay::ErrorWriterFor(ir::IsOpenAI(t.protocol));
  std::shared_ptr<const keys::Identity> identity = keys::FromContext(r.ctx);
  auto resp = Send(r, t);
  if (!resp) {
    d.record.duration_ms = internal::MillisSince(start, clock_.Monotonic());
    if (relay::Cancelled(r.ctx, resp.error())) {
      d.record.error = relay::CutText(r.ctx, relay::kClientCancelled, false);
    } else if (resp.error().Is(Code::kMalformed)) {
      // The client's body broke while it was streamed up: its fault, not the upstream's.
      d.record.status = 400;
      d.record.error = resp.error().message;
      (void)write_error(w, 400, "invalid_request_error", kMalformedBodyMessage);
    } else {
      d.record.status = 502;
      d.record.error = resp.error().message;
      (void)write_error(w, 502, "api_error", "upstream: " + resp.error().message);
    }
    Save(std::move(d), identity.get(), *settings, std::move(save));
    return;
  }
  AnswerBody body;
  body.body = std::shared_ptr<http::ResponseBody>(std::move(resp->body));
  Relay(w, r.ctx, std::move(d), std::move(save), *resp, std::move(body), nullptr, t, start,
        std::move(identity), std::move(settings));
}

}  // namespace zuvo::proxy
