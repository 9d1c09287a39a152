/*
 * Turns request-log records, their details and tombstones into JSON and back, and estimates how
 * much memory a detail holds. On the way out, Marshal runs the Write overloads, which nest into
 * one another and leave out many empty members. On the way in, the Parse functions build a
 * document and hand its root to a FromJSON function, which binds member names to the fields of a
 * fresh struct and returns it once the decoder's Finish succeeds. The two directions are separate
 * lists of member names, so a member added, renamed or dropped in one must be changed in the
 * other. HeldBytes stands apart from both and reads a Detail as it sits in memory.
 */
#include "store/record.h"

#include <fmt/format.h>

#include <utility>

#include "base/memory.h"

namespace zuvo::store {
namespace {

using json::ObjectDecoder;
using json::Value;
using json::Writer;

// ---- writing ----

void str(Writer& w, std::string_view key, std::string_view s) {
  w.Key(key);
  w.String(s);
}
// After this the JSON no longer tells an empty text from one that was not set. Members that must
// be present even when empty go through str instead.
void strOmit(Writer& w, std::string_view key, std::string_view s) {
  if (!s.empty()) str(w, key, s);
}
void integer(Writer& w, std::string_view key, int64_t n) {
  w.Key(key);
  w.Int(n);
}
// Zero counts as not set here. Use integer where a zero carries meaning, as with a status or a
// duration.
void intOmit(Writer& w, std::string_view key, int64_t n) {
  if (n != 0) integer(w, key, n);
}
void boolean(Writer& w, std::string_view key, bool b) {
  w.Key(key);
  w.Bool(b);
}
void boolOmit(Writer& w, std::string_view key, bool b) {
  if (b) boolean(w, key, b);
}
// Tests for presence, not for zero: a score of 0.0 is written, and an unset one leaves no member.
// This differs from intOmit, which drops zeros.
void floatOpt(Writer& w, std::string_view key, const std::optional<double>& d) {
  if (!d) return;
  w.Key(key);
  w.Double(*d);
}
void timeMember(Writer& w, std::string_view key, const Time& t) {
  w.Key(key);
  w.String(FormatRFC3339Nano(t));
}
// Writes the array alone, so the caller must have written the key first. The same holds for
// stringMap and rawMap below.
void strings(Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}
// A std::map iterates in key order, so the same contents give the same text whatever the order of
// insertion.
void stringMap(Writer& w, const std::map<std::string, std::string>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) str(w, k, v);
  w.EndObject();
}
// The values are already JSON text and go in through Raw. Passing them to String would quote them
// a second time, and an object would come back as a string.
void rawMap(Writer& w, const RawMap& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) {
    w.Key(k);
    w.Raw(v);
  }
  w.EndObject();
}

// ---- reading ----

tl::unexpected<Error> mismatch(Value v, std::string_view type) {
  // The wording and the type names passed in follow Go's encoding/json, so callers supply names
  // such as "map[string]int" and not C++ types.
  return Failf(Code::kInvalid, "json: cannot unmarshal {} into Go value of type {}",
               json::KindName(v.kind()), type);
}

// A string is the one kind accepted; a number, or a null that gets this far, is an error and not a
// zero time.
Result<void> decodeTime(Value v, Time* out) {
  if (!v.IsString()) return Fail(Code::kInvalid, "Time.UnmarshalJSON: input is not a JSON string");
  ZUVO_ASSIGN_OR_RETURN(*out, ParseRFC3339(v.Str()));
  return {};
}

// Keeps the value of each member as JSON text without looking into it, so stages of differing
// shape can share one map. Each text is copied into its own std::string, because the view from Raw
// does not own its bytes. Entries are added to what the map already holds, and a repeated key
// overwrites the earlier one.
Result<void> decodeRawMap(Value v, RawMap* out) {
  if (!v.IsObject()) return mismatch(v, "map[string]json.RawMessage");
  for (auto [k, item] : v.Members()) {
    std::string_view raw = item.Raw();
    // No JSON value has an empty text, so an empty view can only mean that the item has no source
    // text to copy. It is then serialized afresh, and a failure there ends the decoding.
    if (raw.empty()) {
      ZUVO_ASSIGN_OR_RETURN((*out)[std::string(k)], json::Write(item));
    } else {
      (*out)[std::string(k)] = std::string(raw);
    }
  }
  return {};
}

