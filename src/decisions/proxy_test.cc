/*
 * Checks the decision proxy through whole calls, and the summary of a call on its own. A proxy
 * test first sets the settings, the limits or the handler of economy_, then sends a call with Ask
 * and compares what the client got, what the backend saw and what the log recorded. The order
 * matters, because Ask runs against whatever is set at that moment. Records() lists oldest first,
 * so back() is the latest call. The SummarizeTest cases need no server: they parse a request and a
 * reply from text and hand both to Summarize.
 */
#include "proxy/proxy.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/gzip.h"
#include "base/log.h"
#include "decisions/decisions.h"
#include "decisions/summary.h"
#include "decisions/testing.h"
#include "relay/relay.h"

namespace zuvo::decisions {
namespace {

using testing::Answer;
using ::testing::HasSubstr;
using testing::Seen;

class ProxyTest : public testing::DecisionsTest {};

TEST_F(ProxyTest, ForwardsToEconomyAndLogsQuestionsAndAnswers) {
  http::Header h;
  h.Set("Authorization", "Bearer client-secret");
  h.Set("X-Api-Key", "client-key");
  // The first three headers carry the client's credentials for other parties, so the backend must
  // see none of their values.
  h.Set("X-Zuvo-Key", "zuvo-leftover");
  // One cookie belongs to the gateway and one does not. Only zuvo_admin is cut out, and the rest
  // of the header goes on as theme=dark.
  h.Set("Cookie", "zuvo_admin=abc; theme=dark");
  // The padding is deliberate: the id is trimmed and given a prefix, so "  abc " is recorded as
  // cx-abc.
  h.Set("Session-Id", "  abc ");
  Answer a = Ask(std::string(testing::kNoulRequest), h);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, testing::kNoulReply);
  EXPECT_EQ(a.header.Get("X-Zuvo-Route"), "economy");
  EXPECT_EQ(a.header.Get("X-Zuvo-Forward-Ms"), "12.5");

  auto seen = economy_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/quillmark");
  EXPECT_EQ(seen[0].body, testing::kNoulRequest);
  // The client's bearer token is replaced by the backend's own, not merely removed.
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer sel-token");
  EXPECT_FALSE(seen[0].header.Has("X-Api-Key"));
  EXPECT_FALSE(seen[0].header.Has("X-Zuvo-Key"));
  EXPECT_EQ(seen[0].header.Get("Cookie"), "theme=dark");

  store::Detail d = Record(a);
  const store::Record& r = d.record;
  EXPECT_EQ(r.protocol, "quillmark");
  EXPECT_EQ(r.path, "/v1/quillmark");
  EXPECT_EQ(r.route, "economy");
  EXPECT_EQ(r.route_reason, "default backend (the economy-model selector)");
  EXPECT_EQ(r.upstream, economy_.url());
  EXPECT_EQ(r.conversation_id, "cx-abc");
  EXPECT_EQ(r.auth_mode, "bearer");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.model, "qox-1");
  EXPECT_EQ(r.client_model, "qox-1");
  ASSERT_TRUE(r.usage);
  EXPECT_EQ(r.usage->input_tokens, 10);
  EXPECT_TRUE(d.xray);
  ASSERT_TRUE(r.decisions);
  EXPECT_EQ(r.decisions->backend, "economy");
  EXPECT_EQ(r.decisions->source, "client");
  EXPECT_EQ(r.decisions->state_bytes, 12);
  EXPECT_EQ(r.decisions->forward_ms, 12.5);
  EXPECT_EQ(r.decisions->total_ms, 20.0);
  ASSERT_EQ(r.decisions->questions.size(), 1u);
  const store::DecisionQuestion& q = r.decisions->questions[0];
  EXPECT_EQ(q.id, "keep");
  EXPECT_EQ(q.answer, "yes");
  // For a noul question the number decides the answer: 0.8 reads as yes, and the confidence is
  // that same 0.8.
  EXPECT_EQ(q.noul, 0.8);
  EXPECT_EQ(q.confidence, 0.8);
  // The header stays in the record, but its secret must not be readable there.
  EXPECT_EQ(d.request_headers->at("Authorization").find("client-secret"), std::string::npos);
}

