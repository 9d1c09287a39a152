// The Quillmark decision-protocol reader and criteria labels.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "ir/ir.h"
#include "ir/ir_internal.h"

namespace zuvo::ir {

namespace internal {

namespace {

struct QuillmarkBody {
  std::string_view model;
  json::Value state;
  json::Value questions;
};

Result<QuillmarkBody> decodeQuillmark(json::Value body) {
  ZUVO_TRY(CheckTop(body, "ir.quillmarkRequest"));
  QuillmarkBody b;
  static constexpr std::array<std::string_view, 3> kFields = {"model", "state", "questions"};
  ZUVO_TRY(DecodeFields(body, kFields, [&](size_t k, json::Value v) -> Result<void> {
    switch (k) {
      case 0:
        return StrictString(v, "quillmarkRequest.model", &b.model);
      case 1:
        b.state = v;
        return {};
      default:
        b.questions = v;
        return {};
    }
  }));
  return b;
}

}  // namespace

Result<Request> ReadQuillmark(json::Value body) {
  ZUVO_ASSIGN_OR_RETURN(QuillmarkBody q, decodeQuillmark(body));
  Builder b(q.model, false, 0, 0);
  if (Present(q.state)) {
    // A text state is sized by its decoded text, any other by its JSON text.
    std::string_view text = q.state.IsString() ? q.state.Str()
                            : q.state.IsNull() ? std::string_view()
                                               : q.state.Raw();
    SetPreview(&b.Add("state", kKindState, "", -1, 0, static_cast<int64_t>(text.size())).preview,
               text);
  }
  // The questions in document order, duplicates kept: the parsed object's members are exactly
  // what an ordered member read of its text gives.
  if (q.questions.IsObject()) {
    static constexpr std::array<std::string_view, 3> kFields = {"type", "instructions", "criteria"};
    int64_t i = 0;
    for (json::Member m : q.questions.Members()) {
      if (b.Full()) break;
      std::string_view type, instructions;
      json::Value criteria;
      ForEachField(m.value, kFields, [&](size_t k, json::Value f) {
        if (k == 0) {
          LenientString(f, &type);
        } else if (k == 1) {
          LenientString(f, &instructions);
        } else {
          criteria = f;
        }
      });
      Block& blk =
          b.Add(m.key, kKindQuestion, "", -1, i, static_cast<int64_t>(m.value.Raw().size()));
      SetPreview(&blk.preview, instructions);
      blk.name.assign(type);
      blk.labels = CriteriaLabels(criteria);
      ++i;
    }
  }
  return std::move(b).Finish();
}

}  // namespace internal

std::vector<std::string> CriteriaLabels(json::Value criteria) {
  std::vector<std::string> labels;
  if (criteria.IsObject()) {
    labels.reserve(criteria.size());
    for (json::Member m : criteria.Members()) labels.emplace_back(m.key);
    return labels;
  }
  if (!criteria.IsArray()) return labels;
  // Other values are written as a decode into Go's `any` and a Marshal would write them; a
  // number beyond the double range fails that decode, and with it every label.
  json::WriteOptions options;
  options.escape_html = true;
  options.sort_keys = true;
  options.float_numbers = true;
  labels.reserve(criteria.size());
  for (json::Value e : criteria.Items()) {
    if (e.IsString()) {
      labels.emplace_back(e.Str());
      continue;
    }
    auto text = json::Write(e, options);
    if (!text) return {};
    labels.push_back(std::move(*text));
  }
  return labels;
}

std::vector<std::string> CriteriaLabels(std::string_view raw) {
  if (raw.empty()) return {};
  if (auto doc = json::Parse(raw); doc && doc->Root().IsArray()) {
    return CriteriaLabels(doc->Root());
  }
  // Not a list: the member names, read as an ordered member read does (a cut object still
  // gives its complete members).
  auto members = json::OrderedMembers(raw);
  if (!members) return {};
  std::vector<std::string> labels;
  labels.reserve(members->size());
  for (json::RawMember& m : *members) labels.push_back(std::move(m.key));
  return labels;
}

}  // namespace zuvo::ir