// Decodes an object whose values share one type. Like decodeRawMap it adds to the map without
// clearing it, and the last of several equal keys wins. An error stops at the bad item, with the
// entries before it already in the map.
template <typename T>
Result<void> decodeMap(Value v, std::map<std::string, T>* out, std::string_view type) {
  if (!v.IsObject()) return mismatch(v, type);
  for (auto [k, item] : v.Members()) {
    T x{};
    // A null item keeps its key with the value-initialized T: {"a":null,"b":3} read as a map of
    // int gives a = 0 and b = 3.
    if (!item.IsNull()) ZUVO_TRY(ObjectDecoder::DecodeInto(item, &x));
    (*out)[std::string(k)] = std::move(x);
  }
  return {};
}

// A struct member held in an optional, decoded by `from` (null leaves it absent).
template <typename T, typename F>
ObjectDecoder::DecodeFunc optionalStruct(std::optional<T>* out, F from) {
  // The lambda holds a bare pointer to the target, so the struct must outlive the decoder. The
  // callers ensure this by declaring the struct before the decoder and returning it after Finish.
  return [out, from](Value v) -> Result<void> {
    ZUVO_ASSIGN_OR_RETURN(*out, from(v));
    return {};
  };
}

// Builds a decoder for an array of structs. The vector is cleared first, so a second run replaces
// the list and does not append to it. One bad item fails the whole member.
template <typename T, typename F>
ObjectDecoder::DecodeFunc structList(std::vector<T>* out, F from, std::string_view type) {
  return [out, from, type](Value v) -> Result<void> {
    if (!v.IsArray()) return mismatch(v, type);
    out->clear();
    for (Value item : v.Items()) {
      // A null item becomes a default element so that the later ones keep their positions: [null,
      // x] gives two elements, with x at index 1.
      if (item.IsNull()) {
        out->emplace_back();
        continue;
      }
      ZUVO_ASSIGN_OR_RETURN(auto x, from(item));
      out->push_back(std::move(x));
    }
    return {};
  };
}

// Checks the kind up front, so that an array or a number is reported under the struct's own type
// name. Null passes, which means a caller can't take success as proof that it has an object.
Result<void> needObject(Value v, std::string_view type) {
  if (v.IsNull() || v.IsObject()) return {};
  return mismatch(v, type);
}

// The pattern that the other FromJSON functions follow: check the kind, bind the names to a
// default-constructed struct, then let Finish decide. The struct is returned on success alone, so
// a caller does not see a half-filled one.
Result<Usage> usageFromJSON(Value v) {
  ZUVO_TRY(needObject(v, "store.Usage"));
  Usage u;
  ObjectDecoder d(v);
  d.Field("input_tokens", &u.input_tokens)
      .Field("output_tokens", &u.output_tokens)
      .Field("cache_read_input_tokens", &u.cache_read_input_tokens)
      .Field("cache_creation_input_tokens", &u.cache_creation_input_tokens);
  ZUVO_TRY(d.Finish());
  return u;
}

Result<Client> clientFromJSON(Value v) {
  ZUVO_TRY(needObject(v, "store.Client"));
  Client c;
  ObjectDecoder d(v);
  d.Field("id", &c.id)
      .Field("name", &c.name)
      .Field("version", &c.version)
      .Field("kind", &c.kind)
      .Field("key_name", &c.key_name);
  ZUVO_TRY(d.Finish());
  return c;
}

Result<MaxTokensChange> maxTokensFromJSON(Value v) {
  ZUVO_TRY(needObject(v, "store.MaxTokensChange"));
  MaxTokensChange m;
  ObjectDecoder d(v);
  d.Field("field", &m.field)
      .Field("from", &m.from)
      .Field("to", &m.to)
      .Field("reason", &m.reason)
      .Field("limit_source", &m.limit_source)
      .Field("context_window", &m.context_window)
      .Field("max_output_tokens", &m.max_output_tokens)
      .Field("est_input_tokens", &m.est_input_tokens)
      .Field("thinking_budget_from", &m.thinking_budget_from)
      .Field("thinking_budget_to", &m.thinking_budget_to);
  ZUVO_TRY(d.Finish());
  return m;
}

