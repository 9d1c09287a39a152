// The component's two JSON Lines logs beside the request log: recorded outcomes
// (decisions/outcomes.jsonl), held in memory as a map from a key to its latest record, loaded once
// on first use and appended one line per record; and mirror results (decisions/mirror.jsonl),
// whose records stay on disk behind an index (MirrorLog, mirror_log.h). This header holds both
// record types and the generic log the outcomes use.
//
// Threads: a JsonlLog may be used from any number of threads. Each has its own reader/writer
// lock: Append holds it exclusively across the file write and the map update, so readers never
// see a record that is not on disk; Each and Get hold it shared.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/json/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "store/record.h"

namespace zuvo::decisions {

inline constexpr std::string_view kDirName = "decisions";
inline constexpr std::string_view kOutcomesFile = "outcomes.jsonl";
inline constexpr std::string_view kMirrorFile = "mirror.jsonl";
// Longest line loaded, with its line feed; a longer one ends loading (the lines after it are not
// read).
inline constexpr size_t kMaxLogLine = size_t{4} << 20;

// One recorded ground truth for one question of one logged decision call.
struct Outcome {
  std::string request_id;
  std::string question;
  std::string outcome;  // compact JSON text; "" or "null" marks a deletion
  Time time;            // written in UTC

  // Whether this record removes its key.
  bool Gone() const { return outcome.empty() || outcome == "null"; }
  // request id, NUL, question id.
  std::string Key() const;
  bool operator==(const Outcome&) const = default;
};
std::string OutcomeKey(std::string_view request_id, std::string_view question);

struct MirrorQuestion {
  std::string id;
  std::string answer;
  std::optional<double> confidence;
  std::string primary_answer;
  std::optional<double> primary_confidence;
  bool agree = false;
  bool operator==(const MirrorQuestion&) const = default;
};

// One mirrored call.
struct MirrorResult {
  std::string request_id;
  Time time;  // local offset
  std::string backend;
  std::string model;
  int64_t status = 0;
  std::string error;  // omitted when empty
  int64_t duration_ms = 0;
  std::optional<double> forward_ms;
  std::optional<double> total_ms;
  std::string primary_backend;
  std::string primary_model;
  int64_t primary_duration_ms = 0;
  std::optional<double> primary_forward_ms;
  std::optional<store::Usage> usage;
  double est_cost_usd = 0;                // omitted when 0
  std::vector<MirrorQuestion> questions;  // always written
  int64_t compared = 0;
  int64_t agreed = 0;

  std::string Key() const { return request_id; }
  bool operator==(const MirrorResult&) const = default;
};

void WriteOutcome(json::Writer& w, const Outcome& o);
void WriteMirrorResult(json::Writer& w, const MirrorResult& m);
void WriteMirrorQuestion(json::Writer& w, const MirrorQuestion& q);
// Compact JSON, `<>&` escaped; fails only on what makes the writer fail.
Result<std::string> EncodeOutcome(const Outcome& o);
Result<std::string> EncodeMirrorResult(const MirrorResult& m);
// Go's decode of one line into the record: names matched case-insensitively, unknown members
// ignored, a member of the wrong type fails.
Result<Outcome> DecodeOutcome(std::string_view line);
Result<MirrorResult> DecodeMirrorResult(std::string_view line);

// An append-only JSON Lines file of records of type T, with T::Key() the map key. `gone`
// (optional) marks records that remove their key instead of being stored.
template <typename T>
class JsonlLog {
 public:
  using Decode = Result<T> (*)(std::string_view);
  using Encode = Result<std::string> (*)(const T&);

  JsonlLog(std::string path, Decode decode, Encode encode,
           std::function<bool(const T&)> gone = nullptr)
      : path_(std::move(path)), decode_(decode), encode_(encode), gone_(std::move(gone)) {}

  // Writes the record as one line, then updates the map. A failed write leaves the map as it
  // was. A torn last line (an earlier failed write) is ended first, so it cannot swallow this
  // record.
  Result<void> Append(const T& record) {
    load();
    ZUVO_ASSIGN_OR_RETURN(std::string line, encode_(record));
    WriterLock lock(mu_);
    ZUVO_TRY(fs::MkdirAll(fs::Dir(path_)));
    ZUVO_TRY(fs::AppendLine(path_, line));
    putLocked(record);
    return {};
  }

  // Every record, in no particular order, under the read lock.
  void Each(const std::function<void(const T&)>& fn) const {
    load();
    ReaderLock lock(mu_);
    for (const auto& [key, record] : m_) fn(record);
  }

  std::optional<T> Get(std::string_view key) const {
    load();
    ReaderLock lock(mu_);
    auto it = m_.find(std::string(key));
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }

  size_t size() const {
    load();
    ReaderLock lock(mu_);
    return m_.size();
  }
  const std::string& path() const { return path_; }

 private:
  void load() const {
    std::call_once(once_, [this] {
      WriterLock lock(mu_);
      auto reader = fs::LineReader::Open(
          path_, {.max_line = kMaxLogLine, .on_long = fs::LineReader::OnLongLine::kStop});
      if (!reader) {
        // Most often: not written yet. Something else at the name is worth a line.
        if (fs::NotRegular(reader.error())) log::Printf("decisions: {}", reader.error().message);
        return;
      }
      std::string_view line;
      while (true) {
        auto more = reader->Next(&line);
        if (!more || !*more) break;
        auto record = decode_(line);
        if (record) putLocked(*record);
      }
    });
  }
  void putLocked(const T& record) const REQUIRES(mu_) {
    std::string key = record.Key();
    if (gone_ && gone_(record)) {
      m_.erase(key);
      return;
    }
    m_.insert_or_assign(std::move(key), record);
  }

  const std::string path_;
  const Decode decode_;
  const Encode encode_;
  const std::function<bool(const T&)> gone_;
  mutable std::once_flag once_;
  mutable RWLock mu_{RWLock::kPreferReaders};  // as std::shared_mutex
  mutable std::unordered_map<std::string, T> m_ GUARDED_BY(mu_);
};

}  // namespace zuvo::decisions
