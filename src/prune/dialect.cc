#include "prune/dialect.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/crypto.h"
#include "base/text.h"
#include "pipeline/conversation.h"

namespace zuvo::prune {

namespace {

// Texts are mostly ASCII: eight bytes at a time, decoding only where a byte is not.
bool ascii8(std::string_view s, size_t pos) {
  if (pos + 8 > s.size()) return false;
  uint64_t w;
  std::memcpy(&w, s.data() + pos, 8);
  return (w & 0x8080808080808080ULL) == 0;
}

size_t step(std::string_view s, size_t pos) {
  if (static_cast<unsigned char>(s[pos]) < 0x80) return 1;
  size_t w = text::DecodeRune(s, pos).width;
  return w == 0 ? 1 : w;
}

// Byte offset just past `n` code points from `pos` (each invalid byte counts as one).
size_t runeOffset(std::string_view s, size_t pos, size_t n) {
  while (n > 0 && pos < s.size()) {
    if (n >= 8 && ascii8(s, pos)) {
      pos += 8;
      n -= 8;
      continue;
    }
    pos += step(s, pos);
    --n;
  }
  return pos;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t pos = 0; pos < s.size();) {
    if (ascii8(s, pos)) {
      pos += 8;
      n += 8;
      continue;
    }
    pos += step(s, pos);
    ++n;
  }
  return n;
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
  // Only the first 8 bytes of the digest are shown.
  const std::string digest = h.Finish();
  std::string out;
  out.reserve(prefix.size() + 16);
  out.append(prefix).append(crypto::HexEncode(std::string_view(digest).substr(0, 8)));
  return out;
}

std::string HeadTail(std::string_view s, size_t head, size_t tail) {
  // A text has at least as many bytes as code points.
  if (s.size() <= head + tail + kUncutSlack) return std::string(s);
  const size_t n = runeCount(s);
  if (n <= head + tail + kUncutSlack) return std::string(s);
  const size_t h = runeOffset(s, 0, head);
  const size_t t = runeOffset(s, h, n - head - tail);
  std::string out;
  out.reserve(h + (s.size() - t) + 32);
  out.append(s.substr(0, h));
  out += fmt::format("\n\u2026 [{} chars omitted] \u2026\n", n - head - tail);
  out.append(s.substr(t));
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

void SetResultText(Item& it, json::Value content) {
  if (content.IsString()) {
    it.text = content.Str();
    return;
  }
  // One text part is the whole text: most results are a string or a single part.
  if (content.IsArray() && content.size() == 1) {
    json::Value el = content[0];
    json::Value type = el["type"];
    if (type.IsString() && type.Str() == "text") {
      it.text = el["text"].Str();
      return;
    }
  }
  std::string joined = ResultText(content);
  if (joined.empty()) {
    it.text = {};
  } else {
    it.SetJoined(std::move(joined));
  }
}

namespace internal {

std::string MemoHashID(BlockMemo* memo, size_t slot, std::string_view prefix,
                       std::initializer_list<std::string_view> parts) {
  if (!memo) return HashID(prefix, parts);
  if (auto id = memo->ID(slot, prefix, parts)) return std::move(*id);
  std::string id = HashID(prefix, parts);
  memo->SetID(slot, prefix, parts, id);
  return id;
}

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

// Scalars compare directly; containers by their sorted encodings. An absent member reads as
// null, as a decode into a map gives it.
std::optional<bool> scalarSame(json::Value a, json::Value b, bool numeric) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::Kind::kNull:
      return true;
    case json::Kind::kBool:
      return a.Bool() == b.Bool();
    case json::Kind::kString:
      return a.Str() == b.Str();
    case json::Kind::kNumber:
      if (a.NumberText() == b.NumberText()) return true;
      if (!numeric) return false;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

namespace {

// Members as a sorted encoding writes them: byte order, the last of duplicates once.
void sortedMembers(json::Value v, std::vector<std::pair<std::string_view, json::Value>>* out) {
  out->clear();
  for (auto [k, x] : v.Members()) out->emplace_back(k, x);
  std::stable_sort(out->begin(), out->end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  size_t w = 0;
  for (size_t i = 0; i < out->size(); ++i) {
    if (i + 1 < out->size() && (*out)[i].first == (*out)[i + 1].first) continue;
    (*out)[w++] = (*out)[i];
  }
  out->resize(w);
}

// True only when both encode to the same bytes because they hold the same bytes: equal
// strings, keys and number literals in the same sorted shape. False means "not shown".
constexpr int kSameDepth = 64;
bool sameBytes(json::Value a, json::Value b, int depth) {
  // Scalars as scalarSame sees them, number literals compared as text.
  if (auto same = scalarSame(a, b, false)) return *same;
  switch (a.kind()) {
    case json::Kind::kArray: {
      if (a.size() != b.size() || depth >= kSameDepth) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!sameBytes(a[i], b[i], depth + 1)) return false;
      }
      return true;
    }
    case json::Kind::kObject: {
      if (depth >= kSameDepth) return false;
      std::vector<std::pair<std::string_view, json::Value>> x, y;
      sortedMembers(a, &x);
      sortedMembers(b, &y);
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (x[i].first != y[i].first || !sameBytes(x[i].second, y[i].second, depth + 1)) {
          return false;
        }
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// Most compared values are untouched: shown alike without encoding them; anything else is
// decided by the encodings.
bool Unchanged(json::Value a, json::Value b) {
  if (auto same = scalarSame(a, b, false)) return *same;
  if (sameBytes(a, b, 0)) return true;
  return Sorted(a) == Sorted(b);
}

bool Equal(json::Value a, json::Value b) {
  if (auto same = scalarSame(a, b, true)) return *same;
  auto x = json::Write(a, {.escape_html = false, .sort_keys = true, .float_numbers = true});
  auto y = json::Write(b, {.escape_html = false, .sort_keys = true, .float_numbers = true});
  return x && y && *x == *y;
}

void MarkMarkers(std::vector<Item>& items, BlockMemo* memo) {
  for (size_t slot = 0; slot < items.size(); ++slot) {
    Item& it = items[slot];
    if (!it.protection.empty() || it.text.empty()) continue;
    std::optional<bool> marked = memo ? memo->Marked(slot, it.text) : std::nullopt;
    if (!marked) {
      // The pattern only runs where a marker can start.
      marked = it.text.find("[zuvo: ~") != std::string::npos && pipeline::ParseMarker(it.text);
      if (memo) memo->SetMarked(slot, it.text, *marked);
    }
    if (*marked) it.protection = "marker";
  }
}

}  // namespace internal
}  // namespace zuvo::prune
