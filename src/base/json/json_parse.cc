// Parsing: text to Document, Valid and OrderedMembers.
#include <fmt/format.h>

#include <array>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/json/json.h"
#include "base/json/json_internal.h"

namespace zuvo::json {
namespace internal {

int g_simd_cap = 2;

std::string describeChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

Error ScanErrorToError(const ScanError& e, bool first) {
  switch (e.kind) {
    case ScanFail::kEmpty:
      return Error(Code::kEOF, first ? "EOF" : "unexpected end of JSON input");
    case ScanFail::kTruncated:
      return Error(Code::kEOF, first ? "unexpected EOF" : "unexpected end of JSON input");
    default:
      return Error(Code::kInvalid, fmt::format("{} at offset {}", e.message, e.offset));
  }
}

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

char* appendRune(char* out, uint32_t r) {
  if (r < 0x80) {
    *out++ = static_cast<char>(r);
  } else if (r < 0x800) {
    *out++ = static_cast<char>(0xC0 | (r >> 6));
    *out++ = static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (r >> 12));
    *out++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (r >> 18));
    *out++ = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (r & 0x3F));
  }
  return out;
}

// The code unit of the \uXXXX escape at p (p[0] == '\\'), or -1 when p holds none.
int escapedUnit(const char* p, const char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  int v = 0;
  for (int i = 2; i < 6; ++i) {
    int h = hexVal(static_cast<unsigned char>(p[i]));
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

// Where scanDecode writes decoded text: Begin gives room for at least n bytes, Grow keeps the
// len bytes written so far and gives n more, End hands the text out.
struct StringOut {
  std::string* buf;
  char* Begin(size_t n, char** limit) {
    if (buf->size() < n) buf->resize(std::max(n, buf->size() * 2));
    *limit = buf->data() + buf->size();
    return buf->data();
  }
  char* Grow(char*, size_t len, size_t n, char** limit) {
    buf->resize(std::max(len + n, buf->size() * 2));
    *limit = buf->data() + buf->size();
    return buf->data();
  }
  void End(char*) {}
};

// Decodes straight into the arena, so the text is written once.
struct ArenaOut {
  Arena* arena;
  char* Begin(size_t n, char** limit) {
    char* p = arena->Room(n);
    *limit = arena->end();
    return p;
  }
  char* Grow(char* out, size_t len, size_t n, char** limit) {
    char* p = arena->Move(out, len, len + n);
    *limit = arena->end();
    return p;
  }
  void End(char* dst) { arena->Commit(dst); }
};

// The byte each one-letter escape stands for; 0 for the others.
constexpr auto kUnescape = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

// Room a decoding step leaves for the exact code that reads the byte it stopped at (an escape
// writes at most 4 bytes).
constexpr ptrdiff_t kAfterStep = 16;

#if defined(__x86_64__)
namespace {

// The bytes of a 64-byte block where its UTF-8 is seen to be invalid, the block taken as coming
// after ASCII. The nibble lookups of Keiser and Lemire: each byte is judged with the one before
// it; a continuation missing after a three- or four-byte lead shows at the byte that should be
// one. So the bytes before an ASCII byte are valid UTF-8 when no error shows up to it.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) uint64_t utf8ErrorsAVX512(__m512i v) {
  constexpr uint8_t kTooShort = 1 << 0;
  constexpr uint8_t kTooLong = 1 << 1;
  constexpr uint8_t kOverlong3 = 1 << 2;
  constexpr uint8_t kTooLarge = 1 << 3;
  constexpr uint8_t kSurrogate = 1 << 4;
  constexpr uint8_t kOverlong2 = 1 << 5;
  constexpr uint8_t kTooLarge1000 = 1 << 6;
  constexpr uint8_t kOverlong4 = 1 << 6;
  constexpr uint8_t kTwoConts = 1 << 7;
  constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;
  constexpr uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
  constexpr uint8_t kCont = kTooLong | kOverlong2 | kTwoConts;
  // By the high nibble of the byte before, its low nibble, the high nibble of the byte.
  static constexpr uint8_t kLanes[3][16] = {
      {kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts,
       kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
       kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4},
      {kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry, kCarry,
       kCarry | kTooLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
       kLarge | kSurrogate, kLarge, kLarge},
      {kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
       kCont | kOverlong3 | kTooLarge1000 | kOverlong4, kCont | kOverlong3 | kTooLarge,
       kCont | kSurrogate | kTooLarge, kCont | kSurrogate | kTooLarge, kTooShort, kTooShort,
       kTooShort, kTooShort}};
  // Each 16-byte lane looks up in its own copy.
  alignas(64) static constexpr auto kTables = [] {
    std::array<std::array<uint8_t, 64>, 3> t{};
    for (int k = 0; k < 3; ++k) {
      for (int i = 0; i < 64; ++i) t[k][i] = kLanes[k][i % 16];
    }
    return t;
  }();
  const __m512i byte1_high = _mm512_load_si512(kTables[0].data());
  const __m512i byte1_low = _mm512_load_si512(kTables[1].data());
  const __m512i byte2_high = _mm512_load_si512(kTables[2].data());
  // The bytes 1, 2 and 3 places back, zero before the block.
  const __m512i index = _mm512_set_epi8(
      63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41,
      40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18,
      17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const __m512i one = _mm512_set1_epi8(1);
  const __m512i i1 = _mm512_sub_epi8(index, one);
  const __m512i i2 = _mm512_sub_epi8(i1, one);
  const __m512i i3 = _mm512_sub_epi8(i2, one);
  const __m512i prev1 = _mm512_maskz_permutexvar_epi8(~uint64_t{1}, i1, v);
  const __m512i prev2 = _mm512_maskz_permutexvar_epi8(~uint64_t{3}, i2, v);
  const __m512i prev3 = _mm512_maskz_permutexvar_epi8(~uint64_t{7}, i3, v);
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  const __m512i prev1_high = _mm512_and_si512(_mm512_srli_epi16(prev1, 4), nibble);
  const __m512i v_high = _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble);
  const __m512i special = _mm512_and_si512(
      _mm512_and_si512(_mm512_shuffle_epi8(byte1_high, prev1_high),
                       _mm512_shuffle_epi8(byte1_low, _mm512_and_si512(prev1, nibble))),
      _mm512_shuffle_epi8(byte2_high, v_high));
  // A continuation is due two bytes after a lead of three or more, three after one of four.
  const __m512i due =
      _mm512_or_si512(_mm512_subs_epu8(prev2, _mm512_set1_epi8(static_cast<char>(0xE0 - 0x80))),
                      _mm512_subs_epu8(prev3, _mm512_set1_epi8(static_cast<char>(0xF0 - 0x80))));
  const __m512i errors =
      _mm512_xor_si512(_mm512_and_si512(due, _mm512_set1_epi8(static_cast<char>(0x80))), special);
  return _mm512_test_epi8_mask(errors, errors);
}

// Decodes 64 bytes a step while they hold only ASCII text and one-letter escapes: the escapes'
// codes come from the backslash mask at once (see skipStringAVX512), are translated by one
// table lookup, and the escaping backslashes are squeezed out; valid UTF-8 is kept. Stops
// before the first byte the exact code must read (closing quote, \u or bad escape, control
// byte, invalid UTF-8), or when fewer than 64 bytes of input or 64 + kAfterStep of room are left.
__attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2"))) void decodeBlocksAVX512(
    const char** qp, const char* end, char** dstp, const char* limit) {
  constexpr uint64_t kOdd = 0xAAAAAAAAAAAAAAAAull;
  // kUnescape for the bytes below 0x80, as two 64-byte halves of one permutation.
  alignas(64) static constexpr std::array<char, 128> kTable = [] {
    std::array<char, 128> t{};
    for (int i = 0; i < 128; ++i) t[i] = kUnescape[i];
    return t;
  }();
  const __m512i lo = _mm512_load_si512(kTable.data());
  const __m512i hi = _mm512_load_si512(kTable.data() + 64);
  const char* q = *qp;
  char* dst = *dstp;
  while (end - q >= 64 && limit - dst >= 64 + kAfterStep) {
    const __m512i v = _mm512_loadu_si512(q);
    const uint64_t slashes = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\'));
    const uint64_t quotes = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"'));
    const uint64_t controls = _mm512_cmplt_epu8_mask(v, _mm512_set1_epi8(0x20));
    const uint64_t high = _mm512_movepi8_mask(v);
    // q never starts inside an escape, so no carry comes in.
    const uint64_t codes = (((slashes << 1) | kOdd) - slashes) ^ kOdd;
    const uint64_t escaped = codes ^ slashes;
    const uint64_t escapers = codes & slashes;
    const __m512i plain = _mm512_permutex2var_epi8(lo, v, hi);
    const uint64_t simple = _mm512_test_epi8_mask(plain, plain) & ~high;
    // Stop at the special byte, or at the backslash of an escape read exactly or split off.
    const uint64_t stop = ((quotes | controls) & ~escaped) | ((escaped & ~simple) >> 1) |
                          (escapers & (uint64_t{1} << 63));
    uint64_t run = stop != 0 ? (stop & -stop) - 1 : ~uint64_t{0};  // the bytes decoded now
    bool done = stop != 0;
    if ((high & run) != 0) {
      // Valid UTF-8 stands as it is. A sequence that may go on past the block waits for the
      // next step; invalid bytes are the exact code's.
      if (!done) {
        const uint64_t cut =
            (_mm512_cmpge_epu8_mask(v, _mm512_set1_epi8(static_cast<char>(0xC0))) >> 63 << 63) |
            (_mm512_cmpge_epu8_mask(v, _mm512_set1_epi8(static_cast<char>(0xE0))) >> 62 << 62) |
            (_mm512_cmpge_epu8_mask(v, _mm512_set1_epi8(static_cast<char>(0xF0))) >> 61 << 61);
        if (cut != 0) run = (cut & -cut) - 1;
      }
      if ((utf8ErrorsAVX512(v) & ((run << 1) | 1)) != 0) {
        const uint64_t first = (stop | high) & -(stop | high);
        run = first - 1;
        done = true;
      }
    }
    const uint64_t keep = run & ~escapers;
    const __m512i text = _mm512_mask_mov_epi8(v, escaped, plain);
    _mm512_storeu_si512(dst, _mm512_maskz_compress_epi8(keep, text));
    dst += __builtin_popcountll(keep);
    q += __builtin_popcountll(run);
    if (done) break;
  }
  *qp = q;
  *dstp = dst;
}

// Decodes 32 bytes a step as decodeBlocksAVX512 does, for machines without AVX-512: the escape
// codes are translated by a nibble lookup, the backslashes squeezed out 8 bytes at a time by
// shuffles from a table, and non-ASCII bytes are left to the exact code.
__attribute__((target("avx2,popcnt,bmi"))) void decodeBlocksAVX2(const char** qp, const char* end,
                                                                 char** dstp, const char* limit) {
  constexpr uint32_t kOdd = 0xAAAAAAAAu;
  // Letter escapes and the backslash by bits 1-4 of the code: the code each slot stands for
  // (a byte of other bits 1-4 where none does), and its meaning.
  alignas(16) static constexpr auto kLookup = [] {
    std::array<std::array<char, 16>, 2> t{};
    for (int i = 0; i < 16; ++i) t[0][i] = static_cast<char>(((i + 1) & 15) << 1);
    for (char c : {'b', 'f', 'n', 'r', 't', '\\'}) {
      t[0][(c >> 1) & 15] = c;
      t[1][(c >> 1) & 15] = kUnescape[static_cast<unsigned char>(c)];
    }
    return t;
  }();
  // For each 8-bit mask, the shuffle that packs the bytes it keeps to the front.
  static constexpr auto kPack = [] {
    std::array<uint64_t, 256> t{};
    for (int m = 0; m < 256; ++m) {
      int k = 0;
      for (int i = 0; i < 8; ++i) {
        if (m & (1 << i)) t[m] |= static_cast<uint64_t>(i) << (8 * k++);
      }
    }
    return t;
  }();
  const __m256i expect = _mm256_broadcastsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i*>(kLookup[0].data())));
  const __m256i meaning = _mm256_broadcastsi128_si256(
      _mm_load_si128(reinterpret_cast<const __m128i*>(kLookup[1].data())));
  // Spreads a 32-bit mask to one byte per bit.
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                                          2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  const __m256i bit = _mm256_set1_epi64x(static_cast<int64_t>(0x8040201008040201ull));
  const char* q = *qp;
  char* dst = *dstp;
  while (end - q >= 32 && limit - dst >= 32 + kAfterStep) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
    const uint32_t slashes =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))));
    const uint32_t quotes =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'))));
    const __m256i ctl = _mm256_set1_epi8(0x1F);
    const uint32_t controls = static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(v, ctl), ctl)));
    const uint32_t high = static_cast<uint32_t>(_mm256_movemask_epi8(v));
    const uint32_t codes = (((slashes << 1) | kOdd) - slashes) ^ kOdd;
    const uint32_t escaped = codes ^ slashes;
    const uint32_t escapers = codes & slashes;
    const __m256i slot = _mm256_and_si256(_mm256_srli_epi16(v, 1), _mm256_set1_epi8(15));
    const __m256i letter = _mm256_cmpeq_epi8(v, _mm256_shuffle_epi8(expect, slot));
    const uint32_t simple =
        static_cast<uint32_t>(_mm256_movemask_epi8(letter)) | quotes |
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('/'))));
    const uint32_t stop = ((quotes | controls | high) & ~escaped) | ((escaped & ~simple) >> 1) |
                          (escapers & (uint32_t{1} << 31));
    const uint32_t run = stop != 0 ? (stop & -stop) - 1 : ~uint32_t{0};
    const __m256i at = _mm256_cmpeq_epi8(
        _mm256_and_si256(_mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(escaped)), spread),
                         bit),
        bit);
    const __m256i text =
        _mm256_blendv_epi8(v, _mm256_shuffle_epi8(meaning, slot), _mm256_and_si256(at, letter));
    const uint32_t keep = run & ~escapers;
    for (int half = 0; half < 2; ++half) {
      const __m128i h =
          half == 0 ? _mm256_castsi256_si128(text) : _mm256_extracti128_si256(text, 1);
      const uint32_t k0 = (keep >> (16 * half)) & 0xFF;
      const uint32_t k1 = (keep >> (16 * half + 8)) & 0xFF;
      const __m128i shuffle = _mm_add_epi8(
          _mm_set_epi64x(static_cast<int64_t>(kPack[k1]), static_cast<int64_t>(kPack[k0])),
          _mm_set_epi64x(0x0808080808080808, 0));
      const __m128i packed = _mm_shuffle_epi8(h, shuffle);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), packed);
      dst += __builtin_popcount(k0);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_unpackhi_epi64(packed, packed));
      dst += __builtin_popcount(k1);
    }
    q += __builtin_popcount(run);
    if (stop != 0) break;
  }
  *qp = q;
  *dstp = dst;
}

