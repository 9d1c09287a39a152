// What the components' in-process harnesses share: a scratch gateway home with the configuration
// the harness writes into it, and the saved record of an answer.
//
//   zuvo::testing::GatewayHome home_{"zuvo-proxy-test-"};   // declared before the log and keys
//   ZUVO_ASSERT_OK_AND_ASSIGN(config_, home_.Config(cfg));  // config.json, then loaded
//   store::Detail d = zuvo::testing::Record(*log_, answer);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/config.h"
#include "store/record.h"
#include "store/store.h"
#include "support/http_call.h"

namespace zuvo::testing {

// A new 0700 directory under $TMPDIR or /tmp, named after `prefix`, removed with everything in
// it when the fixture goes. A harness declares it before the members that keep files in it (the
// request log, the key store), so that they are closed before it is removed.
class GatewayHome {
 public:
  explicit GatewayHome(std::string_view prefix);
  ~GatewayHome();
  GatewayHome(const GatewayHome&) = delete;
  GatewayHome& operator=(const GatewayHome&) = delete;

  // The directory; empty when it could not be made (a test failure already, and Config fails).
  const std::string& path() const { return path_; }
  // Writes `cfg` as the home's config.json and loads the configuration from the home.
  Result<std::unique_ptr<config::Store>> Config(const config::Config& cfg) const;
  // Loads the configuration from the home as it is: the defaults while it holds no config.json.
  Result<std::unique_ptr<config::Store>> Config() const;

 private:
  std::string path_;
};

// The saved record of `a`, looked up in `log` by its X-Zuvo-Request-Id: a test failure and an
// empty record when the answer names none or the log holds none by that id.
store::Detail Record(store::Store& log, const Answer& a);

}  // namespace zuvo::testing
