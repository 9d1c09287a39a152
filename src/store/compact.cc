// Compaction of legacy record files and the backfill of older records.
#include <fmt/format.h>

#include <unordered_map>

#include "base/fs.h"
#include "base/gzip.h"
#include "base/text.h"
#include "store/index_lines.h"
#include "store/index_lock.h"
#include "store/maintenance.h"
#include "store/record_file.h"
#include "store/scan.h"

namespace zuvo::store {
namespace {

constexpr std::string_view kLegacySuffix = ".json";
// As the store's own reader: a record file inflating beyond this is damaged or hostile.
constexpr size_t kMaxInflated = size_t{1} << 30;
// Progress is reported at each multiple of this and at the last item: 2500 files give calls at
// 1000, 2000 and 2500.
constexpr int64_t kProgressEvery = 1000;

// The legacy file's detail, its id checked against the name it is stored under.
Result<Detail> readLegacy(const std::string& path, std::string_view id) {
  ZUVO_ASSIGN_OR_RETURN(std::string text, fs::ReadFile(path));
  ZUVO_ASSIGN_OR_RETURN(Detail d, ParseDetail(text));
  // A file without an id takes the one from its name; a different id is an error, since the record
  // would otherwise be rewritten under another request's path.
  if (d.record.id.empty()) d.record.id = std::string(id);
  if (d.record.id != id) {
    return Failf(Code::kInvalid, "holds request {}", text::Quote(d.record.id));
  }
  return d;
}

// The counterpart of readLegacy for the gzip format: the document refers to its body pieces by
// hash, and each is fetched from the blob store while decoding.
Result<Detail> readRecordFile(const Store& store, const std::string& path) {
  ZUVO_ASSIGN_OR_RETURN(std::string gz, fs::ReadFile(path));
  ZUVO_ASSIGN_OR_RETURN(std::string doc, gzip::Decompress(gz, kMaxInflated));
  return internal::DecodeRecordDocument(
      std::move(doc), [&store](const std::string& hash) { return store.Blobs().Get(hash); });
}

// A rewritten file would carry the time of the rewrite; this gives it back the time of the file it
// replaces.
void keepTime(const std::string& path, fs::TimePoint mtime) {
  (void)fs::Chtimes(path, mtime, mtime);  // a failure only loses the age order
}

// What a backfilled detail gives the index lines of the same request.
struct Filled {
  std::optional<Client> client;
  std::string provider;
  std::string model_vendor;
};

}  // namespace

// Encoding comes first, so a detail that cannot be encoded touches nothing on disk. The write
// waits for the collection lock, so a thread that holds a BlobStore::Collection on this store must
// not call it.
Result<void> WriteRecordFile(Store& store, const Detail& d) {
  ZUVO_ASSIGN_OR_RETURN(internal::EncodedRecord enc, internal::EncodeRecord(d));
  return store.Blobs().WriteRecord(enc.blobs, BlobStore::Refresh::kEvery, [&] {
    return fs::WriteFileAtomic(store.RecordPath(d.record.id), enc.file);
  });
}

// A legacy file that cannot be read or parsed is listed in `skipped` and stays in place, while a
// failed write or removal ends the run. Files converted by then stay converted, and a later run
// finds only the remaining .json files.
Result<void> Compact(Store& store, bool dry_run, CompactReport* rep, const ProgressFunc& progress) {
  *rep = CompactReport{};
  rep->dry_run = dry_run;
  const std::string dir = fs::Join(store.Dir(), "requests");
  ZUVO_ASSIGN_OR_RETURN(auto entries, fs::ListDir(dir));
  struct Candidate {
    std::string name, id, path;
    fs::FileInfo info;
  };
  std::vector<Candidate> todo;
  for (const auto& e : entries) {
    if (e.is_dir() || !e.name.ends_with(kLegacySuffix)) continue;
    std::string id = e.name.substr(0, e.name.size() - kLegacySuffix.size());
    std::string path = fs::Join(dir, e.name);
    auto info = fs::Stat(path);
    if (!info || info->is_dir() || !Store::ValidID(id)) continue;
    todo.push_back(Candidate{e.name, std::move(id), std::move(path), *info});
  }
  const int64_t total = static_cast<int64_t>(todo.size());
  int64_t done = 0;
  for (const auto& c : todo) {
    ++done;
    // This runs before the current file is read, so the byte count covers only the files before
    // it.
    if (progress && (done % kProgressEvery == 0 || done == total)) {
      progress(done, total, rep->legacy_bytes);
    }
    auto d = readLegacy(c.path, c.id);
    if (!d) {
      rep->skipped.push_back(c.name + ": " + d.error().message);
      continue;
    }
    ++rep->converted;
    rep->legacy_bytes += c.info.size;
    if (dry_run) continue;
    // The new file is whole before the old one goes: a kill in between leaves both, which
    // read as one request through the record file.
    if (auto w = WriteRecordFile(store, *d); !w) return Fail(w.error().Wrap(c.name));
    // The time comes from the Stat made while listing, as the legacy file is about to go.
    keepTime(store.RecordPath(c.id), c.info.mtime);
    if (auto rm = fs::Remove(c.path); !rm && !rm.error().Is(Code::kNotFound)) {
      return Fail(rm.error());
    }
  }
  // Both directories count, because a converted record is split between its own file and the
  // shared blobs.
  if (!dry_run) rep->bytes_after = DirBytes(dir) + DirBytes(store.Blobs().Dir());
  return {};
}

// Works in two passes: record files first, where `fn` can see the request headers, then the index
// lines and recent records, which reuse what the first pass found. The first pass must be complete
// before `rule` runs.
Result<void> Backfill(Store& store, const BackfillFunc& fn, bool dry_run, BackfillReport* rep,
                      const ProgressFunc& progress) {
  *rep = BackfillReport{};
  rep->dry_run = dry_run;
  internal::BlobTable blobs;
  ZUVO_ASSIGN_OR_RETURN(auto recs, internal::ScanRecords(store, &blobs));

  std::unordered_map<std::string, Filled> filled;
  const int64_t total = static_cast<int64_t>(recs.size());
  for (const auto& rec : recs) {
    ++rep->records;
    if (progress && (rep->records % kProgressEvery == 0 || rep->records == total)) {
      progress(rep->records, total, 0);
    }
    const std::string path = internal::RecPath(store, rec);
    auto d = rec.legacy ? readLegacy(path, rec.id) : readRecordFile(store, path);
    if (!d) {
      rep->skipped.push_back(fs::Base(path) + ": " + d.error().message);
      continue;
    }
    const std::map<std::string, std::string>* headers =
        d->request_headers ? &*d->request_headers : nullptr;
    // `fn` edits the record in place; false means nothing changed, so the file is not rewritten
    // and the id stays out of `filled`.
    if (!fn(d->record, headers)) continue;
    // Remembered before the dry-run check, so that a dry run applies the same values to the index
    // lines.
    filled[rec.id] = Filled{d->record.client, d->record.provider, d->record.model_vendor};
    ++rep->updated;
    if (dry_run) continue;
    // Read before the write, which may replace the file at this same path.
    auto info = fs::Stat(path);
    if (auto w = WriteRecordFile(store, *d); !w) {
      return Fail(w.error().Wrap(fs::Base(path)));
    }
    if (info) keepTime(store.RecordPath(rec.id), info->mtime);
    if (rec.legacy) {
      if (auto rm = fs::Remove(path); !rm && !rm.error().Is(Code::kNotFound)) {
        return Fail(rm.error());
      }
    }
  }

  auto rule = [&](Record& r) {
    auto it = filled.find(r.id);
    // Without a filled detail, `fn` has to decide from the line alone, with no headers.
    if (it == filled.end()) return fn(r, nullptr);
    bool copied = false;
    // Only empty fields are filled: a line with a provider but no client gains the client and
    // keeps its provider.
    if (!r.client && it->second.client) {
      r.client = it->second.client;
      copied = true;
    }
    if (r.provider.empty() && !it->second.provider.empty()) {
      r.provider = it->second.provider;
      copied = true;
    }
    if (r.model_vendor.empty() && !it->second.model_vendor.empty()) {
      r.model_vendor = it->second.model_vendor;
      copied = true;
    }
    return copied;
  };
  LineRewrite rewrite = [&](std::string_view line) -> std::optional<std::string> {
    auto r = ParseRecord(line);
    if (!r || !rule(*r)) return std::nullopt;
    auto text = Marshal(*r, true);
    // A line that outgrows the index limit once filled yields no replacement.
    if (!text || !internal::FitIndexLine(&*text)) return std::nullopt;
    return std::move(*text);
  };
  for (const auto& name : store.IndexFiles()) {
    Result<int64_t> n = store.RewriteIndex(name, rewrite, dry_run);
    if (!n) return Fail(n.error().Wrap(name));
    if (*n > 0) {
      rep->index_lines += *n;
      rep->index_files.push_back(name);
    }
  }
  if (!dry_run) store.UpdateRecent([&](Record& r) { (void)rule(r); });
  return {};
}

}  // namespace zuvo::store
