// The JSON parser: the wide and baseline string decoders build the same document or fail with
// the same error, Valid agrees with Parse, and a written document parses back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/json.h"
#include "base/json/json_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zuvo::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  internal::g_baseline_simd = true;
  auto want = Parse(text);
  internal::g_baseline_simd = false;
  auto got = Parse(text);
  if (static_cast<bool>(got) != static_cast<bool>(want) || Valid(text) != static_cast<bool>(got)) {
    std::abort();
  }
  if (!got) {
    if (got.error().message != want.error().message) std::abort();
    return 0;
  }
  auto out = Write(got->Root());
  auto out_want = Write(want->Root());
  if (static_cast<bool>(out) != static_cast<bool>(out_want)) std::abort();
  if (!out) return 0;
  if (*out != *out_want || got->ArenaBytes() != want->ArenaBytes()) std::abort();
  auto again = Parse(*out);
  if (!again) std::abort();
  auto out_again = Write(again->Root());
  if (!out_again || *out_again != *out) std::abort();
  return 0;
}
