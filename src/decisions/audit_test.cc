/*
 * Tests the filter parser, the record filter and the scoring rules of the audit. Each test runs a
 * table of cases under SCOPED_TRACE, so a failure names its case. The parse helper feeds
 * ParseFilter from a map with a fixed now, and decisionRecord builds a call that single-field
 * filters are then tried against.
 */
#include "decisions/audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/text.h"

namespace zuvo::decisions {
namespace {

using ::testing::HasSubstr;

const Time kNow = Time::Unix(1767225600);  // 2026-01-01T00:00:00Z

// A name missing from the map gives "", just as an absent query parameter does. The fixed kNow
// keeps relative times independent of the wall clock.
Result<Filter> parse(std::map<std::string, std::string> q) {
  return ParseFilter(
      [&q](std::string_view name) {
        auto it = q.find(std::string(name));
        return it == q.end() ? std::string() : it->second;
      },
      kNow);
}

TEST(AuditFilterTest, ParsesAndRefuses) {
  // Both are given and since must win: the start is seven days before kNow, not in 2020.
  auto since = parse({{"since", "7d"}, {"from", "2020-01-01"}});
  ASSERT_TRUE(since);
  EXPECT_EQ(*since->from, kNow.Add(-7 * text::kDay));
  EXPECT_EQ(*parse({{"since", "1.5d"}})->from, kNow.Add(-36 * text::kHour));
  EXPECT_EQ(*parse({{"from", "1700000000"}})->from, Time::Unix(1700000000));
  EXPECT_EQ(*parse({{"from", "2026-01-05"}})->from, Time::Unix(1767571200));
  // 10:30 is 10 * 3600 + 30 * 60 = 37800 seconds after midnight UTC.
  EXPECT_EQ(*parse({{"to", "2026-01-05T10:30"}})->to, Time::Unix(1767571200 + 37800));
  // The offset is taken off: 10:30 at +02:00 is 08:30 UTC, 30600 seconds after midnight, and the
  // .5 becomes 500,000,000 nanoseconds.
  EXPECT_EQ(*parse({{"from", "2026-01-05T10:30:00.5+02:00"}})->from,
            Time::Unix(1767571200 + 30600, 500000000));
  // The shorter name wins when both bounds are present; the next check shows the longer one
  // working alone.
  EXPECT_EQ(parse({{"below", "0.3"}, {"confidence_below", "0.7"}})->below, 0.3);
  EXPECT_EQ(parse({{"confidence_below", "0.7"}})->below, 0.7);

  struct Case {
    std::map<std::string, std::string> q;
    const char* error;
  };
  // Each query has one bad value, and the whole message is compared because clients see it as the
  // text of the 400. The zero and negative durations can be read as lengths but are still refused.
  const Case cases[] = {
      {{{"since", "0s"}}, "since: \"0s\" is not a duration like 24h or 7d"},
      {{{"since", "-1h"}}, "since: \"-1h\" is not a duration like 24h or 7d"},
      {{{"since", "week"}}, "since: \"week\" is not a duration like 24h or 7d"},
      {{{"from", "yesterday"}}, "from: \"yesterday\" is not RFC 3339, a date or unix seconds"},
      {{{"to", "2026-13-01"}}, "to: \"2026-13-01\" is not RFC 3339, a date or unix seconds"},
      {{{"confidence_below", "1.5"}}, "confidence_below must be a number between 0 and 1"},
      {{{"below", "x"}}, "below must be a number between 0 and 1"},
      {{{"below", "NaN"}}, "below must be a number between 0 and 1"},
      {{{"status", "OK"}}, "status must be ok or error"},
      {{{"outcome", "some"}}, "outcome must be with or without"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto f = parse(c.q);
    // An assert rather than an expect, so error() is not read from a successful result.
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message, c.error);
  }
}

// A successful call that an empty Filter accepts: the protocol and decisions are what MatchRecord
// demands first. The mixed case in the model and key name gives the folding cases something to
// fold.
store::Record decisionRecord(std::string id, Time t) {
  store::Record r;
  r.id = std::move(id);
  r.time = t;
  r.protocol = "quillmark";
  r.model = "Qox-1";
  r.client_model = "qox-1";
  r.status = 200;
  r.key_id = "k1";
  r.key_name = "Laptop";
  r.client = store::Client{"curl", "curl", "", "cli", ""};
  r.decisions = store::Decisions{};
  r.decisions->backend = "economy";
  r.decisions->source = "client";
  return r;
}

TEST(AuditFilterTest, MatchRecord) {
  store::Record r = decisionRecord("r1", kNow);
  struct Case {
    const char* name;
    Filter f;
    bool match;
  };
  // Both bounds equal the record's own time, which pins the edges: `from` lets the call in and
  // `to` leaves it out.
  Filter at;
  at.from = kNow;
  Filter before;
  before.to = kNow;
  // Starts from an empty Filter, so the result depends only on the field that the callback sets.
  auto with = [](auto set) {
    Filter f;
    set(f);
    return f;
  };
  const Case cases[] = {
      {"from is inclusive", at, true},
      {"to is exclusive", before, false},
      {"model folds", with([](Filter& f) { f.model = "QOX-1"; }), true},
      {"backend exact", with([](Filter& f) { f.backend = "Economy"; }), false},
      {"key id", with([](Filter& f) { f.key = "k1"; }), true},
      {"key name folds", with([](Filter& f) { f.key = "laptop"; }), true},
      {"client", with([](Filter& f) { f.client = "CURL"; }), true},
      {"status ok", with([](Filter& f) { f.status = "ok"; }), true},
      {"status error", with([](Filter& f) { f.status = "error"; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MatchRecord(c.f, r), c.match);
  }
  store::Record failed = r;
  // The status stays 200, so the error text alone must make this call an error.
  failed.error = "boom";
  EXPECT_TRUE(MatchRecord(with([](Filter& f) { f.status = "error"; }), failed));
  store::Record anthropic = r;
  // decisions is still set here, so only the protocol can cause the refusal.
  anthropic.protocol = "anthropic-messages";
  EXPECT_FALSE(MatchRecord(Filter{}, anthropic));
  store::Record no_client = r;
  no_client.client.reset();
  EXPECT_FALSE(MatchRecord(with([](Filter& f) { f.client = "curl"; }), no_client));
}

TEST(AuditScoringTest, Correct) {
  auto question = [](std::string id, std::string type) {
    store::DecisionQuestion q;
    q.id = std::move(id);
    q.type = std::move(type);
    return q;
  };
  store::DecisionQuestion score = question("s", "score");
  score.labels = {"low", "mid", "high"};
  // 1.4 is 0.4 from position 1 and 0.6 from position 2, on either side of the 0.5 tolerance. The
  // text "1.6" is no label, so it is read as a number, 0.2 away, and is right.
  score.score = 1.4;
  store::DecisionQuestion choice = question("c", "choice");
  choice.choice = "Blue";
  choice.answer = "Blue";
  // Same answer, but now with criteria: "blue" is merely wrong for `choice`, while here it is an
  // error because no label matches it exactly.
  store::DecisionQuestion labelled = choice;
  labelled.labels = {"Red", "Blue"};
  store::DecisionQuestion noul = question("n", "noul");
  // Right on the threshold, which must count as true.
  noul.noul = 0.5;
  // Has no noul value, so even a well-formed outcome cannot be scored.
  store::DecisionQuestion unanswered = question("u", "noul");
  struct Case {
    const char* outcome;
    const store::DecisionQuestion* q;
    std::optional<bool> correct;  // nullopt: an error
    const char* error;
  };
  const Case cases[] = {
      {R"("mid")", &score, true, ""},
      {"1", &score, true, ""},
      {"2", &score, false, ""},
      {R"("1.6")", &score, true, ""},
      {R"("top")", &score, std::nullopt,
       "a score outcome is the legend index (a number) or one of its labels"},
      {R"("blue")", &choice, false, ""},
      {R"("Blue")", &choice, true, ""},
      {R"("blue")", &labelled, std::nullopt, "\"blue\" is not one of the criteria (Red, Blue)"},
      {"3", &choice, std::nullopt, "a choice outcome is one of the criteria labels, as a string"},
      {"true", &noul, true, ""},
      {R"("YES")", &noul, true, ""},
      {"1", &noul, true, ""},
      {"0", &noul, false, ""},
      {"0.7", &noul, std::nullopt, "a noul outcome is true/false (or yes/no, 1/0)"},
      {"true", &unanswered, std::nullopt, "the call has no answer to compare"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.outcome) + " for " + c.q->id);
    auto got = Correct(c.outcome, *c.q);
    if (c.correct) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.correct);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  // A type without a rule fails even though its outcome is valid JSON.
  store::DecisionQuestion other = question("o", "");
  EXPECT_EQ(Correct("1", other).error().message, "question type \"\" has no outcome rule");
}

}  // namespace
}  // namespace zuvo::decisions
