#include "relay/usage.h"

#include <cstring>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "ir/ir.h"

namespace zuvo::relay {
namespace {

using json::Value;

// ---- Go struct decoding of the few members the meters read ----
//
// Each helper returns false on a type mismatch, which discards the whole event. Null leaves a
// plain field alone and clears a pointer field; an object decoded into an existing pointer
// merges into it, as Go's decoder reuses what the pointer points at.

bool keyIs(std::string_view key, std::string_view name) {
  return key == name || text::EqualFold(key, name);
}

bool decodeInt(Value v, std::optional<int64_t>* out) {
  if (v.IsNull()) {
    out->reset();
    return true;
  }
  auto n = v.AsInt64();
  if (!n) return false;
  *out = *n;
  return true;
}

bool decodePlainInt(Value v, int64_t* out) {
  if (v.IsNull()) return true;
  auto n = v.AsInt64();
  if (!n) return false;
  *out = *n;
  return true;
}

bool decodeString(Value v, std::string* out) {
  if (v.IsNull()) return true;
  if (!v.IsString()) return false;
  out->assign(v.Str());
  return true;
}

// Runs on_member(key, value) -> bool for each member of an object; null decodes nothing.
template <typename F>
bool decodeObject(Value v, F&& on_member) {
  if (v.IsNull()) return true;
  if (!v.IsObject()) return false;
  bool ok = true;
  // Go keeps decoding after a mismatch; the result is discarded either way.
  for (auto [key, value] : v.Members()) ok = on_member(key, value) && ok;
  return ok;
}

// A pointer-to-struct field: null clears it, an object fills it (merging into what is there).
template <typename T, typename F>
bool decodePointer(Value v, std::optional<T>* out, F&& decode) {
  if (v.IsNull()) {
    out->reset();
    return true;
  }
  if (!v.IsObject()) return false;
  if (!out->has_value()) out->emplace();
  return decode(v, &**out);
}

// Anthropic's usage object; a count not given (absent or null) leaves the held one.
struct AnthropicUsage {
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  std::optional<int64_t> cache_read_input_tokens;
  std::optional<int64_t> cache_creation_input_tokens;
};

bool decodeAnthropicUsage(Value v, AnthropicUsage* u) {
  return decodeObject(v, [&](std::string_view k, Value m) {
    if (keyIs(k, "input_tokens")) return decodeInt(m, &u->input_tokens);
    if (keyIs(k, "output_tokens")) return decodeInt(m, &u->output_tokens);
    if (keyIs(k, "cache_read_input_tokens")) return decodeInt(m, &u->cache_read_input_tokens);
    if (keyIs(k, "cache_creation_input_tokens")) {
      return decodeInt(m, &u->cache_creation_input_tokens);
    }
    return true;
  });
}

// OpenAI's usage object in both namings (Responses: input/output, Chat: prompt/completion).
struct OpenAIUsage {
  std::optional<int64_t> input_tokens;
  std::optional<int64_t> output_tokens;
  int64_t input_cached = 0;
  std::optional<int64_t> prompt_tokens;
  std::optional<int64_t> completion_tokens;
  int64_t prompt_cached = 0;
};

bool decodeCached(Value v, int64_t* cached) {
  return decodeObject(v, [&](std::string_view k, Value m) {
    return keyIs(k, "cached_tokens") ? decodePlainInt(m, cached) : true;
  });
}

bool decodeOpenAIUsage(Value v, OpenAIUsage* u) {
  return decodeObject(v, [&](std::string_view k, Value m) {
    if (keyIs(k, "input_tokens")) return decodeInt(m, &u->input_tokens);
    if (keyIs(k, "output_tokens")) return decodeInt(m, &u->output_tokens);
    if (keyIs(k, "input_tokens_details")) return decodeCached(m, &u->input_cached);
    if (keyIs(k, "prompt_tokens")) return decodeInt(m, &u->prompt_tokens);
    if (keyIs(k, "completion_tokens")) return decodeInt(m, &u->completion_tokens);
    if (keyIs(k, "prompt_tokens_details")) return decodeCached(m, &u->prompt_cached);
    return true;
  });
}

store::Usage splitCached(int64_t input, int64_t output, int64_t cached) {
  if (cached < 0) cached = 0;
  if (cached > input) cached = input;
  store::Usage out;
  out.input_tokens = input - cached;
  out.output_tokens = output;
  out.cache_read_input_tokens = cached;
  return out;
}

std::optional<store::Usage> toStore(const std::optional<OpenAIUsage>& u) {
  if (!u) return std::nullopt;
  if (u->input_tokens || u->output_tokens) {
    return splitCached(u->input_tokens.value_or(0), u->output_tokens.value_or(0), u->input_cached);
  }
  if (u->prompt_tokens || u->completion_tokens) {
    return splitCached(u->prompt_tokens.value_or(0), u->completion_tokens.value_or(0),
                       u->prompt_cached);
  }
  return std::nullopt;
}

// {model, usage} of a Chat chunk and of a non-streamed OpenAI answer.
struct ModelAndUsage {
  std::string model;
  std::optional<OpenAIUsage> usage;
};

bool decodeModelAndUsage(Value v, ModelAndUsage* out) {
  return decodeObject(v, [&](std::string_view k, Value m) {
    if (keyIs(k, "model")) return decodeString(m, &out->model);
    if (keyIs(k, "usage")) return decodePointer(m, &out->usage, decodeOpenAIUsage);
    return true;
  });
}

// ---- line splitting ----

// Splits a stream into lines at "\n", dropping every "\r" that ends a line. Only the start of an
// unfinished line is copied; a line over kMaxMeteredLineBytes is dropped through its end.
class Lines {
 public:
  // Calls on_line(std::string_view) per complete line. `may_matter(region)` sees each run of
  // complete lines in the chunk first: false skips them all unread, which lets a reader pass
  // over the bulk of a stream at memchr speed.
  template <typename OnLine, typename MayMatter>
  void Feed(std::string_view chunk, OnLine&& on_line, MayMatter&& may_matter) {
    if (skipping_) {
      const void* lf = std::memchr(chunk.data(), '\n', chunk.size());
      if (lf == nullptr) return;
      skipping_ = false;
      chunk.remove_prefix(static_cast<const char*>(lf) - chunk.data() + 1);
    }
    if (!pending_.empty()) {
      const void* lf = std::memchr(chunk.data(), '\n', chunk.size());
      if (lf == nullptr) {
        keep(chunk);
        return;
      }
      size_t at = static_cast<const char*>(lf) - chunk.data();
      pending_.append(chunk.data(), at);
      chunk.remove_prefix(at + 1);
      if (pending_.size() <= kMaxMeteredLineBytes) on_line(trimCRs(pending_));
      pending_.clear();
    }
    const void* last = memrchr(chunk.data(), '\n', chunk.size());
    if (last == nullptr) {
      keep(chunk);
      return;
    }
    size_t end = static_cast<const char*>(last) - chunk.data() + 1;
    std::string_view region = chunk.substr(0, end);
    if (may_matter(region)) {
      while (!region.empty()) {
        size_t lf = region.find('\n');
        on_line(trimCRs(region.substr(0, lf)));
        region.remove_prefix(lf + 1);
      }
    }
    keep(chunk.substr(end));
  }

