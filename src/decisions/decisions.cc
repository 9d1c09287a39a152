/*
 * Sets up the decisions component, binds its HTTP routes and logs the gateway's own selector
 * calls. ObserveInternal applies the log setting and a limit on waiting calls, then LogInternal
 * builds the record and offers it to the store's writer, which reports back through
 * internal_saved_. A waiting slot must be given back exactly once, by ObserveInternal when the
 * record is not taken or by that callback when it is. Client records go through finishClient,
 * which charges before it stores. On destruction, mirrors are cancelled and then waited for.
 */
#include "decisions/decisions.h"

#include <fmt/format.h>

#include <utility>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/text.h"
#include "clients/clients.h"
#include "config/config.h"
#include "ir/ir.h"
#include "pipeline/conversation.h"
#include "relay/relay.h"
#include "store/settings.h"

namespace zuvo::decisions {
namespace {

// Order matters: ConversationID uses the first of these that is not blank.
constexpr std::string_view kConversationHeaders[] = {"X-Zuvo-Conversation-Id", "Conversation-Id",
                                                     "Session-Id", "X-Claude-Code-Session-Id"};
constexpr std::string_view kGatewaySource = "gateway";
// Logged in place of the token, so a record shows that one was sent but not its value.
constexpr std::string_view kMaskedBearer = "Bearer •••";

// Cuts off toward zero: 1.9 ms gives 1, and anything under a millisecond gives 0.
int64_t millis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// A header of nothing but white space counts as absent, and the search goes on to the next name.
// Without a usable header the result is "".
std::string ConversationID(const http::Header& h) {
  for (std::string_view name : kConversationHeaders) {
    std::string v = h.Get(name);
    std::string_view trimmed = text::TrimSpace(v);
    if (!trimmed.empty()) return pipeline::SessionID("cx-", trimmed);
  }
  return "";
}

// Authorization is looked at first, so a request that carries both kinds is reported as "bearer".
// Only the presence of a header is tested.
std::string AuthMode(const http::Header& h) {
  if (!h.Get("Authorization").empty()) return "bearer";
  if (!h.Get("X-Api-Key").empty() || !h.Get("Api-Key").empty()) return "api-key";
  return "none";
}

// An option left unset falls back to a new relay client, the system clock or the crypto random
// source. The outcome and mirror logs live in one directory under the log store's own.
Decisions::Decisions(config::Store& cfg, store::Store& log, Options options)
    : cfg_(cfg),
      st_(log),
      records_(cfg),
      client_(options.client ? std::move(options.client)
                             : std::shared_ptr<http::Client>(relay::NewClient())),
      clock_(options.clock ? *options.clock : SystemClock()),
      random_(options.random ? std::move(options.random)
                             : std::function<double()>(crypto::RandomFloat)),
      mirror_timeout_(options.mirror_timeout),
      outcomes_(fs::Join(log.Dir(), kDirName, kOutcomesFile), DecodeOutcome, EncodeOutcome,
                [](const Outcome& o) { return o.Gone(); }),
      mirrors_(fs::Join(log.Dir(), kDirName, kMirrorFile)) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  mirror_root_ = ctx;
  cancel_mirrors_ = cancel;
  // The writer may finish an own call's record after the component has gone: the counts it
  // tells are shared with it.
  internal_saved_ = std::make_shared<const std::function<void(const Error*)>>(
      [counts = internal_](const Error* failed) {
        (failed ? counts->failed : counts->logged).fetch_add(1);
        // Gives back the slot that ObserveInternal took for this call, after the result has been
        // counted.
        counts->waiting.fetch_sub(1);
      });
}

std::unique_ptr<Decisions> Decisions::New(config::Store& cfg, store::Store& log, Options options) {
  return std::unique_ptr<Decisions>(new Decisions(cfg, log, std::move(options)));
}

Decisions::~Decisions() {
  // Cancel before waiting; otherwise destruction would last as long as the mirrors take to end by
  // themselves. The wait keeps the members alive until the last one is done.
  cancel_mirrors_();
  MutexLock lock(m_mu_);
  m_cv_.Wait(m_mu_, [this]() REQUIRES(m_mu_) { return mirrors_in_flight_ == 0; });
}

void Decisions::Register(http::Mux& mux) {
  // Turns a member function into a route handler. The handler captures `this`, so the component
  // must outlive any use of these routes.
  auto bind = [this](void (Decisions::*fn)(http::ResponseWriter&, http::Request&)) {
    return [this, fn](http::ResponseWriter& w, http::Request& r) { (this->*fn)(w, r); };
  };
  mux.Handle("POST /v1/quillmark", bind(&Decisions::Serve));
  mux.Handle("POST /v1/decisions", bind(&Decisions::Serve));
  mux.Handle("GET /api/decisions", bind(&Decisions::List));
  mux.Handle("GET /api/decisions/export", bind(&Decisions::Export));
  mux.Handle("GET /api/decisions/stats", bind(&Decisions::Stats));
  mux.Handle("POST /api/decisions/{id}/outcome", bind(&Decisions::PostOutcome));
  mux.Handle("GET /api/decisions/settings", bind(&Decisions::GetSettings));
  mux.Handle("PUT /api/decisions/settings", bind(&Decisions::PutSettings));
}

// Each count is loaded separately, so the set is not a snapshot of one instant while calls are
// being logged.
Counters Decisions::counters() const {
  return Counters{internal_->logged.load(), internal_->dropped.load(), internal_->failed.load(),
                  mirror_skipped_.load(), mirror_save_failed_.load()};
}

void Decisions::charge(store::Detail& d, const keys::Identity* identity,
                       const relay::RecordSettings& s) {
  store::Record& rec = d.record;
  // Filled in before charging, so that ChargeRecord gets a record with a model name whenever the
  // client gave one.
  if (rec.model.empty()) rec.model = rec.client_model;
  relay::ChargeRecord(d, s.prices, keys_, identity);
}

void Decisions::storeRecord(store::Detail&& d) {
  relay::SaveRecord(st_, std::move(d), records_, "decisions: ");
}

void Decisions::finishClient(store::Detail&& d, const keys::Identity* identity,
                             const relay::RecordSettings& s) {
  // Must come first, since storeRecord moves the detail away.
  charge(d, identity, s);
  storeRecord(std::move(d));
}

Result<void> Decisions::scanCalls(const std::function<bool(const store::Record&)>& fn) {
  // Flushed first so that the scan also sees records still queued for writing.
  st_.Flush();
  return st_.Scan(fn);
}

// ---- The gateway's own selector calls ----

void Decisions::ObserveInternal(const selector::Call& call) {
  std::shared_ptr<const Result<Settings>> settings = settingsOf(*cfg_.Snapshot());
  // Logging is skipped only when the settings load and turn it off; settings that fail to load do
  // not stop it.
  if (*settings && !(*settings)->LogInternal()) return;
  // Each waiting call holds its request and reply bodies: past kInternalWaiting the rest drop.
  if (internal_->waiting.fetch_add(1) >= kInternalWaiting) {
    internal_->waiting.fetch_sub(1);
    internal_->dropped.fetch_add(1);
    return;
  }
  Result<bool> queued = LogInternal(call);
  // A record the writer takes is counted once it is written or has failed (internal_saved_).
  if (!queued || !*queued) internal_->waiting.fetch_sub(1);
  if (!queued) {
    internal_->failed.fetch_add(1);
  } else if (!*queued) {
    internal_->dropped.fetch_add(1);
  }
}

// Gives true when the writer took the record and false when it did not. Exceptions become errors,
// so none reaches the code that reported the call.
Result<bool> Decisions::LogInternal(const selector::Call& call) {
  try {
    // One snapshot serves the whole record, so backends, prices and the body setting agree even if
    // the configuration changes meanwhile.
    const std::shared_ptr<const relay::RecordSettings> snap = records_.Current();
    const config::Config& cfg = *snap->cfg;
    std::string name = call.backend_name.empty() ? std::string(kEconomy) : call.backend_name;
    // The starting value, which also stays when the settings cannot be read or do not know the
    // backend's name.
    std::string provider = Economy(cfg).ProviderName();
    if (name != kEconomy) {
      if (const std::shared_ptr<const Result<Settings>> s = settingsOf(cfg); *s) {
        if (auto it = (*s)->backends.find(name); it != (*s)->backends.end()) {
          provider = it->second.ProviderName();
        }
      }
    }
    store::Detail d = relay::NewRecord(clock_, "POST", selector::kPath,
                                       relay::RecordStart{
                                           .protocol = config::kProtocolQuillmark,
                                           .auth_mode = call.has_token ? "bearer" : "none",
                                           .time = call.start,
                                       });
    store::Record& rec = d.record;
    rec.route = name;
    rec.upstream = call.base_url;
    rec.conversation_id = call.conversation_id;
    rec.client_model = call.model;
    rec.status = call.status;
    // The call carries a single duration, so it serves as the time to first byte as well.
    rec.duration_ms = rec.ttfb_ms = millis(call.duration);
    rec.route_reason = "the gateway's own decision call (" + call.source + ")";
    rec.client = clients::Gateway();
    rec.provider = provider;
    d.request_headers = std::map<std::string, std::string>{{"Content-Type", "application/json"}};
    if (call.has_token) (*d.request_headers)["Authorization"] = std::string(kMaskedBearer);
    selector::RequestHead head = selector::ReadRequestHead(call.body);
    // A body that does not parse only leaves the token figures out; the record is still made.
    if (auto xray = ir::ParseQuillmark(call.body)) {
      rec.est_tokens = xray->tokens;
      rec.by_kind = xray->by_kind;
      // Moved last, after the two fields above have been read from it.
      d.xray = std::move(*xray);
    }
    std::optional<selector::Reply> reply;
    // An empty or unreadable response leaves reply unset, and Summarize is then given a null
    // pointer.
    if (!call.response.empty()) {
      if (auto parsed = selector::ParseReply(call.response)) reply = std::move(*parsed);
    }
    rec.decisions = Summarize(head, reply ? &*reply : nullptr, &call.header);
    // These fields are set on the object Summarize returned, so they have to follow it.
    rec.decisions->backend = name;
    rec.decisions->source = call.source.empty() ? std::string(kGatewaySource) : call.source;
    rec.decisions->parent_id = call.parent_id;
    // Usage and model come only from a reply with a status below 300. Otherwise model stays empty
    // and charge falls back to the client's model name.
    if (reply && call.status < 300) {
      if (reply->usage) {
        rec.usage = store::Usage{reply->usage->input_tokens, reply->usage->output_tokens, 0, 0};
      }
      rec.model = reply->model;
    }
    if (call.err) {
      rec.error = call.err->Is(Code::kTimeout) ? "selector timed out: " + call.err->message
                                               : call.err->message;
    }
    // The bodies are kept only if the configuration asks for it; the summary and token figures
    // above are recorded either way.
    if (cfg.log_bodies) {
      d.request_body = call.body;
      d.response_body = call.response;
    }
    // The gateway's own calls have no key identity, hence the null. This has to precede the save,
    // which moves the detail away.
    charge(d, nullptr, *snap);
    store::SaveOptions save;
    save.on_saved = internal_saved_;
    return relay::TrySaveRecord(st_, std::move(d), records_, std::move(save));
  } catch (const std::exception& e) {
    return Failf(Code::kUnknown, "panic: {}", e.what());
  } catch (...) {
    return Fail(Code::kUnknown, "panic: unknown exception");
  }
}

bool Decisions::WaitIdle(std::chrono::milliseconds timeout) {
  // The real clock: the wait below is in real time.
  auto deadline = SystemClock().Monotonic() + timeout;
  // The deadline is already fixed, so time spent on this flush comes off the wait for mirrors.
  st_.Flush();
  MutexLock lock(m_mu_);
  return m_cv_.WaitUntil(m_mu_, deadline,
                         [this]() REQUIRES(m_mu_) { return mirrors_in_flight_ == 0; });
}

}  // namespace zuvo::decisions
