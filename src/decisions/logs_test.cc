#include "decisions/logs.h"

#include <fcntl.h>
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
#include "base/log.h"
#include "base/testing.h"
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

TEST_F(LogsTest, DamagedLinesAreSkipped) {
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
  const std::string body = *EncodeMirrorResult(a) + "\n\nnot json\n" +
                           sized("edge", kMaxLogLine - 1) + "\n" + *EncodeMirrorResult(crlf) +
                           "\r\n" + *EncodeMirrorResult(b) + "\n";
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

// A line of more than kMaxLogLine bytes ends loading: the records before it count, the lines
// after it are not read. Appends go on and are found, in the mirror log through its index.
TEST_F(LogsTest, OverlongLineEndsLoading) {
  const std::string longer =
      "{\"request_id\":\"long\",\"model\":\"" + std::string(kMaxLogLine, 'x') + "\"}";
  // With and without the line feed that ends the long line.
  for (const std::string& cut : {longer + "\n", longer}) {
    SCOPED_TRACE(cut.size());
    (void)fs::RemoveAll(fs::Join(dir_, kDirName));
    ASSERT_TRUE(fs::MkdirAll(fs::Join(dir_, kDirName)));
    const std::string after = cut.ends_with("\n") ? line(mirror("after")) : "";
    ASSERT_TRUE(fs::WriteFile(path(kMirrorFile), line(mirror("before")) + cut + after));
    ASSERT_TRUE(fs::WriteFile(path(kOutcomesFile),
                              *EncodeOutcome(outcome("before", "q", "1")) + "\n" + cut + "\n" +
                                  *EncodeOutcome(outcome("after", "q", "2")) + "\n"));
    auto log = mirrors();
    EXPECT_EQ(held(*log), std::vector<std::string>{"before:200"});
    EXPECT_FALSE(log->Get("long"));
    EXPECT_FALSE(log->Get("after"));
    ASSERT_TRUE(log->Append(mirror("new")));
    EXPECT_EQ(log->Get("new"), mirror("new"));
    EXPECT_EQ(held(*log), (std::vector<std::string>{"before:200", "new:200"}));
    log->Refresh();
    EXPECT_EQ(log->size(), 2u);
    EXPECT_EQ(held(*mirrors()), std::vector<std::string>{"before:200"});

    auto outs = outcomes();
    EXPECT_TRUE(outs->Get(OutcomeKey("before", "q")));
    EXPECT_FALSE(outs->Get(OutcomeKey("after", "q")));
    EXPECT_EQ(outs->size(), 1u);
    ASSERT_TRUE(outs->Append(outcome("new", "q", "3")));
    EXPECT_EQ(outs->size(), 2u);
  }
}

// A huge log (a sparse file of many GiB without a line feed) is not read to its end: loading
// stops at its first 4 MiB. Read through, this file would keep the test busy for many minutes.
TEST_F(LogsTest, HugeLogIsNotReadToItsEnd) {
  constexpr off_t kHuge = off_t{1} << 40;
  ASSERT_TRUE(fs::MkdirAll(fs::Join(dir_, kDirName)));
  ASSERT_TRUE(fs::WriteFile(path(kMirrorFile), line(mirror("before"))));
  ASSERT_TRUE(
      fs::WriteFile(path(kOutcomesFile), *EncodeOutcome(outcome("before", "q", "1")) + "\n"));
  for (std::string_view name : {kMirrorFile, kOutcomesFile}) {
    if (::truncate(path(name).c_str(), kHuge) != 0) GTEST_SKIP() << "no sparse file of 1 TiB here";
  }
  auto log = mirrors();
  EXPECT_EQ(held(*log), std::vector<std::string>{"before:200"});
  ASSERT_TRUE(log->Append(mirror("new")));
  EXPECT_EQ(log->Get("new"), mirror("new"));
  EXPECT_EQ(log->size(), 2u);
  auto outs = outcomes();
  EXPECT_EQ(outs->size(), 1u);
  ASSERT_TRUE(outs->Append(outcome("new", "q", "3")));
  EXPECT_TRUE(outs->Get(OutcomeKey("new", "q")));

  // The same file grown under a log that has read it.
  (void)fs::RemoveAll(fs::Join(dir_, kDirName));
  auto grown = mirrors();
  ASSERT_TRUE(grown->Append(mirror("before")));
  ASSERT_EQ(::truncate(path(kMirrorFile).c_str(), kHuge), 0);
  grown->Refresh();
  EXPECT_EQ(held(*grown), std::vector<std::string>{"before:200"});
  ASSERT_TRUE(grown->Append(mirror("new")));
  EXPECT_EQ(held(*grown), (std::vector<std::string>{"before:200", "new:200"}));
}

// A file rewritten in place, its inode, length and last line feed unchanged: the first answer
// already holds every record as the file now has it, each once.
TEST_F(LogsTest, MirrorRewrittenInPlaceIsReadAgainBeforeAnswering) {
  const int n = 12;
  auto lineOf = [](int i, int64_t status) {
    return line(mirror(fmt::format("r{:02}", i), status));
  };
  struct Case {
    const char* name;
    std::function<int(int)> order;  // which record's line lies at place i
  };
  const Case cases[] = {
      {"reversed", [](int i) { return n - 1 - i; }},
      {"two swapped", [](int i) { return i == 3 ? 8 : (i == 8 ? 3 : i); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool by_get : {false, true}) {
      SCOPED_TRACE(by_get ? "Get" : "Each");
      (void)fs::RemoveAll(fs::Join(dir_, kDirName));
      auto log = mirrors();
      for (int i = 0; i < n; ++i) ASSERT_TRUE(log->Append(mirror(fmt::format("r{:02}", i))));
      EXPECT_EQ(log->size(), static_cast<size_t>(n));
      std::string text;
      std::vector<std::string> want;
      for (int i = 0; i < n; ++i) {
        const int r = c.order(i);
        text += lineOf(r, 201);
        want.push_back(fmt::format("r{:02}:201", i));
      }
      // In place: the same inode, written over from its start.
      const int fd = ::open(path(kMirrorFile).c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
      ::close(fd);
      if (by_get) {
        for (int i = 0; i < n; ++i) {
          auto got = log->Get(fmt::format("r{:02}", i));
          ASSERT_TRUE(got) << i;
          EXPECT_EQ(got->status, 201) << i;
        }
      } else {
        EXPECT_EQ(held(*log), want);
      }
    }
  }
}

// A FIFO at either log's name: loading finds nothing and says so, an append fails at once
// without writing into the pipe, and nothing waits for a peer of the FIFO.
TEST_F(LogsTest, AFifoAtALogsNameHangsNothing) {
  ASSERT_TRUE(fs::MkdirAll(fs::Join(dir_, kDirName)));
  for (std::string_view name : {kMirrorFile, kOutcomesFile}) {
    SCOPED_TRACE(name);
    const std::string p = path(name);
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
    const std::string refusal = "open " + p + ": not a regular file";
    log::Capture logged;
    Result<void> appended;
    size_t held_before = 1;
    EXPECT_TRUE(zuvo::testing::ReturnsWithoutPeer(p, [&] {
      if (name == kMirrorFile) {
        auto log = mirrors();
        held_before = log->size();
        appended = log->Append(mirror("a"));
      } else {
        auto log = outcomes();
        held_before = log->size();
        appended = log->Append(outcome("a", "q", "1"));
      }
    }));
    EXPECT_EQ(held_before, 0u);
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().message, refusal);
    EXPECT_THAT(logged.Text(), ::testing::HasSubstr("decisions: " + refusal));
    EXPECT_TRUE(zuvo::testing::IsOddFile(p, zuvo::testing::OddKind::kFifo));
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
