#include "store/maintenance.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "base/gzip.h"
#include "base/json/json.h"
#include "store/index_lines.h"
#include "store/index_lock.h"
#include "store/record_file.h"
#include "store/testing.h"

namespace zuvo::store {
namespace {

constexpr int64_t kDay = text::kDay;

class MaintenanceTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    store_.reset();
    auto s = Store::Open(home_.path(), clock_);
    ASSERT_TRUE(s) << s.error().message;
    store_ = std::move(*s);
  }

  // A request `days_ago` days before the clock, with a body piece shared by every request that
  // names the same `shared` text and one of its own.
  Detail detail(int days_ago, std::string_view tag, std::string_view shared = "common") {
    Time t = clock_.Now().Add(-days_ago * kDay);
    Detail d;
    d.record.id = FormatIDTimeUTC(t) + "-" + std::string(16 - tag.size(), '0') + std::string(tag);
    d.record.time = t;
    d.record.method = "POST";
    d.record.path = "/v1/messages";
    d.record.protocol = "anthropic-messages";
    d.record.status = 200;
    d.record.conversation_id = "cc-" + std::string(tag);
    d.request_body = R"({"model":"m","messages":[{"role":"user","content":")" +
                     std::string(2000, shared[0]) + R"("},{"role":"user","content":")" +
                     std::string(2000, tag[0]) + std::string(tag) + R"("}]})";
    return d;
  }

  std::string save(int days_ago, std::string_view tag, std::string_view shared = "common") {
    Detail d = detail(days_ago, tag, shared);
    auto saved = store_->Save(d);
    EXPECT_TRUE(saved) << saved.error().message;
    return d.record.id;
  }

  std::string path(std::string_view rel) const { return fs::Join(home_.path(), rel); }

  std::vector<std::string> blobFiles() const {
    std::vector<std::string> out;
    (void)fs::Walk(path("blobs"), [&](const std::string& p, const fs::FileInfo& i) {
      if (i.is_regular()) out.push_back(p);
      return fs::WalkStep::kContinue;
    });
    return out;
  }

  void ageAll(std::string_view rel, int64_t ns_ago) {
    auto t = fs::TimePoint(std::chrono::nanoseconds(clock_.Now().Add(-ns_ago).UnixNano()));
    (void)fs::Walk(path(rel), [&](const std::string& p, const fs::FileInfo& i) {
      if (!i.is_dir()) (void)fs::Chtimes(p, t, t);
      return fs::WalkStep::kContinue;
    });
  }

  // How many index lines list the request.
  int listed(const std::string& id) {
    int n = 0;
    EXPECT_TRUE(store_->Scan([&](const Record& r) {
      n += r.id == id;
      return true;
    }));
    return n;
  }

  // The start-up repair of a process begun now (the record files aged before it).
  RepairReport repair() {
    const RepairOptions opt{
        .now = clock_.Now(), .settings = DefaultSettings(), .written_before = clock_.Now()};
    RepairReport rep;
    auto done = IndexUnindexed(*store_, opt, &rep);
    EXPECT_TRUE(done) << done.error().message;
    return rep;
  }

  // Files here hold lines of megabytes: a failure shows their ends and their size.
  static std::string brief(std::string_view s) {
    if (s.size() <= 400) return std::string(s);
    return fmt::format("{}...({} bytes)...{}", s.substr(0, 200), s.size(),
                       s.substr(s.size() - 200));
  }

  std::string read(std::string_view rel) const {
    auto text = fs::ReadFile(path(rel));
    EXPECT_TRUE(text) << text.error().message;
    return text ? *text : std::string();
  }

  // `n` records `days_ago` days old, queued and written by the writer's encoders side by side.
  std::vector<std::string> saveMany(int n, int days_ago) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      Detail d = detail(days_ago, fmt::format("m{:x}", i));
      ids.push_back(d.record.id);
      EXPECT_TRUE(store_->Enqueue(std::move(d)));
    }
    store_->Flush();
    return ids;
  }

  // Queues a small record (no body) with the clock's time; `written` hears its outcome.
  void enqueueSmall(std::string id, std::function<void(const Error*)> written) {
    Detail d;
    d.record.id = std::move(id);
    d.record.time = clock_.Now();
    d.record.method = "POST";
    d.record.path = "/v1/messages";
    d.record.status = 200;
    SaveOptions save;
    save.on_saved = std::make_shared<const std::function<void(const Error*)>>(std::move(written));
    ASSERT_TRUE(store_->Enqueue(std::move(d), std::move(save)));
  }

  PurgeReport purge(PurgeOptions o) {
    if (o.now.IsZero()) o.now = clock_.Now();
    PurgeReport rep;
    auto r = Purge(*store_, o, &rep);
    EXPECT_TRUE(r) << r.error().message;
    return rep;
  }

  testing::TempDir home_;
  FakeClock clock_{Time::Unix(1767605400)};  // 2026-01-05T09:30:00Z
  std::unique_ptr<Store> store_;
};

