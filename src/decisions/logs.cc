/*
 * Turns outcome and mirror records into single-line JSON text and back. Each Encode function runs
 * the matching Write function over a string and returns the text only if the writer reports no
 * error. Each Decode function parses a line, binds member names to the fields of a fresh record
 * and returns it only if the decoder finishes cleanly. The member names appear once on the writing
 * side and once on the reading side, so a rename has to be made in both or lines already on disk
 * lose that field.
 */
#include "decisions/logs.h"

namespace zuvo::decisions {
namespace {

// An unset value leaves the member out, so it stays unset when read back; a measured 0 is still
// written and remains distinct from "unset".
void optDouble(json::Writer& w, std::string_view key, const std::optional<double>& v) {
  if (!v) return;
  w.Key(key);
  w.Double(*v);
}

// The returned function keeps the raw pointer, so the target must outlive the decoder; both
// callers declare their record before it.
json::ObjectDecoder::DecodeFunc timeField(Time* out) {
  return [out](json::Value v) -> Result<void> {
    if (!v.IsString()) {
      return Failf(Code::kInvalid, "json: cannot unmarshal {} into Go value of type time.Time",
                   json::KindName(v.kind()));
    }
    ZUVO_ASSIGN_OR_RETURN(*out, ParseRFC3339(v.Str()));
    return {};
  };
}

Result<void> decodeMirrorQuestion(json::Value v, MirrorQuestion* q) {
  json::ObjectDecoder d(v);
  d.Field("id", &q->id)
      .Field("answer", &q->answer)
      .Field("confidence", &q->confidence)
      .Field("primary_answer", &q->primary_answer)
      .Field("primary_confidence", &q->primary_confidence)
      .Field("agree", &q->agree);
  return d.Finish();
}

}  // namespace

// The NUL keeps different pairs apart: without it ("ab", "c") and ("a", "bc") would both give
// "abc" and overwrite each other in the map.
std::string OutcomeKey(std::string_view request_id, std::string_view question) {
  std::string key(request_id);
  key.push_back('\0');
  key.append(question);
  return key;
}

std::string Outcome::Key() const { return OutcomeKey(request_id, question); }

void WriteOutcome(json::Writer& w, const Outcome& o) {
  w.BeginObject();
  w.Key("request_id");
  w.String(o.request_id);
  w.Key("question");
  w.String(o.question);
  w.Key("outcome");
  // Empty text is not a JSON value, so null stands in for it; Gone() treats both forms as a
  // deletion, so the meaning survives a reload.
  if (o.outcome.empty()) {
    w.Null();
  } else {
    // The outcome is JSON text already: String would quote it again and turn true into "true".
    w.Raw(o.outcome);
  }
  w.Key("time");
  w.String(FormatRFC3339Nano(o.time.UTC()));
  w.EndObject();
}

void WriteMirrorQuestion(json::Writer& w, const MirrorQuestion& q) {
  w.BeginObject();
  w.Key("id");
  w.String(q.id);
  w.Key("answer");
  w.String(q.answer);
  optDouble(w, "confidence", q.confidence);
  w.Key("primary_answer");
  w.String(q.primary_answer);
  optDouble(w, "primary_confidence", q.primary_confidence);
  w.Key("agree");
  w.Bool(q.agree);
  w.EndObject();
}

void WriteMirrorResult(json::Writer& w, const MirrorResult& m) {
  w.BeginObject();
  w.Key("request_id");
  w.String(m.request_id);
  w.Key("time");
  w.String(FormatRFC3339Nano(m.time));
  w.Key("backend");
  w.String(m.backend);
  w.Key("model");
  w.String(m.model);
  w.Key("status");
  w.Int(m.status);
  if (!m.error.empty()) {
    w.Key("error");
    w.String(m.error);
  }
  w.Key("duration_ms");
  w.Int(m.duration_ms);
  optDouble(w, "forward_ms", m.forward_ms);
  optDouble(w, "total_ms", m.total_ms);
  w.Key("primary_backend");
  w.String(m.primary_backend);
  w.Key("primary_model");
  w.String(m.primary_model);
  w.Key("primary_duration_ms");
  w.Int(m.primary_duration_ms);
  optDouble(w, "primary_forward_ms", m.primary_forward_ms);
  if (m.usage) {
    w.Key("usage");
    store::Write(w, *m.usage);
  }
  // A zero cost can be left out because the decoder's record starts at 0.
  if (m.est_cost_usd != 0) {
    w.Key("est_cost_usd");
    w.Double(m.est_cost_usd);
  }
  w.Key("questions");
  w.BeginArray();
  for (const MirrorQuestion& q : m.questions) WriteMirrorQuestion(w, q);
  w.EndArray();
  // Both counts are written as the caller set them, not derived from the questions above.
  w.Key("compared");
  w.Int(m.compared);
  w.Key("agreed");
  w.Int(m.agreed);
  w.EndObject();
}

Result<std::string> EncodeOutcome(const Outcome& o) {
  std::string out;
  json::Writer w(&out);
  WriteOutcome(w, o);
  // JsonlLog::Append encodes before it touches the file, so an error here leaves both file and map
  // unchanged.
  ZUVO_TRY(w.status());
  return out;
}

Result<std::string> EncodeMirrorResult(const MirrorResult& m) {
  std::string out;
  json::Writer w(&out);
  WriteMirrorResult(w, m);
  ZUVO_TRY(w.status());
  return out;
}

Result<Outcome> DecodeOutcome(std::string_view line) {
  ZUVO_ASSIGN_OR_RETURN(json::Document doc, json::Parse(line));
  Outcome o;
  json::ObjectDecoder d(doc.Root());
  d.Field("request_id", &o.request_id)
      .Field("question", &o.question)
      .Field("outcome",
             [&o](json::Value v) -> Result<void> {
               // Keeps the value's source text, so an outcome may be of any JSON type: {"a":1}
               // stays {"a":1}. The copy is needed because the parsed document ends with this
               // function.
               o.outcome = std::string(v.Raw());
               return {};
             })
      .Field("time", timeField(&o.time));
  // While loading, JsonlLog passes over a line that fails here and goes on to the next.
  ZUVO_TRY(d.Finish());
  return o;
}

// Members the writer omits keep their defaults here: an empty error, a zero cost, unset optionals.
Result<MirrorResult> DecodeMirrorResult(std::string_view line) {
  ZUVO_ASSIGN_OR_RETURN(json::Document doc, json::Parse(line));
  MirrorResult m;
  json::ObjectDecoder d(doc.Root());
  d.Field("request_id", &m.request_id)
      .Field("time", timeField(&m.time))
      .Field("backend", &m.backend)
      .Field("model", &m.model)
      .Field("status", &m.status)
      .Field("error", &m.error)
      .Field("duration_ms", &m.duration_ms)
      .Field("forward_ms", &m.forward_ms)
      .Field("total_ms", &m.total_ms)
      .Field("primary_backend", &m.primary_backend)
      .Field("primary_model", &m.primary_model)
      .Field("primary_duration_ms", &m.primary_duration_ms)
      .Field("primary_forward_ms", &m.primary_forward_ms)
      .Field("usage",
             [&m](json::Value v) -> Result<void> {
               store::Usage u;
               json::ObjectDecoder ud(v);
               ud.Field("input_tokens", &u.input_tokens)
                   .Field("output_tokens", &u.output_tokens)
                   .Field("cache_read_input_tokens", &u.cache_read_input_tokens)
                   .Field("cache_creation_input_tokens", &u.cache_creation_input_tokens);
               ZUVO_TRY(ud.Finish());
               // Assigned only after the nested object decoded cleanly, so a set usage means the
               // member was present and valid.
               m.usage = u;
               return {};
             })
      .Field("est_cost_usd", &m.est_cost_usd)
      .Field("questions",
             [&m](json::Value v) -> Result<void> {
               if (!v.IsArray()) {
                 return Failf(Code::kInvalid,
                              "json: cannot unmarshal {} into Go struct field "
                              "MirrorResult.questions of type []decisions.MirrorQuestion",
                              json::KindName(v.kind()));
               }
               for (json::Value item : v.Items()) {
                 MirrorQuestion q;
                 // One bad question fails the whole result, so a shortened list is never returned
                 // beside counts that cover more.
                 ZUVO_TRY(decodeMirrorQuestion(item, &q));
                 m.questions.push_back(std::move(q));
               }
               return {};
             })
      .Field("compared", &m.compared)
      .Field("agreed", &m.agreed);
  ZUVO_TRY(d.Finish());
  return m;
}

}  // namespace zuvo::decisions
