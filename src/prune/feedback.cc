/*
 * Stores verdicts on pruning decisions and replays them against a selector to see how given
 * settings would decide now. The store is one JSON array file: each change takes the lock, reads
 * the whole list, edits it in memory and writes it back through a temporary file. Entries for
 * recalled blocks are not stored but rebuilt on request from the recall list and the request log.
 * A replay settles what it can by fixed rules, asks the selector about the rest in one call per
 * request, then tallies the results against the verdicts.
 */
#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>

#include "base/crypto.h"
#include "base/fs.h"
#include "prune/goal.h"
#include "prune/prune.h"

namespace zuvo::prune {

namespace {

Result<void> decodeTime(json::Value v, Time* t) {
  if (!v.IsString()) return Fail(Code::kInvalid, "json: cannot unmarshal into time.Time");
  ZUVO_ASSIGN_OR_RETURN(*t, ParseRFC3339(v.Str()));
  return {};
}

// Anything but should_drop, an empty or unknown verdict included, counts as wanting the block
// kept.
std::string wantDecision(std::string_view verdict) {
  return verdict == "should_drop" ? std::string(kDrop) : std::string(kKeep);
}

}  // namespace

// opt leaves out an empty value while str writes its key regardless, so a reader must take a
// missing key as empty, false or no score. A new field has to go into FeedbackFromJSON too, or it
// is lost when the store next rewrites its file.
void WriteFeedback(json::Writer& w, const Feedback& f) {
  auto opt = [&w](std::string_view k, const std::string& v) {
    if (!v.empty()) {
      w.Key(k);
      w.String(v);
    }
  };
  auto str = [&w](std::string_view k, const std::string& v) {
    w.Key(k);
    w.String(v);
  };
  w.BeginObject();
  str("id", f.id);
  str("time", FormatRFC3339Nano(f.time));
  str("request_id", f.request_id);
  opt("conversation_id", f.conversation_id);
  str("key", f.key);
  str("verdict", f.verdict);
  opt("note", f.note);
  opt("source", f.source);
  str("kind", f.kind);
  opt("role", f.role);
  opt("name", f.name);
  opt("what", f.what);
  w.Key("tokens");
  w.Int(f.tokens);
  if (f.is_error) {
    w.Key("is_error");
    w.Bool(true);
  }
  str("preview", f.preview);
  str("goal", f.goal);
  str("recent_activity", f.recent_activity);
  str("decision", f.decision);
  str("reason", f.reason);
  if (f.score) {
    w.Key("score");
    w.Double(*f.score);
  }
  w.EndObject();
}

Result<Feedback> FeedbackFromJSON(json::Value v) {
  Feedback f;
  json::ObjectDecoder d(v);
  d.Field("id", &f.id)
      .Field("time", [&f](json::Value t) { return decodeTime(t, &f.time); })
      .Field("request_id", &f.request_id)
      .Field("conversation_id", &f.conversation_id)
      .Field("key", &f.key)
      .Field("verdict", &f.verdict)
      .Field("note", &f.note)
      .Field("source", &f.source)
      .Field("kind", &f.kind)
      .Field("role", &f.role)
      .Field("name", &f.name)
      .Field("what", &f.what)
      .Field("tokens", &f.tokens)
      .Field("is_error", &f.is_error)
      .Field("preview", &f.preview)
      .Field("goal", &f.goal)
      .Field("recent_activity", &f.recent_activity)
      .Field("decision", &f.decision)
      .Field("reason", &f.reason)
      .Field("score", &f.score);
  ZUVO_TRY(d.Finish());
  return f;
}

// The caller must hold mu_. A missing file or a JSON null reads as an empty list, but one bad
// record fails the whole load. Add and Delete rely on that: they stop here rather than save a list
// that has lost entries.
Result<std::vector<Feedback>> FeedbackStore::loadLocked() {
  std::vector<Feedback> out;
  auto text = fs::ReadFile(path_);
  if (!text) {
    if (text.error().code == Code::kNotFound) return out;
    return Fail(text.error());
  }
  ZUVO_ASSIGN_OR_RETURN(json::Document doc, json::Parse(*text));
  json::Value root = doc.Root();
  if (root.IsNull()) return out;
  if (!root.IsArray()) {
    return Fail(Code::kInvalid, "json: cannot unmarshal " +
                                    std::string(json::KindName(root.kind())) +
                                    " into Go value of type []prune.Feedback");
  }
  for (json::Value v : root.Items()) {
    ZUVO_ASSIGN_OR_RETURN(Feedback f, FeedbackFromJSON(v));
    out.push_back(std::move(f));
  }
  return out;
}

// The caller must hold mu_, also because the temporary name is fixed and two writers would share
// it. The list goes to the temporary file first, so a failed write leaves the file at path_ as it
// was.
Result<void> FeedbackStore::saveLocked(const std::vector<Feedback>& list) {
  ZUVO_TRY(fs::MkdirAll(fs::Dir(path_), fs::kDirMode));
  std::string out;
  json::Writer w(&out, {.escape_html = true, .indent = 2});
  w.BeginArray();
  for (const auto& f : list) WriteFeedback(w, f);
  w.EndArray();
  ZUVO_TRY(w.status());
  const std::string tmp = path_ + ".tmp";
  ZUVO_TRY(fs::WriteFile(tmp, out, fs::kFileMode));
  return fs::Rename(tmp, path_);
}

Result<std::vector<Feedback>> FeedbackStore::List() {
  MutexLock l(mu_);
  return loadLocked();
}

// Overwrites the caller's id and time, and keeps one entry per request and block key: a second
// verdict on the same block replaces the first and moves to the end. The lock spans load, edit and
// save, since otherwise two calls could each save a list without the other's entry.
Result<Feedback> FeedbackStore::Add(Feedback f) {
  MutexLock l(mu_);
  ZUVO_ASSIGN_OR_RETURN(std::vector<Feedback> list, loadLocked());
  f.id = crypto::RandomHex(6);
  f.time = clock_.Now();
  std::erase_if(list,
                [&f](const Feedback& x) { return x.request_id == f.request_id && x.key == f.key; });
  list.push_back(f);
  ZUVO_TRY(saveLocked(list));
  return f;
}

// Returns false without rewriting the file when no entry has the id, as happens for the ids made
// by RecallFeedback.
Result<bool> FeedbackStore::Delete(std::string_view id) {
  MutexLock l(mu_);
  ZUVO_ASSIGN_OR_RETURN(std::vector<Feedback> list, loadLocked());
  size_t n = std::erase_if(list, [id](const Feedback& x) { return x.id == id; });
  if (n == 0) return false;
  ZUVO_TRY(saveLocked(list));
  return true;
}

Result<DetailView> DetailFromJSON(std::string_view raw) {
  ZUVO_ASSIGN_OR_RETURN(json::Document doc, json::Parse(raw));
  DetailView d;
  json::ObjectDecoder dec(doc.Root());
  dec.Field("goal", &d.goal)
      .Field("recent_activity", &d.recent_activity)
      .Field("blocks", [&d](json::Value blocks) -> Result<void> {
        if (!blocks.IsArray()) return Fail(Code::kInvalid, "json: blocks is not an array");
        for (json::Value b : blocks.Items()) {
          BlockView v;
          json::ObjectDecoder bd(b);
          bd.Field("key", &v.key)
              .Field("id", &v.id)
              .Field("ir_key", &v.ir_key)
              .Field("kind", &v.kind)
              .Field("role", &v.role)
              .Field("name", &v.name)
              .Field("what", &v.what)
              .Field("preview", &v.preview)
              .Field("decision", &v.decision)
              .Field("reason", &v.reason)
              .Field("tokens", &v.tokens)
              .Field("is_error", &v.is_error)
              .Field("score", &v.score);
          ZUVO_TRY(bd.Finish());
          d.blocks.push_back(std::move(v));
        }
        return {};
      });
  ZUVO_TRY(dec.Finish());
  return d;
}

// An unknown request, one without this stage's detail and a detail that does not decode all give
// nullopt, so a caller cannot tell them apart.
std::optional<DetailView> Pruner::PruneDetail(std::string_view request_id) const {
  auto d = log_.Get(request_id);
  if (!d) return std::nullopt;
  auto it = d->stage_details.find(std::string(kStageName));
  if (it == d->stage_details.end()) return std::nullopt;
  auto v = DetailFromJSON(it->second);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Turns recalled blocks into should_keep entries. The id is hashed from request and key, so a
// recall has the same id on every call, and a repeat in the list is skipped in favour of the
// first.
std::vector<Feedback> Pruner::RecallFeedback() const {
  std::vector<Feedback> out;
  if (!recalls_) return out;
  std::set<std::string> seen;
  // Failed lookups are held too, so several recalls of one request read its detail only once.
  std::unordered_map<std::string, std::optional<DetailView>> details;
  for (const auto& e : recalls_->Recalls()) {
    std::string id = "recall-" + HashID("", {e.req, e.key}).substr(0, 12);
    if (!seen.insert(id).second) continue;
    Feedback f;
    f.id = std::move(id);
    f.time = e.time;
    f.request_id = e.req;
    f.conversation_id = e.conversation_id;
    f.key = e.key;
    f.verdict = "should_keep";
    f.note = "the model recalled this block";
    f.source = "recall";
    f.kind = e.kind;
    f.name = e.tool;
    f.tokens = e.tokens;
    // These values stand when the detail is absent or no block in it matches; otherwise the
    // matching block overwrites them below.
    f.decision = kDrop;
    f.reason = "selector";
    auto found = details.find(e.req);
    if (found == details.end()) found = details.emplace(e.req, PruneDetail(e.req)).first;
    if (const auto& d = found->second) {
      f.goal = d->goal;
      f.recent_activity = d->recent_activity;
      for (const BlockView& b : d->blocks) {
        // A block matches by key or, if the recall carries a block_key, by ir_key. Without the
        // empty test, an empty block_key would match the first block whose ir_key is also empty.
        if (b.key != e.key && (e.block_key.empty() || b.ir_key != e.block_key)) continue;
        f.kind = b.kind;
        f.role = b.role;
        f.name = b.name;
        f.what = b.what;
        f.tokens = b.tokens;
        f.is_error = b.is_error;
        f.preview = b.preview;
        f.decision = b.decision;
        f.reason = b.reason;
        f.score = b.score;
        break;
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::vector<Feedback>> Pruner::AllFeedback() const {
  ZUVO_ASSIGN_OR_RETURN(std::vector<Feedback> list, feedback_->List());
  for (auto& f : RecallFeedback()) list.push_back(std::move(f));
  return list;
}

// Settles cases by rule, asks the selector about the others, then counts. The first loop pushes
// exactly one result per input, so cases[i] and rep.cases[i] are the same case, and the groups
// store that index to reach both.
ReplayReport ReplayCases(const ContextPtr& ctx, const AskFunc& ask,
                         const std::vector<Feedback>& cases, const Effective& s,
                         const Clock& clock) {
  ReplayReport rep;
  auto listed = [](const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  std::vector<std::string> group_order;
  std::map<std::string, std::vector<size_t>> groups;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Feedback& f = cases[i];
    ReplayCase c;
    c.id = f.id;
    c.request_id = f.request_id;
    c.key = f.key;
    c.verdict = f.verdict;
    c.then = f.decision;
    c.then_agreed = f.decision == wantDecision(f.verdict);
    c.decision = kKeep;
    // The first rule that fits decides. With min_block_tokens at 200, a 50-token error result of a
    // tool outside edit_tools is kept as keep_errors if that setting is on, and as
    // min_block_tokens if it is off.
    if (f.reason == "protected") {
      c.reason = "protected";
    } else if (s.keep_errors && f.is_error) {
      c.reason = "keep_errors";
    } else if (s.keep_edits && f.kind == "tool_result" && listed(s.edit_tools, f.name)) {
      c.reason = "keep_edits";
    } else if (s.always_keep_user_text && f.kind == "text" && f.role == "user") {
      c.reason = "always_keep_user_text";
    } else if (f.tokens < s.min_block_tokens) {
      c.reason = "min_block_tokens";
    } else if (f.reason == "drop_superseded_reads" && s.drop_superseded_reads) {
      // That the read was superseded is taken from the recorded reason, not worked out again. With
      // the setting off, such a case goes to the selector.
      c.decision = kDrop;
      c.reason = "drop_superseded_reads";
    } else {
      c.reason = "selector";
      auto [g, added] = groups.try_emplace(f.request_id);
      if (added) group_order.push_back(f.request_id);
      g->second.push_back(i);
    }
    rep.cases.push_back(std::move(c));
  }

  const auto start = clock.Monotonic();
  bool called = false;
  for (const auto& req : group_order) {
    const std::vector<size_t>& idx = groups[req];
    // The first selector case of a request supplies the goal and recent activity for its whole
    // group.
    const Feedback& first = cases[idx.front()];
    selector::TextState state{{"goal", first.goal}, {"recent_activity", first.recent_activity}};
    std::map<std::string, selector::Question> qs;
    for (size_t i : idx) {
      const Feedback& f = cases[i];
      qs[f.key] = selector::Question{
          std::string(selector::kTypeNoul),
          s.criteria + "\n\n" +
              fmt::format("Block ({}, ~{} tokens):\n{}", f.what, f.tokens, f.preview),
          std::nullopt};
    }
    // Each request has its own deadline of twice the selector timeout: a setting of 1500 allows
    // 3000 ms.
    auto [call_ctx, cancel] = Context::WithTimeout(
        ctx ? ctx : Context::Background(), std::chrono::milliseconds(2 * s.selector_timeout_ms));
    called = true;
    auto scores = ask ? ask(call_ctx, state, qs)
                      : Result<std::map<std::string, double>>(
                            Fail(Code::kUnavailable, "no selector configured"));
    cancel();
    // Cases that share a question key all take its answer.
    for (size_t i : idx) {
      ReplayCase& c = rep.cases[i];
      if (!scores) {
        c.error = scores.error().message;
        continue;
      }
      auto sc = scores->find(c.key);
      if (sc == scores->end()) {
        c.error = "selector gave no answer";
        continue;
      }
      c.score = sc->second;
      // The comparison is strict: at a threshold of 0.5, a score of 0.5 keeps the block and 0.49
      // drops it.
      if (sc->second < s.keep_threshold) c.decision = kDrop;
    }
  }
  if (called) {
    rep.selector_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.Monotonic() - start).count();
  }
  for (size_t i = 0; i < rep.cases.size(); ++i) {
    ReplayCase& c = rep.cases[i];
    // A case without an answer counts only as an error, so its default of keep cannot pass for
    // agreement or disagreement.
    if (!c.error.empty()) {
      rep.errors++;
      continue;
    }
    c.agrees = c.decision == wantDecision(c.verdict);
    if (c.agrees) {
      rep.agree++;
      // A should_drop block that was kept then and is dropped now counts as fixed; the reverse
      // counts as broken.
      if (!c.then_agreed) rep.fixed++;
    } else {
      rep.disagree++;
      if (c.then_agreed) rep.broken++;
    }
  }
  return rep;
}

// agrees is written for failed cases too, although the tally does not set it for them, so a reader
// should look at error first.
void WriteReplayReport(json::Writer& w, const ReplayReport& r) {
  w.BeginObject();
  w.Key("cases");
  w.BeginArray();
  for (const auto& c : r.cases) {
    w.BeginObject();
    w.Key("id");
    w.String(c.id);
    w.Key("request_id");
    w.String(c.request_id);
    w.Key("key");
    w.String(c.key);
    w.Key("verdict");
    w.String(c.verdict);
    w.Key("decision");
    w.String(c.decision);
    w.Key("reason");
    w.String(c.reason);
    if (c.score) {
      w.Key("score");
      w.Double(*c.score);
    }
    w.Key("agrees");
    w.Bool(c.agrees);
    if (!c.error.empty()) {
      w.Key("error");
      w.String(c.error);
    }
    w.Key("then");
    w.String(c.then);
    w.Key("then_agreed");
    w.Bool(c.then_agreed);
    w.EndObject();
  }
  w.EndArray();
  w.Key("agree");
  w.Int(r.agree);
  w.Key("disagree");
  w.Int(r.disagree);
  w.Key("errors");
  w.Int(r.errors);
  w.Key("fixed");
  w.Int(r.fixed);
  w.Key("broken");
  w.Int(r.broken);
  w.Key("selector_ms");
  w.Int(r.selector_ms);
  w.EndObject();
}

}  // namespace zuvo::prune
