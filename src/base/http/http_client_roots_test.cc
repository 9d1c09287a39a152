#include "base/http/http_client_roots.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/http/http_client.h"
#include "base/http/http_client_test_server.h"
#include "base/http/tls_testing.h"
#include "base/log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace zuvo::http {
namespace {

using ::testing::HasSubstr;
using testutil::get;
using testutil::readAll;
using testutil::ScopedEnv;
using tlstest::TestCA;
using tlstest::TLSServer;
using tlstest::TunnelProxy;

constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
constexpr std::string_view kUntrusted = "unable to get local issuer certificate";

class ExtraRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::MkdirTemp("", "roots-test-");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_ = *dir;
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }

  // Writes `content` at `name` below the scratch folder and returns its path.
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = fs::Join(dir_, name);
    EXPECT_TRUE(fs::MkdirAll(fs::Dir(path)));
    EXPECT_TRUE(fs::WriteFile(path, content));
    return path;
  }
  // A folder as c_rehash leaves it: the certificate under its own name and linked from its
  // hash.
  std::string hashedDir(const std::string& name, const TestCA& ca) {
    const std::string pem = write(name + "/ca.pem", ca.PEM());
    EXPECT_EQ(::symlink("ca.pem", fs::Join(fs::Dir(pem), ca.HashedName()).c_str()), 0);
    return fs::Dir(pem);
  }

  static Result<std::string> call(Client& client, const std::string& url) {
    ZUVO_ASSIGN_OR_RETURN(ClientResponse resp, client.Do(get(url)));
    return readAll(resp);
  }

  std::string dir_;
  TestCA ca_{"zuvo test CA"};
  TestCA other_{"zuvo other CA"};
};

// A server whose CA is named by the variables is trusted beside the system store; one whose CA
// is not, is refused as before.
TEST_F(ExtraRootsTest, VariablesAddTheirAuthorities) {
  TLSServer server(ca_, {"127.0.0.1"}, std::string(kAnswer));
  const std::string file = write("ca.pem", ca_.PEM());
  const std::string other_file = write("other.pem", other_.PEM());
  const std::string mixed = write(
      "mixed.pem", "junk\n-----BEGIN PRIVATE KEY-----\nnot base64\n-----END PRIVATE KEY-----\n" +
                       other_.PEM() + "-----BEGIN CERTIFICATE-----\n!!\n-----END " +
                       "CERTIFICATE-----\n" + ca_.PEM());
  const std::string hashed = hashedDir("hashed", ca_);
  const std::string other_dir = hashedDir("otherdir", other_);
  const std::string fifo = fs::Join(dir_, "fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool trusted;
  };
  const Case cases[] = {
      {"the system store alone", {}, false},
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", file}}, true},
      {"SSL_CERT_FILE of another CA", {{"SSL_CERT_FILE", other_file}}, false},
      {"SSL_CERT_FILE among other and broken blocks", {{"SSL_CERT_FILE", mixed}}, true},
      {"SSL_CERT_FILE, a FIFO", {{"SSL_CERT_FILE", fifo}}, false},
      {"SSL_CERT_FILE, missing", {{"SSL_CERT_FILE", fs::Join(dir_, "none.pem")}}, false},
      {"SSL_CERT_DIR, hashed", {{"SSL_CERT_DIR", hashed}}, true},
      {"SSL_CERT_DIR, plain", {{"SSL_CERT_DIR", dir_}}, true},
      {"SSL_CERT_DIR, a list", {{"SSL_CERT_DIR", fs::Join(dir_, "none") + "::" + hashed}}, true},
      {"SSL_CERT_DIR of another CA", {{"SSL_CERT_DIR", other_dir}}, false},
      {"SSL_CERT_DIR does not replace SSL_CERT_FILE",
       {{"SSL_CERT_FILE", file}, {"SSL_CERT_DIR", other_dir}},
       true},
      {"SSL_CERT_FILE does not replace SSL_CERT_DIR",
       {{"SSL_CERT_FILE", other_file}, {"SSL_CERT_DIR", hashed}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env(c.env);
    Client client;
    auto body = call(client, server.Url("/x"));
    if (c.trusted) {
      ASSERT_TRUE(body) << body.error().message;
      EXPECT_EQ(*body, "ok");
    } else {
      ASSERT_FALSE(body);
      EXPECT_THAT(body.error().message, HasSubstr("tls: failed to verify certificate: "));
      EXPECT_THAT(body.error().message, HasSubstr(kUntrusted));
    }
  }
}

// The file is read when the client is made: a later handshake trusts what was read then.
TEST_F(ExtraRootsTest, ReadOnceWhenTheClientIsMade) {
  TLSServer server(ca_, {"127.0.0.1"}, std::string(kAnswer));
  const std::string file = write("ca.pem", ca_.PEM());
  ScopedEnv env({{"SSL_CERT_FILE", file}});
  Client client;
  ASSERT_TRUE(fs::WriteFile(file, other_.PEM()));
  for (int i = 0; i < 2; ++i) {
    auto body = call(client, server.Url("/x"));  // the server closes: a new handshake each
    ASSERT_TRUE(body) << body.error().message;
  }
  EXPECT_EQ(server.requests().size(), 2u);
  Client later;
  auto body = call(later, server.Url("/x"));
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().message, HasSubstr(kUntrusted));
}

// A hashed folder names each certificate twice; it is trusted once.
TEST_F(ExtraRootsTest, HashedFolderCountsEachCertificateOnce) {
  const std::string hashed = hashedDir("hashed", ca_);
  auto roots = internal::ExtraRoots::FromEnvironment([&](const char* name) -> const char* {
    return std::string_view(name) == "SSL_CERT_DIR" ? hashed.c_str() : nullptr;
  });
  ASSERT_NE(roots, nullptr);
  EXPECT_EQ(roots->size(), 1u);
  EXPECT_EQ(internal::ExtraRoots::FromEnvironment([](const char*) { return ""; }), nullptr);
}

// A client made again shares what was read, until a file changes.
TEST_F(ExtraRootsTest, UnchangedFilesAreNotReadAgain) {
  const std::string file = write("ca.pem", ca_.PEM());
  const std::string hashed = hashedDir("hashed", ca_);
  auto env = [&](const char* name) -> const char* {
    if (std::string_view(name) == "SSL_CERT_FILE") return file.c_str();
    return std::string_view(name) == "SSL_CERT_DIR" ? hashed.c_str() : nullptr;
  };
  auto first = internal::ExtraRoots::FromEnvironment(env);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(internal::ExtraRoots::FromEnvironment(env), first);
  ASSERT_TRUE(fs::WriteFile(file, other_.PEM()));
  auto changed = internal::ExtraRoots::FromEnvironment(env);
  ASSERT_NE(changed, nullptr);
  EXPECT_NE(changed, first);
  EXPECT_EQ(changed->size(), 2u);
}

// A file far larger than any list of authorities is not read at all, wherever it is named: the
// start does not wait for it, memory does not grow with it, and a line names it.
TEST_F(ExtraRootsTest, OversizedFileIsNotRead) {
  TLSServer server(ca_, {"127.0.0.1"}, std::string(kAnswer));
  // The authority first, then a hole: the file is sparse, so its size costs no disk.
  const std::string big = write("big/ca.pem", ca_.PEM());
  ASSERT_EQ(::truncate(big.c_str(), 40 << 20), 0);
  const std::string other = write("small/other.pem", other_.PEM());
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", big}}},
      {"in SSL_CERT_DIR", {{"SSL_CERT_DIR", fs::Dir(big) + ":" + fs::Dir(other)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), nullptr, 0), 0);  // read afresh by each case
    log::Capture logged;
    ScopedEnv env(c.env);
    Client client;
    auto body = call(client, server.Url("/x"));
    ASSERT_FALSE(body);
    EXPECT_THAT(body.error().message, HasSubstr(kUntrusted));
    EXPECT_THAT(logged.Text(),
                HasSubstr("http client: certificate file \"" + big + "\" is over 32 MiB"));
  }
}

