/*
 * Works out how many tokens a model may read and write from three sources: a downloaded catalogue,
 * a compiled-in table and limits learned at run time. The constructor fills the catalogue from
 * disk; Refresh, called directly or by the thread that Start launches, replaces it through fetch
 * and decodeModelList and writes it back with saveLocked. Lookup takes the catalogue or the table
 * as its base and lets an unexpired learned number lower it. The catalogue, the learned limits and
 * the refresh state share mu_, while the thread and its cancel function have loop_mu_. Learned
 * limits live in memory alone, so a restart forgets them.
 */
#include "resilience/limits.h"

#include <algorithm>
#include <array>

#include "base/fs.h"
#include "base/log.h"
#include "base/regex.h"
#include "base/text.h"

namespace zuvo::resilience {
namespace {

struct BuiltinRow {
  std::string_view key;
  int64_t window;
  int64_t max_out;
  int64_t window_1m;  // the window with the one-million-token context; 0 when there is none
};

// Keys are lower case and spell Claude versions with dashes, the form BuiltinLimits gives a
// vendor-prefixed name. Row order is free because the longest fitting key wins. The array size has
// to match the rows: a surplus slot would hold an empty key, which fits an empty model name.
constexpr std::array<BuiltinRow, 26> kBuiltin = {{
    {"claude-opus-4-5", 200000, 64000, 0},
    {"claude-opus-4-1", 200000, 32000, 0},
    {"claude-opus-4-0", 200000, 32000, 0},
    {"claude-opus-4", 200000, 32000, 0},
    {"claude-sonnet-4-5", 200000, 64000, 1000000},
    {"claude-sonnet-4-0", 200000, 64000, 1000000},
    {"claude-sonnet-4", 200000, 64000, 1000000},
    {"claude-haiku-4-5", 200000, 64000, 0},
    {"claude-3-7-sonnet", 200000, 64000, 0},
    {"claude-3-5-sonnet", 200000, 8192, 0},
    {"claude-3-5-haiku", 200000, 8192, 0},
    {"claude-3-opus", 200000, 4096, 0},
    {"claude-3-haiku", 200000, 4096, 0},
    {"gpt-4.1", 1047576, 32768, 0},
    {"gpt-4.1-mini", 1047576, 32768, 0},
    {"gpt-4.1-nano", 1047576, 32768, 0},
    {"gpt-4o", 128000, 16384, 0},
    {"gpt-4o-mini", 128000, 16384, 0},
    {"o1", 200000, 100000, 0},
    {"o3", 200000, 100000, 0},
    {"o3-mini", 200000, 100000, 0},
    {"o4-mini", 200000, 100000, 0},
    {"gpt-5", 400000, 128000, 0},
    {"gpt-5-mini", 400000, 128000, 0},
    {"gpt-5-nano", 400000, 128000, 0},
    {"gpt-5-codex", 400000, 128000, 0},
}};

constexpr std::string_view kSourceOpenRouter = "openrouter";
constexpr std::string_view kSourceBuiltin = "builtin";
constexpr std::string_view kSourceLearned = "learned";

// What may follow a table key: nothing, a date or "-latest".
const RE2& versionSuffix() {
  static const RE2 re = [] {
    RE2::Options opts;
    opts.set_log_errors(false);
    return RE2(R"((-\d{8}|-\d{4}-\d{2}-\d{2}|-latest)?)", opts);
  }();
  return re;
}
// Compiles the pattern during static initialisation, so the first lookup does not pay for it.
[[maybe_unused]] const RE2& kEagerSuffix = versionSuffix();

// The smaller of two limits, where one not above 0 yields to the other.
int64_t minPos(int64_t a, int64_t b) {
  // Not above 0 means unknown and must not win as the minimum: minPos(8000, 0) is 8000,
  // minPos(120000, 100000) is 100000.
  if (a <= 0) return b;
  if (b <= 0) return a;
  return std::min(a, b);
}

// Reads the cache file's models object. One bad entry fails the whole decode, so a catalogue is
// never half loaded.
Result<Catalog> decodeModels(json::Value models) {
  Catalog out;
  if (models.IsNull()) return out;
  if (!models.IsObject()) return Fail(Code::kInvalid, "json: cannot unmarshal into models");
  for (auto [id, v] : models.Members()) {
    if (v.IsNull()) {
      // The subscript alone adds the id with zero limits, which Lookup treats as unknown.
      out[std::string(id)];
      continue;
    }
    ZUVO_ASSIGN_OR_RETURN(Limits l, Limits::FromJSON(v));
    out[std::string(id)] = std::move(l);
  }
  return out;
}

// The model list: data[].{id, context_length, top_provider.{context_length,
// max_completion_tokens}}.
Result<Catalog> decodeModelList(json::Value root) {
  json::Value data;
  ZUVO_TRY(json::ObjectDecoder(root).Field("data", &data).Finish());
  if (!data.IsNull() && !data.IsArray()) {
    return Fail(Code::kInvalid, "json: cannot unmarshal data into an array of models");
  }
  // A missing or null data member also ends here. fetch recognises kNotFound and puts the URL into
  // the message.
  if (data.empty()) return Fail(Code::kNotFound, "no models");
  Catalog out;
  for (json::Value m : data.Items()) {
    std::string id;
    int64_t context_length = 0, top_context = 0, top_max = 0;
    json::Value top;
    ZUVO_TRY(json::ObjectDecoder(m)
                 .Field("id", &id)
                 .Field("context_length", &context_length)
                 .Field("top_provider", &top)
                 .Finish());
    ZUVO_TRY(json::ObjectDecoder(top)
                 .Field("context_length", &top_context)
                 .Field("max_completion_tokens", &top_max)
                 .Finish());
    if (id.empty()) continue;
    Limits l;
    // The top provider's window wins when it is given: 65536 there beats 131072 on the model,
    // while 0 there falls back to the model's own number.
    l.context_window = top_context != 0 ? top_context : context_length;
    l.max_output_tokens = top_max;
    if (!l.Known()) continue;
    l.source = std::string(kSourceOpenRouter);
    out[std::move(id)] = std::move(l);
  }
  return out;
}

}  // namespace

void Limits::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  if (context_window != 0) {
    w.Key("context_window");
    w.Int(context_window);
  }
  if (max_output_tokens != 0) {
    w.Key("max_output_tokens");
    w.Int(max_output_tokens);
  }
  if (!source.empty()) {
    w.Key("source");
    w.String(source);
  }
  w.EndObject();
}

