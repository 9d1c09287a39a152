#include "decisions/logs.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "decisions/mirror_log.h"

namespace zuvo::decisions {
namespace {

class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fs::MkdirTemp("", "zuvo-decisions-logs-").value_or(""); }
  void TearDown() override { (void)fs::RemoveAll(dir_); }
  std::string path(std::string_view file) const { return fs::Join(dir_, kDirName, file); }
  std::unique_ptr<JsonlLog<Outcome>> outcomes() const {
    return std::make_unique<JsonlLog<Outcome>>(path(kOutcomesFile), DecodeOutcome, EncodeOutcome,
                                               [](const Outcome& o) { return o.Gone(); });
  }
  std::unique_ptr<MirrorLog> mirrors() const {
    return std::make_unique<MirrorLog>(path(kMirrorFile));
  }
  static MirrorResult mirror(std::string id, int64_t status = 200) {
    MirrorResult m;
    m.request_id = std::move(id);
    m.time = Time::Unix(1767225600, 120).In(3600);
    m.backend = "local";
    m.status = status;
    m.duration_ms = 7;
    m.questions = {MirrorQuestion{"q", "yes", 0.9, "no", std::nullopt, false}};
    m.compared = 1;
    return m;
  }
  static std::string line(const MirrorResult& m) { return *EncodeMirrorResult(m) + "\n"; }
  // Request id and status of every record Each gives, sorted.
  static std::vector<std::string> held(const MirrorLog& log) {
    std::vector<std::string> ids;
    log.Each([&](const MirrorResult& m) {
      ids.push_back(m.request_id + ":" + std::to_string(m.status));
    });
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  static Outcome outcome(std::string id, std::string q, std::string value) {
    return Outcome{std::move(id), std::move(q), std::move(value), Time::Unix(1767225600, 5000)};
  }
  std::string dir_;
};

TEST_F(LogsTest, FirstAppendCreatesDirectoryAndFile) {
  auto log = outcomes();
  int n = 0;
  log->Each([&](const Outcome&) { ++n; });
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(log->Get(OutcomeKey("r1", "q")));
  ASSERT_TRUE(log->Append(outcome("r1", "q", "true")));
  auto d = fs::Stat(fs::Join(dir_, kDirName));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->mode, 0700u);
  auto f = fs::Stat(path(kOutcomesFile));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->mode, 0600u);
  EXPECT_EQ(*fs::ReadFile(path(kOutcomesFile)),
            "{\"request_id\":\"r1\",\"question\":\"q\",\"outcome\":true,"
            "\"time\":\"2026-01-01T00:00:00.000005Z\"}\n");
}

TEST_F(LogsTest, LaterLinesWinAndNullDeletes) {
  {
    auto log = outcomes();
    ASSERT_TRUE(log->Append(outcome("r1", "q", "1")));
    ASSERT_TRUE(log->Append(outcome("r1", "q", "2")));
    ASSERT_TRUE(log->Append(outcome("r2", "q", "\"<a>\"")));
    ASSERT_TRUE(log->Append(outcome("r2", "q", "null")));
    ASSERT_TRUE(log->Append(outcome("r1", "x:y", "3")));
    ASSERT_TRUE(log->Append(outcome("r1:x", "y", "4")));
  }
  auto log = outcomes();
  EXPECT_EQ(log->Get(OutcomeKey("r1", "q"))->outcome, "2");
  EXPECT_FALSE(log->Get(OutcomeKey("r2", "q")));
  EXPECT_EQ(log->Get(OutcomeKey("r1", "x:y"))->outcome, "3");
  EXPECT_EQ(log->Get(OutcomeKey("r1:x", "y"))->outcome, "4");
  EXPECT_EQ(log->size(), 3u);
  ASSERT_TRUE(log->Append(outcome("r2", "q", "true")));
  EXPECT_TRUE(outcomes()->Get(OutcomeKey("r2", "q")));
  EXPECT_NE(fs::ReadFile(path(kOutcomesFile))->find("\\u003ca\\u003e"), std::string::npos);
}