Result<EmergencyPruneChange> emergencyFromJSON(Value v) {
  ZUVO_TRY(needObject(v, "store.EmergencyPruneChange"));
  EmergencyPruneChange e;
  ObjectDecoder d(v);
  d.Field("dropped", &e.dropped)
      .Field("saved_tokens", &e.saved_tokens)
      .Field("tokens_before", &e.tokens_before)
      .Field("tokens_after", &e.tokens_after)
      .Field("keep_threshold", &e.keep_threshold);
  ZUVO_TRY(d.Finish());
  return e;
}

// Both nested structs are optional, so a decoded change of either sort can be told from one that
// did not take place, even if its numbers are all zero.
Result<AttemptChanges> changesFromJSON(Value v) {
  ZUVO_TRY(needObject(v, "store.AttemptChanges"));
  AttemptChanges c;
  ObjectDecoder d(v);
  d.Field("max_tokens", optionalStruct(&c.max_tokens, maxTokensFromJSON))
      .Field("emergency_prune", optionalStruct(&c.emergency_prune, emergencyFromJSON))
      .Field("ignored_providers", &c.ignored_providers)
      .Field("cache_invalidated", &c.cache_invalidated);
  ZUVO_TRY(d.Finish());
  return c;
}

// The JSON name "class" is a C++ keyword, so it maps to the field klass here and in Write.
Result<Attempt> attemptFromJSON(Value v) {
  ZUVO_TRY(needObject(v, "store.Attempt"));
  Attempt a;
  ObjectDecoder d(v);
  d.Field("n", &a.n)
      .Field("route", &a.route)
      .Field("provider", &a.provider)
      .Field("upstream_provider", &a.upstream_provider)
      .Field("model", &a.model)
      .Field("status", &a.status)
      .Field("class", &a.klass)
      .Field("message", &a.message)
      .Field("action", &a.action)
      .Field("action_detail", &a.action_detail)
      .Field("duration_ms", &a.duration_ms)
      .Field("wait_ms", &a.wait_ms)
      .Field("changes", optionalStruct(&a.changes, changesFromJSON));
  ZUVO_TRY(d.Finish());
  return a;
}

Result<DecisionQuestion> questionFromJSON(Value v) {
  ZUVO_TRY(needObject(v, "store.DecisionQuestion"));
  DecisionQuestion q;
  ObjectDecoder d(v);
  d.Field("id", &q.id)
      .Field("type", &q.type)
      .Field("labels", &q.labels)
      .Field("answer", &q.answer)
      .Field("choice", &q.choice)
      .Field("score", &q.score)
      .Field("noul", &q.noul)
      .Field("confidence", &q.confidence)
      .Field("top_prob", &q.top_prob);
  ZUVO_TRY(d.Finish());
  return q;
}

Result<Decisions> decisionsFromJSON(Value v) {
  ZUVO_TRY(needObject(v, "store.Decisions"));
  Decisions x;
  ObjectDecoder d(v);
  d.Field("backend", &x.backend)
      .Field("source", &x.source)
      .Field("parent_id", &x.parent_id)
      .Field("think", &x.think)
      .Field("state_bytes", &x.state_bytes)
      .Field("forward_ms", &x.forward_ms)
      .Field("total_ms", &x.total_ms)
      .Field("questions", structList(&x.questions, questionFromJSON, "[]store.DecisionQuestion"));
  ZUVO_TRY(d.Finish());
  return x;
}