Result<Limits> Limits::FromJSON(json::Value v) {
  Limits l;
  ZUVO_TRY(json::ObjectDecoder(v)
               .Field("context_window", &l.context_window)
               .Field("max_output_tokens", &l.max_output_tokens)
               .Field("source", &l.source)
               .Finish());
  return l;
}

void CatalogStatus::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("url");
  w.String(url);
  w.Key("models");
  w.Int(models);
  w.Key("fetched_at");
  if (fetched_at) {
    w.String(FormatRFC3339Nano(*fetched_at));
  } else {
    w.Null();
  }
  w.Key("stale");
  w.Bool(stale);
  if (!last_error.empty()) {
    w.Key("last_error");
    w.String(last_error);
  }
  w.Key("learned");
  w.Int(learned);
  w.EndObject();
}

// "  Anthropic/Claude-Sonnet-4.5  " is trimmed and lowered, loses its vendor, becomes
// "claude-sonnet-4-5" and so finds its row.
std::optional<Limits> BuiltinLimits(std::string_view model, bool beta1m) {
  std::string name = text::ToLower(text::TrimSpace(model));
  if (size_t slash = name.find('/'); slash != std::string::npos) {
    // This view points into name's buffer, so it must not be used once name is reassigned below.
    std::string_view vendor = std::string_view(name).substr(0, slash);
    if (vendor != "anthropic" && vendor != "openai") return std::nullopt;
    name = name.substr(slash + 1);
    // Dots become dashes only for Claude names that came with a vendor; a bare "claude-sonnet-4.5"
    // stays as it is and fits no row. GPT keys contain dots themselves, so those names must keep
    // theirs.
    if (name.starts_with("claude-")) std::replace(name.begin(), name.end(), '.', '-');
  }
  const BuiltinRow* best = nullptr;
  for (const BuiltinRow& row : kBuiltin) {
    if (!name.starts_with(row.key)) continue;
    if (best != nullptr && best->key.size() >= row.key.size()) continue;
    std::string_view rest = std::string_view(name).substr(row.key.size());
    // The whole remainder has to be a version suffix. For "claude-sonnet-4-5" the key
    // "claude-sonnet-4" leaves "-5" and is refused, while "-20250929" after the longer key is
    // accepted.
    if (RE2::FullMatch(regex::In(rest), versionSuffix())) best = &row;
  }
  if (best == nullptr) return std::nullopt;
  Limits l;
  l.context_window = beta1m && best->window_1m > 0 ? best->window_1m : best->window;
  l.max_output_tokens = best->max_out;
  l.source = std::string(kSourceBuiltin);
  return l;
}