TEST_F(ProxyTest, DecisionsPathKeepsQueryAndKeyPrefixesConversation) {
  http::Header h;
  h.Set(testing::kTestIdentityHeader, "k1");
  h.Set("Session-Id", "abc");
  Answer a = Ask(std::string(testing::kNoulRequest), h, "/v1/decisions?trace=1");
  ASSERT_EQ(a.status, 200) << a.body;
  // The backend is called on its own path whichever path the client used, with the query carried
  // over. The record below keeps the client's path without the query.
  EXPECT_EQ(economy_.seen().at(0).target, "/v1/quillmark?trace=1");
  store::Record r = Record(a).record;
  EXPECT_EQ(r.path, "/v1/decisions");
  // The key's id goes in front of the session id, so the same session id sent under two keys gives
  // two conversations.
  EXPECT_EQ(r.conversation_id, "k1:cx-abc");
  EXPECT_EQ(r.key_id, "k1");
  EXPECT_EQ(r.auth_mode, "gateway-key");
  EXPECT_EQ(Ask().header.Get("X-Zuvo-Request-Id").empty(), false);
  // Without a session id the conversation is left empty; no id is made up for it.
  EXPECT_EQ(Records().back().conversation_id, "");
}

TEST_F(ProxyTest, RefusalsAreAnsweredAndLogged) {
  SetSettings(R"({"backends":{"pass":{"base_url":")" + economy_.url() +
              R"(","auth":"passthrough"}},"models":{"p":"pass","gone":"ghost"}})");
  // "ghost" is not a backend, so the section fails validation: every call gets its error.
  Answer broken = Ask();
  EXPECT_EQ(broken.status, 500);
  EXPECT_THAT(broken.body, HasSubstr("zuvo-gateway: decisions config: model"));

  SetSettings(R"({"backends":{"pass":{"base_url":")" + economy_.url() +
              R"(","auth":"passthrough"}},"models":{"p":"pass"}})");
  // limits_ is keyed by the identity sent in the test header. "only" is held to the model alias
  // other and "noroute" to the backend pass, while "k" has no entry.
  limits_["only"].aliases = {"other"};
  limits_["noroute"].routes = {"pass"};
  struct Case {
    const char* name;
    const char* identity;
    const char* body;
    int status;
    const char* message;
  };
  // One byte over the bound, to hit the edge. It is a named string because the case below keeps
  // only its c_str() pointer, which must stay valid through the loop.
  const std::string long_model =
      R"({"model":")" + std::string(proxy::kMaxModelBytes + 1, 'm') + R"(","questions":{}})";
  // The bodies choose the backend: "x" has no entry in models and falls to economy, which noroute
  // may not use, while "p" maps to pass, which needs credentials that a call with only a gateway
  // key lacks.
  const Case cases[] = {
      {"model name too long", "k", long_model.c_str(), 400,
       "model name is too long (1025 bytes; at most 1024)"},
      {"model", "only", R"({"questions":{}})", 403,
       "this gateway key may only use the models other (asked for "},
      {"backend", "noroute", R"({"model":"x","questions":{}})", 403,
       "this gateway key may not use decision backend economy"},
      {"passthrough", "k", R"({"model":"p","questions":{}})", 401,
       "decision backend pass forwards the client's own credentials, but this request carried "
       "only a gateway key."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Header h;
    h.Set(testing::kTestIdentityHeader, c.identity);
    Answer a = Ask(c.body, h);
    EXPECT_EQ(a.status, c.status);
    EXPECT_THAT(a.body, HasSubstr(c.message));
    // A refusal is a logged call too, with the same status and message as the client got.
    store::Record last = Records().back();
    EXPECT_EQ(last.status, c.status);
    EXPECT_THAT(last.error, HasSubstr(c.message));
  }
  // Index 0 is the call made under the broken settings, so the cases start at 1. The overlong name
  // is kept cut to the bound, 1024 of its 1025 bytes.
  EXPECT_EQ(Records()[1].client_model, std::string(proxy::kMaxModelBytes, 'm'));
  EXPECT_EQ(Records()[2].error, "this gateway key may only use the models other (asked for \"\")");
  // This must come before the passthrough call below, which does reach the backend and would end
  // the count of zero.
  EXPECT_TRUE(economy_.seen().empty());

  // A passthrough backend gets the client's own credentials.
  http::Header own;
  own.Set("Authorization", "Bearer mine");
  ASSERT_EQ(Ask(R"({"model":"p","questions":{}})", own).status, 200);
  EXPECT_EQ(economy_.seen().back().header.Get("Authorization"), "Bearer mine");
}

TEST_F(ProxyTest, UnreachableBackendAndMissingEconomy) {
  // Nothing is expected to listen on port 1 of this machine, so the connection fails without
  // leaving the host. The call names no backend and gets here through default_backend.
  SetSettings(R"({"backends":{"dead":{"base_url":"http://127.0.0.1:1","auth":"key"}},)"
              R"("default_backend":"dead"})");
  Answer a = Ask();
  EXPECT_EQ(a.status, 502);
  EXPECT_THAT(a.body, HasSubstr("zuvo-gateway: upstream: "));
  store::Record r = Records().back();
  EXPECT_EQ(r.status, 502);
  // The prefix is wording for the client. The record keeps the bare cause.
  EXPECT_THAT(r.error, ::testing::Not(HasSubstr("upstream: ")));
  EXPECT_EQ(r.route, "dead");
}

TEST_F(ProxyTest, BackendErrorIsRelayedWithItsText) {
  economy_.Set([](http::ResponseWriter& w, const Seen&) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(429);
    (void)w.Write(R"({"error":{"message":"slow down"}})");
  });
  Answer a = Ask();
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.body, R"({"error":{"message":"slow down"}})");
  // The client gets the error body untouched, while the record takes only the message out of its
  // JSON.
  EXPECT_EQ(Record(a).record.error, "slow down");
}

