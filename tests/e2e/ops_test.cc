// Operations through the real binary: the retention janitor at start, the storage view and
// routes, the storage commands run from a second process while the gateway serves, the
// resilience statistics after retried calls, and insights.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/fs.h"
#include "base/json/json.h"
#include "base/text.h"
#include "base/time.h"
#include "support/eventually.h"
#include "support/gateway_process.h"
#include "support/mock_upstream.h"
#include "support/result_assertions.h"

namespace zuvo::testing {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The storage commands over thousands of record files take minutes under a sanitizer on a busy
// machine.
constexpr std::chrono::seconds kStorageCommand{300};

constexpr char kBody[] =
    R"({"model":"claude-mock-1","max_tokens":16,"messages":[{"role":"user","content":"hi"}]})";

std::string config(const MockUpstream& mock) {
  return R"({"listen": "127.0.0.1:4777", "active_route": "mock",
    "sections": {"resilience": {"openrouter_catalog": false,
                                "backoff": {"base_ms": 1, "max_ms": 5, "jitter": 0}}},
    "routes": {"mock": {"kind": "anthropic", "auth": "passthrough", "base_url": ")" +
         mock.base_url() + R"("}}})";
}

json::Document parse(const std::string& text) {
  auto doc = json::Parse(text);
  EXPECT_TRUE(doc) << text;
  return doc ? std::move(*doc) : *json::Parse("null");
}

int64_t num(json::Value v) { return v.AsInt64().value_or(-999); }

// A request id and its record time `days_ago` days back.
std::pair<std::string, std::string> oldID(int days_ago, int n) {
  static const Time base = SystemClock().Now();  // the same id on every call
  Time t = base.Add(-days_ago * text::kDay).UTC();
  return {FormatIDTimeUTC(t) + fmt::format("-{:016x}", n), FormatRFC3339Nano(t)};
}

// A legacy record file and its index line, as older gateways left them.
void writeLegacy(GatewayProcess& gw, int days_ago, int n) {
  auto [id, time] = oldID(days_ago, n);
  std::string rec = R"({"id":")" + id + R"(","time":")" + time +
                    R"(","method":"POST","path":"/v1/messages","route":"mock",)"
                    R"("upstream":"https://api.anthropic.com","model":"claude-sonnet-4-5",)"
                    R"("auth_mode":"passthrough","stream":false,"status":200,"ttfb_ms":1,)"
                    R"("duration_ms":2,"est_tokens":3})";
  std::string detail = rec.substr(0, rec.size() - 1) +
                       R"x(,"request_headers":{"User-Agent":"claude-cli/2.0.1 (external, cli)"}})x";
  ASSERT_TRUE(gw.WriteHomeFile("requests/" + id + ".json", detail));
  auto t = *ParseRFC3339(time);
  std::string index = gw.home() + "/index-" + FormatTime(t, "2006-01") + ".jsonl";
  ASSERT_TRUE(fs::AppendLine(index, rec));
}

// A second process of the binary on the same home, for the storage commands.
Result<std::unique_ptr<GatewayProcess>> commandProcess(const GatewayProcess& gw) {
  GatewayOptions o;
  o.env.emplace_back("ZUVO_GATEWAY_HOME", gw.home());
  return GatewayProcess::New(o);
}

