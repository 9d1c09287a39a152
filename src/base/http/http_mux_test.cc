/*
 * Exercises the multiplexer from registration to answer, along with the Error and Redirect
 * helpers, the recording writer and the request's path values. Most routing tests fill a Mux
 * through registerAll, send one request at a time through serve and compare the resulting Outcome
 * with a table row. Since every registered handler answers with its own pattern, a row can tell
 * which handler ran as well as which pattern the request was given. Faulty registrations abort the
 * process, so those are checked as death tests against the message on stderr.
 */
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "base/http/http_server.h"
#include "base/http/http_testing.h"

namespace zuvo::http {
namespace {

// The wildcard names the test patterns use, reported back by every handler.
const char* const kWildcards[] = {"id", "name", "path"};

// What one dispatch left behind, both on the request (pattern, path values) and on the writer
// (status, body, header), copied out so that it outlives them.
struct Outcome {
  int status = 0;
  std::string pattern;  // Request::pattern after dispatch
  std::string values;   // "id=abc" for the non-empty wildcard values
  std::string body;
  Header header;
};

// Registers each pattern with a handler that answers 200 with the pattern as its body.
void registerAll(Mux& mux, const std::vector<std::string>& patterns) {
  // The handler captures its pattern by value because callers pass temporary lists that are gone
  // by the time a request is served. Calling this again on the same Mux adds to its routes, and a
  // pattern that conflicts with an earlier one aborts.
  for (const auto& p : patterns) {
    mux.Handle(p, [p](ResponseWriter& w, Request&) { (void)w.Write(p); });
  }
}

Outcome serve(const Mux& mux, std::string_view method, std::string_view target) {
  Request r = MakeRequest(method, target);
  RecordingWriter w;
  mux.ServeHTTP(w, r);
  Outcome out;
  out.status = w.status();
  out.pattern = r.pattern;
  // Values are joined in the order of kWildcards, not in pattern order, and a pattern using a name
  // outside that list would have its value go unreported. An empty value is skipped, so a wildcard
  // that matched nothing looks the same here as one the pattern doesn't have.
  for (const char* name : kWildcards) {
    std::string v = r.PathValue(name);
    if (v.empty()) continue;
    if (!out.values.empty()) out.values += ' ';
    out.values += std::string(name) + "=" + v;
  }
  out.body = w.body();
  out.header = w.written_header();
  return out;
}

// The routes of the gateway, in the shapes it registers them.
const std::vector<std::string> kGatewayPatterns = {
    "GET /api/requests",
    "GET /api/requests/{id}",
    "GET /api/requests/export",
    "DELETE /api/requests/{id}",
    "GET /api/prune/config",
    "PUT /api/prune/config",
    "PUT /api/router/routes/{name}",
    "POST /v1/messages",
    "POST /mcp",
    "GET /mcp",
    "DELETE /mcp",
    "/mcp",
    "GET /files/{path...}",
    "/openai/",
    "/api/",
    "/ui/",
    "GET /{$}",
    "/",
};

// The defaults let a row leave out what it expects to be empty: a row without values asserts that
// none were set, and one without a location asserts that no redirect was sent.
struct RouteCase {
  const char* name;
  const char* method;
  const char* target;
  int status;
  const char* pattern;  // Request::pattern; for 200 also the handler that ran
  const char* values = "";
  const char* location = "";
};

void checkRoutes(const Mux& mux, std::span<const RouteCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.method + " " + c.target);
    Outcome got = serve(mux, c.method, c.target);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.pattern, c.pattern);
    EXPECT_EQ(got.values, c.values);
    EXPECT_EQ(got.header.Get("Location"), c.location);
    // The body comes from the handler and the pattern from the request, so comparing both with the
    // same text shows that they belong to the same route. HEAD rows are held to this too, as the
    // handler writes its body whatever the method.
    if (c.status == 200) {
      EXPECT_EQ(got.body, c.pattern);
    }
  }
}

