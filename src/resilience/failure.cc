/*
 * Turns an upstream's error answer, transport error or stream event into a Failure: a class plus
 * the message, type, status, wait and token numbers found in it. A Walker descends the JSON,
 * including JSON packed inside strings, and collects messages and codes; classify then reads the
 * numbers from the joined text and picks the class by an ordered chain of tests. The order of
 * those tests is part of the behaviour, since one error can satisfy several. The compiled patterns
 * are built once and shared read-only by all calls.
 */
#include "resilience/failure.h"

#include <cmath>
#include <memory>
#include <vector>

#include "base/regex.h"
#include "base/text.h"
#include "base/time.h"

namespace zuvo::resilience {
namespace {

// Indexed by the enum's numeric value, so the names must stay in the order of the FailureClass
// enumerators.
constexpr std::array<std::string_view, 9> kClassNames = {
    "context_overflow", "output_too_large",  "rate_limited", "overloaded",
    "provider_error",   "model_unavailable", "auth",         "bad_request",
    "unknown",
};

// With logging off, a pattern that does not compile gives no sign: matching against it simply
// returns false.
std::unique_ptr<const RE2> compile(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  return std::make_unique<const RE2>(regex::In(pattern), opts);
}

// Held by pointer because an RE2 object can be neither copied nor moved into a vector.
std::vector<std::unique_ptr<const RE2>> compileAll(std::initializer_list<std::string_view> ps) {
  std::vector<std::unique_ptr<const RE2>> out;
  for (std::string_view p : ps) out.push_back(compile(p));
  return out;
}

// Every pattern of the classifier; the class and number patterns read lower-cased text.
struct Patterns {
  // Anchored at both ends, so only a message that says nothing else counts as generic. It is
  // matched against the original text, hence the (?i).
  std::unique_ptr<const RE2> generic = compile(
      R"((?i)^(provider returned error|backend request failed with status \d+|upstream error|)"
      R"(internal server error)$)");
  std::unique_ptr<const RE2> context = compile(
      R"(context length|context window|context limit|context_length_exceeded|prompt is too long|)"
      R"(too many (?:input )?tokens|input is too long|input too long|reduce the length|)"
      R"(exceeds the maximum number of tokens|input token count|request too large for model|)"
      R"(maximum context)");
  std::unique_ptr<const RE2> output_field = compile(
      R"(max_tokens|max_completion_tokens|max_output_tokens|output tokens|completion tokens)");
  // Too broad to use alone, as "must be" fits many errors; classify also demands a match of
  // output_field.
  std::unique_ptr<const RE2> too_large = compile(
      R"(too large|exceeds?|at most|maximum allowed|must be|greater than|above maximum|> \d+|)"
      R"(<= \d+|less than or equal)");
  std::unique_ptr<const RE2> model = compile(
      R"(not a valid model|model_not_found|model not found|no endpoints found|unknown model|)"
      R"(model .* does not exist|does not exist or you do not have access|)"
      R"(no allowed providers are available)");
  // In each list the first pattern that yields a number wins. From "195000 + 8192 > 200000" the
  // three lists take window 200000, input 195000 and output 8192.
  std::vector<std::unique_ptr<const RE2>> window = compileAll({
      R"(maximum context length (?:is|of) (\d+))",
      R"(context (?:window|length|limit)(?: of| is)? (\d+))",
      R"(\d+ \+ \d+ > (\d+))",
      R"(tokens > (\d+) maximum)",
      R"(maximum number of tokens allowed \((\d+)\))",
  });
  std::vector<std::unique_ptr<const RE2>> input = compileAll({
      R"((\d+) tokens from the input)",
      R"(\((\d+) in the messages)",
      R"(\((\d+) of text input)",
      R"(messages resulted in (\d+) tokens)",
      R"(prompt is too long: (\d+) tokens)",
      R"(input token count \((\d+)\))",
      R"((\d+) \+ \d+ > \d+)",
  });
  std::vector<std::unique_ptr<const RE2>> output = compileAll({
      R"((\d+) tokens for the completion)",
      R"((\d+) in the completion)",
      R"((\d+) in the output)",
      R"(\d+ \+ (\d+) > \d+)",
      R"(max_(?:completion_|output_)?tokens(?: is too large)?: (\d+))",
  });
  std::vector<std::unique_ptr<const RE2>> max_output = compileAll({
      R"(supports at most (\d+) (?:completion|output) tokens)",
      R"(> (\d+), which is the maximum allowed number of output tokens)",
      R"(max(?:imum)? (?:completion|output) tokens(?: is| of)? (\d+))",
      R"(must be (?:less than or equal to|at most|<=) `?(\d+))",
      R"(expected a value <= (\d+))",
  });
  // Needs (?i) because retryAfter gets the text before it is lower-cased. The \b makes the unit
  // match whole, so "20ms" is not read as 20 minutes.
  std::unique_ptr<const RE2> try_again =
      compile(R"((?i)try again in (\d+(?:\.\d+)?)\s*(ms|s|sec|seconds|m|min)\b)");
};

// A function-local static is built once even when several threads arrive together, and code
// running before the eager reference below is set can still call this.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Compiled at start-up rather than on the first failure, which is when a provider is in
// trouble and latency matters.
[[maybe_unused]] const Patterns& kEagerPatterns = patterns();

bool matches(const RE2& re, std::string_view text) {
  return RE2::PartialMatch(regex::In(text), re);
}

// The first number that a pattern of the list captures and that reads as an integer; 0 if none.
int64_t firstInt(const std::vector<std::unique_ptr<const RE2>>& list, std::string_view text) {
  re2::StringPiece in = regex::In(text);
  for (const auto& re : list) {
    std::string group;
    // A number too long for an integer does not end the search; the next pattern gets its turn.
    if (!RE2::PartialMatch(in, *re, &group)) continue;
    if (auto n = text::ParseInt(group)) return *n;
  }
  return 0;
}

// What the walk of an error body collects.
class Walker {
 public:
  struct Message {
    std::string text;
    int depth;
  };

