#include "base/http_server.h"
#include "base/url.h"

namespace zuvo::http {

Result<std::string> Request::ReadBody(int64_t limit) {
  // A client announcing more than the limit would otherwise hold the connection while it sends
  // (or never sends) what is refused anyway.
  if (limit >= 0 && content_length > limit) {
    body_limit_hit_ = true;
    return Fail(Code::kTooLarge, "http: request body too large");
  }
  auto body = ReadAll(*body_, limit);
  if (!body && body.error().Is(Code::kTooLarge)) body_limit_hit_ = true;
  return body;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [key, value] : path_values_) {
    if (key == name) return value;
  }
  return "";
}

void Request::SetPathValue(std::string name, std::string value) {
  for (auto& [key, old] : path_values_) {
    if (key == name) {
      old = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(std::move(name), std::move(value));
}

// Parsed on every call, as Go's URL.Query does; handlers read one or two parameters.
std::string Request::QueryValue(std::string_view name) const {
  return url::QueryGet(raw_query, name);
}

}  // namespace zuvo::http
