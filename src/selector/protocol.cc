/*
 * Converts selector requests and replies between JSON text and plain structs, with type errors
 * worded as Go's JSON decoder words them. DecodeResult and ParseReply are strict: they share
 * decodeAnswers and decodeAnswer, and a wrongly typed member that they read fails the whole call.
 * ReadRequestHead and HeadQuestions go through readLenient instead, which skips such a member and
 * reads on. The readers copy what they keep, so results outlive the parsed document. The writing
 * side sends members to a json::Writer in a fixed order, and the last functions are small numeric
 * readings.
 */
#include "selector/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "base/text.h"

namespace zuvo::selector {
namespace {

constexpr std::string_view kStructField = "Go struct field ";

// The JSON decoder names a failing field by its own name only; the reply decoder reports it
// with the path from the answer type down, so the message says where in the reply it was.
Error qualify(Error e, std::string_view prefix) {
  // The prefix goes in right after the marker: with "Answer.answers." the text "Go struct field
  // score of type float64" becomes "Go struct field Answer.answers.score of type float64". A
  // message without the marker, such as a syntax error, passes through unchanged.
  size_t at = e.message.find(kStructField);
  if (at != std::string::npos) e.message.insert(at + kStructField.size(), prefix);
  return e;
}

zuvo::Result<void> decodeProbabilities(json::Value v, std::map<std::string, double>* out) {
  if (!v.IsObject()) {
    return Failf(Code::kInvalid,
                 "json: cannot unmarshal {} into Go value of type map[string]float64",
                 json::KindName(v.kind()));
  }
  for (auto [key, item] : v.Members()) {
    double d = 0;
    // A null keeps its key and reads as 0, so {"slow":0.1,"none":null} gives two entries. A value
    // that does not decode ends the loop, and decodeAnswer then drops the whole answer.
    if (!item.IsNull()) ZUVO_TRY(json::ObjectDecoder::DecodeInto(item, &d));
    (*out)[std::string(key)] = d;
  }
  return {};
}

zuvo::Result<void> decodeLegend(json::Value v, std::map<std::string, std::string>* out) {
  if (!v.IsObject()) {
    return Failf(Code::kInvalid,
                 "json: cannot unmarshal {} into Go value of type map[string]string",
                 json::KindName(v.kind()));
  }
  for (auto [key, item] : v.Members()) {
    std::string label;
    if (!item.IsNull()) ZUVO_TRY(json::ObjectDecoder::DecodeInto(item, &label));
    (*out)[std::string(key)] = std::move(label);
  }
  return {};
}

// Answer and ReplyAnswer share their members; ReplyAnswer adds the legend.
template <typename A>
zuvo::Result<A> decodeAnswer(json::Value v) {
  A a;
  if (v.IsNull()) return a;
  if (!v.IsObject()) {
    return Failf(Code::kInvalid,
                 "json: cannot unmarshal {} into Go struct field Result.answers of type "
                 "selector.Answer",
                 json::KindName(v.kind()));
  }
  json::ObjectDecoder d(v);
  d.Field("type", &a.type)
      .Field("choice", &a.choice)
      .Field("score", &a.score)
      .Field("noul", &a.noul)
      .Field("confidence", &a.confidence)
      .Field("probabilities",
             [&a](json::Value p) { return decodeProbabilities(p, &a.probabilities); });
  // Decided at compile time for each A, because Answer has no such field. With Answer the legend
  // is not registered at all, so a legend of numbers fails ParseReply but goes unnoticed in
  // DecodeResult.
  if constexpr (requires { a.legend; }) {
    d.Field("legend", [&a](json::Value l) { return decodeLegend(l, &a.legend); });
  }
  auto done = d.Finish();
  if (!done) return Fail(qualify(done.error(), "Answer.answers."));
  return a;
}

// A null or absent "answers" is no map at all (false); anything but an object fails.
template <typename A>
zuvo::Result<bool> decodeAnswers(json::Value answers, std::map<std::string, A>* out) {
  if (answers.IsNull()) return false;
  if (!answers.IsObject()) {
    return Failf(Code::kInvalid,
                 "json: cannot unmarshal {} into Go struct field Result.answers of type "
                 "map[string]selector.Answer",
                 json::KindName(answers.kind()));
  }
  // Each value builds a new A that replaces the entry, so a repeated id keeps nothing of the
  // earlier one: {"choice":"first"} followed by {"type":"score"} ends with an empty choice. One
  // bad answer fails the whole map.
  for (auto [id, v] : answers.Members()) {
    ZUVO_ASSIGN_OR_RETURN((*out)[std::string(id)], decodeAnswer<A>(v));
  }
  return true;
}

// One member a lenient reader takes; `read` gets non-null values, and null too when
// `takes_null` (raw members keep a null as the text "null").
struct Slot {
  std::string_view name;
  std::function<zuvo::Result<void>(json::Value)> read;
  bool takes_null = false;
};

// Reads the members of `object` into the slots as a Go struct decode does, but without
// stopping at a member of the wrong type: that member is skipped, the others are still read,
// and the first failure in document order is kept in *failure.
void readLenient(json::Value object, std::string_view type_name, std::vector<Slot>& slots,
                 std::optional<Error>* failure) {
  // A failure already in *failure on entry is kept as well, so one optional can be passed through
  // several reads and still hold the earliest.
  auto fail = [failure](Error e) {
    if (failure && !*failure) *failure = std::move(e);
  };
  if (object.IsNull()) return;
  if (!object.IsObject()) {
    fail(Error(Code::kInvalid, fmt::format("json: cannot unmarshal {} into Go value of type {}",
                                           json::KindName(object.kind()), type_name)));
    return;
  }
  for (auto [key, v] : object.Members()) {
    Slot* slot = nullptr;
    // All slots are tried for an exact name before case is ignored, so a match by folding can't
    // take a key that another slot names exactly.
    for (Slot& s : slots) {
      if (s.name == key) {
        slot = &s;
        break;
      }
    }
    if (!slot) {
      for (Slot& s : slots) {
        if (json::FoldEqual(s.name, key)) {
          slot = &s;
          break;
        }
      }
    }
    // Skipping a null leaves the field as it was: after {"model":"m","model":null} the model is
    // still "m". A raw slot in the same place would take the text "null".
    if (!slot || (v.IsNull() && !slot->takes_null)) continue;
    auto r = slot->read(v);
    if (!r) {
      Error e = r.error();
      constexpr std::string_view kValueOfType = " into Go value of type ";
      // DecodeInto sees a bare value and can't name its member, so the name is added here: " into
      // Go value of type bool" becomes " into Go struct field RequestHead.think of type bool". The
      // part of type_name after the dot is used; without a dot, npos + 1 wraps to 0 and the whole
      // name stays.
      size_t at = e.message.find(kValueOfType);
      if (at != std::string::npos) {
        e.message.replace(at, kValueOfType.size(),
                          fmt::format(" into Go struct field {}.{} of type ",
                                      type_name.substr(type_name.find('.') + 1), slot->name));
      }
      fail(std::move(e));
    }
  }
}

template <typename T>
Slot slotFor(std::string_view name, T* out) {
  return Slot{name, [out](json::Value v) { return json::ObjectDecoder::DecodeInto(v, out); }};
}

// Raw() gives the member's source text, so its spacing and member order survive. Taking nulls is
// what tells a null state ("null") from a missing one ("").
Slot rawSlot(std::string_view name, std::string* out) {
  return Slot{name,
              [out](json::Value v) -> zuvo::Result<void> {
                *out = std::string(v.Raw());
                return {};
              },
              true};
}

}  // namespace

const Answer* Result::Find(std::string_view id) const {
  if (!answers) return nullptr;
  auto it = answers->find(std::string(id));
  return it == answers->end() ? nullptr : &it->second;
}

RequestHead ReadRequestHead(std::string_view body, std::optional<Error>* failure) {
  RequestHead h;
  auto doc = json::Parse(body);
  if (!doc) {
    if (failure && !*failure) *failure = doc.error();
    return h;
  }
  return ReadRequestHead(doc->Root(), failure);
}

RequestHead ReadRequestHead(json::Value root, std::optional<Error>* failure) {
  RequestHead h;
  std::vector<Slot> slots = {slotFor("model", &h.model), rawSlot("state", &h.state),
                             rawSlot("questions", &h.questions), slotFor("think", &h.think)};
  readLenient(root, "selector.RequestHead", slots, failure);
  return h;
}

std::vector<HeadQuestion> HeadQuestions(std::string_view questions) {
  std::vector<HeadQuestion> out;
  auto members = json::OrderedMembers(questions);
  if (!members) return out;
  for (const json::RawMember& m : *members) {
    HeadQuestion q{m.key, "", ""};
    // Each question is parsed on its own and its errors are dropped, so a bad one loses only its
    // own type or criteria. It is still pushed below with its id.
    if (auto doc = json::Parse(m.value)) {
      std::vector<Slot> slots = {slotFor("type", &q.type), rawSlot("criteria", &q.criteria)};
      readLenient(doc->Root(), "selector.HeadQuestion", slots, nullptr);
    }
    out.push_back(std::move(q));
  }
  return out;
}

zuvo::Result<Reply> ParseReply(std::string_view body) {
  ZUVO_ASSIGN_OR_RETURN(json::Document doc, json::Parse(body));
  json::Value root = doc.Root();
  Reply r;
  if (root.IsNull()) return r;
  if (!root.IsObject()) {
    return Failf(Code::kInvalid, "json: cannot unmarshal {} into Go value of type selector.Reply",
                 json::KindName(root.kind()));
  }
  json::Value answers;
  json::Value usage;
  json::ObjectDecoder d(root);
  d.Field("model", &r.model).Field("answers", &answers).Field("usage", &usage);
  ZUVO_TRY(d.Finish());
  // The returned bool is not used: absent, null and empty answers all give an empty map here,
  // while DecodeResult keeps the first two apart from the third.
  ZUVO_TRY(decodeAnswers(answers, &r.answers));
  if (!usage.IsNull()) {
    Usage u;
    json::ObjectDecoder ud(usage);
    ud.Field("input_tokens", &u.input_tokens).Field("output_tokens", &u.output_tokens);
    auto done = ud.Finish();
    if (!done) return Fail(qualify(done.error(), "Reply.usage."));
    r.usage = u;
  }
  return r;
}

std::string QuillmarkURL(std::string_view base_url) {
  // For "base//" the last character that is no slash is at index 3, so four characters are kept.
  // An empty base, or one of slashes only, gives npos and leaves just kPath, which brings its own
  // leading slash.
  size_t end = base_url.find_last_not_of('/');
  std::string url(end == std::string_view::npos ? std::string_view() : base_url.substr(0, end + 1));
  url += kPath;
  return url;
}

zuvo::Result<std::string> EncodeRequest(std::string_view model,
                                        const std::map<std::string, Question>& questions,
                                        json::Value state) {
  std::string out;
  json::Writer w(&out, json::WriteOptions{.escape_html = true, .sort_keys = true});
  w.BeginObject();
  w.Key("model");
  w.String(model);
  w.Key("questions");
  w.BeginObject();
  for (const auto& [id, q] : questions) {
    w.Key(id);
    w.BeginObject();
    w.Key("type");
    w.String(q.type);
    w.Key("instructions");
    w.String(q.instructions);
    if (q.criteria) {
      w.Key("criteria");
      w.Raw(*q.criteria);
    }
    w.EndObject();
  }
  w.EndObject();
  w.Key("state");
  w.Write(state);
  w.EndObject();
  // The writer holds a failure from Raw or Write until it is asked, so this check has to come
  // after the last write and before `out` is returned. Without it a body with broken criteria
  // would count as a success.
  ZUVO_TRY(w.status());
  return out;
}

zuvo::Result<Result> DecodeResult(std::string_view body) {
  ZUVO_ASSIGN_OR_RETURN(json::Document doc, json::Parse(body));
  json::Value root = doc.Root();
  Result r;
  if (root.IsNull()) return r;
  if (!root.IsObject()) {
    return Failf(Code::kInvalid, "json: cannot unmarshal {} into Go value of type selector.Result",
                 json::KindName(root.kind()));
  }
  json::Value answers;
  json::Value usage;
  json::ObjectDecoder d(root);
  d.Field("answers", &answers).Field("usage", &usage);
  ZUVO_TRY(d.Finish());
  if (usage.Exists()) {
    // Kept as sent, unless its strings hold invalid UTF-8: then re-encoded (with U+FFFD), so
    // that writing the result always gives valid JSON.
    std::string_view raw = usage.Raw();
    if (text::ValidUTF8(raw)) {
      r.usage = std::string(raw);
    } else {
      ZUVO_ASSIGN_OR_RETURN(r.usage, json::Write(usage, json::WriteOptions{.escape_html = false}));
    }
  }
  // Decoded into a local map first, because r.answers must stay unset for a null or absent member,
  // while {"answers":{}} must give a map that is set and empty.
  std::map<std::string, Answer> m;
  ZUVO_ASSIGN_OR_RETURN(bool present, decodeAnswers(answers, &m));
  if (present) r.answers = std::move(m);
  return r;
}

void WriteAnswer(json::Writer& w, const Answer& a) {
  w.BeginObject();
  w.Key("type");
  w.String(a.type);
  if (!a.choice.empty()) {
    w.Key("choice");
    w.String(a.choice);
  }
  // Tests presence and not value: a noul of 0 is written as "noul":0, and only an unset one is
  // left out.
  auto number = [&w](std::string_view key, const std::optional<double>& v) {
    if (!v) return;
    w.Key(key);
    w.Double(*v);
  };
  number("score", a.score);
  number("noul", a.noul);
  number("confidence", a.confidence);
  if (!a.probabilities.empty()) {
    w.Key("probabilities");
    w.BeginObject();
    for (const auto& [key, p] : a.probabilities) {
      w.Key(key);
      w.Double(p);
    }
    w.EndObject();
  }
  w.EndObject();
}

void WriteResult(json::Writer& w, const Result& r) {
  w.BeginObject();
  w.Key("answers");
  if (r.answers) {
    w.BeginObject();
    for (const auto& [id, a] : *r.answers) {
      w.Key(id);
      WriteAnswer(w, a);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  if (!r.usage.empty()) {
    w.Key("usage");
    w.Raw(r.usage);
  }
  w.Key("wall_ms");
  w.Int(r.wall_ms);
  if (r.forward_ms) {
    w.Key("forward_ms");
    w.Double(*r.forward_ms);
  }
  w.EndObject();
}

std::string ResultJSON(const Result& r) {
  std::string out;
  json::Writer w(&out);
  WriteResult(w, r);
  return out;
}

std::optional<double> HeaderMs(const http::Header& header, std::string_view name) {
  std::string value = header.Get(name);
  if (value.empty()) return std::nullopt;
  auto ms = text::ParseFloat(value, text::ParseFloatOptions{.allow_hex = true});
  // Text such as "NaN" or "Inf" can name a float that JSON has no way to write, hence this second
  // check.
  if (!ms || !std::isfinite(*ms)) return std::nullopt;
  return *ms;
}

int64_t ScoreIndex(double score) {
  double r = std::round(score);
  // 2^63 is exact as a double; anything at or past it (or NaN) has no int64 value.
  constexpr double kLimit = 9223372036854775808.0;
  // Written as a negated range so that NaN, for which both comparisons are false, lands here too.
  // It must come before the cast, since converting an out-of-range double to int64_t is undefined
  // behaviour. -2^63 itself passes and casts to the same minimum.
  if (!(r >= -kLimit && r < kLimit)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

bool NoulIsYes(double noul) { return noul >= kNoulYes; }

// For a noul from 0 to 1 the result lies between 0.5 and 1: 0.2 gives max(0.2, 0.8) = 0.8.
double NoulConfidence(double noul) { return std::max(noul, 1 - noul); }

}  // namespace zuvo::selector
