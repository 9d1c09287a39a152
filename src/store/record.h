// The request records the request log keeps: the summary `Record` (also one index line, one
// element of the newest-records list and one live event), the whole logged request `Detail`,
// their sub-records and the retention records `Tombstone` and `PurgedError`.
//
// The records are plain data. Their JSON form is exact: members in field order, the "omitted when
// empty" members left out when empty, maps with sorted keys, times in RFC 3339 with up to nine
// fractional digits and the value's own offset, floats in Go's shortest form, raw members
// compact. Whether `<` `>` `&` are escaped is the writer's choice (index lines escape them,
// record files do not). Readers accept members in any order, match names case-insensitively
// (as Go's decoder does), let null leave a field as it was and ignore unknown members.
//
// Everything here is a value type or a pure function, safe on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/later.h"
#include "base/result.h"
#include "base/shared_text.h"
#include "base/time.h"
#include "ir/ir.h"

namespace zuvo::store {

// A map from a name to a raw JSON value (stage summaries and details), written compactly.
using RawMap = std::map<std::string, std::string>;

// Token usage of a response; every member is always written.
struct Usage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;

  bool operator==(const Usage&) const = default;
};

// The caller of a request. `kind` is one of "agent", "sdk", "cli", "browser", "unknown",
// "internal".
struct Client {
  std::string id;
  std::string name;
  std::string version;  // omitted when empty
  std::string kind;
  std::string key_name;  // omitted when empty

  bool operator==(const Client&) const = default;
};

// A change of the output-token limit.
struct MaxTokensChange {
  std::string field;
  std::optional<int64_t> from;  // always written; null when the body had no limit
  int64_t to = 0;
  std::string reason;
  std::string limit_source;  // the rest omitted when empty
  int64_t context_window = 0;
  int64_t max_output_tokens = 0;
  int64_t est_input_tokens = 0;
  int64_t thinking_budget_from = 0;
  int64_t thinking_budget_to = 0;

  bool operator==(const MaxTokensChange&) const = default;
};

// An emergency prune made for an attempt; every member is always written.
struct EmergencyPruneChange {
  int64_t dropped = 0;
  int64_t saved_tokens = 0;
  int64_t tokens_before = 0;
  int64_t tokens_after = 0;
  double keep_threshold = 0;

  bool operator==(const EmergencyPruneChange&) const = default;
};

// What recovery changed in the request for the next attempt; every member omitted when empty.
struct AttemptChanges {
  std::optional<MaxTokensChange> max_tokens;
  std::optional<EmergencyPruneChange> emergency_prune;
  std::vector<std::string> ignored_providers;
  bool cache_invalidated = false;

  bool operator==(const AttemptChanges&) const = default;
};

// One upstream attempt.
struct Attempt {
  int64_t n = 0;
  std::string route;
  std::string provider;           // omitted when empty
  std::string upstream_provider;  // omitted when empty
  std::string model;              // omitted when empty
  int64_t status = 0;             // 0 when there was no response
  std::string klass;              // JSON key "class"; omitted when empty
  std::string message;            // omitted when empty
  std::string action;             // omitted when empty
  std::string action_detail;      // omitted when empty
  int64_t duration_ms = 0;
  int64_t wait_ms = 0;                    // omitted when 0
  std::optional<AttemptChanges> changes;  // omitted when absent

  bool operator==(const Attempt&) const = default;
};

// One question of a decision call. The four numbers are omitted when absent (a present 0 is
// written).
struct DecisionQuestion {
  std::string id;
  std::string type;
  std::vector<std::string> labels;  // omitted when empty
  std::string answer;               // omitted when empty
  std::string choice;               // omitted when empty
  std::optional<double> score;
  std::optional<double> noul;
  std::optional<double> confidence;
  std::optional<double> top_prob;

  bool operator==(const DecisionQuestion&) const = default;
};

// Decision-model facts of a record.
struct Decisions {
  std::string backend;
  std::string source;     // "client", a component's source word, or "gateway"
  std::string parent_id;  // omitted when empty
  bool think = false;     // omitted when false
  int64_t state_bytes = 0;
  std::optional<double> forward_ms;         // omitted when absent
  std::optional<double> total_ms;           // omitted when absent
  std::vector<DecisionQuestion> questions;  // always written, [] when empty

  bool operator==(const Decisions&) const = default;
};

