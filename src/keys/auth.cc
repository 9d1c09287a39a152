// Authentication of a presented key, its limits and its usage totals.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/crypto.h"
#include "base/text.h"
#include "keys/keys.h"
#include "store/record.h"

namespace zuvo::keys {
namespace {

constexpr std::string_view kAuthorization = "Authorization";
constexpr std::string_view kBearer = "Bearer";
// Where a client may put its key, in the order they are tried.
constexpr std::string_view kLookupOrder[] = {"X-Zuvo-Key", kAuthorization, "X-Api-Key", "Api-Key"};

// Only this component can name the key, so no other context value collides with it.
const ContextKey<Identity> kIdentityKey;

// Counters read from a hostile file may sit next to the int64 limits; they stop there.
int64_t addSat(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The key-shaped text of one value of lookup header `name`: a Bearer token for Authorization
// (or the whole value, which no client should send but which must not leak either), the
// trimmed value elsewhere; "" when it does not start with the key prefix.
std::string_view keyShaped(std::string_view name, std::string_view raw) {
  std::string_view v = text::TrimSpace(raw);
  if (name == kAuthorization) {
    size_t space = v.find(' ');
    if (space != std::string_view::npos && text::EqualFold(v.substr(0, space), kBearer)) {
      v = text::TrimSpace(v.substr(space + 1));
    }
  }
  return v.starts_with(kSecretPrefix) ? v : std::string_view();
}

}  // namespace

bool Identity::AllowsAlias(std::string_view alias) const {
  if (limits.aliases.empty()) return true;
  return !alias.empty() && contains(limits.aliases, alias);
}

bool Identity::AllowsRoute(std::string_view route) const {
  return limits.routes.empty() || contains(limits.routes, route);
}

ContextPtr WithIdentity(const ContextPtr& ctx, Identity identity) {
  return Context::WithValue(ctx, kIdentityKey,
                            std::make_shared<const Identity>(std::move(identity)));
}

std::shared_ptr<const Identity> FromContext(const ContextPtr& ctx) {
  return ctx ? ctx->Value(kIdentityKey) : nullptr;
}

std::optional<ExtractedKey> Extract(const http::Header& headers) {
  for (std::string_view name : kLookupOrder) {
    std::string value = headers.Get(name);
    std::string_view v = text::TrimSpace(value);
    if (name == kAuthorization) {
      size_t space = v.find(' ');
      if (space == std::string_view::npos || !text::EqualFold(v.substr(0, space), kBearer)) {
        continue;
      }
      v = text::TrimSpace(v.substr(space + 1));
    }
    if (v.starts_with(kSecretPrefix)) return ExtractedKey{std::string(v), std::string(name)};
  }
  return std::nullopt;
}

std::string_view RefusalMessage(Refusal r) {
  switch (r) {
    case Refusal::kInvalidKey:
      return kInvalidKeyMessage;
    case Refusal::kRevoked:
      return kRevokedMessage;
    case Refusal::kRateLimited:
      return kRateLimitMessage;
    case Refusal::kNone:
      break;
  }
  return "";
}

std::vector<Store::KeyValue> Store::keyValues(const http::Header& headers,
                                              const ExtractedKey* found) {
  std::vector<KeyValue> out;
  for (std::string_view name : kLookupOrder) {
    if (found != nullptr && name == found->header) continue;  // removed whole
    const std::vector<std::string>& values = headers.Values(name);
    for (size_t i = 0; i < values.size(); ++i) {
      std::string_view v = keyShaped(name, values[i]);
      if (v.empty()) continue;
      out.push_back(KeyValue{.header = name,
                             .index = i,
                             .presented = found != nullptr && v == found->key,
                             .digest = crypto::Sha256Hex(v)});
    }
  }
  return out;
}

void Store::markStoredLocked(std::vector<KeyValue>& values) const {
  for (KeyValue& kv : values) {
    for (const Key& k : keys_) {
      kv.stored = kv.stored || crypto::ConstantTimeEqual(k.hash, kv.digest);
    }
  }
}

void Store::stripKeyValues(http::Header& headers, const std::vector<KeyValue>& values) {
  for (std::string_view name : kLookupOrder) {
    const std::vector<std::string>& current = headers.Values(name);
    std::vector<bool> drop(current.size());
    bool any = false;
    for (const KeyValue& kv : values) {
      if (kv.header != name || !(kv.stored || kv.presented) || kv.index >= drop.size()) continue;
      drop[kv.index] = true;
      any = true;
    }
    if (!any) continue;
    std::vector<std::string> kept;
    for (size_t i = 0; i < current.size(); ++i) {
      if (!drop[i]) kept.push_back(current[i]);
    }
    headers.Del(name);
    for (const std::string& v : kept) headers.Add(name, v);
  }
}

AuthResult Store::Authenticate(http::Header& headers) {
  AuthResult r;
  std::optional<ExtractedKey> found = Extract(headers);
  // A gateway key in any other lookup header (a client that sends it twice, say as X-Zuvo-Key
  // and as its Bearer token) must not reach the upstream either; provider keys stay.
  std::vector<KeyValue> others = keyValues(headers, found ? &*found : nullptr);
  if (!found && others.empty()) return r;
  // Removed before the lookup, so a refused key never reaches an upstream either.
  if (found) headers.Del(found->header);
  std::string digest = found ? crypto::Sha256Hex(found->key) : std::string();

  MutexLock lock(mu_);
  syncLocked();
  if (!others.empty()) {
    markStoredLocked(others);
    stripKeyValues(headers, others);
  }
  if (!found) return r;
  r.present = true;
  // Every digest is compared in full, so the time taken tells nothing about the stored ones.
  const Key* match = nullptr;
  for (const Key& k : keys_) {
    if (crypto::ConstantTimeEqual(k.hash, digest) && match == nullptr) match = &k;
  }
  if (match == nullptr) {
    r.refusal = Refusal::kInvalidKey;
    return r;
  }
  if (match->revoked) {
    r.refusal = Refusal::kRevoked;
    return r;
  }
  if (match->limits.rpm > 0) {
    Time now = clock_.Now();
    Time cutoff = now.Add(-kRateWindowNanos);
    std::vector<Time>& hits = hits_[match->id];
    std::erase_if(hits, [&](const Time& t) { return !t.After(cutoff); });
    if (static_cast<int64_t>(hits.size()) >= match->limits.rpm) {
      r.identity = Identity{.id = match->id, .name = match->name, .limits = {}};
      r.refusal = Refusal::kRateLimited;
      return r;
    }
    hits.push_back(now);
  }
  r.identity = Identity{.id = match->id, .name = match->name, .limits = match->limits};
  return r;
}

int64_t Store::RetryAfter(std::string_view id) {
  MutexLock lock(mu_);
  auto it = hits_.find(std::string(id));
  if (it == hits_.end() || it->second.empty()) return 1;
  Time oldest = *std::min_element(it->second.begin(), it->second.end());
  int64_t wait = oldest.Add(kRateWindowNanos).Sub(clock_.Now());
  return std::max<int64_t>(1, wait / text::kSecond + 1);
}

Result<void> Store::CheckQuota(std::string_view id) {
  MutexLock lock(mu_);
  syncLocked();
  const Key* k = findLocked(id);
  if (k != nullptr && k->limits.tokens_per_day > 0 && k->day == todayUTC() &&
      k->day_tokens >= k->limits.tokens_per_day) {
    return Fail(Code::kPermission, std::string(kDailyLimitMessage));
  }
  return {};
}

bool Store::applyLocked(const UsageDelta& d) {
  Key* k = findLocked(d.id);
  if (k == nullptr) return false;
  std::string today = FormatDateUTC(d.now);
  Totals& t = k->usage;
  k->last_used = d.now;
  t.requests = addSat(t.requests, 1);
  if (d.failed) t.errors = addSat(t.errors, 1);
  if (k->day != today) {
    k->day = today;
    k->day_tokens = 0;
  }
  if (d.has_usage) {
    t.input_tokens = addSat(t.input_tokens, d.input);
    t.output_tokens = addSat(t.output_tokens, d.output);
    t.cache_read_input_tokens = addSat(t.cache_read_input_tokens, d.cache_read);
    t.cache_creation_input_tokens = addSat(t.cache_creation_input_tokens, d.cache_creation);
    int64_t sum = addSat(addSat(d.input, d.output), addSat(d.cache_read, d.cache_creation));
    k->day_tokens = addSat(k->day_tokens, sum);
  }
  t.est_cost_usd = internal::AddCost(t.est_cost_usd, d.cost_usd);
  return true;
}

void Store::Record(std::string_view id, const store::Usage* usage, bool failed, double cost_usd) {
  UsageDelta d{.id = std::string(id),
               .now = clock_.Now().UTC(),
               .failed = failed,
               .cost_usd = std::isfinite(cost_usd) ? cost_usd : 0};
  if (usage != nullptr) {
    d.has_usage = true;
    d.input = usage->input_tokens;
    d.output = usage->output_tokens;
    d.cache_read = usage->cache_read_input_tokens;
    d.cache_creation = usage->cache_creation_input_tokens;
  }
  uint64_t ticket;
  {
    MutexLock lock(mu_);
    pending_.push_back(std::move(d));
    ticket = ++queued_;
  }
  MutexLock write(write_mu_);
  {
    MutexLock lock(mu_);
    if (applied_ >= ticket) return;  // an earlier Record saved this call with its own
  }
  // Without the lock file (it cannot be opened) the calls are still counted; their save may
  // then race another process, which only ever costs usage.
  auto file_lock = lockFile(false);
  {
    MutexLock lock(mu_);
    (void)reloadLocked(false);
    // Applied after the re-read, so the other process's changes and these calls both stay.
    std::vector<UsageDelta> batch = std::move(pending_);
    pending_.clear();
    applied_ = queued_;
    bool changed = false;
    for (const UsageDelta& x : batch) changed = applyLocked(x) || changed;
    if (!changed) return;
    writing_ = true;
  }
  (void)commit();
}

}  // namespace zuvo::keys