TEST_F(ProxyTest, GzipBodyIsForwardedCompressedAndReadInflated) {
  std::string gz = gzip::Compress(testing::kNoulRequest);
  http::Header h;
  h.Set("Content-Encoding", "gzip");
  Answer a = Ask(gz, h);
  ASSERT_EQ(a.status, 200) << a.body;
  Seen seen = economy_.seen().at(0);
  // The compressed bytes go out as they came, so the encoding header must go with them or the
  // backend could not read the body.
  EXPECT_EQ(seen.header.Get("Content-Encoding"), "gzip");
  store::Detail d = Record(a);
  EXPECT_TRUE(d.xray);
  // The model name could only be read from the inflated body, which shows that the gateway
  // inflates a copy for itself.
  EXPECT_EQ(d.record.client_model, "qox-1");
  EXPECT_TRUE(d.record.stage_errors.empty());

  // With an encoding the gateway does not read, the call is still recorded. It has no xray, and
  // the stage error names the encoding.
  h.Set("Content-Encoding", "br");
  Answer b = Ask("garbage", h);
  store::Detail db = Record(b);
  EXPECT_FALSE(db.xray);
  EXPECT_THAT(db.record.stage_errors["xray"], HasSubstr("br"));
}

// The backend gets the bytes as received and the record logs the readable body (or none), with
// body logging on and off, plain, compressed and not JSON.
class ProxyBodiesTest : public testing::DecisionsTest {
 protected:
  // logged() is virtual so that one override flips both the setting made here and the body
  // expected in BodiesGoOutAsReceived.
  void Customize(config::Config& c) override { c.log_bodies = logged(); }
  virtual bool logged() const { return true; }

