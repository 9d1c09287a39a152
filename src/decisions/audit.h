// The decisions audit: the query filter shared by the audit routes and the statistics, the
// audit item made from one logged decision call's summary line (its questions with recorded
// outcomes and scoring, and its mirror record), and the scoring rules.
//
// Everything works on the request log's index lines, never on record files. Plain values and
// pure functions, safe on any thread; an Audit reads the logs through their own locks, the
// mirror records from the mirror log's file as each item is made.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http_server.h"
#include "base/json/json.h"
#include "base/result.h"
#include "base/time.h"
#include "decisions/logs.h"
#include "decisions/mirror_log.h"
#include "store/record.h"

namespace zuvo::decisions {

struct Filter {
  std::optional<Time> from;  // calls at or after
  std::optional<Time> to;    // calls before
  std::string question;      // question level
  std::string model;
  std::string backend;
  std::string client;
  std::string key;
  std::string answer;  // question level
  std::string source;
  std::string status;           // "ok" or "error"
  std::optional<double> below;  // question level: confidence below
  std::string outcome;          // "with" or "without"

  bool QuestionFilters() const { return !question.empty() || !answer.empty() || below; }
};

// A query parameter's first value ("" when absent).
using QueryFunc = std::function<std::string(std::string_view)>;
// The filter of a request's query; the first failure (kInvalid) is the 400's text.
Result<Filter> ParseFilter(const QueryFunc& query, const Time& now);
Result<Filter> ParseFilter(const http::Request& r, const Time& now);
// Unix seconds, RFC 3339, "YYYY-MM-DDTHH:MM" (UTC) or a date (midnight UTC); "" gives nullopt.
Result<std::optional<Time>> ParseFilterTime(std::string_view s);
// "<decimal>d" days, or a Go duration; in nanoseconds.
Result<int64_t> ParseFilterDuration(std::string_view s);

bool MatchRecord(const Filter& f, const store::Record& r);
bool MatchQuestion(const Filter& f, const store::DecisionQuestion& q);
// Status 400 or more, or an error text.
bool IsError(const store::Record& r);

struct ItemQuestion {
  store::DecisionQuestion q;
  std::optional<std::string> outcome;  // raw JSON
  std::optional<Time> outcome_time;
  std::optional<bool> correct;
  bool matched = true;
};

// One decision call as the audit shows it.
struct Item {
  store::Record rec;  // the summary line; decisions is always set
  std::vector<ItemQuestion> questions;
  std::optional<MirrorResult> mirror;
};

void WriteItem(json::Writer& w, const Item& item);
std::string ItemJSON(const Item& item);

// Whether the question's answer matches the outcome (raw JSON), or why it cannot be scored.
Result<bool> Correct(std::string_view outcome, const store::DecisionQuestion& q);

// The state of one listing, statistics or outcome request: the filter and every outcome
// recorded when it was made. Making it brings the mirror log's index up to date with its file.
class Audit {
 public:
  Audit(Filter f, const JsonlLog<Outcome>& outcomes, const MirrorLog& mirrors);
  // The item of a logged call, or nullopt when the filter leaves it out. Without `with_mirror`
  // the item's mirror record is left for AddMirror (a read of the mirror log's file).
  std::optional<Item> Make(const store::Record& r, bool with_mirror = true) const;
  void AddMirror(Item& item) const;
  const Filter& filter() const { return f_; }

 private:
  Filter f_;
  const MirrorLog& mirrors_;
  // request id -> question id -> outcome
  std::map<std::string, std::map<std::string, Outcome>, std::less<>> outcomes_;
};

}  // namespace zuvo::decisions