TEST(FormatBytesTest, Table) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},           {512, "512 B"},   {1023, "1023 B"},
               {1024, "1 KB"},       {1536, "1.5 KB"}, {1048575, "1024 KB"},
               {2147483648, "2 GB"}, {-5, "-5 B"},     {int64_t{5} << 50, "5120 TB"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(FormatBytes(c.n), c.want);
  }
}

TEST_F(MaintenanceTest, AgePassSparesPinnedAndStopsAtTheFirstYoungRecord) {
  std::string r1 = save(20, "a1");
  std::string r2 = save(20, "b2");
  std::string r3 = save(2, "c3");
  ageAll("blobs", text::kHour);
  PurgeOptions o{.settings = DefaultSettings(), .pinned = {r1}};
  PurgeReport rep = purge(o);
  EXPECT_EQ(rep.details_deleted, 1);
  EXPECT_EQ(rep.details_by_age, 1);
  EXPECT_EQ(rep.pinned_kept, 1);
  ASSERT_EQ(rep.details.size(), 1u);
  EXPECT_EQ(rep.details[0].id, r2);
  EXPECT_EQ(rep.details[0].reason, "age");
  // r2's own piece went; the shared one stays for r1 and r3.
  EXPECT_EQ(rep.blobs_deleted, 1);
  EXPECT_TRUE(store_->Get(r1));
  EXPECT_TRUE(store_->Get(r3));
  std::optional<PurgedError> purged;
  auto gone = store_->Get(r2, &purged);
  ASSERT_FALSE(gone);
  ASSERT_TRUE(purged);
  EXPECT_EQ(purged->tombstone.reason, "14d (detail_max_age)");
  // The tombstone survives a restart.
  reopen();
  EXPECT_TRUE(store_->Purged(r2));
  EXPECT_EQ(rep.total_bytes_before - rep.total_bytes_after, rep.detail_bytes + rep.blob_bytes);
}

TEST_F(MaintenanceTest, YoungUnreferencedBlobsArePendingAndDryRunForeseesTheRealRun) {
  save(20, "a1", "x");
  save(1, "b2");
  PurgeOptions o{.settings = DefaultSettings(), .dry_run = true};
  PurgeReport dry = purge(o);
  EXPECT_EQ(dry.details_deleted, 1);
  EXPECT_EQ(dry.blobs_deleted, 0);
  EXPECT_EQ(dry.blobs_pending, 2);  // both pieces of a1, written just now
  EXPECT_EQ(blobFiles().size(), 4u);
  EXPECT_FALSE(store_->Purged(dry.details[0].id));

  ageAll("blobs", text::kHour);
  PurgeReport dry2 = purge(o);
  o.dry_run = false;
  PurgeReport real = purge(o);
  EXPECT_EQ(dry2.blobs_deleted, 2);
  EXPECT_EQ(real.blobs_deleted, dry2.blobs_deleted);
  EXPECT_EQ(real.blob_bytes, dry2.blob_bytes);
  EXPECT_EQ(real.details_deleted, dry2.details_deleted);
  EXPECT_EQ(blobFiles().size(), 2u);
}

TEST_F(MaintenanceTest, UnreadableHeadStopsAllBlobRemoval) {
  save(20, "a1", "x");
  std::string bad = save(1, "b2");
  ASSERT_TRUE(fs::WriteFile(store_->RecordPath(bad), "not gzip"));
  ageAll("blobs", text::kHour);
  PurgeReport rep = purge({.settings = DefaultSettings()});
  EXPECT_EQ(rep.details_deleted, 1);
  EXPECT_EQ(rep.blobs_deleted, 0);
  EXPECT_EQ(rep.blobs_pending, 0);
  ASSERT_EQ(rep.warnings.size(), 1u);
  EXPECT_TRUE(rep.warnings[0].starts_with("record " + bad + ": "));
  EXPECT_TRUE(rep.warnings[0].ends_with("; no blob is deleted this run"));
}

