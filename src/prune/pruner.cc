#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <set>
#include <variant>

#include "base/fs.h"
#include "ir/ir.h"
#include "pricing/pricing.h"
#include "prune/goal.h"
#include "prune/prune.h"
#include "selector/selector.h"
#include "store/settings.h"

namespace zuvo::prune {

namespace {

struct Cost {
  double before = 0, after = 0;
  std::string priced_as;
  bool cached = false, automatic = false;
  int64_t invalid_from = -1;
};

Cost estimateCost(std::string_view model, std::string_view protocol, const std::vector<Item>& items,
                  bool cached, const std::set<std::string>& changed,
                  const pricing::PriceTable& prices, int64_t last_msg) {
  Cost c;
  pricing::Match m = pricing::ForProtocol(prices, model, protocol);
  c.priced_as = m.key;
  c.cached = cached;
  c.automatic = pricing::AutomaticCache(protocol);
  std::vector<const Item*> order;
  for (const Item& it : items) {
    if (it.block->kind == ir::kKindTool) order.push_back(&it);
  }
  for (const Item& it : items) {
    if (it.block->kind == ir::kKindSystem) order.push_back(&it);
  }
  for (const Item& it : items) {
    if (it.block->kind != ir::kKindTool && it.block->kind != ir::kKindSystem &&
        it.block->msg >= 0) {
      order.push_back(&it);
    }
  }
  int64_t t = 0, a = 0, l = 0, la = 0;
  for (const Item* it : order) {
    if (c.invalid_from < 0 && changed.count(it->id)) c.invalid_from = a;
    t += it->block->tokens;
    a += it->after;
    if (it->block->msg == last_msg) {
      l += it->block->tokens;
      la += it->after;
    }
  }
  const double per = pricing::kTokensPerPrice;
  if (cached) {
    c.before = (static_cast<double>(l) * m.price.cache_write +
                static_cast<double>(t - l) * m.price.cache_read) /
               per;
    int64_t h = a - la;
    if (c.invalid_from >= 0 && c.invalid_from < h) h = c.invalid_from;
    c.after = (static_cast<double>(a - h) * m.price.cache_write +
               static_cast<double>(h) * m.price.cache_read) /
              per;
  } else {
    c.before = static_cast<double>(t) * m.price.input / per;
    c.after = static_cast<double>(a) * m.price.input / per;
  }
  return c;
}

std::vector<std::string> sortedIDs(const std::vector<Item>& items, bool emergency_only) {
  std::set<std::string> ids;
  for (const Item& it : items) {
    if (it.decision == kDrop && (!emergency_only || it.emergency)) ids.insert(it.id);
  }
  return {ids.begin(), ids.end()};
}

struct Summary {
  std::string mode, profile;
  bool applied = false, epoch_ran = false;
  int64_t candidates = 0, dropped = 0, new_drops = 0, before = 0, after = 0;
  double cost_before = 0, cost_after = 0;
  bool cache_invalidating = false;
  int64_t selector_ms = 0;
  std::string selector_error;
  int64_t next_epoch_at = 0;
  std::string warning;
  bool emergency = false;
};

void writeSummaryMembers(json::Writer& w, const Summary& s) {
  w.Key("mode");
  w.String(s.mode);
  if (!s.profile.empty()) {
    w.Key("profile");
    w.String(s.profile);
  }
  w.Key("applied");
  w.Bool(s.applied);
  w.Key("epoch_ran");
  w.Bool(s.epoch_ran);
  w.Key("candidates");
  w.Int(s.candidates);
  w.Key("dropped");
  w.Int(s.dropped);
  w.Key("new_drops");
  w.Int(s.new_drops);
  w.Key("est_tokens_before");
  w.Int(s.before);
  w.Key("est_tokens_after");
  w.Int(s.after);
  w.Key("saved_tokens");
  w.Int(s.before - s.after);
  w.Key("est_cost_before");
  w.Double(s.cost_before);
  w.Key("est_cost_after");
  w.Double(s.cost_after);
  w.Key("cache_invalidating");
  w.Bool(s.cache_invalidating);
  w.Key("selector_ms");
  w.Int(s.selector_ms);
  if (!s.selector_error.empty()) {
    w.Key("selector_error");
    w.String(s.selector_error);
  }
  w.Key("next_epoch_at");
  w.Int(s.next_epoch_at);
  if (!s.warning.empty()) {
    w.Key("warning");
    w.String(s.warning);
  }
  if (s.emergency) {
    w.Key("emergency");
    w.Bool(true);
  }
}

// The block reports are most of the detail, so they are written straight into it: each
// member's name, quotes, colon and comma as one literal, values as json::Writer writes them with
// `<>&` escaped. Short pieces gather in a buffer of its own, appended to the detail when full.
class BlockWriter {
 public:
  explicit BlockWriter(std::string* out) : out_(out) {}

