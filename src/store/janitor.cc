/*
 * Merges the conversations of the sources by id, expires the idle ones and hands the pins of the
 * rest to the purge. Run is the single path for this, taken by the background loop and by the
 * purge route; it fills one JanitorReport, which Write turns into JSON and JanitorLogLines into
 * log text. Settings are read from the config store for each run, so a PUT counts from the next
 * run on. run_mu_ makes runs take turns, report_mu_ guards the last report, and thread_mu_ the
 * thread and its stop flag. sources_ has no lock, so it must be complete before the first run.
 */
#include "store/janitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/http/http_json.h"
#include "base/log.h"

namespace zuvo::store {
namespace {

// In bytes; bounds the bodies of both routes that read one, the settings and the purge.
constexpr int64_t kSettingsBodyLimit = 65536;

void writeStrings(json::Writer& w, const std::vector<std::string>& v) {
  w.BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

// Go's %v of a map[string]int: map[a:1 b:2].
std::string mapText(const std::map<std::string, int64_t>& m) {
  // An empty map gives "map[]", which the log line of a dry run shows.
  std::string s = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) s += ' ';
    first = false;
    s += fmt::format("{}:{}", k, v);
  }
  return s + "]";
}

// WriteMembers puts the settings straight into the open object, so the extra keys stand beside
// them; the defaults are a nested object of their own. Everything comes from the one config passed
// in, so the parts agree with each other.
void writeSettingsView(json::Writer& w, const config::Config& cfg) {
  Settings s = SettingsFrom(cfg);
  w.BeginObject();
  WriteMembers(w, s);
  w.Key("effective_bodies");
  w.String(EffectiveBodies(cfg));
  w.Key("log_bodies");
  w.Bool(cfg.log_bodies);
  w.Key("defaults");
  Write(w, DefaultSettings());
  w.EndObject();
}

}  // namespace

// ---- The request log as a source ----

ConversationSource::Expired LogSource::ExpireConversations(const std::vector<std::string>& ids,
                                                           const Time& cutoff) {
  (void)log_.ExpireConversations(ids, cutoff);
  // A count of 0 keeps "log" out of expired_state, which takes only counts above 0.
  return {0, std::nullopt};
}

std::vector<Conversation> LogSource::StorageConversations() {
  std::vector<Conversation> out;
  // With no pins, the log affects only how recent a conversation looks; it protects no request
  // from the purge.
  for (auto& [id, t] : log_.LastSeen()) out.push_back(Conversation{id, t, {}});
  return out;
}

// ---- Reports ----

void Write(json::Writer& w, const JanitorReport& r) {
  w.BeginObject();
  w.Key("time");
  w.String(FormatRFC3339Nano(r.time.UTC()));
  w.Key("duration_ms");
  w.Int(r.duration_ms);
  w.Key("dry_run");
  w.Bool(r.dry_run);
  w.Key("trigger");
  w.String(r.trigger);
  w.Key("conversations_active");
  w.Int(r.conversations_active);
  w.Key("conversations_expired");
  w.Int(r.conversations_expired);
  w.Key("expired_ids");
  writeStrings(w, r.expired_ids);
  w.Key("pinned_requests");
  w.Int(r.pinned_requests);
  w.Key("expired_state");
  // Written even when empty, as {}, unlike "errors" below.
  w.BeginObject();
  for (const auto& [k, v] : r.expired_state) {
    w.Key(k);
    w.Int(v);
  }
  w.EndObject();
  w.Key("purge");
  Write(w, r.purge);
  if (!r.errors.empty()) {
    w.Key("errors");
    writeStrings(w, r.errors);
  }
  w.EndObject();
}

std::vector<std::string> JanitorLogLines(const JanitorReport& r) {
  const PurgeReport& p = r.purge;
  std::vector<std::string> lines;
  // The summary comes first whatever happened, so lines[0] exists for any report; warnings and
  // errors follow, one line each.
  lines.push_back(fmt::format(
      "storage: janitor ({}): deleted {} details ({}; {} by age, pinned kept {}), {} blobs ({}), "
      "{} index files; expired {} idle conversations {}; {} active conversations pin {} "
      "requests; {} -> {} in {} ms",
      r.trigger, p.details_deleted, FormatBytes(p.detail_bytes), p.details_by_age, p.pinned_kept,
      p.blobs_deleted, FormatBytes(p.blob_bytes), p.index_files_deleted.size(),
      r.conversations_expired, mapText(r.expired_state), r.conversations_active, r.pinned_requests,
      FormatBytes(p.total_bytes_before), FormatBytes(p.total_bytes_after), r.duration_ms));
  for (const auto& s : p.warnings) lines.push_back("storage: janitor: " + s);
  for (const auto& s : r.errors) lines.push_back("storage: janitor: " + s);
  return lines;
}

