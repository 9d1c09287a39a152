#include "relay/usage.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/http/sse.h"
#include "base/json/json.h"
#include "base/text.h"
#include "ir/ir.h"

namespace zuvo::relay {
namespace {

using json::Value;

// ---- Go struct decoding of the few members the meters read ----
//
// Each helper returns false on a type mismatch, which discards the whole event. Null leaves a
// plain field alone and clears a pointer field; an object decoded into an existing pointer
// merges into it, as Go's decoder reuses what the pointer points at.

bool keyIs(std::string_view key, std::string_view name) {
  return key == name || text::EqualFold(key, name);
}

bool decodeInt(Value v, std::optional<int64_t>* out) {
  if (v.IsNull()) {
    out->reset();
    return true;
  }
  auto n = v.AsInt64();
  if (!n) return false;
  *out = *n;
  return true;
}

bool decodePlainInt(Value v, int64_t* out) {
  if (v.IsNull()) return true;
  auto n = v.AsInt64();
  if (!n) return false;
  *out = *n;
  return true;
}

bool decodeString(Value v, std::string* out) {
  if (v.IsNull()) return true;
  if (!v.IsString()) return false;
  out->assign(v.Str());
  return true;
}

// Runs on_member(key, value) -> bool for each member of an object; null decodes nothing.
template <typename F>
bool decodeObject(Value v, F&& on_member) {
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  bool ok = true;
  // Go keeps decoding after a mismatch; the result is discarded either way.
  for (auto [key, value] : v.Members()) ok = on_member(key, value) && ok;
  return ok;
}

// A pointer-to-struct field: null clears it, an object fills it (merging into what is there).
template <typename T, typename F>
bool decodePointer(Value v, std::optional<T>* out, F&& decode) {
  if (v.IsNull()) {
    out->reset();
    return true;
  }
  if (!v.IsObject()) return false;
  if (!out->has_value()) out->emplace();
  return decode(v, &**out);
}

// Anthropic's usage object; a count not given (absent or null) leaves the held one.
struct AnthropicUsage {
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  std::optional<int64_t> cache_read_input_tokens;
  std::optional<int64_t> cache_creation_input_tokens;
};

bool decodeAnthropicUsage(Value v, AnthropicUsage* u) {
  return decodeObject(v, [&](std::string_view k, Value m) {
    if (keyIs(k, "input_tokens")) return decodeInt(m, &u->input_tokens);
    if (keyIs(k, "output_tokens")) return decodeInt(m, &u->output_tokens);
    if (keyIs(k, "cache_read_input_tokens")) return decodeInt(m, &u->cache_read_input_tokens);
    if (keyIs(k, "cache_creation_input_tokens")) {
      return decodeInt(m, &u->cache_creation_input_tokens);
    }
    return true;
  });
}

// OpenAI's usage object in both namings (Responses: input/output, Chat: prompt/completion).
struct OpenAIUsage {
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  int64_t input_cached = 0;
  std::optional<int64_t> prompt_tokens;
  std::optional<int64_t> completion_tokens;
  int64_t prompt_cached = 0;
};

bool decodeCached(Value v, int64_t* cached) {
  return decodeObject(v, [&](std::string_view k, Value m) {
    return keyIs(k, "cached_tokens") ? decodePlainInt(m, cached) : true;
  });
}

bool decodeOpenAIUsage(Value v, OpenAIUsage* u) {
  return decodeObject(v, [&](std::string_view k, Value m) {
    if (keyIs(k, "input_tokens")) return decodeInt(m, &u->input_tokens);
    if (keyIs(k, "output_tokens")) return decodeInt(m, &u->output_tokens);
    if (keyIs(k, "input_tokens_details")) return decodeCached(m, &u->input_cached);
    if (keyIs(k, "prompt_tokens")) return decodeInt(m, &u->prompt_tokens);
    if (keyIs(k, "completion_tokens")) return decodeInt(m, &u->completion_tokens);
    if (keyIs(k, "prompt_tokens_details")) return decodeCached(m, &u->prompt_cached);
    return true;
  });
}

store::Usage splitCached(int64_t input, int64_t output, int64_t cached) {
  if (cached < 0) cached = 0;
  if (cached > input) cached = input;
  store::Usage out;
  out.input_tokens = input - cached;
  out.output_tokens = output;
  out.cache_read_input_tokens = cached;
  return out;
}

std::optional<store::Usage> toStore(const std::optional<OpenAIUsage>& u) {
  if (!u) return std::nullopt;
  if (u->input_tokens || u->output_tokens) {
    return splitCached(u->input_tokens.value_or(0), u->output_tokens.value_or(0), u->input_cached);
  }
  if (u->prompt_tokens || u->completion_tokens) {
    return splitCached(u->prompt_tokens.value_or(0), u->completion_tokens.value_or(0),
                       u->prompt_cached);
  }
  return std::nullopt;
}

// The message of an {"message": ...} error object.
bool decodeErrorMessage(Value e, std::string* msg) {
  return decodeObject(e, [&](std::string_view k, Value v) {
    return keyIs(k, "message") ? decodeString(v, msg) : true;
  });
}

// {model, usage} of a Chat chunk and of a non-streamed OpenAI answer.
struct ModelAndUsage {
  std::string model;
  std::optional<OpenAIUsage> usage;
};

bool decodeModelAndUsageMember(std::string_view k, Value m, ModelAndUsage* out) {
  if (keyIs(k, "model")) return decodeString(m, &out->model);
  if (keyIs(k, "usage")) return decodePointer(m, &out->usage, decodeOpenAIUsage);
  return true;
}

bool decodeModelAndUsage(Value v, ModelAndUsage* out) {
  return decodeObject(
      v, [&](std::string_view k, Value m) { return decodeModelAndUsageMember(k, m, out); });
}

// ---- cheap tests that an event cannot change a reader ----
//
// Decoding every event of a long stream would cost many times the relay itself, and nearly all
// events (text deltas) cannot change what a meter holds. These tests look at the raw text for
// what a change needs and are conservative: true whenever a full decode could matter. A key
// or value spelled with a \u escape, or with U+017F (which folds to "s" in Go's key matching),
// always counts as possibly mattering.

// The byte pairs a quick test looks for: s[i] is `cur` after `prev1` or `prev2` (ASCII letters
// compared in either case), or `cur2` after `prev3` when `cur2` is not 0, or s[i-1], s[i] open a
// \u escape, or (with `long_s`) spell U+017F. `before1` and `before2`, when not 0, are what
// s[i-2] must be (either case) for the first and second kind of pair: they let the vector scan
// pass over keys like "type" that only share their last letter with a wanted one. The scalar
// and AVX2 scans compare the first byte with its 0x20 bit set and ignore `before`, so a few other
// bytes ('|', 0xE5) cause a closer look too: a hit is only a candidate for on_hit.
struct PairSpec {
  char cur, prev1, prev2;
  char cur2 = 0, prev3 = 0;
  char before1 = 0, before2 = 0;
  bool long_s = true;
};

inline constexpr unsigned char kFoldedBackslash = '\\' | 0x20;
inline constexpr unsigned char kFoldedLongS1 = 0xC5 | 0x20;
inline constexpr unsigned char kLongS2 = 0xBF;

template <PairSpec kS>
bool isPair(unsigned char prev, unsigned char cur) {
  prev |= 0x20;
  return (cur == static_cast<unsigned char>(kS.cur) && (prev == kS.prev1 || prev == kS.prev2)) ||
         (kS.cur2 != 0 && cur == static_cast<unsigned char>(kS.cur2) && prev == kS.prev3) ||
         (prev == kFoldedBackslash && cur == 'u') ||
         (kS.long_s && prev == kFoldedLongS1 && cur == kLongS2);
}

#if defined(__x86_64__)
// The pair test 32 bytes at a time. Returns the position where it stopped: the end of the
// last whole block, or past the hit that ended the scan (then *matter is true).
template <PairSpec kS, typename OnHit>
__attribute__((target("avx2"))) size_t scanPairsAVX2(const unsigned char* p, size_t n,
                                                     OnHit& on_hit, bool* matter) {
  const __m256i fold = _mm256_set1_epi8(0x20);
  const __m256i cur_want = _mm256_set1_epi8(kS.cur);
  const __m256i prev1 = _mm256_set1_epi8(kS.prev1);
  const __m256i prev2 = _mm256_set1_epi8(kS.prev2);
  const __m256i backslash = _mm256_set1_epi8(static_cast<char>(kFoldedBackslash));
  const __m256i u = _mm256_set1_epi8('u');
  const __m256i long_s1 = _mm256_set1_epi8(static_cast<char>(kFoldedLongS1));
  const __m256i long_s2 = _mm256_set1_epi8(static_cast<char>(kLongS2));
  size_t i = 1;
  for (; i + 32 <= n; i += 32) {
    __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    __m256i prev =
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i - 1)), fold);
    __m256i m = _mm256_and_si256(
        _mm256_cmpeq_epi8(cur, cur_want),
        _mm256_or_si256(_mm256_cmpeq_epi8(prev, prev1), _mm256_cmpeq_epi8(prev, prev2)));
    if constexpr (kS.cur2 != 0) {
      m = _mm256_or_si256(m, _mm256_and_si256(_mm256_cmpeq_epi8(cur, _mm256_set1_epi8(kS.cur2)),
                                              _mm256_cmpeq_epi8(prev, _mm256_set1_epi8(kS.prev3))));
    }
    m = _mm256_or_si256(
        m, _mm256_and_si256(_mm256_cmpeq_epi8(prev, backslash), _mm256_cmpeq_epi8(cur, u)));
    if constexpr (kS.long_s) {
      m = _mm256_or_si256(
          m, _mm256_and_si256(_mm256_cmpeq_epi8(prev, long_s1), _mm256_cmpeq_epi8(cur, long_s2)));
    }
    for (auto bits = static_cast<uint32_t>(_mm256_movemask_epi8(m)); bits != 0; bits &= bits - 1) {
      if (on_hit(i + static_cast<size_t>(__builtin_ctz(bits)))) {
        *matter = true;
        return i;
      }
    }
  }
  return i;
}

