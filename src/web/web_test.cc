/*
 * Drives the dashboard handler with in-memory requests and checks the status, headers and body it
 * answers. Two fixed trees stand in for the built files: kApp holds a small application, kBare
 * only the placeholder of a build without one. Most tests pass a tree and a target to get(), which
 * builds a request, runs a new handler on it and returns what was recorded; the range test does
 * the same by hand. The last test looks at the embedded tree itself and skips its deeper checks
 * when no dashboard was built in.
 */
#include "web/web.h"

#include <gtest/gtest.h>

#include <string>

#include "base/http/http_testing.h"

namespace zuvo::web {
namespace {

// The handler takes its tree by reference, so the trees are namespace constants that outlive every
// handler made in the tests. The blob has neither an extension nor a zero byte: the first leaves
// its content type to the fallback, the second lets the literal convert to a view of both its
// bytes.
const Tree kApp = {
    {".gitkeep", ""},
    {"index.html", "<!doctype html><div id=\"root\"></div>"},
    {"assets/index-abc123.js", "console.log(1)"},
    {"assets/index-abc123.css", "body{}"},
    {"assets/logo-x.svg", "<svg/>"},
    {"assets/blob", "\x01\x02"},
};
const Tree kBare = {{".gitkeep", ""}};

struct Answer {
  int status;
  http::Header header;
  std::string body;
};

// Runs one request through a handler built for this call alone, so nothing carries over between
// cases. Extra headers are set after the request is made and before the handler sees it.
Answer get(const Tree& tree, std::string_view target, std::string_view method = "GET",
           std::initializer_list<std::pair<const char*, const char*>> headers = {}) {
  http::Request r = http::MakeRequest(method, target);
  for (const auto& [k, v] : headers) r.header.Set(k, v);
  http::RecordingWriter w;
  Handler(tree)(w, r);
  return {w.status(), w.written_header(), w.body()};
}

TEST(Handler, ServesFilesAndFallsBackToTheApplication) {
  struct Case {
    const char* name;
    const char* target;
    int status;
    std::string type;
    std::string body;
  };
  const std::string page = std::string(kApp.at("index.html"));
  // A path that names no file answers 200 with the page, not 404, even under assets/: the handler
  // cannot tell a missing script from an application route. A trailing slash makes a different
  // name, so "index.html/" matches no file and gets the page too.
  const Case cases[] = {
      {"root", "/ui/", 200, "text/html; charset=utf-8", page},
      {"an application route", "/ui/traffic/r-123", 200, "text/html; charset=utf-8", page},
      {"a script", "/ui/assets/index-abc123.js", 200, "text/javascript; charset=utf-8",
       "console.log(1)"},
      {"a style sheet", "/ui/assets/index-abc123.css", 200, "text/css; charset=utf-8", "body{}"},
      {"an image", "/ui/assets/logo-x.svg", 200, "image/svg+xml", "<svg/>"},
      {"no extension, binary", "/ui/assets/blob", 200, "application/octet-stream", "\x01\x02"},
      {"a missing script", "/ui/assets/gone-000.js", 200, "text/html; charset=utf-8", page},
      {"a name ending in a slash", "/ui/index.html/", 200, "text/html; charset=utf-8", page},
      {"a file name ending in a slash", "/ui/assets/index-abc123.js/", 200,
       "text/html; charset=utf-8", page},
      {"a folder is never listed", "/ui/assets/", 200, "text/html; charset=utf-8", page},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = get(kApp, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header.Get("Content-Type"), c.type);
    EXPECT_EQ(a.body, c.body);
  }
}

TEST(Handler, Redirects) {
  struct Case {
    const char* target;
    const char* location;
  };
  // The locations are relative, so the browser resolves them against the request: "./" from
  // /ui/index.html gives /ui/, and "assets/" from /ui/assets gives /ui/assets/. The query has to
  // survive the redirect.
  const Case cases[] = {
      {"/ui/index.html", "./"},
      {"/ui/index.html?x=1", "./?x=1"},
      {"/ui/assets", "assets/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = get(kApp, c.target);
    EXPECT_EQ(a.status, 301);
    EXPECT_EQ(a.header.Get("Location"), c.location);
  }
}

TEST(Handler, Ranges) {
  struct Case {
    const char* name;
    const char* range;
    const char* if_range;
    int status;
    std::string body;
    std::string content_range;
  };
  // The script "console.log(1)" is 14 bytes, offsets 0 to 13. "bytes=-3" therefore starts at 14 -
  // 3 = 11, and "bytes=10-99" is cut to 10-13. A well-formed range that covers no byte gets 416
  // with the size alone, while a malformed one is ignored and gets 200.
  const Case cases[] = {
      {"a prefix", "bytes=0-6", nullptr, 206, "console", "bytes 0-6/14"},
      {"an open end", "bytes=8-", nullptr, 206, "log(1)", "bytes 8-13/14"},
      {"a suffix", "bytes=-3", nullptr, 206, "(1)", "bytes 11-13/14"},
      {"past the end is cut", "bytes=10-99", nullptr, 206, "g(1)", "bytes 10-13/14"},
      {"several ranges get the whole file", "bytes=0-1,4-5", nullptr, 200, "console.log(1)", ""},
      {"If-Range never matches", "bytes=0-1", "\"x\"", 200, "console.log(1)", ""},
      {"unsatisfiable", "bytes=50-60", nullptr, 416, "invalid range: failed to overlap\n",
       "bytes */14"},
      {"a suffix of nothing", "bytes=-0", nullptr, 416, "invalid range: failed to overlap\n",
       "bytes */14"},
      // Not a valid byte range at all: ignored, the whole file.
      {"another unit", "items=0-10", nullptr, 200, "console.log(1)", ""},
      {"no digits", "bytes=abc", nullptr, 200, "console.log(1)", ""},
      {"letters after the dash", "bytes=0-x", nullptr, 200, "console.log(1)", ""},
      {"a 40-digit end", "bytes=0-1234567890123456789012345678901234567890", nullptr, 200,
       "console.log(1)", ""},
      {"end before start", "bytes=5-2", nullptr, 200, "console.log(1)", ""},
      {"no range", "bytes=", nullptr, 200, "console.log(1)", ""},
      {"only commas", "bytes= , ,", nullptr, 200, "console.log(1)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = http::MakeRequest("GET", "/ui/assets/index-abc123.js");
    r.header.Set("Range", c.range);
    // A null leaves the header off, which differs from sending an empty one.
    if (c.if_range) r.header.Set("If-Range", c.if_range);
    http::RecordingWriter w;
    Handler(kApp)(w, r);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.written_header().Get("Content-Range"), c.content_range);
  }
}

TEST(Handler, NoPageMayFrameTheDashboard) {
  // The targets cover a page, a plain file, a fallback route and a redirect, and kBare adds the
  // notice page, so the headers must be set before the handler chooses what kind of answer to
  // give.
  for (const char* target :
       {"/ui/", "/ui/assets/index-abc123.js", "/ui/traffic/x", "/ui/index.html"}) {
    for (const Tree* tree : {&kApp, &kBare}) {
      SCOPED_TRACE(target);
      Answer a = get(*tree, target);
      EXPECT_EQ(a.header.Get("X-Frame-Options"), "DENY");
      EXPECT_EQ(a.header.Get("Content-Security-Policy"), "frame-ancestors 'none'");
      EXPECT_EQ(a.header.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(Handler, ConditionalRequests) {
  // "*" matches any existing file, so If-None-Match turns it into 304 and If-Match lets it
  // through. The tag "abc" matches nothing here, which reverses both results: 200 and 412.
  EXPECT_EQ(get(kApp, "/ui/", "GET", {{"If-None-Match", "*"}}).status, 304);
  EXPECT_EQ(get(kApp, "/ui/", "GET", {{"If-None-Match", "\"abc\""}}).status, 200);
  EXPECT_EQ(get(kApp, "/ui/", "GET", {{"If-Match", "\"abc\""}}).status, 412);
  EXPECT_EQ(get(kApp, "/ui/", "GET", {{"If-Match", "*"}}).status, 200);
}

TEST(Handler, HeadSendsNoBody) {
  Answer a = get(kApp, "/ui/assets/index-abc123.js", "HEAD");
  EXPECT_EQ(a.status, 200);
  // HEAD reports the length a GET would send, 14 bytes, although the recorded body is empty.
  EXPECT_EQ(a.header.Get("Content-Length"), "14");
  EXPECT_EQ(a.header.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(a.body, "");
}

TEST(Handler, WithoutTheDashboardEveryPathGetsTheNotice) {
  // The exact size is pinned, so an edit that changes the page's length must change this number as
  // well.
  EXPECT_EQ(kNoticePage.size(), 375u);
  // Without index.html even a name that is in the tree, .gitkeep, answers the notice, and
  // /ui/index.html is not redirected.
  for (const char* target : {"/ui/", "/ui/index.html", "/ui/assets/x.js", "/ui/.gitkeep"}) {
    SCOPED_TRACE(target);
    Answer a = get(kBare, target);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header.Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(a.body, kNoticePage);
  }
}

TEST(Handler, PathWithoutThePrefixIsNotFound) { EXPECT_EQ(get(kApp, "/other/").status, 404); }

TEST(Embedded, HoldsTheBuiltDashboard) {
  const Tree& t = Embedded();
  ASSERT_TRUE(t.contains(".gitkeep"));
  if (!t.contains("index.html")) GTEST_SKIP() << "built without the dashboard";
  const std::string_view page = t.at("index.html");
  EXPECT_NE(page.find("<title>ZUVO Gateway</title>"), std::string_view::npos);
  EXPECT_NE(page.find("<div id=\"root\"></div>"), std::string_view::npos);
  bool entry = false, shared = false, flow = false, es = false, pt = false;
  for (const auto& [name, data] : t) {
    // The suffix is needed as well as the prefix, since a style sheet can share the
    // "assets/index-" start, as in kApp. The part after the dash may change from build to build,
    // so the names are matched by their start only.
    entry |= name.starts_with("assets/index-") && name.ends_with(".js");
    shared |= name.starts_with("assets/DecisionSettings-");
    flow |= name.starts_with("assets/FlowPage-");
    es |= name.starts_with("assets/es-");
    pt |= name.starts_with("assets/pt-BR-");
  }
  EXPECT_TRUE(entry && shared && flow && es && pt);
  // The page must name the shared script by its full path under /ui/, the prefix the handler
  // serves.
  EXPECT_NE(page.find("rel=\"modulepreload\" crossorigin href=\"/ui/assets/DecisionSettings-"),
            std::string_view::npos);
}

}  // namespace
}  // namespace zuvo::web
