#include "adapters/adapters.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/fs.h"
#include "base/http/http_testing.h"
#include "config/config.h"
#include "store/store.h"

namespace zuvo::adapters {
namespace {

class TempDir {
 public:
  TempDir() : path_(fs::MkdirTemp("", "zuvo-adapters-test-").value_or("")) {}
  ~TempDir() { (void)fs::RemoveAll(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

constexpr char kDefaults[] =
    R"({"openai_base_url":"https://api.openai.com/v1","chatgpt_base_url":"https://chatgpt.com/back)"
    R"(end-api/codex"})"
    "\n";

class AdminRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = config::Load(home_.path());
    ASSERT_TRUE(cfg) << cfg.error().message;
    cfg_ = std::move(*cfg);
    auto st = store::Store::Open(home_.path());
    ASSERT_TRUE(st) << st.error().message;
    st_ = std::move(*st);
    adapters_ = Adapters::New(*cfg_);
    adapters_->Register(mux_);
  }

  std::unique_ptr<http::RecordingWriter> call(std::string_view method, std::string body = "") {
    auto w = std::make_unique<http::RecordingWriter>();
    http::Request r = http::MakeRequest(method, "/api/adapters", std::move(body));
    mux_.ServeHTTP(*w, r);
    return w;
  }

  std::string storedSection() const {
    config::RawSection raw = cfg_->Get().Section(kSectionName);
    return raw ? *raw : "<none>";
  }

  TempDir home_;
  std::unique_ptr<config::Store> cfg_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<Adapters> adapters_;
  http::Mux mux_;
};

TEST_F(AdminRoutesTest, GetWithoutSectionAnswersDefaults) {
  auto w = call("GET");
  EXPECT_EQ(w->status(), 200);
  EXPECT_EQ(w->written_header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w->body(), kDefaults);
}

TEST_F(AdminRoutesTest, PutStoresTheWholeSection) {
  auto w = call("PUT", R"({"openai_base_url":"http://127.0.0.1:9300/v1/"})");
  EXPECT_EQ(w->status(), 200);
  EXPECT_EQ(
      w->body(),
      R"({"openai_base_url":"http://127.0.0.1:9300/v1","chatgpt_base_url":"https://chatgpt.com/bac)"
      R"(kend-api/codex"})"
      "\n");
  EXPECT_EQ(ParseSettings(storedSection()), (Settings{"http://127.0.0.1:9300/v1", ""}));

  // On disk too: a fresh load of the home reads the same section.
  auto again = config::Load(home_.path());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(StoredSettings((*again)->Get()), (Settings{"http://127.0.0.1:9300/v1", ""}));
  EXPECT_EQ(Adapters::Fallback(*cfg_->Snapshot(), {}).base_url, "http://127.0.0.1:9300/v1");

  // The empty object clears both members.
  w = call("PUT", "{}");
  EXPECT_EQ(w->status(), 200);
  EXPECT_EQ(w->body(), kDefaults);
  EXPECT_EQ(ParseSettings(storedSection()), Settings{});
  EXPECT_NE(storedSection().find("\"chatgpt_base_url\""), std::string::npos);
}

TEST_F(AdminRoutesTest, PutRefusals) {
  ASSERT_EQ(call("PUT", R"({"openai_base_url":"http://127.0.0.1:9300"})")->status(), 200);
  const std::string before = storedSection();
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // the exact answer, or its start when it ends in '*'
  };
  const Case cases[] = {
      {"ftp chatgpt", R"({"chatgpt_base_url":"ftp://files.example"})",
       R"({"error":"not an http(s) URL: ftp://files.example"})"
       "\n"},
      {"bare path openai", R"({"openai_base_url":"/v1","chatgpt_base_url":"ftp://x"})",
       R"({"error":"not an http(s) URL: /v1"})"
       "\n"},
      {"not JSON", "openai", R"({"error":"invalid JSON: *)"},
      {"empty body", "",
       R"({"error":"invalid JSON: EOF"})"
       "\n"},
      {"wrong type", R"({"openai_base_url":1})", R"({"error":"invalid JSON: *)"},
      {"over-long value",
       R"({"openai_base_url":"http://h/)" + std::string(kMaxSettingsBodyBytes, 'a') + "\"}",
       R"({"error":"invalid JSON: http: request body too large"})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = call("PUT", c.body);
    EXPECT_EQ(w->status(), 400);
    EXPECT_EQ(w->written_header().Get("Content-Type"), "application/json");
    if (c.want.back() == '*') {
      EXPECT_TRUE(w->body().starts_with(c.want.substr(0, c.want.size() - 1))) << w->body();
    } else {
      EXPECT_EQ(w->body(), c.want);
    }
    EXPECT_EQ(storedSection(), before);
  }
}

TEST_F(AdminRoutesTest, PutReadsOnlyTheFirstValueWithinTheLimit) {
  // Trailing bytes past the limit do not matter once the value is complete inside it.
  auto w = call("PUT", R"({"chatgpt_base_url":"http://127.0.0.1:9400/"})" +
                           std::string(kMaxSettingsBodyBytes, ' '));
  EXPECT_EQ(w->status(), 200) << w->body();
  EXPECT_EQ(ParseSettings(storedSection()), (Settings{"", "http://127.0.0.1:9400"}));
}

TEST_F(AdminRoutesTest, FallbackFollowsTheLogin) {
  const config::Config cfg = cfg_->Get();
  http::Header h;
  EXPECT_EQ(Adapters::Fallback(cfg, h).name, "openai");
  EXPECT_EQ(Adapters::Fallback(cfg, h).base_url, kDefaultOpenAIBaseURL);
  h.Set("Authorization", "Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig");
  EXPECT_EQ(Adapters::Fallback(cfg, h).name, "chatgpt");
  EXPECT_EQ(Adapters::Fallback(cfg, h).base_url, kDefaultChatGPTBaseURL);
}

}  // namespace
}  // namespace zuvo::adapters
