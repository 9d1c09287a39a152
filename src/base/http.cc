/*
 * Keeps header fields under one canonical spelling, gathers body streams into strings under a size
 * limit, and maps status codes to phrases. Add, Set and Del all begin with Header::find, so a name
 * has at most one entry however its letters are cased. entries_ holds the fields in order, while
 * index_ is either empty or maps every key to its position; each change to entries_ must keep that
 * true. ReadAll loops over ReadAppend, which grows the string as bytes arrive, and a read of 0
 * ends the stream.
 */
#include "base/http.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace zuvo::http {
namespace {

// RFC 7230 token characters, as Go's textproto validHeaderFieldByte. A table: this runs for
// every byte of every header name looked up.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// The unsigned parameter matters: bytes from 0x80 up index the table's upper half, which is all
// false, rather than becoming negative.
bool isTokenByte(unsigned char c) { return kTokenBytes[c]; }

// Whether `key` (a stored, canonical key) is CanonicalHeaderKey(name), without building it.
bool keyIs(std::string_view key, std::string_view name) {
  // Canonicalising changes only the case of letters, never the length, so a different size settles
  // it.
  if (key.size() != name.size()) return false;
  bool token = true;
  // The whole name is checked before any letter is mapped, because one bad byte anywhere leaves
  // all of it unmapped: "x-a b" matches the key "x-a b" and not "X-A b".
  for (unsigned char c : name) token = token && isTokenByte(c);
  if (!token) return key == name;
  bool upper = true;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (key[i] != c) return false;
    // Only a hyphen starts a new word, so "ETAG" is compared as "Etag" and "x-api-key" as
    // "X-Api-Key". CanonicalHeaderKey has to follow the same rule, or stored keys would no longer
    // be found.
    upper = c == '-';
  }
  return true;
}

// Values returns a reference, so the empty answer needs an object that outlives the call.
const std::vector<std::string>& emptyValues() {
  static const std::vector<std::string> kEmpty;
  return kEmpty;
}

}  // namespace

std::optional<int64_t> DeclaredContentLength(std::string_view value) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
  // Each test refuses something different: from_chars reports an error for text without a leading
  // number, such as "+5", and for one too large for int64_t; `end` short of the end catches "12 "
  // or "5, 5"; and "-1" parses but is negative.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || v < 0) {
    return std::nullopt;
  }
  return v;
}

std::string CanonicalHeaderKey(std::string_view name) {
  // One pass: the check for a byte Go leaves the key alone for goes with the case mapping.
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // Returns the original name and not `out`, whose earlier letters may already have changed
    // case.
    if (!isTokenByte(static_cast<unsigned char>(c))) return std::string(name);
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

// Lookups compare against the canonical form as they go: no key is built for them.
std::optional<size_t> Header::find(std::string_view name) const {
  if (!index_.empty()) {
    // Unlike the scan below, this path does build the canonical key, since the map is looked up by
    // a whole std::string.
    auto it = index_.find(CanonicalHeaderKey(name));
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (keyIs(entries_[i].first, name)) return i;
  }
  return std::nullopt;
}

// Rebuilds the index from nothing. With fewer than kIndexFrom entries it stays empty, which is
// what sends find to the scan.
void Header::reindex() {
  index_.clear();
  if (entries_.size() < kIndexFrom) return;
  index_.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
}

void Header::Add(std::string_view name, std::string_view value) {
  if (auto i = find(name)) {
    entries_[*i].second.emplace_back(value);
    return;
  }
  addEntry(name, value);
}

void Header::Set(std::string_view name, std::string_view value) {
  if (auto i = find(name)) {
    // Collapses the values to one but leaves the entry in place, so setting an existing name does
    // not alter the field order.
    entries_[*i].second.assign(1, std::string(value));
    return;
  }
  addEntry(name, value);
}

// Call only after find has returned nothing; a second entry for the same key would break the
// one-entry-per-name rule.
void Header::addEntry(std::string_view name, std::string_view value) {
  // Room for a usual answer's fields at once, rather than growing through 1, 2 and 4.
  if (entries_.capacity() == 0) entries_.reserve(kTypicalFields);
  // This reference points into entries_ and holds only until the vector next grows, so the value
  // is filled in before anything else is added.
  auto& values = entries_.emplace_back(CanonicalHeaderKey(name), std::vector<std::string>{}).second;
  // The value is built in place: an initializer list would build it and then copy it.
  values.reserve(1);
  values.emplace_back(value);
  // The 32nd distinct name builds the index for all entries at once; from the 33rd on, each new
  // entry just adds its own position.
  if (!index_.empty()) {
    index_.emplace(entries_.back().first, entries_.size() - 1);
  } else if (entries_.size() == kIndexFrom) {
    reindex();
  }
}

void Header::Del(std::string_view name) {
  auto i = find(name);
  if (!i) return;
  if (!index_.empty()) {
    // Must come before the entry is erased below, since the key is read from that entry.
    index_.erase(entries_[*i].first);
    // The later entries move up by one: a walk over the nodes, no hashing.
    for (auto& [key, pos] : index_) {
      // Deleting position 2 of five turns 3 into 2 and 4 into 3. The index is kept even when fewer
      // than kIndexFrom entries remain.
      if (pos > *i) --pos;
    }
  }
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(*i));
}