// The widest string decoder this machine runs, within g_simd_cap: 2 AVX-512, 1 AVX2, 0 none.
int decodeLevel() {
  static const int level =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
              __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2")
          ? 2
      : __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
              __builtin_cpu_supports("bmi")
          ? 1
          : 0;
  return std::min(level, g_simd_cap);
}

}  // namespace
#endif

// The plain phase keeps the text a view into the source, the common case; the first escape or
// invalid byte switches to decoding into the sink.
template <class Out>
bool scanDecodeTo(const char* base, const char* p, const char* end, const char** after,
                  std::string_view* text, Out& sink, ScanError* err) {
  auto truncated = [&] {
    err->kind = ScanFail::kTruncated;
    err->offset = static_cast<size_t>(end - base);
    return false;
  };
  auto syntax = [&](const char* at, const char* what) {
    err->kind = ScanFail::kSyntax;
    err->offset = static_cast<size_t>(at - base);
    err->message =
        "invalid character " + describeChar(static_cast<unsigned char>(*at)) + " " + what;
    return false;
  };
  const char* q = p + 1;
  // Plain phase: no output while the text can stay a view (ASCII and valid UTF-8).
  for (;;) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i slash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - q >= 16) {
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, slash)),
                               _mm_cmplt_epi8(b, space));
      int mask = _mm_movemask_epi8(m);
      if (mask != 0) {
        q += __builtin_ctz(static_cast<unsigned>(mask));
        goto stop;
      }
      q += 16;
    }
