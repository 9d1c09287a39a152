// Helpers shared by the setup tests: a scratch user home, gateway home and managed-settings
// folder, with the agents' environment variables cleared for the test and put back after it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/fs.h"
#include "setup/internal.h"
#include "setup/setup.h"

namespace zuvo::setup::testing {

inline std::string readFile(const std::string& path) {
  auto data = fs::ReadFile(path);
  return data ? *data : "<" + data.error().message + ">";
}

inline void writeFile(const std::string& path, std::string_view data) {
  ASSERT_TRUE(fs::MkdirAll(fs::Dir(path)));
  ASSERT_TRUE(fs::WriteFile(path, data));
}

// Variables the agents' files and reports depend on.
inline const std::vector<std::string>& agentVariables() {
  static const std::vector<std::string> vars = {
      "HOME",
      "PATH",
      "CLAUDE_CONFIG_DIR",
      "CODEX_HOME",
      "XDG_CONFIG_HOME",
      "XDG_DATA_HOME",
      "OPENCODE_CONFIG",
      "OPENCODE_CONFIG_CONTENT",
      "ANTHROPIC_BASE_URL",
      "ANTHROPIC_AUTH_TOKEN",
      "ANTHROPIC_API_KEY",
      "ANTHROPIC_PROFILE",
      "CLAUDE_CODE_USE_BEDROCK",
      "CLAUDE_CODE_USE_VERTEX",
      "CLAUDE_CODE_USE_FOUNDRY",
      "CLAUDE_CODE_OAUTH_TOKEN",
  };
  return vars;
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = fs::MkdirTemp("", "zuvo-setup-test-");
    ASSERT_TRUE(root);
    root_ = *root;
    for (const std::string& v : agentVariables()) {
      saved_[v] = fs::LookupEnv(v.c_str());
      ::unsetenv(v.c_str());
    }
    home_ = fs::Join(root_, "home");
    bin_ = fs::Join(root_, "bin");
    ASSERT_TRUE(fs::MkdirAll(home_));
    ASSERT_TRUE(fs::MkdirAll(bin_));
    ::setenv("HOME", home_.c_str(), 1);
    // Only the scratch bin folder, so no agent installed on the machine is probed.
    ::setenv("PATH", bin_.c_str(), 1);
    opts_.data_dir = fs::Join(root_, "gateway");
    opts_.managed_dir = fs::Join(root_, "managed");
    opts_.clock = &clock_;
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
    (void)fs::RemoveAll(root_);
  }
  std::string home(std::string_view rel) const { return fs::Join(home_, rel); }

  static constexpr std::string_view kURL = "http://127.0.0.1:4777";

  std::string root_, home_, bin_;
  FakeClock clock_;
  Options opts_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace zuvo::setup::testing