void Janitor::LogRun(const JanitorReport& r) {
  for (const auto& line : JanitorLogLines(r)) log::Print(line);
}

// ---- Janitor ----

Janitor::Janitor(config::Store& config, Store& log, std::vector<ConversationSource*> sources,
                 JanitorOptions options)
    : config_(config), log_(log), log_source_(log), options_(std::move(options)) {
  // The pointer to the member stays valid because a Janitor can't be copied or moved. The order of
  // sources_ is also the order of the expiry calls and of their errors in a report.
  sources_.push_back(&log_source_);
  for (auto* s : sources) {
    // Null entries are skipped here and in AddSource, so plan and Run may dereference without a
    // check.
    if (s) sources_.push_back(s);
  }
}

Janitor::~Janitor() {
  stop();
  std::thread t;
  {
    MutexLock lock(thread_mu_);
    // The thread is moved out under the lock but joined without it: loop needs thread_mu_ to see
    // stopping_, so joining while holding it would deadlock. The flag is looked at only between
    // runs, so a run under way finishes first.
    t = std::move(thread_);
  }
  if (t.joinable()) t.join();
}

void Janitor::AddSource(ConversationSource* source) {
  if (source) sources_.push_back(source);
}

// Changes nothing in the sources, so Pinned and dry runs can use it too.
Janitor::Plan Janitor::plan(const Time& now, int64_t ttl_ns) {
  struct Seen {
    Time last;
    std::vector<std::string> pins;
  };
  std::map<std::string, Seen> all;
  for (auto* src : sources_) {
    for (auto& c : src->StorageConversations()) {
      // An empty id names no conversation; kept, such entries would merge into a single false one.
      if (c.id.empty()) continue;
      // The first source to name an id creates the entry; later ones can only move its time
      // forward. With a ttl of 7 days, an id seen 8 days ago by the log and 2 days ago by another
      // source counts as 2 days old and stays active.
      auto [it, inserted] = all.try_emplace(c.id, Seen{c.last_active, {}});
      if (!inserted && c.last_active.After(it->second.last)) it->second.last = c.last_active;
      auto& pins = it->second.pins;
      pins.insert(pins.end(), std::make_move_iterator(c.pins.begin()),
                  std::make_move_iterator(c.pins.end()));
    }
  }
  Plan p;
  const Time cutoff = now.Add(-ttl_ns);
  for (auto& [id, seen] : all) {  // std::map: the expired ids come out in byte order
    // Strictly before: a conversation last active exactly at the cutoff is still active. The pins
    // of an expired one are dropped here, so they no longer protect anything.
    if (seen.last.Before(cutoff)) {
      p.expired.push_back(id);
      continue;
    }
    ++p.active;
    if (seen.pins.empty()) continue;
    ++p.with_pins;
    // The set removes duplicates: two conversations pinning the same request add 2 to with_pins
    // but one id to pinned.
    for (auto& pin : seen.pins) p.pinned.insert(std::move(pin));
  }
  return p;
}