// The positions of `c` in `v`.
__attribute__((target("avx512f,avx512bw"), always_inline)) inline __mmask64 is(__m512i v, char c) {
  return _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(c));
}

// The pair test 64 bytes at a time, comparing straight into mask registers: the fewer
// candidates the better, so it also checks `before1`/`before2` and compares the backslash and
// U+017F bytes exactly. Same contract as scanPairsAVX2; starts at 2 so s[i-2] exists.
template <PairSpec kS, typename OnHit>
__attribute__((target("avx512f,avx512bw"))) size_t scanPairsAVX512(const unsigned char* p, size_t n,
                                                                   OnHit& on_hit, bool* matter) {
  const __m512i fold = _mm512_set1_epi8(0x20);
  size_t i = 2;
  for (; i + 64 <= n; i += 64) {
    __m512i cur = _mm512_loadu_si512(p + i);
    __m512i raw_prev = _mm512_loadu_si512(p + i - 1);
    __m512i prev = _mm512_or_si512(raw_prev, fold);
    [[maybe_unused]] __m512i before = _mm512_setzero_si512();
    if constexpr (kS.before1 != 0 || kS.before2 != 0) {
      before = _mm512_or_si512(_mm512_loadu_si512(p + i - 2), fold);
    }
    __mmask64 m = is(prev, kS.prev1);
    if constexpr (kS.prev2 != kS.prev1) m |= is(prev, kS.prev2);
    m &= is(cur, kS.cur);
    if constexpr (kS.before1 != 0) m &= is(before, kS.before1);
    if constexpr (kS.cur2 != 0) {
      __mmask64 m2 = is(prev, kS.prev3) & is(cur, kS.cur2);
      if constexpr (kS.before2 != 0) m2 &= is(before, kS.before2);
      m |= m2;
    }
    m |= is(raw_prev, '\\') & is(cur, 'u');
    if constexpr (kS.long_s) m |= is(raw_prev, '\xC5') & is(cur, '\xBF');
    for (uint64_t bits = m; bits != 0; bits &= bits - 1) {
      if (on_hit(i + static_cast<size_t>(__builtin_ctzll(bits)))) {
        *matter = true;
        return i;
      }
    }
  }
  return i;
}
#endif

