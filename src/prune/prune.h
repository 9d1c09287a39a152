// The pruning component: the proxy's body transformer and emergency pruner, a conversation
// source of the storage janitor, and the administration routes under /api/prune/.
//
// A pass reads the section "prune" of the request's configuration copy, reads the body through
// its dialect, takes the conversation's lock and state, lets the plan decide keep or drop for
// every block, writes the drops into the body when the mode says so (enforce, or an emergency),
// saves the state and reports a summary and a per-block detail for the record. A pass that can
// change nothing stored (a conversation without a state file, below the floor, nothing recalled,
// no emergency) decides on a fresh state of its own without the lock, and reports the same.
//
// Threads: every method may run on many request threads at once; passes of one conversation
// wait for each other (the lock is held across the selector call), others run in parallel; a
// pass that can change nothing waits for none.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/http/http_server.h"
#include "base/mutex.h"
#include "base/result.h"
#include "config/config.h"
#include "config/decode.h"
#include "pipeline/pipeline.h"
#include "prune/memo.h"
#include "prune/plan.h"
#include "prune/settings.h"
#include "prune/state.h"
#include "store/store.h"

namespace zuvo::prune {

inline constexpr std::string_view kStageName = "prune";
// The smallest block an emergency prune leaves alone by size.
inline constexpr int64_t kEmergencyMinBlockTokens = 200;
// A pass that can change nothing uses the conversation's memo only from this request size on:
// below it, hashing and cutting the few texts again costs less than taking and returning it.
inline constexpr int64_t kQuickMemoMinTokens = 1000;
// Administration bodies read at most this much.
inline constexpr int64_t kAdminBodyLimit = 1 << 20;

inline constexpr std::string_view kEnforceWithoutBodies =
    "log_bodies is off (or the storage bodies policy is none), so pruned content could not be "
    "recalled: running in shadow";

// The members of a pass's summary, stored as the record's stage kStageName, that the
// statistics and the dashboard's insights read.
struct SummaryView {
  std::string mode, warning, selector_error;
  bool applied = false, epoch_ran = false, cache_invalidating = false;
  int64_t selector_ms = 0, dropped = 0, saved_tokens = 0;
  double cost_before = 0, cost_after = 0;
};
// The record's pruning summary; none when it has none or the one it has does not read.
std::optional<SummaryView> SummaryOf(const store::Record& r);
// Whether the pass's savings count as sent: the pruned body was forwarded, or the mode is
// enforce and did not fall back to shadow (a warning then says why).
bool Enforced(const SummaryView& s);

// One feedback case: ground truth about one block of one logged request.
struct Feedback {
  std::string id;
  Time time;
  std::string request_id;
  std::string conversation_id;
  std::string key;
  std::string verdict;
  std::string note;
  std::string source;
  std::string kind, role, name, what;
  int64_t tokens = 0;
  bool is_error = false;
  std::string preview;
  std::string goal;
  std::string recent_activity;
  std::string decision;
  std::string reason;
  std::optional<double> score;
};
void WriteFeedback(json::Writer& w, const Feedback& f);
Result<Feedback> FeedbackFromJSON(json::Value v);

// prune/feedback.json: a JSON array indented by two spaces; a missing file is an empty list.
class FeedbackStore {
 public:
  FeedbackStore(std::string path, const Clock& clock) : path_(std::move(path)), clock_(clock) {}
  Result<std::vector<Feedback>> List();
  // Completes id and time; replaces earlier cases of the same request and key.
  Result<Feedback> Add(Feedback f);
  // Whether a case went.
  Result<bool> Delete(std::string_view id);

 private:
  Result<std::vector<Feedback>> loadLocked() REQUIRES(mu_);
  Result<void> saveLocked(const std::vector<Feedback>& list) REQUIRES(mu_);
  const std::string path_;
  const Clock& clock_;
  Mutex mu_;  // guards the file
};

struct ReplayCase {
  std::string id, request_id, key, verdict, decision, reason;
  std::optional<double> score;
  bool agrees = false;
  std::string error;
  std::string then;
  bool then_agreed = false;
};
struct ReplayReport {
  std::vector<ReplayCase> cases;
  int64_t agree = 0, disagree = 0, errors = 0, fixed = 0, broken = 0, selector_ms = 0;
};
ReplayReport ReplayCases(const ContextPtr& ctx, const AskFunc& ask,
                         const std::vector<Feedback>& cases, const Effective& s,
                         const Clock& clock);
void WriteReplayReport(json::Writer& w, const ReplayReport& r);

// The parts of a stored pruning report that feedback reads.
struct BlockView {
  std::string key, id, ir_key, kind, role, name, what, preview, decision, reason;
  int64_t tokens = 0;
  bool is_error = false;
  std::optional<double> score;
};
struct DetailView {
  std::string goal, recent_activity;
  std::vector<BlockView> blocks;
};
Result<DetailView> DetailFromJSON(std::string_view raw);

struct Options {
  std::string dir;  // the gateway's home; "" for config::Dir()
  const Clock* clock = nullptr;
  // Replaces the selector call (tests); made per request from the selector settings.
  std::function<AskFunc(const config::Selector&)> ask{};
  // Every pass takes the conversation's lock and state, even one that can change nothing
  // (tests compare both ways).
  bool full_passes_only = false;
};

class Pruner final : public pipeline::Transformer, public pipeline::EmergencyPruner {
 public:
  static std::shared_ptr<Pruner> New(config::Store& config, store::Store& log,
                                     Options options = {});

