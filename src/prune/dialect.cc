#include "prune/dialect.h"

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/text.h"
#include "pipeline/conversation.h"

namespace zuvo::prune {

namespace {
// Byte offset just past the first n code points of s (each invalid byte counts as one).
size_t runeOffset(std::string_view s, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < s.size(); ++i) {
    size_t w = text::DecodeRune(s, pos).width;
    pos += w == 0 ? 1 : w;
  }
  return pos;
}
}  // namespace

Result<std::unique_ptr<Dialect>> ParseDialect(std::string_view protocol,
                                              std::shared_ptr<const json::Document> doc) {
  if (protocol == ir::kOpenAIChat || protocol == ir::kOpenAIResponses) {
    return ParseOA(protocol, std::move(doc));
  }
  return ParseDoc(std::move(doc));
}

Result<std::unique_ptr<Dialect>> ParseDialect(std::string_view protocol, std::string_view body) {
  ZUVO_ASSIGN_OR_RETURN(json::Document doc, json::Parse(body));
  return ParseDialect(protocol, std::make_shared<const json::Document>(std::move(doc)));
}

std::string HashID(std::string_view prefix, std::initializer_list<std::string_view> parts) {
  crypto::Sha256Hasher h;
  static constexpr char kZero = '\0';
  for (std::string_view p : parts) {
    h.Update(p);
    h.Update(std::string_view(&kZero, 1));
  }
  std::string hex = h.FinishHex();
  return std::string(prefix) + hex.substr(0, 16);
}

std::string HeadTail(std::string_view s, size_t head, size_t tail) {
  size_t n = text::RuneCount(s);
  if (n <= head + tail + 20) return std::string(s);
  size_t h = runeOffset(s, head);
  size_t t = runeOffset(s, n - tail);
  std::string out(s.substr(0, h));
  out += fmt::format("\n\u2026 [{} chars omitted] \u2026\n", n - head - tail);
  out += s.substr(t);
  return out;
}

std::string ResultText(json::Value content) {
  if (content.IsString()) return std::string(content.Str());
  std::string out;
  if (!content.IsArray()) return out;
  for (json::Value el : content.Items()) {
    json::Value type = el["type"];
    if (type.IsString() && type.Str() == "text") {
      out += el["text"].Str();
    } else {
      out += "[";
      out += type.Str();
      out += "]";
    }
  }
  return out;
}

namespace internal {

std::string Dedup::operator()(std::string base) {
  int& n = seen_[base];
  ++n;
  if (n == 1) return base;
  return fmt::format("{}#{}", base, n);
}

std::string Sorted(json::Value v, bool escape_html) {
  auto s = json::Write(v, {.escape_html = escape_html, .sort_keys = true});
  return s ? std::move(*s) : std::string();
}

// An absent member reads as null, as a decode into a map gives it.
bool Unchanged(json::Value a, json::Value b) { return Sorted(a) == Sorted(b); }

bool Equal(json::Value a, json::Value b) {
  auto x = json::Write(a, {.escape_html = false, .sort_keys = true, .float_numbers = true});
  auto y = json::Write(b, {.escape_html = false, .sort_keys = true, .float_numbers = true});
  return x && y && *x == *y;
}

void MarkMarkers(std::vector<Item>& items) {
  for (Item& it : items) {
    if (it.protection.empty() && pipeline::ParseMarker(it.text)) it.protection = "marker";
  }
}

}  // namespace internal
}  // namespace zuvo::prune