TEST_F(MaintenanceTest, SizePassRemovesOldestFirstAndReportsWhatPinsKeep) {
  std::string r1 = save(3, "a1");
  std::string r2 = save(2, "b2");
  std::string r3 = save(1, "c3");
  Settings s = DefaultSettings();
  s.max_total_bytes = 1;  // below anything: every unpinned record goes
  PurgeReport rep = purge({.settings = s, .pinned = {r2}});
  EXPECT_EQ(rep.details_by_size, 2);
  EXPECT_TRUE(rep.over_limit);
  ASSERT_EQ(rep.warnings.size(), 1u);
  EXPECT_EQ(rep.warnings[0],
            "still over max_total_bytes: what is left is pinned by active conversations (or is "
            "index)");
  EXPECT_EQ(rep.details[0].id, r1);
  EXPECT_EQ(rep.details[1].id, r3);
  std::optional<PurgedError> purged;
  (void)store_->Get(r1, &purged);
  ASSERT_TRUE(purged);
  EXPECT_EQ(purged->tombstone.reason, "the log reached max_total_bytes (1 B)");
  EXPECT_TRUE(store_->Get(r2));
}

TEST_F(MaintenanceTest, NoAgeNoCapRemovesOnlyIndexOrphansAndTemporaryFiles) {
  save(400, "a1");
  ASSERT_TRUE(fs::WriteFile(path("index-2025-01.jsonl"), "{}\n"));
  ASSERT_TRUE(fs::WriteFile(path("index.jsonl"), "{}\n"));
  ASSERT_TRUE(fs::WriteFile(path("requests/.tmp-1234"), "x"));
  ageAll("", 100 * kDay);
  Settings s = DefaultSettings();
  s.detail_max_age.ns = 0;
  s.max_total_bytes = 0;
  PurgeReport rep = purge({.settings = s});
  EXPECT_EQ(rep.details_deleted, 0);
  EXPECT_EQ(rep.temp_files_deleted, 1);
  // The record's own month is older than 90 days, and so is the legacy index by its time; the
  // current month would survive.
  EXPECT_EQ(rep.index_files_deleted, (std::vector<std::string>{"index.jsonl", "index-2024-12.jsonl",
                                                               "index-2025-01.jsonl"}));
  EXPECT_FALSE(fs::Exists(path("index.jsonl")));
  EXPECT_FALSE(fs::Exists(path("requests/.tmp-1234")));
}

TEST_F(MaintenanceTest, TemporaryFilesGoOnceOlderThanTheirGrace) {
  struct Case {
    const char* name;
    int64_t temp_grace_ns;  // below 0: the purge's grace (10 minutes)
    bool two_minutes_old_goes;
  } cases[] = {{"the purge's grace", -1, false}, {"the start-up's", kStaleTempAge, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto at = [&](int64_t ago) {
      return fs::TimePoint(std::chrono::nanoseconds(clock_.Now().Add(-ago).UnixNano()));
    };
    ASSERT_TRUE(fs::WriteFile(path("requests/.tmp-old"), ""));
    ASSERT_TRUE(
        fs::Chtimes(path("requests/.tmp-old"), at(2 * text::kMinute), at(2 * text::kMinute)));
    ASSERT_TRUE(fs::MkdirAll(path("blobs/ab")));
    ASSERT_TRUE(fs::WriteFile(path("blobs/ab/.tmp-live"), "x"));
    ASSERT_TRUE(
        fs::Chtimes(path("blobs/ab/.tmp-live"), at(20 * text::kSecond), at(20 * text::kSecond)));
    PurgeReport rep = purge({.settings = DefaultSettings(), .temp_grace_ns = c.temp_grace_ns});
    EXPECT_EQ(rep.temp_files_deleted, c.two_minutes_old_goes ? 1 : 0);
    EXPECT_EQ(fs::Exists(path("requests/.tmp-old")), !c.two_minutes_old_goes);
    EXPECT_TRUE(fs::Exists(path("blobs/ab/.tmp-live")));
    (void)fs::Remove(path("requests/.tmp-old"));
  }
}

TEST_F(MaintenanceTest, IndexUnindexedAddsTheLinesAKilledWriterNeverAppended) {
  const std::string kept = save(3, "a1");
  // Record files without their index line, as a kill between the two leaves them.
  auto unindexed = [&](int days_ago, std::string_view tag) {
    Detail d = detail(days_ago, tag);
    EXPECT_TRUE(WriteRecordFile(*store_, d));
    return d.record.id;
  };
  const std::string lost = unindexed(2, "b2");
  const std::string young = unindexed(1, "c3");      // written after this process began
  const std::string ancient = unindexed(100, "d4");  // past summary_max_age: its index went
  const std::string damaged = FormatIDTimeUTC(clock_.Now().Add(-kDay)) + "-00000000000000e5";
  ASSERT_TRUE(fs::WriteFile(store_->RecordPath(damaged), "not gzip"));
  ageAll("requests", text::kHour);
  auto later = fs::TimePoint(std::chrono::nanoseconds(clock_.Now().Add(text::kMinute).UnixNano()));
  ASSERT_TRUE(fs::Chtimes(store_->RecordPath(young), later, later));

  const RepairOptions opt{
      .now = clock_.Now(), .settings = DefaultSettings(), .written_before = clock_.Now()};
  RepairReport rep;
  ASSERT_TRUE(IndexUnindexed(*store_, opt, &rep));
  EXPECT_EQ(rep.indexed, 1);
  ASSERT_EQ(rep.errors.size(), 1u);
  EXPECT_TRUE(rep.errors[0].starts_with("record " + damaged + ": ")) << rep.errors[0];
  auto count = [&](const std::string& id) {
    int n = 0;
    EXPECT_TRUE(store_->Scan([&](const Record& r) {
      n += r.id == id;
      return true;
    }));
    return n;
  };
  EXPECT_EQ(count(kept), 1);
  EXPECT_EQ(count(lost), 1);
  EXPECT_EQ(count(young), 0);
  EXPECT_EQ(count(ancient), 0);
  auto recent = store_->Recent();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].id, lost);  // the newest first
  EXPECT_EQ(store_->LastSeen().count("cc-b2"), 1u);

  // A second pass finds nothing more to do, and the line is there after a restart.
  ASSERT_TRUE(IndexUnindexed(*store_, opt, &rep));
  EXPECT_EQ(rep.indexed, 0);
  EXPECT_EQ(count(lost), 1);
  reopen();
  EXPECT_EQ(store_->Recent()[0].id, lost);
}