#endif
    while (q < end) {
      unsigned char c = static_cast<unsigned char>(*q);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++q;
    }
#if defined(__SSE2__)
  stop:
#endif
    if (q == end) return truncated();
    unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      *text = std::string_view(p + 1, static_cast<size_t>(q - p - 1));
      *after = q + 1;
      return true;
    }
    if (c == '\\') break;
    if (c < 0x20) return syntax(q, "in string literal");
    auto* u = reinterpret_cast<const unsigned char*>(q);
    auto* ue = reinterpret_cast<const unsigned char*>(end);
    size_t n = 0;
    while (u < ue && *u >= 0x80 && (n = utf8Len(u, ue)) != 0) u += n;
    q = reinterpret_cast<const char*>(u);
    if (u < ue && *u >= 0x80) break;  // an invalid byte: decode from here
  }
  // Decoding phase: the plain prefix, then everything else, into the sink.
  size_t prefix = static_cast<size_t>(q - p - 1);
  char* limit = nullptr;
  char* out = sink.Begin(prefix + 64, &limit);
  std::memcpy(out, p + 1, prefix);
  char* dst = out + prefix;
  auto ensure = [&](size_t need) {
    if (static_cast<size_t>(limit - dst) >= need) return;
    size_t len = static_cast<size_t>(dst - out);
    out = sink.Grow(out, len, need, &limit);
    dst = out + len;
  };