TEST(OpsE2ETest, RetentionPurgeAtStartAndTheStorageRoutes) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(config(*mock)));
  writeLegacy(*gw, 20, 1);
  writeLegacy(*gw, 2, 2);
  const std::string old_id = oldID(20, 1).first;
  ZUVO_ASSERT_OK(gw->Start());

  // The start-up run removes the old record and leaves its tombstone.
  ASSERT_TRUE(Eventually([&] { return fs::Exists(gw->home() + "/purged.jsonl"); }));
  EXPECT_FALSE(fs::Exists(gw->home() + "/requests/" + old_id + ".json"));
  ZUVO_ASSERT_OK_AND_ASSIGN(std::string purged, fs::ReadFile(gw->home() + "/purged.jsonl"));
  EXPECT_THAT(purged, HasSubstr("\"id\":\"" + old_id + "\""));
  EXPECT_THAT(purged, HasSubstr("\"reason\":\"14d (detail_max_age)\""));
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult gone, Call("GET", gw->Url("/api/requests/" + old_id)));
  EXPECT_EQ(gone.status, 404);
  EXPECT_THAT(gone.body, HasSubstr("\"purged\":true"));
  EXPECT_TRUE(
      gw->WaitForOutput("storage: janitor (startup): deleted 1 details", milliseconds(3000)));

  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult call,
                            Call("POST", gw->Url("/v1/messages"), AnthropicClientHeader(), kBody));
  EXPECT_EQ(call.status, 200);
  const std::string id = call.header.Get("X-Zuvo-Request-Id");
  ASSERT_TRUE(Eventually([&] { return fs::Exists(gw->home() + "/requests/" + id + ".json.gz"); }));

  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult view, Call("GET", gw->Url("/api/storage")));
  ASSERT_EQ(view.status, 200) << view.body;
  json::Document v = parse(view.body);
  EXPECT_EQ(num(v.Root()["counts"]["records"]), 2);
  EXPECT_EQ(num(v.Root()["counts"]["legacy_records"]), 1);
  EXPECT_EQ(num(v.Root()["counts"]["tombstones"]), 1);
  EXPECT_GT(num(v.Root()["bytes"]["records"]), 0);
  EXPECT_EQ(v.Root()["last_janitor_run"]["trigger"].Str(), "startup");
  EXPECT_EQ(num(v.Root()["last_janitor_run"]["purge"]["details_deleted"]), 1);
  EXPECT_EQ(num(v.Root()["janitor_interval_seconds"]), 3600);

  // The same usage from the command line, beside the running gateway.
  ZUVO_ASSERT_OK_AND_ASSIGN(auto cmd, commandProcess(*gw));
  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult stats, cmd->Run({"storage", "stats"}));
  EXPECT_EQ(stats.status.code, 0) << stats.err;
  json::Document s = parse(stats.out);
  EXPECT_EQ(num(s.Root()["counts"]["records"]), 2);

  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult dry, Call("POST", gw->Url("/api/storage/purge"),
                                                 AnthropicClientHeader(), R"({"dry_run":true})"));
  EXPECT_EQ(dry.status, 200);
  EXPECT_THAT(dry.body, HasSubstr("\"dry_run\":true,\"trigger\":\"api\""));
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult put,
                            Call("PUT", gw->Url("/api/storage/settings"), AnthropicClientHeader(),
                                 R"({"detail_max_age":"1d"})"));
  EXPECT_EQ(put.status, 200) << put.body;
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult real,
                            Call("POST", gw->Url("/api/storage/purge"), AnthropicClientHeader()));
  EXPECT_EQ(real.status, 200);
  EXPECT_EQ(num(parse(real.body).Root()["purge"]["details_deleted"]), 1);  // the 2-day-old one
  EXPECT_TRUE(gw->WaitForOutput("storage: janitor (api): deleted 1 details", milliseconds(3000)));
}

// A stop signal while the start-up purge deletes thousands of old records: the process ends
// within a few seconds, and what it leaves agrees with itself: every record file that went has
// its tombstone, every one still there has none and keeps its index. (Calls beside a purge are
// measured by bench/purge_load.)
TEST(OpsE2ETest, StopSignalDuringAPurgeLeavesATombstoneForEveryRecordThatWent) {
  constexpr int kOld = 20000;
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(config(*mock)));
  std::vector<std::string> ids;
  for (int i = 0; i < kOld; ++i) {
    writeLegacy(*gw, 30, 1000 + i);
    ids.push_back(oldID(30, 1000 + i).first);
  }
  const std::string requests = gw->home() + "/requests";
  auto files = [&] {
    auto entries = fs::ListDir(requests);
    return entries ? static_cast<int>(entries->size()) : -1;
  };
  ZUVO_ASSERT_OK(gw->Start());
  // The deletions have begun once a thousand old records went.
  ASSERT_TRUE(Eventually([&] { return files() <= kOld - 1000; }, kStorageCommand)) << gw->Stderr();
  ASSERT_EQ(::kill(gw->pid(), SIGTERM), 0);
  // A few seconds are enough; the bound is for a loaded machine.
  ASSERT_TRUE(gw->Wait(std::chrono::seconds(60))) << "still running after SIGTERM";
  EXPECT_EQ(gw->exit_status().Describe(), "signal: terminated") << gw->Stderr();

  std::set<std::string> stones;
  if (auto text = fs::ReadFile(gw->home() + "/purged.jsonl")) {
    for (size_t at = 0, lf; (lf = text->find('\n', at)) != std::string::npos; at = lf + 1) {
      json::Document doc = parse(text->substr(at, lf - at));
      stones.insert(std::string(doc.Root()["id"].Str()));
    }
  }
  int gone = 0;
  for (const auto& id : ids) {
    const bool present = fs::Exists(requests + "/" + id + ".json");
    ASSERT_EQ(stones.count(id), present ? 0u : 1u) << id << (present ? " kept" : " removed");
    gone += !present;
  }
  EXPECT_GE(gone, 1000);
  EXPECT_EQ(static_cast<int>(stones.size()), gone);
  auto t = *ParseRFC3339(oldID(30, 1000).second);
  EXPECT_TRUE(fs::Exists(gw->home() + "/index-" + FormatTime(t, "2006-01") + ".jsonl"));
}

