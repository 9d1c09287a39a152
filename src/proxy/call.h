// The state of one proxied call between intake and the end of its tries. Private to the proxy.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "keys/keys.h"
#include "pipeline/pipeline.h"
#include "proxy/proxy.h"
#include "resilience/resilience.h"
#include "store/record.h"

namespace zuvo::proxy::internal {

// One place to try: a route (or a built-in upstream) and the model sent to it.
struct Hop {
  std::string name;
  config::Route route;
  std::string model;

  bool OpenRouter() const { return route.ProviderName() == "openrouter"; }
  bool SameAs(const Hop& o) const { return name == o.name && model == o.model; }
};

// An answer in place of a try.
struct Refusal {
  int status = 0;
  std::string type;
  std::string message;
};

// What prepare hands the loop besides a refusal.
struct PreparedAttempt {
  ForwardTarget target;
  std::string model;
  std::optional<store::AttemptChanges> changes;
  std::optional<store::MaxTokensChange> guard_change;
  int64_t window = 0;
  int64_t max_output = 0;
  std::string limit_source;
  int64_t current_limit = 0;
};

// Built by Serve, used by the request's thread only.
class Call {
 public:
  Proxy* proxy = nullptr;
  http::ResponseWriter* w = nullptr;
  http::Request* r = nullptr;
  config::Config cfg;
  store::Detail detail;
  std::shared_ptr<const keys::Identity> identity;
  pipeline::Request preq;
  std::string protocol;
  bool openai = false;
  std::string rest;          // the path rest of OpenAI calls
  std::string raw_body;      // as read
  std::string decoded_body;  // after content decoding
  bool decoded = false;
  std::string alias;
  bool builtin = false;  // the route is a built-in upstream
  std::string upstream_model;
  bool transformable = false;

  // Read once when the tries start.
  resilience::Settings settings;
  resilience::Resolved resolved;

  std::optional<store::EmergencyPruneChange> pending_emergency;
  std::optional<store::EmergencyPruneChange> overflow_change;
  int64_t clamp_target = 0;
  std::vector<std::string> ignored_providers;

  // Writes an error in the call's protocol.
  void WriteError(int status, std::string_view type, std::string_view message);
  // Sets status and error, saves the record, answers with the error.
  void Refuse(int status, std::string_view type, std::string_view message);

  // The forward specification of the next try of `body` on `hop`, or the refusal.
  std::optional<Refusal> Prepare(const std::string& body, const Hop& hop, PreparedAttempt* out);
  // The estimated input tokens of `body`.
  int64_t Estimate(const std::string& body) const;
  // The emergency prune after a context overflow: a smaller body (or none) and the text that
  // explains what happened.
  std::optional<std::string> Emergency(const std::string& body, int64_t window, int64_t max_output,
                                       const resilience::Failure& failure, std::string* text);
  // The tries; answers the client on every path.
  void Run(std::string body, const Hop& first);

 private:
  struct Outcome;
  std::vector<Hop> fallbacks(const Hop& first) const;
  void finish(const std::vector<store::Attempt>& attempts, const Hop& cur, const Hop& first);
  void commit(const std::vector<store::Attempt>& attempts, const http::ClientResponse& resp,
              http::Reader& reader, const std::shared_ptr<http::ResponseBody>& body,
              const std::function<void()>& stop, const Hop& cur, const Hop& first,
              const PreparedAttempt& p, Clock::MonotonicTime loop_start);
  void giveUp(const std::vector<store::Attempt>& attempts, Outcome& o, const Hop& cur,
              const Hop& first, const PreparedAttempt& p, Clock::MonotonicTime loop_start,
              bool pruned, const std::string& prune_text);
  std::string overflowMessage(const std::string& prune_text, const resilience::Failure& f,
                              const PreparedAttempt& p) const;
  void writeOverflow(int status, const std::string& message);
};

}  // namespace zuvo::proxy::internal
