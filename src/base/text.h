// Text helpers with the exact behaviour of the Go standard library functions the gateway's
// messages and formats are defined by: strconv quoting and number parsing, unicode/utf8,
// strings case mapping and trimming, time.Duration text and the storage setting durations.
//
// Strings are byte sequences that may hold invalid UTF-8; nothing here fails or throws on such
// input. Every function is pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zuvo::text {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// ---- UTF-8 (Go's unicode/utf8) ----

struct DecodedRune {
  char32_t rune;
  size_t width;
};

// The rune starting at s[pos] and its length in bytes. An invalid or truncated sequence gives
// (kRuneError, 1); pos at or past the end gives (kRuneError, 0). Surrogates, overlong forms and
// runes above U+10FFFF are invalid.
DecodedRune DecodeRune(std::string_view s, size_t pos = 0);
// The last rune of s[0, end) and its width, as utf8.DecodeLastRuneInString.
DecodedRune DecodeLastRune(std::string_view s, size_t end);
bool ValidUTF8(std::string_view s);
bool ValidRune(char32_t r);
// The number of runes, each invalid byte counting as one.
size_t RuneCount(std::string_view s);
// The longest prefix of s of at most `max` bytes that does not end inside a UTF-8 sequence:
// bounds a stored copy of an outside text without making its end invalid.
std::string_view PrefixBytes(std::string_view s, size_t max);
// Appends the UTF-8 form of r; an invalid rune (a surrogate, above U+10FFFF) is written as
// U+FFFD.
void AppendRune(std::string& out, char32_t r);
std::string EncodeRune(char32_t r);
// Each byte that is not part of a valid sequence replaced by U+FFFD, one per byte: what Go's
// JSON decoder does to strings, and what reading a body rune by rune gives.
std::string ReplaceInvalidUTF8(std::string_view s);
// Go's strings.ToValidUTF8: each run of invalid bytes replaced by one `replacement`.
std::string ToValidUTF8(std::string_view s, std::string_view replacement);

// ---- Quoting (Go's strconv) ----

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrint(char32_t r);
// strconv.Quote, the %q of Go's fmt: a double-quoted literal with `"` and `\` escaped, \a \b \f
// \n \r \t \v, printable runes kept as UTF-8, other runes as \uXXXX or \UXXXXXXXX, other
// control bytes as \xNN and each invalid UTF-8 byte as \xNN (lower-case hex).
std::string Quote(std::string_view s);
// strconv.QuoteRune: a single-quoted literal; `'` is escaped, `"` is not. An invalid rune is
// quoted as U+FFFD.
std::string QuoteRune(char32_t r);

// ---- Case and space (Go's strings and unicode) ----

// unicode.IsSpace: \t \n \v \f \r, space, U+0085, U+00A0 and the other White_Space runes.
bool IsSpace(char32_t r);
// strings.TrimSpace: s without leading and trailing IsSpace runes (a view into s).
std::string_view TrimSpace(std::string_view s);
// unicode.ToLower / ToUpper: the simple (one-rune) case mappings.
char32_t ToLower(char32_t r);
char32_t ToUpper(char32_t r);
// strings.ToLower / ToUpper: per-rune simple mappings. An all-ASCII text maps byte by byte;
// otherwise the text is read rune by rune, so each invalid byte comes out as U+FFFD, as in Go.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// ASCII-only lower casing that leaves every other byte alone, so offsets stay aligned.
std::string ToLowerASCII(std::string_view s);
// strings.EqualFold: equal under simple Unicode case folding ("K" equals the Kelvin sign, "ß"
// does not equal "ss"). Invalid bytes read as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);
// Whether s starts with a prefix that EqualFold-matches `prefix`.
bool HasPrefixFold(std::string_view s, std::string_view prefix);

// ---- Numbers (Go's strconv) ----

// strconv.Atoi: optional sign, base-10 digits, nothing else; fits in int64. Errors (kInvalid) read
// as Go's: `strconv.Atoi: parsing "5x": invalid syntax`, `... value out of range`.
Result<int64_t> ParseInt(std::string_view s);

struct ParseFloatOptions {
  bool allow_hex = false;         // "0x1p-2"
  bool allow_non_finite = false;  // "NaN", "Inf", "+infinity"
};
// strconv.ParseFloat(s, 64): decimal digits with an optional fraction and exponent, an optional
// sign, underscores between digits as Go allows them. Hexadecimal and non-finite forms are
// refused unless the options allow them. A value too large gives `strconv.ParseFloat: parsing
// "1e999": value out of range`; one too small rounds to zero, as in Go.
Result<double> ParseFloat(std::string_view s, ParseFloatOptions opts = {});

// ---- Go time.Duration ----

inline constexpr int64_t kNanosecond = 1;
inline constexpr int64_t kMicrosecond = 1000 * kNanosecond;
inline constexpr int64_t kMillisecond = 1000 * kMicrosecond;
inline constexpr int64_t kSecond = 1000 * kMillisecond;
inline constexpr int64_t kMinute = 60 * kSecond;
inline constexpr int64_t kHour = 60 * kMinute;

// Duration.String: "0s", "1.5s", "500ms", "1.5µs" (U+00B5), "10ns", "2h0m0s", "-1m30.5s".
std::string FormatDuration(int64_t ns);
// time.ParseDuration: a sign, then one or more decimal numbers with optional fractions, each
// followed by a unit (ns us µs μs ms s m h), or a bare "0". Errors (kInvalid) carry Go's texts:
// `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`; values beyond int64 are invalid durations.
Result<int64_t> ParseDuration(std::string_view s);

// ---- Storage setting durations ("14d", "36h", "90m") ----

inline constexpr int64_t kDay = 24 * kHour;
inline constexpr double kMaxSettingDays = 36500;
// The largest count of seconds an int64 count of nanoseconds holds.
inline constexpr double kMaxSettingSeconds = 9223372036.854776;

// The setting text of a duration: "0"; whole days "14d"; whole hours "36h"; whole minutes
// "90m"; otherwise FormatDuration ("1m30s"). Negative values carry a "-".
std::string FormatSettingDuration(int64_t ns);
// The setting duration grammar: trimmed; "" and "0" are zero; "<days>d" with a decimal day count
// from 0 to 36500, optionally followed by a Go duration ("1d12h"); or a Go duration alone,
// which must not be negative. Errors (kInvalid): `invalid duration "<trimmed text>"` for a bad
// day count, `invalid duration "<part>" (use e.g. "14d", "36h")` for a bad duration part, and
// "duration out of range" when days plus the rest exceed int64.
Result<int64_t> ParseSettingDuration(std::string_view s);
// A setting given as a JSON number of seconds: from 0 to kMaxSettingSeconds, else
// "duration out of range" (NaN included); the part below a nanosecond is dropped.
Result<int64_t> SettingDurationFromSeconds(double seconds);

namespace internal {
// The quoting of Go's time package messages: `"` and `\` escaped, every byte below 0x20 or above
// 0x7F as \xNN.
std::string QuoteTimeText(std::string_view s);
}  // namespace internal

}  // namespace zuvo::text