  // `what` is the item's description, "" for none; `preview_json` its preview, quoted.
  void Write(const Item& it, std::string_view what, std::string_view preview_json, bool first) {
    const ir::Block& b = *it.block;
    lit(first ? "{\"key\":" : ",{\"key\":");
    str(it.marker_key);
    lit(",\"id\":");
    str(it.id);
    lit(",\"ir_key\":");
    str(b.key);
    opt(",\"tool_use_id\":", b.tool_use_id);
    lit(",\"kind\":");
    str(b.kind);
    opt(",\"role\":", b.role);
    opt(",\"name\":", b.kind == ir::kKindToolResult ? it.tool_name : b.name);
    opt(",\"what\":", what);
    lit(",\"msg\":");
    num(b.msg);
    if (b.is_error) lit(",\"is_error\":true");
    lit(",\"tokens\":");
    num(b.tokens);
    lit(",\"after\":");
    num(it.after);
    lit(",\"decision\":");
    str(it.decision);
    lit(",\"reason\":");
    str(it.reason);
    opt(",\"protected\":", it.protection);
    if (it.score) {
      lit(",\"score\":");
      dbl(*it.score);
    }
    lit(",\"preview\":");
    lit(preview_json);
    opt(",\"marker\":", it.marker);
    opt(",\"first_req\":", it.first_req);
    if (it.is_new) lit(",\"new\":true");
    if (it.recalled) lit(",\"recalled\":true");
    if (it.emergency) lit(",\"emergency\":true");
    lit("}");
  }

  // Puts what is gathered into the detail; due before the detail is read or written otherwise.
  void Flush() {
    out_->append(buf_, n_);
    n_ = 0;
  }

  // What the writer would have failed with (a score that is not a finite number).
  Result<void> status() const { return status_; }

  // Whether the report shows the item's own text (cut) rather than the x-ray's preview.
  static bool Texty(const Item& it) { return it.candidate && !it.text.empty(); }

 private:
  static constexpr size_t kBuffer = 4096;
  static constexpr size_t kPlainMax = 64;
  static constexpr size_t kDirect = 128;

  void room(size_t n) {
    if (n_ + n > kBuffer) Flush();
  }
  void lit(std::string_view s) {
    // A long piece (a preview) goes straight in rather than through the buffer: copied once.
    if (s.size() > kDirect) {
      Flush();
      out_->append(s);
      return;
    }
    room(s.size());
    std::memcpy(buf_ + n_, s.data(), s.size());
    n_ += s.size();
  }
  void str(std::string_view s) {
    // Most members are short and plain (keys, ids, kinds, reasons): quoted as they stand.
    if (s.size() <= kPlainMax && plain(s)) {
      room(s.size() + 2);
      buf_[n_] = '"';
      std::memcpy(buf_ + n_ + 1, s.data(), s.size());
      buf_[n_ + 1 + s.size()] = '"';
      n_ += s.size() + 2;
      return;
    }
    Flush();
    json::AppendQuoted(out_, s, true);
  }
  // Printable ASCII that json::Writer writes unchanged. Eight bytes at a time: the word tests
  // may flag a plain word but never pass another, and a flagged word is read byte by byte.
  static bool plain(std::string_view s) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    auto zeroByte = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      const uint64_t odd = (w | (w + kOnes)) & kHigh;                 // >= 0x7f
      const uint64_t low = (w - 0x2020202020202020ULL) & ~w & kHigh;  // < 0x20
      const uint64_t special = zeroByte(w ^ ('"' * kOnes)) | zeroByte(w ^ ('\\' * kOnes)) |
                               zeroByte(w ^ ('<' * kOnes)) | zeroByte(w ^ ('>' * kOnes)) |
                               zeroByte(w ^ ('&' * kOnes));
      if ((odd | low | special) != 0 && !plainBytes(s.substr(i, 8))) return false;
    }
    return plainBytes(s.substr(i));
  }
  static bool plainBytes(std::string_view s) {
    for (unsigned char c : s) {
      if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        return false;
      }
    }
    return true;
  }
  void opt(std::string_view name, std::string_view v) {
    if (v.empty()) return;
    lit(name);
    str(v);
  }
  void num(int64_t n) {
    room(24);
    auto r = std::to_chars(buf_ + n_, buf_ + kBuffer, n);
    n_ = static_cast<size_t>(r.ptr - buf_);
  }
  void dbl(double d) {
    Flush();
    if (json::AppendDouble(out_, d) || !status_) return;
    std::string scratch;
    json::Writer w(&scratch);
    w.Double(d);
    status_ = w.status();
  }

  std::string* out_;
  char buf_[kBuffer];
  size_t n_ = 0;
  Result<void> status_;
};

// About the most bytes one quoted preview takes: 1000 code points and the notice, escaped.
constexpr size_t kPreviewRoom = 1400;

