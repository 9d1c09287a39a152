// JSON answers and bodies of administration routes: answers are one compact value and a line
// feed, as application/json; bodies are read up to the route's limit and their first JSON value
// taken, as every route under /api/ reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/http_server.h"
#include "base/json/json.h"
#include "base/result.h"

namespace zuvo::http {

// Writes `json` (one compact value, without its line feed) with `status`.
void WriteJSON(ResponseWriter& w, int status, std::string_view json);
// Writes {"error": message}, `<>&` escaped.
void WriteJSONError(ResponseWriter& w, int status, std::string_view message);

// Writes, with `status`, the value `fill` writes into a json::Writer; a value the writer refuses
// is answered 500 with the writer's error instead.
template <typename Fill>
void WriteJSONWith(ResponseWriter& w, int status, Fill&& fill) {
  std::string out;
  json::Writer jw(&out);
  fill(jw);
  if (auto st = jw.status(); !st) {
    WriteJSONError(w, 500, st.error().message);
    return;
  }
  WriteJSON(w, status, out);
}

// What becomes of a JSON body longer than its route's limit.
enum class OverLimit {
  // Fails with kTooLarge "http: request body too large" (Request::ReadBody), unread.
  kRefuse,
  // Cut at the limit, the rest left unread: a value the cut goes through fails to parse.
  kCut,
};

// At most `limit` bytes of the body; the rest is left unread.
Result<std::string> ReadLimited(Request& r, int64_t limit);
// The first JSON value of the body (what follows it is not looked at), or the read's or the
// parse's error.
Result<json::Document> ReadJSON(Request& r, int64_t limit, OverLimit over = OverLimit::kRefuse);
// As ReadJSON, but a failure is answered 400 {"error": error_prefix + its message} and gives
// nothing.
std::optional<json::Document> ReadJSONOrAnswer(ResponseWriter& w, Request& r, int64_t limit,
                                               std::string_view error_prefix = "",
                                               OverLimit over = OverLimit::kRefuse);

}  // namespace zuvo::http
