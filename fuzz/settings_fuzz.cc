// The readers of stored settings and of the administration bodies that replace them: the
// configuration file, and the decisions, adapters, router and prune sections.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "adapters/settings.h"
#include "base/json/json.h"
#include "config/config.h"
#include "decisions/settings.h"
#include "prune/settings.h"
#include "router/router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zuvo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto cfg = config::Decode(text)) (void)cfg->Validate();
  (void)config::IgnoredKeys(text);
  (void)router::IgnoredKeys(text);
  if (auto s = decisions::ParseSettings(text)) (void)s->Validate();
  (void)decisions::MergeSettingsInput(text, decisions::Settings{});
  (void)adapters::ParseSettings(text);
  if (auto s = adapters::DecodeSettingsBody(text)) (void)adapters::CleanSettings(*s);
  router::Settings rs;
  if (router::ParseSettings(text, &rs)) (void)router::MarshalSettings(rs);
  (void)prune::ParseSettings(text);
  if (auto doc = json::Parse(text)) {
    (void)router::DecodeRule(doc->Root(), true);
    (void)router::DecodeAlias(doc->Root(), true);
  }
  return 0;
}
