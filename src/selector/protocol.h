// The Quillmark decision protocol as the selector client speaks it: the question and answer
// types, the request body it sends, the reply it decodes, the result it hands back (and that
// the dashboard's selector test answers with), and the small readings every party of the
// protocol shares (timing headers, score index, noul verdict).
//
// Everything here is a plain value or a pure function, safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "base/json/json.h"
#include "base/result.h"

namespace zuvo::selector {

inline constexpr std::string_view kProtocol = "quillmark";
inline constexpr std::string_view kPath = "/v1/quillmark";
// Reply headers with the backend's own timing, in (possibly fractional) milliseconds.
inline constexpr std::string_view kForwardMsHeader = "X-Zuvo-Forward-Ms";
inline constexpr std::string_view kTotalMsHeader = "X-Zuvo-Total-Ms";

// Question types.
inline constexpr std::string_view kTypeNoul = "noul";
inline constexpr std::string_view kTypeChoice = "choice";
inline constexpr std::string_view kTypeScore = "score";

// A noul of this or more reads as "yes".
inline constexpr double kNoulYes = 0.5;

// One question, written as {"type","instructions","criteria"?}.
struct Question {
  std::string type{};
  std::string instructions{};
  // Raw JSON: an object (labels to descriptions, for "choice") or an array of labels (for
  // "score"); left out when unset. Written compact, in its own member order.
  std::optional<std::string> criteria{};
};

// One answer as the client reads it. Other members of a reply's answer are ignored.
struct Answer {
  std::string type{};
  std::string choice{};  // left out when empty
  std::optional<double> score{};
  std::optional<double> noul{};
  std::optional<double> confidence{};
  std::map<std::string, double> probabilities{};  // left out when empty

  bool operator==(const Answer&) const = default;
};

// What one selector call returns. Named as the system names it; inside this namespace the
// base template is spelled zuvo::Result.
struct Result {
  // Question id -> answer. Unset when the reply had no (or a null) "answers": written null.
  std::optional<std::map<std::string, Answer>> answers{};
  // The reply's "usage" exactly as sent (raw JSON, "null" included; re-encoded only when its
  // strings hold invalid UTF-8); left out when empty.
  std::string usage{};
  // Whole milliseconds from the first send to the decoded reply, both attempts included.
  int64_t wall_ms = 0;
  // The backend's compute time (X-Zuvo-Forward-Ms); left out when unset.
  std::optional<double> forward_ms{};

  // The answer to question `id`, or null.
  const Answer* Find(std::string_view id) const;
};

// ---- What the decision proxy and the records read ----

// The members of a decision request that the proxy reads.
struct RequestHead {
  std::string model{};
  std::string state{};      // raw JSON as sent ("null" included); "" when absent
  std::string questions{};  // raw JSON as sent; "" when absent
  bool think = false;
};

// One question of a request, as the records read it.
struct HeadQuestion {
  std::string id{};
  std::string type{};
  std::string criteria{};  // raw JSON; "" when absent or unreadable
};

// The token counts of a reply.
struct Usage {
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;

  bool operator==(const Usage&) const = default;
};

// An answer with every member the protocol defines.
struct ReplyAnswer {
  std::string type{};
  std::string choice{};
  std::optional<double> score{};
  std::optional<double> noul{};
  std::optional<double> confidence{};
  std::map<std::string, double> probabilities{};
  std::map<std::string, std::string> legend{};  // decimal index -> label, for "score"

  bool operator==(const ReplyAnswer&) const = default;
};

// A reply (status < 300) with every member the protocol defines.
struct Reply {
  std::string model{};
  std::map<std::string, ReplyAnswer> answers{};  // ids that were not asked included
  std::optional<Usage> usage{};                  // unset when absent or null
};

// Reads the request head of a decision request body. Members that read are kept even when
// another fails; a body that is not valid JSON (or not an object) gives an empty head. The
// first failure met, if any, goes to *failure (which may be null).
RequestHead ReadRequestHead(std::string_view body, std::optional<Error>* failure = nullptr);
// The same over the body's parse (json::Parse) when the caller holds one.
RequestHead ReadRequestHead(json::Value root, std::optional<Error>* failure = nullptr);

// The questions of a head's raw `questions`, in document order, duplicates kept; none when it
// is not a JSON object. A question that does not read gives an empty type and criteria.
std::vector<HeadQuestion> HeadQuestions(std::string_view questions);

// Decodes a reply body with every protocol member; fails (kInvalid) on a body that is not
// JSON or whose members have the wrong types.
zuvo::Result<Reply> ParseReply(std::string_view body);

// "<base_url without any trailing '/'>/v1/quillmark".
std::string QuillmarkURL(std::string_view base_url);

// The request body {"model","questions","state"}: questions in ascending id order, objects of
// `state` with their keys sorted (as a map is written), `<>&` escaped. Fails only on a
// criteria that is not valid JSON or a state holding NaN or an infinity.
zuvo::Result<std::string> EncodeRequest(std::string_view model,
                                        const std::map<std::string, Question>& questions,
                                        json::Value state);

// Decodes a reply body (status < 300) into a Result: "answers" and "usage" are read, member
// names matched case-insensitively, the last of duplicates winning; everything else is
// ignored. wall_ms and forward_ms are left for the caller. Errors (kInvalid) carry the JSON
// decoder's message: a syntax error, or a type mismatch such as
// "json: cannot unmarshal string into Go struct field Answer.answers.score of type float64".
zuvo::Result<Result> DecodeResult(std::string_view body);

// The JSON of a result or answer, members in the protocol's order, maps with sorted keys;
// escaping follows the writer's options. Never fails: every number held is finite.
void WriteResult(json::Writer& w, const Result& r);
void WriteAnswer(json::Writer& w, const Answer& a);
// WriteResult into a string with <, > and & escaped, as answers are written.
std::string ResultJSON(const Result& r);

// A timing header read as a decimal (or hexadecimal) floating-point number of milliseconds;
// unset when missing, unparsable, out of range or not finite, so it can always be written
// as JSON.
std::optional<double> HeaderMs(const http::Header& header, std::string_view name);

// The label index a score names: the score rounded to the nearest whole number, halves away
// from zero (1.5 -> 2, -0.5 -> -1). A score beyond the int64 range (or NaN) gives INT64_MIN,
// which, like every negative index, names no label.
int64_t ScoreIndex(double score);

// Whether a noul reads as "yes" (0.5 and above).
bool NoulIsYes(double noul);
// The confidence a noul implies when none is given: the larger of noul and 1 - noul.
double NoulConfidence(double noul);

}  // namespace zuvo::selector