// The catch-all "/" and the subtree "/api/" take any method, so here a wrong method ends in a
// broader route and not in 405. For PUT /api/requests/abc the PUT tree has no "requests" below
// "api", so the lookup goes on to the tree for patterns without a method and finds "/api/". GET
// /api/requests/ gets there as well, because a single wildcard refuses the segment a trailing
// slash leaves.
TEST(MuxTest, GatewayRoutesPickTheMostSpecificPattern) {
  Mux mux;
  registerAll(mux, kGatewayPatterns);
  const RouteCase cases[] = {
      {"exact path", "GET", "/api/requests", 200, "GET /api/requests"},
      {"wildcard", "GET", "/api/requests/abc", 200, "GET /api/requests/{id}", "id=abc"},
      {"literal beats wildcard", "GET", "/api/requests/export", 200, "GET /api/requests/export"},
      {"other method, same path", "DELETE", "/api/requests/abc", 200, "DELETE /api/requests/{id}",
       "id=abc"},
      {"HEAD served by GET", "HEAD", "/api/requests/abc", 200, "GET /api/requests/{id}", "id=abc"},
      {"wrong method falls to /api/", "PUT", "/api/requests/abc", 200, "/api/"},
      {"wrong method on exact route", "DELETE", "/api/prune/config", 200, "/api/"},
      {"second method", "PUT", "/api/prune/config", 200, "PUT /api/prune/config"},
      {"unknown admin path", "GET", "/api/nothing/here", 200, "/api/"},
      {"wildcard never empty", "GET", "/api/requests/", 200, "/api/"},
      {"wildcard one segment only", "GET", "/api/requests/a/b", 200, "/api/"},
      {"exact root", "GET", "/", 200, "GET /{$}"},
      {"exact root via HEAD", "HEAD", "/", 200, "GET /{$}"},
      {"root with other method", "POST", "/", 200, "/"},
      {"catch-all", "GET", "/v1/models", 200, "/"},
      {"method route", "POST", "/v1/messages", 200, "POST /v1/messages"},
      {"method route, other method", "GET", "/v1/messages", 200, "/"},
      {"subtree", "POST", "/openai/v1/chat/completions", 200, "/openai/"},
      {"subtree root", "GET", "/ui/", 200, "/ui/"},
      {"subtree file", "GET", "/ui/assets/app.js", 200, "/ui/"},
      {"mcp by method", "GET", "/mcp", 200, "GET /mcp"},
      {"mcp without method", "PUT", "/mcp", 200, "/mcp"},
      {"mcp HEAD via GET", "HEAD", "/mcp", 200, "GET /mcp"},
      {"below /mcp is not mcp", "POST", "/mcp/x", 200, "/"},
      {"remainder wildcard", "GET", "/files/a/b.txt", 200, "GET /files/{path...}", "path=a/b.txt"},
      {"empty remainder", "GET", "/files/", 200, "GET /files/{path...}"},
  };
  checkRoutes(mux, cases);
}

// Paths are split while still escaped and each segment is decoded afterwards. That keeps "a%2Fb"
// one segment with the value "a/b", and lets "%2E%2E" through path cleaning as an ordinary value.
// A remainder is decoded in one go, so in "a/b/c d" the escaped slash can no longer be told from
// the sent one.
TEST(MuxTest, WildcardValuesArePercentDecodedAfterSplitting) {
  Mux mux;
  registerAll(mux, kGatewayPatterns);
  // Literals are decoded at registration, so this one is stored as "lit eral" and compared with
  // decoded request segments.
  registerAll(mux, {"GET /lit%20eral/{id}"});
  const RouteCase cases[] = {
      {"escaped slash stays in the segment", "PUT", "/api/router/routes/a%2Fb", 200,
       "PUT /api/router/routes/{name}", "name=a/b"},
      {"space and colon", "GET", "/api/requests/conv%3A1%20x", 200, "GET /api/requests/{id}",
       "id=conv:1 x"},
      {"escaped dots are a value, not ..", "GET", "/api/requests/%2E%2E", 200,
       "GET /api/requests/{id}", "id=.."},
      {"remainder decoded whole", "GET", "/files/a%2Fb/c%20d", 200, "GET /files/{path...}",
       "path=a/b/c d"},
      {"escaped literal in the path", "GET", "/lit%20eral/7", 200, "GET /lit%20eral/{id}", "id=7"},
      {"escaped literal matches its decoded form", "GET", "/lit eral/7", 200,
       "GET /lit%20eral/{id}", "id=7"},
      {"raw UTF-8 segment", "GET", "/api/requests/caf\xc3\xa9", 200, "GET /api/requests/{id}",
       "id=caf\xc3\xa9"},
  };
  checkRoutes(mux, cases);
}