// Files of this process stop growing at a size, as on a full disk: the write that reaches it is
// cut short and the next fails (EFBIG, SIGXFSZ ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) return;
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lim) == 0;
  }
  ~FileSizeLimit() {
    if (ok_) ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
  bool ok_ = false;
};

TEST_F(MaintenanceTest, AFullDiskLeavesNoTornLineAndTheRestartIndexesTheRecordOnce) {
  // A long first line, so that the index is larger than the next request's files.
  Detail first = detail(2, "a1");
  first.record.route_reason = std::string(8000, 'r');
  ASSERT_TRUE(store_->Save(first));
  const std::string index = Store::IndexName(first.record.time);
  const std::string before = read(index);
  ASSERT_FALSE(before.empty());
  const Detail lost = detail(2, "b2");
  {
    FileSizeLimit full(before.size() + 100);
    ASSERT_TRUE(full.ok());
    auto saved = store_->Save(lost);
    EXPECT_FALSE(saved);
  }
  const std::string after = read(index);
  EXPECT_TRUE(after == before) << brief(after);
  ASSERT_TRUE(fs::Exists(store_->RecordPath(lost.record.id)));

  // The next start finds the record without its line and indexes it, once.
  reopen();
  ageAll("requests", text::kHour);
  EXPECT_EQ(repair().indexed, 1);
  EXPECT_EQ(listed(first.record.id), 1);
  EXPECT_EQ(listed(lost.record.id), 1);
  EXPECT_EQ(repair().indexed, 0);
  reopen();
  auto recent = store_->Recent();
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].id, lost.record.id);
  EXPECT_EQ(recent[1].id, first.record.id);
}