JanitorReport Janitor::Run(bool dry_run, std::string_view trigger) {
  // Held to the end, over the source calls and the purge. A caller that had to wait reads the
  // clock and the settings only when its turn comes, and its wait is not part of duration_ms.
  MutexLock run(run_mu_);
  // The duration comes from the monotonic clock, so setting the wall clock during a run can't
  // distort it; the cutoffs need wall time.
  const Clock::MonotonicTime started = options_.clock->Monotonic();
  const Time now = options_.clock->Now();
  const Settings settings = SettingsFrom(config_.Get());
  const int64_t ttl = settings.conversation_ttl.ns;

  JanitorReport rep;
  rep.time = now.UTC();
  rep.dry_run = dry_run;
  rep.trigger = std::string(trigger);

  Plan p = plan(now, ttl);
  rep.conversations_active = p.active;
  rep.conversations_expired = static_cast<int64_t>(p.expired.size());
  rep.pinned_requests = static_cast<int64_t>(p.pinned.size());
  // Only the report is cut short: with 250 expired, conversations_expired says 250, the list holds
  // the first 200, and the sources below still get all 250.
  rep.expired_ids.assign(p.expired.begin(),
                         p.expired.begin() + std::min(p.expired.size(), kReportExpiredMax));

  if (!dry_run) {
    // The same cutoff as in plan. Sources compare it with their own last activity again, so a
    // conversation that woke up since the plan was made is not forgotten.
    const Time cutoff = now.Add(-ttl);
    for (auto* src : sources_) {
      auto [n, err] = src->ExpireConversations(p.expired, cutoff);
      // Count and error are taken independently, as a source may give both. A failing source stops
      // neither the next one nor the purge.
      if (n > 0) rep.expired_state[src->StorageName()] = n;
      if (err) rep.errors.push_back(src->StorageName() + ": " + err->message);
    }
  }

  // The pins are moved away here, which is why their number went into the report earlier. The
  // std::min lets a start-up run shorten the grace for temporary files but never lengthen it.
  PurgeOptions po{.now = now,
                  .settings = settings,
                  .pinned = std::move(p.pinned),
                  .grace_ns = options_.grace_ns,
                  .dry_run = dry_run,
                  .progress = options_.progress,
                  // After a crash its temporary files are left; no writer owns them.
                  .temp_grace_ns = trigger == "startup" ? std::min(kStaleTempAge, options_.grace_ns)
                                                        : options_.grace_ns};
  // The purge fills the report in place, so what it had entered before failing is still reported
  // beside the error.
  if (auto purged = Purge(log_, po, &rep.purge); !purged) {
    rep.errors.push_back("purge: " + purged.error().message);
  }
  rep.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(options_.clock->Monotonic() - started)
          .count();

  // A dry run is returned but not remembered, so Last keeps describing the last run that changed
  // something or could have.
  if (!dry_run) {
    MutexLock lock(report_mu_);
    last_ = rep;
  }
  return rep;
}

std::optional<JanitorReport> Janitor::Last() const {
  MutexLock lock(report_mu_);
  return last_;
}

std::pair<int64_t, int64_t> Janitor::Pinned() {
  // A fresh plan, not the last report: each call asks every source for its conversations again.
  Plan p = plan(options_.clock->Now(), SettingsFrom(config_.Get()).conversation_ttl.ns);
  return {p.with_pins, static_cast<int64_t>(p.pinned.size())};
}

std::function<void()> Janitor::Start() {
  {
    MutexLock lock(thread_mu_);
    // stopping_ is never cleared, so a Start after a stop begins no thread.
    if (!thread_.joinable() && !stopping_) {
      // Set before the thread exists, so repair can read it without the lock.
      started_ = options_.clock->Now();
      thread_ = std::thread([this] { loop(); });
    }
  }
  // This only signals and does not wait; the destructor does the joining. It captures the janitor,
  // so it must not be called after the janitor is gone.
  return [this] { stop(); };
}

void Janitor::stop() {
  MutexLock lock(thread_mu_);
  // Set under the mutex the loop waits with; otherwise the wake-up could fall between its check
  // and its sleep and be lost for up to an hour.
  stopping_ = true;
  wake_.NotifyAll();
}

void Janitor::repair() {
  RepairReport rep;
  auto done = IndexUnindexed(log_,
                             RepairOptions{.now = options_.clock->Now(),
                                           .settings = SettingsFrom(config_.Get()),
                                           .written_before = started_},
                             &rep);
  // Logged before the outcome is looked at, so records indexed ahead of a failure are still
  // mentioned.
  if (rep.indexed > 0) {
    log::Printf("storage: janitor (startup): indexed {} record files that had no index line",
                rep.indexed);
  }
  for (const auto& e : rep.errors) log::Printf("storage: janitor: {}; not indexed", e);
  if (!done) log::Printf("storage: janitor: index repair: {}", done.error().message);
}

void Janitor::loop() {
  // What a killed predecessor left behind: records without their index line (here) and
  // temporary files (the start-up purge).
  repair();
  LogRun(Run(false, "startup"));
  const Clock& clock = *options_.clock;
  // Counted from the end of the start-up run, not from Start.
  auto next = clock.Monotonic() + kJanitorInterval;
  for (;;) {
    {
      // Waits for what is left by the clock's own reckoning: a fake clock's time points mean
      // nothing to the real one.
      MutexLock lock(thread_mu_);
      // True means a stop was asked for; false means the time is up and a run is due. The lock
      // ends with this block, so stop never has to wait for a run.
      if (wake_.WaitFor(thread_mu_, next - clock.Monotonic(),
                        [this]() REQUIRES(thread_mu_) { return stopping_; })) {
        return;
      }
    }
    LogRun(Run(false, "schedule"));
    // Ticks that fell due during the run are not queued: at most one comes late.
    auto now = clock.Monotonic();
    // Keeps to the hourly grid. If the run due at 1:00 ends at 3:30, next goes to 2:00 and then
    // 3:00; that is past, so one run follows at once and the next is due at 4:00.
    next += kJanitorInterval;
    while (next + kJanitorInterval <= now) next += kJanitorInterval;
  }
}

