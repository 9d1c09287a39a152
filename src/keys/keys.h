// Gateway keys: the key store over keys.json (create, update, revoke, list), authentication of
// the key a client presents, its per-minute and per-day limits, and its usage totals.
//
// keys.json is shared with the `keys` command of another process. Every operation re-reads the
// file when it changed on disk (device, inode, size or modification time with nanoseconds), so
// a key created or revoked elsewhere counts at this store's next operation. Every change
// (create, update, revoke, usage) re-reads, edits and rewrites the file atomically while
// holding an advisory flock on "keys.json.lock", so two processes never lose each other's
// changes.
//
// A key's secret is handed out once by Create and never stored or logged: the file keeps only
// its SHA-256 digest.
//
// Threads: Limits, Totals, Key, View, Created and Identity are plain values; a Store may be used
// from any number of threads at once. Free functions are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/http.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"

namespace zuvo::store {
struct Usage;
}

namespace zuvo::keys {

inline constexpr std::string_view kFileName = "keys.json";
inline constexpr std::string_view kLockFileName = "keys.json.lock";
// Every secret starts with this; a header value without it is no gateway key.
inline constexpr std::string_view kSecretPrefix = "zuvo-";
inline constexpr std::string_view kIDPrefix = "key_";
inline constexpr size_t kSecretRandomBytes = 32;  // 64 hexadecimal digits
inline constexpr size_t kIDRandomBytes = 6;       // 12 hexadecimal digits
// The hint shows this many leading characters of the secret, then "…".
inline constexpr size_t kHintPrefixLength = 11;
inline constexpr size_t kMaxNameBytes = 64;
// A keys.json larger than this is refused as a read failure rather than loaded.
inline constexpr int64_t kMaxFileBytes = 32 << 20;
// The per-minute window.
inline constexpr int64_t kRateWindowNanos = 60'000'000'000;

// Refusals and their texts.
inline constexpr std::string_view kBadNameMessage = "a key needs a name (at most 64 characters)";
inline constexpr std::string_view kNegativeLimitsMessage = "limits cannot be negative";
inline constexpr std::string_view kNotFoundMessage = "no such key";
inline constexpr std::string_view kInvalidKeyMessage = "invalid gateway key";
inline constexpr std::string_view kRevokedMessage = "this gateway key has been revoked";
inline constexpr std::string_view kRateLimitMessage =
    "gateway key rate limit reached (requests per minute)";
inline constexpr std::string_view kDailyLimitMessage = "gateway key daily token limit reached";
// The fixed note of a creation.
inline constexpr std::string_view kCreatedNote =
    "Copy the key now: the gateway only keeps its hash and cannot show it again.";

// What a key may do.
struct Limits {
  std::vector<std::string> aliases;  // model aliases it may ask for; empty: any
  std::vector<std::string> routes;   // routes it may be served by; empty: any
  int64_t rpm = 0;                   // requests per minute; 0: no limit
  int64_t tokens_per_day = 0;        // tokens per UTC day; 0: no limit

  bool operator==(const Limits&) const = default;
};

// A key's usage since it was created.
struct Totals {
  int64_t requests = 0;
  int64_t errors = 0;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_input_tokens = 0;
  int64_t cache_creation_input_tokens = 0;
  double est_cost_usd = 0;  // kept rounded to 6 decimals

  bool operator==(const Totals&) const = default;
};

// What the administration routes and the command line show of a key; never the hash.
struct View {
  std::string id;
  std::string name;
  std::string hint;
  Time created;
  std::optional<Time> revoked;
  std::optional<Time> last_used;
  std::vector<std::string> aliases;  // always written, [] when empty
  std::vector<std::string> routes;   // always written, [] when empty
  int64_t rpm = 0;
  int64_t tokens_per_day = 0;
  Totals usage;
  int64_t today_tokens = 0;  // day_tokens when day is today, else 0

  bool operator==(const View&) const = default;
};

// One stored key: one object of keys.json.
struct Key {
  std::string id;    // "key_" + 12 hexadecimal digits
  std::string name;  // trimmed
  std::string hint;  // the secret's first 11 characters + "…"
  std::string hash;  // SHA-256 of the secret, 64 lower-case hexadecimal digits
  Time created;
  std::optional<Time> revoked;  // set once, never changed
  Limits limits;                // flattened into the object
  std::optional<Time> last_used;
  Totals usage;
  std::string day;         // "YYYY-MM-DD" (UTC) of day_tokens; "" when none
  int64_t day_tokens = 0;  // tokens used on `day`

  // The view of this key on the UTC day `today` ("YYYY-MM-DD").
  View ViewOn(std::string_view today) const;