#if defined(__x86_64__)
  const int level = decodeLevel();
#endif
  for (;;) {
    ensure(64 + kAfterStep);
#if defined(__x86_64__)
    if (level == 2 && end - q >= 64) {
      decodeBlocksAVX512(&q, end, &dst, limit);
    } else if (level == 1 && end - q >= 32) {
      decodeBlocksAVX2(&q, end, &dst, limit);
    } else
#endif
#if defined(__SSE2__)
        if (end - q >= 16) {
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i slash = _mm_set1_epi8('\\');
      const __m128i space = _mm_set1_epi8(0x20);
      // Store the whole chunk, keep the part before the first special byte.
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), b);
      __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, slash)),
                               _mm_cmplt_epi8(b, space));
      int mask = _mm_movemask_epi8(m);
      if (mask == 0) {
        q += 16;
        dst += 16;
        continue;
      }
      unsigned k = static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(mask)));
      q += k;
      dst += k;
    } else
#endif
    {
      while (q < end && limit - dst > 8) {
        unsigned char c = static_cast<unsigned char>(*q);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        *dst++ = *q++;
      }
    }
    if (q == end) return truncated();
    unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      *text = std::string_view(out, static_cast<size_t>(dst - out));
      *after = q + 1;
      sink.End(dst);
      return true;
    }
    if (c == '\\') {
      if (end - q < 2) return truncated();
      // A table, not a switch: the escapes of code come in no order a branch could learn.
      if (char d = kUnescape[static_cast<unsigned char>(q[1])]) {
        *dst++ = d;
        q += 2;
        continue;
      }
      if (q[1] != 'u') return syntax(q + 1, "in string escape code");
      for (int i = 2; i < 6; ++i) {
        if (q + i == end) return truncated();
        if (hexVal(static_cast<unsigned char>(q[i])) < 0) {
          return syntax(q + i, "in \\u hexadecimal character escape");
        }
      }
      uint32_t r = static_cast<uint32_t>(escapedUnit(q, end));
      q += 6;
      if (r >= 0xD800 && r < 0xE000) {
        // A valid pair is one rune; anything else is U+FFFD, and a following escape is read
        // on its own.
        int lo = escapedUnit(q, end);
        if (r < 0xDC00 && lo >= 0xDC00 && lo < 0xE000) {
          r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
          q += 6;
        } else {
          r = 0xFFFD;
        }
      }
      dst = appendRune(dst, r);
      continue;
    }
    if (c < 0x20) return syntax(q, "in string literal");
    auto* u = reinterpret_cast<const unsigned char*>(q);
    auto* ue = reinterpret_cast<const unsigned char*>(end);
    while (u < ue && *u >= 0x80 && limit - dst >= 8) {
      size_t n = utf8Len(u, ue);
      if (n == 0) {
        std::memcpy(dst, kReplacement, 3);
        dst += 3;
        ++u;
      } else {
        std::memcpy(dst, u, n);
        dst += n;
        u += n;
      }
    }
    q = reinterpret_cast<const char*>(u);
  }
}