// The item's preview as a JSON string: its text cut, made once per text of the block's slot
// when there is a memo; without one it is made in `scratch`.
std::string_view textPreview(BlockMemo* memo, size_t slot, std::string_view text,
                             std::string& scratch) {
  if (memo) {
    if (auto p = memo->Preview(slot, text)) return *p;
  }
  scratch.clear();
  json::AppendQuoted(&scratch, HeadTail(text, kDescribeHead, kDescribeTail), true);
  return memo ? memo->SetPreview(slot, text, scratch) : std::string_view(scratch);
}
std::string_view textPreview(BlockMemo* memo, size_t slot, const Item& it, std::string& scratch) {
  return textPreview(memo, slot, it.text, scratch);
}

// What a report shows of the prompt's text: the goal and the recent activity, and of each block
// what it is and its preview. Under a body policy that keeps no prompt text
// (store::KeepsPromptText) it shows none of it, so no record, answer or feedback case made from
// the report holds the prompt; keys, kinds, names, sizes and decisions stay. The selector is
// still told everything: only what is kept is bound.
class PromptView {
 public:
  explicit PromptView(std::string_view bodies) : shown_(store::KeepsPromptText(bodies)) {}

  const GoalText& Goal(const GoalText& g) const { return shown_ ? g : kNone; }
  // What the item is, for a candidate with text; "" for any other; into `out`. A tool
  // result's is made once per call and text of the block's slot when there is a memo.
  void What(BlockMemo* memo, size_t slot, const Item& it, std::string& out) const {
    if (!BlockWriter::Texty(it)) {
      out.clear();
      return;
    }
    if (!shown_) {
      out = DescribeKind(it);
      return;
    }
    // The pass's document is never edited, so a parsed input's bytes stand for its members.
    const bool keyed = memo && it.block->kind == ir::kKindToolResult &&
                       (!it.tool_input.Exists() || !it.tool_input.Raw().empty());
    if (!keyed) {
      out = DescribeWhat(it);
      return;
    }
    std::string key;
    key.reserve(it.tool_name.size() + it.tool_input.Raw().size() + 3);
    key.append(it.tool_name).push_back('\0');
    key.push_back(it.block->is_error ? '1' : '0');
    key.push_back(it.tool_input.Exists() ? '1' : '0');
    key.append(it.tool_input.Raw());
    if (auto w = memo->What(slot, it.text, key)) {
      out.assign(*w);
    } else {
      out = DescribeWhat(it);
      memo->SetWhat(slot, it.text, key, out);
    }
  }
  // The item's preview as a JSON string; `scratch` may hold it. `memo` may be null.
  std::string_view Preview(BlockMemo* memo, size_t slot, const Item& it,
                           std::string& scratch) const {
    if (!shown_) return "\"\"";
    if (BlockWriter::Texty(it)) return textPreview(memo, slot, it, scratch);
    const std::string& shown = it.block->preview;
    // A block with no text of its own (a tool call, an image) shows the x-ray's preview. One
    // too short to be cut is its own cut, so the slot may keep it as it keeps a text's
    // preview; a block with a text keeps its slot for that text.
    if (memo && it.text.empty() && !shown.empty() &&
        shown.size() <= kDescribeHead + kDescribeTail + kUncutSlack) {
      return textPreview(memo, slot, shown, scratch);
    }
    scratch.clear();
    json::AppendQuoted(&scratch, shown, true);
    return scratch;
  }

 private:
  static inline const GoalText kNone{};
  bool shown_;
};

}  // namespace

Pruner::Pruner(config::Store& config, store::Store& log, Options options)
    : config_(config),
      log_(log),
      clock_(options.clock ? *options.clock : SystemClock()),
      states_(fs::Join(options.dir.empty() ? config::Dir() : options.dir, "prune", "conversations"),
              clock_),
      feedback_(std::make_unique<FeedbackStore>(
          fs::Join(options.dir.empty() ? config::Dir() : options.dir, "prune", "feedback.json"),
          clock_)),
      ask_(std::move(options.ask)),
      full_passes_only_(options.full_passes_only),
      http_(selector::Client::NewHTTPClient()) {}

std::shared_ptr<Pruner> Pruner::New(config::Store& config, store::Store& log, Options options) {
  return std::shared_ptr<Pruner>(new Pruner(config, log, std::move(options)));
}

AskFunc Pruner::Asker(const config::Selector& sel) const {
  if (ask_) return ask_(sel);
  std::shared_ptr<selector::Client> client = selector::Client::New(sel, {.http = http_});
  return [client](const ContextPtr& ctx, const selector::TextState& state,
                  const std::map<std::string, selector::Question>& qs)
             -> Result<std::map<std::string, double>> {
    auto res =
        client->Ask(selector::WithSource(ctx, std::string(selector::kSourcePrune)), state, qs);
    if (!res) return Fail(res.error());
    std::map<std::string, double> scores;
    if (res->answers) {
      for (const auto& [k, a] : *res->answers) {
        if (a.noul) {
          scores[k] = *a.noul;
        } else if (a.score) {
          scores[k] = *a.score;
        }
      }
    }
    return scores;
  };
}

