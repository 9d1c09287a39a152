// JSON answers of administration routes: one compact value and a line feed, as
// application/json.
#pragma once

#include <string_view>

#include "base/http_server.h"

namespace zuvo::http {

// Writes `json` (one compact value, without its line feed) with `status`.
void WriteJSON(ResponseWriter& w, int status, std::string_view json);
// Writes {"error": message}, `<>&` escaped.
void WriteJSONError(ResponseWriter& w, int status, std::string_view message);

}  // namespace zuvo::http