bool scanDecode(const char* base, const char* p, const char* end, const char** after,
                std::string_view* text, std::string* buf, ScanError* err) {
  StringOut sink{buf};
  return scanDecodeTo(base, p, end, after, text, sink, err);
}

namespace {

// Builds nodes from the tokenizer's events. Children collect on one scratch stack and move
// into the arena when their container closes, so each container's items are contiguous.
class Builder {
 public:
  explicit Builder(DocState* st) : st_(st) {
    scratch_.reserve(256);
    frames_.reserve(64);
  }

  void BeginObject(const char* at) { open(Kind::kObject, at); }
  void BeginArray(const char* at) { open(Kind::kArray, at); }
  void EndObject(const char* after) { close(after); }
  void EndArray(const char* after) { close(after); }
  bool StringToken(const char* base, const char* at, const char* end, bool is_key,
                   const char** after, ScanError* err) {
    std::string_view t;
    ArenaOut sink{&st_->arena};
    if (!scanDecodeTo(base, at, end, after, &t, sink, err)) return false;
    if (is_key) {
      key_ = t.data();
      key_len_ = static_cast<uint32_t>(t.size());
      return true;
    }
    Node* n = st_->NewNode(Kind::kString);
    n->raw = at;
    n->raw_len = static_cast<uint32_t>(*after - at);
    n->str = t.data();
    n->size = static_cast<uint32_t>(t.size());
    attach(n);
    return true;
  }
  void Number(const char* begin, const char* end) {
    Node* n = st_->NewNode(Kind::kNumber);
    n->raw = n->str = begin;
    n->raw_len = n->size = static_cast<uint32_t>(end - begin);
    attach(n);
  }
  void Literal(Kind kind, bool b, const char* begin, const char* end) {
    Node* n = st_->NewNode(kind);
    n->raw = begin;
    n->raw_len = static_cast<uint32_t>(end - begin);
    if (b) n->flags = kFlagTrue;
    attach(n);
  }

