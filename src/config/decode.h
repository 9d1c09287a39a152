// Settings decoded from the configuration once per change and shared, immutable, by every reader
// until the next change.
//
// Threads: a DecodeCache may be used from any number of threads at once. A reader of the held
// key takes no lock; a changed key is decoded once, under the cache's mutex, and readers of it
// wait for that decode rather than make their own.
#pragma once

#include <atomic>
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

// Holds the settings decoded from the latest key asked for, with the key. Key is SnapshotKey or
// RawSection.
template <class T, class Key = SnapshotKey>
class DecodeCache {
 public:
  DecodeCache() = default;
  DecodeCache(const DecodeCache&) = delete;
  DecodeCache& operator=(const DecodeCache&) = delete;

  // The settings of `key`: those held when their key is the same, else decode() (a T), which
  // then replaces them. The result stays valid, unchanged, as long as the caller holds it.
  template <class Decode>
  std::shared_ptr<const T> Get(const Key& key, Decode&& decode) const {
    std::shared_ptr<const Entry> e = cur_.load(std::memory_order_acquire);
    if (e && SameKey(e->key, key)) return view(std::move(e));
    MutexLock lock(mu_);
    e = cur_.load(std::memory_order_acquire);
    if (!e || !SameKey(e->key, key)) {
      e = std::make_shared<const Entry>(key, std::forward<Decode>(decode));
      // A key that is not the same as its own copy would be decoded again on every call.
      ZUVO_CHECK(SameKey(e->key, key));
      cur_.store(e, std::memory_order_release);
    }
    return view(std::move(e));
  }

 private:
  struct Entry {
    template <class Decode>
    Entry(Key k, Decode&& decode) : key(std::move(k)), value(std::forward<Decode>(decode)()) {}
    Key key;  // held, so a snapshot's address is never another's while it is compared
    T value;
  };
  static std::shared_ptr<const T> view(std::shared_ptr<const Entry> e) {
    const T* value = &e->value;
    return std::shared_ptr<const T>(std::move(e), value);
  }

  mutable Mutex mu_;  // one decode at a time; cur_ is read without it
  mutable std::atomic<std::shared_ptr<const Entry>> cur_;
};

}  // namespace zuvo::config
