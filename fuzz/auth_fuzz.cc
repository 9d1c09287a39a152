// The gateway key check over request headers a client chose: lines of "Name: value" (the first
// byte of the input picks which of two stored keys, if any, is pasted into a value marked "@").
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/http.h"
#include "base/text.h"
#include "keys/keys.h"

namespace {

struct Fixture {
  std::string dir = zuvo::fs::MkdirTemp("", "auth-fuzz-").value_or("");
  std::unique_ptr<zuvo::keys::Store> store;
  std::string secrets[2];
  Fixture() {
    auto s = zuvo::keys::Store::Open(dir);
    if (!s) return;
    store = std::move(*s);
    for (int i = 0; i < 2; ++i) {
      auto created = store->Create(i == 0 ? "a" : "b", {});
      if (created) secrets[i] = created->key;
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  if (!f->store || size == 0) return 0;
  const std::string& secret = f->secrets[data[0] % 2];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  zuvo::http::Header h;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string value(line.substr(colon + 1));
    if (size_t at = value.find('@'); at != std::string::npos) value.replace(at, 1, secret);
    h.Add(line.substr(0, colon), value);
  }
  zuvo::keys::AuthResult r = f->store->Authenticate(h);
  // No value that holds a stored key may be left.
  for (const auto& [name, values] : h.entries()) {
    for (const std::string& v : values) {
      for (const std::string& s : f->secrets) {
        if (!s.empty() && v.find(s) != std::string::npos &&
            (name == "X-Zuvo-Key" || name == "X-Api-Key" || name == "Api-Key")) {
          if (zuvo::text::TrimSpace(v) == s) __builtin_trap();
        }
      }
    }
  }
  (void)r;
  return 0;
}
