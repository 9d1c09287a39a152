// The TOML scanner and the Codex edits built on it, on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "setup/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace in = zuvo::setup::internal;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)in::ParseTOML(text);
  (void)in::ReadCodex(text);
  bool removed = false;
  (void)in::CodexRemove(text, &removed);
  if (auto applied = in::CodexApply(text, "http://127.0.0.1:4777")) {
    // What setup writes must read back, and undo must take it away again.
    if (!in::ParseTOML(*applied)) __builtin_trap();
    if (!in::CodexRemove(*applied, &removed) || !removed) __builtin_trap();
  }
  if (size > 0 && size < 512) (void)in::UnquoteTOML(text);
  return 0;
}
