// The command line as a user runs it: the real binary in a scratch home.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/gateway_process.h"
#include "support/result_assertions.h"

namespace zuvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

TEST(CliE2ETest, VersionHelpAndUsageErrors) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult version, gw->Run({"version"}));
  EXPECT_EQ(version.status.code, 0);
  // MatchesRegex has to match the whole output, so anything printed before or after the version
  // line fails here.
  EXPECT_THAT(version.out, MatchesRegex("v[0-9]+\\.[0-9]+\\.[0-9]+\n"));
  EXPECT_EQ(version.err, "");

  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult help, gw->Run({"--help"}));
  EXPECT_EQ(help.status.code, 0);
  EXPECT_THAT(help.out, StartsWith("zuvo-gateway — LLM gateway for coding agents and apps\n"));

  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult unknown, gw->Run({"nope"}));
  EXPECT_EQ(unknown.status.code, 2);
  EXPECT_EQ(unknown.out, "");
  // An unknown command prints the same text as --help, but on the error stream and with exit code
  // 2.
  EXPECT_EQ(unknown.err, help.out);

  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult bad, gw->Run({"serve", "-port", "1"}));
  EXPECT_EQ(bad.status.code, 2);
  EXPECT_THAT(bad.err, StartsWith("flag provided but not defined: -port\nUsage of serve:\n"));
}

TEST(CliE2ETest, KeysShareTheHomesKeyFile) {
  ZUVO_ASSERT_OK_AND_ASSIGN(auto gw, GatewayProcess::New());
  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult created,
                            gw->Run({"keys", "create", "ci", "-rpm", "5", "-routes", "a,b"}));
  ASSERT_EQ(created.status.code, 0) << created.err;
  size_t at = created.out.find("\n\n  zuvo-");
  ASSERT_NE(at, std::string::npos) << created.out;
  // The match starts at the first line feed, so 4 skips two line feeds and two spaces and lands on
  // "zuvo-". The key is 69 characters: that prefix of 5 and 64 more.
  std::string secret = created.out.substr(at + 4, 69);
  // The id is the 16 characters after the first parenthesis, the length of "key_" and 12 more, as
  // in the unknown id revoked below.
  std::string id = created.out.substr(created.out.find('(') + 1, 16);

  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult listed, gw->Run({"keys"}));
  EXPECT_EQ(listed.status.code, 0);
  EXPECT_THAT(listed.out, StartsWith(id + "  ci                   zuvo-"));
  EXPECT_THAT(listed.out, HasSubstr("  active  requests 0  cost ~$0.0000\n"));
  // Both streams are joined so that the full key may appear in neither; the listing shows only its
  // beginning.
  EXPECT_THAT(listed.out + listed.err, Not(HasSubstr(secret)));

  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult revoked, gw->Run({"keys", "revoke", id}));
  EXPECT_EQ(revoked.status.code, 0);
  EXPECT_EQ(revoked.out, "Revoked " + id + "\n");

  // The id is well formed but unknown, so the command fails with 1, not with the 2 of a usage
  // error.
  ZUVO_ASSERT_OK_AND_ASSIGN(RunResult missing, gw->Run({"keys", "revoke", "key_000000000000"}));
  EXPECT_EQ(missing.status.code, 1);
  EXPECT_THAT(missing.err,
              MatchesRegex("[0-9/]{10} [0-9:]{8} revoke key_000000000000: no such key\n"));
}

}  // namespace
}  // namespace zuvo::testing
