// The start-up repair of the request log: record files whose index line never came. A record
// file is written before its index line is appended (the writer groups lines for a few
// milliseconds), so a process killed in between leaves a record that no index names: the
// dashboard's list, statistics and backfill would never see it again.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "base/fs.h"
#include "base/gzip.h"
#include "store/index_lines.h"
#include "store/maintenance.h"
#include "store/scan.h"

namespace zuvo::store {
namespace {

constexpr std::string_view kRecordSuffix = ".json.gz";
// A record document that inflates beyond this is not read for its index line.
constexpr size_t kMaxRecordDocument = size_t{1} << 30;

// Takes off `unindexed` the ids that the index files already hold a line for. A line counts when
// it decodes as a record, as the index reader lists it: a line torn by a full disk or a crash
// does not, and its record is indexed again; nor does a line longer than the reader takes (older
// versions wrote such lines), and its record gets one that fits. An index file that cannot be
// read to its end may name any record: better none indexed than a second line for some.
Result<void> dropIndexed(const Store& store, std::unordered_set<std::string>* unindexed) {
  for (const auto& name : store.IndexFiles()) {
    auto file = fs::FileReader::Open(fs::Join(store.Dir(), name));
    if (!file) continue;
    internal::IndexPieceReader reader(**file, kMaxIndexLine);
    internal::IndexPiece piece;
    for (;;) {
      if (unindexed->empty()) return {};
      auto more = reader.Next(&piece);
      if (!more) return Fail(more.error().Wrap(name));
      if (!*more) break;
      const std::string_view id = internal::LeadingID(piece.text);
      // Most lines name their record at their start: one already taken off needs no decoding.
      if (!id.empty() && !unindexed->contains(std::string(id))) continue;
      if (piece.too_long) continue;
      if (auto r = ParseRecord(piece.text)) unindexed->erase(r->id);
    }
  }
  return {};
}

// The Record a record file holds (its `detail` member; the bodies are not assembled).
Result<Record> recordOf(const std::string& path) {
  ZUVO_ASSIGN_OR_RETURN(std::string gz, fs::ReadFile(path));
  ZUVO_ASSIGN_OR_RETURN(std::string text, gzip::Decompress(gz, kMaxRecordDocument));
  ZUVO_ASSIGN_OR_RETURN(json::Document doc, json::Parse(std::move(text)));
  json::Value detail = doc.Root().IsObject() ? doc.Root().FindFold("detail") : json::Value();
  if (!detail.IsObject()) return Fail(Code::kInvalid, "no detail");
  return RecordFromJSON(detail);
}

fs::TimePoint timePoint(const Time& t) {
  return fs::TimePoint(std::chrono::nanoseconds(t.UnixNano()));
}

}  // namespace

Result<void> IndexUnindexed(Store& store, const RepairOptions& opt, RepairReport* rep) {
  *rep = RepairReport{};
  const std::string dir = fs::Join(store.Dir(), "requests");
  std::unordered_set<std::string> unindexed;
  {
    ZUVO_ASSIGN_OR_RETURN(auto entries, fs::ListDir(dir));
    for (const auto& e : entries) {
      if (e.is_dir() || e.name.starts_with(".") || !e.name.ends_with(kRecordSuffix)) continue;
      std::string id = e.name.substr(0, e.name.size() - kRecordSuffix.size());
      if (Store::ValidID(id)) unindexed.insert(std::move(id));
    }
  }
  ZUVO_TRY(dropIndexed(store, &unindexed));

  std::vector<std::string> ids(unindexed.begin(), unindexed.end());
  std::sort(ids.begin(), ids.end());  // oldest first: ids begin with their time
  const fs::TimePoint written_before = timePoint(opt.written_before);
  const int64_t summary_age = opt.settings.summary_max_age.ns;
  const Time summary_cutoff = opt.now.Add(-summary_age);
  struct Group {
    std::vector<std::string> lines;
    std::vector<Record> records;
  };
  std::map<std::string, Group> groups;  // by index file
  for (const auto& id : ids) {
    const std::string path = store.RecordPath(id);
    auto info = fs::Stat(path);
    // Gone meanwhile, or written since this process began: its line may be on its way.
    if (!info || info->is_dir() || !(info->mtime < written_before)) continue;
    const Time file_time = internal::TimeOf(info->mtime).UTC();
    // The index file of a record past summary_max_age went on purpose.
    if (summary_age > 0 && internal::IDTime(id).value_or(file_time).Before(summary_cutoff)) {
      continue;
    }
    auto r = recordOf(path);
    if (r && r->id != id) r = Fail(Code::kInvalid, fmt::format("holds request \"{}\"", r->id));
    if (!r) {
      if (rep->errors.size() < kReportDetailsMax) {
        rep->errors.push_back(fmt::format("record {}: {}", id, r.error().message));
      }
      continue;
    }
    auto line = Marshal(*r, true);
    if (!line) continue;
    if (auto fit = internal::FitIndexLine(&*line); !fit) {
      // The index reader would skip it, and each start would append it again.
      if (rep->errors.size() < kReportDetailsMax) {
        rep->errors.push_back(fmt::format("record {}: {}", id, fit.error().message));
      }
      continue;
    }
    const Time month = r->time.IsZero() ? file_time : r->time;
    Group& g = groups[fs::Join(store.Dir(), Store::IndexName(month))];
    g.lines.push_back(std::move(*line));
    g.records.push_back(std::move(*r));
  }
  for (auto& [path, g] : groups) {
    ZUVO_TRY(store.AppendToIndex(path, g.lines));
    rep->indexed += static_cast<int64_t>(g.lines.size());
    store.Adopt(std::move(g.records));
  }
  return {};
}

}  // namespace zuvo::store
