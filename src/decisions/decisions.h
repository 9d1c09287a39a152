// The decisions component: the decision proxy at POST /v1/quillmark and POST /v1/decisions
// (a backend chosen per model, gateway-key limits, the bytes forwarded unchanged, every call
// logged with its questions and answers), the logging of the gateway's own selector calls,
// sampled mirroring to a second backend, the decisions audit with recorded outcomes, export and
// statistics, and the settings routes.
//
// Threads: built once at start and completed (SetKeys) before it serves; then every method may
// be called from many request threads at once. Besides the request threads it runs at most
// kMirrorSlots mirror tasks; the records of the gateway's own calls are written by the request
// log's writer, which tells their outcome to counts the component shares with it. The destructor
// cancels and waits for the mirror tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/http.h"
#include "base/http/http_client.h"
#include "base/http/http_server.h"
#include "base/mutex.h"
#include "base/result.h"
#include "config/config.h"
#include "config/decode.h"
#include "decisions/audit.h"
#include "decisions/logs.h"
#include "decisions/mirror_log.h"
#include "decisions/settings.h"
#include "decisions/summary.h"
#include "keys/keys.h"
#include "relay/record.h"
#include "relay/relay.h"
#include "selector/selector.h"
#include "store/record.h"
#include "store/store.h"

namespace zuvo::decisions {

// Largest decision request taken in; one byte more is refused with 413.
inline constexpr int64_t kMaxBodyBytes = relay::kMaxRequestBodyBytes;
// Of a backend's reply, the part held for the record; the rest is streamed through.
inline constexpr size_t kMaxReplyBytes = size_t{4} << 20;
// Bodies of the administration routes that take one.
inline constexpr int64_t kAdminBodyLimit = 64 << 10;
// Mirror calls in flight; sampled calls beyond them are skipped.
// The gateway's own selector calls waiting for the request log's writer at most; more are
// dropped (and counted).
inline constexpr uint64_t kInternalWaiting = 256;
inline constexpr int kMirrorSlots = 8;
inline constexpr std::chrono::seconds kMirrorTimeout{60};
inline constexpr std::string_view kMirrorUserAgent = "zuvo-gateway-mirror";
// Pages of the audit list.
inline constexpr int kDefaultLimit = 50;
inline constexpr int kMaxLimit = 500;
// The export flushes to the client after this many items.
inline constexpr int kExportFlushItems = 100;

// The component's counters since start.
struct Counters {
  uint64_t internal_logged = 0;
  uint64_t internal_dropped = 0;
  uint64_t internal_failed = 0;
  uint64_t mirror_skipped = 0;
  uint64_t mirror_save_failed = 0;
};

struct Options {
  // The forwarding client (also used by mirror calls); unset: relay::NewClient().
  std::shared_ptr<http::Client> client;
  const Clock* clock = nullptr;  // unset: the system clock; must outlive the component
  // The sampling draw in [0, 1); unset: crypto::RandomFloat.
  std::function<double()> random;
  std::chrono::milliseconds mirror_timeout = kMirrorTimeout;
};

class Decisions {
 public:
  // Over the configuration store and the request log (both must outlive it). Its logs live in
  // <request log root>/decisions/ and are read on first use.
  static std::unique_ptr<Decisions> New(config::Store& cfg, store::Store& log,
                                        Options options = {});
  ~Decisions();
  Decisions(const Decisions&) = delete;
  Decisions& operator=(const Decisions&) = delete;

  // Assembly only, before serving; may stay null.
  void SetKeys(keys::Store* keys) { keys_ = keys; }

  // POST /v1/quillmark, POST /v1/decisions, GET /api/decisions, GET /api/decisions/export,
  // GET /api/decisions/stats, POST /api/decisions/{id}/outcome, GET and PUT
  // /api/decisions/settings.
  void Register(http::Mux& mux);

  // The proxy's selector observer: when log_internal is on (or the settings cannot be read),
  // logs the call (LogInternal) without ever blocking; a record the request log's writer is too
  // far behind to take is dropped and counted.
  void ObserveInternal(const selector::Call& call);

  // The current settings (see SettingsFrom).
  Result<Settings> CurrentSettings() const { return *settingsOf(*cfg_.Snapshot()); }
  Counters counters() const;

  // Handlers, public for tests.
  void Serve(http::ResponseWriter& w, http::Request& r);
  void List(http::ResponseWriter& w, http::Request& r);
  void Export(http::ResponseWriter& w, http::Request& r);
  void Stats(http::ResponseWriter& w, http::Request& r);
  void PostOutcome(http::ResponseWriter& w, http::Request& r);
  void GetSettings(http::ResponseWriter& w, http::Request& r);
  void PutSettings(http::ResponseWriter& w, http::Request& r);