TEST(OpsE2ETest, CompactionAndBackfillFromTheCommandLineKeepEveryIndexLine) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(config(*mock)));
  // Records of this month without provider, vendor or client: every line of the index file
  // the gateway appends to gets rewritten.
  constexpr int kOld = 2000;
  for (int i = 0; i < 3; ++i) writeLegacy(*gw, 0, i);
  {
    std::string lines;
    auto [id, time] = oldID(0, 0);
    for (int i = 100; i < kOld; ++i) {
      lines += R"({"id":")" + oldID(0, i).first + R"(","time":")" + time +
               R"(","method":"POST","path":"/v1/messages","route":"mock",)"
               R"("upstream":"https://api.anthropic.com","model":"claude-sonnet-4-5",)"
               R"("auth_mode":"passthrough","stream":false,"status":200,"ttfb_ms":1,)"
               R"("duration_ms":2,"est_tokens":3})"
               "\n";
    }
    auto t = *ParseRFC3339(time);
    std::string index = gw->home() + "/index-" + FormatTime(t, "2006-01") + ".jsonl";
    ZUVO_ASSERT_OK_AND_ASSIGN(std::string before, fs::ReadFile(index));
    ASSERT_TRUE(fs::WriteFile(index, before + lines));
  }
  ZUVO_ASSERT_OK(gw->Start());

  // Calls keep coming while the commands rewrite the index.
  std::atomic<bool> stop{false};
  std::vector<std::string> ids;
  std::thread caller([&] {
    while (!stop) {
      auto r = Call("POST", gw->Url("/v1/messages"), AnthropicClientHeader(), kBody);
      if (r && r->status == 200) ids.push_back(r->header.Get("X-Zuvo-Request-Id"));
    }
  });
  ZUVO_ASSERT_OK_AND_ASSIGN(auto cmd, commandProcess(*gw));
  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult compact, cmd->Run({"storage", "compact"}, kStorageCommand));
  EXPECT_EQ(compact.status.code, 0) << compact.err;
  EXPECT_THAT(compact.out, StartsWith("Rewrote 3 legacy request files ("));
  EXPECT_THAT(compact.out, HasSubstr("Backfilled 3 of "));
  for (int round = 0; round < 3; ++round) {
    ZUVO_ASSERT_OK_AND_ASSIGN(RunResult backfill,
                              cmd->Run({"storage", "backfill"}, kStorageCommand));
    EXPECT_EQ(backfill.status.code, 0) << backfill.err;
    EXPECT_THAT(backfill.out, StartsWith("Backfilled "));
  }
  stop = true;
  caller.join();
  ASSERT_FALSE(ids.empty());

  // Every call's line is there exactly once, and the old lines were filled. The index line of
  // the last calls may still be on its way from the writer thread, so give it a moment.
  std::string text;
  auto readIndex = [&] {
    text.clear();
    auto entries = fs::ListDir(gw->home());
    if (!entries) return false;
    for (const auto& e : *entries) {
      if (!e.name.starts_with("index-")) continue;
      // A file renamed away meanwhile (a rewrite) is read again on the next try.
      auto one = fs::ReadFile(gw->home() + "/" + e.name);
      if (!one) return false;
      text += *one;
    }
    for (const auto& id : ids) {
      if (text.find("\"id\":\"" + id + "\"") == std::string::npos) return false;
    }
    return true;
  };
  Eventually(readIndex);
  for (const auto& id : ids) {
    size_t at = text.find("\"id\":\"" + id + "\"");
    ASSERT_NE(at, std::string::npos) << id;
    EXPECT_EQ(text.find("\"id\":\"" + id + "\"", at + 1), std::string::npos) << id;
  }
  const std::string first_old = "\"id\":\"" + oldID(0, 100).first + "\"";
  size_t at = text.find(first_old);
  ASSERT_NE(at, std::string::npos);
  EXPECT_THAT(text.substr(at, 400), HasSubstr("\"provider\":\"anthropic\""));
  // The compacted records still read through the running gateway, their client detected.
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult got,
                            Call("GET", gw->Url("/api/requests/" + oldID(0, 1).first)));
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_THAT(got.body, HasSubstr("\"client\":{\"id\":\"claude-code\""));
  EXPECT_TRUE(fs::Exists(gw->home() + "/requests/" + oldID(0, 1).first + ".json.gz"));
}