Registry::Registry(std::string dir, RegistryOptions options)
    : dir_(std::move(dir)),
      url_(std::move(options.url)),
      clock_(*options.clock),
      client_(http::ClientOptions{
          .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCatalogTimeout)}) {
  // The cached fetch time must be in place before Start, or the loop's first check would find no
  // catalogue and download one needlessly.
  loadCache();
}

Registry::~Registry() {
  // Cancelling comes before the join, which would otherwise wait for the caller's context to end.
  // Holding loop_mu_ across the join cannot deadlock because loop() does not take it.
  MutexLock lock(loop_mu_);
  if (stop_loop_) stop_loop_();
  if (loop_.joinable()) loop_.join();
}

std::string Registry::CachePath() const { return fs::Join(dir_, kCatalogFile); }

void Registry::loadCache() {
  std::string path = CachePath();
  auto data = fs::ReadFile(path);
  if (!data) return;  // absent at first start
  auto parsed = [&]() -> Result<std::pair<Catalog, Time>> {
    ZUVO_ASSIGN_OR_RETURN(json::Document doc, json::Parse(std::move(*data)));
    json::Value fetched, models;
    ZUVO_TRY(json::ObjectDecoder(doc.Root())
                 .Field("fetched_at", &fetched)
                 .Field("models", &models)
                 .Finish());
    // Stays zero when fetched_at is missing or null, which makes the loaded catalogue stale at
    // once.
    Time at;
    if (fetched.IsString()) {
      ZUVO_ASSIGN_OR_RETURN(at, ParseRFC3339(fetched.Str()));
    } else if (!fetched.IsNull()) {
      return Fail(Code::kInvalid, "json: cannot unmarshal fetched_at into a time");
    }
    ZUVO_ASSIGN_OR_RETURN(Catalog catalog, decodeModels(models));
    return std::pair{std::move(catalog), at};
  }();
  if (!parsed) {
    log::Printf("resilience: {}: {} (ignored)", path, parsed.error().message);
    return;
  }
  // Both members are set only after the entire file has decoded, so a bad cache leaves the
  // registry empty.
  WriterLock lock(mu_);
  catalog_ = std::move(parsed->first);
  fetched_at_ = parsed->second;
}

void Registry::SetTTL(int64_t ns) {
  if (ns < 1) return;
  WriterLock lock(mu_);
  ttl_ = ns;
}

bool Registry::staleLocked() const {
  if (fetched_at_.IsZero()) return true;
  // An age equal to the TTL is still fresh; one nanosecond more is stale.
  return clock_.Now().Sub(fetched_at_) > ttl_;
}

