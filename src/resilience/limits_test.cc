/*
 * Checks the builtin table directly and the registry against a real HTTP server on the loopback
 * interface, with its cache in a temporary directory. CatalogServer hands out whatever status and
 * body a test sets and can hold a request open, which lets a test look at the registry in the
 * middle of a download. RegistryTest builds registries that share one fake clock, so TTL and
 * expiry are tested by advancing it rather than by waiting. Calling make() twice in a test
 * imitates a restart, since both registries use the same directory.
 */
#include "resilience/limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "base/http/http_server.h"
#include "base/log.h"

namespace zuvo::resilience {
namespace {

// In nanoseconds, the unit of SetTTL, the learned window and the fake clock's Advance.
constexpr int64_t kHour = 3600LL * 1000 * 1000 * 1000;

TEST(BuiltinLimitsTest, Table) {
  struct Case {
    const char* model;
    bool beta1m;
    // When false, the loop stops after checking for nullopt and the two numbers are not looked at.
    bool found;
    int64_t window, max_out;
  };
  // The refused names mark the edges of the match: "-2025" is not a full date, "-pro" is no
  // version suffix, a bare dotted Claude name is not rewritten, and a vendor other than anthropic
  // or openai ends the search even with a known model behind it. Asking for the large window on
  // claude-opus-4-5 still gives 200000, as its row has none.
  const std::vector<Case> cases = {
      {"claude-sonnet-4-5-20250929", false, true, 200000, 64000},
      {"claude-sonnet-4-5-20250929", true, true, 1000000, 64000},
      {"claude-opus-4-5", true, true, 200000, 64000},
      {"anthropic/claude-opus-4.1", false, true, 200000, 32000},
      {"  Anthropic/Claude-Sonnet-4.5  ", false, true, 200000, 64000},
      {"claude-sonnet-4.5", false, false, 0, 0},
      {"claude-3-7-sonnet-latest", false, true, 200000, 64000},
      {"claude-sonnet-4-5-2025", false, false, 0, 0},
      {"gpt-4o-2024-08-06", false, true, 128000, 16384},
      {"gpt-4o-mini", false, true, 128000, 16384},
      {"gpt-4.1-nano-2025-04-14", false, true, 1047576, 32768},
      {"openai/gpt-5-codex", false, true, 400000, 128000},
      {"openai/gpt-4.1", false, true, 1047576, 32768},
      {"o3-pro", false, false, 0, 0},
      {"o3", false, true, 200000, 100000},
      {"google/claude-sonnet-4-5", false, false, 0, 0},
      {"meta-llama/llama-3-70b", false, false, 0, 0},
      {"", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    auto l = BuiltinLimits(c.model, c.beta1m);
    ASSERT_EQ(l.has_value(), c.found);
    if (!l) continue;
    EXPECT_EQ(l->context_window, c.window);
    EXPECT_EQ(l->max_output_tokens, c.max_out);
    EXPECT_EQ(l->source, "builtin");
  }
}

// A loopback stand-in for the public model list.
class CatalogServer {
 public:
  CatalogServer() {
    auto s = http::Server::Listen(
        "127.0.0.1:0", [this](http::ResponseWriter& w, http::Request& r) { handle(w, r); });
    EXPECT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
    server_->Start();
  }
  ~CatalogServer() {
    // Lets a handler still waiting in handle() finish before the server is closed.
    Release();
    server_->Close();
  }

  std::string URL() const { return "http://" + server_->Addr() + "/api/v1/models"; }

  void Reply(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Holds requests until Release.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  int requests() const { return requests_.load(); }
  // Waits (at most ~1.5 s) until `n` requests arrived.
  bool WaitRequests(int n) {
    std::unique_lock lock(mu_);
    // handle() raises the count while holding mu_ and then notifies, so an arrival between the
    // check and the wait cannot be missed.
    return cv_.wait_for(lock, std::chrono::milliseconds(1500), [&] { return requests_ >= n; });
  }
  std::string accept() const {
    std::lock_guard lock(mu_);
    return accept_;
  }

 private:
  void handle(http::ResponseWriter& w, http::Request& r) {
    // The request is counted before the wait on hold_, so WaitRequests can return while the reply
    // is still held back.
    std::unique_lock lock(mu_);
    accept_ = r.header.Get("Accept");
    ++requests_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    // Status and body are copied after the hold ends, so a Reply made during it counts, and the
    // response is written without the lock.
    int status = status_;
    std::string body = body_;
    lock.unlock();
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    (void)w.Write(body);
  }

  std::unique_ptr<http::Server> server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int status_ = 200;
  std::string body_;
  std::string accept_;
  // Atomic because requests() reads it without taking mu_.
  std::atomic<int> requests_{0};
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tmp = fs::MkdirTemp("", "resilience-test-");
    ASSERT_TRUE(tmp);
    home_ = *tmp;
    // Only the path is formed here; the registry creates the directory when it first saves.
    dir_ = fs::Join(home_, "resilience");
  }
  void TearDown() override { (void)fs::RemoveAll(home_); }

  std::unique_ptr<Registry> make() {
    return std::make_unique<Registry>(dir_,
                                      RegistryOptions{.url = server_.URL(), .clock = &clock_});
  }

  // Five entries of which three survive. The first prefers the top provider's 65536 to 131072, the
  // second falls back to 32768 and reads a null output limit as 0, and the third has no
  // top_provider and an id with characters that JSON output escapes. The last two are dropped, one
  // for its empty id and one for having no limits.
  static constexpr const char* kList =
      R"({"data":[)"
      R"({"id":"acme/big","context_length":131072,"top_provider":{"context_length":65536,)"
      R"("max_completion_tokens":8192},"pricing":{"prompt":"0.1"}},)"
      R"({"id":"acme/fallback","context_length":32768,"top_provider":{"context_length":0,)"
      R"("max_completion_tokens":null}},)"
      R"({"id":"acme/<odd>&","context_length":1000},)"
      R"({"id":"","context_length":5},)"
      R"({"id":"acme/nothing","context_length":0,"top_provider":{}}]})";

  // The half second makes the fraction part of the cache round trip, which has to return exactly
  // the same time.
  FakeClock clock_{Time::Unix(1767225600, 500000000)};
  CatalogServer server_;
  std::string home_, dir_;
};

TEST_F(RegistryTest, RefreshReplacesCatalogAndWritesCache) {
  server_.Reply(200, kList);
  auto reg = make();
  ASSERT_TRUE(reg->Refresh(Context::Background()));
  EXPECT_EQ(server_.accept(), "application/json");

  auto big = reg->Lookup("acme/big", true, false);
  EXPECT_EQ(big.window, 65536);
  EXPECT_EQ(big.max_output, 8192);
  EXPECT_EQ(big.source, "openrouter");
  auto fb = reg->Lookup("acme/fallback", true, false);
  EXPECT_EQ(fb.window, 32768);
  EXPECT_EQ(fb.max_output, 0);
  auto variant = reg->Lookup("acme/big:free", true, false);
  EXPECT_EQ(variant.window, 65536);
  EXPECT_EQ(reg->Lookup("acme/nothing", true, false).source, "");
  EXPECT_EQ(reg->Lookup("acme/big", false, false).source, "") << "catalog only for OpenRouter";

  auto file = fs::ReadFile(reg->CachePath());
  ASSERT_TRUE(file);
  // Compares the file byte for byte. Ids follow the map's order, in which "<" sorts before
  // letters, and an output limit of 0 is left out.
  EXPECT_EQ(*file, R"({"fetched_at":")" + FormatRFC3339Nano(clock_.Now()) + R"(","source":")" +
                       server_.URL() +
                       R"(","models":{"acme/\u003codd\u003e\u0026":{"context_window":1000,)"
                       R"("source":"openrouter"},"acme/big":{"context_window":65536,)"
                       R"("max_output_tokens":8192,"source":"openrouter"},"acme/fallback":)"
                       R"({"context_window":32768,"source":"openrouter"}}})");
  auto info = fs::Stat(reg->CachePath());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, 0600u);
  EXPECT_EQ(fs::Stat(dir_)->mode, 0700u);

  // A new registry starts from the cache, fresh until the TTL passes.
  auto again = make();
  EXPECT_EQ(again->Lookup("acme/big", true, false).window, 65536);
  CatalogStatus st = again->Status();
  EXPECT_EQ(st.models, 3);
  ASSERT_TRUE(st.fetched_at);
  EXPECT_EQ(*st.fetched_at, clock_.Now());
  EXPECT_FALSE(st.stale);
  // An age of exactly 24 hours would still be fresh, hence the extra nanosecond.
  clock_.Advance(24 * kHour + 1);
  EXPECT_TRUE(again->Status().stale);
  again->SetTTL(48 * kHour);
  EXPECT_FALSE(again->Status().stale);
  again->SetTTL(0);  // ignored
  EXPECT_FALSE(again->Status().stale);
}

TEST_F(RegistryTest, FailedRefreshKeepsOldCatalog) {
  server_.Reply(200, kList);
  auto reg = make();
  ASSERT_TRUE(reg->Refresh(Context::Background()));
  auto cached = fs::ReadFile(reg->CachePath());
  ASSERT_TRUE(cached);

  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want_error;  // empty: any error
  };
  // The first three cases have messages built in fetch, so their text is fixed; the others fail
  // while parsing or decoding, and only the presence of an error is checked.
  const std::vector<Case> cases = {
      {"503", 503, "busy", "GET " + server_.URL() + ": 503 Service Unavailable"},
      {"empty data", 200, R"({"data":[]})", "GET " + server_.URL() + ": no models"},
      {"no data", 200, R"({"object":"list"})", "GET " + server_.URL() + ": no models"},
      {"not json", 200, "<html>", ""},
      {"cut short", 200, R"({"data":[{"id":"x","context_length":5)", ""},
      {"wrong types", 200, R"({"data":[{"id":"x","context_length":"5"}]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Reply(c.status, c.body);
    auto r = reg->Refresh(Context::Background());
    ASSERT_FALSE(r);
    if (!c.want_error.empty()) {
      EXPECT_EQ(r.error().message, c.want_error);
    }
    CatalogStatus st = reg->Status();
    EXPECT_EQ(st.last_error, r.error().message);
    // No case may disturb the catalogue from the first refresh, so each one starts from the same
    // state.
    EXPECT_EQ(st.models, 3);
    EXPECT_EQ(reg->Lookup("acme/big", true, false).window, 65536);
    // Not even the file's fetch time may change after a failure.
    EXPECT_EQ(fs::ReadFile(reg->CachePath()).value_or(""), *cached);
  }
  server_.Reply(200, kList);
  ASSERT_TRUE(reg->Refresh(Context::Background()));
  EXPECT_EQ(reg->Status().last_error, "");
}

TEST_F(RegistryTest, RefreshIsSingleFlight) {
  server_.Reply(200, kList);
  server_.Hold();
  auto reg = make();
  Result<void> first;
  std::thread t([&] { first = reg->Refresh(Context::Background()); });
  // Once the request has arrived, the first caller has set its in-progress flag, so the next
  // Refresh is sure to meet it.
  ASSERT_TRUE(server_.WaitRequests(1));
  // The second caller neither waits nor fetches.
  EXPECT_TRUE(reg->Refresh(Context::Background()));
  // This would block if the download ran under the registry's lock; 0 shows that the first fetch
  // has not stored anything yet.
  EXPECT_EQ(reg->Status().models, 0);
  server_.Release();
  t.join();
  EXPECT_TRUE(first);
  EXPECT_EQ(server_.requests(), 1);
  EXPECT_EQ(reg->Status().models, 3);
}

TEST_F(RegistryTest, StartFetchesStaleCatalogAtOnce) {
  server_.Reply(200, kList);
  auto reg = make();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  reg->Start(ctx);
  reg->Start(ctx);  // a second loop is not started
  ASSERT_TRUE(server_.WaitRequests(1));
  // The request arrives before its result is stored, so this polls for up to about 1.5 s. Seeing
  // the models also means the cache write is over, because Refresh holds the lock until then, and
  // the second registry below relies on that file.
  for (int i = 0; i < 150 && reg->Status().models == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(reg->Status().models, 3);
  EXPECT_EQ(server_.requests(), 1);
  cancel();
  // A fresh cache is not fetched again at start.
  auto fresh = make();
  fresh->Start(Context::Background());
  // Gives the new loop time to send a request it should not send; the count must stay at 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server_.requests(), 1);
}

TEST_F(RegistryTest, BadCacheIsLoggedAndIgnored) {
  ASSERT_TRUE(fs::WriteFileAtomic(fs::Join(dir_, kCatalogFile), "{\"models\":"));
  // Has to exist before make(), since the cache is read and the message logged in the constructor.
  log::Capture logs;
  auto reg = make();
  EXPECT_NE(logs.Text().find("resilience: " + reg->CachePath() + ": "), std::string::npos);
  EXPECT_NE(logs.Text().find(" (ignored)\n"), std::string::npos);
  CatalogStatus st = reg->Status();
  EXPECT_EQ(st.models, 0);
  EXPECT_FALSE(st.fetched_at);
  EXPECT_TRUE(st.stale);
}

TEST_F(RegistryTest, StatusJSON) {
  auto reg = make();
  // The output limit of 0 is unknown, but the window alone is enough for an entry, so learned is 1
  // below.
  reg->Learn("m", 10, 0);
  std::string out;
  json::Writer w(&out);
  reg->Status().WriteJSON(w);
  EXPECT_EQ(out, R"({"url":")" + server_.URL() +
                     R"(","models":0,"fetched_at":null,"stale":true,"learned":1})");
  CatalogStatus st;
  st.url = "u";
  st.models = 2;
  // 250000000 ns is printed as ".25", without trailing zeros.
  st.fetched_at = Time::Unix(1767225600, 250000000);
  st.stale = false;
  st.last_error = "GET u: no models";
  out.clear();
  json::Writer w2(&out);
  st.WriteJSON(w2);
  EXPECT_EQ(out, R"({"url":"u","models":2,"fetched_at":"2026-01-01T00:00:00.25Z","stale":false,)"
                 R"("last_error":"GET u: no models","learned":0})");
}

TEST_F(RegistryTest, LearnOnlyLowersWithinADay) {
  auto reg = make();
  reg->Learn("local-model", 100000, 0);
  // The larger window loses to 100000, while 8000 is taken because no output limit was known
  // before.
  reg->Learn("local-model", 120000, 8000);
  auto l = reg->Lookup("local-model", false, false);
  EXPECT_EQ(l.window, 100000);
  EXPECT_EQ(l.max_output, 8000);
  EXPECT_EQ(l.source, "learned");

  // Learned limits are not saved to disk, so this registry starts without those of the first.
  auto later = make();
  later->Learn("local-model", 100000, 0);
  // After 25 hours the old 100000 has expired and no longer holds the new 120000 down.
  clock_.Advance(25 * kHour);
  later->Learn("local-model", 120000, 8000);
  l = later->Lookup("local-model", false, false);
  EXPECT_EQ(l.window, 120000);
  EXPECT_EQ(l.max_output, 8000);

  // Exactly 24 hours is already too old, because the age must be below the window.
  clock_.Advance(24 * kHour);
  EXPECT_EQ(later->Lookup("local-model", false, false).source, "") << "expired";
  EXPECT_EQ(later->Status().learned, 1) << "expired entries still count";

  // Neither call leaves an entry: one has no model name, the other no number above 0.
  later->Learn("", 5, 5);
  later->Learn("nothing", 0, -1);
  EXPECT_EQ(later->Status().learned, 1);
}

TEST_F(RegistryTest, LearnedLimitsLowerOtherSources) {
  server_.Reply(200, kList);
  auto reg = make();
  ASSERT_TRUE(reg->Refresh(Context::Background()));
  struct Case {
    const char* name;
    const char* model;
    bool open_router;
    int64_t learn_window, learn_max;
    LookupResult want;
  };
  // All cases share one registry and stay independent because each uses a different model. The
  // last one learns nothing, as both numbers are 0, and shows that the catalogue's missing output
  // limit stays 0.
  const std::vector<Case> cases = {
      {"smaller window under builtin",
       "claude-sonnet-4-5",
       false,
       150000,
       0,
       {150000, 64000, "learned"}},
      {"larger window leaves builtin", "gpt-4o", false, 200000, 0, {128000, 16384, "builtin"}},
      {"smaller output under catalog", "acme/big", true, 0, 4096, {65536, 4096, "learned"}},
      {"fills what nothing knows", "mystery", false, 9000, 0, {9000, 0, "learned"}},
      {"catalog wins over builtin on OpenRouter",
       "acme/fallback",
       true,
       0,
       0,
       {32768, 0, "openrouter"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reg->Learn(c.model, c.learn_window, c.learn_max);
    LookupResult got = reg->Lookup(c.model, c.open_router, false);
    EXPECT_EQ(got.window, c.want.window);
    EXPECT_EQ(got.max_output, c.want.max_output);
    EXPECT_EQ(got.source, c.want.source);
  }
}

}  // namespace
}  // namespace zuvo::resilience