  // Takes the unfinished last line out (its final "\r"s dropped), if any.
  std::optional<std::string> TakeRest() {
    if (pending_.empty()) return std::nullopt;
    std::string rest(trimCRs(pending_));
    pending_.clear();
    return rest;
  }

 private:
  static std::string_view trimCRs(std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  void keep(std::string_view part) {
    if (pending_.size() + part.size() > kMaxMeteredLineBytes) {
      pending_.clear();
      skipping_ = true;
      return;
    }
    pending_.append(part);
  }

  std::string pending_;
  bool skipping_ = false;  // inside an overlong line: drop bytes up to its "\n"
};

// ---- cheap tests that an event cannot change a reader ----
//
// Decoding every event of a long stream would cost many times the relay itself, and nearly all
// events (text deltas) cannot change what a meter holds. These tests look at the raw text for
// what a change needs and are conservative: true whenever a full decode could matter. A key
// or value spelled with a \u escape, or with U+017F (which folds to "s" in Go's key matching),
// always counts as possibly mattering.

// Whether `hay` contains `needle`: memchr on its first byte (glibc's memmem is many times
// slower on the short needles used here, and these tests run over every relayed byte).
bool contains(std::string_view hay, std::string_view needle) {
  const char* p = hay.data();
  const char* end = hay.data() + hay.size();
  while (static_cast<size_t>(end - p) >= needle.size()) {
    const void* f = std::memchr(p, needle[0], end - p - needle.size() + 1);
    if (f == nullptr) return false;
    p = static_cast<const char*>(f);
    if (std::memcmp(p + 1, needle.data() + 1, needle.size() - 1) == 0) return true;
    ++p;
  }
  return false;
}

bool hasEscapeOrLongS(std::string_view s) { return contains(s, "\\u") || contains(s, "\xC5\xBF"); }

// Whether s[0, end) ends with `word`, ASCII letters compared case-insensitively.
bool endsWithFold(std::string_view s, size_t end, std::string_view word) {
  if (end < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if ((s[end - word.size() + i] | 0x20) != word[i]) return false;
  }
  return true;
}

size_t skipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// For a quote at `q` that may close a key: the position of the value after ':', or npos.
size_t valueAfterKey(std::string_view s, size_t q) {
  size_t i = skipBlanks(s, q + 1);
  if (i >= s.size() || s[i] != ':') return std::string_view::npos;
  i = skipBlanks(s, i + 1);
  return i < s.size() ? i : std::string_view::npos;
}

// A Chat chunk changes the reader only through a "usage" object or a non-empty model other than
// the one held.
bool chatMayMatter(std::string_view ev, std::string_view model) {
  if (hasEscapeOrLongS(ev)) return true;
  for (size_t q = ev.find('"'); q != std::string_view::npos; q = ev.find('"', q + 1)) {
    bool usage = endsWithFold(ev, q, "usage");
    if (!usage && !endsWithFold(ev, q, "model")) continue;
    size_t v = valueAfterKey(ev, q);
    if (v == std::string_view::npos) continue;
    if (usage) {
      if (ev[v] == '{') return true;
      continue;
    }
    if (ev[v] != '"') continue;
    size_t close = ev.find('"', v + 1);
    if (close == std::string_view::npos) return true;
    std::string_view value = ev.substr(v + 1, close - v - 1);
    if (value.find('\\') != std::string_view::npos) return true;
    if (!value.empty() && value != model) return true;
  }
  return false;
}

// A Responses event changes the reader only through a "response" member or as an "error" event.
bool responsesMayMatter(std::string_view ev) {
  if (hasEscapeOrLongS(ev)) return true;
  for (size_t q = ev.find('"'); q != std::string_view::npos; q = ev.find('"', q + 1)) {
    if (endsWithFold(ev, q, "response") && valueAfterKey(ev, q) != std::string_view::npos) {
      return true;
    }
    if (q >= 5 && ev.substr(q - 5, 5) == "error") return true;
  }
  return false;
}

// ---- Anthropic Messages streams ----

// Every data line is one event. Only message_start and message_delta matter, and a line can
// decode to either only if it spells "message_" or holds a \u escape: other lines are skipped
// without decoding.
class AnthropicSSE : public UsageReader {
 public:
  void Feed(std::string_view chunk) override {
    lines_.Feed(
        chunk, [this](std::string_view l) { line(l); },
        [](std::string_view region) { return mayMatter(region); });
  }