  bool operator==(const Key&) const = default;
};

// The answer to a creation: the secret (its only appearance), the new key's view and a note.
struct Created {
  std::string key;
  View view;
  std::string note;
};

// The gateway key that admitted a request, with its limits as they were at admission. Built per
// request and shared read-only by everything that serves it.
struct Identity {
  std::string id;
  std::string name;
  Limits limits;

  // Whether the key may ask for `alias` / be served by `route` (exact, case-sensitive match;
  // an empty list allows anything, an empty alias is refused by an alias list).
  bool AllowsAlias(std::string_view alias) const;
  bool AllowsRoute(std::string_view route) const;
};

// A context carrying `identity`, and the identity carried by `ctx` (null when the request was
// admitted without a gateway key, or ctx is null).
ContextPtr WithIdentity(const ContextPtr& ctx, Identity identity);
std::shared_ptr<const Identity> FromContext(const ContextPtr& ctx);

// A gateway key found in request headers and the canonical name of the header it came from.
struct ExtractedKey {
  std::string key;
  std::string header;
};

// The key a client presents: the first of X-Zuvo-Key, Authorization (only as "Bearer <key>",
// the scheme in any case), X-Api-Key and Api-Key whose first value, trimmed, starts with
// "zuvo-". Other values (provider keys) are passed over. Reads the headers only.
std::optional<ExtractedKey> Extract(const http::Header& headers);

enum class Refusal { kNone, kInvalidKey, kRevoked, kRateLimited };
// The refusal's text ("" for kNone).
std::string_view RefusalMessage(Refusal r);

struct AuthResult {
  // The admitting key on success; on kRateLimited the key's id and name only; else empty.
  std::optional<Identity> identity;
  bool present = false;  // a key-shaped value was found in the headers
  Refusal refusal = Refusal::kNone;

  bool ok() const { return refusal == Refusal::kNone; }
};

// Codes of the store's errors: refusals of bad input are kInvalid (nothing was changed or
// written), an unknown id is kNotFound with kNotFoundMessage, a daily limit is kPermission;
// file failures carry the file system's code.
class Store {
 public:
  // A store over `dir`/keys.json, loaded at once: a missing file means no keys; a file that
  // cannot be read fails with the read error, one that cannot be decoded with
  // "<path>: <decoder error>". `clock` must outlive the store.
  [[nodiscard]] static Result<std::unique_ptr<Store>> Open(const std::string& dir,
                                                           const Clock& clock = SystemClock());
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& path() const { return path_; }

  // Creates a key named `name` (trimmed, 1 to 64 bytes) with `limits` (cleaned: entries
  // trimmed, empty and repeated ones dropped). The key is on disk before its secret is
  // returned; a failed save adds nothing.
  [[nodiscard]] Result<Created> Create(std::string_view name, Limits limits);
  // Replaces all four limits of key `id` and, when the trimmed `name` is not empty, its name.
  // A failed save is returned, and the change stays in memory.
  [[nodiscard]] Result<View> Update(std::string_view id, std::string_view name, Limits limits);
  // Revokes key `id`; a key already revoked keeps its first revocation time. The file is
  // rewritten either way; a failed save is returned.
  [[nodiscard]] Result<View> Revoke(std::string_view id);
  // Every key's view, newest first.
  std::vector<View> List();
  // The number of keys not revoked.
  size_t Active();

  // Finds the key in `headers` (see Extract), removes that header with all its values (whether
  // or not the key is accepted, so it never reaches an upstream), checks it against the stored
  // digests and counts it against the key's per-minute limit. A refused request is not counted.
  // Every other value of the lookup headers that is a stored key (or the presented one) is
  // removed too, whatever the outcome; other values, such as provider keys, stay.
  AuthResult Authenticate(http::Header& headers);
  // Whole seconds, at least 1, until key `id`'s oldest counted request leaves the minute window,
  // plus one: the Retry-After of a rate-limit refusal. Does not re-read the file.
  int64_t RetryAfter(std::string_view id);
  // kPermission kDailyLimitMessage when key `id` has a daily limit and has used it up today;
  // fine in every other case (unknown key, no limit, tokens left, a counter of an earlier day).
  [[nodiscard]] Result<void> CheckQuota(std::string_view id);
  // Adds one finished call to key `id`: the request (and an error when `failed`), `usage` when
  // given (null: none), `cost_usd` (not finite: 0), the day counter and last_used; then saves,
  // together with the calls other threads recorded meanwhile. Returns once the call is in the
  // file (or its save failed). An unknown id does nothing; a failed save is not reported (the
  // next save repairs it).
  void Record(std::string_view id, const store::Usage* usage, bool failed, double cost_usd);

