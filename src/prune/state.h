// Per-conversation pruning state: one compact JSON file per conversation under
// <home>/prune/conversations holding every block's sticky decision and, per prompt head
// (thread), the epoch counters and the drops last written into a forwarded body. The store also
// serialises the passes of one conversation with a per-conversation lock.
//
// Threads: every method may run on any thread. `Lock` blocks while another pass of the same
// conversation holds it; the map guard is never held while waiting. A conversation's lock lives
// only while some pass holds or waits for it, so the locks held in memory are bounded by the
// passes running, not by the conversations ever seen. (A fixed set of locks shared by hashed ids
// would be bounded too, but would make a pass wait for an unrelated conversation's selector
// call.)
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"

namespace zuvo::prune {

// The longest sanitised id kept in a state file name, before "-" and the digest digits.
inline constexpr size_t kMaxNamePrefix = 100;
// Conversations remembered as having no state file; the memory starts over past this many.
inline constexpr size_t kAbsentMemory = 4096;
// Decoded state files kept in memory (an agent's may hold thousands of decisions): at most this
// many, holding at most kStateCacheMaxBytes in all; past either, others are forgotten to make
// room, and a state larger than the whole budget is not kept.
inline constexpr size_t kStateCacheMax = 32;
inline constexpr size_t kStateCacheMaxBytes = 8 << 20;

struct Decision {
  std::string decision;
  std::string reason;
  std::optional<double> score;
  std::string key;
  std::string first_req;
  int64_t tokens = 0;
  std::string marker;
  int64_t epoch = 0;
  Time at;
  bool emergency = false;
};

struct Thread {
  int64_t last_epoch_tokens = 0;
  int64_t epochs = 0;
  Time last_epoch_at;
  std::vector<std::string> applied;  // sorted
};

struct ConvState {
  std::string conversation_id;
  std::map<std::string, Decision> decisions;
  std::map<std::string, Thread> threads;
  Time updated;
};

// The janitor's view of one conversation.
struct ConversationInfo {
  std::string id;
  Time last_active;
  std::vector<std::string> pins;
};

class States {
  // One conversation's lock, and how many passes hold or wait for it (touched only with guard_
  // held, which the analysis cannot name from here). The entry goes when the last of them
  // leaves. The lock is held from Lock to Held::Unlock, across
  // calls, which the analysis cannot follow: only those two take and release it.
  struct LockEntry {
    Mutex mu;
    size_t users = 0;
  };
  using LockMap = std::map<std::string, LockEntry, std::less<>>;

 public:
  States(std::string dir, const Clock& clock) : dir_(std::move(dir)), clock_(clock) {}

  // A conversation's lock, held until Unlock or destruction.
  class Held {
   public:
    Held(Held&& o) noexcept : states_(std::exchange(o.states_, nullptr)), entry_(o.entry_) {}
    Held& operator=(Held&&) = delete;
    ~Held() { Unlock(); }
    void Unlock();

   private:
    friend class States;
    Held(States* states, LockMap::iterator entry) : states_(states), entry_(entry) {}
    States* states_;  // null once released
    LockMap::iterator entry_;
  };

  // Holds the conversation's lock until the result is released.
  Held Lock(const std::string& conversation_id);
  // How many passes hold or wait for the conversation's lock.
  size_t LockUsers(std::string_view conversation_id) const;
  // Conversations whose lock is held or waited for.
  size_t LockedConversations() const;

  // A missing file, or one written for another id, gives a fresh state. A conversation whose
  // file was found missing is not looked for again until Save writes it: only this store
  // writes state files (the storage commands only delete them). A file whose device, inode, size
  // and modification time are those it had when last read is not read again.
  Result<ConvState> Load(const std::string& conversation_id) const {
    return load(conversation_id, false);
  }
  // As Load, but a state kept in memory is handed over rather than copied. Under the
  // conversation's lock, a state not changed since (and not saved) goes back with Return.
  Result<ConvState> Take(const std::string& conversation_id) { return load(conversation_id, true); }
  void Return(ConvState state);
  // Whether a Load found the conversation without a file and no Save wrote one since. Needs no
  // conversation lock: a pass that reads "absent" while another saves is one that ran first.
  bool KnownAbsent(const std::string& conversation_id) const {
    MutexLock lock(absent_mu_);
    return absent_.count(conversation_id) > 0;
  }
  // Sets `updated` and replaces the file whole (".tmp" sibling, 0600; directory 0700).
  Result<void> Save(ConvState& state) const;
  // The file of a conversation: sanitised prefix, "-", 8 hex digits of SHA-256 of the id.
  std::string Path(std::string_view conversation_id) const;

  std::vector<ConversationInfo> Conversations() const;
  // What the decoded states kept in memory hold (StateBytes of each).
  size_t CachedBytes() const;
  // Deletes the files of the ids untouched since `cutoff`; the count and the first error.
  std::pair<int, std::optional<Error>> Expire(const std::vector<std::string>& ids,
                                              const Time& cutoff);

  const std::string& dir() const { return dir_; }

 private:
  const std::string dir_;
  const Clock& clock_;
  mutable Mutex guard_;
  LockMap locks_ GUARDED_BY(guard_);  // only the conversations some pass holds or waits for
  // A pass joins the users of a conversation's lock before waiting for it, and leaves after
  // releasing it; the last to leave removes the entry.
  LockMap::iterator joinLocked(const std::string& conversation_id) REQUIRES(guard_);
  void leaveLocked(LockMap::iterator entry) REQUIRES(guard_);
  mutable Mutex absent_mu_;
  mutable std::unordered_set<std::string> absent_ GUARDED_BY(absent_mu_);  // ids without a file
  // What identifies one version of a state file: every replacement is a new inode, and any
  // write changes the size or the modification time.
  struct FileKey {
    uint64_t dev = 0, ino = 0;
    int64_t size = 0, mtime_ns = 0;
    bool operator==(const FileKey&) const = default;
  };
  struct Cached {
    FileKey file;
    ConvState state;
    size_t bytes = 0;
  };
  void forget(const std::string& conversation_id) const;
  // Keeps `state` (of StateBytes `bytes`) as the file version `file` holds it, making room.
  void cacheLocked(const std::string& conversation_id, const FileKey& file, ConvState state,
                   size_t bytes) const REQUIRES(cache_mu_);
  void uncacheLocked(std::unordered_map<std::string, Cached>::iterator it) const
      REQUIRES(cache_mu_);
  Result<ConvState> load(const std::string& conversation_id, bool take) const;
  mutable Mutex cache_mu_;
  mutable std::unordered_map<std::string, Cached> cache_ GUARDED_BY(cache_mu_);  // by id
  mutable size_t cache_bytes_ GUARDED_BY(cache_mu_) = 0;
  // The file versions of states handed over by Take, until Return or Save.
  mutable std::unordered_map<std::string, FileKey> taken_ GUARDED_BY(cache_mu_);
};

Result<ConvState> DecodeState(std::string_view text);
// About the memory a decoded state holds: its map nodes and the room of its strings.
size_t StateBytes(const ConvState& s);
std::string EncodeState(const ConvState& s);

}  // namespace zuvo::prune
