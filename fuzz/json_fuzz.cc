// The JSON parser: the string decoder's vector paths and its baseline build the same document or
// fail with the same error, Valid agrees with Parse, and a written document parses back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/json.h"
#include "base/json/json_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zuvo::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  internal::g_simd_cap = 0;
  auto want = Parse(text);
  auto want_members = OrderedMembers(text);
  auto want_out = want ? Write(want->Root()) : zuvo::Result<std::string>("");
  for (int cap : {1, 2}) {
    internal::g_simd_cap = cap;
    auto members = OrderedMembers(text);
    if (static_cast<bool>(members) != static_cast<bool>(want_members)) std::abort();
    if (members && members->size() != want_members->size()) std::abort();
    for (size_t i = 0; members && i < members->size(); ++i) {
      if ((*members)[i].key != (*want_members)[i].key) std::abort();
    }
    auto got = Parse(text);
    if (static_cast<bool>(got) != static_cast<bool>(want)) std::abort();
    if (!got) {
      if (got.error().message != want.error().message) std::abort();
      continue;
    }
    auto out = Write(got->Root());
    if (static_cast<bool>(out) != static_cast<bool>(want_out)) std::abort();
    if (out && (*out != *want_out || got->ArenaBytes() != want->ArenaBytes())) std::abort();
  }
  if (Valid(text) != static_cast<bool>(want)) std::abort();
  if (!want || !want_out) return 0;
  auto again = Parse(*want_out);
  if (!again) std::abort();
  auto out_again = Write(again->Root());
  if (!out_again || *out_again != *want_out) std::abort();
  return 0;
}
