#include "adapters/adapters.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/json.h"

namespace zuvo::adapters {

namespace {

// Reads a body through `limit` as a decoder reading the first JSON value does: bytes past the
// limit only fail the read when the value is not complete within it.
Result<std::string> readLimited(http::Request& r, int64_t limit) {
  std::string body;
  const size_t cap = static_cast<size_t>(limit) + 1;
  char buf[16 * 1024];
  while (body.size() < cap) {
    ZUVO_ASSIGN_OR_RETURN(size_t n, r.body().Read(buf, std::min(sizeof buf, cap - body.size())));
    if (n == 0) return body;
    body.append(buf, n);
  }
  body.resize(static_cast<size_t>(limit));
  if (json::ParseFirst(body)) return body;
  return Fail(Code::kTooLarge, "http: request body too large");
}

}  // namespace

std::unique_ptr<Adapters> Adapters::New(config::Store& cfg, store::Store& st) {
  return std::unique_ptr<Adapters>(new Adapters(cfg, st));
}

void Adapters::Register(http::Mux& mux) {
  mux.Handle("GET /api/adapters",
             [this](http::ResponseWriter& w, http::Request& r) { ServeGetSettings(w, r); });
  mux.Handle("PUT /api/adapters",
             [this](http::ResponseWriter& w, http::Request& r) { ServePutSettings(w, r); });
}

Settings Adapters::CurrentSettings() const { return EffectiveSettings(*cfg_.Snapshot()); }

BuiltIn Adapters::Fallback(const http::Header& headers) const {
  return BuiltInFor(CurrentSettings(), headers);
}

void Adapters::ServeGetSettings(http::ResponseWriter& w, http::Request&) {
  WriteJSON(w, 200, CurrentSettings().ToJSON());
}

void Adapters::ServePutSettings(http::ResponseWriter& w, http::Request& r) {
  auto body = readLimited(r, kMaxSettingsBodyBytes);
  Result<Settings> decoded = body ? DecodeSettingsBody(*body) : tl::unexpected(body.error());
  if (!decoded) {
    WriteJSONError(w, 400, "invalid JSON: " + decoded.error().message);
    return;
  }
  auto clean = CleanSettings(std::move(*decoded));
  if (!clean) {
    WriteJSONError(w, 400, clean.error().message);
    return;
  }
  if (auto stored = cfg_.SetSection(kSectionName, clean->ToJSON()); !stored) {
    WriteJSONError(w, 500, stored.error().message);
    return;
  }
  WriteJSON(w, 200, clean->WithDefaults().ToJSON());
}

void WriteJSON(http::ResponseWriter& w, int status, std::string_view body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string out(body);
  out += '\n';
  (void)w.Write(out);
}

void WriteJSONError(http::ResponseWriter& w, int status, std::string_view message) {
  std::string out;
  json::Writer jw(&out);
  jw.BeginObject();
  jw.Key("error");
  jw.String(message);
  jw.EndObject();
  WriteJSON(w, status, out);
}

}  // namespace zuvo::adapters
