// The low-level SHA-256 calls are deprecated in OpenSSL 3 in favour of EVP, but EVP costs a
// provider lookup and a context allocation per digest, several times the work of hashing an id
// or a body piece. They are the same SHA-NI code underneath.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace zuvo::crypto {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kNotInAlphabet = 0xff;

// Entropy is not a recoverable condition: Go's crypto/rand crashes too.
[[noreturn]] void dieNoEntropy() {
  std::fputs("crypto: no source of secure random bytes\n", stderr);
  std::abort();
}

void fillRandom(unsigned char* p, size_t n) {
  // RAND_bytes takes an int length; go in slices so any size works.
  constexpr size_t kMaxSlice = 1 << 30;
  while (n > 0) {
    size_t k = n < kMaxSlice ? n : kMaxSlice;
    if (RAND_bytes(p, static_cast<int>(k)) != 1) {
      size_t got = 0;
      while (got < k) {
        ssize_t r = getrandom(p + got, k - got, 0);
        if (r < 0) {
          if (errno == EINTR) continue;
          dieNoEntropy();
        }
        got += static_cast<size_t>(r);
      }
    }
    p += k;
    n -= k;
  }
}

std::string encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  size_t rest = n - i;
  if (rest == 0) return out;
  uint32_t v = uint32_t{p[i]} << 16;
  if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
  out.push_back(alphabet[v >> 18]);
  out.push_back(alphabet[(v >> 12) & 63]);
  if (rest == 2) {
    out.push_back(alphabet[(v >> 6) & 63]);
  } else if (pad) {
    out.push_back('=');
  }
  if (pad) out.push_back('=');
  return out;
}

struct DecodeMap {
  std::array<uint8_t, 256> v;
  explicit DecodeMap(const char* alphabet) {
    v.fill(kNotInAlphabet);
    for (int i = 0; i < 64; ++i)
      v[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  }
};

tl::unexpected<Error> corrupt(size_t at) {
  return Failf(Code::kInvalid, "illegal base64 data at input byte {}", at);
}

bool isNewline(char c) { return c == '\n' || c == '\r'; }

// Go's base64 decoding, quantum by quantum: newlines are skipped anywhere, padding ends the
// input, and the offset of the first bad byte is reported.
Result<std::string> decode(std::string_view src, const DecodeMap& map, bool padded) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  size_t si = 0;
  while (true) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        if (j == 1 || padded) return corrupt(si - j);
        dlen = j;
        end = true;
        break;
      }
      char in = src[si++];
      uint8_t d = map.v[static_cast<unsigned char>(in)];
      if (d != kNotInAlphabet) {
        dbuf[j] = d;
        continue;
      }
      if (isNewline(in)) {
        --j;
        continue;
      }
      if (!padded || in != '=') return corrupt(si - 1);
      if (j < 2) return corrupt(si - 1);
      if (j == 2) {
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      if (si < src.size()) return corrupt(si);
      dlen = j;
      end = true;
      break;
    }
    uint32_t v =
        (uint32_t{dbuf[0]} << 18) | (uint32_t{dbuf[1]} << 12) | (uint32_t{dbuf[2]} << 6) | dbuf[3];
    out.push_back(static_cast<char>(v >> 16));
    if (dlen > 2) out.push_back(static_cast<char>(v >> 8));
    if (dlen > 3) out.push_back(static_cast<char>(v));
    if (end) return out;
  }
}

// Per-thread generator for RandomFloat; seeding from secure bytes keeps threads apart.
std::mt19937_64& threadEngine() {
  thread_local std::mt19937_64 engine = [] {
    std::array<uint32_t, 8> words;
    fillRandom(reinterpret_cast<unsigned char*>(words.data()), sizeof(words));
    std::seed_seq seq(words.begin(), words.end());
    return std::mt19937_64(seq);
  }();
  return engine;
}

// Ids are drawn on every request; one generator call per 4 KiB instead of per id.
constexpr size_t kIDBufferBytes = 4096;

struct IDBuffer {
  std::array<unsigned char, kIDBufferBytes> bytes{};
  size_t used = kIDBufferBytes;  // empty until first use
  uint64_t generation = 0;
};

IDBuffer& idBuffer() {
  thread_local IDBuffer buffer;
  return buffer;
}

// Bumped in a forked child, so the child never hands out the parent's buffered bytes.
std::atomic<uint64_t> fork_generation{1};

uint64_t forkGeneration() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); });
    return true;
  }();
  (void)registered;
  return fork_generation.load(std::memory_order_relaxed);
}

}  // namespace

struct Sha256Hasher::State {
  SHA256_CTX ctx;
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) { SHA256_Init(&state_->ctx); }

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::Update(std::string_view data) {
  SHA256_Update(&state_->ctx, data.data(), data.size());
}

std::string Sha256Hasher::Finish() {
  std::string out(kSha256Size, '\0');
  SHA256_Final(reinterpret_cast<unsigned char*>(out.data()), &state_->ctx);
  SHA256_Init(&state_->ctx);
  return out;
}

std::string Sha256Hasher::FinishHex() { return HexEncode(Finish()); }

std::string Sha256(std::string_view data) {
  std::string out(kSha256Size, '\0');
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(reinterpret_cast<unsigned char*>(out.data()), &ctx);
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string HexEncode(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHexDigits[b >> 4];
    out[2 * i + 1] = kHexDigits[b & 15];
  }
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  fillRandom(reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

std::string RandomHex(size_t nbytes) { return HexEncode(RandomBytes(nbytes)); }

std::string RandomIDHex(size_t nbytes) {
  if (nbytes > kIDBufferBytes / 4) return RandomHex(nbytes);
  IDBuffer& b = idBuffer();
  if (b.generation != forkGeneration() || kIDBufferBytes - b.used < nbytes) {
    fillRandom(b.bytes.data(), b.bytes.size());
    b.used = 0;
    b.generation = forkGeneration();
  }
  std::string_view take(reinterpret_cast<const char*>(b.bytes.data() + b.used), nbytes);
  std::string out = HexEncode(take);
  // Spent bytes are wiped, so the buffer never holds an id that was already handed out.
  OPENSSL_cleanse(b.bytes.data() + b.used, nbytes);
  b.used += nbytes;
  return out;
}

double RandomFloat() {
  // The top 53 bits scaled by 2^-53: every value is exact and the largest is 1 - 2^-53.
  return static_cast<double>(threadEngine()() >> 11) * 0x1p-53;
}

std::string Base64Encode(std::string_view data) { return encode(data, kStdAlphabet, true); }

Result<std::string> Base64Decode(std::string_view text) {
  static const DecodeMap kMap(kStdAlphabet);
  return decode(text, kMap, true);
}

std::string Base64URLEncode(std::string_view data) { return encode(data, kURLAlphabet, false); }

Result<std::string> Base64URLDecode(std::string_view text) {
  static const DecodeMap kMap(kURLAlphabet);
  return decode(text, kMap, false);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  // CRYPTO_memcmp ORs the differences of all bytes through volatile reads: no early exit.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zuvo::crypto