  // Shared by the two fixtures below. Each case differs in what is sent and what a reader of the
  // log should see; with gzip the two are not the same bytes.
  void BodiesGoOutAsReceived() {
    const std::string plain(testing::kNoulRequest);
    struct Case {
      const char* name;
      std::string sent;
      const char* encoding;
      std::string readable;
    };
    const Case cases[] = {
        {"plain", plain, "", plain},
        {"gzip", gzip::Compress(plain), "gzip", plain},
        {"not JSON", "not json", "", "not json"},
    };
    size_t n = 0;
    for (const Case& tc : cases) {
      SCOPED_TRACE(tc.name);
      http::Header h;
      // An empty encoding means the header is not sent at all, which is not the same as sending it
      // empty.
      if (*tc.encoding) h.Set("Content-Encoding", tc.encoding);
      Answer a = Ask(tc.sent, h);
      // The count grows by one per case, so even a body that is not JSON reaches the backend, and
      // reaches it once.
      ASSERT_EQ(economy_.seen().size(), ++n);
      EXPECT_EQ(economy_.seen().back().body, tc.sent);
      store::Detail d = Record(a);
      EXPECT_EQ(d.request_body, logged() ? tc.readable : "");
    }
  }
};

class ProxyWithoutBodiesTest : public ProxyBodiesTest {
 protected:
  bool logged() const override { return false; }
};

TEST_F(ProxyBodiesTest, GoOutAsReceived) { BodiesGoOutAsReceived(); }
TEST_F(ProxyWithoutBodiesTest, GoOutAsReceived) { BodiesGoOutAsReceived(); }

TEST_F(ProxyTest, LongReplyReachesClientWholeAndIsKeptCapped) {
  // The padding alone is 1000 bytes over the cap. The handler captures the string by reference, so
  // it must outlive the call.
  std::string big = R"({"model":"m","pad":")" + std::string(kMaxReplyBytes + 1000, 'x') + "\"}";
  economy_.Set([&big](http::ResponseWriter& w, const Seen&) {
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(big);
  });
  Answer a = Ask();
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body.size(), big.size());
  store::Detail d = Record(a);
  // Only the copy kept for the log is cut, to exactly the cap. Cutting it is not an error, so the
  // record's error stays empty.
  EXPECT_EQ(d.response_body.size(), kMaxReplyBytes);
  EXPECT_EQ(d.record.error, "");
}

TEST_F(ProxyTest, BackendsHugeModelIsRecordedBounded) {
  // Four times the bound, so the cut in the record is plain to see while the client still gets the
  // reply unchanged.
  const std::string model(relay::kMaxModelBytes * 4, 'm');
  const std::string reply = R"({"model":")" + model + R"(","answers":{}})";
  economy_.Set([&reply](http::ResponseWriter& w, const Seen&) {
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(reply);
  });
  Answer a = Ask();
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, reply);
  EXPECT_EQ(Record(a).record.model, model.substr(0, relay::kMaxModelBytes));
}

TEST_F(ProxyTest, ReplyCutShortByTheBackendNeverLooksComplete) {
  economy_.Set([](http::ResponseWriter& w, const Seen&) {
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"model":"qox-1","answers":)");
    (void)w.Flush();
    // The flush before this sends the status and the first bytes, so the client sees a reply that
    // began well and then broke.
    w.Abort();
  });
  Answer a = Ask();
  // The 200 had gone out before the break and cannot be taken back. The failure shows only in the
  // broken transfer and in the record's error.
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.failed);
  EXPECT_THAT(Records().back().error, ::testing::StartsWith("upstream read: "));
}

