// A small TOML scanner: statements with their key paths, raw values and lines, enough to read a
// few string settings and to edit a file line by line without touching any other byte.
#include <fmt/format.h>

#include "base/text.h"
#include "setup/internal.h"

namespace zuvo::setup::internal {
namespace {

bool isBare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Covers the characters of numbers, booleans and dates, with the space that may separate a date
// from a time. The form is not checked, so "1 b" passes as a value.
bool isBareValueChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("_-+.: ").find(c) != std::string_view::npos;
}

// A cursor over text that the caller must keep alive, since it holds only a view. Its methods read
// forward from pos_ and mostly skip instead of decoding, which leaves raw text to be sliced out
// afterwards. After an error the cursor stays where it stopped, which gives the message its line,
// and scanning can't be resumed.
class Scanner {
 public:
  explicit Scanner(std::string_view src) : src_(src) {}

  bool eof() const { return pos_ >= src_.size(); }
  // The '\0' at the end looks like a real NUL byte in the text, so callers that must tell them
  // apart ask eof() too.
  char peek() const { return eof() ? '\0' : src_[pos_]; }
  // Callers make sure that input is left. Every step forward goes through here, because a direct
  // change of pos_ would miss newlines and put all later line numbers wrong.
  char next() {
    char c = src_[pos_++];
    if (c == '\n') ++line_;
    return c;
  }
  bool has(std::string_view s) const { return src_.substr(pos_).starts_with(s); }
  void skipSpace() {
    while (!eof() && (peek() == ' ' || peek() == '\t')) next();
  }
  // Stops before the newline, which endOfLine or skipBlank then consumes and counts.
  void skipComment() {
    if (peek() != '#') return;
    while (!eof() && peek() != '\n') next();
  }
  // Loops because a comment can be followed by more blank lines and more comments.
  void skipBlank() {
    for (;;) {
      while (!eof() && (peek() == ' ' || peek() == '\t' || peek() == '\r' || peek() == '\n')) {
        next();
      }
      if (peek() == '#') {
        skipComment();
        continue;
      }
      return;
    }
  }
  template <typename... Args>
  tl::unexpected<Error> errf(fmt::format_string<Args...> f, Args&&... args) const {
    // Lines count from 0 inside and from 1 in messages.
    return Failf(Code::kInvalid, "line {}: {}", line_ + 1,
                 fmt::format(f, std::forward<Args>(args)...));
  }

  // Makes sure nothing but space and a comment follows a statement. Of "\r\n" the first character
  // is skipped here and the newline below; a '\r' on its own is an error.
  Result<void> endOfLine() {
    skipSpace();
    if (peek() == '#') skipComment();
    if (has("\r\n")) next();
    if (eof()) return {};
    if (peek() == '\n') {
      next();
      return {};
    }
    return errf("unexpected {}", text::QuoteRune(static_cast<unsigned char>(peek())));
  }

  // Reads a dotted key into its parts, with space allowed around the dots: a . "b.c" gives "a" and
  // "b.c". A dot inside quotes does not split. Space after the key is consumed as well.
  Result<std::vector<std::string>> key() {
    std::vector<std::string> parts;
    for (;;) {
      skipSpace();
      char c = peek();
      if (c == '"' || c == '\'') {
        // Taken before the opening quote, since UnquoteTOML expects the quotes to be part of its
        // input.
        size_t start = pos_;
        ZUVO_TRY(shortString());
        auto text = UnquoteTOML(src_.substr(start, pos_ - start));
        if (!text) return errf("bad quoted key: {}", text.error().message);
        parts.push_back(std::move(*text));
      } else if (isBare(c) && !eof()) {
        size_t start = pos_;
        while (!eof() && isBare(peek())) next();
        parts.emplace_back(src_.substr(start, pos_ - start));
      } else {
        return errf("expected a key");
      }
      skipSpace();
      if (peek() == '.') {
        next();
        continue;
      }
      return parts;
    }
  }

  // Steps over a one-line string, starting on its opening quote. Escapes are skipped and not
  // checked, so a bad one in a value passes here and fails only when the value is unquoted.
  Result<void> shortString() {
    char q = next();
    for (;;) {
      if (eof() || peek() == '\n') return errf("unterminated string");
      char c = next();
      // A backslash escapes only in double quotes. In single quotes it is plain text, so 'C:\'
      // ends at its second quote.
      if (c == '\\' && q == '"') {
        if (eof() || peek() == '\n') return errf("unterminated string");
        next();
        continue;
      }
      if (c == q) return {};
    }
  }

