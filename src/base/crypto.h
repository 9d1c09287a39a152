// Hashing, secure randomness, Base64 and constant-time comparison.
//
// Every function here is thread-safe. Digests and random bytes are raw bytes in std::string.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zuvo::crypto {

inline constexpr size_t kSha256Size = 32;

// The SHA-256 digest of `data`: 32 raw bytes.
std::string Sha256(std::string_view data);
// The digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// An incremental SHA-256. Not thread-safe: one owner feeds it.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::string_view data);
  // The digest of everything fed so far (32 raw bytes); the hasher starts over afterwards.
  std::string Finish();
  std::string FinishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hexadecimal of raw bytes.
std::string HexEncode(std::string_view bytes);

// `n` cryptographically secure random bytes (OpenSSL's generator, the kernel's as a fallback).
// Like Go's crypto/rand it does not fail: with no entropy source at all the process aborts.
std::string RandomBytes(size_t n);
// 2 * nbytes lower-case hexadecimal digits of secure random bytes.
std::string RandomHex(size_t nbytes);
// The same for ids made on every request (request ids): the bytes come from the same secure
// generator, drawn 4 KiB at a time into a per-thread buffer (refilled in a forked child), so an
// id costs a copy instead of a generator call. Keys and tokens use RandomHex.
std::string RandomIDHex(size_t nbytes);
// A uniform number in [0, 1), never 1. A per-thread generator seeded from RandomBytes, so it is
// fast and safe to call from any thread; not for secrets.
double RandomFloat();

// Standard Base64 (RFC 4648 alphabet, padded), as Go's base64.StdEncoding.
std::string Base64Encode(std::string_view data);
// Decodes standard padded Base64. Line feeds and carriage returns are ignored (as Go does);
// any other byte outside the alphabet, wrong padding or a truncated group fails with kInvalid
// "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);
// URL-safe alphabet without padding (Go's base64.RawURLEncoding).
std::string Base64URLEncode(std::string_view data);
Result<std::string> Base64URLDecode(std::string_view text);

// True when a and b are equal. Different lengths give false at once (the length is no secret);
// equal lengths always compare every byte, so the time does not tell where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace zuvo::crypto