  std::string Name() const override { return std::string(kStageName); }
  zuvo::Result<std::optional<pipeline::Result>> Transform(const ContextPtr& ctx,
                                                          const pipeline::Request& req,
                                                          std::string_view body) override;
  zuvo::Result<pipeline::EmergencyResult> EmergencyPrune(
      const ContextPtr& ctx, const pipeline::Request& req,
      const pipeline::EmergencyOptions& options) override;

  // Set once by the assembly before anything is served; may stay null.
  void SetRecalls(std::shared_ptr<const pipeline::RecallLog> recalls) {
    recalls_ = std::move(recalls);
  }

  void Register(http::Mux& mux);

  // The janitor's conversation source "prune".
  std::string StorageName() const { return std::string(kStageName); }
  std::vector<ConversationInfo> StorageConversations() const { return states_.Conversations(); }
  std::pair<int, std::optional<Error>> ExpireConversations(const std::vector<std::string>& ids,
                                                           const Time& cutoff) {
    return states_.Expire(ids, cutoff);
  }

  // The selector call for these settings.
  AskFunc Asker(const config::Selector& sel) const;
  // Stored cases, then those derived from the recall log.
  Result<std::vector<Feedback>> AllFeedback() const;
  std::vector<Feedback> RecallFeedback() const;
  std::optional<DetailView> PruneDetail(std::string_view request_id) const;

  FeedbackStore& feedback() { return *feedback_; }
  // Passes decided without the conversation's lock, since they could change nothing.
  uint64_t QuickPasses() const { return quick_passes_.load(std::memory_order_relaxed); }
  States& states() { return states_; }

 private:
  // One pass, step by step (pruner.cc): prepare reads the settings and the body, or says why
  // the pass steps aside; decide runs under the conversation's lock; rewrite writes the drops
  // into the body; report makes the summary and the detail.
  class Pass;
  struct Skip;
  struct Prepared;
  struct Decision;
  struct Rewritten;
  struct Done;
  using Outcome = std::variant<Skip, Done>;
  // The prune section of one configuration text, parsed, resolved and adapted to both kinds
  // of request: the same for every call until the section changes.
  struct Resolved {
    std::optional<Error> error;  // the section does not read: every pass fails with it
    Effective agent, other;      // for an agent's request (AgentRequest), and for any other

    const Effective& For(std::string_view client_kind, std::string_view protocol) const {
      return AgentRequest(client_kind, protocol) ? agent : other;
    }
    static Resolved Of(const config::RawSection& raw);
  };
  Pruner(config::Store& config, store::Store& log, Options options);
  // The administration routes under /api/prune/ (admin.cc), one handler each.
  void getConfig(http::ResponseWriter& w, http::Request& r);
  void putConfig(http::ResponseWriter& w, http::Request& r);
  void getPresets(http::ResponseWriter& w, http::Request& r);
  void getFeedback(http::ResponseWriter& w, http::Request& r);
  void postFeedback(http::ResponseWriter& w, http::Request& r);
  void deleteFeedback(http::ResponseWriter& w, http::Request& r);
  void postReplay(http::ResponseWriter& w, http::Request& r);
  void getStats(http::ResponseWriter& w, http::Request& r);
  Result<Outcome> run(const ContextPtr& ctx, const pipeline::Request& req, std::string_view body,
                      const Pass& pass);
  Result<std::variant<Skip, Prepared>> prepare(const pipeline::Request& req, std::string_view body,
                                               const Pass& pass) const;
  // The decision under the conversation's lock; `memo` may be null.
  Decision decide(const ContextPtr& ctx, const pipeline::Request& req, const Prepared& p,
                  const Pass& pass, ConvState& st, Thread& th, BlockMemo* memo) const;
  // Whether the pass may be one that changes nothing stored: no state file, below the floor, no
  // emergency (then no epoch can run and there is no drop to write).
  bool unchangeable(const Prepared& p, const Pass& pass) const;
  // Its decision, made without the lock; nothing when it changes the state after all (an item
  // recalled) and the full pass must run. `memo` may be null.
  std::optional<Decision> decideUnchanged(const ContextPtr& ctx, const pipeline::Request& req,
                                          const Prepared& p, const Pass& pass,
                                          BlockMemo* memo) const;
  static Result<std::optional<Rewritten>> rewrite(Prepared& p, const Decision& d);
  struct MemoLease;
  struct DetailJob;
  // The summary, the body and the detail; the detail made when it is taken where the request
  // allows it (detail_may_wait). `memo` may be null.
  Result<Done> report(const pipeline::Request& req, Prepared&& p, const Pass& pass, Decision&& d,
                      int64_t epochs, BlockMemo* memo, std::optional<Rewritten> rewritten) const;

  config::Store& config_;
  store::Store& log_;
  const Clock& clock_;
  mutable States states_;
  std::unique_ptr<FeedbackStore> feedback_;
  std::function<AskFunc(const config::Selector&)> ask_;
  const bool full_passes_only_;
  std::atomic<uint64_t> quick_passes_{0};
  std::shared_ptr<http::Client> http_;
  std::shared_ptr<const pipeline::RecallLog> recalls_;
  // Shared with the reports made later, which take the conversation's memo again.
  std::shared_ptr<BlockMemos> memos_ = std::make_shared<BlockMemos>();

  config::DecodeCache<Resolved, config::RawSection> resolved_;  // per prune section text
};

}  // namespace zuvo::prune