Pruner::Resolved Pruner::Resolved::Of(const config::RawSection& raw) {
  Resolved r;
  auto stored = ParseSettings(raw ? std::string_view(*raw) : std::string_view());
  if (!stored) {
    r.error = stored.error().Wrap("prune settings");
    return r;
  }
  r.agent = Resolve(*stored);
  // A disabled pass ends before the settings are adapted.
  if (!r.agent.enabled) {
    r.other = r.agent;
    return r;
  }
  r.other = ForProfile(*stored, r.agent, false);
  r.agent = ForProfile(*stored, std::move(r.agent), true);
  return r;
}

// A pass's kind, fixed when it starts: the transformer's normal pass, or an emergency pass with
// the keep threshold the emergency asks for. Every way the two differ is asked of it here.
class Pruner::Pass {
 public:
  static Pass Normal() { return Pass(std::nullopt); }
  static Pass Emergency(double keep_threshold) { return Pass(keep_threshold); }

  bool emergency() const { return keep_threshold_.has_value(); }
  // An emergency writes its drops whatever the mode, so it runs only where the log can give the
  // dropped content back.
  bool NeedsLoggedBodies() const { return emergency(); }
  // The settings an emergency decides with: its own threshold, and smaller blocks looked at.
  // Nothing for a normal pass, which reads the shared settings.
  std::optional<Effective> Adapt(const Effective& s) const {
    if (!emergency()) return std::nullopt;
    Effective e = s;
    e.keep_threshold = *keep_threshold_;
    e.min_block_tokens = std::min(s.min_block_tokens, kEmergencyMinBlockTokens);
    return e;
  }
  // Whether every drop is written into the body.
  bool Enforces(const Effective& s) const { return s.mode == kModeEnforce || emergency(); }
  // An emergency marks its drops: they are written from then on, even in shadow mode.
  bool MarksDrops() const { return emergency(); }

 private:
  explicit Pass(std::optional<double> keep_threshold) : keep_threshold_(keep_threshold) {}
  std::optional<double> keep_threshold_;
};

// Why a pass stepped aside before deciding anything.
struct Pruner::Skip {
  enum class Why { kDisabled, kBodiesNotLogged, kUnreadable, kTooLarge, kNoMessages };
  Why why{};
  std::string reason{};

  // Past the x-ray's block budget: the reason names the budget.
  static Skip TooLarge(const Error& e) { return {Why::kTooLarge, e.message + ": not pruned"}; }
  // Any other skip, with its fixed reason.
  static Skip Because(Why why) {
    switch (why) {
      case Why::kDisabled:
        return {why, "pruning is disabled"};
      case Why::kBodiesNotLogged:
        return {why,
                "request bodies are not logged (log_bodies off or the storage bodies policy is "
                "none), so dropped content could not be recalled"};
      case Why::kUnreadable:
        return {why, "the request body could not be parsed"};
      case Why::kNoMessages:
        return {why, "the request has no messages to prune"};
      case Why::kTooLarge:  // TooLarge
        break;
    }
    return {why, "not pruned"};
  }
};

// What a pass reads before it takes the conversation's lock.
struct Pruner::Prepared {
  std::string protocol;
  std::shared_ptr<const Resolved> resolved;
  const Effective* shared = nullptr;  // of `resolved`, for this request
  std::optional<Effective> own;       // an emergency's adaptation of them
  bool logged = false;                // the bodies go into the log
  std::shared_ptr<const json::Document> doc;
  std::shared_ptr<const ir::Request> xray;
  std::unique_ptr<Dialect> dialect;  // reads `doc`
  std::string conv;

  const Effective& settings() const { return own ? *own : *shared; }
};

// What a pass decided under the conversation's lock.
struct Pruner::Decision {
  std::vector<Item> items;
  GoalText goal;
  PlanResult plan;
  bool enforce = false;
  std::string warning;
  std::vector<std::string> to_apply;  // the ids written into the body, sorted
  // The ids whose text in the body differs from the thread's last pass: written now and not
  // before, or the other way round (outside enforce mode with nothing written: the new drops).
  std::set<std::string> changed_ids;
  int64_t new_applied = 0;     // the ids written now and not before
  bool state_changed = false;  // the conversation's state differs from what was read
};

// The body with the drops written in, and its parse.
struct Pruner::Rewritten {
  std::string body;
  std::shared_ptr<const json::Document> doc;
};