TEST_F(MaintenanceTest, RepairCountsTheLinesTheReaderListsAndFitsLongOnes) {
  // Lines of four requests: two ordinary ones, one whose model makes its line longer than the
  // index reader takes, and one whose line no cut of its texts makes fit.
  Detail a = detail(2, "a1");
  Detail b = detail(2, "b2");
  Detail l = detail(2, "c3");
  l.record.model = std::string(kMaxIndexLine, 'm');
  Detail n = detail(2, "d4");
  n.record.stages["numbers"] = "[" + std::string(kMaxIndexLine, '1') + "]";
  auto line = [](const Detail& d) {
    auto m = Marshal(d.record, true);
    EXPECT_TRUE(m);
    return m ? *m : std::string();
  };
  const std::string la = line(a), lb = line(b), ll = line(l);
  ASSERT_GT(ll.size(), kMaxIndexLine);
  std::string fitted = ll;
  ASSERT_TRUE(internal::FitIndexLine(&fitted));
  const std::string torn_b = lb.substr(0, lb.size() / 2);
  // The record file of a record whose line no cut fits, which the encoder refuses to write.
  auto writeByHand = [&](const Detail& d) {
    std::string detail;
    json::Writer w(&detail, json::WriteOptions{.escape_html = false});
    internal::WriteStoredDetail(w, d, true);
    ASSERT_TRUE(w.ok());
    const std::string doc =
        R"({"format":2,"refs":[],"ref_sizes":[],"body_bytes":0,"raw_bytes":0,"detail":)" + detail +
        "}";
    ASSERT_TRUE(fs::WriteFile(store_->RecordPath(d.record.id), gzip::Compress(doc)));
  };
  struct Case {
    const char* name;
    const Detail* extra;  // a record file beside a's and b's
    std::string index;    // the index file as the repair finds it
    std::string append;   // what the repair appends
  };
  const Case cases[] = {
      {"a line torn by a crash, then the next append's", nullptr, torn_b + "\n" + la + "\n",
       lb + "\n"},
      {"a torn last line", nullptr, la + "\n" + torn_b, "\n" + lb + "\n"},
      {"a whole last line without its line feed", nullptr, la + "\n" + lb, ""},
      // As older versions wrote it: the reader skips it, so the record gets a line it takes.
      {"a long whole line", &l, la + "\n" + ll + "\n" + lb + "\n", fitted + "\n"},
      {"a long record without a line", &l, la + "\n" + lb + "\n", fitted + "\n"},
      {"a record no line fits", &n, la + "\n" + lb + "\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_.reset();
    ASSERT_TRUE(fs::RemoveAll(home_.path()));
    reopen();
    for (const Detail* d : std::initializer_list<const Detail*>{&a, &b, c.extra}) {
      if (d == &n) {
        writeByHand(n);
      } else if (d) {
        ASSERT_TRUE(WriteRecordFile(*store_, *d));
      }
    }
    ageAll("requests", text::kHour);
    const std::string index = Store::IndexName(a.record.time);
    ASSERT_TRUE(fs::WriteFile(path(index), c.index));

    // Twice, as at two starts: the second finds nothing more to do.
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      RepairReport rep = repair();
      EXPECT_EQ(rep.indexed, pass == 0 && !c.append.empty() ? 1 : 0);
      const std::string now = read(index);
      EXPECT_TRUE(now == c.index + c.append)
          << brief(now) << "\nwant " << brief(c.index + c.append);
      EXPECT_EQ(listed(a.record.id), 1);
      EXPECT_EQ(listed(b.record.id), 1);
      if (c.extra == &l) {
        EXPECT_EQ(listed(l.record.id), 1);
      }
      const bool refused = c.extra == &n;
      ASSERT_EQ(rep.errors.size(), refused ? 1u : 0u);
      if (refused) {
        EXPECT_TRUE(rep.errors[0].starts_with("record " + n.record.id + ": index line too long ("))
            << rep.errors[0];
      }
    }
  }
}

TEST_F(MaintenanceTest, CurrentMonthIndexSurvivesAnyAge) {
  save(0, "a1");
  Settings s = DefaultSettings();
  s.summary_max_age.ns = text::kHour;
  PurgeOptions o{.now = clock_.Now().Add(40 * kDay), .settings = s};
  // At "now" + 40 days the file of January is old but it is no longer the current month.
  PurgeReport later = purge(o);
  EXPECT_EQ(later.index_files_deleted.size(), 1u);
  save(0, "b2");
  o.now = clock_.Now();
  PurgeReport now = purge(o);
  EXPECT_TRUE(now.index_files_deleted.empty());
}

TEST_F(MaintenanceTest, DiskUsageCountsSharedPiecesOnce) {
  save(1, "a1");
  save(1, "b2");
  auto u = MeasureDiskUsage(*store_);
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(u->counts.records, 2);
  EXPECT_EQ(u->counts.blobs, 3);
  EXPECT_EQ(u->counts.index_files, 1);
  // The common 2002-byte piece counts twice in logical bytes and once after sharing.
  EXPECT_GT(u->logical_bytes, u->deduped_bytes);
  EXPECT_GE(u->logical_bytes - u->deduped_bytes, 2000);
  EXPECT_EQ(u->stored_bytes, u->bytes.records + u->bytes.blobs);
  EXPECT_GT(u->dedup_ratio, 1);
  ASSERT_TRUE(u->oldest_record);
}

TEST_F(MaintenanceTest, DiskUsageIsTheSameWithoutTheIndexLoaded) {
  save(1, "a1");
  const std::string gone = save(20, "b2");
  ageAll("blobs", text::kHour);
  purge({.settings = DefaultSettings()});  // leaves a tombstone
  auto with = MeasureDiskUsage(*store_);
  ASSERT_TRUE(with);
  store_.reset();
  auto light = Store::OpenWithoutIndex(home_.path(), clock_);
  ASSERT_TRUE(light);
  EXPECT_TRUE((*light)->Recent().empty());
  EXPECT_TRUE((*light)->Purged(gone));
  auto without = MeasureDiskUsage(**light);
  ASSERT_TRUE(without);
  std::string a, b;
  json::Writer wa(&a), wb(&b);
  Write(wa, *with);
  Write(wb, *without);
  EXPECT_EQ(a, b);
  EXPECT_EQ(without->counts.tombstones, 1);
}