// Calls on_hit(i) for candidate positions i >= 1 where s[i-1], s[i] may be a pair of kS (every
// real one among them); on_hit returns true when the text may matter, which ends the scan with
// true. These tests see every relayed byte, so the scan runs 64 or 32 bytes a step where the
// processor allows.
template <PairSpec kS, typename OnHit>
bool scanPairs(std::string_view s, OnHit&& on_hit) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 1;
#if defined(__x86_64__)
  static const bool avx512 =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  static const bool avx2 = __builtin_cpu_supports("avx2");
  bool matter = false;
  if (avx512 && n >= 2) {
    // The first position is left to the scalar test, which needs no s[i-2].
    if (isPair<kS>(p[0], p[1]) && on_hit(1)) return true;
    i = scanPairsAVX512<kS>(p, n, on_hit, &matter);
  } else if (avx2) {
    i = scanPairsAVX2<kS>(p, n, on_hit, &matter);
  }
  if (matter) return true;
#endif
  for (; i < n; ++i) {
    if (isPair<kS>(p[i - 1], p[i]) && on_hit(i)) return true;
  }
  return false;
}

#if defined(__x86_64__)
// Up to three exact byte pairs (prev, cur), their cur bytes ASCII with distinct low nibbles:
// two table lookups by the cur byte's low nibble (the cur byte wanted there and the byte it
// wants before it) and two compares find them all, where a compare per byte of each pair would
// take six.
struct ExactPairs {
  char prev[3];
  char cur[3];
};

