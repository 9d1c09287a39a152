/*
 * Reads, repairs, cuts, quotes, trims and case-maps byte strings that may hold broken UTF-8. The
 * rune-by-rune scans are built on DecodeRune and move forward by the width it returns, which is at
 * least 1 inside the text, so they end on bad input too. An invalid byte shows as kRuneError with
 * width 1, whereas a real U+FFFD in the text has width 3; code that treats the two differently has
 * to test both fields. Printing, case and folding questions above ASCII go through findRange over
 * constant range tables, with ASCII answered first without a lookup. Nothing here keeps state
 * between calls.
 */
#include "base/text.h"

#include <algorithm>

#include "base/text_unicode_tables.h"

namespace zuvo::text {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr unsigned char kRuneSelf = 0x80;

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// ---- UTF-8 ----

// The valid range of a sequence's second byte, which depends on its first byte (this is what
// rules out overlong forms, surrogates and runes above U+10FFFF).
struct LeadInfo {
  int size;  // 0: not a valid first byte
  unsigned char lo, hi;
};

// Bytes 0x80 to 0xBF can only continue a sequence, and 0xC0 or 0xC1 could only start an overlong
// form, so the valid first bytes begin at 0xC2. The narrowed rows cut at exact runes: ED 9F BF is
// U+D7FF, and ED A0 80 would already be the surrogate U+D800.
LeadInfo leadInfo(unsigned char b) {
  if (b < 0xC2) return {0, 0, 0};
  if (b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

void appendHexByte(std::string& out, std::string_view prefix, unsigned char b) {
  out.append(prefix);
  out.push_back(kLowerHex[b >> 4]);
  out.push_back(kLowerHex[b & 0xF]);
}

// ---- Unicode tables ----

template <typename Range>
const Range* findRange(const Range* table, size_t size, char32_t r) {
  const Range* end = table + size;
  // upper_bound gives the first range that starts after r, so the one before it is the only range
  // that can hold r. This needs the table sorted by lo with no overlaps.
  const Range* it =
      std::upper_bound(table, end, r, [](char32_t v, const Range& x) { return v < x.lo; });
  if (it == table) return nullptr;
  --it;
  return r <= it->hi ? it : nullptr;
}

// The canonical member of r's simple case-folding class.
char32_t foldCanonical(char32_t r) {
  // The ASCII answer is lower case, so a table entry that folds into ASCII has to land on lower
  // case as well: the Kelvin sign U+212A equals "K" only when both come out as 'k'.
  if (r < kRuneSelf) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  const internal::FoldRange* fr = findRange(internal::kFoldRanges, internal::kFoldRangesSize, r);
  // Only runes a whole number of strides from lo belong to the range; those in between fold to
  // themselves.
  if (fr == nullptr || (r - fr->lo) % fr->stride != 0) return r;
  return static_cast<char32_t>(static_cast<int64_t>(r) + fr->delta);
}

enum class CaseKind { kUpper, kLower };

char32_t mapCase(char32_t r, CaseKind kind) {
  if (r < kRuneSelf) {
    if (kind == CaseKind::kLower) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
    return (r >= 'a' && r <= 'z') ? r - 32 : r;
  }
  const internal::CaseRange* cr = findRange(internal::kCaseRanges, internal::kCaseRangesSize, r);
  if (cr == nullptr) return r;
  // This case must come before the modulo by stride below, which would divide by zero. With lo =
  // 0x100, the rune 0x101 has offset 1 and counts as lower case, so upper-casing gives 0x100 and
  // lower-casing leaves it.
  if (cr->stride == 0) {  // alternating pairs: even offsets upper case, odd lower case
    bool upper = (r - cr->lo) % 2 == 0;
    if (kind == CaseKind::kLower) return upper ? r + 1 : r;
    return upper ? r : r - 1;
  }
  if ((r - cr->lo) % cr->stride != 0) return r;
  int32_t delta = kind == CaseKind::kLower ? cr->lower : cr->upper;
  // The sum is made in a signed 64-bit type because the delta can be negative, while char32_t is
  // unsigned.
  return static_cast<char32_t>(static_cast<int64_t>(r) + delta);
}

std::string mapRunes(std::string_view s, CaseKind kind) {
  bool ascii = std::all_of(s.begin(), s.end(),
                           [](char c) { return static_cast<unsigned char>(c) < kRuneSelf; });
  std::string out;
  // Only a starting size: a mapped rune can take more bytes than it had, as U+023A (two bytes)
  // lower-cases to U+2C65 (three).
  out.reserve(s.size());
  if (ascii) {
    for (char c : s) out.push_back(static_cast<char>(mapCase(static_cast<unsigned char>(c), kind)));
    return out;
  }
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    AppendRune(out, mapCase(d.rune, kind));
    i += d.width;
  }
  return out;
}

// Escapes one rune inside a literal delimited by `quote`, as strconv's appendEscapedRune.
void appendEscapedRune(std::string& out, char32_t r, char quote) {
  // Comes before the IsPrint test, since the quote and the backslash are printable and would
  // otherwise be copied unescaped.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    appendHexByte(out, "\\x", static_cast<unsigned char>(r));
    return;
  }
  // Keeps the value within what the escapes below can name; U+FFFD then takes the four-digit form.
  if (!ValidRune(r)) r = kRuneError;
  int digits = r < 0x10000 ? 4 : 8;
  out += r < 0x10000 ? "\\u" : "\\U";
  // Goes from the highest hex digit to the lowest: U+200B has four digits, so the shifts 12, 8, 4
  // and 0 write 200b.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kLowerHex[(r >> shift) & 0xF]);
}

}  // namespace

