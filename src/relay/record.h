// A call's record from the request to the request log, the same for every front (the proxy's
// model calls and passthroughs, the OpenAI fronts, the decision proxy, the gateway's own selector
// calls): the settings of the one configuration snapshot a call runs on, the record made from the
// request, and its finish: the cost, the gateway key's books, the rules every saved record keeps
// (the model's vendor, bounded upstream texts, the body policy) and the hand-off to the log's
// writer.
//
// A call takes its settings once, when it is taken in, and reads every policy of its record from
// them, so a configuration change while it runs cannot split one call's policy. The one
// exception is the body policy, which is the one in force when the record is saved: whoever
// turns body logging off while a call runs expects nothing more to be kept. A body the call's
// own settings did not log stays unlogged.
//
// Plain functions of their arguments, called on the request's thread; a SnapshotCache may be
// used from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/http/http_server.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "config/config.h"
#include "config/decode.h"
#include "keys/keys.h"
#include "pricing/pricing.h"
#include "relay/relay.h"
#include "store/record.h"
#include "store/settings.h"
#include "store/store.h"

namespace zuvo::relay {

// What a record reads of one configuration snapshot, decoded once and shared by every call that
// runs on it.
struct RecordSettings {
  std::shared_ptr<const config::Config> cfg;  // the snapshot; never null
  pricing::PriceTable prices;                 // with the configuration's overrides
  // The body policy in force (EffectiveBodies); a record is saved under the current snapshot's.
  std::string bodies;

  // Whether the call's bodies go into its record at all.
  bool LogBodies() const { return cfg->log_bodies; }

  static RecordSettings Of(std::shared_ptr<const config::Config> cfg);
};

// Decodes each new configuration snapshot once, as T::Of(snapshot), which keeps the snapshot as
// its member `cfg` (config::DecodeCache, keyed by the snapshot). Any thread.
template <class T>
class SnapshotCache {
 public:
  explicit SnapshotCache(config::Store& store) : store_(store) {}
  SnapshotCache(const SnapshotCache&) = delete;
  SnapshotCache& operator=(const SnapshotCache&) = delete;

  // The settings of the current snapshot.
  std::shared_ptr<const T> Current() const {
    std::shared_ptr<const config::Config> snap = store_.Snapshot();
    return decoded_.Get(snap, [&] { return T::Of(snap); });
  }

 private:
  config::Store& store_;
  config::DecodeCache<T> decoded_;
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
// The record of a call no request came in for (the gateway's own): a new id, the time, `start`'s
// protocol and auth mode, `method` and `path`; the caller gives the rest.
store::Detail NewRecord(const Clock& clock, std::string_view method, std::string_view path,
                        RecordStart start);

// The record's cost and the gateway key's books: with usage, est_cost_usd is its Cost for the
// record's model and protocol at `prices`; with an identity and a key store, the key's Record of
// the usage (or none), whether the call failed (status 400 or more, or an error) and the cost.
void ChargeRecord(store::Detail& d, const pricing::PriceTable& prices, keys::Store* keys,
                  const keys::Identity* identity);

// The longest text from an upstream that a record keeps: its error, an attempt's message or the
// recovery's account of it. Real ones run to a few hundred bytes; a longer one would only swell
// the record's index line, the newest records in memory and the live events.
inline constexpr size_t kMaxRecordedTextBytes = 4 << 10;
// The longest name from an upstream that a record keeps: a model, a provider. As long as the
// longest model name a client may give.
inline constexpr size_t kMaxRecordedNameBytes = kMaxModelBytes;

// Cuts the texts of `rec` that an upstream gave to their bounds, each to its longest prefix that
// ends at a UTF-8 boundary, unmarked: the error (kMaxRecordedTextBytes) and the model
// (kMaxRecordedNameBytes); of each attempt the message and the action's detail, the upstream
// provider and the providers the retry left out.
void BoundRecordTexts(store::Record& rec);

// The rules every record is saved under, whichever front or component made it: the stage
// reports left for the end of the call made (Detail::later_stage_details), the vendor of its model
// (config::ModelVendor), its upstream texts bounded (BoundRecordTexts), the body policy `bodies`
// applied (ApplyBodies), and the parse of a body the policy dropped let go. Under a policy that
// keeps no prompt text (store::KeepsPromptText) the record keeps none beside the bodies either: the
// x-ray's previews are emptied (its keys, kinds, names and sizes stay), and the stages' detailed
// reports go when `reported_under`, the policy the call's stages wrote them under
// (pipeline::Request::bodies), let them show the prompt: the body logging was turned off while the
// call ran. `keep_body` is the save's (store::SaveOptions::keep_body).
void SealRecord(store::Detail& d, std::string_view bodies,
                std::string_view reported_under = store::kBodiesNone, bool keep_body = false);

namespace internal {
void SaveRecord(store::Store& log, store::Detail&& d, std::string_view bodies,
                std::string_view reported_under, store::SaveOptions&& save);
Result<bool> TrySaveRecord(store::Store& log, store::Detail&& d, std::string_view bodies,
                           store::SaveOptions&& save);
}  // namespace internal

// Seals the record (SealRecord) under the body policy in force now, that of `now`'s current
// snapshot, and hands it to `log`'s writer (Enqueue), taking its contents: the disk work happens
// off the request's thread. A save the log refuses, or that its writer then fails, is logged as
// "<log_prefix>store: <error>". For a record no stage reported on.
template <class T>
void SaveRecord(store::Store& log, store::Detail&& d, const SnapshotCache<T>& now,
                std::string_view log_prefix = {}) {
  store::SaveOptions save;
  save.log_prefix = log_prefix;
  internal::SaveRecord(log, std::move(d), now.Current()->bodies, store::kBodiesNone,
                       std::move(save));
}

// ChargeRecord at the call's `settings`, then SaveRecord under the body policy in force now, the
// call's stages having reported under its `settings`, with `save` (its keep_body kept in
// sealing, its log_prefix and on_saved handed to the log).
template <class T>
void FinishRecord(store::Store& log, store::Detail&& d, const RecordSettings& settings,
                  const SnapshotCache<T>& now, keys::Store* keys, const keys::Identity* identity,
                  store::SaveOptions save = {}) {
  ChargeRecord(d, settings.prices, keys, identity);
  internal::SaveRecord(log, std::move(d), now.Current()->bodies, settings.bodies, std::move(save));
}

// SaveRecord for a record of the gateway's own making, which no caller waits on: sealed under
// the body policy in force now and offered to the log's writer without waiting for room
// (Store::TryEnqueue), taking its contents. False when the writer is behind and the record was
// dropped, the log's error when it refused the record; nothing is logged. How a queued record's
// write ends, `save`'s on_saved hears.
template <class T>
Result<bool> TrySaveRecord(store::Store& log, store::Detail&& d, const SnapshotCache<T>& now,
                           store::SaveOptions save = {}) {
  return internal::TrySaveRecord(log, std::move(d), now.Current()->bodies, std::move(save));
}

}  // namespace zuvo::relay