TEST_F(LogsTest, DamagedAndOverlongLinesAreSkipped) {
  MirrorResult a;
  a.request_id = "a";
  a.time = Time::Unix(1767225600).In(3600);
  a.questions = {MirrorQuestion{"q", "yes", 0.9, "no", std::nullopt, false}};
  a.compared = 1;
  MirrorResult b = a;
  b.request_id = "b";
  MirrorResult crlf = a;
  crlf.request_id = "crlf";
  MirrorResult last = a;
  last.request_id = "last";
  // A line of `size` bytes (its line feed not counted) for request id `id`.
  auto sized = [](std::string id, size_t size) {
    std::string head = "{\"request_id\":\"" + id + "\",\"model\":\"";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  const std::string body = *EncodeMirrorResult(a) + "\n\nnot json\n" + sized("long", kMaxLogLine) +
                           "\n" + sized("edge", kMaxLogLine - 1) + "\n" +
                           *EncodeMirrorResult(crlf) + "\r\n" + *EncodeMirrorResult(b) + "\n";
  // How the file ends: a write cut part-way, or a whole last line without its line feed (which
  // counts, as a line reader takes it).
  struct Ending {
    std::string text;
    bool counts;
  };
  for (const Ending& end :
       {Ending{"{\"request_id\":\"last\",\"mod", false}, Ending{*EncodeMirrorResult(last), true}}) {
    SCOPED_TRACE(end.text);
    (void)fs::RemoveAll(fs::Join(dir_, kDirName));
    ASSERT_TRUE(fs::MkdirAll(fs::Join(dir_, kDirName)));
    ASSERT_TRUE(fs::WriteFile(path(kMirrorFile), body + end.text));
    const size_t whole = end.counts ? 5 : 4;
    auto log = mirrors();
    EXPECT_EQ(log->Get("a"), a);
    EXPECT_EQ(log->Get("b"), b);
    EXPECT_EQ(log->Get("crlf"), crlf);
    EXPECT_FALSE(log->Get("long"));
    EXPECT_EQ(log->Get("last").has_value(), end.counts);
    auto edge = log->Get("edge");
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->model.size(),
              kMaxLogLine - 1 - std::string(R"({"request_id":"edge","model":""})").size());
    EXPECT_EQ(log->size(), whole);

    // The next record starts on a fresh line, so the last one cannot swallow it.
    MirrorResult c = a;
    c.request_id = "c";
    ASSERT_TRUE(log->Append(c));
    EXPECT_EQ(log->Get("c"), c);
    EXPECT_EQ(log->Get("b"), b);
    EXPECT_EQ(log->Get("last").has_value(), end.counts);
    EXPECT_EQ(log->size(), whole + 1);
    auto reloaded = mirrors();
    EXPECT_EQ(reloaded->Get("c"), c);
    EXPECT_EQ(reloaded->Get("a"), a);
    EXPECT_EQ(reloaded->Get("last").has_value(), end.counts);
    EXPECT_EQ(reloaded->size(), whole + 1);
  }
}

// More records than memory ever held: every request id stays, its latest line wins, and a
// restart reads back the same records.
TEST_F(LogsTest, MirrorRecordsAllStayAndTheLaterLineWins) {
  const int n = 5400;
  std::string text;
  for (int i = 0; i < n; ++i) text += line(mirror(fmt::format("r{}", i)));
  ASSERT_TRUE(fs::MkdirAll(fs::Join(dir_, kDirName)));
  ASSERT_TRUE(fs::WriteFile(path(kMirrorFile), text));
  auto log = mirrors();
  EXPECT_EQ(log->size(), static_cast<size_t>(n));
  ASSERT_TRUE(log->Append(mirror("r1", 500)));
  ASSERT_TRUE(log->Append(mirror("new")));
  auto check = [&](const MirrorLog& l) {
    EXPECT_EQ(l.size(), static_cast<size_t>(n) + 1);
    for (int i = 0; i < n; ++i) {
      auto m = l.Get(fmt::format("r{}", i));
      ASSERT_TRUE(m) << i;
      EXPECT_EQ(*m, mirror(fmt::format("r{}", i), i == 1 ? 500 : 200));
    }
    EXPECT_EQ(l.Get("new"), mirror("new"));
    EXPECT_FALSE(l.Get("r"));
    std::vector<std::string> all = held(l);
    EXPECT_EQ(all.size(), static_cast<size_t>(n) + 1);
    EXPECT_TRUE(std::binary_search(all.begin(), all.end(), "r1:500"));
  };
  check(*log);
  log.reset();
  check(*mirrors());
}

