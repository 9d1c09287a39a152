// The recall component: gives back content that pruning replaced by omission markers. It
// resolves a marker's key and request id against the request log (following markers that point
// further back), cuts the text to the configured size, records every attempt in
// recall/events.jsonl, serves the MCP endpoint /mcp with the one tool zuvo_recall, and the
// administration routes under /api/recall/. Pruning reads its successful recalls (RecallLog);
// the storage janitor expires its events (the conversation source "recall").
//
// Threads: every public method may be called from many request threads at once. Locks: the
// cache mutex, the event log mutex and the MCP session mutex; none is held while another is
// taken, and none across network I/O.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/http/http_server.h"
#include "base/json/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "config/config.h"
#include "pipeline/pipeline.h"
#include "store/store.h"

namespace zuvo::recall {

inline constexpr std::string_view kSection = "recall";
inline constexpr std::string_view kStorageName = "recall";
inline constexpr std::string_view kMCPPath = "/mcp";
inline constexpr std::string_view kToolName = "zuvo_recall";
inline constexpr int64_t kDefaultMaxBytes = 100000;
inline constexpr int64_t kMinMaxBytes = 1000;
inline constexpr int64_t kSettingsBodyLimit = 64 << 10;
inline constexpr size_t kCacheCap = 256;
// Markers followed from one block to the next request at most.
inline constexpr int kMaxHops = 3;
inline constexpr size_t kEventWindow = 5000;
inline constexpr size_t kMaxEventLine = 1 << 20;
inline constexpr int64_t kDefaultEventsLimit = 100;
inline constexpr size_t kTopMax = 10;

// The text the MCP endpoint reports as the server version; set by the command line before the
// gateway is built. Empty gives the build's version.
void SetVersion(std::string version);
std::string ServerVersion();

// ---- Resolution ----

// One resolved block.
struct Found {
  std::string req;  // the request whose body held the content (the last one visited)
  std::string block_key;
  std::string tool_use_id;
  std::string tool;
  std::string kind;
  std::string conversation_id;
  std::string content;
  std::string key_id;  // the gateway key of `req`'s record; "" when none
  // Every request visited, in order, with its record's gateway key id.
  std::vector<std::pair<std::string, std::string>> chain;
};

// A failed lookup is addressed to the model: the error's message says what to do next, and
// LookupCode gives the short code that the event log and the answer carry. Each code travels
// as its own code of Result's set:
//   unknown_request  kNotFound    no request with that id, or not the caller's to see
//   key_not_found    kInvalid     the request has no block with that key
//   body_not_logged  kPermission  the storage policy kept no body
//   expired          kTimeout     retention purged the request
//   store_error      kIO          the log could not be read (and any other code)
std::string_view LookupCode(const Error& e);

// Whether `id` has the form of a request id: 8 digits, "T", 6 digits, "-", 16 lower-case hex.
bool ValidRequestID(std::string_view id);
Error UnknownRequest(std::string_view req);
// Resolves `key` (a block key or a tool call id) in the logged body of request `req`, following
// whole-content markers up to kMaxHops times. With a caller key, every request visited must have
// been logged under that key, checked right after its record is read (else unknown_request).
Result<Found> Resolve(const store::Store& st, std::string_view req, std::string_view key,
                      std::string_view caller_key = "");

// ---- Event log ----

struct Event {
  Time time;
  std::string conversation_id;
  std::string req;
  std::string key;
  std::string block_key;
  std::string tool_use_id;
  std::string tool;
  std::string kind;
  int64_t tokens = 0;
  int64_t bytes = 0;
  bool truncated = false;
  bool ok = false;
  std::string error;
  std::string message;
  std::string client;
};
void WriteEvent(json::Writer& w, const Event& e);
Result<std::string> MarshalEvent(const Event& e);
Result<Event> ParseEvent(std::string_view line);

struct KeyCount {
  std::string key, tool;
  int64_t count = 0;
};
struct ToolCount {
  std::string tool;
  int64_t count = 0, tokens = 0;
};
struct Stats {
  int64_t total = 0, ok = 0, errors = 0;
  std::map<std::string, int64_t> by_error;
  int64_t tokens_restored = 0, conversations = 0;
  std::optional<Time> last;
  std::vector<KeyCount> top_keys;
  std::vector<ToolCount> top_tools;
};
void WriteStats(json::Writer& w, const Stats& s);

// recall/events.jsonl and the window of its newest events. One mutex guards both, held across
// every file operation.
class EventLog {
 public:
  static Result<std::unique_ptr<EventLog>> Open(const std::string& dir);

  // Into the window, then appended to the file (the event stays in the window either way).
  Result<void> Append(const Event& e);
  // The newest n, newest first; n < 1 or beyond the window: all.
  std::vector<Event> Recent(int64_t n) const;
  std::vector<pipeline::RecallEvent> Successes() const;
  Stats ComputeStats() const;
  // Over the whole file: conversation id to its latest event time.
  Result<std::map<std::string, Time>> Conversations() const;
  // Removes the events of those conversations (and those without one) from before `cutoff`.
  // A read failure aborts with the file untouched; lines too long to read are kept verbatim.
  Result<int64_t> Expire(const std::vector<std::string>& ids, const Time& cutoff);

  const std::string& path() const { return path_; }

 private:
  explicit EventLog(std::string path) : path_(std::move(path)) {}
  struct Line {
    std::optional<Event> event;  // nullopt: does not decode
    std::string verbatim;        // set for lines too long to decode: kept as they are
  };
  // Every line of the file; `complete` tells whether the end was reached.
  Result<std::vector<Line>> readAllLocked(bool* complete) const REQUIRES(mu_);

