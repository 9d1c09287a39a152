/*
 * Sends ready JSON text as a complete response; the error form first builds its object in memory,
 * then takes the same path.
 */
#include "base/http_json.h"

#include <string>

#include "base/json.h"

namespace zuvo::http {

void WriteJSON(ResponseWriter& w, int status, std::string_view json) {
  w.header().Set("Content-Type", "application/json");
  // Content-Type has to be set before this call, which fixes the header.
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

}  // namespace zuvo::http
