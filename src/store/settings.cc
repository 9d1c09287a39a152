/*
 * Turns the JSON of the storage section into checked settings, writes settings back as JSON, and
 * strips from a request's detail the bodies its policy does not keep. Reading has two stages:
 * DecodeSettingsPatch checks JSON types and duration syntax, then Apply checks ranges while it
 * lays the patch over a base. SettingsFromSection runs both over the defaults and swallows the
 * errors; a caller that wants to report one calls the two stages itself.
 */
#include "store/settings.h"

#include <fmt/format.h>

#include "store/record.h"

namespace zuvo::store {
namespace {

// 2^63 nanoseconds: the first count an int64 cannot hold. The largest allowed count of seconds
// times 1e9 rounds to exactly this, so it is refused rather than clamped.
constexpr double kTwo63 = 9223372036854775808.0;

// Fits DurationFromJSON to the decoder's field callbacks. It has no case for null, which
// DurationFromJSON would refuse, so it relies on the decoder to skip null members.
Result<void> durationField(json::Value v, std::optional<Duration>* out) {
  ZUVO_ASSIGN_OR_RETURN(*out, DurationFromJSON(v));
  return {};
}

bool failed(int64_t status, std::string_view error) { return status >= 400 || !error.empty(); }

}  // namespace

Result<Duration> ParseDuration(std::string_view s) {
  ZUVO_ASSIGN_OR_RETURN(int64_t ns, text::ParseSettingDuration(s));
  return Duration{ns};
}

void Write(json::Writer& w, const Duration& d) { w.String(d.String()); }

Result<Duration> DurationFromJSON(json::Value v) {
  if (v.IsNumber()) {
    auto secs = v.AsDouble();
    if (!secs) return Fail(secs.error());
    // Tested before the conversion to an integer: 1e300 times 1e9 becomes infinity and is refused
    // here. A negative number gets past this line and is refused by SettingDurationFromSeconds.
    if (*secs * 1e9 >= kTwo63) return Fail(Code::kInvalid, "duration out of range");
    ZUVO_ASSIGN_OR_RETURN(int64_t ns, text::SettingDurationFromSeconds(*secs));
    return Duration{ns};
  }
  if (v.IsString()) return ParseDuration(v.Str());
  return Fail(Code::kInvalid, R"(duration must be a string like "14d" or a number of seconds)");
}

Settings DefaultSettings() { return Settings{}; }

Result<SettingsPatch> DecodeSettingsPatch(json::Value v, bool disallow_unknown) {
  SettingsPatch p;
  json::ObjectDecoder d(v, json::DecodeOptions{.disallow_unknown = disallow_unknown});
  d.Field("detail_max_age", [&p](json::Value x) { return durationField(x, &p.detail_max_age); })
      .Field("summary_max_age",
             [&p](json::Value x) { return durationField(x, &p.summary_max_age); })
      .Field("max_total_bytes", &p.max_total_bytes)
      .Field("bodies", &p.bodies)
      .Field("conversation_ttl",
             [&p](json::Value x) { return durationField(x, &p.conversation_ttl); });
  // Field returns the decoder for chaining, so errors surface only here. Ranges are not looked at:
  // "30m" decodes as an age and fails later in Apply.
  ZUVO_TRY(d.Finish());
  return p;
}

Result<Settings> Apply(const Settings& base, const SettingsPatch& patch) {
  Settings s = base;
  // Unset and 0 pass. The one comparison also catches negative ages, which are below kMinAge too.
  auto age = [](const std::optional<Duration>& d, const char* name) -> Result<void> {
    if (d && d->ns != 0 && d->ns < kMinAge) {
      return Failf(Code::kInvalid, "{} must be 0 (keep forever) or at least 1h", name);
    }
    return {};
  };
  ZUVO_TRY(age(patch.detail_max_age, "detail_max_age"));
  if (patch.detail_max_age) s.detail_max_age = *patch.detail_max_age;
  ZUVO_TRY(age(patch.summary_max_age, "summary_max_age"));
  if (patch.summary_max_age) s.summary_max_age = *patch.summary_max_age;
  if (patch.max_total_bytes) {
    int64_t n = *patch.max_total_bytes;
    if (n != 0 && n < kMinTotalBytes) {
      return Failf(Code::kInvalid, "max_total_bytes must be 0 (no cap) or at least {} (64 MB)",
                   kMinTotalBytes);
    }
    s.max_total_bytes = n;
  }
  if (patch.bodies) {
    const std::string& b = *patch.bodies;
    if (b != kBodiesFull && b != kBodiesErrorsOnly && b != kBodiesNone) {
      return Failf(Code::kInvalid, "bodies must be {}, {} or {}", text::Quote(kBodiesFull),
                   text::Quote(kBodiesErrorsOnly), text::Quote(kBodiesNone));
    }
    s.bodies = b;
  }
  if (patch.conversation_ttl) {
    // Zero does not mean forever here, so it is refused along with negative values.
    if (patch.conversation_ttl->ns < kMinAge) {
      return Fail(Code::kInvalid, "conversation_ttl must be at least 1h");
    }
    s.conversation_ttl = *patch.conversation_ttl;
  }
  return s;
}

Settings SettingsFromSection(std::string_view section) {
  if (section.empty()) return DefaultSettings();
  auto doc = json::Parse(section);
  if (!doc) return DefaultSettings();
  auto patch = DecodeSettingsPatch(doc->Root());
  if (!patch) return DefaultSettings();
  auto s = Apply(DefaultSettings(), *patch);
  return s ? *s : DefaultSettings();
}

Settings SettingsFrom(const config::Config& cfg) {
  // Keeps the section's text alive while the view made from it is parsed. An absent section
  // becomes an empty view and so gives the defaults.
  config::RawSection section = cfg.Section(kSectionName);
  return SettingsFromSection(section ? std::string_view(*section) : std::string_view());
}

std::string EffectiveBodies(const config::Config& cfg) {
  if (!cfg.log_bodies) return std::string(kBodiesNone);
  return SettingsFrom(cfg).bodies;
}

std::string EffectiveBodies(bool log_bodies, std::string_view section) {
  if (!log_bodies) return std::string(kBodiesNone);
  return SettingsFromSection(section).bodies;
}

void ApplyBodies(Detail* d, std::string_view bodies, bool keep_body) {
  if (bodies == kBodiesFull) return;
  if (bodies == kBodiesErrorsOnly) {
    if (failed(d->record.status, d->record.error)) return;
    d->sent_body.clear();
    d->response_body.clear();
    if (!keep_body) d->request_body.clear();
    return;
  }
  // Reached by "none" and by any unknown policy text, so a misspelt policy keeps nothing;
  // keep_body has no say here.
  d->request_body.clear();
  d->sent_body.clear();
  d->response_body.clear();
}

void Write(json::Writer& w, const Settings& s) {
  w.BeginObject();
  WriteMembers(w, s);
  w.EndObject();
}

// The caller must have opened the object. The keys are the ones DecodeSettingsPatch reads;
// renaming one here alone would make the written member be ignored or refused on reading.
void WriteMembers(json::Writer& w, const Settings& s) {
  w.Key("detail_max_age");
  Write(w, s.detail_max_age);
  w.Key("summary_max_age");
  Write(w, s.summary_max_age);
  w.Key("max_total_bytes");
  w.Int(s.max_total_bytes);
  w.Key("bodies");
  w.String(s.bodies);
  w.Key("conversation_ttl");
  Write(w, s.conversation_ttl);
}

}  // namespace zuvo::store