template <ExactPairs kP, typename OnHit>
__attribute__((target("avx512f,avx512bw"))) size_t scanExactPairsAVX512(const unsigned char* p,
                                                                        size_t n, OnHit& on_hit,
                                                                        bool* matter) {
  // The tables, one copy per 16-byte lane (the lookup stays within its lane).
  char want_cur[64];
  char want_prev[64];
  for (int k = 0; k < 64; ++k) {
    want_cur[k] = static_cast<char>(0x80 | (k & 15));  // no ASCII byte: a miss never matches
    want_prev[k] = 0;
  }
  for (int lane = 0; lane < 64; lane += 16) {
    for (int k = 0; k < 3; ++k) {
      want_cur[lane + (kP.cur[k] & 15)] = kP.cur[k];
      want_prev[lane + (kP.cur[k] & 15)] = kP.prev[k];
    }
  }
  const __m512i cur_table = _mm512_loadu_si512(want_cur);
  const __m512i prev_table = _mm512_loadu_si512(want_prev);
  size_t i = 1;
  for (; i + 64 <= n; i += 64) {
    const __m512i cur = _mm512_loadu_si512(p + i);
    const __m512i prev = _mm512_loadu_si512(p + i - 1);
    // A byte with its top bit set looks up 0, which no such byte equals.
    __mmask64 m = _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(cur_table, cur), cur);
    m = _mm512_mask_cmpeq_epi8_mask(m, _mm512_shuffle_epi8(prev_table, cur), prev);
    for (uint64_t bits = m; bits != 0; bits &= bits - 1) {
      if (on_hit(i + static_cast<size_t>(__builtin_ctzll(bits)))) {
        *matter = true;
        return i;
      }
    }
  }
  return i;
}
#endif

// scanPairs for the exact pairs kP, with kS (a superset of them) for the scalar rest and for
// processors without AVX-512.
template <ExactPairs kP, PairSpec kS, typename OnHit>
bool scanExactPairs(std::string_view s, OnHit&& on_hit) {
#if defined(__x86_64__)
  static const bool avx512 =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  if (avx512) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    bool matter = false;
    size_t i = scanExactPairsAVX512<kP>(p, s.size(), on_hit, &matter);
    if (matter) return true;
    for (; i < s.size(); ++i) {
      if (isPair<kS>(p[i - 1], p[i]) && on_hit(i)) return true;
    }
    return false;
  }