  UsageResult Result() override {
    UsageResult r;
    if (seen_) r.usage = u_;
    r.model = model_;
    return r;
  }

 private:
  static bool mayMatter(std::string_view s) {
    return contains(s, "message_") || hasEscapeOrLongS(s);
  }

  void line(std::string_view l) {
    if (!l.starts_with("data:")) return;
    std::string_view payload = text::TrimSpace(l.substr(5));
    if (!mayMatter(payload)) return;
    auto doc = json::Parse(payload);
    if (!doc) return;
    std::string type;
    std::string message_model;
    std::optional<AnthropicUsage> message_usage;
    std::optional<AnthropicUsage> usage;
    bool ok = decodeObject(doc->Root(), [&](std::string_view k, Value m) {
      if (keyIs(k, "type")) return decodeString(m, &type);
      if (keyIs(k, "usage")) return decodePointer(m, &usage, decodeAnthropicUsage);
      if (keyIs(k, "message")) {
        return decodeObject(m, [&](std::string_view mk, Value mv) {
          if (keyIs(mk, "model")) return decodeString(mv, &message_model);
          if (keyIs(mk, "usage")) return decodePointer(mv, &message_usage, decodeAnthropicUsage);
          return true;
        });
      }
      return true;
    });
    if (!ok) return;
    if (type == "message_start") {
      model_ = std::move(message_model);
      apply(message_usage);
    } else if (type == "message_delta") {
      apply(usage);
    }
  }

