#include "base/http/http_json.h"

#include <algorithm>
#include <utility>

namespace zuvo::http {
namespace {

// How much a body grows by per read: reads land in the body's own room, so a small body costs
// one such block and a large one no copy beside it.
constexpr size_t kReadBlock = 32 * 1024;

}  // namespace

void WriteJSON(ResponseWriter& w, int status, std::string_view json) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body(json);
  body += '\n';
  (void)w.Write(body);
}

void WriteJSONError(ResponseWriter& w, int status, std::string_view message) {
  std::string out;
  json::Writer jw(&out);
  jw.BeginObject();
  jw.Key("error");
  jw.String(message);
  jw.EndObject();
  WriteJSON(w, status, out);
}

Result<std::string> ReadLimited(Request& r, int64_t limit) {
  std::string out;
  const size_t max = limit > 0 ? static_cast<size_t>(limit) : 0;
  while (out.size() < max) {
    const size_t have = out.size();
    const size_t want = std::min(kReadBlock, max - have);
    out.resize(have + want);
    ZUVO_ASSIGN_OR_RETURN(size_t n, r.body().Read(out.data() + have, want));
    out.resize(have + n);
    if (n == 0) break;
  }
  return out;
}

Result<json::Document> ReadJSON(Request& r, int64_t limit, OverLimit over) {
  ZUVO_ASSIGN_OR_RETURN(std::string body,
                        over == OverLimit::kCut ? ReadLimited(r, limit) : r.ReadBody(limit));
  return json::ParseFirst(std::move(body));
}

std::optional<json::Document> ReadJSONOrAnswer(ResponseWriter& w, Request& r, int64_t limit,
                                               std::string_view error_prefix, OverLimit over) {
  auto doc = ReadJSON(r, limit, over);
  if (!doc) {
    WriteJSONError(w, 400, std::string(error_prefix) + doc.error().message);
    return std::nullopt;
  }
  return std::move(*doc);
}

}  // namespace zuvo::http