TEST(SummarizeTest, AnswersFillTheirQuestions) {
  // Six questions are asked, in the order n, c, s, s2, neg, none. The reply leaves out none and
  // adds extra, which makes the seven entries expected below.
  selector::RequestHead head = selector::ReadRequestHead(
      R"({"state":"s","think":true,"questions":{)"
      R"("n":{"type":"noul"},"c":{"type":"choice","criteria":{"Red":"r","Blue":"b"}},)"
      R"("s":{"type":"score","criteria":["low","mid","high"]},"s2":{"type":"score"},)"
      R"("neg":{"type":"score","criteria":["a"]},"none":{"type":"choice"}}})");
  auto reply = selector::ParseReply(
      R"({"model":"m","answers":{"n":{"noul":0.5},"c":{"choice":"Blue","probabilities":)"
      R"({"Blue":0.7,"Red":0.3}},"s":{"score":1.5,"confidence":0.6},"s2":{"score":1,)"
      R"("legend":{"0":"lo","1":"hi"}},"neg":{"score":-0.5},"extra":{"noul":0.1}}})");
  ASSERT_TRUE(reply) << reply.error().message;
  http::Header h;
  // A number the summary must not keep: NaN parses as a float in many readers but is treated here
  // as no time at all.
  h.Set("X-Zuvo-Forward-Ms", "NaN");
  h.Set("X-Zuvo-Total-Ms", "7.25");
  store::Decisions d = Summarize(head, &*reply, &h);
  EXPECT_TRUE(d.think);
  // The state is measured as raw JSON, so "s" counts its two quotes and comes to 3 bytes.
  EXPECT_EQ(d.state_bytes, 3);
  EXPECT_FALSE(d.forward_ms);
  EXPECT_EQ(d.total_ms, 7.25);
  ASSERT_EQ(d.questions.size(), 7u);
  const auto& q = d.questions;
  // 0.5 is the boundary and counts as yes.
  EXPECT_EQ(q[0].answer, "yes");
  EXPECT_EQ(q[0].confidence, 0.5);
  EXPECT_EQ(q[0].top_prob, 0.5);
  EXPECT_EQ(q[1].answer, "Blue");
  EXPECT_EQ(q[1].top_prob, 0.7);
  // Labels follow the request's order, Red then Blue, although the reply lists Blue first.
  EXPECT_THAT(q[1].labels, ::testing::ElementsAre("Red", "Blue"));
  // The score is rounded to a label's index, halves away from zero: 1.5 becomes 2, which is
  // "high".
  EXPECT_EQ(q[2].answer, "high");
  EXPECT_EQ(q[2].score, 1.5);
  // The request gave s2 no criteria, so the labels come from the reply's legend and score 1 picks
  // "hi".
  EXPECT_EQ(q[3].answer, "hi");
  EXPECT_THAT(q[3].labels, ::testing::ElementsAre("lo", "hi"));
  // -0.5 rounds to -1, which is no label's index, so the number itself becomes the answer.
  EXPECT_EQ(q[4].answer, "-1");
  // A question left unanswered keeps its place with an empty answer.
  EXPECT_EQ(q[5].id, "none");
  EXPECT_EQ(q[5].answer, "");
  // An answer to a question not asked is added after the asked ones. Its noul of 0.1 reads as no,
  // and the confidence is that of the no: 1 - 0.1 = 0.9.
  EXPECT_EQ(q[6].id, "extra");
  EXPECT_EQ(q[6].answer, "no");
  EXPECT_EQ(q[6].confidence, 0.9);

  // The questions are an array, not an object, so they give no ids. The entries then come from the
  // reply alone: n, c, s, s2, neg and extra.
  selector::RequestHead odd = selector::ReadRequestHead(R"({"questions":[1,2]})");
  store::Decisions only = Summarize(odd, &*reply, nullptr);
  EXPECT_EQ(only.questions.size(), 6u);  // the answered ids, in order
}

