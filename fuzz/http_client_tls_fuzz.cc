// The HTTP client's own path over TLS: a loopback HTTPS server of the test CA answers each call
// with the input's bytes (then closes), so the TLS reads, the peeks at idle connections and the
// parse of the decrypted answer all meet arbitrary answers, split where the server's writes
// split them. The first byte names how many bytes each server write takes.
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/fs.h"
#include "base/http/http_client.h"
#include "base/http/tls_testing.h"

namespace {

using namespace zuvo;

struct Rig {
  http::tlstest::TestCA ca{"zuvo fuzz CA"};
  SSL_CTX* ctx = nullptr;
  int listener = -1;
  int port = 0;
  std::unique_ptr<http::Client> client;

  Rig() {
    auto dir = fs::MkdirTemp("", "tls-fuzz-");
    if (!dir) std::abort();
    const std::string ca_file = fs::Join(*dir, "ca.pem");
    if (!fs::WriteFile(ca_file, ca.PEM())) std::abort();
    ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    http::tlstest::Identity id = ca.Issue({"127.0.0.1"});
    ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, id.cert.get());
    SSL_CTX_use_PrivateKey(ctx, id.key.get());
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 16) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    http::ClientOptions options;
    options.response_header_timeout = std::chrono::milliseconds(500);
    options.timeout = std::chrono::seconds(2);
    client = std::make_unique<http::Client>(options);
  }
};

// Serves one connection: reads the request's head, writes `answer` in pieces of `piece`, closes.
void serveOne(Rig& rig, std::string_view answer, size_t piece) {
  const int fd = ::accept4(rig.listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(rig.ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    for (size_t at = 0; at < answer.size(); at += piece) {
      const std::string_view part = answer.substr(at, piece);
      if (SSL_write(ssl, part.data(), static_cast<int>(part.size())) <= 0) break;
    }
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  ERR_clear_error();
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return new Rig();
  }();
  if (size == 0) return 0;
  const size_t piece = (data[0] & 0x7f) + 1;
  const std::string answer(reinterpret_cast<const char*>(data + 1), size - 1);
  std::thread server([&] { serveOne(*rig, answer, piece); });
  http::ClientRequest req;
  req.method = "POST";
  req.url = "https://127.0.0.1:" + std::to_string(rig->port) + "/v1/messages";
  req.body = SharedText(std::string("{}"));
  if (auto resp = rig->client->Do(std::move(req))) {
    char buf[1024];
    for (;;) {
      auto n = resp->body->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
    }
    resp->body->Close();
  }
  server.join();
  return 0;
}
