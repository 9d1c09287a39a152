#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fs.h"
#include "base/http.h"
#include "keys/keys.h"
#include "keys/testing.h"
#include "store/record.h"

namespace zuvo::keys {
namespace {

using KeyAuthTest = testing::KeyStoreTest;

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kDayNanos = 24 * 3600 * kSec;

http::Header headersOf(std::initializer_list<std::pair<const char*, std::string>> pairs) {
  http::Header h;
  for (const auto& [name, value] : pairs) h.Add(name, value);
  return h;
}

Limits rpmLimit(int64_t rpm) { return {.aliases = {}, .routes = {}, .rpm = rpm}; }
Limits tokenLimit(int64_t tokens) {
  return {.aliases = {}, .routes = {}, .rpm = 0, .tokens_per_day = tokens};
}

TEST(KeyExtractTest, LookupOrderAndForms) {
  const std::string key = "zuvo-0123abcd";
  struct Case {
    const char* name;
    http::Header headers;
    std::string want_key;  // "" when no key is found
    std::string want_header;
  } cases[] = {
      {"X-Zuvo-Key", headersOf({{"x-zuvo-key", key}}), key, "X-Zuvo-Key"},
      {"bearer token", headersOf({{"Authorization", "Bearer " + key}}), key, "Authorization"},
      {"scheme in any case, padded", headersOf({{"authorization", "  bEaReR   " + key + " \t"}}),
       key, "Authorization"},
      {"X-Api-Key", headersOf({{"x-api-key", key}}), key, "X-Api-Key"},
      {"Api-Key", headersOf({{"api-key", " " + key}}), key, "Api-Key"},
      {"provider bearer passed over for X-Api-Key",
       headersOf({{"Authorization", "Bearer sk-ant-provider"}, {"X-Api-Key", key}}), key,
       "X-Api-Key"},
      {"X-Zuvo-Key wins over later headers",
       headersOf({{"Api-Key", "zuvo-other"}, {"X-Zuvo-Key", key}}), key, "X-Zuvo-Key"},
      {"non-key X-Zuvo-Key passed over", headersOf({{"X-Zuvo-Key", "sk-1"}}), "", ""},
      {"key without a scheme", headersOf({{"Authorization", key}}), "", ""},
      {"other scheme", headersOf({{"Authorization", "Basic " + key}}), "", ""},
      {"tab after the scheme", headersOf({{"Authorization", "Bearer\t" + key}}), "", ""},
      {"only the first value counts", headersOf({{"X-Api-Key", "sk-provider"}, {"X-Api-Key", key}}),
       "", ""},
      {"prefix is case-sensitive", headersOf({{"X-Zuvo-Key", "ZUVO-abc"}}), "", ""},
      {"no headers", http::Header{}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ExtractedKey> got = Extract(c.headers);
    if (c.want_key.empty()) {
      EXPECT_FALSE(got.has_value()) << got->key;
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->key, c.want_key);
    EXPECT_EQ(got->header, c.want_header);
  }
}

TEST_F(KeyAuthTest, AuthenticatesFromEachHeaderAndRemovesOnlyThatHeader) {
  Created c =
      mustCreate("ci", {.aliases = {"fast"}, .routes = {"r1"}, .rpm = 0, .tokens_per_day = 100});
  struct Case {
    const char* name;
    http::Header headers;
    const char* removed;
    const char* kept;  // a header that must stay, or nullptr
  } cases[] = {
      {"X-Zuvo-Key", headersOf({{"X-Zuvo-Key", c.key}, {"X-Other", "1"}}), "X-Zuvo-Key", "X-Other"},
      {"Bearer", headersOf({{"Authorization", "Bearer " + c.key}}), "Authorization", nullptr},
      {"X-Api-Key beside a provider bearer",
       headersOf({{"Authorization", "Bearer sk-provider"},
                  {"X-Api-Key", c.key},
                  {"X-Api-Key", "second value"}}),
       "X-Api-Key", "Authorization"},
      {"Api-Key", headersOf({{"Api-Key", c.key}}), "Api-Key", nullptr},
  };
  for (Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    AuthResult r = store_->Authenticate(tc.headers);
    ASSERT_TRUE(r.ok()) << RefusalMessage(r.refusal);
    EXPECT_TRUE(r.present);
    ASSERT_TRUE(r.identity.has_value());
    EXPECT_EQ(r.identity->id, c.view.id);
    EXPECT_EQ(r.identity->name, "ci");
    EXPECT_EQ(r.identity->limits,
              (Limits{.aliases = {"fast"}, .routes = {"r1"}, .rpm = 0, .tokens_per_day = 100}));
    EXPECT_FALSE(tc.headers.Has(tc.removed)) << "every value of the key's header is removed";
    if (tc.kept != nullptr) {
      EXPECT_TRUE(tc.headers.Has(tc.kept));
    }
  }

  http::Header none = headersOf({{"Authorization", "Bearer sk-provider"}});
  AuthResult r = store_->Authenticate(none);
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(r.present);
  EXPECT_FALSE(r.identity.has_value());
  EXPECT_EQ(none.Get("Authorization"), "Bearer sk-provider") << "a provider key is left alone";
}

TEST_F(KeyAuthTest, RefusedKeysAreRemovedToo) {
  Created c = mustCreate("ci");
  Created gone = mustCreate("gone");
  ASSERT_TRUE(store_->Revoke(gone.view.id));
  struct Case {
    const char* name;
    std::string key;
    Refusal want;
  } cases[] = {
      {"unknown key", "zuvo-" + std::string(64, '0'), Refusal::kInvalidKey},
      {"cut key", c.key.substr(0, c.key.size() - 1), Refusal::kInvalidKey},
      {"bare prefix", "zuvo-", Refusal::kInvalidKey},
      {"revoked", gone.key, Refusal::kRevoked},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    http::Header h = headersOf({{"X-Api-Key", tc.key}});
    AuthResult r = store_->Authenticate(h);
    EXPECT_TRUE(r.present);
    EXPECT_EQ(r.refusal, tc.want);
    EXPECT_FALSE(r.identity.has_value());
    EXPECT_FALSE(h.Has("X-Api-Key"));
  }
  EXPECT_EQ(RefusalMessage(Refusal::kInvalidKey), "invalid gateway key");
  EXPECT_EQ(RefusalMessage(Refusal::kRevoked), "this gateway key has been revoked");
  EXPECT_EQ(RefusalMessage(Refusal::kRateLimited),
            "gateway key rate limit reached (requests per minute)");
}

TEST_F(KeyAuthTest, RevocationByAnotherProcessTakesEffect) {
  Created c = mustCreate("ci");
  http::Header h = headersOf({{"X-Zuvo-Key", c.key}});
  ASSERT_TRUE(store_->Authenticate(h).ok());
  ASSERT_TRUE(openOther()->Revoke(c.view.id));
  h = headersOf({{"X-Zuvo-Key", c.key}});
  EXPECT_EQ(store_->Authenticate(h).refusal, Refusal::kRevoked);
}

TEST_F(KeyAuthTest, PerMinuteWindow) {
  Created c = mustCreate("ci", rpmLimit(2));
  const Time t0 = clock_.Now();
  auto at = [&](double seconds) {
    clock_.Set(t0.Add(static_cast<int64_t>(std::llround(seconds * 1e9))));
    http::Header h = headersOf({{"X-Zuvo-Key", c.key}});
    return store_->Authenticate(h);
  };
  struct Step {
    double at;
    Refusal want;
    int64_t retry_after;  // checked on refusals
  } steps[] = {
      {0, Refusal::kNone, 0},
      {10, Refusal::kNone, 0},
      {20, Refusal::kRateLimited, 41},  // waits 40 s for the first hit to leave
      {39.5, Refusal::kRateLimited, 21},
      {59.9, Refusal::kRateLimited, 1},
      {60.0, Refusal::kNone, 0},         // the first hit is no longer strictly inside
      {69.9, Refusal::kRateLimited, 1},  // refusals were not counted: hits at 10 and 60
      {70.0, Refusal::kNone, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    AuthResult r = at(s.at);
    EXPECT_EQ(r.refusal, s.want);
    ASSERT_TRUE(r.identity.has_value());
    EXPECT_EQ(r.identity->id, c.view.id);
    if (s.want == Refusal::kRateLimited) {
      EXPECT_EQ(r.identity->name, "ci");
      EXPECT_EQ(r.identity->limits, Limits{}) << "a refused identity carries no limits";
      EXPECT_EQ(store_->RetryAfter(c.view.id), s.retry_after);
    }
  }
  EXPECT_EQ(store_->RetryAfter("key_unknown"), 1);
}

TEST_F(KeyAuthTest, ConcurrentRequestsCannotShareTheLastPlace) {
  constexpr int kRPM = 5;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 4;
  Created c = mustCreate("ci", rpmLimit(kRPM));
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < kPerThread; ++j) {
        http::Header h = headersOf({{"X-Zuvo-Key", c.key}});
        if (store_->Authenticate(h).ok()) admitted++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), kRPM);
}

TEST_F(KeyAuthTest, DailyQuota) {
  Created c = mustCreate("ci", tokenLimit(1000));
  const std::string& id = c.view.id;
  store::Usage u999{.input_tokens = 900,
                    .output_tokens = 90,
                    .cache_read_input_tokens = 5,
                    .cache_creation_input_tokens = 4};
  store_->Record(id, &u999, false, 0);
  EXPECT_TRUE(store_->CheckQuota(id));
  store::Usage u600{.input_tokens = 600};
  store_->Record(id, &u600, false, 0);
  auto refused = store_->CheckQuota(id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kDailyLimitMessage);
  EXPECT_EQ(store_->List()[0].today_tokens, 1599);

  // Another process sees the same counter.
  EXPECT_FALSE(openOther()->CheckQuota(id));

  // The next UTC day: an old counter does not count, and the first record resets it even
  // without usage.
  clock_.Advance(kDayNanos);
  EXPECT_TRUE(store_->CheckQuota(id));
  EXPECT_EQ(store_->List()[0].today_tokens, 0);
  store_->Record(id, nullptr, false, 0);
  auto fresh = openOther();
  EXPECT_EQ(fresh->List()[0].today_tokens, 0);
  EXPECT_EQ(fresh->List()[0].usage.requests, 3);
  EXPECT_NE(fileText().find("\"day\": \"2026-01-02\""), std::string::npos) << fileText();
  EXPECT_EQ(fileText().find("day_tokens"), std::string::npos) << "0 is left out";

  EXPECT_TRUE(store_->CheckQuota("key_unknown"));
  Created unlimited = mustCreate("free");
  store::Usage big{.input_tokens = 1'000'000};
  store_->Record(unlimited.view.id, &big, false, 0);
  EXPECT_TRUE(store_->CheckQuota(unlimited.view.id));
}

TEST_F(KeyAuthTest, RecordAddsOneCall) {
  Created c = mustCreate("ci");
  clock_.Advance(90 * kSec + 500);
  store::Usage u{.input_tokens = 10,
                 .output_tokens = 20,
                 .cache_read_input_tokens = 3,
                 .cache_creation_input_tokens = 4};
  store_->Record(c.view.id, &u, true, 0.1);
  store_->Record(c.view.id, nullptr, false, 0.2);
  store_->Record(c.view.id, nullptr, false, std::nan(""));
  store_->Record("key_unknown", &u, true, 1);

  auto fresh = openOther();
  View v = fresh->List()[0];
  EXPECT_EQ(v.usage, (Totals{.requests = 3,
                             .errors = 1,
                             .input_tokens = 10,
                             .output_tokens = 20,
                             .cache_read_input_tokens = 3,
                             .cache_creation_input_tokens = 4,
                             .est_cost_usd = 0.3}));
  EXPECT_EQ(v.last_used, clock_.Now());
  EXPECT_EQ(v.today_tokens, 37);

  // The file replaced by one without the key: nothing to record, nothing written.
  ASSERT_TRUE(fs::WriteFileAtomic(filePath(), "[]"));
  store_->Record(c.view.id, &u, false, 1);
  EXPECT_EQ(fileText(), "[]");
  EXPECT_TRUE(store_->List().empty());
}

TEST_F(KeyAuthTest, RecordSaturatesHostileCounters) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  ASSERT_TRUE(fs::WriteFile(
      filePath(),
      R"([{"id":"key_aaaaaaaaaaaa","usage":{"requests":9223372036854775807,)"
      R"("input_tokens":9223372036854775000,"est_cost_usd":1e308},)"
      R"("tokens_per_day":-5,"rpm":-3,"day":"2026-01-01","day_tokens":9223372036854775800}])"));
  store::Usage u{.input_tokens = kMax,
                 .output_tokens = kMax,
                 .cache_read_input_tokens = kMax,
                 .cache_creation_input_tokens = -kMax};
  store_->Record("key_aaaaaaaaaaaa", &u, true, 1e300);
  View v = openOther()->List()[0];
  EXPECT_EQ(v.usage.requests, kMax);
  EXPECT_EQ(v.usage.errors, 1);
  EXPECT_EQ(v.usage.input_tokens, kMax);
  EXPECT_EQ(v.today_tokens, kMax);
  EXPECT_EQ(v.usage.est_cost_usd, 1e308);
  // Negative limits in a hand-edited file mean no limit.
  EXPECT_TRUE(store_->CheckQuota("key_aaaaaaaaaaaa"));
}

// A running gateway recording usage from many request threads while the `keys` command creates
// keys loses neither: calls saved together by one writer are each counted once.
TEST_F(KeyAuthTest, RecordingBesideAnotherProcessLosesNothing) {
  constexpr int kRecorders = 6;
  constexpr int kRecordsEach = 10;
  constexpr int kCreates = 15;
  Created c = mustCreate("gateway");
  auto cli = openOther();
  std::vector<std::thread> threads;
  for (int i = 0; i < kRecorders; ++i) {
    threads.emplace_back([&] {
      store::Usage u{.input_tokens = 1};
      for (int j = 0; j < kRecordsEach; ++j) store_->Record(c.view.id, &u, j % 2 == 0, 0.000001);
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kCreates; ++i) ASSERT_TRUE(cli->Create("cli", {}));
  });
  for (auto& t : threads) t.join();
  auto fresh = openOther();
  std::vector<View> views = fresh->List();
  EXPECT_EQ(views.size(), 1u + kCreates);
  auto it =
      std::find_if(views.begin(), views.end(), [&](const View& v) { return v.id == c.view.id; });
  ASSERT_NE(it, views.end());
  constexpr int kCalls = kRecorders * kRecordsEach;
  EXPECT_EQ(it->usage.requests, kCalls);
  EXPECT_EQ(it->usage.errors, kCalls / 2);
  EXPECT_EQ(it->usage.input_tokens, kCalls);
  EXPECT_EQ(it->today_tokens, kCalls);
  EXPECT_DOUBLE_EQ(it->usage.est_cost_usd, kCalls * 0.000001);
}

TEST(KeyIdentityTest, AliasAndRouteLimits) {
  Identity open{.id = "key_1", .name = "n", .limits = {}};
  Identity limited{
      .id = "key_2", .name = "n", .limits = {.aliases = {"fast"}, .routes = {"r1", "r2"}}};
  struct Case {
    const char* name;
    const Identity* id;
    std::string value;
    bool alias, route;
  } cases[] = {
      {"no limits, empty", &open, "", true, true},
      {"no limits, any", &open, "whatever", true, true},
      {"listed", &limited, "fast", true, false},
      {"listed route", &limited, "r2", false, true},
      {"case matters", &limited, "Fast", false, false},
      {"empty is refused by an alias list", &limited, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.id->AllowsAlias(c.value), c.alias);
    EXPECT_EQ(c.id->AllowsRoute(c.value), c.route);
  }
}

TEST(KeyIdentityTest, Context) {
  ContextPtr root = Context::Background();
  EXPECT_EQ(FromContext(root), nullptr);
  EXPECT_EQ(FromContext(nullptr), nullptr);
  ContextPtr ctx = WithIdentity(root, Identity{.id = "key_1", .name = "ci", .limits = {}});
  auto [child, cancel] = Context::WithCancel(ctx);
  std::shared_ptr<const Identity> got = FromContext(child);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->id, "key_1");
  EXPECT_EQ(got->name, "ci");
  cancel();
}

}  // namespace
}  // namespace zuvo::keys