// The summary of one request. The always-written members are id, time, method, path, route,
// upstream, auth_mode, stream, status, ttfb_ms, duration_ms and est_tokens; the others are
// omitted when empty.
struct Record {
  std::string id;
  Time time;  // local clock, local offset
  std::string method;
  std::string path;
  std::string route;
  std::string upstream;
  std::string protocol;
  std::string alias;
  std::string key_id;
  std::string key_name;
  std::optional<Client> client;
  std::string provider;
  std::string model_vendor;
  std::string client_model;
  std::string model;
  std::string auth_mode;
  bool stream = false;
  int64_t status = 0;
  int64_t ttfb_ms = 0;
  int64_t duration_ms = 0;
  int64_t est_tokens = 0;
  std::map<std::string, int64_t> by_kind;
  std::optional<Usage> usage;
  double est_cost_usd = 0;
  int64_t stripped_thinking = 0;
  std::string error;
  std::string conversation_id;
  std::string route_reason;
  RawMap stages;
  std::map<std::string, std::string> stage_errors;
  std::optional<Decisions> decisions;
  std::vector<Attempt> attempts;
  bool retried = false;
  bool recovered = false;
  std::string fallback_route;
  std::string primary_route;
  std::string error_class;
  std::optional<MaxTokensChange> max_tokens_guard;

  bool operator==(const Record&) const = default;
};

// The whole logged request: the Record's members inline and first, then the rest.
struct Detail {
  Record record;
  // Written as null when absent (an empty present map is written as {}).
  std::optional<std::map<std::string, std::string>> request_headers;
  std::optional<ir::Request> xray;  // omitted when absent
  RawMap stage_details;             // omitted when empty
  // Stage details yet to be made; sealing the record (the relay's finisher) makes each into
  // stage_details. Never written.
  std::map<std::string, std::shared_ptr<LaterText>> later_stage_details;
  // The body a try sent (bodies omitted when empty), shared with the try that sent it: logging
  // it copies nothing.
  SharedText sent_body;
  // The client's body, shared with the call that read it and with its parse: logging it copies
  // nothing.
  SharedText request_body;
  std::string response_body;
  // The caller's parse of request_body (json::Parse), shared so that the writer splits the body
  // without parsing it again. Never written; ignored unless its text is request_body.
  std::shared_ptr<const json::Document> request_doc;
  std::shared_ptr<const json::Document> sent_doc;  // the same for sent_body

  bool operator==(const Detail&) const = default;
};

// The memory a record holds while it waits to be written (the writer's bounds count it): its
// bodies, the parses handed over with them (their values, and their text unless it is one of the
// bodies), its x-ray, stage details and headers.
size_t HeldBytes(const Detail& d);

// What remains of a request whose detail retention removed; one line of purged.jsonl.
struct Tombstone {
  std::string id;
  Time time;  // the request's time
  Time at;    // when it was purged, UTC
  std::string reason;

  bool operator==(const Tombstone&) const = default;
};

// The error that reading a purged request gives. As an Error it carries Code::kNotFound, so a
// caller that only asks whether the record exists sees "not found"; one that wants the
// tombstone gets this struct from Store::Get.
struct PurgedError {
  Tombstone tombstone;

  // "expired: the original was purged by retention after <reason>, on 2026-01-05 09:30 UTC".
  std::string Message() const;
  zuvo::Error ToError() const;
  // True for the "does not exist" error.
  static bool Is(const zuvo::Error& err) { return err.Is(Code::kNotFound); }
};

// JSON forms. The Write functions emit one object with the writer's escaping; they never fail
// themselves, but a non-finite float or invalid raw JSON makes the writer fail (see
// json::Writer::status).
void Write(json::Writer& w, const Usage& v);
void Write(json::Writer& w, const Client& v);
void Write(json::Writer& w, const MaxTokensChange& v);
void Write(json::Writer& w, const EmergencyPruneChange& v);
void Write(json::Writer& w, const AttemptChanges& v);
void Write(json::Writer& w, const Attempt& v);
void Write(json::Writer& w, const DecisionQuestion& v);
void Write(json::Writer& w, const Decisions& v);
void Write(json::Writer& w, const Record& v);
void Write(json::Writer& w, const Detail& v);
void Write(json::Writer& w, const Tombstone& v);
// The Record's members without the surrounding braces (for objects that embed it).
void WriteMembers(json::Writer& w, const Record& v);

// The compact JSON text of a record; escape_html as the writer's option. Fails only on what
// makes the writer fail.
Result<std::string> Marshal(const Record& v, bool escape_html = true);
Result<std::string> Marshal(const Detail& v, bool escape_html = true);
Result<std::string> Marshal(const Tombstone& v, bool escape_html = true);

// Reading, as Go's decoder fills the structs. A null value gives the empty record; a member of
// the wrong type fails ("json: cannot unmarshal ...").
Result<Record> RecordFromJSON(json::Value v);
Result<Detail> DetailFromJSON(json::Value v);
Result<Tombstone> TombstoneFromJSON(json::Value v);
// Parse the text, then the above.
Result<Record> ParseRecord(std::string_view text);
Result<Detail> ParseDetail(std::string_view text);
Result<Tombstone> ParseTombstone(std::string_view text);

}  // namespace zuvo::store