TEST(OpsE2ETest, ResilienceStatisticsAfterRetriedCallsAndInsights) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(config(*mock)));
  ZUVO_ASSERT_OK(gw->Start());
  mock->Enqueue(OverloadedScript(MockProtocol::kAnthropic));
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult retried,
                            Call("POST", gw->Url("/v1/messages"), AnthropicClientHeader(), kBody));
  EXPECT_EQ(retried.status, 200) << retried.body;
  EXPECT_EQ(retried.header.Get("X-Zuvo-Attempts"), "2");
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult plain,
                            Call("POST", gw->Url("/v1/messages"), AnthropicClientHeader(), kBody));
  EXPECT_EQ(plain.status, 200);

  json::Document stats = parse("null");
  ASSERT_TRUE(Eventually([&] {
    auto r = Call("GET", gw->Url("/api/resilience/stats?days=1"));
    if (!r || r->status != 200) return false;
    stats = parse(r->body);
    return num(stats.Root()["requests"]) == 2;
  }));
  json::Value s = stats.Root();
  EXPECT_EQ(num(s["days"]), 1);
  EXPECT_EQ(num(s["engaged"]), 1);  // a call that went through at once carries no attempts
  EXPECT_EQ(num(s["retried"]), 1);
  EXPECT_EQ(num(s["recovered"]), 1);
  EXPECT_EQ(s["recovery_rate"].NumberText(), "1");
  EXPECT_EQ(num(s["by_class"]["overloaded"]["failures"]), 1);
  EXPECT_EQ(num(s["by_class"]["overloaded"]["recovered"]), 1);
  EXPECT_EQ(num(s["by_action"]["backoff"]["succeeded"]), 1);
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult bad, Call("GET", gw->Url("/api/resilience/stats?days=x")));
  EXPECT_EQ(bad.status, 400);

  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult ins, Call("GET", gw->Url("/api/insights?window=1h")));
  ASSERT_EQ(ins.status, 200) << ins.body;
  json::Document i = parse(ins.body);
  EXPECT_EQ(i.Root()["window"].Str(), "1h");
  EXPECT_EQ(num(i.Root()["bucket_seconds"]), 120);
  EXPECT_EQ(i.Root()["buckets"].size(), 31u);
  EXPECT_EQ(num(i.Root()["totals"]["requests"]), 2);
  EXPECT_EQ(num(i.Root()["totals"]["input_tokens"]), 24);
  EXPECT_EQ(i.Root()["by_route"][0]["name"].Str(), "mock");
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult refused, Call("GET", gw->Url("/api/insights?window=7D")));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "{\"error\":\"window must be like 1h, 24h, 7d or all\"}\n");
}

