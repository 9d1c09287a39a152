#include "pipeline/conversation.h"

#include <array>

#include "base/crypto.h"
#include "base/json/json.h"
#include "base/regex.h"
#include "base/text.h"
#include "ir/ir.h"

namespace zuvo::pipeline {
namespace {

constexpr std::string_view kClaudeSessionHeader = "X-Claude-Code-Session-Id";
constexpr std::array<std::string_view, 4> kOpenAISessionHeaders = {
    "Session_id", "Session-Id", "Conversation_id", "Conversation-Id"};
constexpr std::array<std::string_view, 4> kUserIDSessionKeys = {"session_id", "sessionId",
                                                                "session_uuid", "sessionID"};
constexpr std::string_view kBillingPrefix = "x-anthropic-billing-header:";

// Byte-wise (Latin-1) so that text around the id may hold any bytes, as Go's regexp allows.
const RE2& userIDSessionPattern() {
  static const RE2 pattern("_session_([0-9a-fA-F-]{8,})", RE2::Latin1);
  return pattern;
}

// The bodies are read the way a decode into a Go struct reads them: members match a field name
// under case folding, a later member overwrites an earlier one, and a member of the wrong type
// leaves the field as it was. Each helper returns the value the field ends up with, or a
// missing value.
enum class NullRule { kKeep, kClear };  // null leaves the field, or empties a list field

json::Value goField(json::Value object, std::string_view name, json::Kind kind, NullRule on_null) {
  json::Value result;
  for (auto [key, value] : object.Members()) {
    if (!text::EqualFold(key, name)) continue;
    if (value.kind() == json::Kind::kNull) {
      if (on_null == NullRule::kClear) result = json::Value();
    } else if (value.kind() == kind) {
      result = value;
    }
  }
  return result;
}

std::string_view stringField(json::Value object, std::string_view name) {
  return goField(object, name, json::Kind::kString, NullRule::kKeep).Str();
}

// A json.RawMessage field: any value, null included, as its exact text.
json::Value rawField(json::Value object, std::string_view name) {
  json::Value result;
  for (auto [key, value] : object.Members()) {
    if (text::EqualFold(key, name)) result = value;
  }
  return result;
}

std::string_view firstHeader(const http::Header& headers, std::string_view name) {
  const auto& values = headers.Values(name);
  return values.empty() ? std::string_view() : std::string_view(values.front());
}

std::string digestID(crypto::Sha256Hasher& hasher) {
  return "h-" + hasher.FinishHex().substr(0, kDigestIDDigits);
}

// "cc-<session>" from a `metadata.user_id` that is itself a JSON object naming the session.
std::optional<std::string> sessionFromUserID(std::string_view user_id) {
  std::string_view trimmed = text::TrimSpace(user_id);
  if (trimmed.empty() || trimmed.front() != '{') return std::nullopt;
  auto doc = json::Parse(trimmed);
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  for (std::string_view key : kUserIDSessionKeys) {
    json::Value v = doc->Root().Find(key);
    if (!v.IsString()) continue;
    std::string_view session = text::TrimSpace(v.Str());
    if (!session.empty()) return SessionID("cc-", session);
  }
  return std::nullopt;
}

std::string openAIConversationID(std::string_view protocol, const http::Header& headers,
                                 json::Value root) {
  for (std::string_view name : kOpenAISessionHeaders) {
    std::string_view value = firstHeader(headers, name);
    if (!value.empty()) return SessionID("cx-", value);
  }
  std::string_view cache_key = stringField(root, "prompt_cache_key");
  if (!cache_key.empty()) return SessionID("cx-", cache_key);

  crypto::Sha256Hasher hasher;
  std::string user(stringField(root, "user"));
  user += stringField(root, "safety_identifier");
  if (!user.empty()) {
    hasher.Update("user:");
    hasher.Update(user);
    hasher.Update(std::string_view("\0", 1));
  }
  auto is_user = [](json::Value item) {
    return item.IsObject() && stringField(item, "role") == "user";
  };
  if (protocol == ir::kOpenAIChat) {
    json::Value messages = goField(root, "messages", json::Kind::kArray, NullRule::kClear);
    for (json::Value message : messages.Items()) {
      hasher.Update(message.Raw());
      if (is_user(message)) break;
    }
  } else {
    hasher.Update(rawField(root, "instructions").Raw());
    json::Value input = rawField(root, "input");
    if (!input.IsArray()) {
      hasher.Update(input.Raw());
    } else {
      for (json::Value item : input.Items()) {
        if (is_user(item)) {
          hasher.Update(item.Raw());
          break;
        }
      }
    }
  }
  return digestID(hasher);
}

}  // namespace

// The id is copied into every record and keyed on, so its size is bounded, while one session
// still gives one id and two sessions two.
std::string SessionID(std::string_view prefix, std::string_view session) {
  std::string out(prefix);
  if (session.size() <= kMaxSessionBytes) return out.append(session);
  crypto::Sha256Hasher hasher;
  hasher.Update(session);
  return out.append(digestID(hasher));
}

std::string ConversationIDFor(std::string_view protocol, const http::Header& headers,
                              std::string_view body) {
  auto doc = json::Parse(body);
  return ConversationIDFor(protocol, headers, doc ? doc->Root() : json::Value());
}

std::string ConversationIDFor(std::string_view protocol, const http::Header& headers,
                              json::Value body) {
  if (protocol == ir::kOpenAIChat || protocol == ir::kOpenAIResponses) {
    return openAIConversationID(protocol, headers, body);
  }
  return ConversationID(headers, body);
}

std::string ConversationID(const http::Header& headers, std::string_view body) {
  auto doc = json::Parse(body);
  return ConversationID(headers, doc ? doc->Root() : json::Value());
}

std::string ConversationID(const http::Header& headers, json::Value root) {
  std::string_view session = text::TrimSpace(firstHeader(headers, kClaudeSessionHeader));
  if (!session.empty()) return SessionID("cc-", session);

  // Go merges repeated `metadata` objects into one struct, so the user id is the last string
  // among all of them.
  std::string_view user_id;
  for (auto [key, metadata] : root.Members()) {
    if (!text::EqualFold(key, "metadata") || !metadata.IsObject()) continue;
    json::Value v = goField(metadata, "user_id", json::Kind::kString, NullRule::kKeep);
    if (v.Exists()) user_id = v.Str();
  }
  if (auto id = sessionFromUserID(user_id)) return *std::move(id);
  re2::StringPiece match;
  if (RE2::PartialMatch(regex::In(user_id), userIDSessionPattern(), &match)) {
    return SessionID("cc-", regex::Out(match));
  }

  crypto::Sha256Hasher hasher;
  hasher.Update(StableSystem(rawField(root, "system").Raw()));
  json::Value messages = goField(root, "messages", json::Kind::kArray, NullRule::kClear);
  for (json::Value message : messages.Items()) {
    if (message.IsObject() && stringField(message, "role") == "user") {
      hasher.Update(rawField(message, "content").Raw());
      break;
    }
  }
  return digestID(hasher);
}

std::string StableSystem(std::string_view raw_system) {
  if (raw_system.empty()) return {};
  auto doc = json::Parse(raw_system);
  if (!doc) return std::string(raw_system);
  json::Value root = doc->Root();
  if (root.IsString()) {
    std::string_view system = root.Str();
    if (!IsBillingLine(system)) return std::string(raw_system);
    size_t newline = system.find('\n');
    return newline == std::string_view::npos ? std::string()
                                             : std::string(system.substr(newline + 1));
  }
  if (root.IsArray()) {
    auto is_billing = [](json::Value item) {
      return item.IsObject() && IsBillingLine(stringField(item, "text"));
    };
    bool any_billing = false;
    for (json::Value item : root.Items()) any_billing = any_billing || is_billing(item);
    if (!any_billing) return std::string(raw_system);
    std::string stable;
    for (json::Value item : root.Items()) {
      if (!is_billing(item)) stable += item.Raw();
    }
    return stable;
  }
  return std::string(raw_system);
}

bool IsBillingLine(std::string_view line) {
  return text::TrimSpace(line).starts_with(kBillingPrefix);
}

}  // namespace zuvo::pipeline
