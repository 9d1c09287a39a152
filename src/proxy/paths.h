// The gateway's path classes: the one table of which URL paths are model calls (proxy paths),
// which is the dashboard login, and which are administration. The access guard asks it for
// every request, and the routes that serve proxy paths take their paths from it.
//
// Threads: plain functions over a table fixed at compile time; safe from any thread.
#pragma once

#include <string_view>

#include "base/http.h"

namespace zuvo::proxy {

// How the access guard treats a path.
enum class PathClass {
  kAdmin,  // the dashboard, the root and /api/…: the administration check
  kLogin,  // the dashboard login: the guard answers it itself
  kProxy,  // a model call or the recall tool server: the gateway key check
};

// The shape of an error the guard writes for a proxy path.
enum class ErrorShape {
  kAnthropic,
  kOpenAI,
  // The model list serves both protocols: OpenAI's unless the caller sends Anthropic-Version.
  kOpenAIUnlessAnthropicVersion,
};

inline constexpr std::string_view kLoginPath = "/auth/admin";
inline constexpr std::string_view kMessagesPath = "/v1/messages";
inline constexpr std::string_view kModelsPath = "/v1/models";
inline constexpr std::string_view kChatCompletionsPath = "/v1/chat/completions";
inline constexpr std::string_view kResponsesPath = "/v1/responses";
inline constexpr std::string_view kEmbeddingsPath = "/v1/embeddings";
inline constexpr std::string_view kMCPPath = "/mcp";
// The two trees of proxy paths, and their bare names, which are proxy paths too.
inline constexpr std::string_view kV1Path = "/v1";
inline constexpr std::string_view kV1Tree = "/v1/";
inline constexpr std::string_view kOpenAIPath = "/openai";
inline constexpr std::string_view kOpenAITree = "/openai/";

// One entry of the table: a path exactly, or a whole subtree when it ends in "/".
struct PathRule {
  std::string_view path;
  PathClass cls;
  ErrorShape shape;
};

// The table. A path takes the entry that names it exactly, else the longest subtree that holds
// it; a path no entry names is an administration path.
inline constexpr PathRule kPathRules[] = {
    {kLoginPath, PathClass::kLogin, ErrorShape::kAnthropic},
    {kV1Path, PathClass::kProxy, ErrorShape::kAnthropic},
    {kV1Tree, PathClass::kProxy, ErrorShape::kAnthropic},
    {kChatCompletionsPath, PathClass::kProxy, ErrorShape::kOpenAI},
    {kResponsesPath, PathClass::kProxy, ErrorShape::kOpenAI},
    {kEmbeddingsPath, PathClass::kProxy, ErrorShape::kOpenAI},
    {kModelsPath, PathClass::kProxy, ErrorShape::kOpenAIUnlessAnthropicVersion},
    {kOpenAIPath, PathClass::kProxy, ErrorShape::kAnthropic},
    {kOpenAITree, PathClass::kProxy, ErrorShape::kOpenAI},
    {kMCPPath, PathClass::kProxy, ErrorShape::kAnthropic},
};

// The entry that decides `path`; null for administration paths no entry names.
const PathRule* RuleFor(std::string_view path);
// The class of `path` (the URL path as routed, without query).
PathClass ClassOf(std::string_view path);
// Whether an error the guard writes for a request to `path` with `headers` takes OpenAI's
// shape.
bool OpenAIShaped(std::string_view path, const http::Header& headers);

}  // namespace zuvo::proxy
