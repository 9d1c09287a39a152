#include "base/regex.h"
#include "base/text.h"
#include "ir/ir.h"
#include "pipeline/conversation.h"

namespace zuvo::pipeline {
namespace {

// Where the refusal of an Anthropic route points OpenAI clients.
constexpr std::string_view kOpenRouterOpenAIBaseURL = "https://openrouter.ai/api/v1";

// Byte-wise (Latin-1): \S then takes every byte that is not ASCII white space, invalid UTF-8
// included, as Go's regexp does; the middle dots are matched as their two UTF-8 bytes.
const RE2& markerPattern() {
  static const RE2 pattern(
      "\\[zuvo: ~(\\d+) tokens omitted \xC2\xB7 key (\\S+) \xC2\xB7 req (\\S+) \xC2\xB7 call "
      "zuvo_recall to restore\\]",
      RE2::Latin1);
  return pattern;
}

}  // namespace

std::string Marker(int64_t tokens, std::string_view key, std::string_view request_id) {
  return fmt::format(
      "[zuvo: ~{} tokens omitted \xC2\xB7 key {} \xC2\xB7 req {} \xC2\xB7 call zuvo_recall to "
      "restore]",
      tokens, key, request_id);
}

std::optional<MarkerRef> ParseMarker(std::string_view text) {
  re2::StringPiece key, request_id;
  if (!RE2::PartialMatch(regex::In(text), markerPattern(), nullptr, &key, &request_id)) {
    return std::nullopt;
  }
  return MarkerRef{std::string(regex::Out(key)), std::string(regex::Out(request_id))};
}

std::string CrossProtocolError(std::string_view route, std::string_view protocol) {
  if (protocol == ir::kOpenAIChat || protocol == ir::kOpenAIResponses) {
    return fmt::format(
        "route {} speaks the Anthropic Messages API and this is an OpenAI-format request ({}). "
        "The gateway does not translate between protocols: use a route of kind \"openai\" "
        "(OpenRouter serves Claude models over the OpenAI format at {})",
        text::Quote(route), protocol, kOpenRouterOpenAIBaseURL);
  }
  return fmt::format(
      "route {} speaks the OpenAI format and this is an Anthropic Messages request. The gateway "
      "does not translate between protocols: use a route of kind \"anthropic\" or \"openrouter\"",
      text::Quote(route));
}

}  // namespace zuvo::pipeline
