/*
 * Turns the head of a decision request and its reply, if there is one, into the bounded summary
 * kept in a record. Summarize goes through the asked questions first and then through answers
 * nobody asked for; Fill copies each answer into its question, and bound then cuts texts and
 * labels to the limits. That order matters, because a score is turned into text by its place in
 * the full label list.
 */
#include "decisions/summary.h"

#include <algorithm>
#include <set>
#include <string>

#include "base/text.h"
#include "ir/ir.h"

namespace zuvo::decisions {
namespace {

void cut(std::string& s) { s.resize(text::PrefixBytes(s, kMaxRecordedText).size()); }

// Bounds a question once its answer was read against all of its labels.
void bound(store::DecisionQuestion& q) {
  cut(q.id);
  cut(q.type);
  cut(q.answer);
  cut(q.choice);
  if (q.labels.size() > kMaxRecordedLabels) q.labels.resize(kMaxRecordedLabels);
  for (std::string& l : q.labels) cut(l);
}

}  // namespace

store::Decisions Summarize(const selector::RequestHead& head, const selector::Reply* reply,
                           const http::Header* headers) {
  store::Decisions d;
  d.think = head.think;
  d.state_bytes = static_cast<int64_t>(head.state.size());
  if (headers) {
    d.forward_ms = selector::HeaderMs(*headers, selector::kForwardMsHeader);
    d.total_ms = selector::HeaderMs(*headers, selector::kTotalMsHeader);
  }
  std::set<std::string, std::less<>> asked;
  for (selector::HeadQuestion& hq : selector::HeadQuestions(head.questions)) {
    if (d.questions.size() >= kMaxRecordedQuestions) break;
    store::DecisionQuestion q;
    q.id = std::move(hq.id);
    q.type = std::move(hq.type);
    q.labels = ir::CriteriaLabels(hq.criteria);
    if (reply) {
      if (auto it = reply->answers.find(q.id); it != reply->answers.end()) Fill(q, it->second);
    }
    // Remembers the id before bound cuts it. With a cut id, the answer to a question with an
    // overlong id would not be found here and would be recorded again as unasked.
    asked.insert(q.id);
    bound(q);
    d.questions.push_back(std::move(q));
  }
  if (reply) {
    for (const auto& [id, a] : reply->answers) {
      // Asked questions take the places first. If they filled the limit, this loop ends at once,
      // so those left out are not mistaken for unasked ones.
      if (d.questions.size() >= kMaxRecordedQuestions) break;
      if (asked.count(id)) continue;
      store::DecisionQuestion q;
      q.id = id;
      Fill(q, a);
      bound(q);
      d.questions.push_back(std::move(q));
    }
  }
  return d;
}

void Fill(store::DecisionQuestion& q, const selector::ReplyAnswer& a) {
  if (!a.type.empty()) q.type = a.type;
  q.confidence = a.confidence;
  for (const auto& [key, p] : a.probabilities) {
    // Keeps the highest probability, whichever label it belongs to.
    if (!q.top_prob || p > *q.top_prob) q.top_prob = p;
  }
  // Applies to a noul type, or to an answer that has nothing but a noul value. A question typed
  // noul whose answer lacks the value stays unanswered, even if a choice or score came with it.
  if (q.type == selector::kTypeNoul || (a.noul && a.choice.empty() && !a.score)) {
    if (!a.noul) return;
    q.noul = *a.noul;
    q.answer = selector::NoulIsYes(*a.noul) ? "yes" : "no";
    double m = selector::NoulConfidence(*a.noul);
    // The confidence derived from the noul value only fills gaps; figures given in the reply win.
    if (!q.confidence) q.confidence = m;
    if (!q.top_prob) q.top_prob = m;
  } else if (!a.choice.empty()) {
    q.choice = a.choice;
    q.answer = a.choice;
  } else if (a.score) {
    q.score = *a.score;
    int64_t index = selector::ScoreIndex(*a.score);
    // The reply's own legend comes first, then the question's labels, then the bare number. With
    // labels low, mid, high and no legend, index 2 gives "high" and index 5 gives "5".
    auto label = a.legend.find(std::to_string(index));
    if (label != a.legend.end() && !label->second.empty()) {
      q.answer = label->second;
    } else if (index < 0 || index >= static_cast<int64_t>(q.labels.size())) {
      q.answer = std::to_string(index);
    } else {
      q.answer = q.labels[static_cast<size_t>(index)];
    }
    if (q.labels.empty() && !a.legend.empty()) {
      // Looks keys up by number so that labels land at their index whatever order the legend is
      // stored in; a missing key leaves an empty label in its place.
      for (size_t i = 0; i < a.legend.size(); ++i) {
        auto it = a.legend.find(std::to_string(i));
        q.labels.push_back(it == a.legend.end() ? "" : it->second);
      }
    }
  }
}

}  // namespace zuvo::decisions
