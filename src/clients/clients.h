// Who sent a request: a coding agent, a provider SDK, a framework, a command-line tool, a
// browser or an unknown caller, told from the request headers.
//
// Threads: the tables and the version pattern are fixed at start and only read; every
// function may run on any thread at the same time. A backfill function changes only the record
// it is given and may be shared between threads.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/http.h"
#include "config/config.h"
#include "store/record.h"

namespace zuvo::clients {

// Client kinds.
inline constexpr std::string_view kKindAgent = "agent";
inline constexpr std::string_view kKindSDK = "sdk";
inline constexpr std::string_view kKindCLI = "cli";
inline constexpr std::string_view kKindBrowser = "browser";
inline constexpr std::string_view kKindUnknown = "unknown";
inline constexpr std::string_view kKindInternal = "internal";
// A detected version keeps at most this many bytes: it comes from the User-Agent or a header
// and is stored in every record.
inline constexpr size_t kMaxVersionBytes = 64;

// The client of `headers` (looked up in any letter case, first value only), by the first rule
// that matches: Claude Code, Codex, OpenCode, LiteLLM, LangChain, the OpenAI and Anthropic SDKs
// per language, the Vercel AI SDK, curl, HTTPie, Wget, Python requests and httpx, Go's
// net/http, browsers, else "unknown". `version` is "" when none is found; `key_name` is left
// empty for the caller.
store::Client Detect(const http::Header& headers);

// The client of the gateway's own selector calls: "zuvo-gateway", "ZUVO Gateway", "internal".
store::Client Gateway();

// Fills what older records lack: called with a record (changed in place) and its stored request
// headers (null when there are none), it answers whether it changed the record.
using BackfillFunc =
    std::function<bool(store::Record& record, const std::map<std::string, std::string>* headers)>;

// A backfill function over a copy of `cfg`: a missing client is detected from the headers
// (with the record's key name), a missing provider derived from the upstream (the provider of
// the record's route when that route still has the same base URL), and a missing model vendor
// derived from the model (or the client's model).
BackfillFunc Backfill(const config::Config& cfg);

}  // namespace zuvo::clients