  // Expects to stand on three equal quotes, which the caller has checked.
  Result<void> multiString() {
    const char q = peek();
    const std::string delim(3, q);
    next();
    next();
    next();
    for (;;) {
      if (eof()) return errf("unterminated multi-line string");
      if (has(delim)) {
        next();
        next();
        next();
        // Up to two quotes right before the closing three belong to the content. The scan meets
        // the first three and then takes up to two more, so """x"""" is one value. A sixth quote
        // is left for endOfLine to report.
        for (int i = 0; i < 2 && peek() == q && !eof(); ++i) next();
        return {};
      }
      char c = next();
      // Skips the escaped character, so that a quote after a backslash can't start the closing
      // three.
      if (c == '\\' && q == '"' && !eof()) next();
    }
  }

  Result<void> value() {
    // Has to come before the test for a single quote, or """ would be read as an empty string
    // followed by a stray quote.
    if (has("\"\"\"") || has("'''")) return multiString();
    char c = peek();
    if (c == '"' || c == '\'') return shortString();
    if (c == '[' || c == '{') {
      // Arrays and inline tables call value() again, so the depth is checked before going down.
      // Deep input then gives an error instead of exhausting the stack.
      if (depth_ >= kMaxAgentFileDepth) {
        return errf("values nested deeper than {}", kMaxAgentFileDepth);
      }
      ++depth_;
      // The result is held and not returned at once, so depth_ drops again on failure too.
      // Siblings therefore do not add up: [[1], [2]] needs a depth of 2.
      auto nested = c == '[' ? array() : inlineTable();
      --depth_;
      return nested;
    }
    return bareValue();
  }

  // Newlines and comments may stand between elements. Testing for ']' at the top of each round
  // also admits an empty array and a trailing comma.
  Result<void> array() {
    next();
    for (;;) {
      skipBlank();
      if (peek() == ']') {
        next();
        return {};
      }
      ZUVO_TRY(value());
      skipBlank();
      if (peek() == ',' && !eof()) {
        next();
        continue;
      }
      if (peek() == ']' && !eof()) {
        next();
        return {};
      }
      return errf("expected ',' or ']' in array");
    }
  }

  // Follows the pattern of array(), so line breaks and a trailing comma are accepted here as well.
  Result<void> inlineTable() {
    next();
    for (;;) {
      skipBlank();
      if (peek() == '}') {
        next();
        return {};
      }
      ZUVO_TRY(key());
      skipSpace();
      if (peek() != '=' || eof()) return errf("expected '=' in inline table");
      next();
      skipSpace();
      ZUVO_TRY(value());
      skipBlank();
      if (peek() == ',' && !eof()) {
        next();
        continue;
      }
      if (peek() == '}' && !eof()) {
        next();
        return {};
      }
      // The doubled brace is how fmt writes a single one.
      return errf("expected ',' or '}}' in inline table");
    }
  }

  Result<void> bareValue() {
    size_t start = pos_;
    // A value ends at whatever could follow it in an array, a table or a line. Outside of those a
    // ']' is left standing and endOfLine rejects it.
    size_t end = src_.find_first_of(",]}#\r\n", start);
    if (end == std::string_view::npos) end = src_.size();
    while (end > start && (src_[end - 1] == ' ' || src_[end - 1] == '\t')) --end;
    std::string_view bare = src_.substr(start, end - start);
    if (bare.empty()) return errf("missing value");
    for (char b : bare) {
      if (!isBareValueChar(b)) return errf("invalid value {}", text::Quote(bare));
    }
    while (pos_ < end) next();
    return {};
  }

  size_t pos() const { return pos_; }
  int line() const { return line_; }
  std::string_view slice(size_t from, size_t to) const { return src_.substr(from, to - from); }