  Node* root() const { return root_; }

 private:
  struct Frame {
    Node* node;
    size_t first;  // index in scratch_ of its first child
  };

  void attach(Node* n) {
    if (frames_.empty()) {
      root_ = n;
      return;
    }
    if (frames_.back().node->kind == Kind::kObject) {
      n->key = key_;
      n->key_len = key_len_;
    }
    scratch_.push_back(n);
  }
  void open(Kind kind, const char* at) {
    Node* n = st_->NewNode(kind);
    n->raw = at;
    attach(n);
    frames_.push_back(Frame{n, scratch_.size()});
  }
  void close(const char* after) {
    Frame f = frames_.back();
    frames_.pop_back();
    size_t count = scratch_.size() - f.first;
    Node* n = f.node;
    if (count > 0) {
      n->items = st_->NewItems(count);
      std::memcpy(n->items, scratch_.data() + f.first, count * sizeof(Node*));
    }
    n->size = n->cap = static_cast<uint32_t>(count);
    n->raw_len = static_cast<uint32_t>(after - n->raw);
    scratch_.resize(f.first);
  }

  DocState* st_;
  Node* root_ = nullptr;
  std::vector<Node*> scratch_;
  std::vector<Frame> frames_;
  const char* key_ = nullptr;
  uint32_t key_len_ = 0;
};

#if defined(__x86_64__)
// Past the closing quote of the string token at p when it is certainly valid, else nullptr (the
// exact scan then reads it, errors and all). Long texts with many escapes (code in answers) are
// checked 64 bytes a step: the escaped bytes of a block come from its backslash mask at once
// (a run of backslashes escapes every other byte after its start), then their codes are
// compared in the vector, so an escape costs nothing of its own.
__attribute__((target("avx512f,avx512bw"))) const char* skipStringAVX512(const char* p,
                                                                         const char* end) {
  constexpr uint64_t kOdd = 0xAAAAAAAAAAAAAAAAull;
  const __m512i space_v = _mm512_set1_epi8(0x20);
  auto hex = [](char c) { return hexVal(static_cast<unsigned char>(c)) >= 0; };
  const char* q = p + 1;
  uint64_t carry = 0;  // bit 0: q[0] is the code of an escape begun in the block before
  while (end - q >= 64) {
    const __m512i v = _mm512_loadu_si512(q);
    const uint64_t quotes = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"'));
    const uint64_t slashes = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\'));
    const uint64_t controls = _mm512_cmplt_epu8_mask(v, space_v);
    // The bytes escaped: odd and even runs of backslashes told apart by one subtraction.
    const uint64_t starts = slashes & ~carry;
    const uint64_t codes = (((starts << 1) | kOdd) - starts) ^ kOdd;
    const uint64_t escaped = codes ^ (slashes | carry);
    carry = (codes & slashes) >> 63;
    const uint64_t closing = quotes & ~escaped;
    const uint64_t range =
        closing != 0 ? (uint64_t{1} << __builtin_ctzll(closing)) - 1 : ~uint64_t{0};
    if ((controls & range) != 0) return nullptr;
    const uint64_t esc = escaped & range;
    if (esc != 0) {
      uint64_t simple = 0;
      for (char c : {'"', '\\', '/', 'b', 'f', 'n', 'r', 't'}) {
        simple |= _mm512_mask_cmpeq_epi8_mask(esc, v, _mm512_set1_epi8(c));
      }
      uint64_t us = _mm512_mask_cmpeq_epi8_mask(esc, v, _mm512_set1_epi8('u'));
      if ((esc & ~(simple | us)) != 0) return nullptr;
      // \u escapes are rare: their four hex digits (never a quote, backslash or control byte,
      // so the masks stand) are checked one by one.
      for (; us != 0; us &= us - 1) {
        const char* u = q + __builtin_ctzll(us);
        if (end - u <= 4 || !hex(u[1]) || !hex(u[2]) || !hex(u[3]) || !hex(u[4])) return nullptr;
      }
    }
    if (closing != 0) return q + __builtin_ctzll(closing) + 1;
    q += 64;
  }
  return nullptr;
}

const char* skipString(const char* p, const char* end) {
  static const bool avx512 =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return avx512 && end - p > 64 ? skipStringAVX512(p, end) : nullptr;
}
#else
const char* skipString(const char*, const char*) { return nullptr; }
#endif

// Validates without building anything.
struct NullSink {
  void BeginObject(const char*) {}
  void BeginArray(const char*) {}
  void EndObject(const char*) {}
  void EndArray(const char*) {}
  bool StringToken(const char* base, const char* at, const char* end, bool, const char** after,
                   ScanError* err) {
    if (const char* e = skipString(at, end)) {
      *after = e;
      return true;
    }
    StringScan s;
    if (!scanString(base, at, end, &s, err)) return false;
    *after = s.end;
    return true;
  }
  void Number(const char*, const char*) {}
  void Literal(Kind, bool, const char*, const char*) {}
};

// Largest arena block reserved up front for one parse.
constexpr size_t kMaxFirstBlock = size_t{64} << 20;

Result<void> checkSize(size_t n) {
  if (n > kMaxInputBytes) {
    return Failf(Code::kTooLarge, "json: input of {} bytes is over the limit of {}", n,
                 kMaxInputBytes);
  }
  return {};
}

Result<Document> parseOwned(std::string&& text, bool first, size_t* consumed) {
  ZUVO_TRY(checkSize(text.size()));
  auto st = std::make_unique<DocState>();
  st->source = std::move(text);
  // Nodes of a typical body take about twice its size; one block avoids a chain of small ones.
  st->arena.Reserve(std::min(st->source.size() * 2, kMaxFirstBlock));
  const char* b = st->source.data();
  Result<Node*> root = ParseInto(st.get(), b, b + st->source.size(), first, consumed);
  if (!root) {
    // The caller keeps its bytes: a body that is not JSON still goes on as it came.
    text = std::move(st->source);
    return Fail(std::move(root.error()));
  }
  st->root = *root;
  return DocState::Wrap(std::move(st));
}

}  // namespace

