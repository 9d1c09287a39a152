#include "decisions/logs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/fs.h"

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
  std::unique_ptr<JsonlLog<MirrorResult>> mirrors() const {
    return std::make_unique<JsonlLog<MirrorResult>>(path(kMirrorFile), DecodeMirrorResult,
                                                    EncodeMirrorResult);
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
  ASSERT_TRUE(fs::MkdirAll(fs::Join(dir_, kDirName)));
  MirrorResult a;
  a.request_id = "a";
  a.time = Time::Unix(1767225600).In(3600);
  a.questions = {MirrorQuestion{"q", "yes", 0.9, "no", std::nullopt, false}};
  a.compared = 1;
  MirrorResult b = a;
  b.request_id = "b";
  std::string text = *EncodeMirrorResult(a) +
                     "\n\nnot json\n{\"request_id\":\"long\",\"model\":\"" +
                     std::string(kMaxLogLine, 'x') + "\"}\n" + *EncodeMirrorResult(b) + "\n" +
                     "{\"request_id\":\"torn\",\"mod";  // a write cut part-way
  ASSERT_TRUE(fs::WriteFile(path(kMirrorFile), text));
  auto log = mirrors();
  EXPECT_EQ(log->Get("a"), a);
  EXPECT_EQ(log->Get("b"), b);
  EXPECT_FALSE(log->Get("long"));
  EXPECT_EQ(log->size(), 2u);

  // The next record starts on a fresh line, so the torn one cannot swallow it.
  MirrorResult c = a;
  c.request_id = "c";
  ASSERT_TRUE(log->Append(c));
  auto reloaded = mirrors();
  EXPECT_EQ(reloaded->Get("c"), c);
  EXPECT_EQ(reloaded->size(), 3u);
}

TEST_F(LogsTest, BoundedMapDropsTheKeyWrittenLongestAgo) {
  auto bounded = [&] {
    return std::make_unique<JsonlLog<MirrorResult>>(path(kMirrorFile), DecodeMirrorResult,
                                                    EncodeMirrorResult, nullptr, 3);
  };
  auto mirror = [](std::string id, int64_t status) {
    MirrorResult m;
    m.request_id = std::move(id);
    m.status = status;
    return m;
  };
  auto log = bounded();
  for (std::string id : {"a", "b", "c", "d"}) ASSERT_TRUE(log->Append(mirror(id, 200)));
  EXPECT_FALSE(log->Get("a"));
  // Writing a key again makes it the newest.
  ASSERT_TRUE(log->Append(mirror("b", 500)));
  ASSERT_TRUE(log->Append(mirror("e", 200)));
  auto held = [](const JsonlLog<MirrorResult>& l) {
    std::vector<std::string> ids;
    l.Each([&](const MirrorResult& m) {
      ids.push_back(m.request_id + ":" + std::to_string(m.status));
    });
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  const std::vector<std::string> want = {"b:500", "d:200", "e:200"};
  EXPECT_EQ(held(*log), want);
  EXPECT_EQ(log->size(), 3u);
  // A load keeps the same newest keys; the file keeps every line.
  EXPECT_EQ(held(*bounded()), want);
  EXPECT_EQ(mirrors()->size(), 5u);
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
