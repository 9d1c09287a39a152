// The start-up repair's reading of index files, on any bytes: every line the index reader
// (fs::LineReader with the same limit) lists must come out of IndexPieceReader byte for byte,
// every line must be told whole or not and too long or not as the bytes say, and what the repair
// reads from a line (its leading id, its record) must not fail on anything; and a record read
// from a line, written again and fitted to any limit, must fit it and read back with its id and
// time, or be refused unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/fs.h"
#include "base/http.h"
#include "base/text.h"
#include "store/index_lines.h"
#include "store/record.h"

namespace {

void fitAgain(const zuvo::store::Record& r, uint8_t seed) {
  auto written = zuvo::store::Marshal(r, true);
  if (!written) return;
  auto want = zuvo::store::ParseRecord(*written);
  if (!want) return;
  const size_t max_line = 1 + (seed * 37u) % (written->size() + 8);
  std::string line = *written;
  if (!zuvo::store::internal::FitLine(&line, max_line)) {
    if (line != *written) __builtin_trap();
    return;
  }
  if (line.size() >= max_line) __builtin_trap();
  if (zuvo::text::ValidUTF8(*written) && !zuvo::text::ValidUTF8(line)) __builtin_trap();
  auto back = zuvo::store::ParseRecord(line);
  if (!back || back->id != want->id || !(back->time == want->time)) __builtin_trap();
}

// Gives the bytes in reads of at most `step`, so lines cross read boundaries everywhere.
class Trickle : public zuvo::http::Reader {
 public:
  Trickle(std::string_view data, size_t step) : data_(data), step_(step) {}
  zuvo::Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min({n, step_, data_.size()});
    std::memcpy(buf, data_.data(), k);
    data_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view data_;
  size_t step_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace in = zuvo::store::internal;
  if (size < 2) return 0;
  // Small limits, so that long lines are common; reads of any size up to a few lines.
  const size_t max_line = 2 + data[0] % 64;
  const size_t step = 1 + data[1] % 97;
  const std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
  Trickle for_pieces(text, step);
  Trickle for_lines(text, 1 + (step * 7) % 89);
  in::IndexPieceReader pieces(for_pieces, max_line);
  zuvo::fs::LineReader lines(for_lines, {.max_line = max_line});
  size_t at = 0;
  in::IndexPiece p;
  for (;;) {
    auto more = pieces.Next(&p);
    if (!more) __builtin_trap();
    if (!*more) break;
    if (at >= text.size()) __builtin_trap();
    const size_t lf = text.find('\n', at);
    const std::string_view raw =
        text.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
    at = lf == std::string_view::npos ? text.size() : lf + 1;
    if (p.whole != (lf != std::string_view::npos)) __builtin_trap();
    if (p.too_long != (raw.size() + 1 > max_line)) __builtin_trap();
    if (p.too_long) {
      if (p.text != raw.substr(0, in::kLongLineHead)) __builtin_trap();
    } else {
      std::string_view want = raw;
      if (want.ends_with('\r')) want.remove_suffix(1);
      if (p.text != want) __builtin_trap();
      std::string_view listed;
      auto next = lines.Next(&listed);
      if (!next || !*next || listed != p.text) __builtin_trap();
      (void)zuvo::store::ParseRecord(p.text);
    }
    (void)in::LeadingID(p.text);
    if (auto r = zuvo::store::ParseRecord(raw)) fitAgain(*r, data[1]);
  }
  if (at != text.size()) __builtin_trap();
  std::string_view rest;
  auto end = lines.Next(&rest);
  if (!end || *end) __builtin_trap();
  return 0;
}
