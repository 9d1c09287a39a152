// The JSON forms of keys: keys.json (Go's MarshalIndent of the key list) and the views.
#include <string>
#include <utility>

#include "base/json/json.h"
#include "base/time.h"
#include "keys/keys.h"

namespace zuvo::keys {
namespace {

void writeTime(json::Writer& w, std::string_view name, const Time& t) {
  w.Key(name);
  w.String(FormatRFC3339Nano(t));
}

void writeList(json::Writer& w, std::string_view name, const std::vector<std::string>& list) {
  w.Key(name);
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

void writeInt(json::Writer& w, std::string_view name, int64_t n) {
  w.Key(name);
  w.Int(n);
}

// Writes each counter even when it is zero, so a key that was never used still gets a complete
// usage object.
void writeTotals(json::Writer& w, const Totals& t) {
  w.BeginObject();
  writeInt(w, "requests", t.requests);
  writeInt(w, "errors", t.errors);
  writeInt(w, "input_tokens", t.input_tokens);
  writeInt(w, "output_tokens", t.output_tokens);
  writeInt(w, "cache_read_input_tokens", t.cache_read_input_tokens);
  writeInt(w, "cache_creation_input_tokens", t.cache_creation_input_tokens);
  w.Key("est_cost_usd");
  w.Double(t.est_cost_usd);
  w.EndObject();
}

// Members that are unset, empty or zero are left out, apart from the identity fields, created and
// usage. decodeKey fills a default-constructed Key, so a member left out here comes back as the
// same empty or zero value. The limits go straight into the key's object, with no nested object of
// their own.
void writeKey(json::Writer& w, const Key& k) {
  w.BeginObject();
  w.Key("id");
  w.String(k.id);
  w.Key("name");
  w.String(k.name);
  w.Key("hint");
  w.String(k.hint);
  w.Key("hash");
  w.String(k.hash);
  writeTime(w, "created", k.created);
  if (k.revoked) writeTime(w, "revoked", *k.revoked);
  if (!k.limits.aliases.empty()) writeList(w, "aliases", k.limits.aliases);
  if (!k.limits.routes.empty()) writeList(w, "routes", k.limits.routes);
  // Zero means no limit, so leaving the member out loses nothing: reading it back yields 0 again.
  if (k.limits.rpm != 0) writeInt(w, "rpm", k.limits.rpm);
  if (k.limits.tokens_per_day != 0) writeInt(w, "tokens_per_day", k.limits.tokens_per_day);
  if (k.last_used) writeTime(w, "last_used", *k.last_used);
  w.Key("usage");
  writeTotals(w, k.usage);
  if (!k.day.empty()) {
    w.Key("day");
    w.String(k.day);
  }
  // Tested apart from day, so either member can appear without the other.
  if (k.day_tokens != 0) writeInt(w, "day_tokens", k.day_tokens);
  w.EndObject();
}

// Unlike writeKey, this writes both lists even when empty, as [], and today_tokens even when 0. A
// View has no hash member, so the digest cannot get out this way.
void writeView(json::Writer& w, const View& v) {
  w.BeginObject();
  w.Key("id");
  w.String(v.id);
  w.Key("name");
  w.String(v.name);
  w.Key("hint");
  w.String(v.hint);
  writeTime(w, "created", v.created);
  if (v.revoked) writeTime(w, "revoked", *v.revoked);
  if (v.last_used) writeTime(w, "last_used", *v.last_used);
  writeList(w, "aliases", v.aliases);
  writeList(w, "routes", v.routes);
  if (v.rpm != 0) writeInt(w, "rpm", v.rpm);
  if (v.tokens_per_day != 0) writeInt(w, "tokens_per_day", v.tokens_per_day);
  w.Key("usage");
  writeTotals(w, v.usage);
  writeInt(w, "today_tokens", v.today_tokens);
  w.EndObject();
}

// Go's time.Time UnmarshalJSON: a JSON string holding an RFC 3339 time.
Result<void> decodeTime(json::Value v, Time* out) {
  if (!v.IsString()) return Fail(Code::kInvalid, "Time.UnmarshalJSON: input is not a JSON string");
  ZUVO_ASSIGN_OR_RETURN(*out, ParseRFC3339(v.Str()));
  return {};
}

// The returned function keeps the raw pointer, so the target must outlive the decoder that runs
// it. In decodeKey it points into the caller's Key, which does.
json::ObjectDecoder::DecodeFunc timeField(Time* out) {
  return [out](json::Value v) { return decodeTime(v, out); };
}

json::ObjectDecoder::DecodeFunc optionalTimeField(std::optional<Time>* out) {
  return [out](json::Value v) -> Result<void> {
    // Parsing into a local first means the optional is set only on success; a malformed time
    // leaves it as it was.
    Time t;
    ZUVO_TRY(decodeTime(v, &t));
    *out = t;
    return {};
  };
}

Result<void> decodeTotals(json::Value v, Totals* t) {
  json::ObjectDecoder d(v);
  d.Field("requests", &t->requests)
      .Field("errors", &t->errors)
      .Field("input_tokens", &t->input_tokens)
      .Field("output_tokens", &t->output_tokens)
      .Field("cache_read_input_tokens", &t->cache_read_input_tokens)
      .Field("cache_creation_input_tokens", &t->cache_creation_input_tokens)
      .Field("est_cost_usd", &t->est_cost_usd);
  return d.Finish();
}

// The counterpart of writeKey; the member names must match in both. The store rewrites the whole
// list on every change, so a member that is written but not read here, or the reverse, is lost at
// the next rewrite.
Result<void> decodeKey(json::Value v, Key* k) {
  json::ObjectDecoder d(v);
  d.Field("id", &k->id)
      .Field("name", &k->name)
      .Field("hint", &k->hint)
      .Field("hash", &k->hash)
      .Field("created", timeField(&k->created))
      .Field("revoked", optionalTimeField(&k->revoked))
      .Field("aliases", &k->limits.aliases)
      .Field("routes", &k->limits.routes)
      .Field("rpm", &k->limits.rpm)
      .Field("tokens_per_day", &k->limits.tokens_per_day)
      .Field("last_used", optionalTimeField(&k->last_used))
      .Field("usage", [k](json::Value u) { return decodeTotals(u, &k->usage); })
      .Field("day", &k->day)
      .Field("day_tokens", &k->day_tokens);
  return d.Finish();
}

}  // namespace

View Key::ViewOn(std::string_view today) const {
  View v;
  v.id = id;
  v.name = name;
  v.hint = hint;
  v.created = created;
  v.revoked = revoked;
  v.last_used = last_used;
  v.aliases = limits.aliases;
  v.routes = limits.routes;
  v.rpm = limits.rpm;
  v.tokens_per_day = limits.tokens_per_day;
  v.usage = usage;
  // The counter belongs to the day it was recorded on. With day "2026-01-01" and day_tokens 500, a
  // view on "2026-01-01" shows 500 and one on "2026-01-02" shows 0, though the stored counter is
  // unchanged. A key with no day shows 0 whatever today is.
  v.today_tokens = !day.empty() && day == today ? day_tokens : 0;
  return v;
}

Result<std::string> EncodeKeys(const std::vector<Key>& keys) {
  std::string out;
  json::Writer w(&out, {.escape_html = true, .indent = 2});
  w.BeginArray();
  for (const Key& k : keys) writeKey(w, k);
  w.EndArray();
  // A writer error is returned in place of the text, and Store::commit then skips the write,
  // leaving the file on disk as it was.
  ZUVO_TRY(w.status());
  return out;
}

Result<std::vector<Key>> DecodeKeys(std::string_view text) {
  ZUVO_ASSIGN_OR_RETURN(json::Document doc, json::Parse(text));
  json::Value root = doc.Root();
  std::vector<Key> keys;
  // A file holding just null is an empty list, as in Go, not an error.
  if (root.IsNull()) return keys;
  if (!root.IsArray()) {
    return Failf(Code::kInvalid, "json: cannot unmarshal {} into Go value of type []keys.Key",
                 json::KindName(root.kind()));
  }
  keys.reserve(root.size());
  for (json::Value item : root.Items()) {
    // A fresh Key for each item, so members missing from one object take defaults rather than the
    // previous item's values.
    Key k;
    // One bad item fails the whole list. Store::reloadLocked then keeps its earlier keys and
    // stamp, so a later operation tries the file again.
    ZUVO_TRY(decodeKey(item, &k));
    keys.push_back(std::move(k));
  }
  return keys;
}

std::string ViewJSON(const View& view) {
  std::string out;
  json::Writer w(&out);
  writeView(w, view);
  return out;
}

// Keeps the order of the input, which Store::List has already sorted newest first; no views give
// [].
std::string ViewsJSON(const std::vector<View>& views) {
  std::string out;
  json::Writer w(&out);
  w.BeginArray();
  for (const View& v : views) writeView(w, v);
  w.EndArray();
  return out;
}

// The result contains the secret in plain text, so it must go only to whoever asked for the key
// and never into a log.
std::string CreatedJSON(const Created& created) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("key");
  w.String(created.key);
  w.Key("view");
  writeView(w, created.view);
  w.Key("note");
  w.String(created.note);
  w.EndObject();
  return out;
}

}  // namespace zuvo::keys