void Registry::Start(const ContextPtr& ctx) {
  MutexLock lock(loop_mu_);
  // A thread that has finished but was not joined is still joinable, so a registry starts at most
  // one loop in its life, even after ctx has ended.
  if (loop_.joinable()) return;
  auto [child, cancel] = Context::WithCancel(ctx ? ctx : Context::Background());
  stop_loop_ = cancel;
  loop_ = std::thread([this, child = child] { loop(child); });
}

void Registry::loop(ContextPtr ctx) noexcept {
  while (!ctx->Done()) {
    bool stale;
    {
      // The read lock ends with this block, because Refresh takes the same lock for writing.
      ReaderLock lock(mu_);
      stale = staleLocked();
    }
    if (stale) {
      // A library failure (memory for a huge list, say) costs this round, not the process.
      Result<void> r = [&]() -> Result<void> {
        try {
          return Refresh(ctx);
        } catch (const std::exception& e) {
          return Fail(Code::kUnknown, e.what());
        }
      }();
      if (!r) log::Printf("resilience: OpenRouter model list: {}", r.error().message);
    }
    if (ctx->WaitFor(kCatalogCheckPeriod)) return;
  }
}

Result<void> Registry::Refresh(const ContextPtr& ctx) {
  {
    WriterLock lock(mu_);
    // The flag is tested and set under one write lock, so two callers cannot both go on to fetch.
    if (fetching_) return {};
    fetching_ = true;
  }
  Result<Catalog> fetched = Fail(Code::kUnknown, "");
  try {
    fetched = fetch(ctx);
  } catch (...) {
    // Without this reset the flag would stay set and later refreshes would return at once without
    // fetching.
    WriterLock lock(mu_);
    fetching_ = false;
    throw;
  }
  WriterLock lock(mu_);
  fetching_ = false;
  if (!fetched) {
    last_err_ = fetched.error().message;
    return Fail(fetched.error());
  }
  catalog_ = std::move(*fetched);
  fetched_at_ = clock_.Now();
  last_err_.clear();
  // Saving under the write lock means that whoever sees the new catalogue also finds the write to
  // its file finished.
  return saveLocked();
}

Result<Catalog> Registry::fetch(const ContextPtr& ctx) {
  http::ClientRequest req;
  req.method = "GET";
  req.url = url_;
  req.header.Set("Accept", "application/json");
  req.ctx = ctx;
  ZUVO_ASSIGN_OR_RETURN(http::ClientResponse resp, client_.Do(std::move(req)));
  // Closes the body on each way out of the function, early error returns included.
  struct Closer {
    http::ResponseBody* body;
    ~Closer() { body->Close(); }
  } closer{resp.body.get()};
  if (resp.status != 200) {
    return Failf(Code::kUnavailable, "GET {}: {}", url_, resp.status_text);
  }
  // At most the cap is read; a list cut there fails to decode.
  std::string body;
  char buf[32 * 1024];
  while (body.size() < static_cast<size_t>(kMaxCatalogBytes)) {
    // Shrinks the last read so that the body cannot grow past the cap.
    size_t want = std::min(sizeof buf, static_cast<size_t>(kMaxCatalogBytes) - body.size());
    ZUVO_ASSIGN_OR_RETURN(size_t n, resp.body->Read(buf, want));
    if (n == 0) break;
    body.append(buf, n);
  }
  ZUVO_ASSIGN_OR_RETURN(json::Document doc, json::ParseFirst(std::move(body)));
  auto list = decodeModelList(doc.Root());
  if (!list && list.error().Is(Code::kNotFound)) {
    return Failf(Code::kNotFound, "GET {}: no models", url_);
  }
  return list;
}