// Binds the members of a record for both RecordFromJSON and DetailFromJSON, since a detail carries
// them at its own top level. The names must match those in WriteMembers. The lambdas and field
// pointers refer into r, so r must outlive d.
void bindRecord(ObjectDecoder& d, Record* r) {
  d.Field("id", &r->id)
      .Field("time", [r](Value v) { return decodeTime(v, &r->time); })
      .Field("method", &r->method)
      .Field("path", &r->path)
      .Field("route", &r->route)
      .Field("upstream", &r->upstream)
      .Field("protocol", &r->protocol)
      .Field("alias", &r->alias)
      .Field("key_id", &r->key_id)
      .Field("key_name", &r->key_name)
      .Field("client", optionalStruct(&r->client, clientFromJSON))
      .Field("provider", &r->provider)
      .Field("model_vendor", &r->model_vendor)
      .Field("client_model", &r->client_model)
      .Field("model", &r->model)
      .Field("auth_mode", &r->auth_mode)
      .Field("stream", &r->stream)
      .Field("status", &r->status)
      .Field("ttfb_ms", &r->ttfb_ms)
      .Field("duration_ms", &r->duration_ms)
      .Field("est_tokens", &r->est_tokens)
      .Field("by_kind", [r](Value v) { return decodeMap(v, &r->by_kind, "map[string]int"); })
      .Field("usage", optionalStruct(&r->usage, usageFromJSON))
      .Field("est_cost_usd", &r->est_cost_usd)
      .Field("stripped_thinking", &r->stripped_thinking)
      .Field("error", &r->error)
      .Field("conversation_id", &r->conversation_id)
      .Field("route_reason", &r->route_reason)
      .Field("stages", [r](Value v) { return decodeRawMap(v, &r->stages); })
      .Field("stage_errors",
             [r](Value v) { return decodeMap(v, &r->stage_errors, "map[string]string"); })
      .Field("decisions", optionalStruct(&r->decisions, decisionsFromJSON))
      .Field("attempts", structList(&r->attempts, attemptFromJSON, "[]store.Attempt"))
      .Field("retried", &r->retried)
      .Field("recovered", &r->recovered)
      .Field("fallback_route", &r->fallback_route)
      .Field("primary_route", &r->primary_route)
      .Field("error_class", &r->error_class)
      .Field("max_tokens_guard", optionalStruct(&r->max_tokens_guard, maxTokensFromJSON));
}

// The Write overloads return nothing, so errors show up in the writer's status, which is checked
// once at the end. On failure the partial text is dropped and the error returned.
template <typename T>
Result<std::string> marshal(const T& v, bool escape_html) {
  std::string out;
  Writer w(&out, json::WriteOptions{.escape_html = escape_html});
  Write(w, v);
  ZUVO_TRY(w.status());
  return out;
}

}  // namespace

// The reason has to read on from the word "after". The purge supplies phrases that do, for example
// "the log reached max_total_bytes (1.5 GB)" for a limit of 1610612736 bytes. The layout is in
// Go's reference-time style and prints "UTC" as plain text, which is why the time is converted to
// UTC first.
std::string PurgedError::Message() const {
  return fmt::format("expired: the original was purged by retention after {}, on {}",
                     tombstone.reason, FormatTime(tombstone.at.UTC(), "2006-01-02 15:04 UTC"));
}

// Carries the same code as any other not-found error, so a caller that tests the code alone can't
// tell a purged record from an unknown one; the message makes the difference.
zuvo::Error PurgedError::ToError() const { return zuvo::Error(Code::kNotFound, Message()); }

// Zero counters are written too. That no usage is known is expressed one level up, where the
// record leaves out the whole member.
void Write(Writer& w, const Usage& v) {
  w.BeginObject();
  integer(w, "input_tokens", v.input_tokens);
  integer(w, "output_tokens", v.output_tokens);
  integer(w, "cache_read_input_tokens", v.cache_read_input_tokens);
  integer(w, "cache_creation_input_tokens", v.cache_creation_input_tokens);
  w.EndObject();
}

void Write(Writer& w, const Client& v) {
  w.BeginObject();
  str(w, "id", v.id);
  str(w, "name", v.name);
  strOmit(w, "version", v.version);
  str(w, "kind", v.kind);
  strOmit(w, "key_name", v.key_name);
  w.EndObject();
}

void Write(Writer& w, const MaxTokensChange& v) {
  w.BeginObject();
  str(w, "field", v.field);
  // An unset "from" is written as an explicit null, so this key is present either way, unlike the
  // optional members further down.
  w.Key("from");
  if (v.from) {
    w.Int(*v.from);
  } else {
    w.Null();
  }
  integer(w, "to", v.to);
  str(w, "reason", v.reason);
  strOmit(w, "limit_source", v.limit_source);
  intOmit(w, "context_window", v.context_window);
  intOmit(w, "max_output_tokens", v.max_output_tokens);
  intOmit(w, "est_input_tokens", v.est_input_tokens);
  intOmit(w, "thinking_budget_from", v.thinking_budget_from);
  intOmit(w, "thinking_budget_to", v.thinking_budget_to);
  w.EndObject();
}

void Write(Writer& w, const EmergencyPruneChange& v) {
  w.BeginObject();
  integer(w, "dropped", v.dropped);
  integer(w, "saved_tokens", v.saved_tokens);
  integer(w, "tokens_before", v.tokens_before);
  integer(w, "tokens_after", v.tokens_after);
  w.Key("keep_threshold");
  w.Double(v.keep_threshold);
  w.EndObject();
}