TEST(OpsE2ETest, CompactionKilledMidwayLosesNoRecord) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(config(*mock)));
  constexpr int kFiles = 1500;
  for (int i = 0; i < kFiles; ++i) writeLegacy(*gw, 1, 10000 + i);
  ZUVO_ASSERT_OK_AND_ASSIGN(auto cmd, commandProcess(*gw));
  // Killed at a few points of its run; every kill leaves files that read as the same requests.
  for (int delay_ms : {30, 120, 250}) {
    ZUVO_ASSERT_OK(cmd->Spawn({"storage", "compact"}));
    std::this_thread::sleep_for(milliseconds(delay_ms));
    ::kill(cmd->pid(), SIGKILL);
    cmd->Stop();
    ZUVO_ASSERT_OK_AND_ASSIGN(RunResult check,
                              cmd->Run({"storage", "backfill", "-dry-run"}, kStorageCommand));
    EXPECT_THAT(check.out, HasSubstr(" of " + std::to_string(kFiles) + " request details"))
        << "after " << delay_ms << " ms: " << check.out;
    EXPECT_THAT(check.out, ::testing::Not(HasSubstr("skipped"))) << check.out;
  }
  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult rest, cmd->Run({"storage", "compact"}, kStorageCommand));
  EXPECT_EQ(rest.status.code, 0) << rest.err;
  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult stats, cmd->Run({"storage", "stats"}));
  json::Document s = parse(stats.out);
  EXPECT_EQ(num(s.Root()["counts"]["records"]), kFiles);
  EXPECT_EQ(num(s.Root()["counts"]["legacy_records"]), 0);
  ZUVO_ASSERT_OK(gw->Start());
  for (int i : {0, kFiles / 2, kFiles - 1}) {
    ZUVO_ASSERT_OK_AND_ASSIGN(CallResult got,
                              Call("GET", gw->Url("/api/requests/" + oldID(1, 10000 + i).first)));
    EXPECT_EQ(got.status, 200) << got.body;
  }
}

// Index ids in every index file of the home, with how often each is named.
std::map<std::string, int> indexedIDs(const std::string& home) {
  std::map<std::string, int> out;
  auto entries = fs::ListDir(home);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (!e.name.starts_with("index")) continue;
    auto read = fs::ReadFile(home + "/" + e.name);
    if (!read) {
      ADD_FAILURE() << e.name << ": " << read.error().message;
      continue;
    }
    const std::string& text = *read;
    for (size_t at = 0; (at = text.find("{\"id\":\"", at)) != std::string::npos;) {
      at += 7;
      ++out[text.substr(at, text.find('"', at) - at)];
    }
  }
  return out;
}

std::set<std::string> recordIDs(const std::string& home) {
  std::set<std::string> out;
  auto entries = fs::ListDir(home + "/requests");
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.name.ends_with(".json.gz")) out.insert(e.name.substr(0, e.name.size() - 8));
  }
  return out;
}

std::vector<std::string> tempFiles(const std::string& home) {
  std::vector<std::string> out;
  (void)fs::Walk(home, [&](const std::string& path, const fs::FileInfo&) {
    if (fs::Base(path).starts_with(".tmp-")) out.push_back(path);
    return fs::WalkStep::kContinue;
  });
  return out;
}

fs::TimePoint ago(int64_t ns) {
  return fs::TimePoint(std::chrono::nanoseconds(SystemClock().Now().Add(-ns).UnixNano()));
}

// A pruner state of conversation `id` whose dropped block is held by request `pinned`.
std::string pruneState(const std::string& id, const std::string& pinned, const Time& updated) {
  return R"({"conversation_id":")" + id +
         R"(","decisions":{"m0.b0":{"decision":"drop","reason":"stale","key":"m0.b0",)"
         R"("first_req":")" +
         pinned + R"(","tokens":900,"epoch":1,"at":")" + FormatRFC3339Nano(updated.UTC()) +
         R"("}},"threads":{},"updated":")" + FormatRFC3339Nano(updated.UTC()) + R"("})";
}