  void Walk(json::Value v, int depth) {
    // Bounds the recursion on input from outside; whatever lies deeper is ignored.
    if (depth > kMaxWalkDepth) return;
    switch (v.kind()) {
      case json::Kind::kString:
        walkString(v.Str(), depth);
        break;
      case json::Kind::kArray:
        for (json::Value item : v.Items()) Walk(item, depth + 1);
        break;
      case json::Kind::kObject:
        walkObject(v, depth);
        break;
      default:
        break;
    }
  }

  // The chosen message and the outer one: the deepest specific message wins (the earliest
  // among equals), and a wrapper's first message becomes the outer one.
  std::pair<std::string, std::string> Best() const {
    if (messages_.empty()) return {};
    size_t best = 0;
    int64_t best_score = 0;
    for (size_t i = 0; i < messages_.size(); ++i) {
      int64_t score = messages_[i].depth;
      // The penalty outweighs depth: a generic message at depth 1 scores -999 and loses to a
      // specific one at depth 0. If all are generic, the deepest still wins.
      if (matches(*patterns().generic, messages_[i].text)) score -= 1000;
      if (i == 0 || score > best_score) {
        best = i;
        best_score = score;
      }
    }
    // Empty when the first message is itself the chosen one, so the same text is not reported
    // twice.
    std::string outer = best == 0 ? std::string() : messages_[0].text;
    return {messages_[best].text, outer};
  }

  // All messages joined by line feeds: the text the class and the numbers are read from.
  std::string Text() const {
    std::string out;
    for (size_t i = 0; i < messages_.size(); ++i) {
      if (i > 0) out += '\n';
      out += messages_[i].text;
    }
    return out;
  }

  const std::vector<Message>& messages() const { return messages_; }
  const std::string& type() const { return type_; }
  const std::string& provider() const { return provider_; }
  int status() const { return status_; }

 private:
  void walkString(std::string_view s, int depth) {
    std::string_view trimmed = text::TrimSpace(s);
    if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[')) {
      // Some gateways pass on the upstream's error as JSON in a string. Text that only looks like
      // JSON fails to parse and is kept as a message.
      if (auto doc = json::Parse(trimmed)) {
        Walk(doc->Root(), depth + 1);
        return;
      }
    }
    push(trimmed, depth);
  }

