/*
 * Runs the administration API's routes against real configuration, request-log and key stores kept
 * in a temporary directory, and checks the exact status, headers and JSON text of the answers. A
 * fixture opens the stores, builds the API over them and registers it on a mux; most tests then
 * change a store, dispatch a request in process and compare both the answer and what the store
 * holds afterwards. The API keeps raw pointers to those stores, so a test that swaps a store must
 * rebuild the API before it sends another request. The event stream blocks its caller, so its
 * tests run it on a second thread, or behind a loopback server, and poll with time limits.
 */
#include "api/api.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/insights.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/http/http_client.h"
#include "base/http/http_testing.h"
#include "base/json/json.h"
#include "base/time.h"
#include "config/config.h"
#include "keys/keys.h"
#include "store/store.h"

namespace zuvo::api {
namespace {

using std::chrono::milliseconds;

// A configuration whose secrets are easy to look for in an answer.
constexpr std::string_view kConfigText = R"({
  "listen": "127.0.0.1:4777",
  "active_route": "anthropic",
  "routes": {
    "anthropic": {"kind": "anthropic", "base_url": "https://api.anthropic.com",
                  "auth": "passthrough"},
    "oai": {"kind": "openai", "base_url": "https://api.openai.com/v1", "auth": "key",
            "api_key": "sk-route-secret", "model": "gpt-4.1",
            "headers": {"X-Team": "header-secret"}},
    "or": {"kind": "openrouter", "base_url": "https://openrouter.ai/api", "auth": "key",
           "api_key_env": "ZUVO_API_TEST_ROUTE_KEY", "model": "anthropic/claude-sonnet-4.5"}
  },
  "selector": {"backend": "qox", "base_url": "https://api.quenfold.com",
               "token": "tok-selector-secret", "model": "qox-latest"},
  "default_openai_route": "oai",
  "allowed_hosts": ["gw.example"]
})";