// A record is saved under the body policy in force when it is saved: turned off while the
// backend answers, nothing of the call is kept; turned on, what the call logged.
TEST_F(ProxyTest, BodyPolicyIsTheOneInForceAtTheSave) {
  struct Case {
    const char* name;
    const char* at_intake;  // the body policy when the call comes in
    const char* mid_call;   // and once the backend has it
    bool logged;
  };
  const Case cases[] = {
      {"dropped mid-call", "full", "none", false},
      {"kept mid-call", "none", "full", true},
  };
  // Doubled braces stand for single ones in a format string, so "none" gives {"bodies":"none"}.
  auto section = [](std::string_view bodies) {
    return fmt::format(R"({{"bodies":"{}"}})", bodies);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(config_->SetSection("storage", section(c.at_intake)));
    economy_.Set([&](http::ResponseWriter& w, const Seen&) {
      // The handler runs after the request has come in and before the reply goes out, so the
      // policy changes in the middle of the call.
      EXPECT_TRUE(config_->SetSection("storage", section(c.mid_call)));
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write(testing::kNoulReply);
    });
    Answer a = Ask();
    ASSERT_EQ(a.status, 200) << a.body;
    store::Detail d = Record(a);
    // The request body came in under the first policy, yet the second decides about it. Both
    // bodies follow the same policy, so a record is not left with only one of them.
    EXPECT_EQ(d.request_body, c.logged ? testing::kNoulRequest : "");
    EXPECT_EQ(d.response_body, c.logged ? testing::kNoulReply : "");
  }
}

// A decision call hands its record to the request log's writer and writes no file itself: it is
// answered while no record file can be written (the blob lock held, as the purge holds it), its
// record shows among the newest at once, and it is whole once the writer has written it.
TEST_F(ProxyTest, RecordGoesThroughTheWriter) {
  Answer a;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu (a local: GUARDED_BY marks only fields and globals)
  // Held from here until Unlock, over the whole call, so a call that wrote its own record file
  // would get stuck.
  store::BlobStore::Collection blobs(log_->Blobs());
  // The call runs on its own thread so that a stuck one ends in a timed-out wait and a clear
  // message, not in a hanging test.
  std::thread caller([&] {
    Answer got = Ask();
    std::lock_guard lock(mu);
    a = std::move(got);
    done = true;
    cv.notify_all();
  });
  bool answered = false;
  {
    std::unique_lock lock(mu);
    // The predicate covers an answer that came before the wait began, as well as a wakeup without
    // cause.
    answered = cv.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
  }
  // Read while the lock is still held, so the record cannot have come from a file written in the
  // meantime.
  const std::vector<store::Record> recent = log_->Recent();
  // The lock must go before the join: a call waiting for it could not finish, and the join would
  // wait forever.
  blobs.Unlock();
  caller.join();
  // The assertions wait until after the join, because a failed one returns from the test, and
  // destroying a thread not yet joined ends the process.
  ASSERT_TRUE(answered) << "the call waited for its record file to be written";
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string id = a.header.Get("X-Zuvo-Request-Id");
  ASSERT_FALSE(recent.empty());
  EXPECT_EQ(recent.front().id, id);
  // Waits for the writer to work through its queue, so that Get finds the finished record.
  log_->Flush();
  auto d = log_->Get(id);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->record.route, "economy");
  EXPECT_EQ(d->request_body, testing::kNoulRequest);
  EXPECT_EQ(d->response_body, testing::kNoulReply);
  // The record was shown from memory first and then written. It must be listed once, not once for
  // each.
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records()[0].id, id);
}

