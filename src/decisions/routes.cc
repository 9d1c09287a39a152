// The administration routes: the audit list, the export, outcomes and the settings.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <queue>
#include <utility>

#include "base/http/http_json.h"
#include "base/text.h"
#include "decisions/decisions.h"

namespace zuvo::decisions {
namespace {

// Answers the administration requests over the logged decision calls and over the decision
// settings. List, Export and PostOutcome walk the log with scanCalls, whose callback returns true
// to go on and false to stop, and turn records into items through an Audit, which joins a filter
// with outcomes_ and mirrors_. List holds one page and counts the rest, while Export streams rows
// as it meets them. PostOutcome saves before it builds its answer, so the answer can show the new
// outcome. The settings routes read and replace one section of cfg_. The names below must keep the
// order in which appendItemRows fills its cells.
constexpr std::string_view kCSVHeader =
    "request_id,time,source,parent_id,backend,provider,model,client,key,conversation_id,status,"
    "error,duration_ms,forward_ms,total_ms,input_tokens,output_tokens,est_cost_usd,question,type,"
    "answer,choice,score,noul,confidence,top_prob,outcome,correct,mirror_backend,mirror_answer,"
    "mirror_agree\n";
// CSV rows are pushed to the response once this much is buffered.
constexpr size_t kCSVBufferBytes = 4096;

// Listing order: newest first, equal times by descending id. True when a comes before b.
bool before(const Time& at, std::string_view aid, const Time& bt, std::string_view bid) {
  // The id breaks ties so that records of the same nanosecond still have a fixed order. Without it
  // a cursor could repeat or skip some of them between pages.
  if (at != bt) return at > bt;
  return aid > bid;
}
bool after(const Item& a, const Item& b) {
  return before(a.rec.time, a.rec.id, b.rec.time, b.rec.id);
}

// The position of an item in listing order, as nanoseconds, an underscore and the id. parseCursor
// reads it back.
std::string makeCursor(const Item& it) {
  return std::to_string(it.rec.time.UnixNano()) + "_" + it.rec.id;
}

struct Cursor {
  Time time;
  std::string id;
};
std::optional<Cursor> parseCursor(std::string_view s) {
  // The first underscore ends the time, so an id may hold more of them: "5_a_b" gives time 5 and
  // id a_b. A cursor with nothing after the underscore is refused.
  size_t us = s.find('_');
  if (us == std::string_view::npos || us + 1 >= s.size()) return std::nullopt;
  auto ns = text::ParseInt(s.substr(0, us));
  if (!ns) return std::nullopt;
  return Cursor{Time::FromUnixNano(*ns), std::string(s.substr(us + 1))};
}

// The shortest decimal text that reads back as the same number, never with an exponent.
std::string numberText(double d) {
  // Fixed notation can be long: the largest double has 309 digits and the smallest ones need well
  // over 300 places after the point, so the buffer leaves room for both.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  if (ec != std::errc()) return "";
  return std::string(buf, end);
}
// A missing number becomes an empty cell, which keeps it apart from a real 0.
std::string optNumber(const std::optional<double>& d) { return d ? numberText(*d) : ""; }

// Go's encoding/csv quoting.
void appendField(std::string& out, std::string_view f) {
  bool quote = false;
  // A field of just these two characters is the end-of-data mark of PostgreSQL's COPY, so it is
  // quoted to be read as text.
  if (f == "\\.") {
    quote = true;
  } else if (!f.empty()) {
    // Leading white space needs quotes because some readers trim it. The first character is
    // decoded as a full rune so that spaces outside ASCII count too; the check for empty above
    // makes position 0 valid.
    quote = f.find_first_of(",\"\r\n") != std::string_view::npos ||
            text::IsSpace(text::DecodeRune(f, 0).rune);
  }
  if (!quote) {
    out.append(f);
    return;
  }
  out.push_back('"');
  for (char c : f) {
    // A quote inside the field is doubled: a"b is written as "a""b".
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void appendRow(std::string& out, const std::vector<std::string>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) out.push_back(',');
    appendField(out, fields[i]);
  }
  out.push_back('\n');
}

// A stored outcome is raw JSON. A string is written without its JSON quotes, while a number, a
// boolean or text that does not parse is written as it stands.
std::string outcomeText(const std::optional<std::string>& raw) {
  if (!raw) return "";
  if (auto doc = json::Parse(*raw); doc && doc->Root().IsString()) {
    return std::string(doc->Root().Str());
  }
  return *raw;
}

// Writes one row per matched question, repeating the call's cells in each. The record must have
// its decisions part, which is read here without a check.
void appendItemRows(std::string& out, const Item& it) {
  const store::Record& r = it.rec;
  const store::Decisions& d = *r.decisions;
  // These 18 cells fill the header's columns from request_id to est_cost_usd, by position alone,
  // so a change here needs the same change in the header.
  std::vector<std::string> call = {
      r.id,
      FormatRFC3339Nano(r.time.UTC()),
      d.source,
      d.parent_id,
      d.backend,
      r.provider,
      r.model,
      r.client ? r.client->id : "",
      !r.key_name.empty() ? r.key_name : r.key_id,
      r.conversation_id,
      std::to_string(r.status),
      r.error,
      std::to_string(r.duration_ms),
      optNumber(d.forward_ms),
      optNumber(d.total_ms),
      r.usage ? std::to_string(r.usage->input_tokens) : "",
      r.usage ? std::to_string(r.usage->output_tokens) : "",
      numberText(r.est_cost_usd),
  };
  bool any = false;
  for (const ItemQuestion& iq : it.questions) {
    if (!iq.matched) continue;
    any = true;
    const store::DecisionQuestion& q = iq.q;
    std::vector<std::string> row = call;
    row.insert(row.end(), {q.id, q.type, q.answer, q.choice, optNumber(q.score), optNumber(q.noul),
                           optNumber(q.confidence), optNumber(q.top_prob), outcomeText(iq.outcome),
                           iq.correct ? (*iq.correct ? "true" : "false") : ""});
    // The three cells stay empty without a mirror. With a mirror that lacks this question, only
    // the backend is filled in.
    std::string mb, ma, mg;
    if (it.mirror) {
      mb = it.mirror->backend;
      for (const MirrorQuestion& mq : it.mirror->questions) {
        if (mq.id == q.id) {
          ma = mq.answer;
          mg = mq.agree ? "true" : "false";
        }
      }
    }
    row.insert(row.end(), {mb, ma, mg});
    appendRow(out, row);
  }
  if (!any) {
    std::vector<std::string> row = call;
    // A call with no matched question still gets a row. The 13 empty cells are ten for the
    // question and three for the mirror, which brings the row to the header's 31 columns.
    row.resize(call.size() + 13);
    appendRow(out, row);
  }
}

}  // namespace

void Decisions::List(http::ResponseWriter& w, http::Request& r) {
  auto f = ParseFilter(r, clock_.Now());
  if (!f) return http::WriteJSONError(w, 400, f.error().message);
  int limit = kDefaultLimit;
  if (std::string l = r.QueryValue("limit"); !l.empty()) {
    auto n = text::ParseInt(l);
    if (!n || *n < 1 || *n > kMaxLimit) {
      return http::WriteJSONError(w, 400, fmt::format("limit must be 1 to {}", kMaxLimit));
    }
    limit = static_cast<int>(*n);
  }
  std::optional<Cursor> cursor;
  if (std::string c = r.QueryValue("cursor"); !c.empty()) {
    cursor = parseCursor(c);
    if (!cursor) return http::WriteJSONError(w, 400, "cursor is not one this API returned");
  }
  // One pass: every match is counted, but only the page (and one more, to know whether another
  // page follows) is held, so a large log is listed in little memory.
  Audit audit(std::move(*f), outcomes_, mirrors_);
  // With a limit of 50 this holds 51; the extra item only tells whether another page follows.
  const size_t keep = static_cast<size_t>(limit) + 1;
  // A priority queue has on top the element its comparison puts last. Comparing by listing order
  // makes that the oldest item held, the one to drop when a newer one comes.
  std::priority_queue<Item, std::vector<Item>, decltype(&after)> page(&after);
  int64_t total = 0;
  auto scanned = scanCalls([&](const store::Record& rec) {
    if (!MatchRecord(audit.filter(), rec)) return true;
    // Cheap tests first: a call the page cannot hold is not made into an item.
    bool fits = !cursor || before(cursor->time, cursor->id, rec.time, rec.id);
    // The page is full and this record would be listed after its oldest item, so it could not
    // stay. The top is read only when the page holds something, as keep is at least 2.
    if (fits && page.size() >= keep &&
        !before(rec.time, rec.id, page.top().rec.time, page.top().rec.id)) {
      fits = false;
    }
    // MatchRecord has settled the match when no filter looks at questions or outcomes, so the call
    // can be counted without the cost of an item. With such a filter only Make can tell whether it
    // counts.
    if (!fits && !audit.filter().QuestionFilters() && audit.filter().outcome.empty()) {
      ++total;
      return true;
    }
    // The mirror record is read from its file for the page's items only, once the page is known.
    auto it = audit.Make(rec, false);
    if (!it) return true;
    // Calls outside the page are counted too, also those before the cursor, so the total does not
    // shrink from page to page.
    ++total;
    if (!fits) return true;
    page.push(std::move(*it));
    // Pushing first and popping after lets the queue decide which is the oldest, the new item
    // included.
    if (page.size() > keep) page.pop();
    return true;
  });
  if (!scanned) return http::WriteJSONError(w, 500, scanned.error().message);
  std::vector<Item> items;
  items.reserve(page.size());
  while (!page.empty()) {
    items.push_back(page.top());
    page.pop();
  }
  // The queue gave up its items oldest first, and the listing wants the newest first.
  std::reverse(items.begin(), items.end());
  const bool more = items.size() > static_cast<size_t>(limit);
  // Removed before the mirrors are read, so no file is opened for an item that is not shown.
  if (more) items.pop_back();
  for (Item& it : items) audit.AddMirror(it);

  std::string out;
  json::Writer jw(&out);
  jw.BeginObject();
  jw.Key("items");
  jw.BeginArray();
  for (const Item& it : items) WriteItem(jw, it);
  jw.EndArray();
  jw.Key("total");
  jw.Int(total);
  if (more && !items.empty()) {
    jw.Key("next_cursor");
    // The cursor names the last item shown, not the extra one. The next page takes what comes
    // strictly after it, so the extra item is then the first.
    jw.String(makeCursor(items.back()));
  }
  jw.EndObject();
  // The whole reply is built in memory first, so a failure here can still be answered with a 500.
  if (!jw.ok()) return http::WriteJSONError(w, 500, jw.status().error().message);
  http::WriteJSON(w, 200, out);
}

void Decisions::Export(http::ResponseWriter& w, http::Request& r) {
  // Read once, so the filter and the file name go by the same moment.
  const Time now = clock_.Now();
  auto f = ParseFilter(r, now);
  if (!f) return http::WriteJSONError(w, 400, f.error().message);
  std::string format = r.QueryValue("format");
  if (format.empty()) format = "csv";
  if (format != "csv" && format != "jsonl") {
    return http::WriteJSONError(w, 400, "format must be csv or jsonl");
  }
  Audit audit(std::move(*f), outcomes_, mirrors_);
  const bool csv = format == "csv";
  w.header().Set("Content-Type", csv ? "text/csv; charset=utf-8" : "application/x-ndjson");
  w.header().Set("Content-Disposition", fmt::format("attachment; filename=\"decisions-{}.{}\"",
                                                    FormatIDTimeUTC(now), format));
  // From here on an error can no longer change the status, so the filter and the format are
  // checked before this.
  w.WriteHeader(200);
  bool failed = !w.Flush();
  std::string buf;
  // The header waits in the buffer and goes out with the final push at the latest, so an export
  // without matches is still a valid CSV file.
  if (csv) buf = kCSVHeader;
  int items = 0;
  auto push = [&]() {
    // After a failed write nothing more is sent. The flag also makes the scan below stop.
    if (buf.empty() || failed) return;
    failed = !w.Write(buf);
    buf.clear();
  };
  auto scanned = scanCalls([&](const store::Record& rec) {
    if (failed) return false;
    auto it = audit.Make(rec);
    if (!it) return true;
    if (csv) {
      appendItemRows(buf, *it);
      // CSV rows are gathered to save small writes, while a JSONL item is pushed as soon as it is
      // complete.
      if (buf.size() >= kCSVBufferBytes) push();
    } else {
      json::Writer jw(&buf);
      WriteItem(jw, *it);
      buf.push_back('\n');
      push();
    }
    // Counts exported items, not scanned records. It flushes what has been written so far; CSV
    // rows still in buf wait for a later push.
    if (++items % kExportFlushItems == 0 && !failed) failed = !w.Flush();
    return !failed;
  });
  // Sends the rows left below the buffer limit. It must come before the check, since this last
  // write can fail as well.
  push();
  if (!scanned || failed) {
    // The status is out already: cut the download so it cannot pass for a complete one.
    (void)w.Flush();
    w.Abort();
  }
}

void Decisions::PostOutcome(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  std::string question;
  std::optional<std::string> outcome;
  // The steps sit in a lambda because the macros leave by returning the error, and this way all of
  // them end in the one 400 below.
  auto decoded = [&]() -> Result<void> {
    ZUVO_ASSIGN_OR_RETURN(std::string body, r.ReadBody(kAdminBodyLimit));
    ZUVO_ASSIGN_OR_RETURN(json::Document doc, json::ParseFirst(std::move(body)));
    json::ObjectDecoder d(doc.Root(), {.disallow_unknown = true});
    d.Field("question", &question).Field("outcome", [&outcome](json::Value v) -> Result<void> {
      // Keeps the value as raw JSON, so a string, a number or a boolean is accepted at this point.
      // Whether it suits the question is checked once the question is known.
      outcome = std::string(v.Raw());
      return {};
    });
    return d.Finish();
  }();
  if (!decoded) return http::WriteJSONError(w, 400, "invalid JSON: " + decoded.error().message);
  if (question.empty()) return http::WriteJSONError(w, 400, "question is required");

  std::optional<store::Record> call;
  (void)scanCalls([&](const store::Record& rec) {
    if (rec.id != id) return true;
    // Copied, as the record is needed after the scan has ended.
    call = rec;
    return false;
  });
  if (!call || call->protocol != "quillmark" || !call->decisions) {
    return http::WriteJSONError(w, 404, "no decision call with id " + id);
  }
  // Points into call, which lives until the end of the function.
  const store::DecisionQuestion* q = nullptr;
  for (const store::DecisionQuestion& dq : call->decisions->questions) {
    if (dq.id == question) q = &dq;
  }
  if (!q) {
    return http::WriteJSONError(
        w, 400, fmt::format("call {} has no question {}", id, text::Quote(question)));
  }
  // The outcome starts as JSON null and stays so when the body leaves it out or sends null.
  Outcome o{id, question, "null", clock_.Now().UTC()};
  if (outcome && !outcome->empty() && *outcome != "null") {
    // Only the success of the check matters here: an outcome that cannot be judged against this
    // question is refused before anything is saved.
    if (auto c = Correct(*outcome, *q); !c) return http::WriteJSONError(w, 400, c.error().message);
    auto compact = json::Compact(*outcome, false);
    if (!compact) return http::WriteJSONError(w, 400, "invalid JSON: " + compact.error().message);
    o.outcome = std::move(*compact);
  }
  if (auto saved = outcomes_.Append(o); !saved) {
    return http::WriteJSONError(w, 500, saved.error().message);
  }
  // An empty filter is used because the call was picked by its id.
  Audit audit(Filter{}, outcomes_, mirrors_);
  auto item = audit.Make(*call);
  if (!item) return http::WriteJSONError(w, 404, "no decision call with id " + id);
  http::WriteJSON(w, 200, ItemJSON(*item));
}

void Decisions::GetSettings(http::ResponseWriter& w, http::Request& /*r*/) {
  const config::Config cfg = cfg_.Get();
  auto s = SettingsFrom(cfg);
  // Settings that cannot be read do not fail the request. The defaults are shown with the error
  // text beside them, so the administrator can see what to repair.
  http::WriteJSON(w, 200, SettingsViewJSON(s ? *s : Settings{}, cfg, s ? "" : s.error().message));
}

void Decisions::PutSettings(http::ResponseWriter& w, http::Request& r) {
  auto body = r.ReadBody(kAdminBodyLimit);
  if (!body) return http::WriteJSONError(w, 400, "invalid JSON: " + body.error().message);
  auto stored = SettingsFrom(cfg_.Get());
  // The input is laid over the stored settings. If those cannot be read, the defaults are the
  // base, so a broken section can still be replaced through this route.
  auto merged = MergeSettingsInput(*body, stored ? *stored : Settings{});
  if (!merged) return http::WriteJSONError(w, 400, merged.error().message);
  // The merged result is validated, not the input alone, since a field sent now can clash with one
  // stored earlier.
  if (auto v = merged->Validate(); !v) return http::WriteJSONError(w, 400, v.error().message);
  if (auto saved = cfg_.SetSection(kSection, EncodeSettings(*merged)); !saved) {
    return http::WriteJSONError(w, 500, saved.error().message);
  }
  // The configuration is read again after the save, so the view is built on what is now in force.
  http::WriteJSON(w, 200, SettingsViewJSON(*merged, cfg_.Get(), ""));
}

}  // namespace zuvo::decisions