#endif
  return scanPairs<kS>(s, on_hit);
}

// Whether s[i-1], s[i] open a \u escape or spell U+017F.
bool escapeOrLongS(std::string_view s, size_t i) {
  return (s[i - 1] == '\\' && s[i] == 'u') || (s[i - 1] == '\xC5' && s[i] == '\xBF');
}

// Whether s[0, end) ends with `word`, ASCII letters compared case-insensitively.
bool endsWithFold(std::string_view s, size_t end, std::string_view word) {
  if (end < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if ((s[end - word.size() + i] | 0x20) != word[i]) return false;
  }
  return true;
}

// valueAfterKey's answer when `raw` text leaves it open (a line ends between key and value).
inline constexpr size_t kUnsure = std::string_view::npos - 1;

// For a quote at `q` that may close a key: the position of the value after ':', or npos when
// the quote closes no key. In `raw` stream text (data lines not yet joined) a line feed or
// carriage return on the way gives kUnsure.
size_t valueAfterKey(std::string_view s, size_t q, bool raw) {
  if (q + 2 < s.size() && s[q + 1] == ':' && static_cast<unsigned char>(s[q + 2]) > ' ') {
    return q + 2;  // the usual compact "key":value
  }
  auto skip = [&](size_t i) {
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == ' ' || c == '\t') continue;
      if (c == '\n' || c == '\r') return raw ? kUnsure : i;
      break;
    }
    return i;
  };
  auto blank = [](char c) { return c == '\n' || c == '\r'; };
  size_t i = skip(q + 1);
  while (!raw && i < s.size() && blank(s[i])) i = skip(i + 1);
  if (i == kUnsure) return kUnsure;
  if (i >= s.size()) return raw ? kUnsure : std::string_view::npos;
  if (s[i] != ':') return std::string_view::npos;
  i = skip(i + 1);
  while (!raw && i < s.size() && blank(s[i])) i = skip(i + 1);
  if (i == kUnsure || i >= s.size()) return raw ? kUnsure : std::string_view::npos;
  return i;
}

// A Chat chunk changes the reader only through a "usage" object or a non-empty model other than
// the one held. `raw`: `ev` is stream text holding whole events (see valueAfterKey).
bool chatMayMatter(std::string_view ev, std::string_view model, bool raw) {
  // The usual chunk repeats the model held; its raw text can be compared as it stands unless
  // the model holds a character that the raw text would escape.
  const bool plain_model = model.find_first_of("\\\"") == std::string_view::npos;
  // The "model" and "usage" keys: l" after e, e" after g.
  return scanPairs<PairSpec{'"', 'l', 'l', '"', 'e', 'e', 'g'}>(ev, [&](size_t q) {
    // Nearly every chunk holds "usage":null and "model":"<the one held>" as they stand: those
    // are settled here at once (the same answers as the closer look below).
    if (ev[q] == '"' && q >= 5 && q + 2 < ev.size() && ev[q + 1] == ':' &&
        static_cast<unsigned char>(ev[q + 2]) > ' ') {
      const std::string_view key = ev.substr(q - 5, 5);
      if (key == "usage") return ev[q + 2] == '{';
      if (key == "model" && ev[q + 2] == '"' && plain_model) {
        std::string_view rest = ev.substr(q + 3);
        if (rest.size() > model.size() && rest.starts_with(model) && rest[model.size()] == '"') {
          return false;
        }
      }
    }
    if (escapeOrLongS(ev, q)) return true;
    bool usage = endsWithFold(ev, q, "usage");
    if (!usage && !endsWithFold(ev, q, "model")) return false;
    size_t v = valueAfterKey(ev, q, raw);
    if (v == kUnsure) return true;
    if (v == std::string_view::npos) return false;
    if (usage) return ev[v] == '{';
    if (ev[v] != '"') return false;
    std::string_view rest = ev.substr(v + 1);
    if (plain_model && rest.size() > model.size() && rest.starts_with(model) &&
        rest[model.size()] == '"') {
      return false;
    }
    size_t close = ev.find('"', v + 1);
    if (close == std::string_view::npos) return true;
    std::string_view value = ev.substr(v + 1, close - v - 1);
    if (value.find('\\') != std::string_view::npos) return true;
    return !value.empty() && value != model;
  });
}

