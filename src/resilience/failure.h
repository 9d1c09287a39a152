// Failure classification: what went wrong with an upstream call, read from its status, its
// headers and the error body the provider sent (Anthropic, OpenAI, OpenRouter and the
// OpenAI-compatible local servers), or from a transport error or a stream event.
//
// Every function here is pure apart from reading the clock for HTTP-date waits, never fails and
// is safe on any thread. The patterns are compiled once, on first use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/http.h"
#include "base/json/json.h"
#include "base/result.h"

namespace zuvo::resilience {

enum class FailureClass {
  kContextOverflow,
  kOutputTooLarge,
  kRateLimited,
  kOverloaded,
  kProviderError,
  kModelUnavailable,
  kAuth,
  kBadRequest,
  kUnknown,
};

// Every class, in the order the settings view lists them.
inline constexpr std::array<FailureClass, 9> kFailureClasses = {
    FailureClass::kContextOverflow,
    FailureClass::kOutputTooLarge,
    FailureClass::kRateLimited,
    FailureClass::kOverloaded,
    FailureClass::kProviderError,
    FailureClass::kModelUnavailable,
    FailureClass::kAuth,
    FailureClass::kBadRequest,
    FailureClass::kUnknown,
};

// "context_overflow", "rate_limited", ...
std::string_view FailureClassName(FailureClass c);
// The class of a name; nullopt for an unknown name.
std::optional<FailureClass> ParseFailureClass(std::string_view name);

// The longest wait a provider may ask for.
inline constexpr int64_t kMaxRetryAfterNs = 600LL * 1000 * 1000 * 1000;
// How much of a body without any message becomes the message.
inline constexpr size_t kMaxRawMessageBytes = 500;
// Error bodies nest wrappers inside wrappers; values deeper than this are not looked at.
inline constexpr int kMaxWalkDepth = 16;

// A classified upstream failure with the numbers its message names.
struct Failure {
  FailureClass failure_class = FailureClass::kUnknown;
  int status = 0;
  std::string message;
  std::string outer;  // the outermost message, when it differs from `message`
  std::string type;   // the provider's error type, or a telling error code
  std::string upstream_provider;
  int64_t retry_after_ns = 0;  // 0..kMaxRetryAfterNs
  int64_t window = 0;
  int64_t input = 0;
  int64_t output = 0;
  int64_t max_output = 0;

  std::string_view class_name() const { return FailureClassName(failure_class); }
  // Writes the failure as one JSON object: class, status, message, then the optional members
  // (outer, type, upstream_provider, retry_after_ns, window, input, output, max_output), each
  // omitted when empty or 0.
  void WriteJSON(json::Writer& w) const;
};

// Classifies an upstream answer with status >= 400 (or any status: below 400 it is `unknown`).
// `headers` may be null. `clock` dates a Retry-After given as an HTTP date.
Failure Classify(int status, const http::Header* headers, std::string_view body,
                 const Clock& clock = SystemClock());

// A failed exchange: `provider_error` with the error's text, prefixed "upstream timed out: " when
// the error is a time-out.
Failure ClassifyTransport(const Error& err);

// The failure an event at the start of a stream carries, or nullopt when the event is no error.
std::optional<Failure> ClassifyStreamEvent(std::string_view event, std::string_view data);

// The status an error type or code implies ("rate_limit_error" -> 429), 0 when none.
int StatusForType(std::string_view type);

}  // namespace zuvo::resilience
