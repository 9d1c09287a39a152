/*
 * Checks URL splitting, the stricter base URL test and IP classification against tables of literal
 * inputs. Each loop names its case through SCOPED_TRACE, so a failure shows which row broke. Rows
 * sit close to the limits of the parsing code, often as a pair with one input accepted and its
 * neighbour refused. Adding a case means adding a row, except for the local host test, which makes
 * its calls directly.
 */
#include "base/http/url_parse.h"

#include <gtest/gtest.h>

namespace zuvo::url {
namespace {

// `hostname` and `port` are compared only when `ok` is true; rows that must fail leave them empty.
struct URLCase {
  const char* name;
  const char* raw;
  bool ok;
  const char* hostname;
  const char* port;
};

TEST(URLParseTest, HostAndPortAsGoReadsThem) {
  // Some rows succeed with an empty host, because parsing accepts paths and opaque URLs. "a:b/c"
  // and "1a:b" show the difference a first letter makes: the first has the scheme "a", while the
  // second has none and fails on its colon. The fragment row has a good host and fails only when
  // the fragment is decoded at the end.
  const URLCase cases[] = {
      {"plain", "https://api.example.com/v1", true, "api.example.com", ""},
      {"port", "http://h:8080/x", true, "h", "8080"},
      {"empty port", "http://h:/x", true, "h", ""},
      {"userinfo dropped", "http://u:p@h:1", true, "h", "1"},
      {"last at sign splits", "http://a@b@h", true, "h", ""},
      {"ipv6 brackets removed", "http://[::1]:80", true, "::1", "80"},
      {"ipv6 no port", "http://[fe80::1]", true, "fe80::1", ""},
      {"ipv6 zone decoded", "http://[fe80::1%25en0]:1", true, "fe80::1%en0", "1"},
      {"missing bracket", "http://[::1", false, "", ""},
      {"bad port", "http://h:8o", false, "", ""},
      {"bad port after bracket", "http://[::1]x", false, "", ""},
      {"no scheme is a path", "example.com/v1", true, "", ""},
      {"colon in first segment", "a:b/c", true, "", ""},  // scheme "a", opaque
      {"leading digit is no scheme", "1a:b", false, "", ""},
      {"missing scheme", "://h", false, "", ""},
      {"opaque", "mailto:x@y", true, "", ""},
      {"triple slash without scheme", "///h/x", true, "", ""},
      {"query and fragment", "http://h?x=1#frag", true, "h", ""},
      {"bad fragment escape", "http://h#%zz", false, "", ""},
      {"ascii escaped in host", "http://%41.com", false, "", ""},
      {"utf8 escaped in host", "http://%C3%A9.com", true, "\xC3\xA9.com", ""},
      {"control byte", "http://h\x01", false, "", ""},
      {"del byte", "http://h/\x7f", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = ParseURL(c.raw);
    // An ASSERT leaves the whole test, so later rows do not run after a mismatch. It must come
    // before the accessors, which need a parsed value.
    ASSERT_EQ(u.has_value(), c.ok) << c.raw;
    if (!c.ok) continue;
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
  }
}

TEST(URLParseTest, HTTPBaseURLsAreDialable) {
  // The port rows fail for different reasons: "65536" has five digits and is stopped by the range,
  // while "000000080" and the twenty-digit port are stopped by their length before any arithmetic.
  // "h:8080" fails because "h" is read as its scheme.
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080", true},
      {"https://api.example.com/v1/", true},
      {"HTTPS://H", true},
      {"http://[::1]:65535/x", true},
      {"http://h:1", true},
      {"http://u:p@h:443", true},
      {"http://127.0.0.1:", false},  // url.Parse takes it; a client would dial port 80
      {"http://[::1]:", false},
      {"http://h:/v1", false},
      {"http://h:0", false},
      {"http://h:65536", false},
      {"http://h:000000080", false},
      {"http://h:99999999999999999999", false},
      {"http://:8080", false},
      {"http://", false},
      {"ftp://h", false},
      {"h:8080", false},
      {"/v1", false},
      {"", false},
  };
  for (const auto& [raw, ok] : cases) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(IsHTTPBaseURL(raw), ok);
  }
}

// `loopback` and `priv` matter only when `ok` is true, since a refused text has no address to
// classify.
struct IPCase {
  const char* name;
  const char* text;
  bool ok;
  bool loopback;
  bool priv;
};

TEST(ConfigIPTest, ClassifiesAsGo) {
  const IPCase cases[] = {
      {"v4 loopback", "127.0.0.1", true, true, false},
      {"v4 loopback range", "127.255.0.9", true, true, false},
      {"v4 private 10", "10.1.2.3", true, false, true},
      {"v4 private 172.16", "172.16.0.1", true, false, true},
      {"v4 private 172.31", "172.31.255.255", true, false, true},
      {"v4 public 172.32", "172.32.0.1", true, false, false},
      {"v4 private 192.168", "192.168.0.1", true, false, true},
      {"v4 public", "8.8.8.8", true, false, false},
      {"v4 leading zero", "010.0.0.1", false, false, false},
      {"v4 too large", "256.0.0.1", false, false, false},
      {"v4 short", "127.1", false, false, false},
      {"v4 long", "1.2.3.4.5", false, false, false},
      {"v4 empty part", "1..2.3", false, false, false},
      {"v4 trailing dot", "1.2.3.4.", false, false, false},
      {"v6 loopback", "::1", true, true, false},
      {"v6 loopback long form", "0:0:0:0:0:0:0:1", true, true, false},
      {"v6 unspecified", "::", true, false, false},
      {"v6 ula", "fc00::1", true, false, true},
      {"v6 ula fd", "FDFF:ffff::", true, false, true},
      {"v6 public", "2001:db8::1", true, false, false},
      {"v4-mapped loopback", "::ffff:127.0.0.1", true, true, false},
      {"v4-mapped private", "::ffff:10.0.0.1", true, false, true},
      {"v4-compatible is not v4", "::127.0.0.1", true, false, false},
      {"v4 tail in full form", "0:0:0:0:0:ffff:192.168.1.1", true, false, true},
      {"v4 tail misplaced", "1:2:3:4:5:6:7:1.2.3.4", false, false, false},
      {"zone", "fe80::1%eth0", false, false, false},
      {"two ellipses", "1::2::3", false, false, false},
      {"five hex digits", "12345::", false, false, false},
      {"nine groups", "1:2:3:4:5:6:7:8:9", false, false, false},
      {"seven groups", "1:2:3:4:5:6:7", false, false, false},
      {"ellipsis for nothing", "1:2:3:4::5:6:7:8", false, false, false},
      {"trailing colon", "1::2:", false, false, false},
      {"leading single colon", ":1::2", false, false, false},
      {"name", "localhost", false, false, false},
      {"empty", "", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ip = ParseIP(c.text);
    // Stops here on a mismatch, because the checks below dereference `ip`.
    ASSERT_EQ(ip.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(IsLoopback(*ip), c.loopback);
    EXPECT_EQ(IsPrivate(*ip), c.priv);
  }
}

TEST(ConfigIPTest, LocalHost) {
  EXPECT_TRUE(IsLocalHost("localhost"));
  // The name must match as a whole; a longer name that begins with it is tried as an address and
  // fails.
  EXPECT_FALSE(IsLocalHost("localhost.localdomain"));
  EXPECT_FALSE(IsLocalHost("LOCALHOST"));  // callers lower-case first
  EXPECT_TRUE(IsLocalHost("192.168.1.1"));
  // The dot sends this to the IPv4 parser, which finds no digit in the first part.
  EXPECT_FALSE(IsLocalHost("example.com"));
}

}  // namespace
}  // namespace zuvo::url
