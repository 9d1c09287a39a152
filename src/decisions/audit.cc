/*
 * Parses the audit's query filter, applies it to logged calls and writes the calls that pass as
 * JSON items. ParseFilter builds one Filter; an Audit then indexes the recorded outcomes by
 * request and question, and Make takes each record through MatchRecord, MatchQuestion and Correct.
 * Record filters drop a call outright, while question filters mark its questions and drop the call
 * only when none matches. Outcomes are a snapshot taken at construction, but mirror records are
 * looked up as each item is made, or later through AddMirror.
 */
#include "decisions/audit.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

#include "base/text.h"

namespace zuvo::decisions {
namespace {

// Shared by the three rules in Correct, so an unanswered question fails with the same text
// whatever its type.
constexpr std::string_view kNoAnswer = "the call has no answer to compare";

// An empty value means no bound, not an error. Both ends are allowed: 0 and 1 pass, 1.5 fails.
Result<std::optional<double>> parseBelow(std::string_view name, const std::string& value) {
  if (value.empty()) return std::optional<double>();
  auto d = text::ParseFloat(value);
  // The range test is negated as a whole so that NaN, for which both comparisons are false, is
  // refused too; `*d < 0 || *d > 1` would let it through.
  if (!d || !(*d >= 0 && *d <= 1)) {
    return Failf(Code::kInvalid, "{} must be a number between 0 and 1", name);
  }
  return std::optional<double>(*d);
}

// Leaves the key out when there is no value, so a reader can tell a missing number from a real 0.
void optDouble(json::Writer& w, std::string_view key, const std::optional<double>& v) {
  if (!v) return;
  w.Key(key);
  w.Double(*v);
}

void optString(json::Writer& w, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  w.Key(key);
  w.String(v);
}

void writeItemQuestion(json::Writer& w, const ItemQuestion& iq) {
  const store::DecisionQuestion& q = iq.q;
  w.BeginObject();
  w.Key("id");
  w.String(q.id);
  w.Key("type");
  w.String(q.type);
  if (!q.labels.empty()) {
    w.Key("labels");
    w.BeginArray();
    for (const std::string& l : q.labels) w.String(l);
    w.EndArray();
  }
  optString(w, "answer", q.answer);
  optString(w, "choice", q.choice);
  optDouble(w, "score", q.score);
  optDouble(w, "noul", q.noul);
  optDouble(w, "confidence", q.confidence);
  optDouble(w, "top_prob", q.top_prob);
  if (iq.outcome) {
    w.Key("outcome");
    // The outcome is already JSON text; writing it with String would turn true into "true".
    w.Raw(*iq.outcome);
  }
  if (iq.outcome_time) {
    w.Key("outcome_time");
    w.String(FormatRFC3339Nano(*iq.outcome_time));
  }
  // Absent when there is no outcome or it could not be scored, which is different from false.
  if (iq.correct) {
    w.Key("correct");
    w.Bool(*iq.correct);
  }
  w.Key("matched");
  w.Bool(iq.matched);
  w.EndObject();
}

// A noul outcome: true/false, 1/0, or the texts true/yes/1 and false/no/0 in any case.
Result<bool> truth(json::Value v) {
  if (v.IsBool()) return v.Bool();
  if (v.IsNumber()) {
    // Only exactly 0 and 1 count. A number such as 0.7 falls through to the error instead of being
    // rounded.
    auto d = v.AsDouble();
    if (d && *d == 0) return false;
    if (d && *d == 1) return true;
  } else if (v.IsString()) {
    std::string s = text::ToLower(v.Str());
    if (s == "true" || s == "yes" || s == "1") return true;
    if (s == "false" || s == "no" || s == "0") return false;
  }
  return Fail(Code::kInvalid, "a noul outcome is true/false (or yes/no, 1/0)");
}

// A score outcome: a label (its position) or a number.
Result<double> scoreValue(json::Value v, const std::vector<std::string>& labels) {
  if (v.IsString()) {
    // Labels are tried before numbers, so a label that looks like a number means its position:
    // with labels "10" and "20", the outcome "20" gives 1, not 20.
    for (size_t i = 0; i < labels.size(); ++i) {
      if (labels[i] == v.Str()) return static_cast<double>(i);
    }
    if (auto d = text::ParseFloat(v.Str())) return *d;
  } else if (v.IsNumber()) {
    if (auto d = v.AsDouble()) return *d;
  }
  return Fail(Code::kInvalid,
              "a score outcome is the legend index (a number) or one of its labels");
}

}  // namespace

Result<std::optional<Time>> ParseFilterTime(std::string_view s) {
  if (s.empty()) return std::optional<Time>();
  // Comes first, so bare digits are seconds: "2026" is 2026 seconds after the epoch, not a year.
  if (auto secs = text::ParseInt(s)) return std::optional<Time>(Time::Unix(*secs));
  if (auto t = ParseRFC3339(s)) return std::optional<Time>(*t);
  // The layouts use Go's reference time, so their digits mark fields and are not a real date.
  if (auto t = ParseTime("2006-01-02T15:04", s)) return std::optional<Time>(*t);
  if (auto t = ParseTime("2006-01-02", s)) return std::optional<Time>(*t);
  return Failf(Code::kInvalid, "{} is not RFC 3339, a date or unix seconds", text::Quote(s));
}

// Fractions of a day are allowed: "1.5d" is 36 hours. The sign is kept, so a caller that needs a
// positive length must check for it, as ParseFilter does.
Result<int64_t> ParseFilterDuration(std::string_view s) {
  if (s.ends_with('d')) {
    auto days = text::ParseFloat(s.substr(0, s.size() - 1));
    if (!days) return Fail(days.error());
    double ns = *days * static_cast<double>(text::kDay);
    // Beyond the int64 range (or NaN) there is no duration to give.
    if (!(std::fabs(ns) < 9.2e18)) return Fail(Code::kInvalid, "duration out of range");
    // The bound above, a little under 2^63 nanoseconds or about 106,000 days, keeps this cast
    // defined. Part of a nanosecond is cut off toward zero.
    return static_cast<int64_t>(ns);
  }
  return text::ParseDuration(s);
}

// Stops at the first failure, so a query with several bad values reports one of them. The plain
// text filters are copied without checks.
Result<Filter> ParseFilter(const QueryFunc& query, const Time& now) {
  Filter f;
  f.question = query("question");
  f.model = query("model");
  f.backend = query("backend");
  f.client = query("client");
  f.key = query("key");
  f.answer = query("answer");
  f.source = query("source");
  f.status = query("status");
  f.outcome = query("outcome");
  auto from = ParseFilterTime(query("from"));
  if (!from) return Fail(from.error().Wrap("from"));
  f.from = *from;
  auto to = ParseFilterTime(query("to"));
  if (!to) return Fail(to.error().Wrap("to"));
  f.to = *to;
  // Handled after `from` and replaces it when both are given. A malformed `from` still fails the
  // request, since it has been parsed by then.
  if (std::string since = query("since"); !since.empty()) {
    auto d = ParseFilterDuration(since);
    // Zero and negative lengths are refused along with unreadable ones, as they would put the
    // start at or after now.
    if (!d || *d <= 0) {
      return Failf(Code::kInvalid, "since: {} is not a duration like 24h or 7d",
                   text::Quote(since));
    }
    f.from = now.Add(-*d);
  }
  ZUVO_ASSIGN_OR_RETURN(auto cb, parseBelow("confidence_below", query("confidence_below")));
  ZUVO_ASSIGN_OR_RETURN(auto b, parseBelow("below", query("below")));
  // `below` wins when both are given. The test is on the optional, not on the number, so below=0
  // still wins over confidence_below=0.7.
  f.below = b ? b : cb;
  // Case matters here because MatchRecord compares with these exact texts; another spelling let
  // through would filter nothing.
  if (!f.status.empty() && f.status != "ok" && f.status != "error") {
    return Fail(Code::kInvalid, "status must be ok or error");
  }
  if (!f.outcome.empty() && f.outcome != "with" && f.outcome != "without") {
    return Fail(Code::kInvalid, "outcome must be with or without");
  }
  return f;
}

Result<Filter> ParseFilter(const http::Request& r, const Time& now) {
  return ParseFilter([&r](std::string_view name) { return r.QueryValue(name); }, now);
}

bool IsError(const store::Record& r) { return r.status >= 400 || !r.error.empty(); }

// Every filter that is set must hold, and an unset one lets the call pass. The first test also
// protects the dereferences of decisions below and in Make.
bool MatchRecord(const Filter& f, const store::Record& r) {
  if (r.protocol != "quillmark" || !r.decisions) return false;
  // The window is half open, from <= time < to, so two adjoining windows never both contain a
  // call.
  if (f.from && r.time < *f.from) return false;
  if (f.to && !(r.time < *f.to)) return false;
  if (!f.model.empty() && !text::EqualFold(f.model, r.model) &&
      !text::EqualFold(f.model, r.client_model)) {
    return false;
  }
  if (!f.backend.empty() && f.backend != r.decisions->backend) return false;
  if (!f.source.empty() && f.source != r.decisions->source) return false;
  if (!f.key.empty() && f.key != r.key_id && !text::EqualFold(f.key, r.key_name)) return false;
  if (f.status == "ok" && IsError(r)) return false;
  if (f.status == "error" && !IsError(r)) return false;
  if (!f.client.empty()) {
    // A record without a client cannot satisfy a client filter.
    if (!r.client) return false;
    if (!text::EqualFold(f.client, r.client->id) && !text::EqualFold(f.client, r.client->name)) {
      return false;
    }
  }
  return true;
}

bool MatchQuestion(const Filter& f, const store::DecisionQuestion& q) {
  if (!f.question.empty() && q.id != f.question) return false;
  if (!f.answer.empty() && !text::EqualFold(q.answer, f.answer)) return false;
  // A question without a confidence does not match. The bound is exclusive: with below at 0.7, a
  // confidence of 0.69 matches and 0.7 does not.
  if (f.below && !(q.confidence && *q.confidence < *f.below)) return false;
  return true;
}

// The outcome is checked before the answer, so a malformed outcome is reported as such even for an
// unanswered question. An error means "cannot be scored" and must not be read as false.
Result<bool> Correct(std::string_view outcome, const store::DecisionQuestion& q) {
  ZUVO_ASSIGN_OR_RETURN(json::Document doc, json::Parse(outcome));
  json::Value v = doc.Root();
  if (q.type == "score") {
    ZUVO_ASSIGN_OR_RETURN(double value, scoreValue(v, q.labels));
    if (!q.score) return Fail(Code::kInvalid, std::string(kNoAnswer));
    // Half a position of tolerance, ends included: a score of 1.4 is right for position 1 (0.4
    // away) and wrong for position 2 (0.6 away).
    return std::fabs(*q.score - value) <= 0.5;
  }
  if (q.type == "choice") {
    if (!v.IsString()) {
      return Fail(Code::kInvalid, "a choice outcome is one of the criteria labels, as a string");
    }
    std::string s(v.Str());
    // With labels the outcome must equal one of them, case included. Without labels any string is
    // accepted and simply compared.
    if (!q.labels.empty()) {
      bool found = false;
      std::string joined;
      for (const std::string& l : q.labels) {
        found = found || l == s;
        joined += (joined.empty() ? "" : ", ") + l;
      }
      if (!found) {
        return Failf(Code::kInvalid, "{} is not one of the criteria ({})", text::Quote(s), joined);
      }
    }
    if (q.answer.empty()) return Fail(Code::kInvalid, std::string(kNoAnswer));
    return q.choice == s;
  }
  if (q.type == "noul") {
    ZUVO_ASSIGN_OR_RETURN(bool t, truth(v));
    if (!q.noul) return Fail(Code::kInvalid, std::string(kNoAnswer));
    // A value of exactly 0.5 counts as true.
    return t == (*q.noul >= 0.5);
  }
  return Failf(Code::kInvalid, "question type {} has no outcome rule", text::Quote(q.type));
}

// If Each yields several outcomes for one question, the last one stays. The mirror log is held by
// reference and must outlive the Audit.
Audit::Audit(Filter f, const JsonlLog<Outcome>& outcomes, const MirrorLog& mirrors)
    : f_(std::move(f)), mirrors_(mirrors) {
  outcomes.Each([this](const Outcome& o) { outcomes_[o.request_id][o.question] = o; });
  mirrors_.Refresh();
}

std::optional<Item> Audit::Make(const store::Record& r, bool with_mirror) const {
  if (!MatchRecord(f_, r)) return std::nullopt;
  Item item;
  item.rec = r;
  auto found = outcomes_.find(r.id);
  const std::map<std::string, Outcome>* recorded =
      found == outcomes_.end() ? nullptr : &found->second;
  const bool question_filters = f_.QuestionFilters();
  bool any_matched = false;
  for (const store::DecisionQuestion& q : r.decisions->questions) {
    // Questions that do not match are kept as well, with matched false, so an item shows the whole
    // call.
    ItemQuestion iq;
    iq.q = q;
    iq.matched = question_filters ? MatchQuestion(f_, q) : true;
    any_matched = any_matched || iq.matched;
    if (recorded) {
      if (auto it = recorded->find(q.id); it != recorded->end()) {
        iq.outcome = it->second.outcome;
        iq.outcome_time = it->second.time;
        // A scoring error leaves correct unset; the outcome is still shown.
        if (auto c = Correct(it->second.outcome, q)) iq.correct = *c;
      }
    }
    item.questions.push_back(std::move(iq));
  }
  if (question_filters && !any_matched) return std::nullopt;
  // Looks at the whole request: an outcome for any question id counts, even one that is not among
  // the record's questions.
  const bool has_outcome = recorded && !recorded->empty();
  if (f_.outcome == "with" && !has_outcome) return std::nullopt;
  if (f_.outcome == "without" && has_outcome) return std::nullopt;
  // Done last, so calls dropped above cost no mirror lookup.
  if (with_mirror) AddMirror(item);
  return item;
}

void Audit::AddMirror(Item& item) const { item.mirror = mirrors_.Get(item.rec.id); }

void WriteItem(json::Writer& w, const Item& item) {
  const store::Record& r = item.rec;
  // Not checked: an item that was not built by Make must have decisions set before it gets here.
  const store::Decisions& d = *r.decisions;
  w.BeginObject();
  w.Key("request_id");
  w.String(r.id);
  w.Key("time");
  w.String(FormatRFC3339Nano(r.time));
  w.Key("source");
  w.String(d.source);
  optString(w, "parent_id", d.parent_id);
  w.Key("backend");
  w.String(d.backend);
  optString(w, "provider", r.provider);
  optString(w, "model", r.model);
  optString(w, "client_model", r.client_model);
  if (r.client) {
    w.Key("client");
    store::Write(w, *r.client);
  }
  optString(w, "key_id", r.key_id);
  optString(w, "key_name", r.key_name);
  optString(w, "conversation_id", r.conversation_id);
  w.Key("status");
  w.Int(r.status);
  optString(w, "error", r.error);
  w.Key("duration_ms");
  w.Int(r.duration_ms);
  w.Key("ttfb_ms");
  w.Int(r.ttfb_ms);
  optDouble(w, "forward_ms", d.forward_ms);
  optDouble(w, "total_ms", d.total_ms);
  if (d.think) {
    w.Key("think");
    w.Bool(true);
  }
  w.Key("state_bytes");
  w.Int(d.state_bytes);
  if (r.usage) {
    w.Key("usage");
    store::Write(w, *r.usage);
  }
  w.Key("est_cost_usd");
  w.Double(r.est_cost_usd);
  w.Key("questions");
  w.BeginArray();
  for (const ItemQuestion& q : item.questions) writeItemQuestion(w, q);
  w.EndArray();
  if (item.mirror) {
    w.Key("mirror");
    WriteMirrorResult(w, *item.mirror);
  }
  w.EndObject();
}

std::string ItemJSON(const Item& item) {
  std::string out;
  json::Writer w(&out);
  WriteItem(w, item);
  // A writer failure gives an empty object rather than half-written JSON.
  if (!w.ok()) return "{}";
  return out;
}

}  // namespace zuvo::decisions
