// The response writer: status line, header framing, buffering and chunking (see ConnResponse).
#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

#include "base/http/http_server_internal.h"

namespace zuvo::http::internal {
namespace {

// A handler that returns having written at most this much gets a Content-Length; past it the
// body is sent as it comes (Go's bufferBeforeChunkingSize).
constexpr size_t kBufferBeforeChunking = 2048;
// Unread request body drained after the answer to keep the connection; past it, close
// (Go's maxPostHandlerReadBytes).
constexpr size_t kMaxPostHandlerReadBytes = 256 << 10;

bool bodyAllowedForStatus(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

std::string statusLine(bool proto11, int code) {
  std::string_view text = StatusText(code);
  if (text.empty()) {
    return fmt::format("HTTP/1.{} {:03d} status code {}\r\n", proto11 ? 1 : 0, code, code);
  }
  return fmt::format("HTTP/1.{} {} {}\r\n", proto11 ? 1 : 0, code, text);
}

// Go's httpguts.ValidHeaderFieldName: a non-empty token.
bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
    if (!ok) return false;
  }
  return true;
}

// Room for a usual answer's status line and header, so it is built without regrowing.
constexpr size_t kHeaderBytesHint = 512;

// The names an answer's header leaves out, each once; the few it can lose (Connection,
// Content-Length, Content-Type, Transfer-Encoding) fit in place.
class Excluded {
 public:
  void Add(std::string_view name) {
    if (Has(name)) return;
    assert(n_ < names_.size());
    names_[n_++] = name;
  }
  bool Has(std::string_view name) const {
    return std::find(names_.begin(), names_.begin() + n_, name) != names_.begin() + n_;
  }

 private:
  static constexpr size_t kMaxNames = 8;
  std::array<std::string_view, kMaxNames> names_;
  size_t n_ = 0;
};

// Go's Header.WriteSubset: keys sorted, invalid names dropped, line breaks in values turned
// into spaces and surrounding blanks trimmed.
void appendHeader(std::string& out, const Header& h, const Excluded& excluded) {
  std::vector<const Header::Entry*> entries;
  entries.reserve(h.size());
  for (const auto& e : h.entries()) {
    if (excluded.Has(e.first)) continue;
    if (!validHeaderName(e.first)) continue;
    entries.push_back(&e);
  }
  std::sort(entries.begin(), entries.end(),
            [](const Header::Entry* a, const Header::Entry* b) { return a->first < b->first; });
  std::string cleaned;
  for (const Header::Entry* e : entries) {
    for (const std::string& value : e->second) {
      std::string_view v = value;
      // Only a value with a line break is copied to mend it.
      if (v.find_first_of("\r\n") != std::string_view::npos) {
        cleaned = value;
        std::replace(cleaned.begin(), cleaned.end(), '\r', ' ');
        std::replace(cleaned.begin(), cleaned.end(), '\n', ' ');
        v = cleaned;
      }
      size_t b = v.find_first_not_of(" \t");
      size_t end = v.find_last_not_of(" \t");
      std::string_view tv =
          b == std::string_view::npos ? std::string_view() : v.substr(b, end - b + 1);
      out.append(e->first).append(": ").append(tv).append("\r\n");
    }
  }
}

}  // namespace

ConnResponse::ConnResponse(Conn& conn, const Request& req, int version, bool expect_continue)
    : conn_(conn),
      req_(req),
      is_head_(req.method == "HEAD"),
      proto11_(version >= 11),
      wants_close_(
          version < 10 || ValuesContainToken(req.header.Values("Connection"), "close") ||
          (version == 10 && !ValuesContainToken(req.header.Values("Connection"), "keep-alive"))),
      wants10_keep_alive_(version == 10 &&
                          ValuesContainToken(req.header.Values("Connection"), "keep-alive")),
      expect_continue_(expect_continue),
      can_write_continue_(expect_continue) {}

bool ConnResponse::TakeContinue() {
  bool due = can_write_continue_ && !committed_;
  can_write_continue_ = false;
  return due;
}

