// Settings decoded from the configuration once per change and shared, immutable, by every reader
// until the next change.
//
// Threads: a DecodeCache may be used from any number of threads at once. A reader of the held
// key takes no lock; a changed key is decoded once, under the cache's mutex, and readers of it
// wait for that decode rather than make their own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/check.h"
#include "base/mutex.h"
#include "config/config.h"

namespace zuvo::config {

// What settings are decoded from, compared to tell a change: a whole snapshot (the same
// document object) or one section's text (the same bytes, or both absent).
using SnapshotKey = std::shared_ptr<const Config>;
inline bool SameKey(const SnapshotKey& a, const SnapshotKey& b) { return a == b; }
inline bool SameKey(const RawSection& a, const RawSection& b) {
  return a == b || (a && b && *a == *b);
}

// Tells DecodeCaches apart in the threads' own copies; never 0, never reused.
inline std::atomic<uint64_t> g_next_decode_cache{1};

// Holds the settings decoded from the latest key asked for, with the key. Key is SnapshotKey or
// RawSection. Each thread also keeps its own count on the settings it was last given, so a reader
// of an unchanged key touches nothing another core writes: readers on every core taking and
// giving back one shared count (and the lock bit libstdc++ keeps beside it) made each call wait
// on the others. A thread's copy is let go at its next Get after a change, or when it ends.
template <class T, class Key = SnapshotKey>
class DecodeCache {
 public:
  DecodeCache() : id_(g_next_decode_cache.fetch_add(1, std::memory_order_relaxed)) {}
  DecodeCache(const DecodeCache&) = delete;
  DecodeCache& operator=(const DecodeCache&) = delete;

  // The settings of `key`: those held when their key is the same, else decode() (a T), which
  // then replaces them. The result stays valid, unchanged, as long as the caller holds it.
  template <class Decode>
  std::shared_ptr<const T> Get(const Key& key, Decode&& decode) const {
    Locals& locals = threadLocals();
    Local* mine = locals.Find(id_);
    if (mine != nullptr && SameKey((*mine->hold)->key, key)) return view(mine->hold);
    std::shared_ptr<const Entry> e = cur_.load(std::memory_order_acquire);
    if (!e || !SameKey(e->key, key)) {
      MutexLock lock(mu_);
      e = cur_.load(std::memory_order_acquire);
      if (!e || !SameKey(e->key, key)) {
        e = std::make_shared<const Entry>(key, std::forward<Decode>(decode));
        // A key that is not the same as its own copy would be decoded again on every call.
        ZUVO_CHECK(SameKey(e->key, key));
        cur_.store(e, std::memory_order_release);
      }
    }
    Hold hold = std::make_shared<const std::shared_ptr<const Entry>>(std::move(e));
    if (mine == nullptr) mine = locals.Evict();
    mine->hold = hold;
    mine->cache = id_;
    return view(hold);
  }

 private:
  struct Entry {
    template <class Decode>
    Entry(Key k, Decode&& decode) : key(std::move(k)), value(std::forward<Decode>(decode)()) {}
    Key key;  // held, so a snapshot's address is never another's while it is compared
    T value;
  };
  // A thread's count on the entry it was last given by one cache; results share it.
  using Hold = std::shared_ptr<const std::shared_ptr<const Entry>>;
  struct Local {
    uint64_t cache = 0;  // the cache's id_; 0 for none
    Hold hold;
  };
  // A few slots a thread: caches of one T are few (one per gateway), and one more than there
  // are slots only costs its thread a decode's hand-off now and then.
  struct Locals {
    static constexpr size_t kSlots = 4;
    Local slots[kSlots];
    size_t next = 0;  // the slot given up next, in turn
    Local* Find(uint64_t cache) {
      for (Local& l : slots) {
        if (l.cache == cache) return &l;
      }
      return nullptr;
    }
    Local* Evict() {
      for (Local& l : slots) {
        if (l.cache == 0) return &l;
      }
      return &slots[next++ % kSlots];
    }
  };
  static Locals& threadLocals() {
    thread_local Locals locals;
    return locals;
  }
  static std::shared_ptr<const T> view(const Hold& h) {
    return std::shared_ptr<const T>(h, &(*h)->value);
  }

  const uint64_t id_;
  mutable Mutex mu_;  // one decode at a time; cur_ is read without it
  mutable std::atomic<std::shared_ptr<const Entry>> cur_;
};

}  // namespace zuvo::config