// A Responses event changes the reader only through a "response" member or as an "error" event.
bool responsesMayMatter(std::string_view ev, bool raw) {
  // "response" (e" after s) and "error" (r" after o): "type" and "sequence_number", in every
  // event, are passed over.
  return scanPairs<PairSpec{'"', 'e', 'e', '"', 'r', 's', 'o'}>(ev, [&](size_t q) {
    if (escapeOrLongS(ev, q)) return true;
    if (endsWithFold(ev, q, "response") && valueAfterKey(ev, q, raw) != std::string_view::npos) {
      return true;
    }
    return q >= 5 && ev.substr(q - 5, 5) == "error";
  });
}

// The part of a run of complete stream lines that holds only whole events: from just after its
// first blank line to just after its last one ({0, 0} when there is no such part). Lines before
// it finish the event in progress; lines after it start the next.
std::pair<size_t, size_t> wholeEvents(std::string_view run) {
  auto blank = [](std::string_view line) {
    return line.find_first_not_of('\r') == std::string_view::npos;
  };
  size_t a = std::string_view::npos;
  for (size_t start = 0; start < run.size();) {
    size_t lf = run.find('\n', start);
    if (blank(run.substr(start, lf - start))) {
      a = lf + 1;
      break;
    }
    start = lf + 1;
  }
  if (a == std::string_view::npos) return {0, 0};
  size_t b = a;
  for (size_t end = run.size() - 1; end + 1 > a;) {  // run[end] is the line's '\n'
    size_t prev = run.rfind('\n', end - 1);
    size_t start = prev == std::string_view::npos ? 0 : prev + 1;
    if (start < a) break;
    if (blank(run.substr(start, end - start))) {
      b = end + 1;
      break;
    }
    end = prev;
  }
  return {a, b};
}

// ---- Anthropic Messages streams ----

// Every data line is one event. Only message_start, message_delta and error matter, and a line
// can decode to one of them only if it spells "message_" or "\"error\"" or holds a \u escape:
// other lines are skipped without decoding.
class AnthropicSSE : public UsageReader {
 public:
  void Feed(std::string_view chunk) override {
    lines_.FeedSkipping(
        chunk, [this](std::string_view l) { line(l); },
        [](std::string_view region) { return std::pair<size_t, size_t>(0, region.size()); },
        [](std::string_view part) { return !mayMatter(part); });
  }

  UsageResult Result() override {
    UsageResult r;
    if (seen_) r.usage = u_;
    r.model = model_;
    r.failure = failure_;
    return r;
  }

 private:
  static bool mayMatter(std::string_view s) {
    // Only the type's value decides, and it is compared exactly: "message_" and "\"error\""
    // cannot be spelled otherwise than as they are or with a \u escape, so U+017F (which only
    // matters in key matching) needs no look here.
    // The pairs: '_' after 'e' ("message_"), '"' after 'r' ("error\""), 'u' after '\\'.
    return scanExactPairs<ExactPairs{{'e', 'r', '\\'}, {'_', '"', 'u'}},
                          PairSpec{'_', 'e', 'e', '"', 'r', 'g', 'o', false}>(s, [s](size_t i) {
      if (s[i] == '"') return i >= 6 && s.substr(i - 6, 6) == "\"error";
      return (s[i - 1] == '\\' && s[i] == 'u') || (i >= 7 && s.substr(i - 7, 7) == "message");
    });
  }