// Every member can be left out, so a present but empty struct comes out as {}. The attempt still
// writes its "changes" key then, which keeps it apart from an attempt without changes.
void Write(Writer& w, const AttemptChanges& v) {
  w.BeginObject();
  if (v.max_tokens) {
    w.Key("max_tokens");
    Write(w, *v.max_tokens);
  }
  if (v.emergency_prune) {
    w.Key("emergency_prune");
    Write(w, *v.emergency_prune);
  }
  if (!v.ignored_providers.empty()) {
    w.Key("ignored_providers");
    strings(w, v.ignored_providers);
  }
  boolOmit(w, "cache_invalidated", v.cache_invalidated);
  w.EndObject();
}

// A status or duration of 0 is written, while a wait of 0 is dropped: a missing wait_ms means that
// there was no wait to report.
void Write(Writer& w, const Attempt& v) {
  w.BeginObject();
  integer(w, "n", v.n);
  str(w, "route", v.route);
  strOmit(w, "provider", v.provider);
  strOmit(w, "upstream_provider", v.upstream_provider);
  strOmit(w, "model", v.model);
  integer(w, "status", v.status);
  strOmit(w, "class", v.klass);
  strOmit(w, "message", v.message);
  strOmit(w, "action", v.action);
  strOmit(w, "action_detail", v.action_detail);
  integer(w, "duration_ms", v.duration_ms);
  intOmit(w, "wait_ms", v.wait_ms);
  if (v.changes) {
    w.Key("changes");
    Write(w, *v.changes);
  }
  w.EndObject();
}

void Write(Writer& w, const DecisionQuestion& v) {
  w.BeginObject();
  str(w, "id", v.id);
  str(w, "type", v.type);
  if (!v.labels.empty()) {
    w.Key("labels");
    strings(w, v.labels);
  }
  strOmit(w, "answer", v.answer);
  strOmit(w, "choice", v.choice);
  floatOpt(w, "score", v.score);
  floatOpt(w, "noul", v.noul);
  floatOpt(w, "confidence", v.confidence);
  floatOpt(w, "top_prob", v.top_prob);
  w.EndObject();
}

void Write(Writer& w, const Decisions& v) {
  w.BeginObject();
  str(w, "backend", v.backend);
  str(w, "source", v.source);
  strOmit(w, "parent_id", v.parent_id);
  boolOmit(w, "think", v.think);
  integer(w, "state_bytes", v.state_bytes);
  floatOpt(w, "forward_ms", v.forward_ms);
  floatOpt(w, "total_ms", v.total_ms);
  // Written even with no questions, as an empty array, so a reader can rely on the key.
  w.Key("questions");
  w.BeginArray();
  for (const auto& q : v.questions) Write(w, q);
  w.EndArray();
  w.EndObject();
}