  const std::string path_;
  mutable Mutex mu_;                          // also held while the file is read or rewritten
  std::deque<Event> window_ GUARDED_BY(mu_);  // oldest first
};

// ---- The service ----

struct Settings {
  bool enabled = true;
  int64_t max_bytes = kDefaultMaxBytes;
};
// The section's settings; anything unreadable gives the defaults.
Settings SettingsFrom(const config::Config& cfg);

struct Outcome {
  std::string text;
  bool failed = false;
  Event event;
};

struct ConversationInfo {
  std::string id;
  Time last_active;
  std::vector<std::string> pins;  // always empty: recall pins nothing
};

struct Options {
  std::string dir;  // the gateway's home; "" for config::Dir()
  const Clock* clock = nullptr;
};

class MCPServer;

class Server final : public pipeline::RecallLog {
 public:
  static std::shared_ptr<Server> New(config::Store& cfg, store::Store& st, Options options = {});
  ~Server() override;

  void Register(http::Mux& mux);

  // One recall attempt; recorded in the event log.
  Outcome Recall(std::string_view key, std::string_view req, std::string_view marker,
                 std::string_view client, std::string_view caller_key);

  std::vector<pipeline::RecallEvent> Recalls() const override;

  std::string StorageName() const { return std::string(kStorageName); }
  std::vector<ConversationInfo> StorageConversations() const;
  std::pair<int64_t, std::optional<Error>> ExpireConversations(const std::vector<std::string>& ids,
                                                               const Time& cutoff);

  EventLog* events() const { return events_.get(); }
  const Clock& clock() const { return clock_; }

 private:
  Server(config::Store& cfg, store::Store& st, const Clock& clock);
  Result<std::shared_ptr<const Found>> lookup(std::string_view req, std::string_view key,
                                              std::string_view caller_key);
  void record(const Event& e);
  void listEvents(http::ResponseWriter& w, http::Request& r);
  void getStats(http::ResponseWriter& w, http::Request& r);
  void getSettings(http::ResponseWriter& w, http::Request& r);
  void putSettings(http::ResponseWriter& w, http::Request& r);

  // The cache of resolved blocks, least recently used first.
  class LRU {
   public:
    explicit LRU(size_t cap) : cap_(cap) {}
    std::shared_ptr<const Found> Get(const std::string& key);
    void Put(const std::string& key, std::shared_ptr<const Found> f);
    size_t size() const;

   private:
    mutable Mutex mu_;
    size_t cap_;
    std::list<std::string> order_ GUARDED_BY(mu_);
    std::unordered_map<std::string,
                       std::pair<std::shared_ptr<const Found>, std::list<std::string>::iterator>>
        items_ GUARDED_BY(mu_);
  };

  config::Store& cfg_;
  store::Store& st_;
  const Clock& clock_;
  std::unique_ptr<EventLog> events_;  // null when it could not be opened
  LRU cache_{kCacheCap};
  std::unique_ptr<MCPServer> mcp_;
};

// ---- MCP ----

inline constexpr size_t kMaxSessions = 1024;
// A session unused this long is forgotten, so abandoned sessions do not pile up.
inline constexpr int64_t kSessionIdleNs = int64_t{24} * 3600 * 1000000000;
inline constexpr int64_t kMCPBodyLimit = 4 << 20;
// Messages in one JSON-RPC batch. Clients send a handful; without a cap a body of cheap calls
// multiplies into an answer many times its size.
inline constexpr size_t kMaxBatchMessages = 100;
inline constexpr std::string_view kStatelessVersion = "2026-07-28";

// The MCP endpoint. Threads: any number of requests at once; the session table has one mutex.
class MCPServer {
 public:
  explicit MCPServer(Server& rs) : rs_(rs) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  size_t sessions() const;

 private:
  struct Session {
    std::string client;
    Time seen;
  };
  struct Reply;
  struct Message;
  struct Params;
  void post(http::ResponseWriter& w, http::Request& r);
  void batch(http::ResponseWriter& w, http::Request& r, std::string_view body);
  Reply handle(const Message& m, bool in_batch, http::Request& r);
  Reply legacy(const Message& m, const Params& p, http::Request& r);
  Reply modern(const Message& m, const Params& p, const std::string& version, http::Request& r);
  Reply initialize(const Message& m, const Params& p, http::Request& r);
  Reply call(const Message& m, const Params& p, const std::string& client, http::Request& r);
  // Looks a session up and refreshes it; false when unknown (or idle too long).
  bool touch(const std::string& id, std::string* client = nullptr);

  Server& rs_;
  mutable Mutex mu_;
  std::map<std::string, Session> sessions_ GUARDED_BY(mu_);
};

namespace internal {
bool OriginAllowed(std::string_view origin);
bool AcceptsJSON(const http::Header& h);
// The id member's raw text is a string of valid UTF-8 (it is echoed as it came, and anything
// else would make the answer invalid JSON) or an integer that fits int64.
bool ValidID(json::Value id);
// "=?base64?...?=" decoded; other values unchanged; nullopt when malformed.
std::optional<std::string> DecodeHeader(std::string_view v);
// The normalised key and request id; nullopt when unusable.
std::optional<std::pair<std::string, std::string>> Normalize(std::string_view key,
                                                             std::string_view req,
                                                             std::string_view marker);
std::string IndentJSON(std::string_view raw);
}  // namespace internal

}  // namespace zuvo::recall
