// The recall service: settings, the lookup cache, Recall and the administration routes.
#include "recall/recall.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "base/http/http_json.h"
#include "base/log.h"
#include "base/text.h"
#include "ir/ir.h"
#include "pipeline/conversation.h"

namespace zuvo::recall {
namespace {

// The version SetVersion gave, for every Recall in the process.
struct VersionSlot {
  Mutex mu;
  std::string text GUARDED_BY(mu);
};
// A function-local static is built on first use, and C++ makes that initialisation thread-safe, so
// the slot is ready however early SetVersion or ServerVersion is called.
VersionSlot& versionSlot() {
  static VersionSlot slot;
  return slot;
}

constexpr std::string_view kBadArgs =
    "zuvo_recall needs both key and req, copied from the marker [zuvo: ~N tokens omitted \xC2\xB7 "
    "key <key> \xC2\xB7 req <req> \xC2\xB7 call zuvo_recall to restore], or the whole marker as "
    "marker.";
constexpr std::string_view kDisabled =
    "Recall is turned off in the ZUVO Gateway settings, so omitted content cannot be restored. "
    "Re-run the tool or re-read the file instead.";

// The NUL byte keeps the two parts apart. Without it, request "ab" with key "c" and request "a"
// with key "bc" would both give "abc" and share one cache entry.
std::string cacheKey(std::string_view req, std::string_view key) {
  std::string k(req);
  k.push_back('\0');
  k.append(key);
  return k;
}

// Strips outer whitespace first, then any run of quotes, backticks and square brackets at either
// end, so "`[abc]`" gives abc. The whitespace pass is not repeated, so blanks inside the quotes
// stay. The result is a view into the caller's text.
std::string_view trimQuotes(std::string_view s) {
  s = text::TrimSpace(s);
  auto cut = [](char c) { return c == '`' || c == '\'' || c == '"' || c == '[' || c == ']'; };
  while (!s.empty() && cut(s.front())) s.remove_prefix(1);
  while (!s.empty() && cut(s.back())) s.remove_suffix(1);
  return s;
}

// Every value is a bool, an integer or a constant of this component, so plain formatting gives
// valid JSON without escaping. Doubled braces are how fmt writes a literal brace.
std::string settingsView(const Settings& s) {
  return fmt::format(R"({{"enabled":{},"max_bytes":{},"mcp_path":"{}","tool":"{}"}})", s.enabled,
                     s.max_bytes, kMCPPath, kToolName);
}

}  // namespace

void SetVersion(std::string version) {
  VersionSlot& v = versionSlot();
  MutexLock lock(v.mu);
  v.text = std::move(version);
}

std::string ServerVersion() {
  VersionSlot& v = versionSlot();
  MutexLock lock(v.mu);
  // The text is copied into the return value while the lock is held, so a concurrent SetVersion
  // cannot change it halfway through.
  if (!v.text.empty()) return v.text;
#ifdef ZUVO_BUILD_VERSION
  return "v" ZUVO_BUILD_VERSION;
#else
  return "dev";
#endif
}

namespace internal {

std::optional<std::pair<std::string, std::string>> Normalize(std::string_view key,
                                                             std::string_view req,
                                                             std::string_view marker) {
  // A whole marker may arrive in any of the three arguments, so each is tried as one. The first
  // that parses supplies both values and the other arguments are then ignored, even if they hold a
  // usable key and req.
  for (std::string_view s : {marker, key, req}) {
    if (auto m = pipeline::ParseMarker(s)) return std::make_pair(m->key, m->request_id);
  }
  std::string k(trimQuotes(key)), r(trimQuotes(req));
  if (k.empty() || r.empty()) return std::nullopt;
  return std::make_pair(std::move(k), std::move(r));
}

}  // namespace internal

// Falls back as a whole: if the section does not parse or a field does not decode, both settings
// take their defaults, even when the other field was good. A field that is merely absent keeps its
// own default.
Settings SettingsFrom(const config::Config& cfg) {
  Settings s;
  auto raw = cfg.Section(kSection);
  if (!raw) return s;
  auto doc = json::Parse(std::string_view(*raw));
  if (!doc || !(doc->Root().IsObject() || doc->Root().IsNull())) return Settings{};
  std::optional<bool> enabled;
  std::optional<int64_t> max_bytes;
  json::ObjectDecoder d(doc->Root());
  d.Field("enabled", &enabled).Field("max_bytes", &max_bytes);
  if (!d.Finish()) return Settings{};
  if (enabled) s.enabled = *enabled;
  // Zero and negative limits are ignored and leave the default. Values from 1 to 999 are honoured
  // here, although putSettings refuses to store them.
  if (max_bytes && *max_bytes > 0) s.max_bytes = *max_bytes;
  return s;
}

// ---- The cache ----

std::shared_ptr<const Found> Server::LRU::Get(const std::string& key) {
  MutexLock lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return nullptr;
  // splice relinks the existing node at the most recently used end. It invalidates no list
  // iterator, so the one stored in items_ stays good.
  order_.splice(order_.end(), order_, it->second.second);
  return it->second.first;
}

void Server::LRU::Put(const std::string& key, std::shared_ptr<const Found> f) {
  MutexLock lock(mu_);
  auto it = items_.find(key);
  if (it != items_.end()) {
    it->second.first = std::move(f);
    order_.splice(order_.end(), order_, it->second.second);
    return;
  }
  // Eviction runs only for a new key, since a replaced one returned above. With 256 entries held,
  // a 257th distinct key drops the one at the front. The map entry goes first because its key is
  // read from the list node that pop_front then destroys.
  if (items_.size() >= cap_ && !order_.empty()) {
    items_.erase(order_.front());
    order_.pop_front();
  }
  // The list node must exist before the map entry, which stores the iterator to it.
  order_.push_back(key);
  items_.emplace(key, std::make_pair(std::move(f), std::prev(order_.end())));
}

size_t Server::LRU::size() const {
  MutexLock lock(mu_);
  return items_.size();
}

// ---- The service ----

Server::Server(config::Store& cfg, store::Store& st, const Clock& clock)
    : cfg_(cfg), st_(st), clock_(clock) {}

// Defined here, where MCPServer is a complete type, as deleting mcp_ requires.
Server::~Server() = default;

std::shared_ptr<Server> Server::New(config::Store& cfg, store::Store& st, Options options) {
  const Clock& clock = options.clock ? *options.clock : SystemClock();
  // The constructor is private, so std::make_shared could not reach it.
  std::shared_ptr<Server> s(new Server(cfg, st, clock));
  const std::string home = options.dir.empty() ? config::Dir() : options.dir;
  // Failing to open the event log does not stop the service: events_ stays null, and the methods
  // that use it check for that and act as if the log were empty.
  auto events = EventLog::Open(fs::Join(home, "recall"));
  if (events) {
    s->events_ = std::move(*events);
  } else {
    log::Printf("recall: events disabled: {}", events.error().message);
  }
  s->mcp_ = std::make_unique<MCPServer>(*s);
  return s;
}

// Call it on a Server made by New, which sets mcp_. The handlers capture the bare this pointer, so
// the Server must outlive their use by the mux.
void Server::Register(http::Mux& mux) {
  auto mcp = [this](http::ResponseWriter& w, http::Request& r) { mcp_->ServeHTTP(w, r); };
  for (std::string_view p : {"POST /mcp", "GET /mcp", "DELETE /mcp", "/mcp"}) mux.Handle(p, mcp);
  mux.Handle("GET /api/recall/events",
             [this](http::ResponseWriter& w, http::Request& r) { listEvents(w, r); });
  mux.Handle("GET /api/recall/stats",
             [this](http::ResponseWriter& w, http::Request& r) { getStats(w, r); });
  mux.Handle("GET /api/recall/settings",
             [this](http::ResponseWriter& w, http::Request& r) { getSettings(w, r); });
  mux.Handle("PUT /api/recall/settings",
             [this](http::ResponseWriter& w, http::Request& r) { putSettings(w, r); });
}

// The cache key leaves out the caller, so one entry serves different callers and ownership has to
// be checked again on each hit. A hit with a purged request in its chain is not used: Resolve runs
// afresh and either replaces the entry or gives the error.
Result<std::shared_ptr<const Found>> Server::lookup(std::string_view req, std::string_view key,
                                                    std::string_view caller_key) {
  const std::string ck = cacheKey(req, key);
  if (auto hit = cache_.Get(ck)) {
    // Every request of the chain must still be there and be the caller's to see.
    bool fresh = true;
    for (const auto& [id, key_id] : hit->chain) fresh = fresh && !st_.Purged(id);
    if (fresh) {
      for (const auto& [id, key_id] : hit->chain) {
        // An empty caller key skips the ownership check. Otherwise one foreign request anywhere in
        // the chain refuses the whole block, with the same error as for an unknown id.
        if (!caller_key.empty() && key_id != caller_key) {
          return Fail(UnknownRequest(id));
        }
      }
      return hit;
    }
  }
  auto f = Resolve(st_, req, key, caller_key);
  // Failures are not cached, so the next attempt consults the store again.
  if (!f) return Fail(std::move(f).error());
  auto shared = std::make_shared<const Found>(std::move(*f));
  // The shared pointer keeps the block alive for a caller still reading it after another thread
  // evicts the entry.
  cache_.Put(ck, shared);
  return shared;
}

Outcome Server::Recall(std::string_view key, std::string_view req, std::string_view marker,
                       std::string_view client, std::string_view caller_key) {
  Outcome out;
  Event& e = out.event;
  e.time = clock_.Now().UTC();
  e.client = std::string(client);
  // Each failing path ends here, so it is recorded once. The event is part of out, so record must
  // run before out is moved away, and the caller must return the result at once because out is
  // then spent.
  auto fail = [&](std::string code, std::string msg) {
    e.ok = false;
    e.error = std::move(code);
    e.message = msg;
    out.text = std::move(msg);
    out.failed = true;
    record(e);
    return std::move(out);
  };
  auto args = internal::Normalize(key, req, marker);
  if (args) {
    e.key = args->first;
    e.req = args->second;
  } else {
    // The event still shows what the caller sent, though it was unusable.
    e.key = std::string(trimQuotes(key));
    e.req = std::string(trimQuotes(req));
    return fail("bad_args", std::string(kBadArgs));
  }
  // Read anew on each attempt, so changed settings apply to the next recall.
  const Settings s = SettingsFrom(*cfg_.Snapshot());
  if (!s.enabled) return fail("disabled", std::string(kDisabled));
  auto found = lookup(e.req, e.key, caller_key);
  if (!found) return fail(std::string(LookupCode(found.error())), found.error().message);
  const Found& f = **found;
  e.conversation_id = f.conversation_id;
  e.block_key = f.block_key;
  e.tool_use_id = f.tool_use_id;
  e.tool = f.tool;
  e.kind = f.kind;
  const int64_t total = static_cast<int64_t>(f.content.size());
  // Estimated over the whole block, even when the text is cut below; e.bytes counts only what is
  // shown.
  e.tokens = ir::EstimateTokens(f.content);
  size_t cut = f.content.size();
  const bool truncated = total > s.max_bytes;
  if (truncated) {
    // content[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte
    // (10xxxxxx), the cut would split a character, so it moves back. With a limit of 1000 and a
    // three-byte character at offsets 998 to 1000, cut goes from 1000 to 998. The index is in
    // range because total exceeds the limit.
    cut = static_cast<size_t>(s.max_bytes);
    while (cut > 0 && (static_cast<unsigned char>(f.content[cut]) & 0xC0) == 0x80) --cut;
  }
  std::string label = f.block_key;
  if (!f.tool_use_id.empty() && f.tool_use_id != f.block_key) label += " \xC2\xB7 " + f.tool_use_id;
  if (!f.tool.empty()) label += " \xC2\xB7 " + f.tool;
  // The header gives the key that was asked for but f.req, the request where the content was
  // found, which differs from e.req when markers were followed.
  out.text = fmt::format(
      "[zuvo recall \xC2\xB7 key {} \xC2\xB7 req {} \xC2\xB7 {} \xC2\xB7 {} bytes, ~{} tokens]\n{}",
      e.key, f.req, label, total, e.tokens, std::string_view(f.content).substr(0, cut));
  if (truncated) {
    out.text += fmt::format(
        "\n[zuvo recall: truncated \xE2\x80\x94 showing the first {} of {} bytes (recall "
        "max_bytes). The rest is not shown; re-run the tool or read the file for a narrower "
        "slice.]",
        cut, total);
  }
  e.ok = true;
  e.bytes = static_cast<int64_t>(cut);
  e.truncated = truncated;
  record(e);
  return out;
}

// A failed write is only logged, so the caller still gets the recall's answer.
void Server::record(const Event& e) {
  if (!events_) return;
  if (auto r = events_->Append(e); !r) log::Printf("recall: write event: {}", r.error().message);
}

std::vector<pipeline::RecallEvent> Server::Recalls() const {
  if (!events_) return {};
  return events_->Successes();
}

std::vector<ConversationInfo> Server::StorageConversations() const {
  std::vector<ConversationInfo> out;
  if (!events_) return out;
  auto convs = events_->Conversations();
  // A read error looks the same as an empty log to the caller.
  if (!convs) return out;
  for (auto& [id, t] : *convs) out.push_back(ConversationInfo{id, t, {}});
  return out;
}

std::pair<int64_t, std::optional<Error>> Server::ExpireConversations(
    const std::vector<std::string>& ids, const Time& cutoff) {
  if (!events_) return {0, std::nullopt};
  auto n = events_->Expire(ids, cutoff);
  if (!n) return {0, n.error()};
  return {*n, std::nullopt};
}

// ---- Administration routes ----

void Server::listEvents(http::ResponseWriter& w, http::Request& r) {
  int64_t limit = kDefaultEventsLimit;
  // A limit that is missing, not a number or below 1 gives the default of 100.
  if (auto n = text::ParseInt(r.QueryValue("limit")); n && *n >= 1) limit = *n;
  std::string out;
  json::Writer jw(&out);
  jw.BeginArray();
  if (events_) {
    for (const Event& e : events_->Recent(limit)) WriteEvent(jw, e);
  }
  jw.EndArray();
  http::WriteJSON(w, 200, out);
}

void Server::getStats(http::ResponseWriter& w, http::Request& /*r*/) {
  Stats s = events_ ? events_->ComputeStats() : Stats{};
  std::string out;
  json::Writer jw(&out);
  WriteStats(jw, s);
  http::WriteJSON(w, 200, out);
}

void Server::getSettings(http::ResponseWriter& w, http::Request& /*r*/) {
  http::WriteJSON(w, 200, settingsView(SettingsFrom(*cfg_.Snapshot())));
}

// A partial update: the optionals tell an absent field from false or 0, and absent fields keep the
// value now in force.
void Server::putSettings(http::ResponseWriter& w, http::Request& r) {
  auto body = r.ReadBody(kSettingsBodyLimit);
  if (!body) {
    http::WriteJSONError(w, 400, body.error().message);
    return;
  }
  auto doc = json::ParseFirst(*body);
  if (!doc) {
    http::WriteJSONError(w, 400, doc.error().message);
    return;
  }
  std::optional<bool> enabled;
  std::optional<int64_t> max_bytes;
  if (!doc->Root().IsObject() && !doc->Root().IsNull()) {
    http::WriteJSONError(w, 400,
                         fmt::format("json: cannot unmarshal {} into Go value of type "
                                     "recall.Settings",
                                     json::KindName(doc->Root().kind())));
    return;
  }
  json::ObjectDecoder d(doc->Root());
  d.Field("enabled", &enabled).Field("max_bytes", &max_bytes);
  if (auto ok = d.Finish(); !ok) {
    http::WriteJSONError(w, 400, ok.error().message);
    return;
  }
  Settings s = SettingsFrom(*cfg_.Snapshot());
  if (enabled) s.enabled = *enabled;
  if (max_bytes) {
    // Checked before anything is stored, so {"enabled":false,"max_bytes":999} changes neither
    // setting.
    if (*max_bytes < kMinMaxBytes) {
      http::WriteJSONError(w, 400, "max_bytes must be at least 1000");
      return;
    }
    s.max_bytes = *max_bytes;
  }
  // Only the two changeable settings are stored; the path and tool name in the answer are
  // constants. A failure here is the server's, hence 500 where bad input gives 400.
  if (auto ok = cfg_.SetSection(
          kSection, fmt::format(R"({{"enabled":{},"max_bytes":{}}})", s.enabled, s.max_bytes));
      !ok) {
    http::WriteJSONError(w, 500, ok.error().message);
    return;
  }
  http::WriteJSON(w, 200, settingsView(s));
}

}  // namespace zuvo::recall