// Writes the members without the enclosing braces; the caller must have opened an object. This
// lets a Detail put its own members after those of its record in one flat object. The members come
// out in the order of the calls below.
void WriteMembers(Writer& w, const Record& v) {
  str(w, "id", v.id);
  timeMember(w, "time", v.time);
  str(w, "method", v.method);
  str(w, "path", v.path);
  str(w, "route", v.route);
  str(w, "upstream", v.upstream);
  strOmit(w, "protocol", v.protocol);
  strOmit(w, "alias", v.alias);
  strOmit(w, "key_id", v.key_id);
  strOmit(w, "key_name", v.key_name);
  if (v.client) {
    w.Key("client");
    Write(w, *v.client);
  }
  strOmit(w, "provider", v.provider);
  strOmit(w, "model_vendor", v.model_vendor);
  strOmit(w, "client_model", v.client_model);
  strOmit(w, "model", v.model);
  str(w, "auth_mode", v.auth_mode);
  boolean(w, "stream", v.stream);
  integer(w, "status", v.status);
  integer(w, "ttfb_ms", v.ttfb_ms);
  integer(w, "duration_ms", v.duration_ms);
  integer(w, "est_tokens", v.est_tokens);
  if (!v.by_kind.empty()) {
    w.Key("by_kind");
    w.BeginObject();
    for (const auto& [k, n] : v.by_kind) integer(w, k, n);
    w.EndObject();
  }
  if (v.usage) {
    w.Key("usage");
    Write(w, *v.usage);
  }
  // A cost of exactly 0 is left out, so the JSON does not separate a request that cost nothing
  // from one without an estimate.
  if (v.est_cost_usd != 0) {
    w.Key("est_cost_usd");
    w.Double(v.est_cost_usd);
  }
  intOmit(w, "stripped_thinking", v.stripped_thinking);
  strOmit(w, "error", v.error);
  strOmit(w, "conversation_id", v.conversation_id);
  strOmit(w, "route_reason", v.route_reason);
  if (!v.stages.empty()) {
    w.Key("stages");
    rawMap(w, v.stages);
  }
  if (!v.stage_errors.empty()) {
    w.Key("stage_errors");
    stringMap(w, v.stage_errors);
  }
  if (v.decisions) {
    w.Key("decisions");
    Write(w, *v.decisions);
  }
  if (!v.attempts.empty()) {
    w.Key("attempts");
    w.BeginArray();
    for (const auto& a : v.attempts) Write(w, a);
    w.EndArray();
  }
  boolOmit(w, "retried", v.retried);
  boolOmit(w, "recovered", v.recovered);
  strOmit(w, "fallback_route", v.fallback_route);
  strOmit(w, "primary_route", v.primary_route);
  strOmit(w, "error_class", v.error_class);
  if (v.max_tokens_guard) {
    w.Key("max_tokens_guard");
    Write(w, *v.max_tokens_guard);
  }
}

void Write(Writer& w, const Record& v) {
  w.BeginObject();
  WriteMembers(w, v);
  w.EndObject();
}

// The record's members come first, then the detail's own, all on one level. The parsed documents
// request_doc and sent_doc are not written, and DetailFromJSON does not fill them; the bodies
// carry the content.
void Write(Writer& w, const Detail& v) {
  w.BeginObject();
  WriteMembers(w, v.record);
  // Unset headers give null, while a set but empty map gives {}. The key is there in both cases.
  w.Key("request_headers");
  if (v.request_headers) {
    stringMap(w, *v.request_headers);
  } else {
    w.Null();
  }
  if (v.xray) {
    w.Key("xray");
    ir::Write(w, *v.xray);
  }
  if (!v.stage_details.empty()) {
    w.Key("stage_details");
    rawMap(w, v.stage_details);
  }
  strOmit(w, "sent_body", v.sent_body);
  strOmit(w, "request_body", v.request_body);
  strOmit(w, "response_body", v.response_body);
  w.EndObject();
}

// The two times differ: "time" is that of the purged record and "at" is when the purge removed it.
// The purge forgets old tombstones by "time", so both must survive a round trip.
void Write(Writer& w, const Tombstone& v) {
  w.BeginObject();
  str(w, "id", v.id);
  timeMember(w, "time", v.time);
  timeMember(w, "at", v.at);
  str(w, "reason", v.reason);
  w.EndObject();
}

Result<std::string> Marshal(const Record& v, bool escape_html) { return marshal(v, escape_html); }
Result<std::string> Marshal(const Detail& v, bool escape_html) { return marshal(v, escape_html); }
Result<std::string> Marshal(const Tombstone& v, bool escape_html) {
  return marshal(v, escape_html);
}

Result<Record> RecordFromJSON(Value v) {
  ZUVO_TRY(needObject(v, "store.Record"));
  Record r;
  ObjectDecoder d(v);
  bindRecord(d, &r);
  ZUVO_TRY(d.Finish());
  return r;
}

Result<Detail> DetailFromJSON(Value v) {
  ZUVO_TRY(needObject(v, "store.Detail"));
  Detail x;
  ObjectDecoder d(v);
  bindRecord(d, &x.record);
  d.Field("request_headers",
          [&x](Value h) -> Result<void> {
            // The map is created before decoding, so {} leaves a present, empty map. Without this
            // step there would be no map for decodeMap to fill.
            x.request_headers.emplace();
            return decodeMap(h, &*x.request_headers, "map[string]string");
          })
      .Field("xray",
             [&x](Value h) -> Result<void> {
               // An error from the nested request fails the whole detail; it is not reduced to a
               // missing xray.
               ZUVO_ASSIGN_OR_RETURN(x.xray, ir::RequestFromJSON(h));
               return {};
             })
      .Field("stage_details", [&x](Value h) { return decodeRawMap(h, &x.stage_details); })
      .Field("sent_body", &x.sent_body)
      .Field("request_body", &x.request_body)
      .Field("response_body", &x.response_body);
  ZUVO_TRY(d.Finish());
  return x;
}