// What a pass that ran hands back.
struct Pruner::Done {
  pipeline::Result result;
  std::string selector_error;
  int64_t new_applied = 0;
};

Result<std::variant<Pruner::Skip, Pruner::Prepared>> Pruner::prepare(const pipeline::Request& req,
                                                                     std::string_view body,
                                                                     const Pass& pass) const {
  using Why = Skip::Why;
  Prepared p;
  config::RawSection raw = req.config->Section(kSection);
  p.protocol = std::string(req.ProtocolOf());
  p.resolved = resolved_.Get(raw, [&] { return Resolved::Of(raw); });
  if (p.resolved->error) return Fail(*p.resolved->error);
  p.shared = &p.resolved->For(req.client_kind, p.protocol);
  if (!p.shared->enabled) return Skip::Because(Why::kDisabled);
  p.logged = req.bodies != store::kBodiesNone;
  if (pass.NeedsLoggedBodies() && !p.logged) return Skip::Because(Why::kBodiesNotLogged);
  p.own = pass.Adapt(*p.shared);

  // The proxy's one parse of the client's body serves the x-ray, the conversation id and the
  // dialect; a body changed on the way is parsed here once. The proxy hands on the client's own
  // buffer for every body no plug-in changed; bytes are compared only when the buffers differ.
  const bool client_body =
      (body.data() == req.body.data() && body.size() == req.body.size()) || body == req.body.view();
  p.doc = client_body ? req.doc : nullptr;
  if (!p.doc) {
    auto parsed = json::Parse(body);
    if (!parsed) return Skip::Because(Why::kUnreadable);
    p.doc = std::make_shared<const json::Document>(std::move(*parsed));
  }
  if (req.xray && client_body) {
    p.xray = req.xray;
  } else {
    auto x = ir::ParseFor(p.protocol, p.doc->Root());
    // Past the x-ray's block budget the pass steps aside, and says so.
    if (!x && x.error().Is(Code::kTooLarge)) {
      return Skip::TooLarge(x.error());
    }
    if (!x) return Skip::Because(Why::kUnreadable);
    p.xray = std::make_shared<const ir::Request>(std::move(*x));
  }
  auto dialect = ParseDialect(p.protocol, p.doc);
  if (!dialect || (*dialect)->NumMsgs() == 0) return Skip::Because(Why::kNoMessages);
  p.dialect = std::move(*dialect);

  p.conv = req.conversation_id;
  if (p.conv.empty()) p.conv = pipeline::ConversationIDFor(p.protocol, req.headers, p.doc->Root());
  return p;
}

namespace {

// Readies a conversation's memo for this request's blocks.
void prepareMemo(BlockMemo& memo, const ir::Request& xray) {
  memo.Resize(xray.blocks.size());
  if (memo.bytes() != 0) return;
  // A first pass keeps every text with its preview: room for them at once.
  size_t room = 0;
  for (const ir::Block& b : xray.blocks) {
    if (b.kind == ir::kKindText || b.kind == ir::kKindSystem || b.kind == ir::kKindToolResult) {
      const size_t chars = static_cast<size_t>(std::max<int64_t>(b.chars, 0));
      room += chars + std::min(chars + chars / 4, kPreviewRoom);
    }
  }
  memo.Reserve(room);
}

}  // namespace

bool Pruner::unchangeable(const Prepared& p, const Pass& pass) const {
  // An emergency ignores the gate; a conversation with a state file may hold sticky drops, an
  // epoch count or a total to lower; and at or past the floor a fresh thread's epoch is due.
  return !full_passes_only_ && !pass.emergency() && p.xray->tokens < p.settings().floor_tokens &&
         states_.KnownAbsent(p.conv);
}

std::optional<Pruner::Decision> Pruner::decideUnchanged(const ContextPtr& ctx,
                                                        const pipeline::Request& req,
                                                        const Prepared& p, const Pass& pass,
                                                        BlockMemo* memo) const {
  // What the lock would hand over: a fresh state, and a fresh thread in it. Nothing here can
  // call the selector (no epoch below the floor), so the only change left is a recalled item's
  // decision, and then the full pass runs instead.
  ConvState st;
  st.conversation_id = p.conv;
  Thread th;
  Decision d = decide(ctx, req, p, pass, st, th, memo);
  if (d.state_changed || d.to_apply != th.applied) return std::nullopt;
  return d;
}

