#include "relay/relay.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/gzip.h"
#include "base/http/http_testing.h"
#include "base/time.h"

namespace zuvo::relay {
namespace {

// A client's own credentials, in every header a key may travel in.
http::Header clientCredentials() {
  http::Header h;
  h.Set("Authorization", "Bearer client");
  h.Set("X-Api-Key", "client");
  h.Set("Api-Key", "client");
  h.Set("Chatgpt-Account-Id", "acct");
  return h;
}

// A route's key goes where its kind expects it, and what the client's own login sent beside
// its credentials goes with them.
TEST(ApplyKeyTest, RouteKeyReplacesCredentialsPerKind) {
  struct Case {
    const char* name;
    const char* kind;
    std::vector<std::string> beta;  // Anthropic-Beta values sent
    const char* want_beta;          // nullptr: header removed
  };
  const Case cases[] = {
      {"anthropic drops oauth flag",
       "anthropic",
       {"oauth-2025-04-20, context-1m-2025-08-07"},
       "context-1m-2025-08-07"},
      {"only oauth flags remove the header", "anthropic", {"oauth-2025-04-20"}, nullptr},
      {"flags of several values joined", "openrouter", {"a, oauth-x", " ,b"}, "a,b"},
      {"no beta header", "openrouter", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Header h = clientCredentials();
    for (const auto& v : c.beta) h.Add("Anthropic-Beta", v);
    ApplyKey(h, "route-key", RouteKeyUse(c.kind));
    EXPECT_FALSE(h.Has("Api-Key"));
    EXPECT_FALSE(h.Has("Chatgpt-Account-Id"));
    if (std::string_view(c.kind) == "anthropic") {
      EXPECT_EQ(h.Get("X-Api-Key"), "route-key");
      EXPECT_FALSE(h.Has("Authorization"));
    } else {
      EXPECT_EQ(h.Get("Authorization"), "Bearer route-key");
      EXPECT_FALSE(h.Has("X-Api-Key"));
    }
    if (c.want_beta) {
      EXPECT_EQ(h.Values("Anthropic-Beta"), std::vector<std::string>{c.want_beta});
    } else {
      EXPECT_FALSE(h.Has("Anthropic-Beta"));
    }
  }
}

// A decision backend's token replaces the client's credentials and nothing else; without a token
// the request carries none.
TEST(ApplyKeyTest, BackendTokenReplacesOnlyCredentials) {
  struct Case {
    const char* name;
    const char* token;
    const char* want_authorization;  // nullptr: none
  };
  const Case cases[] = {
      {"token", "tok", "Bearer tok"},
      {"no token", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Header h = clientCredentials();
    h.Set("Anthropic-Beta", "oauth-2025-04-20");
    ApplyKey(h, c.token, kBackendKeyUse);
    EXPECT_FALSE(h.Has("X-Api-Key"));
    EXPECT_FALSE(h.Has("Api-Key"));
    if (c.want_authorization) {
      EXPECT_EQ(h.Get("Authorization"), c.want_authorization);
    } else {
      EXPECT_FALSE(h.Has("Authorization"));
    }
    EXPECT_EQ(h.Get("Chatgpt-Account-Id"), "acct");
    EXPECT_EQ(h.Get("Anthropic-Beta"), "oauth-2025-04-20");
  }
}

TEST(CopyHeadersTest, SkipsHopByHopAndAppendsValuesInOrder) {
  http::Header src;
  src.Add("transfer-encoding", "chunked");
  src.Add("HOST", "example.com");
  src.Add("X-Custom", "one");
  src.Add("x-custom", "two");
  src.Add("Connection", "keep-alive");
  src.Add("Proxy-Authorization", "Basic abc");
  src.Add("Accept-Encoding", "gzip");
  src.Add("Content-Length", "12");
  src.Add("Te", "trailers");
  src.Add("Keep-Alive", "timeout=5");
  src.Add("Upgrade", "h2c");
  src.Add("Trailer", "X");
  src.Add("Proxy-Connection", "close");
  src.Add("Proxy-Authenticate", "Basic");
  http::Header dst;
  dst.Add("X-Custom", "zero");
  CopyHeaders(dst, src);
  ASSERT_EQ(dst.size(), 1u);
  EXPECT_EQ(dst.Values("X-Custom"), (std::vector<std::string>{"zero", "one", "two"}));
}

TEST(RedactHeadersTest, JoinsValuesAndMasksSecrets) {
  http::Header h;
  h.Add("Authorization", "Bearer sk-ant-api03-abcdefghijkl");
  h.Add("Authorization", "second");
  h.Add("Content-Type", "application/json");
  h.Add("Accept", "a");
  h.Add("Accept", "b");
  h.Add("Proxy-Authorization", "Basic dXNlcjpwYXNzd29yZA==");
  h.Add("Cookie", "zuvo_admin=0123456789abcdef");
  h.Add("X-Zuvo-Key", "short");
  auto got = RedactHeaders(h);
  std::map<std::string, std::string> want = {
      {"Accept", "a, b"},
      {"Authorization", "Bearer sk-ant-api0\u2026(40 chars)"},
      {"Content-Type", "application/json"},
      {"Cookie", "zuvo_admin=0\u2026(27 chars)"},
      {"Proxy-Authorization", "Basic dXNlcj\u2026(26 chars)"},
      {"X-Zuvo-Key", "\u2022\u2022\u2022\u2022\u2022"},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(RedactHeaders(http::Header()).empty());
}

TEST(RedactHeadersTest, MasksEverySecretHeader) {
  for (std::string_view name :
       {"Authorization", "X-Api-Key", "Api-Key", "Cookie", "Chatgpt-Account-Id",
        "Openai-Organization", "Openai-Project", "X-Zuvo-Key", "Proxy-Authorization"}) {
    SCOPED_TRACE(name);
    http::Header h;
    h.Add(name, "credential-value-0123456789");
    EXPECT_EQ(RedactHeaders(h)[std::string(name)], "credential-v\u2026(27 chars)");
  }
}

std::string bullets(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\u2022";
  return s;
}

TEST(MaskTest, Table) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  std::vector<Case> cases = {
      {"empty", "", ""},
      {"short", "abc", bullets(3)},
      {"exactly 12", "sk-ant-12345", bullets(12)},
      {"13 bytes", "sk-ant-123456", "sk-ant-12345\u2026(13 chars)"},
      {"bearer 18", "Bearer 12345678901", bullets(18)},
      {"bearer 19", "Bearer 123456789012", "Bearer 12345678901\u2026(19 chars)"},
      {"bearer is case-sensitive", "bearer 123456789012", "bearer 12345\u2026(19 chars)"},
      {"x-api-key", "sk-ant-api03-AAAABBBBCCCC", "sk-ant-api03\u2026(25 chars)"},
      // Bullets count code points; the cut counts bytes and may split a character.
      {"multibyte short", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", bullets(6)},
      {"multibyte long", "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u2026(14 chars)"},
      {"multibyte cut", "a\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
       "a\u00e9\u00e9\u00e9\u00e9\u00e9\xC3\u2026(13 chars)"},
      {"invalid bytes", "\xff\xfe", bullets(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Mask(c.in), c.want);
  }
}

TEST(NewIDTest, TimeDashRandom) {
  FakeClock clock(*ParseRFC3339("2026-03-04T05:06:07+02:00"));
  std::string a = NewID(clock);
  std::string b = NewID(clock);
  ASSERT_EQ(a.size(), 32u);
  ASSERT_EQ(b.size(), 32u);
  EXPECT_EQ(a.substr(0, 16), "20260304T030607-");
  EXPECT_EQ(b.substr(0, 16), a.substr(0, 16));
  EXPECT_NE(a.substr(16), b.substr(16));
  EXPECT_EQ(a.substr(16).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(NewID().size(), 32u);
}

TEST(CappedTest, KeepsFirstMaxBytes) {
  Capped c(10);
  c.Write("hello");
  c.Write("");
  c.Write("world!!");
  c.Write("more");
  EXPECT_EQ(c.buf(), "helloworld");
  Capped zero(0);
  zero.Write("x");
  EXPECT_EQ(zero.buf(), "");
  EXPECT_EQ(Capped().max(), 4u * 1024 * 1024);
}

TEST(ErrorMessageTest, Table) {
  std::string html = "<html>" + std::string(994, 'x');
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  std::vector<Case> cases = {
      {"anthropic",
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       "Overloaded"},
      {"openai",
       R"({"error":{"message":"This model's maximum context length is 128000 )"
       R"(tokens.","type":"invalid_request_error","param":"messages",)"
       R"("code":"context_length_exceeded"}})",
       "This model's maximum context length is 128000 tokens."},
      {"openrouter",
       R"({"error":{"message":"Provider returned error","code":429,"metadata":{"raw":"x"}},)"
       R"("user_id":"u"})",
       "Provider returned error"},
      {"detail fallback", R"({"error":{"message":""},"detail":"x"})", "x"},
      {"fastapi detail", R"({"detail":"Not Found"})", "Not Found"},
      {"error not an object", R"({"error":"plain text"})", R"({"error":"plain text"})"},
      {"message not a string", R"({"error":{"message":5}})", R"({"error":{"message":5}})"},
      {"both empty", R"({"error":{"message":""},"detail":""})",
       R"({"error":{"message":""},"detail":""})"},
      {"array", "[1,2]", "[1,2]"},
      {"folded keys", R"({"ERROR":{"Message":"m"}})", "m"},
      {"html cut to 300", html, html.substr(0, 300)},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorMessage(c.body), c.want);
  }
}

TEST(ErrorWritersTest, AnthropicGoldenBytes) {
  http::RecordingWriter w;
  w.header().Set("Content-Type", "text/plain");
  ASSERT_TRUE(WriteAnthropicError(w, 429, "rate_limit_error", "daily <limit> & more"));
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(w.written_header().Values("Content-Type"),
            std::vector<std::string>{"application/json"});
  EXPECT_EQ(w.body(),
            "{\"error\":{\"message\":\"zuvo-gateway: daily \\u003climit\\u003e \\u0026 "
            "more\",\"type\":\"rate_limit_error\"},\"type\":\"error\"}\n");
}

TEST(ErrorWritersTest, OpenAITypeAndCodeTable) {
  struct Case {
    std::string type;
    std::string want;
  };
  std::vector<Case> cases = {
      {"permission_error", R"({"error":{"code":"model_not_allowed","message":"zuvo-gateway: )"
                           R"(m","type":"invalid_request_error"}})"},
      {"rate_limit_error",
       R"({"error":{"code":"rate_limit_exceeded","message":"zuvo-gateway: m","type":"requests"}})"},
      {"authentication_error", R"({"error":{"code":"invalid_api_key","message":"zuvo-gateway: )"
                               R"(m","type":"invalid_request_error"}})"},
      {"api_error", R"({"error":{"message":"zuvo-gateway: m","type":"api_error"}})"},
      {"invalid_request_error",
       R"({"error":{"message":"zuvo-gateway: m","type":"invalid_request_error"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    http::RecordingWriter w;
    ASSERT_TRUE(WriteOpenAIError(w, 403, c.type, "m"));
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(w.written_header().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), c.want + "\n");
  }
}