 private:
  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 0;
  int depth_ = 0;  // arrays and inline tables open around the current value
};

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

tl::unexpected<Error> invalidSyntax() { return Fail(Code::kInvalid, "invalid syntax"); }

// Go's strconv.Unquote of a double-quoted literal.
Result<std::string> unquoteBasic(std::string_view s) {
  // Here s is the text between the quotes, so an unescaped quote in it means the literal ended
  // early, as in "a"b".
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"' || c == '\n') return invalidSyntax();
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) return invalidSyntax();
    char e = s[i];
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case 'x': {
        // Adds one raw byte, not a code point. Both digits must lie inside the text.
        if (i + 2 >= s.size()) return invalidSyntax();
        int h = hexVal(s[i + 1]), l = hexVal(s[i + 2]);
        if (h < 0 || l < 0) return invalidSyntax();
        out += static_cast<char>(h * 16 + l);
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        size_t n = e == 'u' ? 4 : 8;
        if (i + n >= s.size()) return invalidSyntax();
        char32_t r = 0;
        for (size_t k = 1; k <= n; ++k) {
          int v = hexVal(s[i + k]);
          if (v < 0) return invalidSyntax();
          r = r * 16 + static_cast<char32_t>(v);
        }
        if (!text::ValidRune(r)) return invalidSyntax();
        text::AppendRune(out, r);
        i += n;
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        // Exactly three octal digits, the first being the one at i, hence a step of 2 and not 3.
        // \101 is 64 + 0 + 1 = 65, the letter A; \400 would be 256 and does not fit a byte.
        if (i + 2 >= s.size()) return invalidSyntax();
        int v = 0;
        for (size_t k = 0; k < 3; ++k) {
          char d = s[i + k];
          if (d < '0' || d > '7') return invalidSyntax();
          v = v * 8 + (d - '0');
        }
        if (v > 255) return invalidSyntax();
        out += static_cast<char>(v);
        i += 2;
        break;
      }
      default:
        return invalidSyntax();
    }
  }
  return out;
}

}  // namespace

// For a header the key is empty, so this is the table's own path.
std::vector<std::string> TomlStmt::Full() const {
  std::vector<std::string> out = path;
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

// Lists the statements in file order, or gives the first error and no list at all. Repeated keys
// are kept, and [t] and [[t]] give the same kind of header statement, so telling such cases apart
// is up to the caller.
Result<std::vector<TomlStmt>> ParseTOML(std::string_view text) {
  Scanner s(text);
  std::vector<TomlStmt> out;
  std::vector<std::string> table;
  for (;;) {
    s.skipBlank();
    if (s.eof()) return out;
    TomlStmt st;
    // Read after the blanks are skipped, so comments above a statement are not part of its lines.
    st.start_line = s.line();
    if (s.peek() == '[') {
      s.next();
      bool dbl = false;
      if (s.peek() == '[' && !s.eof()) {
        s.next();
        dbl = true;
      }
      s.skipSpace();
      ZUVO_ASSIGN_OR_RETURN(std::vector<std::string> k, s.key());
      s.skipSpace();
      std::string_view close = dbl ? "]]" : "]";
      if (!s.has(close)) return s.errf("unterminated table header");
      for (size_t i = 0; i < close.size(); ++i) s.next();
      ZUVO_TRY(s.endOfLine());
      st.header = true;
      st.path = k;
      st.end_line = st.start_line;
      // Keys that follow belong to this table until the next header; before the first header the
      // path is empty.
      table = std::move(k);
      out.push_back(std::move(st));
      continue;
    }
    ZUVO_ASSIGN_OR_RETURN(st.key, s.key());
    s.skipSpace();
    if (s.peek() != '=' || s.eof()) return s.errf("expected '=' after key");
    s.next();
    s.skipSpace();
    size_t start = s.pos();
    ZUVO_TRY(s.value());
    std::string_view raw = s.slice(start, s.pos());
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
    st.value = std::string(raw);
    // Has to be read before endOfLine consumes the newline, or the range would take in the next
    // statement's first line.
    st.end_line = s.line();
    ZUVO_TRY(s.endOfLine());
    st.path = table;
    out.push_back(std::move(st));
  }
}

Result<std::string> UnquoteTOML(std::string_view raw) {
  // The length test keeps a lone quote from counting as both opening and closing one.
  // Single-quoted text has no escapes and is returned as it stands.
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'' && !raw.starts_with("'''")) {
    return std::string(raw.substr(1, raw.size() - 2));
  }
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"' && !raw.starts_with("\"\"\"")) {
    return unquoteBasic(raw.substr(1, raw.size() - 2));
  }
  return Failf(Code::kInvalid, "not a single-line string: {}", raw);
}

}  // namespace zuvo::setup::internal