Result<Tombstone> TombstoneFromJSON(Value v) {
  ZUVO_TRY(needObject(v, "store.Tombstone"));
  Tombstone t;
  ObjectDecoder d(v);
  d.Field("id", &t.id)
      .Field("time", [&t](Value x) { return decodeTime(x, &t.time); })
      .Field("at", [&t](Value x) { return decodeTime(x, &t.at); })
      .Field("reason", &t.reason);
  ZUVO_TRY(d.Finish());
  return t;
}

// The root belongs to the document, so the record is decoded in full while doc is still in scope.
// ParseDetail and ParseTombstone depend on the same order.
Result<Record> ParseRecord(std::string_view text) {
  ZUVO_ASSIGN_OR_RETURN(auto doc, json::Parse(text));
  return RecordFromJSON(doc.Root());
}

Result<Detail> ParseDetail(std::string_view text) {
  ZUVO_ASSIGN_OR_RETURN(auto doc, json::Parse(text));
  return DetailFromJSON(doc.Root());
}

Result<Tombstone> ParseTombstone(std::string_view text) {
  ZUVO_ASSIGN_OR_RETURN(auto doc, json::Parse(text));
  return TombstoneFromJSON(doc.Root());
}

// ---- memory ----

namespace {

// sizeof covers the fields held inline, and the rest adds what they own on the heap. Blocks are
// counted by capacity because reserved slots take memory too: 5 blocks in a vector with room for 8
// count as 8 times sizeof(ir::Block).
size_t xrayBytes(const ir::Request& x) {
  using memory::HeapBytes;
  size_t n = sizeof(x) + HeapBytes(x.model) + x.blocks.capacity() * sizeof(ir::Block) +
             memory::MapBytes(x.by_kind);
  for (const ir::Block& b : x.blocks) {
    // The block itself was counted with the vector above, so just its heap parts are added here.
    // For the labels that means the slots of the vector first, then the heap text of each label.
    n += HeapBytes(b.key) + HeapBytes(b.kind) + HeapBytes(b.role) + HeapBytes(b.name) +
         HeapBytes(b.tool_use_id) + HeapBytes(b.preview) +
         b.labels.capacity() * sizeof(std::string);
    for (const auto& l : b.labels) n += HeapBytes(l);
  }
  return n;
}

}  // namespace

// An estimate, not an exact measure. It adds the bodies, maps, headers, xray and parsed documents
// to the fixed size of a Detail; record fields not named here, such as the attempts, count through
// sizeof(Detail) alone.
size_t HeldBytes(const Detail& d) {
  using memory::HeapBytes;
  using memory::MapBytes;
  size_t n = sizeof(Detail) + d.request_body.size() + d.sent_body.size() +
             HeapBytes(d.response_body) + MapBytes(d.stage_details) + MapBytes(d.record.stages) +
             MapBytes(d.record.stage_errors) + HeapBytes(d.record.error) +
             HeapBytes(d.record.route_reason);
  if (d.request_headers) n += MapBytes(*d.request_headers);
  if (d.xray) n += xrayBytes(*d.xray);
  // A parse holds its values, and its text unless it adopted one of the bodies counted above.
  auto parse = [&](const std::shared_ptr<const json::Document>& doc) {
    if (!doc) return size_t{0};
    const std::string_view text = doc->Source();
    // Compares addresses, not contents: equal pointers mean that the document uses the body's own
    // buffer. With a 4000-byte request body, an adopting document adds its arena alone, while one
    // with a separate copy of that text adds the arena plus 4000. An empty text is excluded
    // because its address says nothing, and its size adds 0 anyway.
    const bool body = !text.empty() &&
                      (text.data() == d.request_body.data() || text.data() == d.sent_body.data());
    return doc->ArenaBytes() + (body ? 0 : text.size());
  };
  n += parse(d.request_doc);
  // Both pointers can refer to one document, which must be counted once. Two null pointers are
  // equal as well and add nothing.
  if (d.sent_doc != d.request_doc) n += parse(d.sent_doc);
  return n;
}

}  // namespace zuvo::store
