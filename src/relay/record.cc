#include "relay/record.h"

#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "clients/clients.h"
#include "relay/relay.h"
#include "store/settings.h"

namespace zuvo::relay {

RecordSettings RecordSettings::Of(std::shared_ptr<const config::Config> cfg) {
  RecordSettings s;
  s.prices = pricing::Table(*cfg);
  s.bodies = store::EffectiveBodies(*cfg);
  s.cfg = std::move(cfg);
  return s;
}

store::Detail NewRecord(const Clock& clock, std::string_view method, std::string_view path,
                        RecordStart start) {
  store::Detail d;
  store::Record& rec = d.record;
  rec.id = NewID(clock);
  rec.time = start.time ? *start.time : clock.Now();
  rec.method = std::string(method);
  rec.path = std::string(path);
  rec.protocol = std::string(start.protocol);
  rec.auth_mode = std::move(start.auth_mode);
  return d;
}

store::Detail NewRecord(const Clock& clock, const http::Request& r, const keys::Identity* identity,
                        RecordStart start) {
  store::Detail d = NewRecord(clock, r.method, RecordedPath(r.path), std::move(start));
  store::Record& rec = d.record;
  d.request_headers = RedactHeaders(r.header);
  store::Client client = clients::Detect(r.header);
  if (identity) {
    client.key_name = identity->name;
    rec.key_id = identity->id;
    rec.key_name = identity->name;
  }
  rec.client = std::move(client);
  return d;
}

void ChargeRecord(store::Detail& d, const pricing::PriceTable& prices, keys::Store* keys,
                  const keys::Identity* identity) {
  store::Record& rec = d.record;
  if (rec.usage) rec.est_cost_usd = pricing::Cost(prices, rec.model, rec.protocol, &*rec.usage);
  if (identity && keys) {
    const bool failed = rec.status >= 400 || !rec.error.empty();
    keys->Record(identity->id, rec.usage ? &*rec.usage : nullptr, failed, rec.est_cost_usd);
  }
}

void BoundRecordTexts(store::Record& rec) {
  auto bound = [](std::string& s, size_t max) { s.resize(text::PrefixBytes(s, max).size()); };
  bound(rec.error, kMaxRecordedTextBytes);
  bound(rec.model, kMaxRecordedNameBytes);
  for (store::Attempt& a : rec.attempts) {
    bound(a.message, kMaxRecordedTextBytes);
    bound(a.action_detail, kMaxRecordedTextBytes);
    bound(a.upstream_provider, kMaxRecordedNameBytes);
    if (a.changes) {
      for (std::string& p : a.changes->ignored_providers) bound(p, kMaxRecordedNameBytes);
    }
  }
}

namespace {

// What a record keeps beside its bodies that was taken from the prompt, let go.
void forgetPromptText(store::Detail& d, std::string_view reported_under) {
  if (d.xray) {
    for (ir::Block& b : d.xray->blocks) b.preview.clear();
  }
  // A stage's report says what it saw of the prompt unless the call's policy kept no prompt
  // text; written under one that did, it cannot be kept now.
  if (store::KeepsPromptText(reported_under)) d.stage_details.clear();
}

}  // namespace

void SealRecord(store::Detail& d, std::string_view bodies, std::string_view reported_under,
                bool keep_body) {
  // A stage's report left for the end of the call is made now that the answer has gone.
  for (auto& [stage, later] : d.later_stage_details) {
    if (!later) continue;
    std::string detail = later->Take();
    if (!detail.empty()) d.stage_details[stage] = std::move(detail);
  }
  d.later_stage_details.clear();
  // Of the model as the upstream named it, before its bound.
  d.record.model_vendor = config::ModelVendor(d.record.model);
  BoundRecordTexts(d.record);
  store::ApplyBodies(&d, bodies, keep_body);
  if (!store::KeepsPromptText(bodies)) forgetPromptText(d, reported_under);
  // The parse of a body the policy dropped need not wait in the writer's queue.
  if (d.request_body.empty()) d.request_doc.reset();
  if (d.sent_body.empty()) d.sent_doc.reset();
}

namespace internal {

void SaveRecord(store::Store& log, store::Detail&& d, std::string_view bodies,
                std::string_view reported_under, store::SaveOptions&& save) {
  SealRecord(d, bodies, reported_under, save.keep_body);
  // Enqueue takes `save`; its prefix stays here for a refusal.
  const std::string log_prefix = save.log_prefix;
  if (auto saved = log.Enqueue(std::move(d), std::move(save)); !saved) {
    log::Printf("{}store: {}", log_prefix, saved.error().message);
  }
}

Result<bool> TrySaveRecord(store::Store& log, store::Detail&& d, std::string_view bodies,
                           store::SaveOptions&& save) {
  SealRecord(d, bodies, store::kBodiesNone, save.keep_body);
  return log.TryEnqueue(std::move(d), std::move(save));
}

}  // namespace internal

}  // namespace zuvo::relay