TEST(ErrorWritersTest, ReturnsTheWriteError) {
  http::RecordingWriter w;
  w.FailWrites(Error(Code::kIO, "broken pipe"));
  auto r = WriteOpenAIError(w, 500, "api_error", "m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "broken pipe");
  EXPECT_EQ(w.status(), 500);
}

// A body that gives the chunks it was made with, then ends or fails; records each read's size.
class ScriptedReader : public http::Reader {
 public:
  ScriptedReader(std::vector<std::string> chunks, std::optional<Error> end = std::nullopt)
      : chunks_(chunks.begin(), chunks.end()), end_(std::move(end)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    asked.push_back(n);
    if (chunks_.empty()) {
      if (end_) return Fail(*end_);
      return 0;
    }
    std::string& c = chunks_.front();
    size_t k = std::min(n, c.size());
    std::memcpy(buf, c.data(), k);
    c.erase(0, k);
    if (c.empty()) chunks_.pop_front();
    return k;
  }
  // With report_end, the body tells that it has ended once its last chunk was read cleanly.
  bool Ended() const override { return report_end && chunks_.empty() && !end_; }
  std::vector<size_t> asked;
  bool report_end = false;

 private:
  std::deque<std::string> chunks_;
  std::optional<Error> end_;
};

TEST(PumpTest, WritesFlushesAndReportsEachChunk) {
  std::string big(kPumpBufferBytes + 5, 'b');
  ScriptedReader body({"event: a\n", "data: {}\n\n", big});
  http::RecordingWriter w;
  std::vector<std::string> seen;
  std::string err = Pump(w, body, [&](std::string_view c) {
    // The chunk has been written and flushed before the callback sees it.
    EXPECT_EQ(w.flushes(), static_cast<int>(seen.size()) + 1);
    seen.emplace_back(c);
  });
  EXPECT_EQ(err, "");
  EXPECT_EQ(w.body(), "event: a\ndata: {}\n\n" + big);
  EXPECT_EQ(w.flushes(), 4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].size(), kPumpBufferBytes);
  EXPECT_EQ(seen[3], "bbbbb");
  for (size_t n : body.asked) EXPECT_EQ(n, kPumpBufferBytes);
}