  void line(std::string_view l) {
    if (!l.starts_with("data:")) return;
    std::string_view payload = text::TrimSpace(l.substr(5));
    if (!mayMatter(payload)) return;
    auto doc = json::Parse(payload);
    if (!doc) return;
    std::string type;
    std::string message_model;
    std::optional<AnthropicUsage> message_usage;
    std::optional<AnthropicUsage> usage;
    std::optional<std::string> error_message;  // error, a pointer to {message}
    bool ok = decodeObject(doc->Root(), [&](std::string_view k, Value m) {
      if (keyIs(k, "type")) return decodeString(m, &type);
      if (keyIs(k, "usage")) return decodePointer(m, &usage, decodeAnthropicUsage);
      if (keyIs(k, "error")) return decodePointer(m, &error_message, decodeErrorMessage);
      if (keyIs(k, "message")) {
        return decodeObject(m, [&](std::string_view mk, Value mv) {
          if (keyIs(mk, "model")) return decodeString(mv, &message_model);
          if (keyIs(mk, "usage")) return decodePointer(mv, &message_usage, decodeAnthropicUsage);
          return true;
        });
      }
      return true;
    });
    if (!ok) return;
    if (type == "message_start") {
      model_ = std::move(message_model);
      apply(message_usage);
    } else if (type == "message_delta") {
      apply(usage);
    } else if (type == "error") {
      // The stream's failure, as the Responses reader reports its error events.
      if (error_message && !error_message->empty()) failure_ = std::move(*error_message);
    }
  }

  // Each given count replaces the held one (counts are totals so far, not increments).
  void apply(const std::optional<AnthropicUsage>& u) {
    if (!u) return;
    auto take = [this](const std::optional<int64_t>& given, int64_t* held) {
      if (!given) return;
      *held = *given;
      seen_ = true;
    };
    take(u->input_tokens, &u_.input_tokens);
    take(u->output_tokens, &u_.output_tokens);
    take(u->cache_read_input_tokens, &u_.cache_read_input_tokens);
    take(u->cache_creation_input_tokens, &u_.cache_creation_input_tokens);
  }

  sse::LineSplitter lines_{sse::LineEnds::kLF, kMaxMeteredLineBytes};
  store::Usage u_;
  bool seen_ = false;
  std::string model_;
  std::string failure_;
};

// ---- OpenAI Chat Completions and Responses streams ----

class OpenAISSE : public UsageReader {
 public:
  explicit OpenAISSE(bool chat) : chat_(chat) {}

  void Feed(std::string_view chunk) override {
    lines_.FeedSkipping(
        chunk, [this](std::string_view l) { line(l); }, wholeEvents,
        [this](std::string_view events) { return !mayMatter(events); });
  }

  UsageResult Result() override {
    // An event the stream did not close with a blank line still counts.
    lines_.Finish([this](std::string_view l) { line(l); });
    dispatch();
    UsageResult r;
    r.usage = usage_;
    r.model = model_;
    r.failure = failure_;
    return r;
  }

 private:
  // Whether stream text holding whole events may change the reader; if not, it is skipped.
  bool mayMatter(std::string_view events) const {
    if (events.empty()) return false;
    return chat_ ? chatMayMatter(events, model_, true) : responsesMayMatter(events, true);
  }

  void line(std::string_view l) {
    if (l.empty()) {
      dispatch();
      return;
    }
    if (!l.starts_with("data:")) return;
    l.remove_prefix(5);
    if (l.starts_with(' ')) l.remove_prefix(1);
    if (data_too_long_) return;
    if (data_.size() + l.size() + 1 > kMaxMeteredLineBytes) {
      data_too_long_ = true;
      return;
    }
    if (!data_.empty()) data_.push_back('\n');
    data_.append(l);
  }

  void dispatch() {
    bool dropped = data_too_long_;
    data_too_long_ = false;
    std::string_view event = text::TrimSpace(data_);
    if (!dropped && !event.empty() && event != "[DONE]") {
      if (chat_) {
        chatEvent(event);
      } else {
        responsesEvent(event);
      }
    }
    data_.clear();  // keeps its capacity: no allocation per event
  }

  void chatEvent(std::string_view event) {
    if (!chatMayMatter(event, model_, false)) return;
    auto doc = json::Parse(event);
    if (!doc) return;
    ModelAndUsage chunk;
    if (!decodeModelAndUsage(doc->Root(), &chunk)) return;
    if (!chunk.model.empty()) model_ = std::move(chunk.model);
    if (auto u = toStore(chunk.usage)) usage_ = u;
  }