Result<Node*> ParseInto(DocState* st, const char* begin, const char* end, bool first,
                        size_t* consumed) {
  Builder builder(st);
  ScanError err;
  const char* after = nullptr;
  if (!ScanValue(begin, begin, end, builder, &after, &err)) {
    return Fail(ScanErrorToError(err, first));
  }
  if (!first) {
    const char* rest = skipSpace(after, end);
    if (rest != end) {
      return Failf(Code::kInvalid, "invalid character {} after top-level value at offset {}",
                   describeChar(static_cast<unsigned char>(*rest)), rest - begin);
    }
  }
  if (consumed) *consumed = static_cast<size_t>(after - begin);
  return builder.root();
}

}  // namespace internal

using internal::DocState;
using internal::ScanError;

Result<Document> Parse(std::string_view text) {
  return internal::parseOwned(std::string(text), false, nullptr);
}
Result<Document> Parse(std::string&& text) {
  return internal::parseOwned(std::move(text), false, nullptr);
}
Result<Document> Parse(const char* text) { return Parse(std::string_view(text)); }

Result<Document> ParseFirst(std::string_view text, size_t* consumed) {
  return internal::parseOwned(std::string(text), true, consumed);
}
Result<Document> ParseFirst(std::string&& text, size_t* consumed) {
  return internal::parseOwned(std::move(text), true, consumed);
}
Result<Document> ParseFirst(const char* text, size_t* consumed) {
  return ParseFirst(std::string_view(text), consumed);
}

bool Valid(std::string_view text) {
  internal::NullSink sink;
  ScanError err;
  const char* b = text.data();
  const char* e = b + text.size();
  const char* after = nullptr;
  if (!internal::ScanValue(b, b, e, sink, &after, &err)) return false;
  return internal::skipSpace(after, e) == e;
}

namespace {

// Records the members of the root object while validating everything.
class MemberSink : public internal::NullSink {
 public:
  explicit MemberSink(std::vector<RawMember>* out) : out_(out) {}