  // Reads this level before descending, which decides the winners: an inner type replaces an outer
  // one, while for status and provider the first one found stays.
  void walkObject(json::Value obj, int depth) {
    if (json::Value m = obj.Find("message"); m.IsString()) walkString(m.Str(), depth);
    // "error" is skipped because it only labels the envelope and would hide a useful type.
    if (json::Value t = obj.Find("type"); t.IsString() && !t.Str().empty() && t.Str() != "error") {
      type_ = std::string(t.Str());
    }
    if (json::Value c = obj.Find("code"); c.Exists()) readCode(c);
    for (std::string_view key : {"error", "detail", "details"}) {
      if (json::Value inner = obj.Find(key); inner.Exists()) Walk(inner, depth + 1);
    }
    if (json::Value meta = obj.Find("metadata"); meta.IsObject()) {
      if (json::Value name = meta.Find("provider_name"); name.IsString() && provider_.empty()) {
        provider_ = std::string(name.Str());
      }
      if (json::Value raw = meta.Find("raw"); raw.Exists()) Walk(raw, depth + 1);
    }
  }

  void readCode(json::Value c) {
    std::string_view digits;
    if (c.IsString()) {
      // A code replaces the type only if it is known to StatusForType and the type is missing or
      // vague. "invalid_request_error" with code "context_length_exceeded" ends up as the latter.
      if ((type_.empty() || type_ == "invalid_request_error") && StatusForType(c.Str()) != 0) {
        type_ = std::string(c.Str());
      }
      digits = c.Str();
    } else if (c.IsNumber()) {
      digits = c.NumberText();
    }
    if (digits.empty() || status_ != 0) return;
    // Accepts 429 and "429" alike; the range keeps a provider's private error numbers from passing
    // as HTTP statuses.
    if (auto n = text::ParseInt(digits); n && *n >= 100 && *n <= 599) {
      status_ = static_cast<int>(*n);
    }
  }

  void push(std::string_view s, int depth) {
    s = text::TrimSpace(s);
    if (s.empty()) return;
    // A repeated text keeps its first position and depth, so a wrapper that copies the inner
    // message does not count as a second one.
    for (const Message& m : messages_) {
      if (m.text == s) return;
    }
    messages_.push_back(Message{std::string(s), depth});
  }

