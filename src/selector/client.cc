/*
 * Puts questions about a given state to a selector backend over HTTP and decodes its JSON reply
 * into a Result. The text form of Ask builds a JSON object and passes it to the main Ask, and
 * Probe takes that same route with a fixed question. The main Ask encodes the request, sends it at
 * most twice, reads a capped reply, checks the status and decodes. Once the Call record is set up,
 * its exits share one closure that times the call and hands it to the observer in the context, so
 * WithTrace and WithSource have to be applied before Ask.
 */
#include <algorithm>
#include <utility>

#include "selector/selector.h"

namespace zuvo::selector {
namespace {

const ContextKey<std::string> kSourceKey;
const ContextKey<Trace> kTraceKey;

constexpr std::string_view kProbeGoal = "fix the login bug in auth.go";
constexpr std::string_view kProbeBlock = "npm install finished: added 812 packages in 14s";
constexpr std::string_view kProbeQuestionID = "keep";
constexpr std::string_view kProbeInstructions =
    "Is this block of context needed to accomplish the goal?";

// Only failures that say nothing about the request itself are worth a second attempt; a
// request that cannot even be sent (kInvalid) would fail the same way again.
bool worthRetrying(const Error& e, const ContextPtr& ctx) {
  if (e.Is(Code::kInvalid)) return false;
  // A null context counts as not done, so its call still gets the second attempt.
  return !(ctx && ctx->Done());
}

// Reads at most `limit` bytes of the body, then stops: a longer reply is cut, not refused.
zuvo::Result<void> readCapped(http::Reader& body, size_t limit, std::string* out) {
  while (out->size() < limit) {
    // Asking for just the remaining room keeps the total within the limit: with 10 bytes allowed
    // and 7 held, at most 3 more are read.
    ZUVO_ASSIGN_OR_RETURN(size_t n, http::ReadAppend(body, out, limit - out->size()));
    if (n == 0) break;
  }
  return {};
}

void report(const ContextPtr& ctx, Call& call) {
  if (!ctx) return;
  auto trace = ctx->Value(kTraceKey);
  if (!trace || !trace->observe) return;
  if (auto source = ctx->Value(kSourceKey)) call.source = *source;
  call.parent_id = trace->parent_id;
  call.conversation_id = trace->conversation_id;
  // A faulty observer must never fail the call it observes.
  try {
    // Runs on the caller's thread before Ask returns, so a slow observer delays the caller,
    // although the duration is already fixed by then.
    trace->observe(call);
  } catch (...) {
  }
}

}  // namespace

ContextPtr WithSource(const ContextPtr& ctx, std::string source) {
  return Context::WithValue(ctx ? ctx : Context::Background(), kSourceKey,
                            std::make_shared<const std::string>(std::move(source)));
}

ContextPtr WithTrace(const ContextPtr& ctx, Trace trace) {
  return Context::WithValue(ctx ? ctx : Context::Background(), kTraceKey,
                            std::make_shared<const Trace>(std::move(trace)));
}

Client::Client(config::Selector cfg, std::string name, ClientOptions options)
    : cfg_(std::move(cfg)),
      name_(std::move(name)),
      http_(options.http ? std::move(options.http) : NewHTTPClient()),
      clock_(options.clock ? *options.clock : SystemClock()) {}

std::unique_ptr<Client> Client::New(config::Selector cfg, ClientOptions options) {
  return NewNamed(std::move(cfg), "", std::move(options));
}

std::unique_ptr<Client> Client::NewNamed(config::Selector cfg, std::string name,
                                         ClientOptions options) {
  return std::unique_ptr<Client>(new Client(std::move(cfg), std::move(name), std::move(options)));
}

std::shared_ptr<http::Client> Client::NewHTTPClient() {
  http::ClientOptions options;
  options.timeout = kExchangeTimeout;
  return std::make_shared<http::Client>(options);
}

zuvo::Result<Result> Client::Ask(const ContextPtr& ctx, const TextState& state,
                                 const std::map<std::string, Question>& questions) const {
  json::Document doc;
  json::Value root = doc.Root();
  root.SetObject();
  for (const auto& [key, value] : state) root.Set(key).SetString(value);
  return Ask(ctx, root, questions);
}

zuvo::Result<Result> Client::Ask(const ContextPtr& ctx, json::Value state,
                                 const std::map<std::string, Question>& questions) const {
  // This failure and an encoding failure return before the Call exists, so no observer hears of
  // them.
  if (cfg_.base_url.empty()) {
    return Fail(Code::kInvalid, "selector has no base_url configured");
  }
  ZUVO_ASSIGN_OR_RETURN(std::string body, EncodeRequest(cfg_.model, questions, state));
  const std::string token = cfg_.ResolvedToken();

  Call call;
  call.start = clock_.Now();
  const Clock::MonotonicTime started = clock_.Monotonic();
  call.backend = cfg_.backend;
  call.backend_name = name_;
  call.base_url = cfg_.base_url;
  call.model = cfg_.model;
  call.body = body;
  // Tells the observer that a token was in use without handing over the token.
  call.has_token = !token.empty();

  // Every way out from here on reports the call.
  auto finish = [&](zuvo::Result<Result> out) -> zuvo::Result<Result> {
    call.duration = clock_.Monotonic() - started;
    if (!out) call.err = out.error();
    report(ctx, call);
    return out;
  };

  const std::string url = QuillmarkURL(cfg_.base_url);
  // Builds a fresh request for each attempt, so a second one carries the same URL, headers and
  // body.
  auto request = [&] {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.header.Set("Content-Type", "application/json");
    if (!token.empty()) req.header.Set("Authorization", "Bearer " + token);
    req.body = body;
    req.ctx = ctx;
    return req;
  };

  const Clock::MonotonicTime sent = clock_.Monotonic();
  auto resp = http_->Do(request());
  // The second outcome replaces the first. An error status such as 503 is still a response, so it
  // is not retried here.
  if (!resp && worthRetrying(resp.error(), ctx)) resp = http_->Do(request());
  if (!resp) return finish(Fail(resp.error()));

  // Stored before the body is read, so a failed read is still reported with its status and
  // headers.
  call.status = resp->status;
  call.header = resp->header;
  auto read = readCapped(*resp->body, kMaxReplyBytes, &call.response);
  // Closed before the read result is checked, so the failure path closes the body too.
  resp->body->Close();
  if (!read) return finish(Fail(read.error()));

  if (call.status >= 300) {
    std::string_view text(call.response);
    return finish(
        Failf(Code::kUnavailable, "selector {}: {}", call.status, text.substr(0, kErrorTextBytes)));
  }
  auto result = DecodeResult(call.response);
  if (!result) return finish(Fail(result.error().Wrap("selector response")));
  // Counted from the first send, so a retry is included; the cast drops fractions, and 30.9 ms
  // becomes 30.
  result->wall_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Monotonic() - sent).count();
  result->forward_ms = HeaderMs(call.header, kForwardMsHeader);
  return finish(std::move(result));
}

zuvo::Result<Result> Client::Probe(const ContextPtr& ctx) const {
  std::map<std::string, Question> questions;
  questions.emplace(kProbeQuestionID,
                    Question{std::string(kTypeNoul), std::string(kProbeInstructions), {}});
  const TextState state = {{"goal", std::string(kProbeGoal)}, {"block", std::string(kProbeBlock)}};
  return Ask(ctx, state, questions);
}

}  // namespace zuvo::selector
