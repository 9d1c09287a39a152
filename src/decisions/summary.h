// The decisions part of a record, built from a decision request's head and its reply: every
// asked question in document order with its type, labels and answer, then answers to questions
// that were not asked. Shared by the decision proxy, the records of the gateway's own selector
// calls and mirroring. Pure functions, safe on any thread.
#pragma once

#include "base/http.h"
#include "selector/protocol.h"
#include "store/record.h"

namespace zuvo::decisions {

// What a record keeps of a decision call, far above real calls (a few questions of a few
// labels): the questions go into the record's index line, which must stay small enough to load
// again whatever the request held. Texts (ids, types, labels, answers) keep a prefix.
inline constexpr size_t kMaxRecordedQuestions = 256;
inline constexpr size_t kMaxRecordedLabels = 64;
inline constexpr size_t kMaxRecordedText = 256;  // bytes

// `reply` null: no reply read (questions get their type and labels only). `headers` null: the
// timings stay unset; otherwise they come from X-Zuvo-Forward-Ms and X-Zuvo-Total-Ms when
// finite. backend and source are left for the caller.
store::Decisions Summarize(const selector::RequestHead& head, const selector::Reply* reply,
                           const http::Header* headers);

// One answer into one question: type, confidence, top probability, then the answer text of a
// noul, a choice or a score (in that order of precedence).
void Fill(store::DecisionQuestion& q, const selector::ReplyAnswer& a);

}  // namespace zuvo::decisions