Result<void> Registry::saveLocked() const {
  ZUVO_TRY(fs::MkdirAll(dir_, fs::kDirMode));
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("fetched_at");
  w.String(FormatRFC3339Nano(fetched_at_));
  w.Key("source");
  w.String(url_);
  w.Key("models");
  w.BeginObject();
  for (const auto& [id, limits] : catalog_) {
    w.Key(id);
    limits.WriteJSON(w);
  }
  w.EndObject();
  w.EndObject();
  // Encoding errors surface here, before the old cache file is touched.
  ZUVO_TRY(w.status());
  return fs::WriteFileAtomic(CachePath(), out, fs::kFileMode);
}

void Registry::Learn(std::string_view model, int64_t window, int64_t max_output) {
  if (model.empty() || (window <= 0 && max_output <= 0)) return;
  WriterLock lock(mu_);
  Time now = clock_.Now();
  auto it = learned_.find(model);
  // Expired numbers take no part in the minimum, so a limit can rise again after a day.
  if (it != learned_.end() && now.Sub(it->second.at) < kLearnedWindowNs) {
    window = minPos(window, it->second.limits.context_window);
    max_output = minPos(max_output, it->second.limits.max_output_tokens);
  }
  // Both numbers share one time, which is renewed even if neither went down: 100000 learned at
  // hour 0 and 120000 at hour 23 keeps 100000 until hour 47.
  LearnedEntry e{Limits{window, max_output, std::string(kSourceLearned)}, now};
  if (it != learned_.end()) {
    it->second = std::move(e);
  } else {
    learned_.emplace(std::string(model), std::move(e));
  }
}

LookupResult Registry::Lookup(std::string_view model, bool open_router, bool beta1m) const {
  LookupResult r;
  ReaderLock lock(mu_);
  if (open_router) {
    auto it = catalog_.find(model);
    if (it == catalog_.end()) {
      // A variant ("vendor/model:free") falls back to its base model.
      if (size_t colon = model.rfind(':'); colon != std::string_view::npos && colon > 0) {
        it = catalog_.find(model.substr(0, colon));
      }
    }
    if (it != catalog_.end()) {
      r.window = it->second.context_window;
      r.max_output = it->second.max_output_tokens;
      r.source = it->second.source;
    }
  }
  // The table steps in only if both numbers are unknown. A catalogue entry with a window of 32768
  // and no output limit keeps its 0.
  if (r.window <= 0 && r.max_output <= 0) {
    if (auto b = BuiltinLimits(model, beta1m)) {
      r.window = b->context_window;
      r.max_output = b->max_output_tokens;
      r.source = b->source;
    }
  }
  // Learned limits are found by the exact name, so one learned for "vendor/model:free" does not
  // apply to "vendor/model".
  auto l = learned_.find(model);
  if (l != learned_.end() && clock_.Now().Sub(l->second.at) < kLearnedWindowNs) {
    const Limits& got = l->second.limits;
    // Window and output are lowered separately, yet source becomes "learned" as soon as one of
    // them is: 65536 and 8192 with a learned output of 4096 give 65536, 4096, "learned".
    if (got.context_window > 0 && (r.window <= 0 || got.context_window < r.window)) {
      r.window = got.context_window;
      r.source = std::string(kSourceLearned);
    }
    if (got.max_output_tokens > 0 && (r.max_output <= 0 || got.max_output_tokens < r.max_output)) {
      r.max_output = got.max_output_tokens;
      r.source = std::string(kSourceLearned);
    }
  }
  return r;
}

CatalogStatus Registry::Status() const {
  // One read lock covers all fields, so the counts, the time and the error belong to the same
  // moment.
  ReaderLock lock(mu_);
  CatalogStatus s;
  s.url = url_;
  s.models = static_cast<int64_t>(catalog_.size());
  if (!fetched_at_.IsZero()) s.fetched_at = fetched_at_;
  s.stale = staleLocked();
  s.last_error = last_err_;
  s.learned = static_cast<int64_t>(learned_.size());
  return s;
}

}  // namespace zuvo::resilience
