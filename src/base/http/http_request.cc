#include <algorithm>

#include "base/http/http_server.h"
#include "base/http/url.h"

namespace zuvo::http {

namespace {

// What a declared length reserves before its bytes come, so a length declared but not (yet)
// sent costs no more than this; past it the buffer grows to the declared size.
constexpr size_t kMaxPresizedBodyBytes = size_t{4} << 20;

Result<std::string> readDeclared(Reader& body, int64_t content_length, int64_t limit) {
  // Straight into a buffer of the declared size, one byte over so a longer body shows: no
  // staging copy and no regrowth.
  const size_t declared = static_cast<size_t>(content_length);
  std::string out(std::min(declared, kMaxPresizedBodyBytes) + 1, '\0');
  size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (limit >= 0 && static_cast<int64_t>(have) > limit) {
        return Fail(Code::kTooLarge, "http: request body too large");
      }
      out.resize(have <= declared ? declared + 1 : have * 2);
    }
    size_t want = out.size() - have;
    // No more than one byte past the limit is ever read.
    if (limit >= 0) want = std::min(want, static_cast<size_t>(limit + 1) - have);
    auto n = body.Read(out.data() + have, want);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    have += *n;
    if (limit >= 0 && static_cast<int64_t>(have) > limit) {
      return Fail(Code::kTooLarge, "http: request body too large");
    }
  }
  out.resize(have);
  return out;
}

}  // namespace

Result<std::string> Request::ReadBody(int64_t limit) {
  // A client announcing more than the limit would otherwise hold the connection while it sends
  // (or never sends) what is refused anyway.
  if (limit >= 0 && content_length > limit) {
    body_limit_hit_ = true;
    return Fail(Code::kTooLarge, "http: request body too large");
  }
  auto body =
      content_length >= 0 ? readDeclared(*body_, content_length, limit) : ReadAll(*body_, limit);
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