Pruner::Decision Pruner::decide(const ContextPtr& ctx, const pipeline::Request& req,
                                const Prepared& p, const Pass& pass, ConvState& st, Thread& th,
                                BlockMemo* memo) const {
  const Effective& s = p.settings();
  const config::Config& cfg = *req.config;
  if (memo) prepareMemo(*memo, *p.xray);
  Decision d;
  d.items = p.dialect->Items(*p.xray, s, memo);
  if (recalls_) MarkRecalled(p.conv, st, recalls_->Recalls(), d.items);
  d.goal = p.dialect->GoalAndRecent(s.goal_turns);

  PlanInput in;
  in.request_id = req.id;
  in.settings = &s;
  in.state = &st;
  in.thread = &th;
  in.items = &d.items;
  in.total_tokens = p.xray->tokens;
  // The selector client is made only when an epoch asks it something.
  in.ask = [this, &cfg](const ContextPtr& c, const selector::TextState& state,
                        const std::map<std::string, selector::Question>& qs) {
    return Asker(cfg.selector)(c, state, qs);
  };
  in.goal = d.goal.goal;
  in.recent = d.goal.recent;
  in.emergency = pass.emergency();
  in.clock = &clock_;
  d.plan = RunPlan(ctx, std::move(in));
  d.state_changed = d.plan.changed;

  d.enforce = pass.Enforces(s);
  if (d.enforce && !p.logged) {
    d.enforce = false;
    d.warning = std::string(kEnforceWithoutBodies);
  }
  if (pass.MarksDrops()) {
    for (Item& it : d.items) {
      if (it.decision != kDrop || it.emergency) continue;
      it.emergency = true;
      if (auto f = st.decisions.find(it.id); f != st.decisions.end()) f->second.emergency = true;
      d.state_changed = true;
    }
  }
  if (d.enforce) {
    d.to_apply = sortedIDs(d.items, false);
  } else if (p.logged) {
    // Outside enforce mode only the emergency drops are written.
    d.to_apply = sortedIDs(d.items, true);
  }
  if (!d.enforce && d.to_apply.empty()) {
    for (const Item& it : d.items) {
      if (it.is_new) d.changed_ids.insert(it.id);
    }
  } else {
    const std::set<std::string> prev(th.applied.begin(), th.applied.end());
    const std::set<std::string> now(d.to_apply.begin(), d.to_apply.end());
    for (const auto& id : now) {
      if (!prev.count(id)) {
        d.changed_ids.insert(id);
        ++d.new_applied;
      }
    }
    for (const auto& id : prev) {
      if (!now.count(id)) d.changed_ids.insert(id);
    }
  }
  return d;
}

Result<std::optional<Pruner::Rewritten>> Pruner::rewrite(Prepared& p, const Decision& d) {
  if (d.to_apply.empty()) return std::nullopt;
  Dialect& dialect = *p.dialect;
  Result<void> applied;
  if (d.enforce) {
    applied = dialect.Apply(d.items);
  } else {
    std::vector<Item> write = d.items;
    for (Item& it : write) {
      if (it.decision == kDrop && !it.emergency) it.decision = kKeep;
    }
    applied = dialect.Apply(write);
  }
  if (!applied) return Fail(applied.error().Wrap("prune apply"));
  auto enc = dialect.Encode();
  if (!enc) return Fail(enc.error().Wrap("prune encode"));
  auto again = json::Parse(std::string_view(*enc));
  if (!again) {
    return Fail(again.error().Wrap("rewritten body is not JSON").Wrap("prune invariant"));
  }
  if (auto v = dialect.Verify(dialect.Root(), again->Root()); !v) {
    return Fail(v.error().Wrap("prune invariant"));
  }
  return Rewritten{std::move(*enc), std::make_shared<const json::Document>(std::move(*again))};
}

// The conversation's memo, given back when the lease ends, however the pass or the report that
// took it ends.
struct Pruner::MemoLease {
  std::shared_ptr<BlockMemos> memos;
  std::string conv;
  std::unique_ptr<BlockMemo> memo;

  MemoLease(std::shared_ptr<BlockMemos> m, std::string c)
      : memos(std::move(m)), conv(std::move(c)) {}
  ~MemoLease() {
    if (memos) memos->Put(conv, std::move(memo));
  }
};

namespace {

// Fails as writing the detail would: on the first score that is not a finite number, else on
// what the summary's writer failed with, else on the first of the detail's own numbers that is
// not finite. Checked before the detail is written, so a report made later cannot fail.
Result<void> detailWritable(const json::Writer& summary, const std::vector<Item>& items,
                            std::initializer_list<double> numbers) {
  auto unsupported = [](double d) {
    std::string scratch;
    json::Writer w(&scratch);
    w.Double(d);
    return Fail(w.status().error().Wrap("prune encode"));
  };
  for (const Item& it : items) {
    if (it.score && !std::isfinite(*it.score)) return unsupported(*it.score);
  }
  if (!summary.ok()) return Fail(summary.status().error().Wrap("prune encode"));
  for (double d : numbers) {
    if (!std::isfinite(d)) return unsupported(d);
  }
  return {};
}

}  // namespace

// All a detail is written from, kept by a report made later.
struct Pruner::DetailJob {
  Summary sum;
  Cost cost;
  Prepared p;
  Decision d;
  int64_t epochs = 0;
  PromptView shown;