// ---- UTF-8 ----

DecodedRune DecodeRune(std::string_view s, size_t pos) {
  if (pos >= s.size()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < kRuneSelf) return {b0, 1};
  LeadInfo li = leadInfo(b0);
  // The length check comes before any read of the following bytes, so the indexing below stays
  // inside s.
  if (li.size == 0 || s.size() - pos < static_cast<size_t>(li.size)) {
    // A truncated sequence is still one invalid byte.
    return {kRuneError, 1};
  }
  auto b1 = static_cast<unsigned char>(s[pos + 1]);
  // Failures give up one byte only, so the next call looks at the following byte afresh: E2 28 A1
  // reads as an invalid byte, then '(', then another invalid byte.
  if (b1 < li.lo || b1 > li.hi) return {kRuneError, 1};
  // The first byte's length bits are masked off and each later byte adds six bits: C3 A9 gives
  // 0x03 << 6 | 0x29, which is U+00E9.
  if (li.size == 2) return {static_cast<char32_t>((b0 & 0x1F) << 6 | (b1 & 0x3F)), 2};
  auto b2 = static_cast<unsigned char>(s[pos + 2]);
  if (!isContinuation(b2)) return {kRuneError, 1};
  if (li.size == 3) {
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (b2 & 0x3F)), 3};
  }
  auto b3 = static_cast<unsigned char>(s[pos + 3]);
  if (!isContinuation(b3)) return {kRuneError, 1};
  return {
      static_cast<char32_t>((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (b2 & 0x3F) << 6 | (b3 & 0x3F)),
      4};
}

DecodedRune DecodeLastRune(std::string_view s, size_t end) {
  end = std::min(end, s.size());
  if (end == 0) return {kRuneError, 0};
  size_t start = end - 1;
  auto last = static_cast<unsigned char>(s[start]);
  if (last < kRuneSelf) return {last, 1};
  // A sequence has at most four bytes, so the search for its first byte goes back no further than
  // end - 4.
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && isContinuation(static_cast<unsigned char>(s[start]))) start--;
  // Decoding s cut at end keeps bytes beyond it from completing a sequence.
  DecodedRune d = DecodeRune(s.substr(0, end), start);
  // The sequence found must finish exactly at end. For 'A' followed by 0x80 the search reaches
  // 'A', whose width of 1 stops short of end, so the last byte is reported as invalid by itself.
  if (start + d.width != end) return {kRuneError, 1};
  return d;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < kRuneSelf) {
      i++;
      continue;
    }
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.width == 1) return false;
    i += d.width;
  }
  return true;
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) i += DecodeRune(s, i).width;
  return n;
}

