/*
 * Turns pruning state into JSON and back, and stores it as one file per conversation behind a
 * bounded cache of decoded states. A pass takes the conversation's lock, gets the state with Load
 * or Take, and then saves it or, if it was taken and left unchanged, gives it back with Return. A
 * load asks the set of absent ids first, then the cache, and reads the file last. guard_,
 * absent_mu_ and cache_mu_ are held only for work in memory, never two at once and never while
 * waiting for a conversation's lock.
 */
#include "prune/state.h"

#include <sys/stat.h>

#include <set>

#include "base/check.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/memory.h"
#include "base/text.h"

namespace zuvo::prune {

namespace {

// ASCII only, so a separator such as '/' can never reach a file name.
bool allowed(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '.' ||
         r == '_' || r == '-';
}

void writeTime(json::Writer& w, const Time& t) { w.String(FormatRFC3339Nano(t)); }

Result<void> decodeTime(json::Value v, Time* t) {
  if (!v.IsString()) return Fail(Code::kInvalid, "json: cannot unmarshal into time.Time");
  ZUVO_ASSIGN_OR_RETURN(*t, ParseRFC3339(v.Str()));
  return {};
}

Result<Decision> decodeDecision(json::Value v) {
  Decision d;
  json::ObjectDecoder dec(v);
  dec.Field("decision", &d.decision)
      .Field("reason", &d.reason)
      .Field("score", &d.score)
      .Field("key", &d.key)
      .Field("first_req", &d.first_req)
      .Field("tokens", &d.tokens)
      .Field("marker", &d.marker)
      .Field("epoch", &d.epoch)
      .Field("at", [&d](json::Value t) { return decodeTime(t, &d.at); })
      .Field("emergency", &d.emergency);
  ZUVO_TRY(dec.Finish());
  return d;
}

Result<Thread> decodeThread(json::Value v) {
  Thread t;
  json::ObjectDecoder dec(v);
  dec.Field("last_epoch_tokens", &t.last_epoch_tokens)
      .Field("epochs", &t.epochs)
      .Field("last_epoch_at", [&t](json::Value x) { return decodeTime(x, &t.last_epoch_at); })
      .Field("applied", &t.applied);
  ZUVO_TRY(dec.Finish());
  return t;
}

// One entry that fails to decode fails the whole map, and with it the file. A null entry is kept
// under its key with default values.
template <typename T, typename F>
Result<void> decodeMap(json::Value v, std::map<std::string, T>* out, F decode) {
  if (!v.IsObject()) return Fail(Code::kInvalid, "json: cannot unmarshal into a map");
  for (auto [k, x] : v.Members()) {
    if (x.IsNull()) {
      (*out)[std::string(k)] = T{};
      continue;
    }
    ZUVO_ASSIGN_OR_RETURN((*out)[std::string(k)], decode(x));
  }
  return {};
}

// A conversation's lock is held from States::Lock to Held::Unlock, across calls, where the
// analysis cannot follow it; these two are the only places that take and release it.
void lockAcrossCalls(Mutex& mu) NO_THREAD_SAFETY_ANALYSIS { mu.lock(); }
void unlockAcrossCalls(Mutex& mu) NO_THREAD_SAFETY_ANALYSIS { mu.unlock(); }

}  // namespace

// The id is taken as stored, even when empty or another conversation's; callers compare it with
// the one they asked for.
Result<ConvState> DecodeState(std::string_view text) {
  ZUVO_ASSIGN_OR_RETURN(json::Document doc, json::Parse(text));
  ConvState s;
  json::ObjectDecoder dec(doc.Root());
  dec.Field("conversation_id", &s.conversation_id)
      .Field("decisions",
             [&s](json::Value v) { return decodeMap(v, &s.decisions, decodeDecision); })
      .Field("threads", [&s](json::Value v) { return decodeMap(v, &s.threads, decodeThread); })
      .Field("updated", [&s](json::Value v) { return decodeTime(v, &s.updated); });
  ZUVO_TRY(dec.Finish());
  return s;
}

// Both maps are ordered, so equal states give equal text. A missing score, an empty first_req,
// marker or applied list, and a false emergency are left out to keep the file small; a score of 0
// is still written, because the test is for presence.
std::string EncodeState(const ConvState& s) {
  std::string out;
  json::Writer w(&out, {.escape_html = true});
  w.BeginObject();
  w.Key("conversation_id");
  w.String(s.conversation_id);
  w.Key("decisions");
  w.BeginObject();
  for (const auto& [id, d] : s.decisions) {
    w.Key(id);
    w.BeginObject();
    w.Key("decision");
    w.String(d.decision);
    w.Key("reason");
    w.String(d.reason);
    if (d.score) {
      w.Key("score");
      w.Double(*d.score);
    }
    w.Key("key");
    w.String(d.key);
    if (!d.first_req.empty()) {
      w.Key("first_req");
      w.String(d.first_req);
    }
    w.Key("tokens");
    w.Int(d.tokens);
    if (!d.marker.empty()) {
      w.Key("marker");
      w.String(d.marker);
    }
    w.Key("epoch");
    w.Int(d.epoch);
    w.Key("at");
    writeTime(w, d.at);
    if (d.emergency) {
      w.Key("emergency");
      w.Bool(true);
    }
    w.EndObject();
  }
  w.EndObject();
  w.Key("threads");
  w.BeginObject();
  for (const auto& [fp, t] : s.threads) {
    w.Key(fp);
    w.BeginObject();
    w.Key("last_epoch_tokens");
    w.Int(t.last_epoch_tokens);
    w.Key("epochs");
    w.Int(t.epochs);
    w.Key("last_epoch_at");
    writeTime(w, t.last_epoch_at);
    if (!t.applied.empty()) {
      w.Key("applied");
      w.BeginArray();
      for (const auto& a : t.applied) w.String(a);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndObject();
  w.Key("updated");
  writeTime(w, s.updated);
  w.EndObject();
  return out;
}

// The iterator stays valid after guard_ is released: std::map never moves its nodes, and the count
// taken here stops leaveLocked from erasing this one.
States::LockMap::iterator States::joinLocked(const std::string& conversation_id) {
  auto it = locks_.try_emplace(conversation_id).first;
  ++it->second.users;  // keeps the entry while this pass waits
  return it;
}

void States::leaveLocked(LockMap::iterator entry) {
  // A pass that left twice would wrap the count, and the entry would never go.
  ZUVO_CHECK(entry->second.users > 0);
  if (--entry->second.users == 0) locks_.erase(entry);
}

States::Held States::Lock(const std::string& conversation_id) {
  LockMap::iterator it;
  {
    MutexLock g(guard_);
    it = joinLocked(conversation_id);
  }
  // Waiting happens after guard_ is released. Waiting under it would stall every other
  // conversation, and the holder too, which needs guard_ to leave.
  lockAcrossCalls(it->second.mu);
  return Held(this, it);
}

void States::Held::Unlock() {
  // Makes a second Unlock, the destructor after an explicit Unlock, and the destructor of a
  // moved-from Held do nothing.
  if (!states_) return;
  States* s = std::exchange(states_, nullptr);
  // The mutex is released before the count drops, because leaveLocked may erase the entry and
  // destroy the mutex with it.
  unlockAcrossCalls(entry_->second.mu);
  MutexLock g(s->guard_);
  s->leaveLocked(entry_);
}

size_t States::LockUsers(std::string_view conversation_id) const {
  MutexLock g(guard_);
  auto it = locks_.find(conversation_id);
  return it == locks_.end() ? 0 : it->second.users;
}

size_t States::LockedConversations() const {
  MutexLock g(guard_);
  return locks_.size();
}

std::string States::Path(std::string_view id) const {
  // Sanitising alone is not injective (and long ids overflow a file name), so a digest of the
  // whole id follows a bounded readable prefix.
  std::string name;
  size_t pos = 0;
  while (pos < id.size()) {
    auto r = text::DecodeRune(id, pos);
    size_t w = r.width == 0 ? 1 : r.width;
    // Each rune adds one character whatever its width, so the prefix is at most kMaxNamePrefix
    // characters long.
    if (name.size() >= kMaxNamePrefix) break;
    // A rune of several bytes becomes a single '_': both "a/b" and "aéb" give "a_b", and only the
    // digest tells their files apart.
    name.push_back(allowed(r.rune) && w == 1 ? id[pos] : '_');
    pos += w;
  }
  if (name.empty() || name == "." || name == "..") name.assign(1, '_');
  name.push_back('-');
  // The digest covers the whole id, including what the prefix cut off or replaced.
  name.append(crypto::Sha256Hex(id), 0, 8);
  name.append(".json");
  return fs::Join(dir_, name);
}

size_t StateBytes(const ConvState& s) {
  using memory::HeapBytes;
  using memory::MapNodeBytes;
  size_t n = sizeof(ConvState) + HeapBytes(s.conversation_id);
  for (const auto& [id, d] : s.decisions) {
    // The map node already counts the Decision itself, so only the memory its strings hold outside
    // it is added.
    n += MapNodeBytes<decltype(s.decisions)::value_type>() + HeapBytes(id) + HeapBytes(d.decision) +
         HeapBytes(d.reason) + HeapBytes(d.key) + HeapBytes(d.first_req) + HeapBytes(d.marker);
  }
  for (const auto& [fp, t] : s.threads) {
    // Counts the capacity of the list, not its size, since reserved room is held as well.
    n += MapNodeBytes<decltype(s.threads)::value_type>() + HeapBytes(fp) +
         t.applied.capacity() * sizeof(std::string);
    for (const auto& a : t.applied) n += HeapBytes(a);
  }
  return n;
}

void States::uncacheLocked(std::unordered_map<std::string, Cached>::iterator it) const {
  ZUVO_CHECK(cache_bytes_ >= it->second.bytes);  // the total is the sum of the entries'
  cache_bytes_ -= it->second.bytes;
  cache_.erase(it);
}

void States::cacheLocked(const std::string& conversation_id, const FileKey& file, ConvState state,
                         size_t bytes) const {
  // Any older version goes first, even when the new one turns out too large to keep; otherwise its
  // bytes would be counted twice or a stale state would stay.
  if (auto it = cache_.find(conversation_id); it != cache_.end()) uncacheLocked(it);
  if (bytes > kStateCacheMaxBytes) return;
  // Evicts until both limits hold: with 32 states cached one goes, however small the new state is.
  // The loop always ends with room, since a state above the whole budget was turned away above.
  // The victim is whichever entry the hash map lists first, not the oldest.
  while (!cache_.empty() &&
         (cache_.size() >= kStateCacheMax || cache_bytes_ + bytes > kStateCacheMaxBytes)) {
    uncacheLocked(cache_.begin());
  }
  cache_.emplace(conversation_id, Cached{file, std::move(state), bytes});
  cache_bytes_ += bytes;
  ZUVO_CHECK(cache_.size() <= kStateCacheMax && cache_bytes_ <= kStateCacheMaxBytes);
}

size_t States::CachedBytes() const {
  MutexLock lock(cache_mu_);
  return cache_bytes_;
}

void States::forget(const std::string& conversation_id) const {
  MutexLock lock(cache_mu_);
  if (auto it = cache_.find(conversation_id); it != cache_.end()) uncacheLocked(it);
  // Dropping the taken version too makes a later Return of that state do nothing, so it cannot
  // bring an outdated state back into the cache.
  taken_.erase(conversation_id);
}

void States::Return(ConvState state) {
  // Measured before the lock is taken, since it walks every decision.
  const size_t bytes = StateBytes(state);
  MutexLock lock(cache_mu_);
  auto t = taken_.find(state.conversation_id);
  // Nothing is recorded after a Save, a failed load or a clearing of taken_; the state is then
  // dropped and the next load reads the file.
  if (t == taken_.end()) return;
  // The state goes back under the version it was taken at. If the file has changed meanwhile, the
  // next stat gives another key and the file is read again.
  const FileKey key = t->second;
  taken_.erase(t);
  // Copied because the state is moved in the same call, which would leave a reference to its id
  // pointing at a moved-from string.
  const std::string id = state.conversation_id;
  cacheLocked(id, key, std::move(state), bytes);
}

Result<ConvState> States::load(const std::string& conversation_id, bool take) const {
  ConvState fresh;
  fresh.conversation_id = conversation_id;
  {
    // Most conversations never drop anything and so never get a file: no failed open per call.
    MutexLock lock(absent_mu_);
    if (absent_.count(conversation_id)) return fresh;
  }
  const std::string path = Path(conversation_id);
  // Stated before it is read: a change after the stat gives the next Load another key, so
  // what is kept is never newer than its key.
  std::optional<FileKey> key;
  // A failed stat leaves `key` unset; the read below then decides the outcome, and nothing is
  // cached or noted as taken.
  if (struct stat st; ::stat(path.c_str(), &st) == 0) {
    key = FileKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                  static_cast<int64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
    MutexLock lock(cache_mu_);
    if (auto it = cache_.find(conversation_id); it != cache_.end() && it->second.file == *key) {
      if (!take) return it->second.state;
      // Moving the state out first does not upset the total: uncacheLocked subtracts the size
      // recorded in the entry and does not measure again.
      ConvState s = std::move(it->second.state);
      uncacheLocked(it);
      // Clearing costs no data: a state whose version is forgotten here is merely not cached again
      // by Return.
      if (taken_.size() >= kAbsentMemory) taken_.clear();  // only states never given back
      taken_[conversation_id] = *key;
      return s;
    }
  }
  auto text = fs::ReadFile(path);
  if (!text) {
    // The file can no longer be read, so a state cached from it must not outlive it.
    forget(conversation_id);
    // Only "not found" means a fresh state. Any other error is returned, so that a later Save does
    // not replace decisions that merely could not be read.
    if (text.error().code != Code::kNotFound) return Fail(text.error());
    MutexLock lock(absent_mu_);
    if (absent_.size() >= kAbsentMemory) absent_.clear();
    absent_.insert(conversation_id);
    return fresh;
  }
  auto decoded = DecodeState(*text);
  if (!decoded) {
    forget(conversation_id);
    return Fail(decoded.error());
  }
  ConvState& s = *decoded;
  // A file written for another id (a digest collision) never lends its decisions.
  if (!s.conversation_id.empty() && s.conversation_id != conversation_id) {
    s = std::move(fresh);
  } else {
    // A file that stores no id is accepted and given the one asked for.
    s.conversation_id = conversation_id;
  }
  if (key) {
    // The size matters only to the cache, and a taken state is not put there, so the walk is
    // skipped.
    const size_t bytes = take ? 0 : StateBytes(s);
    MutexLock lock(cache_mu_);
    if (take) {
      if (taken_.size() >= kAbsentMemory) taken_.clear();
      taken_[conversation_id] = *key;
      return std::move(s);
    }
    cacheLocked(conversation_id, *key, s, bytes);
  }
  return std::move(s);
}

Result<void> States::Save(ConvState& state) const {
  {
    MutexLock lock(absent_mu_);
    // Cleared before the write is tried: if it fails, the next load merely looks for the file
    // again.
    absent_.erase(state.conversation_id);
  }
  // Forgotten before the file changes; the next Load reads what was written.
  forget(state.conversation_id);
  ZUVO_TRY(fs::MkdirAll(dir_, fs::kDirMode));
  // The caller's state gets the new time even if a later step fails.
  state.updated = clock_.Now();
  const std::string path = Path(state.conversation_id);
  // The temporary name is the same for every save of a conversation, so two saves of one
  // conversation must not overlap; its lock ensures that. Being in the same directory lets the
  // rename replace the file in one step, so a reader finds the old text or the new, never a part.
  const std::string tmp = path + ".tmp";
  ZUVO_TRY(fs::WriteFile(tmp, EncodeState(state), fs::kFileMode));
  auto r = fs::Rename(tmp, path);
  if (!r) {
    (void)fs::Remove(tmp);
    return r;
  }
  return {};
}

// Takes no conversation lock, which works because Save replaces files whole. Files that cannot be
// read or decoded, or that hold no id, are left out and no error is reported.
std::vector<ConversationInfo> States::Conversations() const {
  std::vector<ConversationInfo> out;
  auto entries = fs::ListDir(dir_);
  if (!entries) return out;
  for (const auto& e : *entries) {
    // This also passes over a save in progress, whose name ends in ".json.tmp".
    if (e.is_dir() || !e.name.ends_with(".json")) continue;
    const std::string path = fs::Join(dir_, e.name);
    auto text = fs::ReadFile(path);
    if (!text) continue;
    auto s = DecodeState(*text);
    if (!s || s->conversation_id.empty()) continue;
    ConversationInfo c;
    c.id = s->conversation_id;
    c.last_active = s->updated;
    if (auto st = fs::Stat(path); st) {
      Time m = Time::FromUnixNano(st->mtime.time_since_epoch().count());
      if (m.After(c.last_active)) c.last_active = m;
    }
    // The set removes repeats, as many drops may name the same first request, and leaves the pins
    // sorted.
    std::set<std::string> pins;
    for (const auto& [id, d] : s->decisions) {
      if (d.decision == "drop" && !d.first_req.empty()) pins.insert(d.first_req);
    }
    c.pins.assign(pins.begin(), pins.end());
    out.push_back(std::move(c));
  }
  return out;
}

std::pair<int, std::optional<Error>> States::Expire(const std::vector<std::string>& ids,
                                                    const Time& cutoff) {
  int n = 0;
  std::optional<Error> first;
  for (const auto& id : ids) {
    // Held for one id at a time and released on every `continue`, so a running pass delays only
    // its own conversation's turn. The caller must not hold any of these locks itself.
    Held lock = Lock(id);
    const std::string path = Path(id);
    auto st = fs::Stat(path);
    if (!st) continue;
    // The cheap test comes first, so recently written files are not read at all.
    if (!Time::FromUnixNano(st->mtime.time_since_epoch().count()).Before(cutoff)) continue;
    auto text = fs::ReadFile(path);
    if (!text) continue;
    auto s = DecodeState(*text);
    // The time inside the file must be old as well, and the stored id must match, so a file
    // belonging to another id of the same name is never deleted.
    if (!s || s->conversation_id != id || !s->updated.Before(cutoff)) continue;
    forget(id);
    auto r = fs::Remove(path);
    if (!r) {
      // A failed removal does not stop the rest: the later ids are still tried, and only the first
      // error is kept.
      if (!first) first = r.error();
      continue;
    }
    ++n;
  }
  return {n, first};
}

}  // namespace zuvo::prune