// Owns a fresh directory for as long as the object lives and removes it with everything inside on
// destruction. Whatever keeps files there should be declared after it, so that it is destroyed
// first.
class TempHome {
 public:
  TempHome() : path_(fs::MkdirTemp("", "zuvo-api-test-").value_or("")) {}
  ~TempHome() { (void)fs::RemoveAll(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Builds a successful record on the "anthropic" route, `minute` minutes after 2026-01-01T00:00:00Z
// (Unix 1767225600). The time does not come from the id: a test that cares about order or windows
// has to pass a minute that fits the id it makes up.
store::Record record(std::string id, int64_t minute) {
  store::Record r;
  r.id = std::move(id);
  r.time = Time::Unix(1767225600 + minute * 60);
  r.method = "POST";
  r.path = "/v1/messages";
  r.route = "anthropic";
  r.status = 200;
  return r;
}

class APITest : public ::testing::Test {
 protected:
  // Clears the variable named by the "or" route's api_key_env first, so that a value in the
  // developer's environment cannot turn that route's has_key to true. The configuration file must
  // be written before config::Load reads it.
  void SetUp() override {
    ::unsetenv("ZUVO_API_TEST_ROUTE_KEY");
    ASSERT_TRUE(fs::WriteFile(fs::Join(home_.path(), "config.json"), kConfigText));
    auto cfg = config::Load(home_.path());
    ASSERT_TRUE(cfg) << cfg.error().message;
    config_ = std::move(*cfg);
    auto log = store::Store::Open(home_.path(), clock_);
    ASSERT_TRUE(log) << log.error().message;
    log_ = std::move(*log);
    auto keys = keys::Store::Open(home_.path(), clock_);
    ASSERT_TRUE(keys) << keys.error().message;
    keys_ = std::move(*keys);
    // Every test starts with an API that has default options and a key store; a test that needs
    // other options calls build again.
    build({});
  }

  // Rebuilds the API with `opt` over the fixture's stores, with or without the key store.
  void build(Options opt, bool with_keys = true) {
    // The store pointers and the clock are set here whatever the caller put into `opt`, so tests
    // only name the options they are about.
    opt.config = config_.get();
    opt.store = log_.get();
    opt.keys = with_keys ? keys_.get() : nullptr;
    opt.clock = &clock_;
    // The configuration view shows the listen address as given, so an unset one gets the address
    // from kConfigText and the expected answers stay the same.
    if (opt.listen.empty()) opt.listen = "127.0.0.1:4777";
    auto api = API::New(std::move(opt));
    ASSERT_TRUE(api) << api.error().message;
    // The old API goes away here while the old mux still refers to it. That holds only because
    // nothing is dispatched before the next two lines replace the mux and register the new
    // handlers.
    api_ = std::move(*api);
    mux_ = std::make_unique<http::Mux>();
    api_->Register(*mux_);
  }

  // Dispatches through the mux on the calling thread and returns once the handler has finished, so
  // the recorded answer is complete. It cannot be used for a working /api/events, which would not
  // return.
  std::unique_ptr<http::RecordingWriter> serve(std::string_view method, std::string_view target,
                                               std::string body = "") {
    auto w = std::make_unique<http::RecordingWriter>();
    http::Request r = http::MakeRequest(method, target, std::move(body));
    mux_->ServeHTTP(*w, r);
    return w;
  }

  // Saves a detail that carries only the record. The ASSERT leaves this helper, not the test that
  // called it: a failed save marks the test as failed, yet the test runs on.
  void save(const store::Record& r) {
    store::Detail d;
    d.record = r;
    auto st = log_->Save(d);
    ASSERT_TRUE(st) << st.error().message;
  }

  // Members are destroyed in reverse order: first the mux, then the API it points to, then the
  // stores the API points to, and last the clock and the directory. Keep this order when adding
  // members.
  TempHome home_;
  // Shared by the log, the key store and the API. It stands still unless a test sets it, which
  // makes times and durations in answers predictable.
  FakeClock clock_;
  std::unique_ptr<config::Store> config_;
  std::unique_ptr<store::Store> log_;
  std::unique_ptr<keys::Store> keys_;
  std::unique_ptr<API> api_;
  std::unique_ptr<http::Mux> mux_;
};

// Default options leave both required stores null, and New reports that as an error instead of
// returning an API that would fail on its first request.
TEST(APINewTest, RefusesMissingStores) { EXPECT_FALSE(API::New({})); }

// With no records the list must be an empty array rather than null, and the totals must still
// carry each counter as 0, so the dashboard needs no special case for a new installation.
TEST_F(APITest, EmptyLogListsNothingAndCountsZero) {
  auto list = serve("GET", "/api/requests");
  EXPECT_EQ(list->status(), 200);
  EXPECT_EQ(list->written_header().Get("Content-Type"), "application/json");
  EXPECT_EQ(list->body(), "[]\n");

  auto stats = serve("GET", "/api/stats");
  EXPECT_EQ(stats->status(), 200);
  EXPECT_EQ(stats->body(),
            R"({"by_key":{},"by_route":{},"total":{"requests":0,"errors":0,"est_tokens":0,)"
            R"("input_tokens":0,"output_tokens":0,"cache_read_input_tokens":0,)"
            R"("cache_creation_input_tokens":0,"est_cost_usd":0}})"
            "\n");
}

TEST_F(APITest, ListsRecentRecordsNewestFirstWithHTMLEscaped) {
  store::Record a = record("20260101T000000-aaaaaaaaaaaaaaaa", 0);
  store::Record b = record("20260101T000100-bbbbbbbbbbbbbbbb", 1);
  b.error = "upstream said <no> & left";
  save(a);
  save(b);
  auto w = serve("GET", "/api/requests");
  ASSERT_EQ(w->status(), 200);
  // Each element must equal store::Marshal of its record byte for byte, so the list adds only the
  // brackets, the comma and the final line feed.
  EXPECT_EQ(w->body(), "[" + *store::Marshal(b) + "," + *store::Marshal(a) + "]\n");
  EXPECT_NE(w->body().find(R"(\u003cno\u003e \u0026 left)"), std::string::npos);
}

// Looks up one id of each kind: saved, never seen, malformed, purged and damaged on disk. The
// first four have exact answers; only a damaged record is a server error.
TEST_F(APITest, RequestDetailByOutcome) {
  store::Detail saved;
  saved.record = record("20260101T000000-aaaaaaaaaaaaaaaa", 0);
  saved.request_body = R"({"model":"m","note":"a<b"})";
  ASSERT_TRUE(log_->Save(saved));

  const std::string broken = "20260101T000200-cccccccccccccccc";
  // The file sits at the path where the log expects this record but is not gzip data, so the
  // lookup finds something it cannot read. That has to differ from finding nothing.
  ASSERT_TRUE(fs::WriteFile(log_->RecordPath(broken), "not gzip"));

  const std::string gone = "20251101T000000-dddddddddddddddd";
  // Purged on 2026-01-01 (1767225600) after being recorded on 2025-11-01 (1761955200). No detail
  // was ever saved for this id, so the tombstone alone must produce the "purged" answer.
  store::Tombstone t{gone, Time::Unix(1761955200), Time::Unix(1767225600), "the detail age of 14d"};
  log_->AddTombstones({t});

  // The expected text comes from reading the detail back from the log, not from marshalling
  // `saved`, so it compares the handler with what the log returns.
  auto want_detail = store::Marshal(*log_->Get(saved.record.id));
  ASSERT_TRUE(want_detail);
  struct Case {
    std::string name;
    std::string target;
    int status;
    std::string body;  // empty: only the status is checked
  };
  // The escaped ids `a%01b` and `a%2Fb` must still reach the detail handler as one path segment,
  // which shows in its own JSON message. An escaped slash does not split the path, unlike the
  // plain one in `/api/requests/a/b`.
  const std::vector<Case> cases = {
      {"saved", "/api/requests/" + saved.record.id, 200, *want_detail + "\n"},
      {"unknown", "/api/requests/20260101T000000-ffffffffffffffff", 404,
       "{\"error\":\"no such request\"}\n"},
      {"invalid id", "/api/requests/a%01b", 404, "{\"error\":\"no such request\"}\n"},
      {"escaped slash", "/api/requests/a%2Fb", 404, "{\"error\":\"no such request\"}\n"},
      {"purged", "/api/requests/" + gone, 404,
       "{\"error\":\"" + store::PurgedError{t}.Message() +
           "\",\"purged\":true,\"purged_at\":\"2026-01-01T00:00:00Z\","
           "\"reason\":\"the detail age of 14d\"}\n"},
      {"unreadable", "/api/requests/" + broken, 500, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = serve("GET", c.target);
    EXPECT_EQ(w->status(), c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(w->body(), c.body);
    }
  }
  // The text of a read failure depends on the layers below, so only its shape is checked, and that
  // it does not pass for a missing request.
  auto w = serve("GET", "/api/requests/" + broken);
  EXPECT_EQ(w->body().rfind("{\"error\":\"", 0), 0u) << w->body();
  EXPECT_EQ(w->body().find("no such request"), std::string::npos);
}

// The summary counts the records kept in memory; when the window reaches past them, it also
// says how many the log holds in the window, so a long window never passes for complete.
TEST_F(APITest, InsightsSayWhenTheWindowOutrunsTheKeptRecords) {
  build({.insights = InsightsHandler(*log_, clock_)});
  // 54 more than the log keeps in memory: with 500 kept, 554 records are logged, at minutes 0 to
  // 553, and the kept ones are minutes 54 to 553.
  const int logged = static_cast<int>(store::kRecentMax) + 54;
  for (int i = 0; i < logged; ++i) {
    store::Record r = record(fmt::format("20260101T{:06d}-{:016x}", i, i), i);
    r.est_cost_usd = 0.001;
    save(r);
  }
  // The clock stands at minute 600, after the last record. A 6 hour window then starts at minute
  // 240 and holds minutes 240 to 553, which is 553 - 240 + 1 = 314 records, all of them among the
  // kept ones.
  clock_.Set(Time::Unix(1767225600 + 600 * 60));
  struct Case {
    std::string window;
    int64_t requests;
    int64_t logged;  // -1: left out
  };
  // The three long windows reach back before minute 54, the oldest kept record, so their totals
  // stop at 500 and logged_requests gives the full 554. For "6h" the totals are complete and the
  // member is left out.
  const Case cases[] = {
      {"all", 500, logged},
      {"24h", 500, logged},
      {"7d", 500, logged},
      {"6h", 314, -1},  // inside the kept records: complete
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.window);
    auto w = serve("GET", "/api/insights?window=" + c.window);
    ASSERT_EQ(w->status(), 200);
    auto doc = json::Parse(w->body());
    ASSERT_TRUE(doc);
    EXPECT_EQ(*doc->Root()["totals"]["requests"].AsInt64(), c.requests);
    json::Value got = doc->Root()["logged_requests"];
    if (c.logged < 0) {
      EXPECT_FALSE(got.IsNumber()) << w->body();
    } else {
      ASSERT_TRUE(got.IsNumber()) << w->body();
      EXPECT_EQ(*got.AsInt64(), c.logged);
    }
  }
  // Later counts read on from the last one: records appended since are counted, and an index
  // rewritten in place (as compaction or a purge leaves it) is read again whole.
  auto loggedAll = [&]() -> int64_t {
    // Returns -1 when the answer does not parse or has no logged_requests, so that the comparison
    // fails with a readable value instead of reading a missing number.
    auto w = serve("GET", "/api/insights?window=all");
    auto doc = json::Parse(w->body());
    if (!doc || !doc->Root()["logged_requests"].IsNumber()) return -1;
    return *doc->Root()["logged_requests"].AsInt64();
  };
  // Minutes 554 to 563 still lie before the clock's minute 600, so the window "all" takes them in
  // and the count goes from 554 to 564.
  for (int i = logged; i < logged + 10; ++i) {
    save(record(fmt::format("20260101T{:06d}-{:016x}", i, i), i));
  }
  EXPECT_EQ(loggedAll(), logged + 10);
  const std::vector<std::string> files = log_->IndexFiles();
  // The edit below changes one file, so it is only a fair test when every record went into the
  // same index.
  ASSERT_EQ(files.size(), 1u);
  const std::string index = fs::Join(log_->Dir(), files[0]);
  auto text = fs::ReadFile(index);
  ASSERT_TRUE(text);
  std::string kept;  // every line but the first 20
  size_t at = 0;
  for (int i = 0; i < 20; ++i) at = text->find('\n', at) + 1;
  kept = text->substr(at);
  ASSERT_TRUE(fs::WriteFileAtomic(index, kept));
  // 564 - 20 = 544. A reader that went on from its old position would see nothing new and still
  // answer 564.
  EXPECT_EQ(loggedAll(), logged + 10 - 20);
}

// Four records that cover the grouping rules: a and b share a route and a key, c has an empty
// route, and d has another route. Neither c nor d has a key name.
TEST_F(APITest, StatsGroupByRouteAndKey) {
  store::Record a = record("20260101T000000-aaaaaaaaaaaaaaaa", 0);
  a.key_name = "laptop";
  a.est_tokens = 100;
  a.usage = store::Usage{10, 20, 30, 40};
  a.est_cost_usd = 0.1;
  store::Record b = record("20260101T000100-bbbbbbbbbbbbbbbb", 1);
  b.key_name = "laptop";
  b.error = "stream cut";  // status 200 with an error still counts as an error
  b.est_tokens = 5;
  b.est_cost_usd = 0.2;
  store::Record c = record("20260101T000200-cccccccccccccccc", 2);
  c.route = "";  // a group of its own
  // 399 is the last status that does not count as an error and d's 400 the first that does. With
  // b's error text the total is 2 errors in 4 requests.
  c.status = 399;
  c.usage = store::Usage{1, 2, 3, 4};
  store::Record d = record("20260101T000300-dddddddddddddddd", 3);
  d.route = "or";
  d.status = 400;
  for (const auto& r : {a, b, c, d}) save(r);

  auto w = serve("GET", "/api/stats");
  ASSERT_EQ(w->status(), 200);
  // Takes the cost as text because the exact digits matter. Adding 0.1 and 0.2 as doubles and
  // printing the sum in full gives 0.30000000000000004, while the answer must say 0.3.
  auto totals = [](int req, int err, int est, int in, int out, int cr, int cw,
                   std::string_view cost) {
    return fmt::format(
        R"({{"requests":{},"errors":{},"est_tokens":{},"input_tokens":{},"output_tokens":{},)"
        R"("cache_read_input_tokens":{},"cache_creation_input_tokens":{},"est_cost_usd":{}}})",
        req, err, est, in, out, cr, cw, cost);
  };
  // by_key holds only "laptop": requests without a key name are left out there, so its groups need
  // not add up to the total. by_route does cover all four, since c's empty route forms the group
  // "".
  EXPECT_EQ(w->body(), "{\"by_key\":{\"laptop\":" + totals(2, 1, 105, 10, 20, 30, 40, "0.3") +
                           "},\"by_route\":{\"\":" + totals(1, 0, 0, 1, 2, 3, 4, "0") +
                           ",\"anthropic\":" + totals(2, 1, 105, 10, 20, 30, 40, "0.3") +
                           ",\"or\":" + totals(1, 1, 0, 0, 0, 0, 0, "0") +
                           "},\"total\":" + totals(4, 2, 105, 11, 22, 33, 44, "0.3") + "}\n");
}

// Pins the whole answer, so a member that is added, renamed or moved shows up here. Note that "or"
// has has_key false, because its key would come from a variable that SetUp cleared.
TEST_F(APITest, ConfigViewGolden) {
  build({.version = "v1.2.3"});
  auto w = serve("GET", "/api/config");
  ASSERT_EQ(w->status(), 200);
  const std::string body = w->body();
  EXPECT_EQ(body,
            R"({"active_keys":0,"active_route":"anthropic","allowed_hosts":["gw.example"],)"
            R"("config_path":")" +
                fs::Join(home_.path(), "config.json") +
                R"(","default_openai_route":"oai","exposed":false,"listen":"127.0.0.1:4777",)"
                R"("log_bodies":true,"require_keys":false,"routes":[)"
                R"({"name":"anthropic","kind":"anthropic","base_url":"https://api.anthropic.com",)"
                R"("auth":"passthrough","has_key":false,"provider":"anthropic",)"
                R"("protocols":["anthropic-messages"]},)"
                R"({"name":"oai","kind":"openai","base_url":"https://api.openai.com/v1",)"
                R"("auth":"key","model":"gpt-4.1","has_key":true,"provider":"openai",)"
                R"("protocols":["openai-chat","openai-responses"]},)"
                R"({"name":"or","kind":"openrouter","base_url":"https://openrouter.ai/api",)"
                R"("auth":"key","model":"anthropic/claude-sonnet-4.5",)"
                R"("api_key_env":"ZUVO_API_TEST_ROUTE_KEY","has_key":false,)"
                R"("provider":"openrouter","protocols":["anthropic-messages"]}],)"
                R"("selector":{"backend":"qox","base_url":"https://api.quenfold.com",)"
                R"("model":"qox-latest","has_token":true},"version":"v1.2.3"})"
                "\n");
  // Neither key, header value nor token may appear anywhere in the answer; the view only says
  // whether they exist, through has_key and has_token. Route headers are not shown at all.
  for (std::string_view secret : {"sk-route-secret", "header-secret", "tok-selector-secret"}) {
    EXPECT_EQ(body.find(secret), std::string::npos) << secret;
  }
}

// The view reports the requirement in force, not the stored switch: an exposed listener answers
// require_keys true although the configuration says false, as the last check confirms.
TEST_F(APITest, ConfigViewExposedAlwaysRequiresKeys) {
  ASSERT_TRUE(keys_->Create("laptop", {}));
  ::setenv("ZUVO_API_TEST_ROUTE_KEY", "sk-from-env", 1);
  // The variable is set before the request and removed right after it, since the environment is
  // shared by every test in the process. has_key turns true through it, while its value must not
  // show.
  build({.listen = "0.0.0.0:4777", .exposed = true});
  auto w = serve("GET", "/api/config");
  ::unsetenv("ZUVO_API_TEST_ROUTE_KEY");
  const std::string body = w->body();
  EXPECT_NE(body.find(R"("active_keys":1,)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("exposed":true,"listen":"0.0.0.0:4777",)"), std::string::npos);
  EXPECT_NE(body.find(R"("require_keys":true,)"), std::string::npos);
  EXPECT_NE(body.find(R"("api_key_env":"ZUVO_API_TEST_ROUTE_KEY","has_key":true,)"),
            std::string::npos);
  EXPECT_EQ(body.find("sk-from-env"), std::string::npos);
  EXPECT_FALSE(config_->Get().require_keys);
}

// An absent allowed_hosts list is written as null and not as an empty array, and an absent
// default_openai_route as an empty string. The API is built without a key store here, which must
// read as 0 active keys.
TEST_F(APITest, ConfigViewWithoutAllowedHostsWritesNull) {
  ASSERT_TRUE(fs::WriteFile(fs::Join(home_.path(), "config.json"),
                            R"({"active_route":"a","routes":{"a":{"kind":"anthropic",)"
                            R"("base_url":"https://api.anthropic.com","auth":"passthrough"}}})"));
  auto cfg = config::Load(home_.path());
  ASSERT_TRUE(cfg);
  // This frees the store that the current API points to, so build has to come before the next
  // request.
  config_ = std::move(*cfg);
  build({}, /*with_keys=*/false);
  const std::string body = serve("GET", "/api/config")->body();
  EXPECT_NE(body.find(R"("active_keys":0,"active_route":"a","allowed_hosts":null,)"),
            std::string::npos)
      << body;
  EXPECT_NE(body.find(R"("default_openai_route":"",)"), std::string::npos);
}

// The cases run in order over one configuration: the first switches to "or", the second back to
// "anthropic", and each refusal after that must leave "anthropic" in place.
TEST_F(APITest, SetRoute) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string answer;
    std::string active;  // the active route afterwards
  };
  // An empty object decodes to an empty name and is refused as an unknown route, whereas an empty
  // body already fails in decoding, with "EOF". Cases without an expected answer get their text
  // from the JSON decoder and are checked only for the error shape.
  const std::vector<Case> cases = {
      {"switches", R"({"name":"or"})", 200, "{\"active_route\":\"or\"}\n", "or"},
      {"names match in any case, unknown members ignored", R"({"NAME":"anthropic","x":[1]})", 200,
       "{\"active_route\":\"anthropic\"}\n", "anthropic"},
      {"unknown route", R"({"name":"nope"})", 400, "{\"error\":\"unknown route \\\"nope\\\"\"}\n",
       "anthropic"},
      {"openai route", R"({"name":"oai"})", 400,
       "{\"error\":\"route \\\"oai\\\" speaks the OpenAI format; the active route serves "
       "Anthropic Messages requests. Make it the default OpenAI route instead\"}\n",
       "anthropic"},
      {"nothing sent", "{}", 400, "{\"error\":\"unknown route \\\"\\\"\"}\n", "anthropic"},
      {"empty body", "", 400, "{\"error\":\"EOF\"}\n", "anthropic"},
      {"wrong type", R"({"name":7})", 400, "", "anthropic"},
      {"not JSON", "name=or", 400, "", "anthropic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = serve("PUT", "/api/route", c.body);
    EXPECT_EQ(w->status(), c.status) << w->body();
    if (!c.answer.empty()) {
      EXPECT_EQ(w->body(), c.answer);
    }
    if (c.status == 400) {
      EXPECT_EQ(w->body().rfind("{\"error\":", 0), 0u) << w->body();
    }
    EXPECT_EQ(config_->Get().active_route, c.active);
  }
  // Reads the file again from disk, so the switch must agree there as well as in memory.
  auto reloaded = config::Load(home_.path());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->Get().active_route, "anthropic");
}

TEST_F(APITest, BodiesAreCappedAtOneMebibyte) {
  // The limit is on the bytes read: a value that fits is taken even when padded up to it.
  std::string fits = R"({"name":"or"})";
  // Pads the object with spaces to exactly 1048576 bytes, the largest size that is still accepted.
  fits.resize(kMaxBodyBytes, ' ');
  auto ok = serve("PUT", "/api/route", fits);
  EXPECT_EQ(ok->status(), 200) << ok->body();

  // The name alone fills the limit and the JSON around it adds 11 bytes, so the body is too large
  // before the object ends. The three routes must all give the same message.
  std::string over = R"({"name":")" + std::string(kMaxBodyBytes, 'a') + R"("})";
  for (std::string_view target : {"/api/route", "/api/require-keys", "/api/selector"}) {
    SCOPED_TRACE(target);
    auto w = serve("PUT", target, over);
    EXPECT_EQ(w->status(), 400);
    EXPECT_EQ(w->body(), "{\"error\":\"http: request body too large\"}\n");
  }
  // Still the value set by the body that fitted: an oversized request changes nothing.
  EXPECT_EQ(config_->Get().active_route, "or");
}

// Turning the requirement on needs an active key, because otherwise nobody could get through the
// gateway. Each case starts from its own key store and a cleared switch.
TEST_F(APITest, RequireKeys) {
  struct Case {
    std::string name;
    bool exposed;
    bool with_keys;
    std::string key_state;  // "none", "revoked", "active"
    std::string body;
    int status;
    std::string answer;
    bool stored;  // require_keys in the configuration afterwards
  };
  const std::string refused =
      "{\"error\":\"create a gateway key first: requiring keys without one would refuse every "
      "request\"}\n";
  // The 409 applies only when a key store is present and has no active key; a revoked key does not
  // count, and without a key store the switch is accepted. When exposed, turning it off is stored
  // as false but answered with true, the value in force.
  const std::vector<Case> cases = {
      {"on without keys", false, true, "none", R"({"on":true})", 409, refused, false},
      {"on with only revoked keys", false, true, "revoked", R"({"on":true})", 409, refused, false},
      {"off without keys", false, true, "none", R"({"on":false})", 200,
       "{\"require_keys\":false}\n", false},
      {"on with an active key", false, true, "active", R"({"on":true})", 200,
       "{\"require_keys\":true}\n", true},
      {"on without a key store", false, false, "none", R"({"on":true})", 200,
       "{\"require_keys\":true}\n", true},
      {"off when exposed answers true", true, true, "active", R"({"on":false})", 200,
       "{\"require_keys\":true}\n", false},
      {"not a boolean", false, true, "active", R"({"on":"yes"})", 400, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so that a key created by one case cannot satisfy the next.
    TempHome home;
    auto keys = keys::Store::Open(home.path(), clock_);
    ASSERT_TRUE(keys);
    if (c.key_state != "none") {
      auto k = (*keys)->Create("laptop", {});
      ASSERT_TRUE(k);
      if (c.key_state == "revoked") {
        ASSERT_TRUE((*keys)->Revoke(k->view.id));
      }
    }
    // Resets the switch left on by an earlier case; otherwise a refused request could seem to have
    // stored true.
    ASSERT_TRUE(config_->SetRequireKeys(false));
    keys_ = std::move(*keys);
    build({.exposed = c.exposed}, c.with_keys);
    auto w = serve("PUT", "/api/require-keys", c.body);
    EXPECT_EQ(w->status(), c.status) << w->body();
    if (!c.answer.empty()) {
      EXPECT_EQ(w->body(), c.answer);
    }
    EXPECT_EQ(config_->Get().require_keys, c.stored);
  }
}

TEST_F(APITest, SetSelectorKeepsTheTokenOnlyForTheSameEndpoint) {
  struct Case {
    std::string name;
    std::string body;
    std::string token;  // stored afterwards
    std::string answer;
  };
  // A request without a token keeps the stored one only if the base URL is unchanged, so a token
  // is not carried over to an endpoint it was not entered for. An explicit token wins, and
  // clear_token removes it even for the same endpoint. The answer tells only whether there is a
  // token.
  const std::vector<Case> cases = {
      {"same endpoint, no token: kept",
       R"({"backend":"qox","base_url":"https://api.quenfold.com","model":"qox-2"})",
       "tok-selector-secret",
       R"({"backend":"qox","base_url":"https://api.quenfold.com","model":"qox-2",)"
       R"("has_token":true})"},
      {"clear_token removes it",
       R"({"backend":"qox","base_url":"https://api.quenfold.com","model":"qox-2",)"
       R"("clear_token":true})",
       "",
       R"({"backend":"qox","base_url":"https://api.quenfold.com","model":"qox-2",)"
       R"("has_token":false})"},
      {"new token replaces",
       R"({"backend":"qox","base_url":"https://api.quenfold.com",)"
       R"("token":"t2","token_env":"ZUVO_API_TEST_UNSET","model":"m"})",
       "t2",
       R"({"backend":"qox","base_url":"https://api.quenfold.com",)"
       R"("token_env":"ZUVO_API_TEST_UNSET","model":"m","has_token":true})"},
      {"new base url without token removes it",
       R"({"backend":"qox","base_url":"http://127.0.0.1:9","model":"m","other":1})", "",
       R"({"backend":"qox","base_url":"http://127.0.0.1:9","model":"m","has_token":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the same selector and token back before each case, since every case overwrites them.
    ASSERT_TRUE(config_->SetSelector(
        {"qox", "https://api.quenfold.com", "tok-selector-secret", "", "qox-latest"}));
    auto w = serve("PUT", "/api/selector", c.body);
    EXPECT_EQ(w->status(), 200) << w->body();
    EXPECT_EQ(w->body(), c.answer + "\n");
    EXPECT_EQ(config_->Get().selector.token, c.token);
  }
  // A clear_token that is not a boolean is refused instead of being read as true or false.
  auto bad = serve("PUT", "/api/selector", R"({"clear_token":"yes"})");
  EXPECT_EQ(bad->status(), 400);
}

// The refused URLs have an empty port, port 0, a port above 65535, no host, another scheme, or no
// scheme at all. In "h:8080" the part before the colon would be read as the scheme.
TEST_F(APITest, SetSelectorRefusesABaseURLNoClientCanDial) {
  for (const char* base_url : {"http://127.0.0.1:", "http://127.0.0.1:0", "http://h:99999",
                               "http://:8080", "ftp://h", "/v1", "h:8080"}) {
    SCOPED_TRACE(base_url);
    ASSERT_TRUE(config_->SetSelector(
        {"qox", "https://api.quenfold.com", "tok-selector-secret", "", "qox-latest"}));
    auto w =
        serve("PUT", "/api/selector",
              R"({"backend":"local","model":"m","base_url":")" + std::string(base_url) + "\"}");
    EXPECT_EQ(w->status(), 400) << w->body();
    EXPECT_EQ(w->body(), "{\"error\":\"base_url must be an http(s) URL\"}\n");
    // The selector was reset at the top of the loop, so the old URL here shows that the refused
    // request stored nothing.
    EXPECT_EQ(config_->Get().selector.base_url, "https://api.quenfold.com");
  }
  // An empty URL is allowed and means that none is configured. The scheme matches in any case,
  // 65535 is the highest port accepted, and the text is stored exactly as sent, without lowering
  // the scheme.
  for (const char* base_url : {"", "http://127.0.0.1:8000", "HTTPS://[::1]:65535/v1"}) {
    SCOPED_TRACE(base_url);
    auto w =
        serve("PUT", "/api/selector",
              R"({"backend":"local","model":"m","base_url":")" + std::string(base_url) + "\"}");
    EXPECT_EQ(w->status(), 200) << w->body();
    EXPECT_EQ(config_->Get().selector.base_url, base_url);
  }
}

// has_token follows the environment at the time of the request: true for the preset whose variable
// is set, false for the one whose variable is cleared. The local preset names no variable, so it
// shows no token_env and has_token false.
TEST_F(APITest, SelectorPresetsShowTokenVariables) {
  ::unsetenv("QUENFOLD_API_KEY");
  ::setenv("OPEN_ZUVO_API_KEY", "from-env", 1);
  auto w = serve("GET", "/api/selector/presets");
  ::unsetenv("OPEN_ZUVO_API_KEY");
  EXPECT_EQ(w->status(), 200);
  EXPECT_EQ(w->body(),
            R"([{"backend":"open-zuvo-local","base_url":"http://127.0.0.1:8000",)"
            R"("model":"Open-ZUVO-text","has_token":false},)"
            R"({"backend":"open-zuvo-cloud","base_url":"","token_env":"OPEN_ZUVO_API_KEY",)"
            R"("model":"Open-ZUVO-text","has_token":true},)"
            R"({"backend":"qox","base_url":"https://api.quenfold.com",)"
            R"("token_env":"QUENFOLD_API_KEY","model":"qox-latest","has_token":false}])"
            "\n");
}

// A loopback selector backend answering every call with `status` and `reply`.
class Backend {
 public:
  Backend(int status, std::string reply) {
    // Port 0 lets the system pick a free port, which url() reads back from the server. The handler
    // keeps a pointer to this object for the counter, and its own copies of the status and the
    // reply.
    auto s = http::Server::Listen("127.0.0.1:0",
                                  [this, status, reply](http::ResponseWriter& w, http::Request&) {
                                    calls_++;
                                    w.header().Set("Content-Type", "application/json");
                                    w.WriteHeader(status);
                                    (void)w.Write(reply);
                                  });
    EXPECT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
    server_->Start();
  }
  std::string url() const { return "http://" + server_->Addr(); }
  int calls() const { return calls_; }