std::string_view PrefixBytes(std::string_view s, size_t max) {
  // Past this point max is below s.size(), so s[max], the first byte left out, can be read.
  if (s.size() <= max) return s;
  size_t end = max;
  // A cut before a continuation byte would split its sequence: step back to the sequence's
  // start, unless the bytes before it are no valid sequence anyway.
  size_t start = end;
  while (start > 0 && end - start < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  // A width larger than the bytes kept means the cut splits a valid sequence, which is then
  // dropped whole. For 61 C3 A9 with max 2, start steps back to 1, the width 2 exceeds the 1 byte
  // kept, and the result is "a".
  if (start < end && DecodeRune(s, start).width > end - start) end = start;
  return s.substr(0, end);
}

void AppendRune(std::string& out, char32_t r) {
  // Done before the branches, which rely on it: with r at most 0x10FFFF the four-byte form's first
  // byte stays at or below 0xF4.
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    // For U+20AC the three parts are 2, 2 and 0x2C, written as E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string EncodeRune(char32_t r) {
  std::string out;
  AppendRune(out, r);
  return out;
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    // Without the width test the branches would still agree for a real U+FFFD, as its three bytes
    // are the same ones AppendRune writes.
    if (d.rune == kRuneError && d.width == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  return out;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid = false;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.rune == kRuneError && d.width == 1) {
      // Only the first invalid byte of a run writes the replacement: 'a' FF FE 'b' with "?" gives
      // "a?b", where ReplaceInvalidUTF8 would write two replacements. An empty replacement deletes
      // the run.
      if (!in_invalid) out.append(replacement);
      in_invalid = true;
    } else {
      out.append(s.substr(i, d.width));
      in_invalid = false;
    }
    i += d.width;
  }
  return out;
}

// ---- Quoting ----

bool IsPrint(char32_t r) {
  if (r < kRuneSelf) return r >= 0x20 && r < 0x7F;
  return findRange(internal::kPrintRanges, internal::kPrintRangesSize, r) != nullptr;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    // Writes the byte as it stood in s, since the decoded rune no longer tells which byte it was:
    // FF becomes \xff.
    if (d.width == 1 && d.rune == kRuneError) {
      appendHexByte(out, "\\x", static_cast<unsigned char>(s[i]));
    } else {
      appendEscapedRune(out, d.rune, '"');
    }
    i += d.width;
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  std::string out = "'";
  appendEscapedRune(out, r, '\'');
  out.push_back('\'');
  return out;
}

namespace internal {
std::string QuoteTimeText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // Unlike Quote, this has no short escapes and keeps no rune above ASCII: a newline becomes
    // \x0a and U+00B5 becomes \xc2\xb5. The byte 0x7F is copied unchanged.
    if (c >= kRuneSelf || c < ' ') {
      // Every byte of the rune (or the one invalid byte) in hex.
      size_t width = c < kRuneSelf ? 1 : std::max<size_t>(DecodeRune(s, i).width, 1);
      for (size_t j = 0; j < width; j++) {
        appendHexByte(out, "\\x", static_cast<unsigned char>(s[i + j]));
      }
      i += width;
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
    i++;
  }
  out.push_back('"');
  return out;
}
}  // namespace internal

// ---- Case and space ----

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The run of spaces U+2000 to U+200A; the zero-width space U+200B just after it is not a
      // space here.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    DecodedRune d = DecodeRune(s, start);
    // An invalid byte decodes to U+FFFD, which is no space, so trimming stops there and the byte
    // is kept.
    if (!IsSpace(d.rune)) break;
    start += d.width;
  }
  size_t end = s.size();
  // For a text of spaces alone, start has already reached s.size(), so this loop does not run and
  // the result is empty.
  while (end > start) {
    DecodedRune d = DecodeLastRune(s, end);
    if (!IsSpace(d.rune)) break;
    end -= d.width;
  }
  return s.substr(start, end - start);
}

char32_t ToLower(char32_t r) { return mapCase(r, CaseKind::kLower); }
char32_t ToUpper(char32_t r) { return mapCase(r, CaseKind::kUpper); }
std::string ToLower(std::string_view s) { return mapRunes(s, CaseKind::kLower); }
std::string ToUpper(std::string_view s) { return mapRunes(s, CaseKind::kUpper); }

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    DecodedRune ra = DecodeRune(a, i);
    DecodedRune rb = DecodeRune(b, j);
    // Equal runes skip the folding, which saves two table lookups.
    if (ra.rune != rb.rune && foldCanonical(ra.rune) != foldCanonical(rb.rune)) return false;
    // The two positions advance separately because matching runes can differ in length: "K" is one
    // byte, the Kelvin sign three.
    i += ra.width;
    j += rb.width;
  }
  // Both texts must be used up; otherwise one is only a folded prefix of the other.
  return i == a.size() && j == b.size();
}

// An empty prefix matches any s. The matched part of s can differ in length from prefix, so
// prefix.size() is not a reliable place to cut s after a match.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  size_t i = 0, j = 0;
  while (j < prefix.size()) {
    if (i >= s.size()) return false;
    DecodedRune rs = DecodeRune(s, i);
    DecodedRune rp = DecodeRune(prefix, j);
    if (rs.rune != rp.rune && foldCanonical(rs.rune) != foldCanonical(rp.rune)) return false;
    i += rs.width;
    j += rp.width;
  }
  return true;
}

}  // namespace zuvo::text
