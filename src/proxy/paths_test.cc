/*
 * Checks how request paths are sorted: the class a path gets, whether errors for it take the
 * OpenAI shape, and which table rule covers it. Two tests walk tables of cases and put the path in
 * a trace, so that a failure names its row, while the third asks the rule lookup directly. No
 * server or configuration is involved, since the functions are called on plain strings and a
 * header set.
 */
#include "proxy/paths.h"

#include <gtest/gtest.h>

namespace zuvo::proxy {
namespace {

// Matching is exact to the byte, so a slash changes the class: "/auth/admin" is the login, while
// "/auth/admin/" falls to kAdmin. Trees end at a segment, so "/v10" is not under "/v1/".
TEST(PathsTest, ClassOfEveryKindOfPath) {
  struct Case {
    const char* path;
    PathClass cls;
  };
  const Case cases[] = {
      {"/auth/admin", PathClass::kLogin},
      {"/auth/admin/", PathClass::kAdmin},
      {"/auth//admin", PathClass::kAdmin},
      {"/v1", PathClass::kProxy},
      {"/v1/", PathClass::kProxy},
      {"/v1/messages", PathClass::kProxy},
      {"/v1/messages/count_tokens", PathClass::kProxy},
      {"/v1/quillmark", PathClass::kProxy},
      {"/v10", PathClass::kAdmin},
      {"/openai", PathClass::kProxy},
      {"/openai/v1/chat/completions", PathClass::kProxy},
      {"/openaix", PathClass::kAdmin},
      {"/mcp", PathClass::kProxy},
      {"/mcp/", PathClass::kAdmin},
      {"/mcp/x", PathClass::kAdmin},
      {"/", PathClass::kAdmin},
      {"/ui/", PathClass::kAdmin},
      {"/api/config", PathClass::kAdmin},
      // Unclean spellings are classed by their own bytes; the guard checks the clean form too.
      {"/api/../v1/messages", PathClass::kAdmin},
      {"/v1/../api/config", PathClass::kProxy},
      {"//v1/messages", PathClass::kAdmin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ClassOf(c.path), c.cls);
  }
}

// The header matters on "/v1/models" alone in this table: without it the error is OpenAI-shaped,
// with it not. Under "/openai/" the shape stays OpenAI either way.
TEST(PathsTest, OpenAIShapedErrors) {
  struct Case {
    const char* path;
    bool anthropic_version;
    bool openai;
  };
  const Case cases[] = {
      {"/v1/chat/completions", false, true},
      {"/v1/responses", false, true},
      {"/v1/embeddings", false, true},
      {"/v1/models", false, true},
      {"/v1/models", true, false},
      {"/openai/v1/models", true, true},
      {"/openai/v1/responses/compact", false, true},
      {"/openai/", false, true},
      {"/openai", false, false},
      {"/v1/messages", false, false},
      {"/v1/responses/compact", false, false},
      {"/v1/chat/completions/", false, false},
      {"/mcp", false, false},
      {"/v1", false, false},
      {"/api/../v1/chat/completions", false, false},
      {"/api/config", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.anthropic_version ? " with Anthropic-Version" : ""));
    http::Header h;
    if (c.anthropic_version) h.Set("Anthropic-Version", "2023-06-01");
    EXPECT_EQ(OpenAIShaped(c.path, h), c.openai);
  }
}

// "/v1/models/x" has no entry of its own and falls back to the tree, while a path no entry covers
// yields null. ASSERT stops the test before a null rule is dereferenced.
TEST(PathsTest, ExactEntriesWinOverTheirTree) {
  const PathRule* models = RuleFor(kModelsPath);
  ASSERT_NE(models, nullptr);
  EXPECT_EQ(models->path, kModelsPath);
  const PathRule* tree = RuleFor("/v1/models/x");
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->path, kV1Tree);
  EXPECT_EQ(RuleFor("/api/config"), nullptr);
}

}  // namespace
}  // namespace zuvo::proxy