// Whatever another program does to the file, the index follows it at the next Refresh and a
// read never shows a record the file does not hold.
TEST_F(LogsTest, MirrorIndexFollowsAFileChangedUnderIt) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> change;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"appended by another writer",
       [](const std::string& p) {
         ASSERT_TRUE(fs::AppendLine(p, *EncodeMirrorResult(mirror("x"))));
       },
       {"a:200", "b:200", "c:200", "x:200"}},
      {"truncated", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); }, {}},
      {"cut inside its last line",
       [](const std::string& p) {
         ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(2 * line(mirror("a")).size() + 9)), 0);
       },
       {"a:200", "b:200"}},
      {"replaced",
       [](const std::string& p) {
         ASSERT_TRUE(fs::WriteFileAtomic(p, line(mirror("c", 404)) + line(mirror("y"))));
       },
       {"c:404", "y:200"}},
      {"rewritten in place, same size",
       [](const std::string& p) {
         std::string text = line(mirror("b")) + line(mirror("a")) + line(mirror("c", 201));
         ASSERT_TRUE(fs::WriteFile(p, text));
       },
       {"a:200", "b:200", "c:201"}},
      {"removed", [](const std::string& p) { ASSERT_TRUE(fs::Remove(p)); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::RemoveAll(fs::Join(dir_, kDirName));
    auto log = mirrors();
    for (std::string id : {"a", "b", "c"}) ASSERT_TRUE(log->Append(mirror(id)));
    c.change(path(kMirrorFile));
    // Before the index hears of it, a read shows what the file holds or nothing.
    for (std::string id : {"a", "b", "c"}) {
      auto got = log->Get(id);
      if (got) {
        EXPECT_EQ(got->request_id, id);
      }
    }
    log->Refresh();
    EXPECT_EQ(held(*log), c.want);
    EXPECT_EQ(log->size(), c.want.size());
    EXPECT_EQ(held(*mirrors()), c.want);
    // Appends go on into the file as it is now.
    ASSERT_TRUE(log->Append(mirror("z")));
    EXPECT_TRUE(log->Get("z"));
    EXPECT_EQ(log->size(), c.want.size() + 1);
  }
}

TEST_F(LogsTest, MirrorRecordTooLongToReadBackIsRefused) {
  auto log = mirrors();
  MirrorResult m = mirror("long");
  m.error = std::string(kMaxLogLine, 'e');
  auto appended = log->Append(m);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().code, Code::kTooLarge);
  EXPECT_FALSE(fs::Exists(path(kMirrorFile)));
  EXPECT_EQ(log->size(), 0u);
}

// Appenders and readers at once, over more records than memory ever held: each record is found
// as soon as its Append returns, and the old ones all along.
TEST_F(LogsTest, ConcurrentMirrorAppendsAndReads) {
  const int old = 5400;
  std::string text;
  for (int i = 0; i < old; ++i) text += line(mirror(fmt::format("r{}", i)));
  ASSERT_TRUE(fs::MkdirAll(fs::Join(dir_, kDirName)));
  ASSERT_TRUE(fs::WriteFile(path(kMirrorFile), text));
  auto log = mirrors();
  constexpr int kThreads = 6, kEach = 60;
  std::atomic<int> missing{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = fmt::format("t{}-{}", t, i);
        if (!log->Append(mirror(id)) || !log->Get(id)) ++missing;
        if (!log->Get(fmt::format("r{}", (t * kEach + i) * 13 % old))) ++missing;
        if (i % 20 == 0) log->Refresh();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(log->size(), static_cast<size_t>(old + kThreads * kEach));
  EXPECT_EQ(mirrors()->size(), static_cast<size_t>(old + kThreads * kEach));
}

TEST_F(LogsTest, FailedAppendLeavesMemoryAlone) {
  // A directory where the file should be: the open fails.
  ASSERT_TRUE(fs::MkdirAll(path(kOutcomesFile)));
  auto log = outcomes();
  EXPECT_FALSE(log->Append(outcome("r1", "q", "true")));
  EXPECT_FALSE(log->Get(OutcomeKey("r1", "q")));
}

}  // namespace
}  // namespace zuvo::decisions
