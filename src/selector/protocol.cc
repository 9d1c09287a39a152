#include "selector/protocol.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/text.h"

namespace zuvo::selector {
namespace {

constexpr std::string_view kStructField = "Go struct field ";

// The JSON decoder names a failing field by its own name only; the reply decoder reports it
// with the path from the answer type down, so the message says where in the reply it was.
Error qualify(Error e, std::string_view prefix) {
  size_t at = e.message.find(kStructField);
  if (at != std::string::npos) e.message.insert(at + kStructField.size(), prefix);
  return e;
}

std::string_view kindWord(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull:
      return "null";
    case json::Kind::kBool:
      return "bool";
    case json::Kind::kNumber:
      return "number";
    case json::Kind::kString:
      return "string";
    case json::Kind::kArray:
      return "array";
    case json::Kind::kObject:
      return "object";
  }
  return "value";
}

zuvo::Result<void> decodeProbabilities(json::Value v, std::map<std::string, double>* out) {
  if (!v.IsObject()) {
    return Failf(Code::kInvalid,
                 "json: cannot unmarshal {} into Go value of type map[string]float64", kindWord(v));
  }
  for (auto [key, item] : v.Members()) {
    double d = 0;
    if (!item.IsNull()) ZUVO_TRY(json::ObjectDecoder::DecodeInto(item, &d));
    (*out)[std::string(key)] = d;
  }
  return {};
}

zuvo::Result<Answer> decodeAnswer(json::Value v) {
  Answer a;
  if (v.IsNull()) return a;
  if (!v.IsObject()) {
    return Failf(Code::kInvalid,
                 "json: cannot unmarshal {} into Go struct field Result.answers of type "
                 "selector.Answer",
                 kindWord(v));
  }
  json::ObjectDecoder d(v);
  d.Field("type", &a.type)
      .Field("choice", &a.choice)
      .Field("score", &a.score)
      .Field("noul", &a.noul)
      .Field("confidence", &a.confidence)
      .Field("probabilities",
             [&a](json::Value p) { return decodeProbabilities(p, &a.probabilities); });
  auto done = d.Finish();
  if (!done) return Fail(qualify(done.error(), "Answer.answers."));
  return a;
}

}  // namespace

const Answer* Result::Find(std::string_view id) const {
  if (!answers) return nullptr;
  auto it = answers->find(std::string(id));
  return it == answers->end() ? nullptr : &it->second;
}

std::string QuillmarkURL(std::string_view base_url) {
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
                 kindWord(root));
  }
  json::Value answers;
  json::Value usage;
  json::ObjectDecoder d(root);
  d.Field("answers", &answers).Field("usage", &usage);
  ZUVO_TRY(d.Finish());
  if (usage.Exists()) r.usage = std::string(usage.Raw());
  if (answers.IsNull()) return r;
  if (!answers.IsObject()) {
    return Failf(Code::kInvalid,
                 "json: cannot unmarshal {} into Go struct field Result.answers of type "
                 "map[string]selector.Answer",
                 kindWord(answers));
  }
  auto& m = r.answers.emplace();
  for (auto [id, v] : answers.Members()) {
    ZUVO_ASSIGN_OR_RETURN(m[std::string(id)], decodeAnswer(v));
  }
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
  if (!ms || !std::isfinite(*ms)) return std::nullopt;
  return *ms;
}

int64_t ScoreIndex(double score) {
  double r = std::round(score);
  // 2^63 is exact as a double; anything at or past it (or NaN) has no int64 value.
  constexpr double kLimit = 9223372036854775808.0;
  if (!(r >= -kLimit && r < kLimit)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(r);
}

bool NoulIsYes(double noul) { return noul >= kNoulYes; }

double NoulConfidence(double noul) { return std::max(noul, 1 - noul); }

}  // namespace zuvo::selector