void ConnResponse::WriteHeader(int code) {
  if (wrote_header_) return;
  if (code < 100 || code > 999) {
    LogLine(fmt::format("http: invalid WriteHeader code {}", code));
    return;
  }
  if (code >= 100 && code <= 199 && code != 101) {
    // Informational answers go out at once and leave the final header to come.
    if (code == 100) can_write_continue_ = false;
    std::string out = statusLine(proto11_, code);
    Excluded framing;
    framing.Add("Content-Length");
    framing.Add("Transfer-Encoding");
    appendHeader(out, handler_header_, framing);
    out.append("\r\n");
    (void)conn_.write(out);
    (void)conn_.flush();
    return;
  }
  wrote_header_ = true;
  status_ = code;
  header_ = handler_header_;
  if (std::string cl = header_.Get("Content-Length"); !cl.empty()) {
    if (std::optional<int64_t> v = DeclaredContentLength(cl)) {
      content_length_ = *v;
    } else {
      LogLine(fmt::format("http: invalid Content-Length of \"{}\"", cl));
      header_.Del("Content-Length");
      handler_header_.Del("Content-Length");
    }
  }
}

Result<void> ConnResponse::Write(std::string_view data) {
  if (aborted_) return Fail(Code::kCanceled, "http: response aborted");
  can_write_continue_ = false;
  if (!wrote_header_) WriteHeader(200);
  if (data.empty()) return {};
  if (!bodyAllowedForStatus(status_)) {
    return Fail(Code::kInvalid, "http: request method or response status code does not allow body");
  }
  written_ += static_cast<int64_t>(data.size());
  if (content_length_ != -1 && written_ > content_length_) {
    return Fail(Code::kInvalid, "http: wrote more than the declared Content-Length");
  }
  return bufferedWrite(data);
}

Result<void> ConnResponse::bufferedWrite(std::string_view p) {
  if (conn_.write_error_) return Fail(*conn_.write_error_);
  while (p.size() > kBufferBeforeChunking - buf_.size()) {
    if (buf_.empty()) return chunkWrite(p);  // large write: no copy through the buffer
    size_t n = kBufferBeforeChunking - buf_.size();
    buf_.append(p.substr(0, n));
    p.remove_prefix(n);
    ZUVO_TRY(flushBuffer());
  }
  buf_.append(p);
  return {};
}

Result<void> ConnResponse::flushBuffer() {
  if (buf_.empty()) return {};
  std::string data;
  data.swap(buf_);
  return chunkWrite(data);
}

Result<void> ConnResponse::chunkWrite(std::string_view p) {
  if (!committed_) commitHeader(p);
  if (is_head_) return {};
  if (!chunking_) return conn_.write(p);
  ZUVO_TRY(conn_.write(fmt::format("{:x}\r\n", p.size())));
  ZUVO_TRY(conn_.write(p));
  return conn_.write("\r\n");
}

Result<void> ConnResponse::Flush() {
  if (aborted_) return Fail(Code::kCanceled, "http: response aborted");
  if (!wrote_header_) WriteHeader(200);
  ZUVO_TRY(flushBuffer());
  if (!committed_) commitHeader({});
  return conn_.flush();
}

void ConnResponse::Abort() {
  if (aborted_) return;
  // Committed before the mark, so a header not yet sent goes out framed for a body to come.
  (void)Flush();
  aborted_ = true;
  close_after_reply_ = true;
}

bool ConnResponse::Detach(std::unique_ptr<DetachedAnswer>* answer) {
  // The header goes out as it would have with the first piece of the body: only an answer whose
  // header needs nothing of its body (no sniffed type, no length of a body known whole) and is
  // framed chunked can be committed now without a difference on the wire.
  if (aborted_ || !wrote_header_ || committed_ || !buf_.empty() || handler_done_ || is_head_ ||
      !proto11_ || !bodyAllowedForStatus(status_) || content_length_ != -1 ||
      !header_.Has("Content-Type") || header_.Has("Transfer-Encoding") || conn_.write_error_ ||
      *answer == nullptr) {
    return false;
  }
  commitHeader({});
  if (!chunking_) return false;  // not reached: the checks above leave chunked framing only
  conn_.detached_ = std::move(*answer);
  return true;
}

