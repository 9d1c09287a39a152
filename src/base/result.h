// Failures as values: every fallible operation returns Result<T>.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace zuvo {

// A small set of codes so callers branch on what happened, never on message texts.
enum class Code {
  kUnknown,
  kInvalid,      // bad input: a value, a body, a setting
  kNotFound,     // a file, record or entry that does not exist
  kExists,       // already there
  kPermission,   // refused by the OS or by a rule
  kTooLarge,     // over a size limit
  kTimeout,      // a deadline passed ("context deadline exceeded")
  kCanceled,     // the caller went away ("context canceled")
  kUnavailable,  // transport failure: connect, reset, DNS
  kIO,           // other I/O failure
  kEOF,          // the input ended early
  kMalformed,    // a peer broke the protocol's framing (a bad chunk size, an over-long trailer)
};

struct Error {
  Code code = Code::kUnknown;
  std::string message;

  Error() = default;
  Error(Code c, std::string msg) : code(c), message(std::move(msg)) {}

  // "prefix: message", keeping the code, as errors wrapped with a step name read.
  [[nodiscard]] Error Wrap(std::string_view prefix) const {
    return Error(code, fmt::format("{}: {}", prefix, message));
  }
  bool Is(Code c) const { return code == c; }
};

// tl::expected with nothing added but [[nodiscard]] on the type, so no caller drops a failure
// unseen; a deliberate drop says so with (void) and why.
template <typename T = void>
class [[nodiscard]] Result : public tl::expected<T, Error> {
  using Base = tl::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  // What tl::expected's own operations (map, and_then, ...) return.
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

inline tl::unexpected<Error> Fail(Code code, std::string message) {
  return tl::unexpected<Error>(Error(code, std::move(message)));
}
inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }

template <typename... Args>
tl::unexpected<Error> Failf(Code code, fmt::format_string<Args...> f, Args&&... args) {
  return Fail(code, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace zuvo

#define ZUVO_CONCAT_INNER_(a, b) a##b
#define ZUVO_CONCAT_(a, b) ZUVO_CONCAT_INNER_(a, b)

// ZUVO_TRY(expr): returns the error of a failed Result from the enclosing function.
#define ZUVO_TRY(expr)                                              \
  do {                                                              \
    auto&& zuvo_try_r_ = (expr);                                    \
    if (!zuvo_try_r_) return ::tl::unexpected(zuvo_try_r_.error()); \
  } while (0)

// ZUVO_ASSIGN_OR_RETURN(lhs, expr): lhs = *expr, or returns its error.
#define ZUVO_ASSIGN_OR_RETURN(lhs, expr) \
  ZUVO_ASSIGN_OR_RETURN_IMPL_(ZUVO_CONCAT_(zuvo_aor_, __LINE__), lhs, expr)
#define ZUVO_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)          \
  auto tmp = (expr);                                         \
  if (!tmp) return ::tl::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
