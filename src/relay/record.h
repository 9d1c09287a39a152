// A call's record from the request to the request log, the same for every front (the proxy's
// model calls and passthroughs, the OpenAI fronts, the decision proxy): the settings of the one
// configuration snapshot a call runs on, the record made from the request, and its finish: the
// cost, the gateway key's books, the body policy and the hand-off to the log's writer.
//
// A call takes its settings once, when it is taken in, and reads every policy of its record from
// them, so a configuration change while it runs cannot split one call's policy.
//
// Plain functions of their arguments, called on the request's thread; a SnapshotCache may be
// used from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/http_server.h"
#include "base/time.h"
#include "config/config.h"
#include "keys/keys.h"
#include "pricing/pricing.h"
#include "store/record.h"
#include "store/store.h"

namespace zuvo::relay {

// What a record reads of one configuration snapshot, decoded once and shared by every call that
// runs on it.
struct RecordSettings {
  std::shared_ptr<const config::Config> cfg;  // the snapshot; never null
  pricing::PriceTable prices;                 // with the configuration's overrides
  std::string bodies;                         // the body policy in force (EffectiveBodies)

  // Whether the call's bodies go into its record at all.
  bool LogBodies() const { return cfg->log_bodies; }

  static RecordSettings Of(std::shared_ptr<const config::Config> cfg);
};

// Decodes each new configuration snapshot once, as T::Of(snapshot), which keeps the snapshot as
// its member `cfg`. Any thread.
template <class T>
class SnapshotCache {
 public:
  explicit SnapshotCache(config::Store& store) : store_(store) {}
  SnapshotCache(const SnapshotCache&) = delete;
  SnapshotCache& operator=(const SnapshotCache&) = delete;

  // The settings of the current snapshot.
  std::shared_ptr<const T> Current() const {
    std::shared_ptr<const config::Config> snap = store_.Snapshot();
    {
      std::lock_guard lock(mu_);
      if (cur_ && cur_->cfg == snap) return cur_;
    }
    auto next = std::make_shared<const T>(T::Of(std::move(snap)));
    std::lock_guard lock(mu_);
    // Another thread may have decoded a newer snapshot meanwhile; either is a whole snapshot.
    cur_ = next;
    return next;
  }

 private:
  config::Store& store_;
  mutable std::mutex mu_;
  mutable std::shared_ptr<const T> cur_;  // guarded by mu_
};

// What a front says of a call's new record beside the request.
struct RecordStart {
  std::string_view protocol;
  std::string auth_mode;     // the front's reading of the request's credentials
  std::optional<Time> time;  // when the call began; unset: now
};

// The record of a call before anything is sent: a new id, the time, `start`'s protocol and
// auth mode, the method and the path (RecordedPath), the redacted request headers, the detected
// client with the gateway key's name, and the key's id and name. The one place a record is made
// from a request.
store::Detail NewRecord(const Clock& clock, const http::Request& r, const keys::Identity* identity,
                        RecordStart start);

// The record's cost and the gateway key's books: with usage, est_cost_usd is its Cost for the
// record's model and protocol at `prices`; with an identity and a key store, the key's Record of
// the usage (or none), whether the call failed (status 400 or more, or an error) and the cost.
void ChargeRecord(store::Detail& d, const pricing::PriceTable& prices, keys::Store* keys,
                  const keys::Identity* identity);

// Applies the body policy `bodies` (ApplyBodies) and hands the record to `log`'s writer
// (Enqueue), taking its contents: `d` is left empty, and the disk work happens off the request's
// thread. The parse of a body the policy dropped does not go along. A save the log refuses is
// logged as "<log_prefix>store: <error>".
void SaveRecord(store::Store& log, store::Detail& d, std::string_view bodies,
                std::string_view log_prefix = {});

// ChargeRecord, then SaveRecord with the call's settings.
void FinishRecord(store::Store& log, store::Detail& d, const RecordSettings& settings,
                  keys::Store* keys, const keys::Identity* identity,
                  std::string_view log_prefix = {});

}  // namespace zuvo::relay
