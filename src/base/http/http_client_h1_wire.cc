// The bytes on the wire of the own HTTP/1.1 path: the request's header block, and the answer
// parsed by Beast's parser over a connection's buffer.
#include <algorithm>
#include <cstring>

// GCC 12 misreads Beast's optional content length as maybe uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "base/http/http_client_h1.h"

namespace zuvo::http::internal {
namespace beast_http = boost::beast::http;

namespace {

// Only spaces and tabs go, from both ends. The result is a view into the argument's bytes, so it
// must not outlive them; a blank value comes back empty.
std::string_view trimValue(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only, so the result doesn't depend on the locale.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Reads only the first value; -1 stands for absent or unusable. A sign, an inner space or a list
// such as "5, 5" fails the digit test.
int64_t parseContentLength(const std::vector<std::string>& values) {
  if (values.empty()) return -1;
  std::string_view v = trimValue(values.front());
  // Eighteen digits stay below the int64 maximum, which has nineteen, so stoll cannot go out of
  // range and throw.
  if (v.empty() || v.size() > 18 || v.find_first_not_of("0123456789") != std::string_view::npos) {
    return -1;
  }
  return std::stoll(std::string(v));
}

// The response parser: header fields straight into the response being built, body bytes
// straight into the reader's buffer, stopping (need_buffer) once that is full.
class ResponseParser final : public beast_http::basic_parser<false> {
 public:
  explicit ResponseParser(ClientResponse* resp) : resp_(resp) {
    header_limit(kMaxH1HeaderBytes);
    // Beast's default body limit would fail large responses; the body goes out piece by piece, so
    // its total needs no bound here.
    body_limit(boost::none);
  }

  // Where the next body bytes go.
  void SetOutput(char* out, size_t room) {
    out_ = out;
    room_ = room;
    // The count starts anew with each output buffer, so Produced tells what the latest put
    // delivered.
    len_ = 0;
  }
  size_t Produced() const { return len_; }
  int Status() const { return status_; }

 private:
  void on_request_impl(beast_http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::beast::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view reason, int version,
                        boost::beast::error_code&) override {
    // Every status line starts a new response: interim ones are dropped.
    status_ = code;
    resp_->status = code;
    resp_->proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    // Gives "200 OK", or just "200" when the reason is empty.
    resp_->status_text = reason.empty() ? std::to_string(code)
                                        : fmt::format("{} {}", code, std::string_view(reason));
    resp_->header = Header();
  }
  void on_field_impl(beast_http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code&) override {
    if (!header_done_) resp_->header.Add(name, value);  // trailers are dropped
  }
  // Fields that arrive after this are a chunked body's trailers. The flag is never cleared, as a
  // parser serves one response only.
  void on_header_impl(boost::beast::error_code&) override { header_done_ = true; }
  void on_body_init_impl(boost::optional<std::uint64_t> const&,
                         boost::beast::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::beast::error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  // Copies what fits and reports that count, so the parser leaves the rest unconsumed. With room_
  // 10, len_ 4 and a body of 20, it copies 6, sets need_buffer and returns 6; the other 14 wait in
  // the input for the next BodyStep.
  size_t take(boost::beast::string_view body, boost::beast::error_code& ec) {
    size_t k = std::min(body.size(), room_ - len_);
    if (k > 0) std::memcpy(out_ + len_, body.data(), k);
    len_ += k;
    if (k < body.size()) ec = beast_http::error::need_buffer;
    return k;
  }

  // Points into the owning H1Response, which must stay in place while this parser lives.
  ClientResponse* resp_;
  bool header_done_ = false;
  int status_ = 0;
  char* out_ = nullptr;
  size_t room_ = 0, len_ = 0;
};

Error brokenConnection(const boost::beast::error_code& ec) {
  if (ec == beast_http::error::header_limit) {
    return Error(Code::kUnavailable,
                 fmt::format("net/http: server response headers exceeded {} bytes; aborted",
                             kMaxH1HeaderBytes));
  }
  return Error(Code::kUnavailable,
               fmt::format("net/http: HTTP/1.x transport connection broken: {}", ec.message()));
}

// Go and curl take a status line without a reason ("HTTP/1.1 200"), Beast wants the space
// before it: one is put in before the parser sees the line.
void mendBareStatusLine(H1Buffer& in) {
  std::string_view pending = in.Pending();
  size_t eol = pending.find('\n');
  // Without the line's end, a reason might still follow, so nothing is decided yet.
  if (eol == std::string_view::npos) return;
  std::string_view line = pending.substr(0, eol);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // The length test comes first, so index 8 and offset 9 exist. "HTTP/1.1 200" is 12 characters:
  // version, space, three digits.
  if (line.size() == 12 && line.starts_with("HTTP/1.") && line[8] == ' ' &&
      line.substr(9).find_first_not_of("0123456789") == std::string_view::npos) {
    // The space lands before any CR. The line is then 13 characters long, so a repeated call on
    // the same bytes leaves it alone.
    in.Insert(line.size(), ' ');
  }
}

}  // namespace

// The parser is empty until the first HeaderStep, and again briefly after each interim answer.
struct H1Response::Parser {
  std::optional<ResponseParser> p;
};

H1Response::H1Response(bool head) : head_(head), parser_(std::make_unique<Parser>()) {}

// Defaulted here, where Parser is complete, as the unique_ptr needs to delete it.
H1Response::~H1Response() = default;

// True means the final header is in and BodyStep may be called; false means the caller must append
// more input and call again.
Result<bool> H1Response::HeaderStep(H1Buffer& in) {
  std::optional<ResponseParser>& parser = parser_->p;
  for (;;) {
    if (!parser) {
      parser.emplace(&resp_);
      // An answer to HEAD may declare a length but carries no body; without this the parser would
      // wait for one.
      if (head_) parser->skip(true);
    }
    mendBareStatusLine(in);  // the header is parsed whole, so the line is still at the front
    std::string_view pending = in.Pending();
    if (pending.empty()) return false;
    boost::beast::error_code ec;
    size_t used = parser->put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
    in.Consume(used);
    if (parser->is_header_done()) {
      int status = parser->Status();
      // 100 or 103 is followed by another answer, while 101 is final. Bytes behind the interim
      // header are still in the buffer, so the loop parses them at once.
      if (status / 100 == 1 && status != 101) {
        parser.reset();  // an interim answer: the next one has a parser of its own
        continue;
      }
      // Until now put stopped at the header's end, as there was no output for body bytes. From
      // here one put goes through as much of the body as it can.
      parser->eager(true);
      return true;
    }
    if (ec && ec != beast_http::error::need_more) return Fail(brokenConnection(ec));
    return false;
  }
}

// Needs a HeaderStep that returned true. Zero bytes can mean the body's end or a lack of input;
// Done tells which.
Result<size_t> H1Response::BodyStep(H1Buffer& in, char* out, size_t n) {
  ResponseParser& parser = *parser_->p;
  parser.SetOutput(out, n);
  std::string_view pending = in.Pending();
  if (pending.empty() || parser.is_done()) return size_t{0};
  boost::beast::error_code ec;
  size_t used = parser.put(boost::asio::const_buffer(pending.data(), pending.size()), ec);
  in.Consume(used);
  // A full output and a short input are both normal stops, and what was copied before them counts.
  if (ec && ec != beast_http::error::need_buffer && ec != beast_http::error::need_more) {
    return Fail(brokenConnection(ec));
  }
  return parser.Produced();
}

// Closing is a valid end for a body without declared framing, which put_eof completes. It fails
// one cut short of its Content-Length or last chunk.
Result<void> H1Response::EofStep() {
  ResponseParser& parser = *parser_->p;
  boost::beast::error_code ec;
  if (!parser.is_done()) parser.put_eof(ec);
  if (ec) return Fail(Code::kUnavailable, "unexpected EOF");
  return {};
}

bool H1Response::Done() const { return parser_->p && parser_->p->is_done(); }

// An unfinished body would leave bytes that the next exchange takes for its answer, and after 101
// the connection no longer speaks HTTP/1.1.
bool H1Response::KeepAlive() const {
  return Done() && parser_->p->keep_alive() && parser_->p->Status() != 101;
}

Error H1HeaderTooLong() { return brokenConnection(beast_http::error::header_limit); }

// Settles content_length (-1: unknown) and returns true when the caller must gunzip the body.
bool FixUpFinalHeader(ClientResponse& r, bool head, bool want_gzip) {
  bool chunked = false;
  if (r.proto.starts_with("HTTP/1") && r.header.Has("Transfer-Encoding")) {
    chunked = equalFold(trimValue(r.header.Get("Transfer-Encoding")), "chunked");
    if (chunked) r.header.Del("Transfer-Encoding");
  }
  const auto& lens = r.header.Values("Content-Length");
  if (lens.size() > 1) {
    // Copied before Set changes the values it was read from. Of several lengths the first is kept.
    std::string first(trimValue(lens.front()));
    r.header.Set("Content-Length", first);
  }
  // Tested first, since a HEAD answer keeps the length it declares, whatever its status or
  // transfer coding.
  if (head) {
    r.content_length = parseContentLength(r.header.Values("Content-Length"));
  } else if (r.status / 100 == 1 || r.status == 204 || r.status == 304) {
    r.content_length = 0;
  } else if (chunked) {
    // Chunked framing overrides a declared length.
    r.header.Del("Content-Length");
    r.content_length = -1;
  } else {
    r.content_length = parseContentLength(r.header.Values("Content-Length"));
  }
  if (!want_gzip || !equalFold(r.header.Get("Content-Encoding"), "gzip")) return false;
  r.header.Del("Content-Encoding");
  // The declared length counts compressed bytes, which the reader never sees.
  r.header.Del("Content-Length");
  r.content_length = -1;
  return true;
}

std::string H1RequestHead(const H1Request& req, bool* want_gzip) {
  const Header& header = *req.header;
  const bool head = req.method == "HEAD";
  std::string out;
  out.reserve(256);
  out.append(req.method).append(" ").append(req.target).append(" HTTP/1.1\r\nHost: ");
  out.append(req.host_header).append("\r\n");
  // Exactly the caller's headers; Host and the body's framing come from the URL and the body.
  for (const auto& [name, values] : header.entries()) {
    if (name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" ||
        name == "Trailer") {
      continue;
    }
    for (const auto& v : values) {
      // An empty value is sent as "Name:" with no space after the colon.
      out.append(name).append(v.empty() ? ":" : ": ").append(v).append("\r\n");
    }
  }
  // Unless the caller chose an encoding (or asked for a range), gzip is asked for here and
  // decoded here.
  *want_gzip = !header.Has("Accept-Encoding") && !header.Has("Range") && !head;
  if (*want_gzip) out.append("Accept-Encoding: gzip\r\n");
  // An empty body that is to be sent still gets "Content-Length: 0".
  if (req.send_body && !head) out.append(fmt::format("Content-Length: {}\r\n", req.body.size()));
  out.append("\r\n");
  return out;
}

// Runs the steps in the order an exchange needs: header, body, end of stream. `piece` sets both
// the input slice and the output size, so small values split tokens and fill the output; 0 counts
// as 1, so that each round advances.
Result<std::string> H1ParseForTest(std::string_view wire, bool head, size_t piece) {
  H1Buffer in;
  H1Response answer(head);
  std::string body;
  std::string out(std::max<size_t>(piece, 1), '\0');
  size_t fed = 0;
  auto feed = [&] {
    size_t k = std::min(wire.size() - fed, std::max<size_t>(piece, 1));
    in.Append(wire.substr(fed, k));
    fed += k;
    return k > 0;
  };
  for (;;) {
    ZUVO_ASSIGN_OR_RETURN(bool done, answer.HeaderStep(in));
    if (done) break;
    if (!feed()) return Fail(Code::kUnavailable, fed == 0 ? "EOF" : "unexpected EOF");
  }
  for (;;) {
    ZUVO_ASSIGN_OR_RETURN(size_t k, answer.BodyStep(in, out.data(), out.size()));
    body.append(out.data(), k);
    if (answer.Done()) return body;
    // The output may have filled with input still buffered, so that is drained before more is fed.
    if (k > 0) continue;
    in.Release();  // as the exchange does while it waits for the socket
    if (feed()) continue;
    ZUVO_TRY(answer.EofStep());
    return body;
  }
}

}  // namespace zuvo::http::internal