TEST(OpsE2ETest, StoragePurgeCommandPurgesAsTheGatewayDoes) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(config(*mock)));
  // Two requests of 20 days ago: a live conversation's pruner state still needs the first.
  writeLegacy(*gw, 20, 1);
  writeLegacy(*gw, 20, 2);
  const std::string pinned = oldID(20, 1).first, unpinned = oldID(20, 2).first;
  const Time now = SystemClock().Now();
  // The pruner names a state file by the id and 8 digits of its SHA-256.
  auto stateFile = [](const std::string& id) {
    return "prune/conversations/" + id + "-" + crypto::Sha256Hex(id).substr(0, 8) + ".json";
  };
  ZUVO_ASSERT_OK(gw->WriteHomeFile(stateFile("cc-live"), pruneState("cc-live", pinned, now)));
  // And an idle conversation's state, which the run expires.
  const std::string idle_file = gw->home() + "/" + stateFile("cc-idle");
  ZUVO_ASSERT_OK(gw->WriteHomeFile(stateFile("cc-idle"),
                                   pruneState("cc-idle", unpinned, now.Add(-10 * text::kDay))));
  ZUVO_ASSERT_OK(fs::Chtimes(idle_file, ago(10 * text::kDay), ago(10 * text::kDay)));

  ZUVO_ASSERT_OK_AND_ASSIGN(auto cmd, commandProcess(*gw));
  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult dry, cmd->Run({"storage", "purge", "-dry-run"}));
  ASSERT_EQ(dry.status.code, 0) << dry.err;
  // Standard output is the report and nothing else; the summary goes with the progress lines.
  ASSERT_TRUE(json::Parse(dry.out)) << dry.out;
  EXPECT_THAT(dry.out, StartsWith("{\n  \"time\": "));
  EXPECT_THAT(dry.out, ::testing::EndsWith("}\n"));
  EXPECT_THAT(dry.err, HasSubstr("Would purge 1 request details ("));
  json::Document d = parse(dry.out);
  EXPECT_EQ(d.Root()["trigger"].Str(), "cli");
  EXPECT_EQ(num(d.Root()["conversations_active"]), 1);
  EXPECT_EQ(num(d.Root()["conversations_expired"]), 1);
  EXPECT_EQ(num(d.Root()["pinned_requests"]), 1);
  EXPECT_EQ(num(d.Root()["purge"]["pinned_kept"]), 1);
  EXPECT_EQ(num(d.Root()["purge"]["details_deleted"]), 1);
  EXPECT_EQ(d.Root()["purge"]["details"][0]["id"].Str(), unpinned);

  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult real, cmd->Run({"storage", "purge"}));
  ASSERT_EQ(real.status.code, 0) << real.err;
  ASSERT_TRUE(json::Parse(real.out)) << real.out;
  EXPECT_THAT(real.err, HasSubstr("Purged 1 request details ("));
  json::Document r = parse(real.out);
  EXPECT_EQ(num(r.Root()["expired_state"]["prune"]), 1);
  EXPECT_EQ(num(r.Root()["purge"]["pinned_kept"]), 1);
  EXPECT_TRUE(fs::Exists(gw->home() + "/requests/" + pinned + ".json"));
  EXPECT_FALSE(fs::Exists(gw->home() + "/requests/" + unpinned + ".json"));
  EXPECT_FALSE(fs::Exists(idle_file));
  ZUVO_ASSERT_OK_AND_ASSIGN(std::string purged, fs::ReadFile(gw->home() + "/purged.jsonl"));
  EXPECT_THAT(purged, HasSubstr(unpinned));
  EXPECT_THAT(purged, ::testing::Not(HasSubstr(pinned)));

  // The gateway's own dry run on the same home counts the same pins.
  ZUVO_ASSERT_OK(gw->Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult api, Call("POST", gw->Url("/api/storage/purge"),
                                                 AnthropicClientHeader(), R"({"dry_run":true})"));
  ASSERT_EQ(api.status, 200) << api.body;
  json::Document a = parse(api.body);
  EXPECT_EQ(num(a.Root()["pinned_requests"]), 1);
  EXPECT_EQ(num(a.Root()["purge"]["pinned_kept"]), 1);
  gw->Stop();
  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult again, cmd->Run({"storage", "purge", "-dry-run"}));
  json::Document c = parse(again.out);
  EXPECT_EQ(num(c.Root()["pinned_requests"]), num(a.Root()["pinned_requests"]));
  EXPECT_EQ(num(c.Root()["purge"]["pinned_kept"]), num(a.Root()["purge"]["pinned_kept"]));
}

