/*
 * Checks who gets the gateway's model list and who is passed through to the upstream. Requests go
 * through Call, and the mock's request count tells the two outcomes apart: it stays put when the
 * gateway answers and rises by one on passthrough. A fixed lister with models a and b, both on
 * route r, supplies the list; the last test uses the plain fixture instead.
 */
#include <gtest/gtest.h>

#include "proxy/proxy.h"
#include "proxy/testing.h"

namespace zuvo::proxy {
namespace {

using testing::Answer;
using testing::kTestIdentityHeader;
using testing::ProxyTest;

// Ignores the config it is given, so the expected bodies depend only on the models passed in.
class FixedLister : public pipeline::ModelLister {
 public:
  explicit FixedLister(std::vector<pipeline::Model> models) : models_(std::move(models)) {}
  std::vector<pipeline::Model> Models(const config::Config&) const override { return models_; }

 private:
  std::vector<pipeline::Model> models_;
};

pipeline::Model model(std::string id, std::string route) {
  pipeline::Model m;
  m.id = std::move(id);
  m.route = std::move(route);
  return m;
}

class ProxyModelsTest : public ProxyTest {
 protected:
  void SetUpProxy(Proxy& p) override {
    pipeline::Hooks hooks;
    hooks.models = lister_;
    p.SetHooks(hooks);
  }
  std::shared_ptr<pipeline::ModelLister> lister_ =
      std::make_shared<FixedLister>(std::vector{model("a", "r"), model("b", "r")});
};

// Compared byte for byte, so the key order must match the order in which Proxy::Models writes
// them.
constexpr std::string_view kEntryB =
    R"({"created":1767225600,"created_at":"2026-01-01T00:00:00Z","display_name":"b","id":"b",)"
    R"("object":"model","owned_by":"zuvo-gateway","type":"model"})";

TEST_F(ProxyModelsTest, ListIsLimitedByTheGatewayKey) {
  struct Case {
    const char* name;
    keys::Limits limits;
    std::string want;
  };
  // Each case sets one limit and leaves the other empty. With only aliases set, b still passes on
  // route r, so empty routes do not restrict; with only "elsewhere" allowed, both models drop out.
  keys::Limits only_b;
  only_b.aliases = {"b"};
  keys::Limits other_route;
  other_route.routes = {"elsewhere"};
  const Case cases[] = {
      {"alias b only", only_b,
       R"({"data":[)" + std::string(kEntryB) +
           R"(],"first_id":"b","has_more":false,"last_id":"b","object":"list"})"},
      {"route not allowed", other_route, R"({"data":[],"has_more":false,"object":"list"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    limits_["key_m"] = c.limits;
    http::Header h;
    h.Set(kTestIdentityHeader, "key_m");
    h.Set("Anthropic-Version", "2023-06-01");  // a key holder gets the gateway's list anyway
    Answer a = Call("GET", "/v1/models", "", h);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.want);
    EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
  }
  EXPECT_EQ(mock_->request_count(), 0u);
}

TEST_F(ProxyModelsTest, AnthropicClientWithoutKeyGetsUpstreamList) {
  http::Header h;
  h.Set("Anthropic-Version", "2023-06-01");
  Answer a = Call("GET", "/v1/models", "", h);
  EXPECT_EQ(mock_->request_count(), 1u);
  EXPECT_EQ(a.header.Get("X-Zuvo-Route"), "passthrough");
  // Same path without the version header: the gateway answers with a first, and the count stays at
  // 1.
  Answer ours = Call("GET", "/v1/models", "");
  EXPECT_NE(ours.body.find(R"("first_id":"a")"), std::string::npos) << ours.body;
  EXPECT_EQ(mock_->request_count(), 1u);
}

TEST_F(ProxyTest, NoListerAndNoKeyPassesThrough) {
  Call("GET", "/v1/models", "");
  EXPECT_EQ(mock_->request_count(), 1u);
  // An identity alone makes ServesModels true; with nothing to list, the body has no first_id or
  // last_id.
  http::Header h;
  h.Set(kTestIdentityHeader, "key_x");
  Answer a = Call("GET", "/v1/models", "", h);
  EXPECT_EQ(a.body, R"({"data":[],"has_more":false,"object":"list"})");
}

}  // namespace
}  // namespace zuvo::proxy