TEST_F(MaintenanceTest, DiskUsageOfOneLegacyFileAndOfAnEmptyLog) {
  auto empty = MeasureDiskUsage(*store_);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->oldest_record);
  EXPECT_EQ(empty->total_ratio, 0);
  ASSERT_TRUE(fs::WriteFile(path("requests/20260101T000000-00000000000000aa.json"),
                            std::string(1000, ' ')));
  auto u = MeasureDiskUsage(*store_);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->logical_bytes, 1000);
  EXPECT_EQ(u->deduped_bytes, 1000);
  EXPECT_EQ(u->stored_bytes, 1000);
  EXPECT_EQ(u->counts.legacy_records, 1);
  EXPECT_EQ(u->dedup_ratio, 1);
  EXPECT_EQ(u->compression_ratio, 1);
  EXPECT_EQ(u->total_ratio, 1);
  std::string out;
  json::Writer w(&out);
  Write(w, *u);
  EXPECT_NE(out.find(R"("oldest_record":"2026-01-01T00:00:00Z")"), std::string::npos) << out;
}

// ---- Compaction ----

std::string legacyText(const Detail& d) { return *Marshal(d, false); }

TEST_F(MaintenanceTest, CompactConvertsLegacyFilesKeepingTheirTime) {
  Detail a = detail(1, "a1");
  Detail b = detail(1, "b2");
  Detail foreign = detail(1, "c3");
  std::string b_id = b.record.id;
  b.record.id.clear();
  ASSERT_TRUE(fs::WriteFile(store_->LegacyPath(a.record.id), legacyText(a)));
  ASSERT_TRUE(fs::WriteFile(store_->LegacyPath(b_id), legacyText(b)));
  ASSERT_TRUE(
      fs::WriteFile(store_->LegacyPath("20260101T000000-0000000000000zzz"), legacyText(foreign)));
  auto march = fs::TimePoint(std::chrono::seconds(1772323200));  // 2026-03-01
  ASSERT_TRUE(fs::Chtimes(store_->LegacyPath(a.record.id), march, march));

  CompactReport dry;
  ASSERT_TRUE(Compact(*store_, true, &dry));
  EXPECT_EQ(dry.converted, 2);
  EXPECT_EQ(dry.bytes_after, 0);
  EXPECT_TRUE(fs::Exists(store_->LegacyPath(a.record.id)));

  CompactReport rep;
  ASSERT_TRUE(Compact(*store_, false, &rep));
  EXPECT_EQ(rep.converted, 2);
  EXPECT_EQ(rep.legacy_bytes, dry.legacy_bytes);
  EXPECT_GT(rep.bytes_after, 0);
  ASSERT_EQ(rep.skipped.size(), 1u);
  EXPECT_EQ(rep.skipped[0],
            "20260101T000000-0000000000000zzz.json: holds request \"" + foreign.record.id + "\"");
  EXPECT_FALSE(fs::Exists(store_->LegacyPath(a.record.id)));
  EXPECT_EQ(fs::Stat(store_->RecordPath(a.record.id))->mtime, march);
  auto got = store_->Get(b_id);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->request_body, b.request_body);
  EXPECT_EQ(got->record.id, b_id);
}

// ---- Backfill ----