std::string Header::Get(std::string_view name) const {
  auto i = find(name);
  // A missing name and an empty first value both give ""; Has tells them apart.
  if (!i || entries_[*i].second.empty()) return "";
  return entries_[*i].second.front();
}

bool Header::Has(std::string_view name) const { return find(name).has_value(); }

const std::vector<std::string>& Header::Values(std::string_view name) const {
  auto i = find(name);
  // The reference is into the header itself, so it should not be held across a change to the
  // header.
  return i ? entries_[*i].second : emptyValues();
}

Result<size_t> ReadAppend(Reader& r, std::string* out, size_t max) {
  // The read lands in the string's spare room, which grows as the string does from a small
  // start: a small body costs no large zeroed buffer, nor a large string kept for it.
  constexpr size_t kFirstRead = 4096;
  const size_t at = out->size();
  const size_t spare = out->capacity() - at;
  // Spare room of 1024 bytes or more is used as it is. Otherwise the string grows by its own
  // length, at least 4096: from empty 4096, from a full 4096 to 8192, and so on, with
  // kReadAppendBytes limiting each step.
  const size_t grow = spare >= kFirstRead / 4 ? spare : std::max(at, kFirstRead);
  // `max` should be at least 1, because a read of 0 bytes cannot be told from the end of the
  // stream.
  const size_t want = std::min({max, kReadAppendBytes, grow});
  out->resize(at + want);
  auto n = r.Read(out->data() + at, want);
  // Cuts off the part the read did not fill. After a failure the string is back at its old length,
  // so earlier bytes survive and no padding is left behind.
  out->resize(at + (n ? std::min(*n, want) : 0));
  return n;
}

Result<std::string> ReadAll(Reader& r, int64_t limit) {
  std::string out;
  for (;;) {
    size_t want = kReadAppendBytes;
    // Read one byte past the limit so an exact-size body is not refused.
    if (limit >= 0) {
      // With a limit of 10 the first read may take 11 bytes. If 11 arrive, the check after the
      // read fails; if exactly 10 arrive, there is room for 1 more, and the next read finds the
      // end.
      int64_t room = limit + 1 - static_cast<int64_t>(out.size());
      if (room <= 0) return Fail(Code::kTooLarge, "http: request body too large");
      if (static_cast<int64_t>(want) > room) want = static_cast<size_t>(room);
    }
    auto n = ReadAppend(r, &out, want);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (limit >= 0 && static_cast<int64_t>(out.size()) > limit) {
      return Fail(Code::kTooLarge, "http: request body too large");
    }
  }
  return out;
}

Result<size_t> StringReader::Read(char* buf, size_t n) {
  // pos_ never passes the size, so the subtraction cannot wrap. Once all is read k is 0, which
  // reports the end on this and each later call.
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

// The views refer to string literals, so they stay valid for the whole run.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      // Numbers without a phrase, such as 306 or 599, end here, so callers have to cope with an
      // empty view.
      return "";
  }
}

}  // namespace zuvo::http