  // Checked writable (detailWritable) before. `memo` may be null.
  std::string Write(BlockMemo* memo) const {
    const Effective& s = p.settings();
    const std::vector<Item>& items = d.items;
    const GoalText& goal = shown.Goal(d.goal);
    std::string detail;
    detail.reserve(4096 + items.size() * 1536);
    json::Writer w(&detail);
    w.BeginObject();
    writeSummaryMembers(w, sum);
    w.Key("preset");
    w.String(s.preset);
    w.Key("threshold");
    w.Double(s.keep_threshold);
    w.Key("epoch");
    w.Int(epochs);
    w.Key("goal");
    w.String(goal.goal);
    w.Key("recent_activity");
    w.String(goal.recent);
    w.Key("protocol");
    w.String(p.protocol);
    w.Key("cost");
    w.BeginObject();
    w.Key("before");
    w.Double(cost.before);
    w.Key("after");
    w.Double(cost.after);
    w.Key("priced_as");
    w.String(cost.priced_as);
    w.Key("cached");
    w.Bool(cost.cached);
    if (cost.automatic) {
      w.Key("automatic_cache");
      w.Bool(true);
    }
    w.Key("invalid_from_tokens");
    w.Int(cost.invalid_from);
    w.EndObject();
    w.Key("blocks");
    w.BeginArray();
    BlockWriter bw(&detail);
    std::string scratch, what;
    for (size_t i = 0; i < items.size(); ++i) {
      const Item& it = items[i];
      shown.What(memo, i, it, what);
      bw.Write(it, what, shown.Preview(memo, i, it, scratch), i == 0);
    }
    bw.Flush();
    w.EndArray();  // the writer saw no items: it only closes the array
    w.EndObject();
    if (!bw.status() || !w.ok()) return std::string();
    return detail;
  }
};

Result<Pruner::Done> Pruner::report(const pipeline::Request& req, Prepared&& p, const Pass& pass,
                                    Decision&& d, int64_t epochs, BlockMemo* memo,
                                    std::optional<Rewritten> rewritten) const {
  const Effective& s = p.settings();
  const std::vector<Item>& items = d.items;
  Summary sum;
  sum.mode = s.mode;
  sum.profile = s.profile;
  sum.applied = rewritten.has_value();
  sum.epoch_ran = d.plan.epoch_ran;
  sum.candidates = d.plan.candidates;
  sum.selector_ms = d.plan.selector_ms;
  sum.selector_error = d.plan.selector_error;
  sum.next_epoch_at = d.plan.next_epoch_at;
  sum.warning = d.warning;
  sum.emergency = pass.emergency();
  for (const Item& it : items) {
    if (d.changed_ids.count(it.id)) sum.cache_invalidating = true;
  }
  const std::string model = !req.upstream_model.empty() ? req.upstream_model : p.xray->model;
  Cost cost = estimateCost(model, p.protocol, items, p.dialect->Cached(*p.xray), d.changed_ids,
                           s.prices, static_cast<int64_t>(p.dialect->NumMsgs()) - 1);
  sum.before = p.xray->tokens;
  for (const Item& it : items) {
    sum.after += it.after;
    if (it.decision == kDrop) sum.dropped++;
    if (it.is_new) sum.new_drops++;
  }
  sum.cost_before = pricing::Round6(cost.before);
  sum.cost_after = pricing::Round6(cost.after);

  Done done;
  done.selector_error = d.plan.selector_error;
  done.new_applied = d.new_applied;
  pipeline::Result& result = done.result;
  {
    // As a marshalled value (<>& escaped); the detail's head, closed.
    json::Writer w(&result.summary);
    w.BeginObject();
    writeSummaryMembers(w, sum);
    w.EndObject();
    ZUVO_TRY(detailWritable(w, items, {s.keep_threshold, cost.before, cost.after}));
  }
  if (rewritten) {
    result.body = std::move(rewritten->body);
    result.doc = std::move(rewritten->doc);
  }
  result.keep_body = sum.new_drops > 0;

  const bool later = req.detail_may_wait && !pass.emergency();
  auto job = std::make_shared<DetailJob>(DetailJob{std::move(sum), std::move(cost), std::move(p),
                                                   std::move(d), epochs, PromptView(req.bodies)});
  if (!later) {
    result.detail = job->Write(memo);
    return done;
  }
  // Made when the record is sealed, once the answer has gone: a long conversation's report
  // (a millisecond and more) need not hold the call back. The pass gives the memo back as it
  // ends, for the conversation's other calls meanwhile; the report takes it again, and makes do
  // without the texts it kept when another call holds it then.
  result.later_detail = std::make_shared<LaterText>(
      [job = std::move(job), memos = memos_, with_memo = memo != nullptr] {
        MemoLease lease(memos, job->p.conv);
        if (with_memo) lease.memo = memos->Take(job->p.conv);
        return job->Write(lease.memo.get());
      });
  return done;
}

