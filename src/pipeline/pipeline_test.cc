/*
 * Checks the defaults, the JSON forms and the plug-in interface of the pipeline types. The two
 * JSON tests run a table of cases through a json::Writer and compare the exact text, so member
 * order, escaping and left-out members all count. The last test puts a small transformer into
 * Hooks and calls it through the base interface, once with a live context and once after
 * cancelling it.
 */
#include "pipeline/pipeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zuvo::pipeline {
namespace {

// A request whose protocol was not set reads as Anthropic messages; a set one is returned as it
// is.
TEST(PipelineTest, ProtocolOf) {
  Request r;
  EXPECT_EQ(r.ProtocolOf(), "anthropic-messages");
  r.protocol = "openai-responses";
  EXPECT_EQ(r.ProtocolOf(), "openai-responses");
}

TEST(PipelineTest, RouteDecisionJSON) {
  struct Case {
    std::string name;
    RouteDecision decision;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty members left out but route and reason", {}, R"({"route":"","reason":""})"},
      {"all members in order",
       {"openrouter", "rule <cheap>", "openai/gpt-5", "fast", "no"},
       R"({"route":"openrouter","reason":"rule \u003ccheap\u003e","model":"openai/gpt-5",)"
       R"("alias":"fast","error":"no"})"},
      {"alias without a route",
       {"", "", "", "fast", ""},
       R"({"route":"","reason":"","alias":"fast"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    json::Writer w(&out);
    WriteRouteDecision(w, c.decision);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(out, c.want);
  }
}

TEST(PipelineTest, ModelJSON) {
  struct Case {
    std::string name;
    Model model;
    std::string want;
  };
  // An absent protocol list and an empty one must stay distinct: nullopt gives null, an empty
  // vector gives [].
  const std::vector<Case> cases = {
      {"protocols absent are null",
       {"fast", "or", "", "", std::nullopt},
       R"({"id":"fast","route":"or","protocols":null})"},
      {"empty protocols are a list",
       {"fast", "or", "", "", std::vector<std::string>{}},
       R"({"id":"fast","route":"or","protocols":[]})"},
      {"every member",
       {"smart", "claude-sub", "claude-opus-4-1", "best",
        std::vector<std::string>{"anthropic-messages", "openai-chat"}},
       R"({"id":"smart","route":"claude-sub","model":"claude-opus-4-1","description":"best",)"
       R"("protocols":["anthropic-messages","openai-chat"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    json::Writer w(&out);
    WriteModel(w, c.model);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(out, c.want);
  }
}

// A transformer as a plug-in writes one: the interface is usable through Hooks.
class UpperModel : public Transformer {
 public:
  std::string Name() const override { return "upper"; }
  // The outer Result carries failure and the inner optional tells whether there is a new body.
  // Cancellation is checked first, so a cancelled context gives an error even for a request
  // without an upstream model.
  zuvo::Result<std::optional<Result>> Transform(const ContextPtr& ctx, const Request& req,
                                                std::string_view body) override {
    if (ctx->Done()) return tl::unexpected(ctx->Err());
    if (req.upstream_model.empty()) return std::nullopt;
    Result r;
    r.body = std::string(body) + req.upstream_model;
    r.summary = R"({"changed":true})";
    return r;
  }
};

TEST(PipelineTest, HooksHoldPlugins) {
  Hooks hooks;
  hooks.transformers.push_back(std::make_shared<UpperModel>());
  Request req;
  req.upstream_model = "m";
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto got = hooks.transformers[0]->Transform(ctx, req, "body:");
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->body, "body:m");
  // The same context is used again, so the second call differs from the first only by the
  // cancellation.
  cancel();
  auto cancelled = hooks.transformers[0]->Transform(ctx, req, "body:");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().code, Code::kCanceled);
}

}  // namespace
}  // namespace zuvo::pipeline
