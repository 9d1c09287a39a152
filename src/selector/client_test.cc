/*
 * Exercises the selector client end to end against a real HTTP server on the loopback address.
 * Each test scripts the server's answer, makes a call through Ask or Probe, then compares three
 * views of it: the returned Result, the requests the server recorded and, where a trace is
 * attached, the Call the observer received. The server handles requests away from the test's own
 * flow, so recorded requests and observed calls sit behind mutexes. The cases cover decoding,
 * token choice, the single retry, cancellation and deadlines, capped replies and failing
 * observers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/http/http_server.h"
#include "base/json/json.h"
#include "selector/selector.h"

namespace zuvo::selector {
namespace {

using namespace std::chrono_literals;

// The space after the comma in usage is deliberate: it shows that the client keeps that object as
// raw text instead of writing it anew.
constexpr std::string_view kReply =
    R"({"model":"qox-1","answers":{"keep":{"type":"noul","noul":0.75}},)"
    R"("usage":{"input_tokens":40, "output_tokens":2}})";

// The request as the backend saw it.
struct Seen {
  std::string method;
  std::string target;
  http::Header header;
  std::string body;
};

// A decision backend on 127.0.0.1 that records every request and answers through `reply`
// (the request's number, from 0, is passed along). Throwing from `reply` cuts the connection
// without an answer.
class Backend {
 public:
  using Reply = std::function<void(http::ResponseWriter&, http::Request&, int)>;

  // Port 0 lets the system pick a free port, and url() reads back the real one. The check is an
  // EXPECT because the ASSERT macros return from the function, which a constructor does not allow.
  Backend() {
    auto server = http::Server::Listen(
        "127.0.0.1:0", [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); });
    EXPECT_TRUE(server) << server.error().message;
    if (server) {
      server_ = std::move(*server);
      server_->Start();
    }
  }
  ~Backend() {
    if (server_) server_->Close();
  }

  std::string url() const { return "http://" + server_->Addr(); }
  void set_reply(Reply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  // Returns a copy made under the lock, so a test can inspect it while the server is still
  // recording requests.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t count() const { return seen().size(); }

 private:
  void serve(http::ResponseWriter& w, http::Request& r) {
    // The body is read before the lock is taken, so a slow sender cannot block count(). A failed
    // read is recorded as an empty body.
    Seen s{r.method, r.target, r.header, r.ReadBody(-1).value_or("")};
    Reply reply;
    int n;
    {
      std::lock_guard lock(mu_);
      // Taking the size before the push numbers requests from 0, and doing both under one lock
      // keeps numbers unique when requests overlap.
      n = static_cast<int>(seen_.size());
      seen_.push_back(std::move(s));
      // Copied so that it can run after the lock is released. Some replies wait for seconds, and
      // count() has to keep working meanwhile: the cancellation test polls it while the reply is
      // blocked.
      reply = reply_;
    }
    if (reply) return reply(w, r, n);
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(kReply);
  }

  std::unique_ptr<http::Server> server_;
  mutable std::mutex mu_;
  Reply reply_;
  std::vector<Seen> seen_;
};

struct DropConnection : std::runtime_error {
  DropConnection() : std::runtime_error("dropped on purpose") {}
};

// The id matches the "keep" answer in kReply, so Find("keep") has something to return after
// decoding.
std::map<std::string, Question> keepQuestion() {
  return {{"keep", Question{"noul", "Needed?", std::nullopt}}};
}

// Collects the calls an observer sees.
struct Observed {
  std::mutex mu;
  std::vector<Call> calls;
  // The observer captures this, so the Observed object must outlive every context that carries the
  // trace.
  Trace trace(std::string parent = "req-1", std::string conversation = "cc-abc") {
    return Trace{[this](const Call& c) {
                   std::lock_guard lock(mu);
                   calls.push_back(c);
                 },
                 std::move(parent), std::move(conversation)};
  }
};

TEST(ClientTest, AsksAndDecodes) {
  Backend backend;
  backend.set_reply([](http::ResponseWriter& w, http::Request&, int) {
    // Gives wall_ms a known lower bound, checked below as at least 30.
    std::this_thread::sleep_for(30ms);
    w.header().Set("X-Zuvo-Forward-Ms", "7.25");
    (void)w.Write(kReply);
  });
  // The trailing slash checks the URL joining: the target must still be /v1/quillmark, without a
  // double slash.
  auto client = Client::New(config::Selector{.base_url = backend.url() + "/", .model = "qox-1"});
  auto r = client->Ask(Context::Background(), {{"goal", "ship <it>"}}, keepQuestion());
  ASSERT_TRUE(r) << r.error().message;

  auto seen = backend.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/quillmark");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].header.Has("Authorization"));
  EXPECT_EQ(seen[0].body,
            R"({"model":"qox-1","questions":{"keep":{"type":"noul","instructions":"Needed?"}},)"
            R"("state":{"goal":"ship \u003cit\u003e"}})");

  ASSERT_NE(r->Find("keep"), nullptr);
  EXPECT_EQ(r->Find("keep")->noul, 0.75);
  EXPECT_EQ(r->usage, R"({"input_tokens":40, "output_tokens":2})");
  EXPECT_GE(r->wall_ms, 30);
  EXPECT_LT(r->wall_ms, 30000);
  EXPECT_EQ(r->forward_ms, 7.25);
}

// JSON has no way to write NaN or infinity, so such a header value must be dropped instead of
// reaching the Result. A missing or unusable header gives no value, and the call itself still
// succeeds.
TEST(ClientTest, ForwardMsCountsOnlyWhenFinite) {
  struct Case {
    const char* name;
    const char* header;  // null: not sent
    std::optional<double> want;
  } cases[] = {
      {"absent", nullptr, std::nullopt}, {"number", "12", 12.0},
      {"NaN", "NaN", std::nullopt},      {"infinite", "+Inf", std::nullopt},
      {"garbage", "soon", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backend backend;
    backend.set_reply([&c](http::ResponseWriter& w, http::Request&, int) {
      if (c.header) w.header().Set("X-Zuvo-Forward-Ms", c.header);
      (void)w.Write(kReply);
    });
    // The null context also shows that Ask works without one.
    auto r = Client::New(config::Selector{.base_url = backend.url()})
                 ->Ask(nullptr, TextState{}, keepQuestion());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->forward_ms, c.want);
    // Whatever the header said, the result can be written as JSON.
    EXPECT_TRUE(json::Valid(ResultJSON(*r)));
  }
}

// A non-empty variable named by token_env beats the configured token; an unset or empty one falls
// back to it. With neither, no header may be sent at all.
TEST(ClientTest, BearerTokenFromResolvedToken) {
  constexpr const char* kVar = "ZUVO_SELECTOR_TEST_TOKEN";
  struct Case {
    const char* name;
    const char* env;  // null: unset
    const char* token;
    const char* token_env;
    const char* want;  // "" : no Authorization
  } cases[] = {
      {"variable wins", "from-env", "from-config", kVar, "Bearer from-env"},
      {"unset variable falls back", nullptr, "from-config", kVar, "Bearer from-config"},
      {"empty variable falls back", "", "from-config", kVar, "Bearer from-config"},
      {"no variable named", "from-env", "from-config", "", "Bearer from-config"},
      {"nothing", nullptr, "", kVar, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) {
      setenv(kVar, c.env, 1);
    } else {
      unsetenv(kVar);
    }
    Backend backend;
    Observed observed;
    auto client = Client::New(
        config::Selector{.base_url = backend.url(), .token = c.token, .token_env = c.token_env});
    ASSERT_TRUE(client->Ask(WithTrace(nullptr, observed.trace()), TextState{}, keepQuestion()));
    ASSERT_EQ(backend.count(), 1u);
    auto header = backend.seen()[0].header;
    EXPECT_EQ(header.Get("Authorization"), c.want);
    // Get alone gives an empty string in the no-token case, so Has is needed to tell an absent
    // header from an empty one.
    EXPECT_EQ(header.Has("Authorization"), *c.want != '\0');
    ASSERT_EQ(observed.calls.size(), 1u);
    EXPECT_EQ(observed.calls[0].has_token, *c.want != '\0');
  }
  // The environment belongs to the whole process, so the variable is removed before other tests
  // run.
  unsetenv(kVar);
}

TEST(ClientTest, ErrorStatusIsNotRetriedAndQuotesAtMost300Bytes) {
  Backend backend;
  // 'x' then two-byte runes: the cut at 300 bytes splits one of them.
  std::string body = "x";
  // This gives 1 + 200 * 2 = 401 bytes. The first 300 hold the x, 149 whole runes (299 bytes) and
  // the first byte of the next rune.
  for (int i = 0; i < 200; ++i) body += "\xc3\xa9";
  backend.set_reply([&body](http::ResponseWriter& w, http::Request&, int) {
    w.WriteHeader(503);
    (void)w.Write(body);
  });
  Observed observed;
  auto r = Client::New(config::Selector{.base_url = backend.url()})
               ->Ask(WithTrace(nullptr, observed.trace()), TextState{}, keepQuestion());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "selector 503: " + body.substr(0, 300));
  EXPECT_EQ(backend.count(), 1u);

  // The cut text still makes valid JSON when a record carries it.
  std::string quoted;
  json::AppendQuoted(&quoted, r.error().message, false);
  EXPECT_TRUE(json::Valid(quoted));

  ASSERT_EQ(observed.calls.size(), 1u);
  const Call& call = observed.calls[0];
  EXPECT_EQ(call.status, 503);
  // The 300-byte limit applies to the error message; the observer still gets all 401 bytes.
  EXPECT_EQ(call.response, body);
  ASSERT_TRUE(call.err);
  EXPECT_EQ(call.err->message, r.error().message);
}

// These replies arrive with status 200 and fail in decoding. The exchange itself worked, so each
// must be asked for once, and the error must carry the "selector response" prefix.
TEST(ClientTest, UndecodableAndOversizedReplies) {
  struct Case {
    const char* name;
    std::string body;
    size_t want_read;
  } cases[] = {
      {"html", "<html>bad gateway</html>", 24},
      {"wrong shape", R"({"answers":[]})", 14},
      // Valid JSON, but cut at 4 MiB it no longer is.
      {"over 4 MiB", R"({"answers":{},"pad":")" + std::string(kMaxReplyBytes, 'a') + R"("})",
       kMaxReplyBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Backend backend;
    backend.set_reply(
        [&c](http::ResponseWriter& w, http::Request&, int) { (void)w.Write(c.body); });
    Observed observed;
    auto r = Client::New(config::Selector{.base_url = backend.url()})
                 ->Ask(WithTrace(nullptr, observed.trace()), TextState{}, keepQuestion());
    ASSERT_FALSE(r);
    // Finding the prefix at position 0 means the message starts with it; the rest depends on the
    // decoder.
    EXPECT_EQ(r.error().message.rfind("selector response: ", 0), 0u) << r.error().message;
    EXPECT_EQ(backend.count(), 1u);
    ASSERT_EQ(observed.calls.size(), 1u);
    EXPECT_EQ(observed.calls[0].status, 200);
    EXPECT_EQ(observed.calls[0].response.size(), c.want_read);
  }
}

TEST(ClientTest, TransportFailureIsRetriedOnceWithTheSameRequest) {
  Backend backend;
  backend.set_reply([](http::ResponseWriter& w, http::Request&, int n) {
    // Dropping request 0 alone makes the first attempt fail in transport while the retry gets a
    // normal reply.
    if (n == 0) throw DropConnection();
    (void)w.Write(kReply);
  });
  Observed observed;
  auto client = Client::New(config::Selector{.base_url = backend.url(), .token = "t0k"});
  auto r = client->Ask(WithTrace(nullptr, observed.trace()), {{"a", "b"}}, keepQuestion());
  ASSERT_TRUE(r) << r.error().message;
  auto seen = backend.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].target, seen[0].target);
  EXPECT_EQ(seen[1].body, seen[0].body);
  // Checked against the literal value, so the token is known to be present on the retry and not
  // merely equal in both requests.
  EXPECT_EQ(seen[1].header.Get("Authorization"), "Bearer t0k");
  EXPECT_EQ(seen[1].header.Get("Content-Type"), seen[0].header.Get("Content-Type"));
  // One call, one report, whatever the number of attempts.
  ASSERT_EQ(observed.calls.size(), 1u);
  EXPECT_EQ(observed.calls[0].status, 200);
  EXPECT_FALSE(observed.calls[0].err);
}

// Two dropped connections use up both attempts. No response ever arrived, so the Call keeps status
// 0 and empty headers, and its error is the one Ask returns.
TEST(ClientTest, SecondTransportFailureIsFinal) {
  Backend backend;
  backend.set_reply([](http::ResponseWriter&, http::Request&, int) { throw DropConnection(); });
  Observed observed;
  auto r = Client::New(config::Selector{.base_url = backend.url()})
               ->Ask(WithTrace(nullptr, observed.trace()), TextState{}, keepQuestion());
  ASSERT_FALSE(r);
  EXPECT_EQ(backend.count(), 2u);
  ASSERT_EQ(observed.calls.size(), 1u);
  EXPECT_EQ(observed.calls[0].status, 0);
  EXPECT_TRUE(observed.calls[0].header.empty());
  ASSERT_TRUE(observed.calls[0].err);
  EXPECT_EQ(observed.calls[0].err->message, r.error().message);
}

TEST(ClientTest, NoRetryOnceTheContextIsCancelled) {
  Backend backend;
  // Holds the request until the client goes away.
  backend.set_reply([](http::ResponseWriter&, http::Request& r, int) { r.ctx->WaitFor(5s); });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&backend, cancel = cancel] {
    // Waits until the request has reached the backend, so the cancel hits a call in flight. The
    // loop gives up after 500 rounds of 2 ms, about a second, so the thread ends even if nothing
    // arrives.
    for (int i = 0; i < 500 && backend.count() == 0; ++i) std::this_thread::sleep_for(2ms);
    cancel();
  });
  auto r = Client::New(config::Selector{.base_url = backend.url()})
               ->Ask(ctx, TextState{}, keepQuestion());
  // Joined before the first ASSERT: a failed one returns early, and destroying a thread that is
  // still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kCanceled) << r.error().message;
  // Leaves time for a wrongly sent second attempt to arrive before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(backend.count(), 1u);
}

TEST(ClientTest, ProbeAsksTheFixedQuestionWithinTheDeadline) {
  Backend backend;
  auto client = Client::New(config::Selector{.base_url = backend.url(), .model = "m"});
  ASSERT_TRUE(client->Probe(Context::Background()));
  ASSERT_EQ(backend.count(), 1u);
  // block comes before goal although Probe lists them the other way round, so this also pins the
  // key order of the encoded state.
  EXPECT_EQ(backend.seen()[0].body,
            R"({"model":"m","questions":{"keep":{"type":"noul",)"
            R"("instructions":"Is this block of context needed to accomplish the goal?"}},)"
            R"("state":{"block":"npm install finished: added 812 packages in 14s",)"
            R"("goal":"fix the login bug in auth.go"}})");

  // A backend slower than the caller's deadline: the call ends at the deadline, unretried.
  backend.set_reply([](http::ResponseWriter&, http::Request& r, int) { r.ctx->WaitFor(5s); });
  // The 200 ms deadline is far below the 5 s the backend is willing to wait. Finishing within 3 s
  // therefore shows that the deadline ended the call, with slack for a slow machine.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  auto started = std::chrono::steady_clock::now();
  auto r = client->Probe(ctx);
  auto took = std::chrono::steady_clock::now() - started;
  cancel();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::kTimeout) << r.error().message;
  EXPECT_LT(took, 3s);
  std::this_thread::sleep_for(50ms);
  // One request from the first probe plus one from this one; a retry would make it 3.
  EXPECT_EQ(backend.count(), 2u);
}

TEST(ClientTest, EmptyBaseURLSendsAndReportsNothing) {
  Observed observed;
  // The missing base_url is refused before anything is sent, so no backend is needed. The observer
  // stays silent because the call record has not been started yet.
  auto client = Client::New(config::Selector{.token = "t", .model = "m"});
  auto r = client->Ask(WithTrace(nullptr, observed.trace()), TextState{}, keepQuestion());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "selector has no base_url configured");
  EXPECT_TRUE(observed.calls.empty());
}

TEST(ClientTest, ObserverSeesEveryFieldOfTheCall) {
  Backend backend;
  backend.set_reply([](http::ResponseWriter& w, http::Request&, int) {
    w.header().Set("X-Zuvo-Total-Ms", "9");
    (void)w.Write(kReply);
  });
  // Time stands still unless the test moves it, which makes the start and duration of the call
  // exact values to compare.
  FakeClock clock;
  Observed observed;
  // The observer must see the address as configured, with both slashes, while the request target
  // is still joined cleanly.
  const std::string base = backend.url() + "//";
  auto client = Client::NewNamed(
      config::Selector{.backend = "qox", .base_url = base, .token = "t", .model = "qox-1"},
      "fast-lane", ClientOptions{.clock = &clock});
  // The source tag may be added after the trace; both are found through the chain.
  ContextPtr ctx = WithSource(WithTrace(nullptr, observed.trace("req-9", "cx-1")), "router");
  auto r = client->Ask(ctx, {{"user_request", "hi"}}, keepQuestion());
  ASSERT_TRUE(r) << r.error().message;

  ASSERT_EQ(observed.calls.size(), 1u);
  const Call& c = observed.calls[0];
  EXPECT_EQ(c.source, "router");
  EXPECT_EQ(c.parent_id, "req-9");
  EXPECT_EQ(c.conversation_id, "cx-1");
  EXPECT_EQ(c.backend, "qox");
  EXPECT_EQ(c.backend_name, "fast-lane");
  EXPECT_EQ(c.base_url, base);
  EXPECT_EQ(c.model, "qox-1");
  EXPECT_TRUE(c.has_token);
  EXPECT_EQ(c.body, backend.seen()[0].body);
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.header.Get("X-Zuvo-Total-Ms"), "9");
  EXPECT_EQ(c.response, kReply);
  EXPECT_EQ(c.start, clock.Now());
  EXPECT_EQ(c.duration, std::chrono::nanoseconds(0));  // the fake clock stood still
  EXPECT_FALSE(c.err);
  EXPECT_EQ(backend.seen()[0].target, "/v1/quillmark");

  // Without a source tag the source is empty; a trace without observer reports nothing.
  Observed untagged;
  ASSERT_TRUE(client->Ask(WithTrace(nullptr, untagged.trace()), TextState{}, keepQuestion()));
  ASSERT_EQ(untagged.calls.size(), 1u);
  EXPECT_EQ(untagged.calls[0].source, "");
  // A default Trace has an empty observer, and calling an empty std::function would throw; the
  // call has to succeed without trying.
  EXPECT_TRUE(client->Ask(WithTrace(nullptr, Trace{}), TextState{}, keepQuestion()));
}

// The observer throws after a successful call and again after a failed one. Ask must return the
// same answer, or the same error, as it would without an observer.
TEST(ClientTest, ObserverFailureChangesNothing) {
  Backend backend;
  backend.set_reply([](http::ResponseWriter& w, http::Request&, int n) {
    // The second request gets the error status, so one client and one context cover both outcomes.
    if (n == 1) w.WriteHeader(500);
    (void)w.Write(n == 1 ? "boom" : std::string(kReply));
  });
  int calls = 0;
  Trace failing{[&calls](const Call&) {
                  // Counted before the throw, so the total at the end proves that the observer
                  // really ran.
                  ++calls;
                  throw std::runtime_error("observer broke");
                },
                "p", "c"};
  auto client = Client::New(config::Selector{.base_url = backend.url()});
  ContextPtr ctx = WithTrace(nullptr, failing);

  auto ok = client->Ask(ctx, TextState{}, keepQuestion());
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->Find("keep")->noul, 0.75);

  auto bad = client->Ask(ctx, TextState{}, keepQuestion());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "selector 500: boom");

  // An int is not a std::exception, so this passes just when report catches everything. It does
  // not touch the counter, which is why the total stays at 2 after three calls.
  Trace throws_int{[](const Call&) { throw 42; }, "", ""};
  EXPECT_TRUE(client->Ask(WithTrace(nullptr, throws_int), TextState{}, keepQuestion()));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace zuvo::selector
