// The janitor: the housekeeper of the gateway's stored state. Components that keep something per
// conversation report their conversations through a ConversationSource; a run takes every
// conversation idle for longer than `conversation_ttl` (over all sources) as over, asks every
// source to forget it, then runs the retention purge of the request log, sparing the requests
// that active conversations still pin. Runs happen at start, hourly, and on demand (the storage
// routes, `storage purge`). The janitor also owns the storage administration routes.
//
// Threads: Run may be called from any thread; the run lock makes runs take turns within one
// process. Last and Pinned may run beside a run. Sources are called on the running thread and
// guard their own state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/http/http_server.h"
#include "base/json/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "config/config.h"
#include "store/maintenance.h"
#include "store/store.h"

namespace zuvo::store {

// A conversation as a source reports it.
struct Conversation {
  std::string id;
  Time last_active;
  std::vector<std::string> pins;  // request ids whose logged bodies it still needs
};

// A component that keeps per-conversation state. Implementations guard their own state: the
// janitor calls them from its thread while requests are served.
class ConversationSource {
 public:
  virtual ~ConversationSource() = default;
  // Forgets what the source holds for those conversations, but only where its own last
  // activity is before `cutoff`. Gives the count of what went, in the source's own unit, and
  // an error when part of it failed (a count may come with an error).
  using Expired = std::pair<int64_t, std::optional<Error>>;
  virtual Expired ExpireConversations(const std::vector<std::string>& ids, const Time& cutoff) = 0;
  virtual std::vector<Conversation> StorageConversations() = 0;
  // The key in reports and error texts ("log", "prune", "router", "recall").
  virtual std::string StorageName() const = 0;
};

// The request log as a source ("log"): its last-seen map, no pins; expiry drops entries from
// that map only and always counts 0 (the files are the purge's business).
class LogSource : public ConversationSource {
 public:
  explicit LogSource(Store& log) : log_(log) {}
  Expired ExpireConversations(const std::vector<std::string>& ids, const Time& cutoff) override;
  std::vector<Conversation> StorageConversations() override;
  std::string StorageName() const override { return "log"; }

 private:
  Store& log_;
};

// Expired ids a report lists.
inline constexpr size_t kReportExpiredMax = 200;
inline constexpr std::chrono::hours kJanitorInterval{1};
inline constexpr int64_t kJanitorIntervalSeconds = 3600;

struct JanitorReport {
  Time time;
  int64_t duration_ms = 0;
  bool dry_run = false;
  std::string trigger;  // "startup", "schedule", "api" or "cli"
  int64_t conversations_active = 0;
  int64_t conversations_expired = 0;
  std::vector<std::string> expired_ids;  // ascending, at most kReportExpiredMax
  int64_t pinned_requests = 0;
  std::map<std::string, int64_t> expired_state;  // source name -> count above 0
  PurgeReport purge;
  std::vector<std::string> errors;  // omitted when empty
};
void Write(json::Writer& w, const JanitorReport& r);

// The line (and the warning and error lines) a run writes to the process log.
std::vector<std::string> JanitorLogLines(const JanitorReport& r);

struct JanitorOptions {
  const Clock* clock = &SystemClock();  // must outlive the janitor
  int64_t grace_ns = kPurgeGrace;
  // Hears the purge's progress (the storage command shows it); may be empty.
  ProgressFunc progress{};
  // The home directory whose prune, recall and router folders the storage view measures;
  // empty: the request log's directory.
  std::string home{};
};

class Janitor {
 public:
  // The sources are the request log first, then `sources` in order (pruner, router, recall).
  // None is owned; all must outlive the janitor.
  Janitor(config::Store& config, Store& log, std::vector<ConversationSource*> sources = {},
          JanitorOptions options = {});
  // Stops the background thread (as the stop function does) and waits for it.
  ~Janitor();
  Janitor(const Janitor&) = delete;
  Janitor& operator=(const Janitor&) = delete;

  // Adds a source after the given ones; only before Start and before any Run.
  void AddSource(ConversationSource* source);

  // Starts the background thread: the start-up repair (IndexUnindexed of the record files
  // written before this call) and a run ("startup", which also removes temporary files stale
  // for kStaleTempAge) at once, then one every hour ("schedule"), each logged. Returns the stop
  // function; calling it again does nothing. A second Start while running does nothing and returns
  // the same stop.
  std::function<void()> Start();

  JanitorReport Run(bool dry_run, std::string_view trigger);
  std::optional<JanitorReport> Last() const;
  // (active conversations that pin at least one request, distinct pinned requests) now.
  std::pair<int64_t, int64_t> Pinned();

  // Writes the report's lines to the process log.
  static void LogRun(const JanitorReport& r);

  // GET /api/storage, GET and PUT /api/storage/settings, POST /api/storage/purge. The janitor
  // must outlive the mux.
  void Register(http::Mux& mux);

  void StorageView(http::ResponseWriter& w, http::Request& r);
  void SettingsView(http::ResponseWriter& w, http::Request& r);
  void PutSettings(http::ResponseWriter& w, http::Request& r);
  void PurgeRoute(http::ResponseWriter& w, http::Request& r);

 private:
  struct Plan {
    int64_t active = 0;
    std::vector<std::string> expired;
    std::set<std::string, std::less<>> pinned;
    int64_t with_pins = 0;
  };
  Plan plan(const Time& now, int64_t ttl_ns);
  void loop();
  void stop();
  // Indexes the record files a killed predecessor left without an index line.
  void repair();

  config::Store& config_;
  Store& log_;
  LogSource log_source_;
  std::vector<ConversationSource*> sources_;
  const JanitorOptions options_;

  Mutex run_mu_;
  mutable Mutex report_mu_;
  std::optional<JanitorReport> last_ GUARDED_BY(report_mu_);

  Mutex thread_mu_;
  CondVar wake_;
  bool stopping_ GUARDED_BY(thread_mu_) = false;
  std::thread thread_ GUARDED_BY(thread_mu_);
  Time started_;  // set by Start before the thread begins
};

}  // namespace zuvo::store