TEST(OpsE2ETest, StorageCommandsKeepStandardOutputToTheirReport) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  writeLegacy(*gw, 2, 1);
  ZUVO_ASSERT_OK_AND_ASSIGN(auto cmd, commandProcess(*gw));
  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult stats, cmd->Run({"storage", "stats"}));
  EXPECT_EQ(stats.status.code, 0) << stats.err;
  EXPECT_TRUE(json::Parse(stats.out)) << stats.out;
  EXPECT_THAT(stats.out, ::testing::EndsWith("}\n"));
  // compact and backfill report in text, line by line, and nothing else.
  for (const char* word : {"compact", "backfill"}) {
    SCOPED_TRACE(word);
    ZUVO_ASSERT_OK_AND_ASSIGN(RunResult run, cmd->Run({"storage", word, "-dry-run"}));
    EXPECT_EQ(run.status.code, 0) << run.err;
    EXPECT_THAT(run.out, ::testing::MatchesRegex("(Would (rewrite|backfill) [^\n]*\n)+"));
  }
}

TEST(OpsE2ETest, KilledUnderLoadLeavesNoRecordUnindexedNorStaleTemporaryFile) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto mock, MockUpstream::Start());
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK(gw->WriteConfig(config(*mock)));
  for (int crash = 0; crash < 3; ++crash) {
    ZUVO_ASSERT_OK(gw->Start());
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&] {
        for (int i = 0; i < 2000 && !stop; ++i) {
          auto r = Call("POST", gw->Url("/v1/messages"), AnthropicClientHeader(), kBody);
          if (r && r->status == 200) ++answered;
        }
      });
    }
    // Killed once calls flow, however long a busy machine takes to get them going, and while
    // they still come.
    EXPECT_TRUE(Eventually([&] { return answered.load() >= 24; }));
    ::kill(gw->pid(), SIGKILL);
    stop = true;
    for (auto& c : callers) c.join();
    gw->Stop();
  }
  const std::string home = gw->home();
  // Whatever the kills left, plus what a kill between a record file and its index line
  // leaves: the last lines of the index dropped.
  std::string index_name = "index-" + FormatTime(SystemClock().Now().UTC(), "2006-01") + ".jsonl";
  ZUVO_ASSERT_OK_AND_ASSIGN(std::string index, fs::ReadFile(home + "/" + index_name));
  size_t cut = index.size();
  for (int i = 0; i < 4 && cut > 0; ++i) cut = index.rfind('\n', cut - 2) + 1;
  const std::string dropped = index.substr(cut);
  ASSERT_FALSE(dropped.empty());
  ASSERT_TRUE(fs::WriteFile(home + "/" + index_name, index.substr(0, cut)));
  // The temporary files of the kills, and one planted, as they are some minutes later; one
  // being written right now must stay.
  ASSERT_TRUE(fs::WriteFile(home + "/requests/.tmp-00000000000000aa", ""));
  for (const auto& t : tempFiles(home)) {
    ASSERT_TRUE(fs::Chtimes(t, ago(2 * text::kMinute), ago(2 * text::kMinute)));
  }
  ASSERT_TRUE(fs::MkdirAll(home + "/blobs/ab"));
  ASSERT_TRUE(fs::WriteFile(home + "/blobs/ab/.tmp-00000000000000bb", "x"));
  const std::set<std::string> records = recordIDs(home);
  ASSERT_FALSE(records.empty());
  const std::map<std::string, int> before = indexedIDs(home);
  size_t unindexed = 0;
  for (const auto& id : records) unindexed += before.count(id) ? 0 : 1;
  ASSERT_GE(unindexed, 4u);

  ZUVO_ASSERT_OK(gw->Start());
  ASSERT_TRUE(gw->WaitForOutput("storage: janitor (startup): deleted", milliseconds(10000)));
  EXPECT_THAT(gw->Stderr(),
              HasSubstr(fmt::format("storage: janitor (startup): indexed {} record files that had "
                                    "no index line",
                                    unindexed)));
  const std::map<std::string, int> after = indexedIDs(home);
  for (const auto& id : records) {
    auto it = after.find(id);
    ASSERT_NE(it, after.end()) << id;
    EXPECT_EQ(it->second, 1) << id;
  }
  EXPECT_EQ(tempFiles(home), std::vector<std::string>{home + "/blobs/ab/.tmp-00000000000000bb"});
  // The records that lost their line are among the newest again.
  const std::string last_id = dropped.substr(7, dropped.find('"', 7) - 7);
  ZUVO_ASSERT_OK_AND_ASSIGN(CallResult list, Call("GET", gw->Url("/api/requests")));
  EXPECT_THAT(list.body, HasSubstr(last_id));
}

}  // namespace
}  // namespace zuvo::testing