TEST(PumpTest, LastBytesWaitForTheEndOnlyWhenAskedAndKnown) {
  struct Case {
    const char* name;
    bool report_end;
    LastChunk last_chunk;
    int want_flushes;
    size_t want_reads;
  };
  const Case cases[] = {
      {"flush everything", true, LastChunk::kFlush, 2, 3},
      {"end unknown until the next read", false, LastChunk::kWithTheEnd, 2, 3},
      {"known end: the last bytes leave with the end", true, LastChunk::kWithTheEnd, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader body({"event: a\n\n", "event: b\n\n"});
    body.report_end = c.report_end;
    http::RecordingWriter w;
    std::vector<std::string> seen;
    PumpResult r = PumpBody(
        w, body,
        [&](std::string_view chunk) {
          // Every event before the last is out before the callback sees it.
          EXPECT_EQ(w.writes(), static_cast<int>(seen.size()) + 1);
          if (seen.empty()) {
            EXPECT_EQ(w.flushes(), 1);
          }
          seen.emplace_back(chunk);
        },
        c.last_chunk);
    EXPECT_EQ(r.end, PumpEnd::kDone);
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.relayed, 20);
    EXPECT_EQ(w.body(), "event: a\n\nevent: b\n\n");
    EXPECT_EQ(seen, (std::vector<std::string>{"event: a\n\n", "event: b\n\n"}));
    EXPECT_EQ(w.flushes(), c.want_flushes);
    EXPECT_EQ(body.asked.size(), c.want_reads);
  }
}