// A decision record the writer cannot write is logged as the decision proxy's, as one the log
// refuses is; another front's record stays the log's own.
TEST_F(ProxyTest, AFailedRecordWriteIsLoggedAsADecisionRecord) {
  // No record file can be written: a file stands where the records' folder was.
  const std::string requests = fs::Join(log_->Dir(), "requests");
  ASSERT_TRUE(fs::RemoveAll(requests));
  ASSERT_TRUE(fs::WriteFile(requests, "x"));
  // Capturing starts after the folder is replaced, so the text holds what the two writes below
  // log.
  log::Capture logged;
  Answer a = Ask();
  ASSERT_EQ(a.status, 200) << a.body;
  // This record has no decisions part, so it stands for one from another front.
  store::Detail other;
  other.record.id = "20260105T093000-0000000000000001";
  ASSERT_TRUE(log_->Enqueue(std::move(other)));
  // Both writes fail on the writer's side, after the call was answered, so the log text is
  // complete only once the queue is flushed.
  log_->Flush();
  std::vector<std::string> lines;
  std::istringstream text(logged.Text());
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  using ::testing::AllOf;
  using ::testing::Contains;
  using ::testing::Not;
  EXPECT_THAT(lines, Contains(HasSubstr(" decisions: store: ")));
  // The decision line also contains " store: ", so the second half of the match is needed to prove
  // that a separate line exists for the other record.
  EXPECT_THAT(lines, Contains(AllOf(HasSubstr(" store: "), Not(HasSubstr("decisions: ")))));
}

// The questions go into the record's index line: an absurd call keeps a bounded summary, its
// answers read against all of its labels first.
TEST(SummarizeTest, AbsurdCallsKeepABoundedSummary) {
  // One mebibyte, used below as a question id, as a label and as an answer.
  const std::string long_text(1 << 20, 'x');
  std::string criteria;
  // Label i is named l followed by i, so the label a score should pick can be told from its
  // number. There are ten more than a record keeps.
  for (size_t i = 0; i < kMaxRecordedLabels + 10; ++i) {
    criteria += fmt::format("{}\"l{}\"", i ? "," : "", i);
  }
  std::string questions =
      fmt::format(R"("{}":{{"type":"score","criteria":[{}]}})", long_text, criteria);
  for (size_t i = 0; i < kMaxRecordedQuestions + 10; ++i) {
    questions += fmt::format(R"(,"q{}":{{"type":"choice","criteria":["{}"]}})", i, long_text);
  }
  selector::RequestHead head = selector::ReadRequestHead("{\"questions\":{" + questions + "}}");
  // The score points five places past the last label that is kept, and the choice is the full long
  // text.
  auto reply = selector::ParseReply(
      fmt::format(R"({{"model":"m","answers":{{"{}":{{"score":{}}},"q0":{{"choice":"{}"}}}}}})",
                  long_text, kMaxRecordedLabels + 5, long_text));
  ASSERT_TRUE(reply) << reply.error().message;
  store::Decisions d = Summarize(head, &*reply, nullptr);
  ASSERT_EQ(d.questions.size(), kMaxRecordedQuestions);
  const store::DecisionQuestion& first = d.questions[0];
  EXPECT_EQ(first.id, long_text.substr(0, kMaxRecordedText));
  EXPECT_EQ(first.labels.size(), kMaxRecordedLabels);
  // This label is no longer in the stored list, so the answer must have been looked up before the
  // labels were cut.
  EXPECT_EQ(first.answer, fmt::format("l{}", kMaxRecordedLabels + 5));
  const store::DecisionQuestion& second = d.questions[1];
  EXPECT_EQ(second.labels, std::vector<std::string>{long_text.substr(0, kMaxRecordedText)});
  // The choice is matched at full length and shortened afterwards, in the same way as the label,
  // so the two still agree.
  EXPECT_EQ(second.answer, long_text.substr(0, kMaxRecordedText));
  EXPECT_EQ(second.choice, second.answer);
  std::string line;
  json::Writer w(&line);
  store::Record rec;
  rec.decisions = d;
  store::Write(w, rec);
  // The input holds more than a mebibyte for each of its questions, so staying under 8 MiB depends
  // on the cuts above.
  EXPECT_LT(line.size(), size_t{8} << 20);
}

}  // namespace
}  // namespace zuvo::decisions