TEST_F(MaintenanceTest, BackfillRewritesChangedRecordsAndTheirIndexLines) {
  Detail r = detail(1, "a1");
  r.request_headers = std::map<std::string, std::string>{{"User-Agent", "claude-cli/2.0"}};
  ASSERT_TRUE(store_->Save(r));
  std::string other = save(1, "b2");
  const std::string index = path(Store::IndexName(r.record.time));
  // An undecodable line and a last line without a line feed stay as they are.
  ASSERT_TRUE(fs::AppendLine(index, "{not json"));
  std::string tail = *Marshal(detail(1, "c3").record, true);
  {
    auto text = *fs::ReadFile(index);
    ASSERT_TRUE(fs::WriteFile(index, text + tail));
  }
  int offered_without_headers = 0;
  BackfillFunc fn = [&](Record& rec, const std::map<std::string, std::string>* headers) {
    if (!headers) ++offered_without_headers;
    if (headers && !rec.client) {
      rec.client = Client{"claude-code", "Claude Code", "", "agent", ""};
      return true;
    }
    return false;
  };
  BackfillReport dry;
  ASSERT_TRUE(Backfill(*store_, fn, true, &dry));
  EXPECT_EQ(dry.updated, 1);
  EXPECT_EQ(dry.index_lines, 1);
  EXPECT_FALSE(store_->Get(r.record.id)->record.client);

  offered_without_headers = 0;
  BackfillReport rep;
  ASSERT_TRUE(Backfill(*store_, fn, false, &rep));
  EXPECT_EQ(rep.records, 2);
  EXPECT_EQ(rep.updated, 1);
  EXPECT_EQ(rep.index_lines, 1);
  EXPECT_EQ(rep.index_files, std::vector<std::string>{Store::IndexName(r.record.time)});
  // b2 as a detail, as an index line and as a newest record; c3 as an index line.
  EXPECT_EQ(offered_without_headers, 4);
  EXPECT_EQ(store_->Get(r.record.id)->record.client->id, "claude-code");
  auto text = *fs::ReadFile(index);
  EXPECT_NE(text.find("\n{not json\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with(tail));
  EXPECT_NE(text.find(R"("client":{"id":"claude-code")"), std::string::npos);
  bool found = false;
  for (const auto& rec : store_->Recent()) {
    if (rec.id == r.record.id) found = rec.client.has_value();
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(store_->Get(other));
}

TEST_F(MaintenanceTest, BackfillThatChangesNothingWritesNothing) {
  save(1, "a1");
  const std::string index = path(Store::IndexName(clock_.Now().Add(-kDay)));
  auto before = fs::Stat(index)->mtime;
  BackfillReport rep;
  ASSERT_TRUE(Backfill(
      *store_, [](Record&, const auto*) { return false; }, false, &rep));
  EXPECT_EQ(rep.updated, 0);
  EXPECT_EQ(rep.index_lines, 0);
  EXPECT_EQ(fs::Stat(index)->mtime, before);
}

// ---- A long purge beside saves and a closing log ----

// Far beyond what any run needs: only a fault reaches it.
constexpr std::chrono::seconds kPatience{60};

// Waits until `pred` holds under `mu`, at most kPatience; answers whether it held.
template <typename Pred>
bool waitFor(Mutex& mu, CondVar& cv, Pred pred) {
  MutexLock lock(mu);
  return cv.WaitFor(mu, kPatience, pred);
}

// Polls `pred` until it holds, at most kPatience.
template <typename Pred>
bool eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// While the purge deletes thousands of record files, saves are written: each one queued after
// the deletion began is on disk before the purge goes on. The result is the purge's usual one.
TEST_F(MaintenanceTest, SavesAreWrittenWhileAPurgeDeletes) {
  constexpr int kOld = 3000;
  constexpr int kSmall = 5;
  const std::vector<std::string> old = saveMany(kOld, 30);
  ageAll("blobs", text::kHour);

  Mutex mu;
  CondVar cv;
  int written = 0;           // small records written
  bool purge_ended = false;  // the purge has returned
  int written_before_end = 0;
  PurgeOptions o{.now = clock_.Now(), .settings = DefaultSettings()};
  bool asked = false;
  o.progress = [&](int64_t done, int64_t total, int64_t) {
    if (asked || done >= total) return;
    asked = true;
    // Mid-deletion: saves queued now must get through before the rest is deleted.
    for (int i = 0; i < kSmall; ++i) {
      enqueueSmall(fmt::format("small-{}", i), [&](const Error* err) {
        EXPECT_EQ(err, nullptr);
        MutexLock lock(mu);
        ++written;
        written_before_end += !purge_ended;
        cv.NotifyAll();
      });
    }
    EXPECT_TRUE(waitFor(mu, cv, [&]() REQUIRES(mu) { return written == kSmall; }))
        << "saves waited for the purge";
  };
  PurgeReport rep;
  auto purged = Purge(*store_, PurgeOptions(o), &rep);
  {
    MutexLock lock(mu);
    purge_ended = true;
  }
  ASSERT_TRUE(purged) << purged.error().message;
  ASSERT_TRUE(asked);
  store_->Flush();
  {
    MutexLock lock(mu);
    EXPECT_EQ(written_before_end, kSmall);
  }
  EXPECT_EQ(rep.details_deleted, kOld);
  EXPECT_EQ(rep.details_by_age, kOld);
  EXPECT_EQ(rep.details.size(), kReportDetailsMax);
  EXPECT_EQ(rep.blobs_deleted, kOld + 1);  // each one's own piece and the shared one
  for (int i = 0; i < kSmall; ++i) EXPECT_TRUE(store_->Get(fmt::format("small-{}", i)));
  reopen();
  for (const auto& id : old) ASSERT_TRUE(store_->Purged(id)) << id;
  const std::string stones = read("purged.jsonl");
  EXPECT_EQ(std::count(stones.begin(), stones.end(), '\n'), kOld);
}

// Close during a purge stops it at its next batch: Close returns long before the purge would
// have ended, what went is tombstoned, and everything else is still there, readable and listed.
TEST_F(MaintenanceTest, CloseStopsAPurgeBetweenBatchesAndLeavesTheLogConsistent) {
  constexpr int kOld = 3000;
  const std::vector<std::string> old = saveMany(kOld, 30);
  ageAll("blobs", text::kHour);

  std::thread closer;
  std::atomic<bool> closed{false};
  PurgeOptions o{.now = clock_.Now(), .settings = DefaultSettings()};
  o.progress = [&](int64_t done, int64_t total, int64_t) {
    if (closer.joinable() || done >= total) return;
    // A record still queued when the stop comes: Close writes it first.
    enqueueSmall("last-call", [](const Error* err) { EXPECT_EQ(err, nullptr); });
    closer = std::thread([&] {
      store_->Close();
      closed = true;
    });
    EXPECT_TRUE(eventually([&] { return store_->Closing(); }));
  };
  PurgeReport rep;
  auto purged = Purge(*store_, PurgeOptions(o), &rep);
  ASSERT_TRUE(closer.joinable());
  closer.join();
  ASSERT_FALSE(purged);
  EXPECT_EQ(purged.error().code, Code::kCanceled);
  EXPECT_EQ(purged.error().message, "stopped: the request log is closing");
  EXPECT_GT(rep.details_deleted, 0);
  EXPECT_LT(rep.details_deleted, kOld);
  EXPECT_EQ(rep.details_by_age, rep.details_deleted);
  EXPECT_EQ(static_cast<int64_t>(rep.details.size()),
            std::min<int64_t>(rep.details_deleted, kReportDetailsMax));
  EXPECT_EQ(rep.blobs_deleted, 0);  // record files go first

  reopen();
  EXPECT_TRUE(store_->Get("last-call"));
  int64_t gone = 0;
  for (size_t i = 0; i < old.size(); ++i) {
    const bool present = fs::Exists(store_->RecordPath(old[i]));
    // Oldest first: the removed ones are the first, each tombstoned; the rest read and list.
    ASSERT_EQ(present, static_cast<int64_t>(i) >= rep.details_deleted) << old[i];
    ASSERT_EQ(store_->Purged(old[i]), !present) << old[i];
    gone += !present;
  }
  EXPECT_EQ(gone, rep.details_deleted);
  EXPECT_TRUE(store_->Get(old.back()));
  EXPECT_EQ(listed(old.back()), 1);
  const std::string stones = read("purged.jsonl");
  EXPECT_EQ(std::count(stones.begin(), stones.end(), '\n'), rep.details_deleted);
  // A later run finishes the job.
  PurgeReport again = purge(PurgeOptions{.settings = DefaultSettings()});
  EXPECT_EQ(again.details_deleted, kOld - rep.details_deleted);
}

// ---- The index file lock ----

TEST_F(MaintenanceTest, RewritesNeverLoseConcurrentAppends) {
  const std::string index = path("index-2026-01.jsonl");
  ASSERT_TRUE(AppendIndexLines(index, {R"({"id":"seed"})"}));
  std::atomic<bool> done{false};
  constexpr int kAppends = 400;
  std::thread appender([&] {
    for (int i = 0; i < kAppends; ++i) {
      ASSERT_TRUE(AppendIndexLines(index, {fmt::format(R"({{"id":"a{}"}})", i)}));
    }
    done = true;
  });
  int rewrites = 0;
  while (!done || rewrites < 3) {
    auto n = RewriteIndexFile(
        index,
        [](std::string_view line) -> std::optional<std::string> {
          if (line == R"({"id":"seed"})") return std::string(R"({"id":"seed","x":1})");
          if (line == R"({"id":"seed","x":1})") return std::string(R"({"id":"seed"})");
          return std::nullopt;
        },
        false);
    ASSERT_TRUE(n) << n.error().message;
    ++rewrites;
  }
  appender.join();
  auto text = *fs::ReadFile(index);
  for (int i = 0; i < kAppends; ++i) {
    ASSERT_NE(text.find(fmt::format(R"({{"id":"a{}"}})", i)), std::string::npos) << i;
  }
}

}  // namespace
}  // namespace zuvo::store
