// Gzip decoding on the reader's side of a response body, as Go's transport does it: lazily,
// members back to back, with Go's error texts. Both of the client's paths decode with it.
// Internal to the HTTP client.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace zuvo::http::internal {

class BodyGunzip {
 public:
  // Reads compressed bytes: a count (0 at the end), or nullopt when a deadline passed.
  using Raw = std::function<Result<std::optional<size_t>>(char*, size_t)>;

  BodyGunzip();
  ~BodyGunzip();
  BodyGunzip(const BodyGunzip&) = delete;
  BodyGunzip& operator=(const BodyGunzip&) = delete;

  // Decoded bytes into `out`, pulling compressed ones from `raw` as needed; nullopt when `raw`
  // gave nullopt.
  Result<std::optional<size_t>> Read(char* out, size_t n, const Raw& raw);
  // Every decoded byte was handed out and no member is cut short (given the raw end).
  bool Ended() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace zuvo::http::internal