// Every handshake after the first shares one store, which holds the system's authorities and
// the extra ones; adding thousands of certificates to each new context took it hundreds of
// milliseconds.
TEST_F(ExtraRootsTest, HandshakesShareOneStore) {
  const std::string file = write("ca.pem", ca_.PEM() + other_.PEM());
  auto roots = internal::ExtraRoots::FromEnvironment([&](const char* name) -> const char* {
    return std::string_view(name) == "SSL_CERT_FILE" ? file.c_str() : nullptr;
  });
  ASSERT_NE(roots, nullptr);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> first(SSL_CTX_new(TLS_client_method()),
                                                          SSL_CTX_free);
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> second(SSL_CTX_new(TLS_client_method()),
                                                           SSL_CTX_free);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(SSL_CTX_set_default_verify_paths(first.get()), 1);  // as curl loads the system's
  roots->TrustIn(first.get());
  roots->TrustIn(second.get());
  X509_STORE* store = SSL_CTX_get_cert_store(first.get());
  EXPECT_EQ(SSL_CTX_get_cert_store(second.get()), store);
  EXPECT_GE(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 2);
  first.reset();  // the store lives on with the later context
  EXPECT_GE(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(second.get()))), 2);
}

// Through a TLS-inspecting proxy (a CONNECT tunnel to a server that shows the proxy's own
// certificate for the upstream's name) and to an HTTPS proxy itself.
TEST_F(ExtraRootsTest, ProxiesAreTrustedByTheVariablesToo) {
  TLSServer inspected(ca_, {"example.invalid"}, std::string(kAnswer));
  TunnelProxy tunnel(inspected.port());
  TLSServer https_proxy(ca_, {"127.0.0.1"}, std::string(kAnswer));
  const std::string file = write("ca.pem", ca_.PEM());
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string url;
  };
  const Case cases[] = {
      {"tunnel",
       {{"HTTPS_PROXY", fmt::format("http://127.0.0.1:{}", tunnel.port())}},
       "https://example.invalid/x"},
      {"HTTPS proxy",
       {{"HTTP_PROXY", fmt::format("https://127.0.0.1:{}", https_proxy.port())}},
       "http://example.invalid/y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool with_ca : {false, true}) {
      std::map<std::string, std::string> vars = c.env;
      if (with_ca) vars["SSL_CERT_FILE"] = file;
      ScopedEnv env(vars);
      Client client;
      auto body = call(client, c.url);
      if (with_ca) {
        ASSERT_TRUE(body) << body.error().message;
        EXPECT_EQ(*body, "ok");
      } else {
        ASSERT_FALSE(body);
        EXPECT_THAT(body.error().message, HasSubstr(kUntrusted));
      }
    }
  }
  ASSERT_EQ(tunnel.requests().size(), 2u);
  EXPECT_EQ(tunnel.requests()[1], "CONNECT example.invalid:443 HTTP/1.1");
  ASSERT_EQ(https_proxy.requests().size(), 1u);
  EXPECT_THAT(https_proxy.requests()[0], ::testing::StartsWith("GET http://example.invalid/y "));
}

}  // namespace
}  // namespace zuvo::http