 private:
  // What identifies one version of the file on disk.
  struct FileStamp {
    bool present = false;
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  // An exclusive flock on keys.json.lock, released when destroyed.
  class FileLock {
   public:
    explicit FileLock(int fd) : fd_(fd) {}
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

   private:
    int fd_;
  };

  // One finished call waiting to be added by Record.
  struct UsageDelta {
    std::string id;
    Time now;
    bool has_usage = false;
    int64_t input = 0, output = 0, cache_read = 0, cache_creation = 0;
    bool failed = false;
    double cost_usd = 0;
  };

  // A key-shaped value of a lookup header other than the one the key was found in.
  struct KeyValue {
    std::string_view header;  // canonical name, from the lookup order
    size_t index = 0;         // among the header's values
    bool presented = false;   // the key that Extract found
    std::string digest;
    bool stored = false;  // a key of the store (revoked or not) has this digest
  };

  Store(std::string dir, const Clock& clock);

  static std::vector<KeyValue> keyValues(const http::Header& headers, const ExtractedKey* found);
  void markStoredLocked(std::vector<KeyValue>& values) const REQUIRES(mu_);
  // Removes the values that are gateway keys, keeping the others in order.
  static void stripKeyValues(http::Header& headers, const std::vector<KeyValue>& values);

  Result<void> reloadLocked(bool force) REQUIRES(mu_);
  // reloadLocked(false) with its error dropped; skipped while this process holds the file lock
  // for a save in flight (its list is then the newest).
  void syncLocked() REQUIRES(mu_);
  Key* findLocked(std::string_view id) REQUIRES(mu_);
  // Adds one call to its key; false when the key is gone.
  bool applyLocked(const UsageDelta& d) REQUIRES(mu_);
  std::string todayUTC() const;
  // Encodes and writes the key list, with `added` appended when given (it joins keys_ only when
  // the write succeeds). The caller holds write_mu_ and the file lock, not mu_, and has set
  // writing_. Records the new file's stamp and clears writing_.
  Result<void> commit(const Key* added = nullptr) REQUIRES(write_mu_) EXCLUDES(mu_);
  // keys_ for commit: while writing_ is set only the holder of write_mu_ changes it, so that
  // holder reads it without mu_, a condition the analysis cannot follow.
  const std::vector<Key>& keysWhileWriting() const REQUIRES(write_mu_) NO_THREAD_SAFETY_ANALYSIS {
    return keys_;
  }
  // The cross-process lock for a change; with `make_dir` the directory is created first.
  Result<std::unique_ptr<FileLock>> lockFile(bool make_dir);

  const std::string dir_;
  const std::string path_;
  const std::string lock_path_;
  const Clock& clock_;

  // Serialises changes in this process; held with the file lock.
  Mutex write_mu_ ACQUIRED_BEFORE(mu_);
  Mutex mu_;  // never held across a file write
  std::vector<Key> keys_ GUARDED_BY(mu_);
  FileStamp stamp_ GUARDED_BY(mu_);
  // A change holds the file lock and has not committed yet. While it is set, keys_ is changed
  // only by the holder of write_mu_ (no re-reads), which may then read it without mu_.
  bool writing_ GUARDED_BY(mu_) = false;
  // Admissions in the last minute.
  std::unordered_map<std::string, std::vector<Time>> hits_ GUARDED_BY(mu_);
  // Calls queued by Record: whichever Record gets write_mu_ first adds and saves all of them
  // at once, so a burst of keyed calls costs about two file writes, not one each.
  std::vector<UsageDelta> pending_ GUARDED_BY(mu_);
  uint64_t queued_ GUARDED_BY(mu_) = 0;   // deltas queued so far
  uint64_t applied_ GUARDED_BY(mu_) = 0;  // deltas taken by a save
};

// keys.json's text for `keys`: a JSON array, two-space indent, no final line feed.
Result<std::string> EncodeKeys(const std::vector<Key>& keys);
// Reads keys.json's text as Go's json.Unmarshal into a list of keys would (member names folded,
// unknown members ignored, null as absent). Errors are the decoder's text.
Result<std::vector<Key>> DecodeKeys(std::string_view text);
// Compact JSON of a view and of a creation's answer, as the administration routes write them
// (`<`, `>`, `&` escaped).
std::string ViewJSON(const View& view);
std::string ViewsJSON(const std::vector<View>& views);
std::string CreatedJSON(const Created& created);

namespace internal {
// The limits with their lists trimmed, empty and repeated entries dropped (first order kept).
Limits Clean(Limits limits);
// The total after adding `cost` to `total`, rounded half up to 6 decimals.
double AddCost(double total, double cost);
}  // namespace internal

}  // namespace zuvo::keys