void ConnResponse::Finish() {
  if (aborted_) {
    (void)conn_.flush();
    can_write_continue_ = false;
    return;
  }
  handler_done_ = true;
  if (!wrote_header_) WriteHeader(200);
  if (flushBuffer()) {
    if (!committed_) commitHeader({});
    if (chunking_) (void)conn_.write("0\r\n\r\n");
  }
  (void)conn_.flush();
  can_write_continue_ = false;
  // A body the handler left unread is consumed so the next request can be parsed.
  if (!close_after_reply_ && !conn_.body_done_ && req_.content_length != 0) {
    int64_t left = req_.content_length >= 0 ? req_.content_length - conn_.body_read_ : -1;
    bool failed = false;
    if (left > static_cast<int64_t>(kMaxPostHandlerReadBytes) ||
        !discardBody(kMaxPostHandlerReadBytes, &failed)) {
      closed_body_early_ = !failed;
      close_after_reply_ = true;
    }
  }
}

bool ConnResponse::discardBody(size_t limit, bool* failed) {
  // On the heap: a request's thread keeps no big buffer on its stack.
  constexpr size_t kScratch = 16 * 1024;
  auto scratch = std::make_unique_for_overwrite<char[]>(kScratch);
  size_t total = 0;
  while (total <= limit) {
    auto n = conn_.readBody(scratch.get(), std::min(kScratch, limit + 1 - total));
    if (!n) {
      *failed = true;
      return false;
    }
    if (*n == 0) return true;
    total += *n;
  }
  return false;
}

bool ConnResponse::ShouldReuseConnection() const {
  if (close_after_reply_ || aborted_) return false;
  if (!is_head_ && content_length_ != -1 && bodyAllowedForStatus(status_) &&
      content_length_ != written_) {
    return false;
  }
  if (conn_.write_error_) return false;
  if (conn_.body_error_) return false;
  return true;
}

// What the committed header leaves out of the handler's and what it adds ("" adds nothing).
struct ConnResponse::HeaderPlan {
  explicit HeaderPlan(const Header& h) : te(h.Get("Transfer-Encoding")), has_te(!te.empty()) {}

  Excluded excluded;
  const std::string te;  // the handler's Transfer-Encoding
  const bool has_te;
  bool has_cl = false;  // a Content-Length goes out
  std::string date, length, type, connection, encoding;
};

void ConnResponse::commitHeader(std::string_view p) {
  committed_ = true;
  can_write_continue_ = false;
  HeaderPlan plan(header_);
  planLengthAndKeepAlive(plan, p);
  drainBeforeAnswer(plan);
  planContentHeaders(plan, p);
  planTransfer(plan);
  writeHeaderBlock(plan);
}

void ConnResponse::planLengthAndKeepAlive(HeaderPlan& plan, std::string_view p) {
  const Header& h = header_;
  // The whole body is known when the handler returned within the buffer: say how long it is,
  // even when empty, so HTTP/1.0 clients can keep the connection.
  if (handler_done_ && !plan.has_te && bodyAllowedForStatus(status_) && !h.Has("Content-Length") &&
      (!is_head_ || !p.empty())) {
    content_length_ = static_cast<int64_t>(p.size());
    plan.length = std::to_string(p.size());
  }
  if (wants10_keep_alive_ && !h.Get("Content-Length").empty() &&
      h.Get("Connection") == "keep-alive") {
    close_after_reply_ = false;
  }
  plan.has_cl = content_length_ != -1;
  if (wants10_keep_alive_ && (is_head_ || plan.has_cl || !bodyAllowedForStatus(status_))) {
    if (!h.Has("Connection")) plan.connection = "keep-alive";
  } else if (!proto11_ || wants_close_) {
    close_after_reply_ = true;
  }
  if (h.Get("Connection") == "close") close_after_reply_ = true;
}