// What a client of a declared-length answer has been sent: the body as it stood at each flush.
class FlushLog : public http::RecordingWriter {
 public:
  Result<void> Flush() override {
    flushed.push_back(body());
    return RecordingWriter::Flush();
  }
  std::vector<std::string> flushed;
};

// Only the final byte of what the body ended with waits for the end; the same bytes go out.
TEST(PumpTest, OnlyTheLastByteWaitsWhenAskedAndTheEndIsKnown) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    bool report_end;
    std::vector<std::string> want_flushed;
  };
  const Case cases[] = {
      {"one piece", {"event: a\n\nevent: b\n\n"}, true, {"event: a\n\nevent: b\n"}},
      {"two reads",
       {"event: a\n\n", "event: b\n\n"},
       true,
       {"event: a\n\n", "event: a\n\nevent: b\n"}},
      {"a single byte waits whole", {"x"}, true, {}},
      {"end unknown until the next read", {"event: a\n\n"}, false, {"event: a\n\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader body(c.chunks);
    body.report_end = c.report_end;
    FlushLog w;
    std::string all;
    for (const auto& chunk : c.chunks) all += chunk;
    std::vector<std::string> seen;
    PumpResult r = PumpBody(
        w, body, [&](std::string_view chunk) { seen.emplace_back(chunk); },
        LastChunk::kLastByteWithTheEnd);
    EXPECT_EQ(r.end, PumpEnd::kDone);
    EXPECT_EQ(r.relayed, static_cast<int64_t>(all.size()));
    EXPECT_EQ(w.body(), all);
    EXPECT_EQ(seen, c.chunks);
    EXPECT_EQ(w.flushed, c.want_flushed);
  }
}

TEST(PumpTest, EndingsTable) {
  struct Case {
    std::string name;
    std::optional<Error> read_end;
    bool fail_writes;
    std::string want;
    int want_callbacks;
  };
  std::vector<Case> cases = {
      {"end of stream", std::nullopt, false, "", 2},
      {"cancelled while reading", Error(Code::kCanceled, "context canceled"), false, "", 2},
      {"upstream failure", Error(Code::kUnavailable, "unexpected EOF"), false,
       "upstream read: unexpected EOF", 2},
      {"deadline is not a cancellation", Error(Code::kTimeout, "context deadline exceeded"), false,
       "upstream read: context deadline exceeded", 2},
      {"client gone", std::nullopt, true, "client went away: write: broken pipe", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader body({"one", "two"}, c.read_end);
    http::RecordingWriter w;
    if (c.fail_writes) w.FailWrites(Error(Code::kIO, "write: broken pipe"));
    int callbacks = 0;
    EXPECT_EQ(Pump(w, body, [&](std::string_view) { ++callbacks; }), c.want);
    EXPECT_EQ(callbacks, c.want_callbacks);
    // A failed write stops the pump at once: nothing more is read from the upstream.
    if (c.fail_writes) {
      EXPECT_EQ(body.asked.size(), 1u);
    }
  }
}

TEST(PumpTest, BodyEndingsAreTyped) {
  struct Case {
    std::string name;
    std::optional<Error> read_end;
    bool fail_writes;
    PumpEnd want;
    int64_t want_relayed;
  };
  std::vector<Case> cases = {
      {"end of stream", std::nullopt, false, PumpEnd::kDone, 6},
      {"cancelled while reading", Error(Code::kCanceled, "context canceled"), false,
       PumpEnd::kCancelled, 6},
      {"upstream failure", Error(Code::kUnavailable, "unexpected EOF"), false,
       PumpEnd::kUpstreamFailed, 6},
      {"client gone", std::nullopt, true, PumpEnd::kClientGone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader body({"one", "two"}, c.read_end);
    http::RecordingWriter w;
    if (c.fail_writes) w.FailWrites(Error(Code::kIO, "write: broken pipe"));
    PumpResult r = PumpBody(w, body, [](std::string_view) {});
    EXPECT_EQ(r.end, c.want);
    EXPECT_EQ(r.relayed, c.want_relayed);
    EXPECT_EQ(r.error.has_value(), c.want != PumpEnd::kDone);
  }
}

TEST(PumpTest, StopsWhenTheClientGoesAwayMidStream) {
  ScriptedReader body({"first", "second", "third"});
  http::RecordingWriter w;
  std::vector<std::string> seen;
  std::string err = Pump(w, body, [&](std::string_view c) {
    seen.emplace_back(c);
    w.FailWrites(Error(Code::kIO, "connection reset by peer"));
  });
  EXPECT_EQ(err, "client went away: connection reset by peer");
  EXPECT_EQ(seen, std::vector<std::string>{"first"});
  EXPECT_EQ(w.body(), "first");
  EXPECT_EQ(body.asked.size(), 2u);
}

http::Header headers(std::initializer_list<std::pair<std::string, std::string>> kv) {
  http::Header h;
  for (const auto& [k, v] : kv) h.Add(k, v);
  return h;
}

TEST(HeaderChecksTest, IsSSE) {
  EXPECT_TRUE(IsSSE(headers({{"Content-Type", "text/event-stream"}})));
  EXPECT_TRUE(IsSSE(headers({{"Content-Type", "text/event-stream; charset=utf-8"}})));
  EXPECT_FALSE(IsSSE(headers({{"Content-Type", "Text/Event-Stream"}})));
  EXPECT_FALSE(IsSSE(headers({{"Content-Type", "application/json"}})));
  EXPECT_FALSE(IsSSE(http::Header()));
}

TEST(HeaderChecksTest, AuthModeTable) {
  const std::string jwt = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0.sig";
  struct Case {
    std::string name;
    bool openai;
    http::Header h;
    std::string want;
  };
  std::vector<Case> cases = {
      {"openai jwt bearer", true, headers({{"Authorization", "Bearer " + jwt}}), "oauth"},
      {"openai jwt padded", true, headers({{"Authorization", "Bearer   " + jwt}}), "oauth"},
      {"openai account id", true,
       headers({{"Authorization", "Bearer sk-x"}, {"Chatgpt-Account-Id", "acc"}}), "oauth"},
      {"openai secret key", true, headers({{"Authorization", "Bearer sk-proj-abc"}}), "api-key"},
      {"openai other bearer", true, headers({{"Authorization", "Bearer token"}}), "bearer"},
      {"openai api-key", true, headers({{"Api-Key", "k"}}), "api-key"},
      {"openai x-api-key", true, headers({{"X-Api-Key", "k"}}), "api-key"},
      {"openai none", true, http::Header(), "none"},
      {"anthropic oauth", false, headers({{"Authorization", "Bearer sk-ant-oat01-abc"}}), "oauth"},
      {"anthropic bearer", false, headers({{"Authorization", "Bearer " + jwt}}), "bearer"},
      {"anthropic x-api-key", false, headers({{"X-Api-Key", "sk-ant-api03-x"}}), "api-key"},
      {"anthropic api-key only", false, headers({{"Api-Key", "k"}}), "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AuthMode(c.openai, c.h), c.want);
  }
}

TEST(HeaderChecksTest, LoginAndCredentials) {
  EXPECT_FALSE(IsChatGPTLogin(headers({{"Authorization", "bearer eyJabc"}})));
  EXPECT_TRUE(IsChatGPTLogin(headers({{"Authorization", "eyJabc"}})));
  EXPECT_FALSE(IsChatGPTLogin(headers({{"Chatgpt-Account-Id", ""}})));
  EXPECT_TRUE(HasCredentials(headers({{"Api-Key", "k"}})));
  EXPECT_TRUE(HasCredentials(headers({{"x-api-key", "k"}})));
  EXPECT_FALSE(HasCredentials(headers({{"X-Zuvo-Key", "zk-1"}, {"Cookie", "a=b"}})));
}

TEST(DecodeBodyTest, Table) {
  std::string plain = R"({"model":"gpt-5","messages":[]})";
  std::string gz = gzip::Compress(plain);
  struct Case {
    std::string name;
    std::string encoding;
    std::string body;
    std::string want_body;
    bool want_error;
  };
  std::vector<Case> cases = {
      {"none", "", plain, plain, false},
      {"identity", " Identity ", plain, plain, false},
      {"gzip upper case between blanks", "  GZIP ", gz, plain, false},
      {"gzip twice concatenated", "gzip", gz + gz, plain + plain, false},
      {"gzip not gzip data", "gzip", plain, "", true},
      {"gzip empty", "gzip", "", "", true},
      {"gzip truncated", "gzip", gz.substr(0, gz.size() - 4), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodedBody got = DecodeBody(c.encoding, c.body);
    EXPECT_EQ(got.error.has_value(), c.want_error) << (got.error ? got.error->message : "");
    if (!c.want_error) {
      EXPECT_EQ(got.body, c.want_body);
    }
  }
  // The gzip reader's own errors are passed on.
  DecodedBody bad = DecodeBody("gzip", plain);
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->message, gzip::Decompress(plain).error().message);
  EXPECT_EQ(bad.body, "");
}

TEST(DecodeBodyTest, UnsupportedEncodingsNameThemselves) {
  for (std::string enc : {"br", "Deflate", "gzip, br"}) {
    SCOPED_TRACE(enc);
    DecodedBody got = DecodeBody(enc, "xyz");
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->message, "request body is " + enc +
                                      "-compressed; X-ray, routing by content and pruning "
                                      "unavailable");
  }
}

TEST(DecodeBodyTest, StopsSilentlyAtTheLimit) {
  std::string big(kMaxDecodedBodyBytes + 1000, 'a');
  DecodedBody got = DecodeBody("gzip", gzip::Compress(big));
  EXPECT_FALSE(got.error);
  EXPECT_EQ(got.body.size(), kMaxDecodedBodyBytes);
}

}  // namespace
}  // namespace zuvo::relay
