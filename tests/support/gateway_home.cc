#include "support/gateway_home.h"

#include <gtest/gtest.h>

#include <utility>

#include "base/fs.h"

namespace zuvo::testing {

GatewayHome::GatewayHome(std::string_view prefix) {
  Result<std::string> dir = fs::MkdirTemp("", prefix);
  if (!dir) {
    ADD_FAILURE() << "scratch home: " << dir.error().message;
    return;
  }
  path_ = std::move(*dir);
}

GatewayHome::~GatewayHome() {
  if (!path_.empty()) (void)fs::RemoveAll(path_);
}

Result<std::unique_ptr<config::Store>> GatewayHome::Config(const config::Config& cfg) const {
  if (path_.empty()) return Fail(Code::kInvalid, "no scratch home");
  ZUVO_ASSIGN_OR_RETURN(std::string text, config::Encode(cfg));
  ZUVO_TRY(fs::WriteFile(fs::Join(path_, "config.json"), text));
  return Config();
}

Result<std::unique_ptr<config::Store>> GatewayHome::Config() const {
  if (path_.empty()) return Fail(Code::kInvalid, "no scratch home");
  return config::Load(path_);
}

store::Detail Record(store::Store& log, const Answer& a) {
  const std::string id = a.header.Get("X-Zuvo-Request-Id");
  EXPECT_FALSE(id.empty()) << "the answer names no record";
  Result<store::Detail> d = log.Get(id);
  EXPECT_TRUE(d) << d.error().message;
  return d ? std::move(*d) : store::Detail{};
}

}  // namespace zuvo::testing
