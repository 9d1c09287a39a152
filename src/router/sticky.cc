// Sticky conversation pins: memory plus router/sticky.json, written whole under the mutex.
#include <algorithm>

#include "base/fs.h"
#include "base/log.h"
#include "base/text.h"
#include "router/router.h"

namespace zuvo::router {
namespace {

// Takes a JSON string only. A number, object or other kind becomes an error naming that kind, and
// a string that is not RFC 3339 fails in ParseRFC3339.
Result<Time> decodeTime(json::Value v) {
  if (!v.IsString()) {
    return Failf(Code::kInvalid, "json: cannot unmarshal {} into Go value of type time.Time",
                 json::KindName(v.kind()));
  }
  return ParseRFC3339(v.Str());
}

// The key names here must stay equal to those WriteAssignment emits, or a saved pin would not load
// back.
Result<Assignment> decodeAssignment(json::Value v) {
  Assignment a;
  json::ObjectDecoder d(v);
  d.Field("conversation_id", &a.conversation_id)
      .Field("route", &a.route)
      .Field("model", &a.model)
      .Field("rule", &a.rule)
      .Field("reason", &a.reason)
      .Field("created",
             [&a](json::Value x) -> Result<void> {
               ZUVO_ASSIGN_OR_RETURN(a.created, decodeTime(x));
               return {};
             })
      .Field("last_seen",
             [&a](json::Value x) -> Result<void> {
               ZUVO_ASSIGN_OR_RETURN(a.last_seen, decodeTime(x));
               return {};
             })
      .Field("turns", &a.turns)
      .Field("redecided", &a.redecided);
  // The chained Field calls hand back no result here, so Finish is the one place where this
  // function checks for failure.
  ZUVO_TRY(d.Finish());
  return a;
}

// One entry that fails to decode fails the whole file, and the constructor then starts with no
// pins. A null root gives an empty map. Null entries and entries without a conversation id are
// skipped, and if an id appears twice the later entry wins.
Result<std::map<std::string, Assignment>> decodeFile(std::string_view text) {
  ZUVO_ASSIGN_OR_RETURN(json::Document doc, json::Parse(text));
  json::Value root = doc.Root();
  std::map<std::string, Assignment> m;
  if (root.IsNull()) return m;
  if (!root.IsArray()) {
    return Failf(Code::kInvalid,
                 "json: cannot unmarshal {} into Go value of type "
                 "[]*router.Assignment",
                 json::KindName(root.kind()));
  }
  for (json::Value item : root.Items()) {
    if (item.IsNull()) continue;
    ZUVO_ASSIGN_OR_RETURN(Assignment a, decodeAssignment(item));
    if (a.conversation_id.empty()) continue;
    m[a.conversation_id] = std::move(a);
  }
  return m;
}

}  // namespace

bool Assignment::Redecided(std::string_view rule_name) const {
  return std::find(redecided.begin(), redecided.end(), rule_name) != redecided.end();
}

// Leaves out model, rule and redecided when they are empty, but writes route even as "", so a pin
// with no route keeps that key in the file.
void WriteAssignment(json::Writer& w, const Assignment& a) {
  w.BeginObject();
  w.Key("conversation_id");
  w.String(a.conversation_id);
  w.Key("route");
  w.String(a.route);
  if (!a.model.empty()) {
    w.Key("model");
    w.String(a.model);
  }
  if (!a.rule.empty()) {
    w.Key("rule");
    w.String(a.rule);
  }
  w.Key("reason");
  w.String(a.reason);
  w.Key("created");
  w.String(FormatRFC3339Nano(a.created));
  w.Key("last_seen");
  w.String(FormatRFC3339Nano(a.last_seen));
  w.Key("turns");
  w.Int(a.turns);
  if (!a.redecided.empty()) {
    w.Key("redecided");
    w.BeginArray();
    for (const auto& r : a.redecided) w.String(r);
    w.EndArray();
  }
  w.EndObject();
}

// Takes no lock, as no other thread can hold the store yet. Loading does not set saved_at_, so the
// first Touch of a loaded pin writes the file.
StickyStore::StickyStore(std::string dir, const Clock& clock)
    : path_(fs::Join(dir, "sticky.json")), clock_(clock) {
  auto text = fs::ReadFile(path_);
  if (!text) return;  // missing or unreadable: start empty, quietly
  auto m = decodeFile(*text);
  if (!m) {
    // A torn or foreign file is set aside so the next write does not destroy what it held.
    std::string aside = path_ + ".bad";
    (void)fs::Rename(path_, aside);
    log::Printf("router: {}: {} (starting with no sticky assignments)", path_, m.error().message);
    return;
  }
  m_ = std::move(*m);
}

// A ttl of zero or less turns expiry off. The comparison is strict: with a ttl of 72 hours, a pin
// last seen exactly 72 hours ago is still live and one last seen 73 hours ago is not.
bool StickyStore::expired(const Assignment& a, int64_t ttl_ns) const {
  if (ttl_ns <= 0) return false;
  return clock_.Now().Sub(a.last_seen) > ttl_ns;
}

// The caller must hold mu_. A failed write is only logged: the change stays in memory, and the
// next successful save carries it because the whole map is written each time.
void StickyStore::saveLocked() {
  std::vector<const Assignment*> pins;
  pins.reserve(m_.size());
  for (const auto& [id, a] : m_) pins.push_back(&a);  // the map keeps id order
  std::string out;
  {
    // The inner block ends the writer's life before the finished text goes to the file.
    json::Writer w(&out, {.escape_html = true, .indent = 2});
    w.BeginArray();
    for (const Assignment* a : pins) WriteAssignment(w, *a);
    w.EndArray();
  }
  // The directory may not exist before the first save, so it is created here rather than in the
  // constructor.
  if (auto r = fs::MkdirAll(fs::Dir(path_), fs::kDirMode); !r) {
    log::Printf("router: {}", r.error().message);
    return;
  }
  if (auto r = fs::WriteFileAtomic(path_, out, fs::kFileMode); !r) {
    log::Printf("router: {}", r.error().message);
    return;
  }
  // Set only after a successful write, so a failed save does not delay the next one that Touch
  // would make.
  saved_at_ = clock_.Now();
}

// Returns a copy, so the caller can use it without the lock. Reading an expired pin removes it and
// rewrites the file. Reading a live one does not refresh last_seen; that is Touch's job.
std::optional<Assignment> StickyStore::Get(const std::string& id, int64_t ttl_ns) {
  MutexLock l(mu_);
  auto it = m_.find(id);
  if (it == m_.end()) return std::nullopt;
  if (expired(it->second, ttl_ns)) {
    m_.erase(it);
    saveLocked();
    return std::nullopt;
  }
  return it->second;
}

void StickyStore::Touch(const std::string& id) {
  MutexLock l(mu_);
  auto it = m_.find(id);
  if (it == m_.end()) return;
  Time now = clock_.Now();
  it->second.last_seen = now;
  ++it->second.turns;
  // Limits disk writes on busy conversations. Every successful save restarts the interval,
  // whichever method made it, so turns counted since then live only in memory until the next save.
  if (!saved_at_ || now.Sub(*saved_at_) > kTouchSaveSeconds * text::kSecond) saveLocked();
}

// Without replace, an existing pin wins and the call changes nothing. Age is not looked at here,
// so a pin past its ttl still counts as existing until Get, List or another removal drops it.
void StickyStore::Put(bool replace, Assignment a) {
  MutexLock l(mu_);
  auto it = m_.find(a.conversation_id);
  if (it != m_.end() && !replace) return;
  Time now = clock_.Now();
  // A caller replacing a pin can pass the old created time to keep it; last_seen and turns start
  // afresh either way.
  if (a.created.IsZero()) a.created = now;
  a.last_seen = now;
  a.turns = 1;
  // std::move is only a cast, so conversation_id is still intact when it is used as the key; the
  // contents move in the assignment itself.
  m_[a.conversation_id] = std::move(a);
  saveLocked();
}

void StickyStore::Mark(const std::string& id, const std::vector<std::string>& rules) {
  MutexLock l(mu_);
  auto it = m_.find(id);
  if (it == m_.end()) return;
  for (const auto& r : rules) {
    // Keeps each rule name once, however often it is marked.
    if (!it->second.Redecided(r)) it->second.redecided.push_back(r);
  }
  saveLocked();
}

bool StickyStore::Delete(const std::string& id) {
  MutexLock l(mu_);
  if (m_.erase(id) == 0) return false;
  saveLocked();
  return true;
}

size_t StickyStore::Clear() {
  MutexLock l(mu_);
  size_t n = m_.size();
  m_.clear();
  // Saves even when there was nothing to clear, which leaves an empty array on disk.
  saveLocked();
  return n;
}

void StickyStore::DropRoute(std::string_view route) {
  MutexLock l(mu_);
  bool any = false;
  for (auto it = m_.begin(); it != m_.end();) {
    if (it->second.route == route) {
      it = m_.erase(it);
      any = true;
    } else {
      ++it;
    }
  }
  // One write covers all the removals, and none happens if no pin used the route.
  if (any) saveLocked();
}

// Drops expired pins first, then returns copies with the most recently seen first. Pins seen at
// the same moment are ordered by conversation id.
std::vector<Assignment> StickyStore::List(int64_t ttl_ns) {
  MutexLock l(mu_);
  std::vector<Assignment> out;
  bool any = false;
  for (auto it = m_.begin(); it != m_.end();) {
    if (expired(it->second, ttl_ns)) {
      it = m_.erase(it);
      any = true;
      continue;
    }
    out.push_back(it->second);
    ++it;
  }
  if (any) saveLocked();
  std::stable_sort(out.begin(), out.end(), [](const Assignment& a, const Assignment& b) {
    if (a.last_seen != b.last_seen) return a.last_seen > b.last_seen;
    return a.conversation_id < b.conversation_id;
  });
  return out;
}

size_t StickyStore::Expire(const std::vector<std::string>& ids, Time cutoff) {
  MutexLock l(mu_);
  size_t n = 0;
  for (const auto& id : ids) {
    auto it = m_.find(id);
    // The ids were gathered earlier, without this lock, so last_seen is checked again. A pin
    // touched since then, at or after the cutoff, survives.
    if (it != m_.end() && it->second.last_seen < cutoff) {
      m_.erase(it);
      ++n;
    }
  }
  if (n > 0) saveLocked();
  return n;
}

// Returns pins in id order with no expiry check, so it can include ones that List would drop.
std::vector<Assignment> StickyStore::All() const {
  MutexLock l(mu_);
  std::vector<Assignment> out;
  out.reserve(m_.size());
  for (const auto& [id, a] : m_) out.push_back(a);
  return out;
}

}  // namespace zuvo::router