// Two kinds of redirect meet here, and they report different patterns. A bare subtree name reports
// the cleaned path plus a slash, so /files gives "/files/" and not "GET /files/{path...}"; a
// cleaned path reports the registered pattern that it matches. The added slash needs an exact
// match: "/ui/" has two slashes and its pattern two segments, whereas "/openai/v1/" has three
// slashes against the two segments of "/openai/", so /openai/v1 is served directly.
TEST(MuxTest, RedirectsUncleanPathsAndBareSubtreeNames) {
  Mux mux;
  registerAll(mux, kGatewayPatterns);
  const RouteCase cases[] = {
      {"bare subtree", "GET", "/ui", 301, "/ui/", "", "/ui/"},
      {"bare subtree keeps query", "GET", "/ui?tab=2", 301, "/ui/", "", "/ui/?tab=2"},
      {"bare subtree for any method", "POST", "/api", 301, "/api/", "", "/api/"},
      {"double slash", "POST", "//v1/messages", 301, "POST /v1/messages", "", "/v1/messages"},
      {"inner double slash with query", "GET", "/v1//models?beta=true", 301, "/", "",
       "/v1/models?beta=true"},
      {"dot segment", "GET", "/api/./requests", 301, "GET /api/requests", "", "/api/requests"},
      {"dot-dot segment", "GET", "/v1/../api/requests/x", 301, "GET /api/requests/{id}", "",
       "/api/requests/x"},
      {"trailing slash kept", "GET", "/ui//assets/", 301, "/ui/", "", "/ui/assets/"},
      {"escapes kept in location", "GET", "//api/requests/a%2Fb", 301, "GET /api/requests/{id}", "",
       "/api/requests/a%2Fb"},
      {"trailing dot goes to the subtree", "GET", "/ui/.", 301, "/ui/", "", "/ui/"},
      {"escaped dot-dot is not cleaned", "GET", "/ui/%2E%2E/x", 200, "/ui/"},
      {"no redirect below a subtree", "GET", "/openai/v1", 200, "/openai/"},
      {"method subtree", "GET", "/files", 301, "/files/", "", "/files/"},
      {"CONNECT is not cleaned", "CONNECT", "//x", 200, "/"},
      {"raw UTF-8 re-escaped in location", "GET", "//caf\xc3\xa9", 301, "/", "", "/caf%C3%A9"},
      {"escaped subtree name, location from the decoded path", "GET", "/fi%6Ces", 301, "/files/",
       "", "/files/"},
  };
  checkRoutes(mux, cases);
}