Result<Pruner::Outcome> Pruner::run(const ContextPtr& ctx, const pipeline::Request& req,
                                    std::string_view body, const Pass& pass) {
  auto prepared = prepare(req, body, pass);
  if (!prepared) return Fail(std::move(prepared).error());
  if (Skip* skip = std::get_if<Skip>(&*prepared)) return Outcome(std::move(*skip));
  Prepared& p = std::get<Prepared>(*prepared);

  // The conversation's memo goes back when the pass ends, however it ends.
  MemoLease lease(memos_, p.conv);

  // Most calls can change nothing (a short conversation with nothing stored): they are decided
  // and reported without the conversation's lock or its state, and a short one without its memo.
  if (unchangeable(p, pass)) {
    if (p.xray->tokens >= kQuickMemoMinTokens) lease.memo = memos_->Take(p.conv);
    if (std::optional<Decision> d = decideUnchanged(ctx, req, p, pass, lease.memo.get())) {
      quick_passes_.fetch_add(1, std::memory_order_relaxed);
      ZUVO_ASSIGN_OR_RETURN(Done done, report(req, std::move(p), pass, std::move(*d), 0,
                                              lease.memo.get(), std::nullopt));
      return Outcome(std::move(done));
    }
  }

  States::Held lock = states_.Lock(p.conv);
  auto loaded = states_.Take(p.conv);
  if (!loaded) return Fail(loaded.error().Wrap("prune state"));
  ConvState& st = *loaded;
  const std::string fingerprint = p.dialect->Fingerprint();
  const bool new_thread = !st.threads.count(fingerprint);
  Thread& th = st.threads[fingerprint];
  if (!lease.memo) lease.memo = memos_->Take(p.conv);

  Decision d = decide(ctx, req, p, pass, st, th, lease.memo.get());
  ZUVO_ASSIGN_OR_RETURN(std::optional<Rewritten> rewritten, rewrite(p, d));
  bool changed = d.state_changed;
  if (d.to_apply != th.applied) {
    th.applied = d.to_apply;
    changed = true;
  }
  // The report's epoch count, read before the state may go back.
  const int64_t epochs = th.epochs;
  if (changed) {
    if (auto r = states_.Save(st); !r) return Fail(r.error().Wrap("prune state"));
  } else {
    // Left as it was read: it serves the next pass without being read again.
    if (new_thread) st.threads.erase(fingerprint);
    states_.Return(std::move(st));
  }
  // The conversation's state is read, decided on and written back; what follows only reads this
  // pass's own copies, so other passes of the conversation need not wait for it.
  lock.Unlock();
  ZUVO_ASSIGN_OR_RETURN(Done done, report(req, std::move(p), pass, std::move(d), epochs,
                                          lease.memo.get(), std::move(rewritten)));
  return Outcome(std::move(done));
}

zuvo::Result<std::optional<pipeline::Result>> Pruner::Transform(const ContextPtr& ctx,
                                                                const pipeline::Request& req,
                                                                std::string_view body) {
  ZUVO_ASSIGN_OR_RETURN(Outcome o, run(ctx, req, body, Pass::Normal()));
  if (const Skip* skip = std::get_if<Skip>(&o)) {
    // A request past the x-ray's budget fails the stage with the reason; any other skip leaves
    // the request as it is.
    if (skip->why == Skip::Why::kTooLarge) return Fail(Code::kTooLarge, skip->reason);
    return std::optional<pipeline::Result>();
  }
  return std::optional<pipeline::Result>(std::move(std::get<Done>(o).result));
}

zuvo::Result<pipeline::EmergencyResult> Pruner::EmergencyPrune(
    const ContextPtr& ctx, const pipeline::Request& req,
    const pipeline::EmergencyOptions& options) {
  ZUVO_ASSIGN_OR_RETURN(Outcome o,
                        run(ctx, req, req.body, Pass::Emergency(options.keep_threshold)));
  pipeline::EmergencyResult r;
  if (Skip* skip = std::get_if<Skip>(&o)) {
    r.skipped = std::move(skip->reason);
    return r;
  }
  Done& done = std::get<Done>(o);
  r.summary = std::move(done.result.summary);
  r.detail = std::move(done.result.detail);
  r.keep_body = done.result.keep_body;
  if (done.result.body && done.new_applied > 0) {
    r.body = std::move(done.result.body);
    r.doc = std::move(done.result.doc);
    r.new_drops = done.new_applied;
    return r;
  }
  r.skipped = "nothing more could be dropped";
  if (!done.selector_error.empty()) {
    r.skipped += " (the economy model failed: " + done.selector_error + ")";
  }
  return r;
}

}  // namespace zuvo::prune