  std::vector<Message> messages_;
  std::string type_;
  std::string provider_;
  int status_ = 0;
};

// Statuses under which the wording may point to a size problem. 0 means no status is known, which
// leaves the text to decide.
bool clientSide(int s) { return s == 0 || s == 400 || s == 413 || s == 422; }

// Reads the four numbers from `text` and sets the class.
void classify(Failure& f, std::string_view raw_text) {
  const Patterns& p = patterns();
  std::string text = zuvo::text::ToLower(raw_text);
  f.window = firstInt(p.window, text);
  f.input = firstInt(p.input, text);
  f.output = firstInt(p.output, text);
  f.max_output = firstInt(p.max_output, text);

  // The type stands in for a missing status only in this decision; f.status itself is not changed
  // here.
  int s = f.status != 0 ? f.status : StatusForType(f.type);
  std::string t = zuvo::text::ToLower(f.type);
  auto is = [&](FailureClass c) { f.failure_class = c; };
  // Tested first because rate limit messages often speak of tokens too: "too many tokens" would
  // otherwise match the context pattern when the status is 400.
  if (s == 429 || t == "rate_limit_error" || t == "rate_limit_exceeded") {
    return is(FailureClass::kRateLimited);
  }
  if (s == 401 || s == 403 || t == "authentication_error" || t == "permission_error") {
    return is(FailureClass::kAuth);
  }
  if (clientSide(s) && (matches(*p.context, text) || t == "context_length_exceeded")) {
    // A window that leaves room for the input means the output limit is what does not fit.
    bool output_is_the_problem =
        f.window > 0 && ((f.input > 0 && f.window - f.input >= 16) ||
                         (f.input == 0 && f.output > 0 && f.output >= f.window / 2));
    return is(output_is_the_problem ? FailureClass::kOutputTooLarge
                                    : FailureClass::kContextOverflow);
  }
  if (clientSide(s) && matches(*p.output_field, text) && matches(*p.too_large, text)) {
    return is(FailureClass::kOutputTooLarge);
  }
  // Has to precede the general test for 500 and above, which would claim 503 and 529 as provider
  // errors.
  if (s == 529 || s == 503 || t == "overloaded_error" || t == "overloaded") {
    return is(FailureClass::kOverloaded);
  }
  // A 404 needs no wording. Other 4xx statuses need a model phrase, and those without one fall
  // through to bad_request.
  if (s == 404 || (s >= 400 && s <= 499 && matches(*p.model, text))) {
    return is(FailureClass::kModelUnavailable);
  }
  if (s >= 500) return is(FailureClass::kProviderError);
  if (s >= 400) return is(FailureClass::kBadRequest);
  is(FailureClass::kUnknown);
}

// A wait in nanoseconds from a count of `unit_ns`, clamped before it is converted so no input
// can overflow.
int64_t clampWait(double count, double unit_ns) {
  double ns = count * unit_ns;
  // Written as a negation so that NaN also gives 0. Infinity is caught by the next test, so the
  // final cast sees only values that fit.
  if (!(ns > 0)) return 0;
  if (ns >= static_cast<double>(kMaxRetryAfterNs)) return kMaxRetryAfterNs;
  return static_cast<int64_t>(ns);
}

std::optional<double> nonNegativeNumber(std::string_view s) {
  auto v = text::ParseFloat(text::TrimSpace(s));
  // The negated comparison turns away NaN along with negative numbers.
  if (!v || !(*v >= 0)) return std::nullopt;
  return *v;
}

// Tries the sources from most to least exact: milliseconds header, standard header, then the
// wording. The first readable one wins even when it says 0, and an unreadable header falls through
// to the next. A result of 0 means no wait is known or needed.
int64_t retryAfter(const http::Header* headers, std::string_view text, const Clock& clock) {
  if (headers != nullptr) {
    if (headers->Has("Retry-After-Ms")) {
      if (auto ms = nonNegativeNumber(headers->Get("Retry-After-Ms"))) return clampWait(*ms, 1e6);
    }
    if (headers->Has("Retry-After")) {
      std::string value = headers->Get("Retry-After");
      if (auto secs = nonNegativeNumber(value)) return clampWait(*secs, 1e9);
      // Retry-After may hold a date instead of seconds. A date already past gives 0, not a
      // negative wait.
      if (auto when = ParseHTTPDate(text::TrimSpace(value))) {
        int64_t until = when->Sub(clock.Now());
        return until <= 0 ? 0 : std::min(until, kMaxRetryAfterNs);
      }
    }
  }
  std::string count, unit;
  if (RE2::PartialMatch(regex::In(text), *patterns().try_again, &count, &unit)) {
    auto v = text::ParseFloat(count);
    if (!v) return 0;
    unit = text::ToLowerASCII(unit);
    // Seconds unless the unit says otherwise: "try again in 1.5s" gives 1,500,000,000 ns and "2m"
    // gives 120 seconds.
    double unit_ns = 1e9;
    if (unit == "ms") {
      unit_ns = 1e6;
    } else if (unit == "m" || unit == "min") {
      unit_ns = 60e9;
    }
    return clampWait(*v, unit_ns);
  }
  return 0;
}

}  // namespace

std::string_view FailureClassName(FailureClass c) { return kClassNames[static_cast<size_t>(c)]; }

std::optional<FailureClass> ParseFailureClass(std::string_view name) {
  // Goes through FailureClassName so that both directions share one table. The match is exact,
  // including case.
  for (FailureClass c : kFailureClasses) {
    if (FailureClassName(c) == name) return c;
  }
  return std::nullopt;
}

// The status a provider's error type implies, 0 if the type is not known. readCode relies on that
// 0 to tell a known type from an arbitrary code.
int StatusForType(std::string_view type) {
  std::string t = text::ToLower(type);
  if (t == "tokens" || t == "requests" || t == "rate_limit_error" || t == "rate_limit_exceeded") {
    return 429;
  }
  if (t == "overloaded" || t == "overloaded_error" || t == "server_is_overloaded") return 529;
  if (t == "api_error" || t == "server_error" || t == "internal_server_error") return 500;
  if (t == "not_found_error") return 404;
  if (t == "permission_error") return 403;
  if (t == "authentication_error") return 401;
  if (t == "request_too_large" || t == "invalid_request_error" || t == "context_length_exceeded") {
    return 400;
  }
  return 0;
}

// Class, status and message are written even when empty or zero. The rest is left out at its empty
// value, so a reader must take a missing number as not found.
void Failure::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("class");
  w.String(class_name());
  w.Key("status");
  w.Int(status);
  w.Key("message");
  w.String(message);
  auto str = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    w.Key(key);
    w.String(v);
  };
  auto num = [&](std::string_view key, int64_t v) {
    if (v == 0) return;
    w.Key(key);
    w.Int(v);
  };
  str("outer", outer);
  str("type", type);
  str("upstream_provider", upstream_provider);
  num("retry_after_ns", retry_after_ns);
  num("window", window);
  num("input", input);
  num("output", output);
  num("max_output", max_output);
  w.EndObject();
}