  void responsesEvent(std::string_view event) {
    if (!responsesMayMatter(event, false)) return;
    auto doc = json::Parse(event);
    if (!doc) return;
    std::string type;
    std::string message;
    std::string model;
    std::optional<OpenAIUsage> usage;
    std::optional<std::string> error_message;  // response.error, a pointer to {message}
    bool ok = decodeObject(doc->Root(), [&](std::string_view k, Value m) {
      if (keyIs(k, "type")) return decodeString(m, &type);
      if (keyIs(k, "message")) return decodeString(m, &message);
      if (keyIs(k, "response")) {
        return decodeObject(m, [&](std::string_view rk, Value rv) {
          if (keyIs(rk, "model")) return decodeString(rv, &model);
          if (keyIs(rk, "usage")) return decodePointer(rv, &usage, decodeOpenAIUsage);
          if (keyIs(rk, "error")) return decodePointer(rv, &error_message, decodeErrorMessage);
          return true;
        });
      }
      return true;
    });
    if (!ok) return;
    if (!model.empty()) model_ = std::move(model);
    if (type == "error") {
      if (!message.empty()) failure_ = std::move(message);
      return;
    }
    if (type == "response.completed" || type == "response.done" || type == "response.failed" ||
        type == "response.incomplete") {
      if (auto u = toStore(usage)) usage_ = u;
      if (error_message && !error_message->empty()) failure_ = std::move(*error_message);
    }
  }

  bool chat_;
  sse::LineSplitter lines_{sse::LineEnds::kLF, kMaxMeteredLineBytes};
  std::string data_;
  bool data_too_long_ = false;  // the event's data passed kMaxMeteredLineBytes: drop it
  std::optional<store::Usage> usage_;
  std::string model_;
  std::string failure_;
};

}  // namespace

std::unique_ptr<UsageReader> NewUsageReader(std::string_view protocol) {
  if (protocol == ir::kOpenAIChat) return std::make_unique<OpenAISSE>(true);
  if (protocol == ir::kOpenAIResponses) return std::make_unique<OpenAISSE>(false);
  return std::make_unique<AnthropicSSE>();
}

UsageResult JSONUsage(std::string_view protocol, std::string_view body) {
  UsageResult r;
  // The decode takes only a valid document but reads just two top-level members: one pass over
  // the answer, then a parse of those members alone. Another value than an object decodes none.
  auto members = json::ObjectMembers(body);
  if (!members) return r;
  const bool openai = ir::IsOpenAI(protocol);
  ModelAndUsage answer;
  // The gateway's own Usage form for Anthropic: its four member names, absent counts 0.
  std::string model;
  std::optional<store::Usage> usage;
  auto decodeUsage = [](Value v, store::Usage* u) {
    return decodeObject(v, [&](std::string_view uk, Value uv) {
      if (keyIs(uk, "input_tokens")) return decodePlainInt(uv, &u->input_tokens);
      if (keyIs(uk, "output_tokens")) return decodePlainInt(uv, &u->output_tokens);
      if (keyIs(uk, "cache_read_input_tokens")) {
        return decodePlainInt(uv, &u->cache_read_input_tokens);
      }
      if (keyIs(uk, "cache_creation_input_tokens")) {
        return decodePlainInt(uv, &u->cache_creation_input_tokens);
      }
      return true;
    });
  };
  bool ok = true;
  // Go keeps decoding after a mismatch; the result is discarded either way.
  for (const json::RawMember& m : *members) {
    const bool is_model = keyIs(m.key, "model");
    if (!is_model && !keyIs(m.key, "usage")) continue;
    auto doc = json::Parse(m.value);
    if (!doc) return r;  // cannot happen: the document is valid
    Value v = doc->Root();
    if (openai) {
      ok = decodeModelAndUsageMember(m.key, v, &answer) && ok;
    } else if (is_model) {
      ok = decodeString(v, &model) && ok;
    } else {
      ok = decodePointer(v, &usage, decodeUsage) && ok;
    }
  }
  if (!ok) return r;
  if (openai) {
    r.usage = toStore(answer.usage);
    r.model = std::move(answer.model);
    return r;
  }
  r.usage = usage;
  r.model = std::move(model);
  return r;
}

}  // namespace zuvo::relay