  void BeginObject(const char* at) { open(at); }
  void BeginArray(const char* at) { open(at); }
  void EndObject(const char* after) { close(after); }
  void EndArray(const char* after) { close(after); }
  bool StringToken(const char* base, const char* at, const char* end, bool is_key,
                   const char** after, ScanError* err) {
    if (depth_ == 1 && is_key) {
      std::string_view key;
      if (!internal::scanDecode(base, at, end, after, &key, &buf_, err)) return false;
      key_.assign(key);
      return true;
    }
    if (!NullSink::StringToken(base, at, end, is_key, after, err)) return false;
    if (depth_ == 1) add(at, *after);
    return true;
  }
  void Number(const char* begin, const char* end) {
    if (depth_ == 1) add(begin, end);
  }
  void Literal(Kind, bool, const char* begin, const char* end) {
    if (depth_ == 1) add(begin, end);
  }

 private:
  void open(const char* at) {
    if (depth_ == 1) start_ = at;
    ++depth_;
  }
  void close(const char* after) {
    if (--depth_ == 1) add(start_, after);
  }
  void add(const char* begin, const char* end) {
    out_->push_back(RawMember{std::move(key_), std::string_view(begin, end - begin)});
    key_.clear();
  }

  std::vector<RawMember>* out_;
  int depth_ = 0;
  const char* start_ = nullptr;
  std::string key_;
  std::string buf_;
};

}  // namespace

Result<std::vector<RawMember>> ObjectMembers(std::string_view text) {
  const char* b = text.data();
  const char* e = b + text.size();
  ZUVO_TRY(internal::checkSize(text.size()));
  const char* p = internal::skipSpace(b, e);
  if (p == e || *p != '{') return Fail(Code::kInvalid, "not a JSON object");
  std::vector<RawMember> members;
  MemberSink sink(&members);
  ScanError err;
  const char* after = nullptr;
  if (!internal::ScanValue(b, b, e, sink, &after, &err)) {
    return Fail(internal::ScanErrorToError(err, false));
  }
  const char* rest = internal::skipSpace(after, e);
  if (rest != e) {
    return Failf(Code::kInvalid, "invalid character {} after top-level value at offset {}",
                 internal::describeChar(static_cast<unsigned char>(*rest)), rest - b);
  }
  return members;
}

Result<std::vector<RawMember>> OrderedMembers(std::string_view text) {
  using internal::skipSpace;
  const char* b = text.data();
  const char* e = b + text.size();
  auto syntax = [&](const char* at, std::string_view what) {
    return Failf(Code::kInvalid, "invalid character {} {} at offset {}",
                 internal::describeChar(static_cast<unsigned char>(*at)), what, at - b);
  };
  // Reading past the end between tokens is "EOF"; inside a token "unexpected EOF".
  auto eof = [] { return Fail(Code::kEOF, "EOF"); };
  const char* p = skipSpace(b, e);
  if (p == e) return eof();
  if (*p != '{') {
    if (*p == '}' || *p == ']' || *p == ',' || *p == ':') {
      return syntax(p, "looking for beginning of value");
    }
    if (*p != '[') {
      internal::NullSink sink;
      ScanError err;
      const char* after = nullptr;
      if (!internal::ScanValue(b, p, e, sink, &after, &err)) {
        return Fail(internal::ScanErrorToError(err, true));
      }
    }
    return Fail(Code::kInvalid, "not a JSON object");
  }
  std::vector<RawMember> members;
  p = skipSpace(p + 1, e);
  for (;;) {
    // Another member can begin unless the text ends or a closing brace or bracket comes.
    if (p == e || *p == '}' || *p == ']') return members;
    if (!members.empty()) {
      if (*p != ',') return syntax(p, "after object key:value pair");
      p = skipSpace(p + 1, e);
      if (p == e) return eof();
    }
    if (*p != '"') return syntax(p, "looking for beginning of object key string");
    ScanError err;
    const char* key_end = nullptr;
    std::string_view key;
    std::string buf;
    if (!internal::scanDecode(b, p, e, &key_end, &key, &buf, &err)) {
      return Fail(internal::ScanErrorToError(err, true));
    }
    RawMember m;
    m.key = key;
    p = skipSpace(key_end, e);
    if (p == e) return eof();
    if (*p != ':') return syntax(p, "after object key");
    p = skipSpace(p + 1, e);
    internal::NullSink sink;
    const char* after = nullptr;
    if (!internal::ScanValue(b, p, e, sink, &after, &err)) {
      return Fail(internal::ScanErrorToError(err, true));
    }
    m.value = std::string_view(p, static_cast<size_t>(after - p));
    members.push_back(std::move(m));
    p = skipSpace(after, e);
  }
}

}  // namespace zuvo::json