// ---- Routes ----

void Janitor::Register(http::Mux& mux) {
  mux.Handle("GET /api/storage",
             [this](http::ResponseWriter& w, http::Request& r) { StorageView(w, r); });
  mux.Handle("GET /api/storage/settings",
             [this](http::ResponseWriter& w, http::Request& r) { SettingsView(w, r); });
  mux.Handle("PUT /api/storage/settings",
             [this](http::ResponseWriter& w, http::Request& r) { PutSettings(w, r); });
  mux.Handle("POST /api/storage/purge",
             [this](http::ResponseWriter& w, http::Request& r) { PurgeRoute(w, r); });
}

void Janitor::StorageView(http::ResponseWriter& w, http::Request&) {
  // Everything is gathered before the answer begins, so a failed measurement can still become a
  // plain 500.
  auto usage = MeasureDiskUsage(log_, options_.home);
  if (!usage) {
    http::WriteJSONError(w, 500, usage.error().message);
    return;
  }
  const config::Config cfg = config_.Get();
  auto last = Last();
  auto [conversations, requests] = Pinned();
  http::WriteJSONWith(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    WriteMembers(jw, *usage);
    jw.Key("pinned");
    jw.BeginObject();
    jw.Key("conversations");
    jw.Int(conversations);
    jw.Key("requests");
    jw.Int(requests);
    jw.EndObject();
    jw.Key("settings");
    writeSettingsView(jw, cfg);
    jw.Key("last_janitor_run");
    // Null until a real run has finished in this process.
    if (last) {
      Write(jw, *last);
    } else {
      jw.Null();
    }
    jw.Key("janitor_interval_seconds");
    jw.Int(kJanitorIntervalSeconds);
    jw.EndObject();
  });
}

void Janitor::SettingsView(http::ResponseWriter& w, http::Request&) {
  const config::Config cfg = config_.Get();
  http::WriteJSONWith(w, 200, [&](json::Writer& jw) { writeSettingsView(jw, cfg); });
}

void Janitor::PutSettings(http::ResponseWriter& w, http::Request& r) {
  auto doc = http::ReadJSONOrAnswer(w, r, kSettingsBodyLimit);
  if (!doc) return;
  auto patch = DecodeSettingsPatch(doc->Root(), true);
  if (!patch) {
    http::WriteJSONError(w, 400, patch.error().message);
    return;
  }
  // The patch is laid over the present settings, so members the client left out keep their values.
  auto next = Apply(SettingsFrom(config_.Get()), *patch);
  if (!next) {
    http::WriteJSONError(w, 400, next.error().message);
    return;
  }
  // Serialised in full and checked before saving, so a writer error leaves the config untouched.
  // All settings are stored, not just the patched ones.
  std::string section;
  json::Writer sw(&section);
  Write(sw, *next);
  if (auto st = sw.status(); !st) {
    http::WriteJSONError(w, 500, st.error().message);
    return;
  }
  if (auto saved = config_.SetSection(kSectionName, section); !saved) {
    http::WriteJSONError(w, 500, saved.error().message);
    return;
  }
  // Answers from the config just saved, so the client sees what is now in force.
  SettingsView(w, r);
}

void Janitor::PurgeRoute(http::ResponseWriter& w, http::Request& r) {
  bool dry_run = false;
  // No body means a real purge; a dry run has to be asked for.
  if (r.content_length != 0) {
    auto doc = http::ReadJSONOrAnswer(w, r, kSettingsBodyLimit);
    if (!doc) return;
    json::ObjectDecoder d(doc->Root());
    d.Field("dry_run", &dry_run);
    if (auto decoded = d.Finish(); !decoded) {
      http::WriteJSONError(w, 400, decoded.error().message);
      return;
    }
  }
  // Runs on the request's thread, after any run under way. Failures inside the run still answer
  // 200 and are listed in the report's errors.
  JanitorReport rep = Run(dry_run, "api");
  if (!dry_run) LogRun(rep);
  http::WriteJSONWith(w, 200, [&](json::Writer& jw) { Write(jw, rep); });
}

}  // namespace zuvo::store