void ConnResponse::drainBeforeAnswer(HeaderPlan& plan) {
  // A client waiting for "100 Continue" that never came may still send its body or not: the
  // connection cannot be reused either way.
  if (expect_continue_ && !conn_.body_done_) close_after_reply_ = true;

  // Unread body is drained before answering, so clients that send their whole request before
  // reading the answer do not deadlock.
  if (req_.content_length == 0 || close_after_reply_ || expect_continue_ || conn_.body_done_) {
    return;
  }
  bool too_big = false;
  int64_t left = req_.content_length >= 0 ? req_.content_length - conn_.body_read_ : -1;
  if (conn_.body_error_) {
    close_after_reply_ = true;
  } else if (req_.body_limit_hit() || left >= static_cast<int64_t>(kMaxPostHandlerReadBytes)) {
    too_big = true;
  } else {
    bool failed = false;
    if (!discardBody(kMaxPostHandlerReadBytes, &failed)) {
      if (failed) {
        close_after_reply_ = true;
      } else {
        too_big = true;
      }
    }
  }
  if (too_big) {
    close_after_reply_ = true;
    body_limit_hit_ = true;
    plan.excluded.Add("Connection");
    plan.connection = "close";
  }
}

void ConnResponse::planContentHeaders(HeaderPlan& plan, std::string_view p) {
  const Header& h = header_;
  if (bodyAllowedForStatus(status_)) {
    if (h.Get("Content-Encoding").empty() && !h.Has("Content-Type") && !plan.has_te && !p.empty()) {
      plan.type = DetectContentType(p);
    }
  } else {
    if (status_ == 304) plan.excluded.Add("Content-Type");
    plan.excluded.Add("Content-Length");
    plan.excluded.Add("Transfer-Encoding");
  }
  if (!h.Has("Date")) plan.date = FormatHTTPDate(std::chrono::system_clock::now());
}

void ConnResponse::planTransfer(HeaderPlan& plan) {
  const std::string& te = plan.te;
  if (plan.has_cl && plan.has_te && te != "identity") {
    LogLine(fmt::format(
        "http: WriteHeader called with both Transfer-Encoding of \"{}\" and a Content-Length of {}",
        te, content_length_));
    plan.excluded.Add("Content-Length");
    plan.has_cl = false;
  }
  if (is_head_ || !bodyAllowedForStatus(status_) || status_ == 204) {
    plan.excluded.Add("Transfer-Encoding");
  } else if (plan.has_cl) {
    plan.excluded.Add("Transfer-Encoding");
  } else if (proto11_) {
    if (plan.has_te && te == "identity") {
      // The body ends when the connection does (server-sent events without chunking).
      chunking_ = false;
      close_after_reply_ = true;
      plan.excluded.Add("Transfer-Encoding");
    } else {
      chunking_ = true;
      plan.encoding = "chunked";
      if (plan.has_te && te == "chunked") plan.excluded.Add("Transfer-Encoding");
    }
  } else {
    // HTTP/1.0 cannot chunk: the end of the body is the end of the connection.
    close_after_reply_ = true;
    plan.excluded.Add("Transfer-Encoding");
  }
  if (chunking_) plan.excluded.Add("Content-Length");

  if (close_after_reply_ && !HasToken(header_.Get("Connection"), "close")) {
    plan.excluded.Add("Connection");
    if (proto11_) plan.connection = "close";
  }
}

void ConnResponse::writeHeaderBlock(const HeaderPlan& plan) {
  std::string out = statusLine(proto11_, status_);
  out.reserve(kHeaderBytesHint);
  appendHeader(out, header_, plan.excluded);
  if (!plan.date.empty()) out.append("Date: ").append(plan.date).append("\r\n");
  if (!plan.length.empty()) out.append("Content-Length: ").append(plan.length).append("\r\n");
  if (!plan.type.empty()) out.append("Content-Type: ").append(plan.type).append("\r\n");
  if (!plan.connection.empty()) {
    out.append("Connection: ").append(plan.connection).append("\r\n");
  }
  if (!plan.encoding.empty()) {
    out.append("Transfer-Encoding: ").append(plan.encoding).append("\r\n");
  }
  out.append("\r\n");
  (void)conn_.write(out);
}

}  // namespace zuvo::http::internal
