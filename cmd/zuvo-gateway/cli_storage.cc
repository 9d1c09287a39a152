// `storage`: reports on and maintains the request log in its own process. Record files are
// written whole and renamed into place and index files are rewritten under their file lock,
// so the commands may run beside a gateway without losing its appends; a purge here is not
// coordinated with a running gateway's janitor (the dashboard's purge is).
#include <fmt/format.h>

#include <memory>
#include <string>

#include "base/json/json.h"
#include "base/log.h"
#include "cli.h"
#include "cli_flags.h"
#include "clients/clients.h"
#include "config/config.h"
#include "server/server.h"
#include "store/janitor.h"
#include "store/maintenance.h"
#include "store/store.h"

namespace zuvo::cli {
namespace {

// Runs with fewer items than this finish too quickly to need progress lines.
constexpr int64_t kProgressFrom = 1000;

int fatal(std::string_view message) {
  log::Print(message);
  return kExitFatal;
}

std::string indented(const std::function<void(json::Writer&)>& fill) {
  std::string out;
  json::Writer w(&out, json::WriteOptions{.indent = 2});
  fill(w);
  return out;
}

store::ProgressFunc progress(std::ostream& err, std::string_view verb, std::string_view unit) {
  return [&err, verb = std::string(verb), unit = std::string(unit)](int64_t done, int64_t total,
                                                                    int64_t bytes) {
    if (total < kProgressFrom) return;
    err << fmt::format("storage: {} {}/{} {} ({})\n", verb, done, total, unit,
                       store::FormatBytes(bytes))
        << std::flush;
  };
}

int backfill(store::Store& log, const config::Config& cfg, bool dry_run, Console& console) {
  store::BackfillReport rep;
  auto fill = clients::Backfill(cfg);
  auto done = store::Backfill(log, fill, dry_run, &rep,
                              progress(console.err, "backfill: read", "details so far"));
  if (!done) return fatal(done.error().message);
  console.out << fmt::format("{} {} of {} request details and {} summaries ({} index files).\n",
                             dry_run ? "Would backfill" : "Backfilled", rep.updated, rep.records,
                             rep.index_lines, rep.index_files.size());
  for (const auto& s : rep.skipped) console.out << "  skipped " << s << "\n";
  return kExitOK;
}

int compact(store::Store& log, const config::Config& cfg, bool dry_run, Console& console) {
  auto before = store::MeasureDiskUsage(log);
  store::CompactReport rep;
  auto done = store::Compact(log, dry_run, &rep,
                             progress(console.err, "compact: converted", "legacy files"));
  if (!done) return fatal(done.error().message);
  auto after = store::MeasureDiskUsage(log);
  console.out << fmt::format("{} {} legacy request files ({}).\n",
                             dry_run ? "Would rewrite" : "Rewrote", rep.converted,
                             store::FormatBytes(rep.legacy_bytes));
  for (const auto& s : rep.skipped) console.out << "  skipped " << s << "\n";
  if (!dry_run) {
    auto stored = [](const Result<store::DiskUsage>& u) {
      return u ? u->bytes.records + u->bytes.blobs : 0;
    };
    console.out << fmt::format("Records and blobs: {} -> {}.\n", store::FormatBytes(stored(before)),
                               store::FormatBytes(stored(after)));
  }
  return backfill(log, cfg, dry_run, console);
}

int purge(config::Store& cfg, store::Store& log, const std::string& home, bool dry_run,
          Console& console) {
  // The same pruner, router, recall server and janitor as the gateway's, so the pins of live
  // conversations protect their requests here too and idle conversations' state expires.
  auto state =
      server::NewHousekeeping(cfg, log, home, progress(console.err, "purge: removed", "files"));
  store::JanitorReport rep = state->Janitor->Run(dry_run, "cli");
  // The report alone on standard output, so it parses as JSON; the summary joins the
  // progress lines.
  console.out << indented([&](json::Writer& w) { store::Write(w, rep); }) << "\n";
  const store::PurgeReport& p = rep.purge;
  console.err << fmt::format(
      "{} {} request details ({}), {} blobs ({}), {} index files, {} temporary files; {} -> "
      "{}.\n",
      dry_run ? "Would purge" : "Purged", p.details_deleted, store::FormatBytes(p.detail_bytes),
      p.blobs_deleted, store::FormatBytes(p.blob_bytes), p.index_files_deleted.size(),
      p.temp_files_deleted, store::FormatBytes(p.total_bytes_before),
      store::FormatBytes(p.total_bytes_after));
  return kExitOK;
}

}  // namespace

int StorageCommand(std::span<const std::string> args, Console& console) {
  std::string word = args.empty() ? "stats" : args[0];
  bool dry_run = false;
  FlagSet flags("storage " + word);
  flags.Bool("dry-run", &dry_run, "only report what would change");
  ParseOutcome parsed = flags.Parse(args.empty() ? args : args.subspan(1), console.err);
  if (parsed != ParseOutcome::kOk) return ExitStatus(parsed);

  auto cfg = config::Load(console.data_dir);
  if (!cfg) return fatal(cfg.error().message);
  // The disk usage reads no index line, so stats spares itself the index of the whole log.
  auto log = word == "stats" ? store::Store::OpenWithoutIndex(console.data_dir)
                             : store::Store::Open(console.data_dir);
  if (!log) return fatal(log.error().message);

  int status = kExitOK;
  if (word == "stats") {
    auto usage = store::MeasureDiskUsage(**log);
    if (!usage) return fatal(usage.error().message);
    console.out << indented([&](json::Writer& w) { store::Write(w, *usage); }) << "\n";
  } else if (word == "compact") {
    status = compact(**log, (*cfg)->Get(), dry_run, console);
  } else if (word == "backfill") {
    status = backfill(**log, (*cfg)->Get(), dry_run, console);
  } else if (word == "purge") {
    status = purge(**cfg, **log, console.data_dir, dry_run, console);
  } else {
    console.err << UsageText();
    status = kExitUsage;
  }
  console.out.flush();
  return status;
}

}  // namespace zuvo::cli