// The HTTP status passed in outranks one found in the body, which is used only when the caller has
// 0. The clock serves only to turn a Retry-After date into a wait.
Failure Classify(int status, const http::Header* headers, std::string_view body,
                 const Clock& clock) {
  Failure f;
  f.status = status;
  Walker walker;
  auto doc = json::Parse(body);
  if (doc) walker.Walk(doc->Root(), 0);
  f.type = walker.type();
  f.upstream_provider = walker.provider();
  std::tie(f.message, f.outer) = walker.Best();
  // A body that is not JSON, or holds no message, is reported by its trimmed start, capped in
  // length. classify still gets the walker's text, empty in that case, so status and type alone
  // choose the class.
  if (walker.messages().empty()) {
    f.message = std::string(text::TrimSpace(body).substr(0, kMaxRawMessageBytes));
  }
  if (f.status == 0) f.status = walker.status();
  std::string text = walker.Text();
  f.retry_after_ns = retryAfter(headers, text, clock);
  classify(f, text);
  return f;
}

// No answer arrived, so status and numbers stay 0 and the class is set directly, without going
// through classify.
Failure ClassifyTransport(const Error& err) {
  Failure f;
  f.failure_class = FailureClass::kProviderError;
  f.message = err.Is(Code::kTimeout) ? "upstream timed out: " + err.message : err.message;
  return f;
}

// Returns nothing for ordinary events, so it can be called on each event of a stream. An error
// shows itself by the event name, an error field, type "error" or type "response.failed".
std::optional<Failure> ClassifyStreamEvent(std::string_view event, std::string_view data) {
  auto doc = json::Parse(data);
  // JSON null decodes as an empty object would; any other non-object does not decode.
  bool decoded = doc && (doc->Root().IsObject() || doc->Root().IsNull());
  if (!decoded) {
    // Data that is no JSON object counts only under the event name "error"; its raw text then
    // serves as both message and classifier input.
    if (event != "error") return std::nullopt;
    Failure f;
    f.message = std::string(text::TrimSpace(data));
    classify(f, f.message);
    return f;
  }
  json::Value root = doc->Root();
  Walker walker;
  json::Value err = root.Find("error");
  if ((err.Exists() && !err.IsNull()) || root.Find("type").Str() == "error" || event == "error") {
    walker.Walk(root, 0);
  } else if (root.Find("type").Str() == "response.failed" && root.Find("response").IsObject() &&
             !root.Find("response").Find("error").IsNull()) {
    // Walked as an object holding only the response's error.
    walker.Walk(root.Find("response").Find("error"), 1);
  } else {
    return std::nullopt;
  }
  Failure f;
  f.type = walker.type();
  f.upstream_provider = walker.provider();
  f.status = walker.status();
  std::tie(f.message, f.outer) = walker.Best();
  // A stream event brings no HTTP status of its own, so the one implied by the type is stored in
  // the result as well, which Classify does not do.
  if (f.status == 0) f.status = StatusForType(f.type);
  classify(f, walker.Text());
  return f;
}

}  // namespace zuvo::resilience