  // Each given count replaces the held one (counts are totals so far, not increments).
  void apply(const std::optional<AnthropicUsage>& u) {
    if (!u) return;
    auto take = [this](const std::optional<int64_t>& given, int64_t* held) {
      if (!given) return;
      *held = *given;
      seen_ = true;
    };
    take(u->input_tokens, &u_.input_tokens);
    take(u->output_tokens, &u_.output_tokens);
    take(u->cache_read_input_tokens, &u_.cache_read_input_tokens);
    take(u->cache_creation_input_tokens, &u_.cache_creation_input_tokens);
  }

  Lines lines_;
  store::Usage u_;
  bool seen_ = false;
  std::string model_;
};

// ---- OpenAI Chat Completions and Responses streams ----

class OpenAISSE : public UsageReader {
 public:
  explicit OpenAISSE(bool chat) : chat_(chat) {}

  void Feed(std::string_view chunk) override {
    lines_.Feed(
        chunk, [this](std::string_view l) { line(l); }, [](std::string_view) { return true; });
  }

  UsageResult Result() override {
    // An event the stream did not close with a blank line still counts.
    if (auto rest = lines_.TakeRest()) line(*rest);
    dispatch();
    UsageResult r;
    r.usage = usage_;
    r.model = model_;
    r.failure = failure_;
    return r;
  }

 private:
  void line(std::string_view l) {
    if (l.empty()) {
      dispatch();
      return;
    }
    if (!l.starts_with("data:")) return;
    l.remove_prefix(5);
    if (l.starts_with(' ')) l.remove_prefix(1);
    if (data_too_long_) return;
    if (data_.size() + l.size() + 1 > kMaxMeteredLineBytes) {
      data_too_long_ = true;
      return;
    }
    if (!data_.empty()) data_.push_back('\n');
    data_.append(l);
  }

  void dispatch() {
    bool dropped = data_too_long_;
    data_too_long_ = false;
    std::string_view event = text::TrimSpace(data_);
    if (!dropped && !event.empty() && event != "[DONE]") {
      if (chat_) {
        chatEvent(event);
      } else {
        responsesEvent(event);
      }
    }
    data_.clear();  // keeps its capacity: no allocation per event
  }

  void chatEvent(std::string_view event) {
    if (!chatMayMatter(event, model_)) return;
    auto doc = json::Parse(event);
    if (!doc) return;
    ModelAndUsage chunk;
    if (!decodeModelAndUsage(doc->Root(), &chunk)) return;
    if (!chunk.model.empty()) model_ = std::move(chunk.model);
    if (auto u = toStore(chunk.usage)) usage_ = u;
  }