TEST(MuxTest, RedirectBodyIsGoHtml) {
  Mux mux;
  registerAll(mux, kGatewayPatterns);
  // The query goes into the location as sent, but the link in the body must be HTML-escaped, which
  // turns <1> into &lt;1&gt;.
  Outcome got = serve(mux, "GET", "/ui?x=<1>");
  EXPECT_EQ(got.status, 301);
  EXPECT_EQ(got.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(got.body, "<a href=\"/ui/?x=&lt;1&gt;\">Moved Permanently</a>.\n\n");

  // HEAD announces the type a GET would get but carries no body; POST gets neither.
  got = serve(mux, "HEAD", "/ui");
  EXPECT_EQ(got.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(got.body, "");

  got = serve(mux, "POST", "/ui");
  EXPECT_FALSE(got.header.Has("Content-Type"));
  EXPECT_EQ(got.body, "");
}

// This needs a Mux without a catch-all, since "/" would match every one of these paths and 405
// could not occur.
TEST(MuxTest, MethodNotAllowedListsTheMethodsThatWouldMatch) {
  Mux mux;
  registerAll(mux, {"GET /items/{id}", "DELETE /items/{id}", "POST /items", "POST /upload/",
                    "PUT /both", "GET /both/"});
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    int status;
    const char* allow;
    const char* location;
  };
  // Allowed methods are collected for the path and for the path with a slash added. For POST /both
  // the first finds PUT and the second GET, which brings HEAD along, giving "GET, HEAD, PUT". A
  // redirect is still only sent when the request's own method matches the slashed path, so GET
  // /upload is a 405 while POST /upload is a 301.
  const Case cases[] = {
      {"sorted, HEAD added for GET", "PUT", "/items/7", 405, "DELETE, GET, HEAD", ""},
      {"single method", "GET", "/items", 405, "POST", ""},
      {"HEAD is not POST", "HEAD", "/items", 405, "POST", ""},
      {"only the slashed path matches", "GET", "/upload", 405, "POST", ""},
      {"slashed match redirects its own method", "POST", "/upload", 301, "", "/upload/"},
      {"both spellings count", "POST", "/both", 405, "GET, HEAD, PUT", ""},
      {"nothing at all", "GET", "/nothing", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome got = serve(mux, c.method, c.target);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.header.Get("Allow"), c.allow);
    EXPECT_EQ(got.header.Get("Location"), c.location);
    // Dispatch clears the request's pattern before a 404 or 405, so only the redirect row leaves
    // one.
    EXPECT_EQ(got.pattern, c.status == 301 ? "/upload/" : "");
    if (c.status == 405) {
      EXPECT_EQ(got.body, "Method Not Allowed\n");
      EXPECT_EQ(got.header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
    if (c.status == 404) {
      EXPECT_EQ(got.body, "404 page not found\n");
    }
  }
}

TEST(MuxTest, HostilePathsGetAnAnswer) {
  Mux mux;
  registerAll(mux, kGatewayPatterns);
  // This makes 100000 segments. Lookup recurses only as deep as the pattern tree, so a long path
  // must not use up the stack.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "/a";
  // The path with a NUL byte is given its length, 17, because a string built from the bare literal
  // would stop after the "a". In "/{$}" the characters are plain request text: the end-of-path
  // pattern is stored under "/", so they don't select it.
  const std::string paths[] = {
      deep,
      deep + "/..",
      "/api/requests/%",
      "/api/requests/%zz",
      "/files/%zz/%",
      "/ui/../../../..",
      std::string("/api/requests/a\0b", 17),
      "/%2F%2F",
      "",
      "..",
      "/{$}",
  };
  for (const auto& path : paths) {
    // Only the first 40 bytes go into the trace, so a failure doesn't print the 200000-byte path.
    SCOPED_TRACE(path.substr(0, 40));
    for (const char* method : {"GET", "HEAD", "PUT", "CONNECT"}) {
      // The exact status is left open, as it depends on the path and on CONNECT skipping the
      // cleaning; what matters is that each request gets one of these answers.
      Outcome got = serve(mux, method, path);
      EXPECT_TRUE(got.status == 200 || got.status == 301 || got.status == 404) << got.status;
    }
  }
}

TEST(MuxTest, AsteriskTargetIsBadRequest) {
  Mux mux;
  // Even a catch-all doesn't receive the "*" target: it is answered before any lookup, so the
  // handler's body must not appear.
  registerAll(mux, {"/"});
  Request r = MakeRequest("OPTIONS", "*");
  RecordingWriter w;
  mux.AsHandler()(w, r);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.written_header().Get("Connection"), "close");
  EXPECT_EQ(w.body(), "");
}

TEST(MuxTest, AsHandlerDispatches) {
  Mux mux;
  registerAll(mux, {"GET /x/{id}"});
  // The handler holds a pointer to the Mux and not a copy, so the Mux has to outlive it.
  Handler h = mux.AsHandler();
  Request r = MakeRequest("GET", "/x/42");
  RecordingWriter w;
  h(w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(r.PathValue("id"), "42");
  EXPECT_EQ(r.pattern, "GET /x/{id}");
}

TEST(MuxTest, AcceptsPatternsThatOnlyOverlapByPrecedence) {
  Mux mux;
  registerAll(mux, kGatewayPatterns);
  // Each addition is strictly more specific or more general than the patterns it shares requests
  // with, which registration allows. GET also covers HEAD, so "HEAD /mcp" counts as the narrower
  // of the two and is tried first for HEAD requests.
  registerAll(mux, {"HEAD /mcp", "GET /ui/{$}", "/a/{id}/c", "/a/b/c", "/a/{id}/{name...}",
                    "GET /api/requests/{id}/x"});
  // For /a/z/d/e the lookup takes "z" as the id, finds no literal "d" below it and falls back to
  // the remainder, which receives "d/e".
  const RouteCase cases[] = {
      {"HEAD pattern beats GET", "HEAD", "/mcp", 200, "HEAD /mcp"},
      {"{$} beats the subtree", "GET", "/ui/", 200, "GET /ui/{$}"},
      {"subtree below {$}", "GET", "/ui/x", 200, "/ui/"},
      {"literal everywhere wins", "GET", "/a/b/c", 200, "/a/b/c"},
      {"wildcard then literal", "GET", "/a/z/c", 200, "/a/{id}/c", "id=z"},
      {"remainder last", "GET", "/a/z/d/e", 200, "/a/{id}/{name...}", "id=z name=d/e"},
  };
  checkRoutes(mux, cases);
}

TEST(MuxDeathTest, ConflictingPatternsAbortNamingBoth) {
  struct Case {
    const char* name;
    const char* first;
    const char* second;
    const char* message;  // a regular expression
  };
  // The pattern registered second is the one Handle is checking, so it comes first in the message.
  // In the row with fewer methods, "GET /a/{x}" is narrower than "/a/b" by method but wider by
  // path; the two directions combine to an overlap, and neither pattern could take precedence. The
  // ".*" in the first row has to span the line break before the explanation.
  const Case cases[] = {
      {"same pattern twice", "GET /x", "GET /x",
       "pattern \"GET /x\" conflicts with pattern \"GET /x\".*GET /x matches the same requests "
       "as GET /x"},
      {"wildcard names differ only", "GET /a/{x}", "GET /a/{y}",
       "GET /a/\\{y\\} matches the same requests as GET /a/\\{x\\}"},
      {"trailing slash and named remainder", "/a/", "/a/{rest...}", "matches the same requests"},
      {"neither more specific", "/a/{x}/c", "/a/b/{y}",
       "/a/b/\\{y\\} and /a/\\{x\\}/c both match some paths, like \"/a/b/c\""},
      {"fewer methods, more general path", "/a/b", "GET /a/{x}",
       "GET /a/\\{x\\} matches fewer methods than /a/b, but has a more general path pattern"},
      {"more methods, more specific path", "GET /a/", "/a/b",
       "/a/b matches more methods than GET /a/, but has a more specific path pattern"},
      {"GET covers HEAD", "HEAD /a/{x}", "GET /a/b",
       "pattern \"GET /a/b\" conflicts with pattern \"HEAD /a/\\{x\\}\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The statement runs in a child process, so the abort ends only that child and the loop goes
    // on. Each case builds its own Mux there, and the message is matched against the child's
    // stderr.
    EXPECT_DEATH(
        {
          Mux mux;
          registerAll(mux, {c.first, c.second});
        },
        c.message);
  }
}

TEST(MuxDeathTest, BadPatternsAbort) {
  struct Case {
    const char* pattern;
    const char* message;
  };
  // Offsets count from the start of the whole pattern, method included: in "GET /a/{x" the brace
  // is byte 7. A lone "GET" has no space after it, so it is read as a path without a slash and not
  // as a method. The empty pattern is caught by Handle before parsing, hence its different
  // message.
  const Case cases[] = {
      {"GET /a/{x",
       "parsing \"GET /a/\\{x\": at offset 7: bad wildcard segment \\(must end with '}'\\)"},
      {"GET /a{x}", "must start with '\\{'"},
      {"GET /{a...}/b", "not at end"},
      {"GET /a/{$}/b", "\\{\\$\\} not at end"},
      {"GET /{}", "empty wildcard"},
      {"GET /{1a}", "bad wildcard name"},
      {"GET /{x}/{x}", "duplicate wildcard name \"x\""},
      {"GET /a//b", "unclean path"},
      {"/a/../b", "unclean path"},
      {"example.com/a", "host patterns are not supported"},
      {"GET", "host/path missing /"},
      {"G@T /a", "invalid method \"G@T\""},
      {"", "invalid pattern"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_DEATH(
        {
          Mux mux;
          registerAll(mux, {c.pattern});
        },
        c.message);
  }
  // An empty handler is refused when it is registered, so the mistake shows at startup and not at
  // the first matching request.
  EXPECT_DEATH(
      {
        Mux mux;
        mux.Handle("/x", Handler());
      },
      "nil handler");
}

TEST(ErrorTest, WritesGoPlainTextError) {
  RecordingWriter w;
  // Both headers describe a body that the error replaces: "bad thing" and its line feed are 10
  // bytes, not 999, and plain text. Error has to drop the length and overwrite the type.
  w.header().Set("Content-Length", "999");
  w.header().Set("Content-Type", "application/json");
  Error(w, "bad thing", 418);
  EXPECT_EQ(w.status(), 418);
  Header h = w.written_header();
  EXPECT_FALSE(h.Has("Content-Length"));
  EXPECT_EQ(h.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.body(), "bad thing\n");
}

TEST(RedirectTest, ResolvesLocalReferencesLikeGo) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;  // the request's path
    const char* url;
    int code;
    const char* location;
    const char* body;
  };
  // Relative references resolve against the directory of the request's path: "c" from /a/b becomes
  // /a/c, and "../c/?q=1" from /a/b/ becomes /a/c/?q=1, keeping its slash and query. References
  // with a host are passed on unresolved. The header and the body are escaped separately, so the
  // same target can read differently in each.
  const Case cases[] = {
      {"absolute path", "GET", "/", "/ui/", 302, "/ui/", "<a href=\"/ui/\">Found</a>.\n\n"},
      {"relative to the directory", "GET", "/a/b", "c", 301, "/a/c",
       "<a href=\"/a/c\">Moved Permanently</a>.\n\n"},
      {"dot-dot and query", "GET", "/a/b/", "../c/?q=1", 302, "/a/c/?q=1",
       "<a href=\"/a/c/?q=1\">Found</a>.\n\n"},
      {"cleaned", "GET", "/", "/x//y/./z", 302, "/x/y/z", "<a href=\"/x/y/z\">Found</a>.\n\n"},
      {"absolute URL untouched", "GET", "/a", "http://example.com/x/../y", 302,
       "http://example.com/x/../y", "<a href=\"http://example.com/x/../y\">Found</a>.\n\n"},
      {"network path untouched", "GET", "/a", "//host/x/../y", 302, "//host/x/../y",
       "<a href=\"//host/x/../y\">Found</a>.\n\n"},
      {"bad escape is not resolved", "GET", "/a/b", "c%zz", 302, "c%zz",
       "<a href=\"c%zz\">Found</a>.\n\n"},
      {"non-ASCII hex-escaped in the header only", "GET", "/", "/caf\xc3\xa9", 302, "/caf%c3%a9",
       "<a href=\"/caf\xc3\xa9\">Found</a>.\n\n"},
      {"html escaped", "GET", "/", "/a\"<b>'&", 302, "/a\"<b>'&",
       "<a href=\"/a&#34;&lt;b&gt;&#39;&amp;\">Found</a>.\n\n"},
      {"no body for POST", "POST", "/", "/x", 302, "/x", ""},
      {"no body for HEAD", "HEAD", "/", "/x", 302, "/x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = MakeRequest(c.method, c.path);
    RecordingWriter w;
    Redirect(w, r, c.url, c.code);
    EXPECT_EQ(w.status(), c.code);
    EXPECT_EQ(w.written_header().Get("Location"), c.location);
    EXPECT_EQ(w.body(), c.body);
    // The view makes this a comparison of text; comparing the two character pointers would compare
    // addresses. HEAD rows expect the type even though their body is empty.
    bool html = std::string_view(c.method) != "POST";
    EXPECT_EQ(w.written_header().Get("Content-Type"), html ? "text/html; charset=utf-8" : "");
  }
}

TEST(RedirectTest, HandlerContentTypeSuppressesTheBody) {
  Request r = MakeRequest("GET", "/");
  RecordingWriter w;
  w.header().Set("Content-Type", "application/json");
  // A content type set beforehand means the caller has settled what the body is, so Redirect adds
  // no HTML of its own but still sends the location.
  Redirect(w, r, "/x", 301);
  EXPECT_EQ(w.written_header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.written_header().Get("Location"), "/x");
  EXPECT_EQ(w.body(), "");
}

TEST(RecordingWriterTest, SnapshotsTheHeaderAndFailsOnDemand) {
  RecordingWriter w;
  w.header().Set("X-A", "1");
  ASSERT_TRUE(w.Write("ab").has_value());
  w.header().Set("X-A", "2");  // too late: the header went out with the first write
  w.WriteHeader(500);          // ignored once written
  ASSERT_TRUE(w.Flush().has_value());
  // The qualification is needed because inside zuvo::http the plain name finds the function that
  // writes an error answer.
  w.FailWrites(zuvo::Error(Code::kCanceled, "context canceled"));
  auto failed = w.Write("cd");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, Code::kCanceled);
  // The 200 was fixed by the first write, without any WriteHeader call, and the failed write adds
  // nothing to the recorded body.
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.written_header().Get("X-A"), "1");
  EXPECT_EQ(w.body(), "ab");
  EXPECT_EQ(w.flushes(), 1);
}

TEST(RequestTest, SetPathValueReplacesOrAdds) {
  Request r;
  r.SetPathValue("id", "1");
  r.SetPathValue("other", "2");
  r.SetPathValue("id", "3");
  EXPECT_EQ(r.PathValue("id"), "3");
  EXPECT_EQ(r.PathValue("other"), "2");
  // An unknown name gives an empty string, so a caller can't tell it from a wildcard that matched
  // nothing.
  EXPECT_EQ(r.PathValue("missing"), "");
}

}  // namespace
}  // namespace zuvo::http
