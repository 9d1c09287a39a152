// The tries of a call over a scripted Exchange: no HTTP, no request log, only the loop.
#include "proxy/call.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "base/http/http_testing.h"
#include "resilience/resilience.h"
#include "support/gateway_home.h"

namespace zuvo::proxy::internal {
namespace {

// A whole upstream body held in memory.
class Body : public http::ResponseBody {
 public:
  explicit Body(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Copies no more than what is left: a two-byte body read with a larger buffer gives 2, then 0
    // on the next call, since `pos_` has reached the end.
    size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  void Close() override {}

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Plays one scripted outcome per Send and records what the loop asked for.
class ScriptedExchange : public Exchange {
 public:
  struct Step {
    // Zero marks a transport failure: `Send` then returns `error` and ignores `body`. With another
    // status, `error` goes unused.
    int status = 0;  // 0: the error below
    std::string body;
    Error error;
  };
  // Consumed from the front, one per `Send`. Once it is empty, sends succeed with a 200 and a
  // small JSON body, so a test has to script each failure it wants.
  std::deque<Step> steps;
  std::vector<std::string> sent;  // the bodies sent
  int delivered = 0;
  int saved = 0;
  int forwarded = 0;
  std::vector<int> errors;  // statuses written by WriteError

  Result<http::ClientResponse> Send(const ForwardTarget& t) override {
    sent.push_back(t.body ? *t.body : "");
    // Copied out before the pop, which destroys the queue's front element.
    Step s = steps.empty() ? Step{200, "{}", {}} : steps.front();
    if (!steps.empty()) steps.pop_front();
    if (s.status == 0) return Fail(s.error);
    http::ClientResponse resp;
    resp.status = s.status;
    resp.header.Set("Content-Type", "application/json");
    resp.body = std::make_unique<Body>(s.body);
    return resp;
  }
  // The body is left unread; only the status reaches the record. `Relay` is not overridden, so a
  // committed try goes through the base version, which calls this and then `Save`, raising both
  // counters.
  void Deliver(store::Detail& d, const http::ClientResponse& resp, http::Reader&, const HeaderHook&,
               const ForwardTarget&, Clock::MonotonicTime) override {
    d.record.status = resp.status;
    ++delivered;
  }
  void Save(store::Detail&&, store::SaveOptions) override { ++saved; }
  void Forward(const ForwardTarget&, store::Detail&&, store::SaveOptions) override { ++forwarded; }
  void WriteError(int status, std::string_view, std::string_view) override {
    errors.push_back(status);
  }
  // Shares `errors` with `WriteError`, so a test sees the status whichever of the two wrote the
  // answer.
  void WriteJSON(int status, std::string_view, std::string_view) override {
    errors.push_back(status);
  }
  const ContextPtr& Context() const override { return ctx; }

  // Stays null in these tests; the loop gets it through `Context()`, and the scripted `Sleep`
  // ignores it.
  ContextPtr ctx;
};

constexpr char kOverloaded[] =
    R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";

class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal check, so the engine is not built on an empty path and the test body does not run.
    ASSERT_FALSE(home_.path().empty());
    engine_ = resilience::Engine::New(nullptr, nullptr, home_.path());
    // A fixed random value makes any choice drawn from it repeatable, and the `Sleep` below
    // returns at once, so backoffs take no real time.
    engine_->Rand = [] { return 0.5; };
    engine_->Sleep = [](const ContextPtr&, int64_t) -> Result<void> { return {}; };
  }

  // A minimal decoded call whose one hop names the same model as the body, which leaves the model
  // edit nothing to change. `resilience_section` selects the recovery settings.
  Intake intake(std::string_view resilience_section = "") {
    auto settings = std::make_shared<CallSettings>();
    config::Config cfg = config::Default();
    settings->resilience = resilience::Parse(resilience_section).first;
    settings->cfg = std::make_shared<const config::Config>(std::move(cfg));
    Intake in;
    in.settings = settings;
    in.preq.protocol = "anthropic-messages";
    in.preq.body = R"({"model":"m","max_tokens":10,"messages":[]})";
    in.decoded = true;
    in.first = Hop{"up", config::Route{.kind = "anthropic", .base_url = "http://127.0.0.1:1"}, "m"};
    return in;
  }

  Verdict run(Intake in) {
    // The null pruner rules out emergency prunes. `io_` is held by reference, so its counters can
    // be read after the call is gone.
    Call call(Call::Env{SystemClock(), engine_.get(), nullptr, io_}, std::move(in));
    return call.Run();
  }

  // Declared before `engine_`, so the directory outlives the engine built on its path.
  zuvo::testing::GatewayHome home_{"zuvo-call-test-"};
  std::unique_ptr<resilience::Engine> engine_;
  ScriptedExchange io_;
};

TEST_F(CallTest, RetriesThenCommits) {
  io_.steps = {{529, kOverloaded, {}}, {200, "{}", {}}};
  EXPECT_EQ(run(intake()), Verdict::kCommitted);
  EXPECT_EQ(io_.sent.size(), 2u);
  EXPECT_EQ(io_.delivered, 1);
  EXPECT_EQ(io_.saved, 1);
  // The client's bytes go out as they came on every try: nothing needed an edit.
  EXPECT_EQ(io_.sent[0], io_.sent[1]);
}

TEST_F(CallTest, VerdictsAndWhatEachLeaves) {
  struct Case {
    const char* name;
    std::vector<ScriptedExchange::Step> steps;
    std::string section;
    Verdict want;
    int delivered;
    std::vector<int> errors;
    int forwarded;
  };
  const Error down(Code::kUnavailable, "connect: connection refused");
  const Error gone(Code::kCanceled, "context canceled");
  // The transport case scripts four failures. A fifth send would find the queue empty, get a 200
  // and commit, so expecting `kTransport` also proves that the loop stops within four tries. The
  // 401 case expects `kCommitted` because the upstream's own error answer is relayed to the
  // client, not replaced by one from `WriteError`.
  const Case cases[] = {
      {"clean answer", {{200, "{}", {}}}, "", Verdict::kCommitted, 1, {}, 0},
      {"transport failure every time",
       {{0, "", down}, {0, "", down}, {0, "", down}, {0, "", down}},
       "",
       Verdict::kTransport,
       0,
       {502},
       0},
      {"client gone during the send", {{0, "", gone}}, "", Verdict::kCancelled, 0, {}, 0},
      {"error answer given up", {{401, "{}", {}}}, "", Verdict::kCommitted, 1, {}, 0},
      {"recovery off forwards once", {}, R"({"enabled": false})", Verdict::kForwarded, 0, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the counters and the script for each case; the engine is shared by the whole table.
    io_ = ScriptedExchange();
    io_.steps.assign(c.steps.begin(), c.steps.end());
    EXPECT_EQ(run(intake(c.section)), c.want);
    EXPECT_EQ(io_.delivered, c.delivered);
    EXPECT_EQ(io_.errors, c.errors);
    EXPECT_EQ(io_.forwarded, c.forwarded);
    // Every way out but Forward (which saves on its own) saves the record exactly once.
    EXPECT_EQ(io_.saved, c.forwarded ? 0 : 1);
  }
}

}  // namespace
}  // namespace zuvo::proxy::internal