  void responsesEvent(std::string_view event) {
    if (!responsesMayMatter(event)) return;
    auto doc = json::Parse(event);
    if (!doc) return;
    std::string type;
    std::string message;
    std::string model;
    std::optional<OpenAIUsage> usage;
    std::optional<std::string> error_message;  // response.error, a pointer to {message}
    bool ok = decodeObject(doc->Root(), [&](std::string_view k, Value m) {
      if (keyIs(k, "type")) return decodeString(m, &type);
      if (keyIs(k, "message")) return decodeString(m, &message);
      if (keyIs(k, "response")) {
        return decodeObject(m, [&](std::string_view rk, Value rv) {
          if (keyIs(rk, "model")) return decodeString(rv, &model);
          if (keyIs(rk, "usage")) return decodePointer(rv, &usage, decodeOpenAIUsage);
          if (keyIs(rk, "error")) {
            return decodePointer(rv, &error_message, [](Value e, std::string* msg) {
              return decodeObject(e, [&](std::string_view ek, Value ev) {
                return keyIs(ek, "message") ? decodeString(ev, msg) : true;
              });
            });
          }
          return true;
        });
      }
      return true;
    });
    if (!ok) return;
    if (!model.empty()) model_ = std::move(model);
    if (type == "error") {
      if (!message.empty()) failure_ = std::move(message);
      return;
    }
    if (type == "response.completed" || type == "response.done" || type == "response.failed" ||
        type == "response.incomplete") {
      if (auto u = toStore(usage)) usage_ = u;
      if (error_message && !error_message->empty()) failure_ = std::move(*error_message);
    }
  }

  bool chat_;
  Lines lines_;
  std::string data_;
  bool data_too_long_ = false;  // the event's data passed kMaxMeteredLineBytes: drop it
  std::optional<store::Usage> usage_;
  std::string model_;
  std::string failure_;
};

}  // namespace

std::unique_ptr<UsageReader> NewUsageReader(std::string_view protocol) {
  if (protocol == ir::kOpenAIChat) return std::make_unique<OpenAISSE>(true);
  if (protocol == ir::kOpenAIResponses) return std::make_unique<OpenAISSE>(false);
  return std::make_unique<AnthropicSSE>();
}

UsageResult JSONUsage(std::string_view protocol, std::string_view body) {
  UsageResult r;
  auto doc = json::Parse(body);
  if (!doc) return r;
  if (ir::IsOpenAI(protocol)) {
    ModelAndUsage answer;
    if (!decodeModelAndUsage(doc->Root(), &answer)) return r;
    r.usage = toStore(answer.usage);
    r.model = std::move(answer.model);
    return r;
  }
  // The gateway's own Usage form: Anthropic's four member names, absent counts 0.
  std::string model;
  std::optional<store::Usage> usage;
  bool ok = decodeObject(doc->Root(), [&](std::string_view k, Value m) {
    if (keyIs(k, "model")) return decodeString(m, &model);
    if (keyIs(k, "usage")) {
      return decodePointer(m, &usage, [](Value v, store::Usage* u) {
        return decodeObject(v, [&](std::string_view uk, Value uv) {
          if (keyIs(uk, "input_tokens")) return decodePlainInt(uv, &u->input_tokens);
          if (keyIs(uk, "output_tokens")) return decodePlainInt(uv, &u->output_tokens);
          if (keyIs(uk, "cache_read_input_tokens")) {
            return decodePlainInt(uv, &u->cache_read_input_tokens);
          }
          if (keyIs(uk, "cache_creation_input_tokens")) {
            return decodePlainInt(uv, &u->cache_creation_input_tokens);
          }
          return true;
        });
      });
    }
    return true;
  });
  if (!ok) return r;
  r.usage = usage;
  r.model = std::move(model);
  return r;
}

}  // namespace zuvo::relay