 private:
  // Atomic because the handler counts on a server thread while the test reads. It is declared
  // before the server, so the server is destroyed first and its handler does not outlive the
  // counter.
  std::atomic<int> calls_{0};
  std::unique_ptr<http::Server> server_;
};

// A failed test call is a result, not an HTTP error: the route answers 200 each time and puts the
// outcome into "ok". wall_ms is 0 because the API measures with the fixture's clock, which does
// not move.
TEST_F(APITest, SelectorTestProbesTheStoredSelector) {
  Backend ok(200, R"({"answers":{"keep":{"type":"noul","noul":0.75}},"usage":{"input_tokens":9}})");
  Backend down(503, "busy <now>");
  struct Case {
    std::string name;
    std::string base_url;
    std::string answer;
  };
  // For a failing backend the message holds its status and its reply text, with `<` and `>`
  // escaped like everywhere else.
  const std::vector<Case> cases = {
      {"no base url", "", R"({"error":"selector has no base_url configured","ok":false})"},
      {"answers", ok.url(),
       R"({"ok":true,"result":{"answers":{"keep":{"type":"noul","noul":0.75}},)"
       R"("usage":{"input_tokens":9},"wall_ms":0}})"},
      {"backend fails", down.url(), R"({"error":"selector 503: busy \u003cnow\u003e","ok":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(config_->SetSelector({"local", c.base_url, "", "", "m"}));
    // The body is not read: the stored selector is what gets tested.
    auto w = serve("POST", "/api/selector/test", R"({"base_url":"http://127.0.0.1:1"})");
    EXPECT_EQ(w->status(), 200);
    EXPECT_EQ(w->body(), c.answer + "\n");
  }
  // Only the "answers" case may have reached this backend, and with a single call.
  EXPECT_EQ(ok.calls(), 1);
}

TEST_F(APITest, FailedConfigWrites) {
  // A directory where config.json belongs: every rewrite of the file fails.
  const std::string path = fs::Join(home_.path(), "config.json");
  ASSERT_TRUE(fs::RemoveAll(path));
  ASSERT_TRUE(fs::MkdirAll(path));
  // Without an active key the require-keys route would answer 409 and never get as far as writing
  // the file.
  ASSERT_TRUE(keys_->Create("laptop", {}));
  struct Case {
    std::string name;
    std::string target;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"require-keys", "/api/require-keys", R"({"on":true})", 500},
      {"selector", "/api/selector", R"({"backend":"qox","base_url":"http://127.0.0.1:9"})", 500},
      // The route switch answers every refusal of the store with 400, a failed write too.
      {"route", "/api/route", R"({"name":"or"})", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = serve("PUT", c.target, c.body);
    EXPECT_EQ(w->status(), c.status) << w->body();
    EXPECT_EQ(w->body().rfind("{\"error\":\"", 0), 0u) << w->body();
  }
  // The changes stay in effect in memory.
  const config::Config cfg = config_->Get();
  EXPECT_TRUE(cfg.require_keys);
  EXPECT_EQ(cfg.selector.base_url, "http://127.0.0.1:9");
  EXPECT_EQ(cfg.active_route, "or");
}

// Saves one record more than the list holds, numbered 0 to kRecentMax. The newest comes first,
// number 1 comes last, and number 0 has dropped out.
TEST_F(APITest, ListsAtMostTheNewestFiveHundred) {
  for (size_t i = 0; i <= store::kRecentMax; ++i) {
    save(record(fmt::format("20260101T000000-{:016d}", i), static_cast<int64_t>(i)));
  }
  auto w = serve("GET", "/api/requests");
  ASSERT_EQ(w->status(), 200);
  auto doc = json::Parse(w->body());
  ASSERT_TRUE(doc) << doc.error().message;
  ASSERT_EQ(doc->Root().size(), store::kRecentMax);
  EXPECT_EQ(doc->Root()[0]["id"].Str(), fmt::format("20260101T000000-{:016d}", store::kRecentMax));
  EXPECT_EQ(doc->Root()[store::kRecentMax - 1]["id"].Str(), "20260101T000000-0000000000000001");
}

// A known path with the wrong method gives 405, and {id} matches one segment only, so `a/b` gives
// 404. The final check makes sure that the refused POST did not switch the route.
TEST_F(APITest, UnknownAPIPathsAndMethodsAreNotServed) {
  EXPECT_EQ(serve("POST", "/api/route", R"({"name":"or"})")->status(), 405);
  EXPECT_EQ(serve("GET", "/api/requests/a/b")->status(), 404);
  EXPECT_EQ(config_->Get().active_route, "anthropic");
}

// ---- The live event stream ----

// Runs the stream handler on its own thread over a RecordingWriter until stopped.
class StreamRun {
 public:
  // Cancelling the request's context plays the part of a client that goes away. The thread starts
  // last, once the request it reads has its context.
  explicit StreamRun(API& api) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    request_ = http::MakeRequest("GET", "/api/events");
    request_.ctx = ctx;
    thread_ = std::thread([this, &api] {
      api.Events(writer_, request_);
      // Set only after Events has returned, so a test can see the stream end by itself without
      // joining, which would cancel it first.
      done_ = true;
    });
  }
  // The thread uses the members of this object, so it has to be joined before they are destroyed;
  // destroying a joinable std::thread would also end the process.
  ~StreamRun() { Stop(); }

  // Waits (up to `limit`) until the body holds `want`; true when it does.
  bool WaitFor(std::string_view want, milliseconds limit = milliseconds(1500)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (writer_.body().find(want) != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }
  // Returns when the handler has ended, so the body no longer changes afterwards. The joinable
  // check lets the destructor call it again after a test already has.
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  http::RecordingWriter& writer() { return writer_; }

 private:
  http::RecordingWriter writer_;
  http::Request request_;
  CancelFunc cancel_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST_F(APITest, EventsStreamRecordsAndPings) {
  build({.ping_interval = milliseconds(150)});
  StreamRun run(*api_);
  // Saving waits for this comment, which the test takes as the sign that the stream is subscribed.
  // A record saved earlier might not be delivered.
  ASSERT_TRUE(run.WaitFor(": connected\n\n"));
  EXPECT_EQ(run.writer().written_header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(run.writer().written_header().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(run.writer().status(), 200);

  store::Record r = record("20260101T000000-aaaaaaaaaaaaaaaa", 0);
  r.error = "a<b";
  save(r);
  // An event is one "data:" line closed by an empty line. This works because the compact JSON
  // contains no line feed.
  const std::string event = "event: request\ndata: " + *store::Marshal(r) + "\n\n";
  ASSERT_TRUE(run.WaitFor(event)) << run.writer().body();
  ASSERT_TRUE(run.WaitFor(": ping\n\n")) << run.writer().body();
  // Every piece is flushed as it is written.
  EXPECT_EQ(run.writer().flushes(), run.writer().writes());
  EXPECT_EQ(run.writer().body().rfind(": connected\n\n", 0), 0u);

  run.Stop();
  EXPECT_TRUE(run.done());
  // Saved after the stream ended: nobody is left to receive it, and saving does not wait.
  save(record("20260101T000100-bbbbbbbbbbbbbbbb", 1));
  EXPECT_EQ(run.writer().body().find("bbbbbbbbbbbbbbbb"), std::string::npos);
}

// The context is not cancelled here, so the failing write alone has to end the stream.
TEST_F(APITest, EventsStreamEndsWhenWritesFail) {
  build({.ping_interval = milliseconds(50)});
  StreamRun run(*api_);
  ASSERT_TRUE(run.WaitFor(": connected\n\n"));
  // Nothing is saved after this point, so the next write is a ping. The 50 ms interval makes it
  // come well inside the 1.5 s limit.
  run.writer().FailWrites(Error(Code::kUnavailable, "broken pipe"));
  auto until = std::chrono::steady_clock::now() + milliseconds(1500);
  while (!run.done() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_TRUE(run.done());
}

// A writer whose event writes wait until opened, as a client that stopped reading.
class StalledWriter : public http::RecordingWriter {
 public:
  // Holds back event writes only, so ": connected" and pings still go through. Waiting on the
  // condition variable releases the mutex, which lets stalled() and Open() in from the test's
  // thread.
  Result<void> Write(std::string_view data) override {
    if (data.find("event: request") != std::string_view::npos) {
      std::unique_lock lock(mu_);
      stalled_ = true;
      cv_.wait(lock, [&] { return open_; });
    }
    // The lock has gone out of scope by now, so the recording itself runs without it.
    return RecordingWriter::Write(data);
  }
  bool stalled() {
    std::lock_guard lock(mu_);
    return stalled_;
  }
  // Opens for good: the flag stays set, so the held write and all later ones pass without waiting.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stalled_ = false;
  bool open_ = false;
};

size_t countOf(const std::string& body, std::string_view what) {
  size_t n = 0;
  for (size_t at = body.find(what); at != std::string::npos; at = body.find(what, at + 1)) ++n;
  return n;
}

// Checks that a client which stops reading costs only its own events: saving does not wait for it,
// and what does not fit into its queue is dropped.
TEST_F(APITest, EventsStreamDropsWhatASlowClientCannotTake) {
  constexpr int kSaved = 40;
  StalledWriter w;
  http::Request r = http::MakeRequest("GET", "/api/events");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  r.ctx = ctx;
  std::thread stream([&] { api_->Events(w, r); });
  auto waitUntil = [](const std::function<bool()>& cond) {
    auto until = std::chrono::steady_clock::now() + milliseconds(1500);
    while (!cond() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    return cond();
  };
  ASSERT_TRUE(waitUntil([&] { return w.body().find(": connected") != std::string::npos; }));

  save(record("20260101T000000-0000000000000000", 0));
  // The first event must have left the queue and be stuck in its write before more are saved. If
  // it were still queued, it would take up one of the places and the count below would be one too
  // high.
  ASSERT_TRUE(waitUntil([&] { return w.stalled(); }));
  // The stream is stuck in a write: saving goes on regardless.
  for (int i = 1; i < kSaved; ++i) {
    save(record(fmt::format("20260101T000000-{:016d}", i), i));
  }
  w.Open();
  // The event held in the write plus a full queue. The test needs this to be less than kSaved, or
  // nothing would be dropped.
  const size_t most = 1 + store::kSubscriberQueue;
  ASSERT_TRUE(waitUntil([&] { return countOf(w.body(), "event: request") >= most; }));
  // Cancel and join before the exact count, so that no further event can arrive while it is
  // checked.
  cancel();
  stream.join();
  EXPECT_EQ(countOf(w.body(), "event: request"), most);
  // The last record saved, number 39, is missing: a full queue keeps the older events and turns
  // away the new ones.
  EXPECT_EQ(w.body().find(fmt::format("{:016d}", kSaved - 1)), std::string::npos);
}

// The same stream through a real server and client, where no test code cancels the context: the
// server side has to notice the closed connection by itself.
TEST_F(APITest, EventsStreamOverLoopbackEndsWhenTheClientLeaves) {
  build({.ping_interval = milliseconds(100)});
  // Counts the handlers that have returned, which is the only sign that the stream let go of its
  // server thread.
  std::atomic<int> returned{0};
  auto server = http::Server::Listen("127.0.0.1:0", [&](http::ResponseWriter& w, http::Request& r) {
    mux_->ServeHTTP(w, r);
    returned++;
  });
  ASSERT_TRUE(server) << server.error().message;
  (*server)->Start();

  http::Client client;
  http::ClientRequest req;
  req.url = "http://" + (*server)->Addr() + "/api/events";
  auto resp = client.Do(std::move(req));
  ASSERT_TRUE(resp) << resp.error().message;
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->header.Get("Content-Type"), "text/event-stream");

  std::string got;
  // Collects pieces until `want` has appeared, since one read may end in the middle of an event or
  // carry several. It returns false on a read error or at the end of the stream, and blocks while
  // nothing arrives.
  auto readUntil = [&](std::string_view want) {
    char buf[4096];
    while (got.find(want) == std::string::npos) {
      auto n = resp->body->Read(buf, sizeof buf);
      if (!n || *n == 0) return false;
      got.append(buf, *n);
    }
    return true;
  };
  ASSERT_TRUE(readUntil(": connected\n\n"));
  store::Record r = record("20260101T000000-aaaaaaaaaaaaaaaa", 0);
  save(r);
  ASSERT_TRUE(readUntil("event: request\ndata: " + *store::Marshal(r) + "\n\n")) << got;
  ASSERT_TRUE(readUntil(": ping\n\n")) << got;

  // The client leaves while the stream is idle. The handler can find out when it next checks
  // whether the client is gone or when a ping fails, both due within a fraction of the 1.5 s
  // limit.
  resp->body->Close();
  auto until = std::chrono::steady_clock::now() + milliseconds(1500);
  while (returned == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(returned, 1);
  (*server)->Close();
}

}  // namespace
}  // namespace zuvo::api