  // Builds the record of one of the gateway's own calls and offers it to the request log's
  // writer without waiting (relay::TrySaveRecord): false when it was dropped, an error when it
  // could not be built or the log refused it.
  Result<bool> LogInternal(const selector::Call& call);

  // For tests and shutdown: waits until the own calls' records handed to the log are written,
  // then until no mirror task runs or `timeout` passes; true when idle.
  bool WaitIdle(std::chrono::milliseconds timeout);

  const JsonlLog<Outcome>& outcomes() const { return outcomes_; }
  const MirrorLog& mirrors() const { return mirrors_; }

 private:
  Decisions(config::Store& cfg, store::Store& log, Options options);

  // The model (the client's when the reply named none), then the cost and the gateway key's
  // books (relay::ChargeRecord) at the call's prices.
  void charge(store::Detail& d, const keys::Identity* identity, const relay::RecordSettings& s);
  // The hand-off to the request log's writer under the body policy in force now
  // (relay::SaveRecord), taking the record's contents: a decision call writes no file on its
  // request's thread. A failed save is logged "decisions: store: <error>".
  void storeRecord(store::Detail&& d);
  // charge, then storeRecord.
  void finishClient(store::Detail&& d, const keys::Identity* identity,
                    const relay::RecordSettings& s);
  // Scan of the request log once the calls queued before are written: a decision call's record
  // is queued for the writer when its client gets the answer, and every call answered before an
  // audit read must be in it.
  Result<void> scanCalls(const std::function<bool(const store::Record&)>& fn);

  // Hands a served call to mirroring when it is sampled and a slot is free; never blocks. The
  // mirror shares the call's body (`body`, the bytes as received) and prices (of `snap`).
  void maybeMirror(const Settings& s, const std::string& served,
                   const std::shared_ptr<const relay::RecordSettings>& snap, const SharedText& body,
                   const http::Header& headers, const store::Detail& detail);
  // SettingsFrom(cfg), decoded once per text of the section and shared until it changes.
  std::shared_ptr<const Result<Settings>> settingsOf(const config::Config& cfg) const {
    config::RawSection raw = cfg.Section(kSection);
    return settings_.Get(raw, [&] { return SettingsFrom(cfg); });
  }
  // One call of the decision proxy (proxy.cc).
  class Call;
  struct MirrorJob;
  void runMirror(MirrorJob& job);

  config::Store& cfg_;
  store::Store& st_;
  // The record settings of each configuration snapshot (prices, body policy), decoded once.
  relay::SnapshotCache<relay::RecordSettings> records_;
  config::DecodeCache<Result<Settings>, config::RawSection> settings_;  // settingsOf's
  keys::Store* keys_ = nullptr;
  const std::shared_ptr<http::Client> client_;
  const Clock& clock_;
  const std::function<double()> random_;
  const std::chrono::milliseconds mirror_timeout_;

  JsonlLog<Outcome> outcomes_;
  MirrorLog mirrors_;

  // The own calls' counts: dropped and refused ones counted here, the others by the writer once
  // their records are written or have failed (internal_saved_, each own call's on_saved), which
  // may come after the component has gone.
  struct InternalCounts {
    std::atomic<uint64_t> waiting{0};  // queued for the writer, not yet written or failed
    std::atomic<uint64_t> logged{0};
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> failed{0};
  };
  const std::shared_ptr<InternalCounts> internal_ = std::make_shared<InternalCounts>();
  std::shared_ptr<const std::function<void(const Error*)>> internal_saved_;
  std::atomic<uint64_t> mirror_skipped_{0};
  std::atomic<uint64_t> mirror_save_failed_{0};

  // Mirror tasks: a slot count, and a context their deadlines derive from, cancelled at
  // destruction.
  Mutex m_mu_;
  CondVar m_cv_;
  int mirrors_in_flight_ GUARDED_BY(m_mu_) = 0;  // at most kMirrorSlots
  ContextPtr mirror_root_;
  CancelFunc cancel_mirrors_;
};

// The conversation id of a decision call: "cx-" and the first non-blank of
// X-Zuvo-Conversation-Id, Conversation-Id, Session-Id, X-Claude-Code-Session-Id, trimmed (a
// long one as a digest, pipeline::SessionID).
std::string ConversationID(const http::Header& h);
// "bearer", "api-key" or "none".
std::string AuthMode(const http::Header& h);
// The body with its `model` member set: compact, members sorted by name; the body unchanged
// when it is not a JSON object.
std::string WithModel(std::string_view body, std::string_view model);
// The compared questions of a served call and its mirror.
std::vector<MirrorQuestion> Compare(const store::Decisions& primary,
                                    const store::Decisions& mirror);

}  // namespace zuvo::decisions
