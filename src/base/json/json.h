// JSON read and written byte-compatibly with Go's encoding/json.
//
// Reading: Parse/ParseFirst build a Document, a tree of Values that keeps what a decode into Go
// types needs and what a plain DOM loses: number literals as their text ("0.70" stays "0.70"),
// members in document order with duplicates kept, and the exact source bytes of every parsed
// value (Raw). Strings are decoded: escapes resolved, every invalid UTF-8 byte and every lone
// surrogate escape (\ud800) becomes U+FFFD, as Go does. No input can exhaust the stack: the
// parser, the writer, Copy/Assign and destruction use no recursion proportional to the depth,
// and nesting deeper than kMaxDepth is an error.
//
// Writing: Writer streams JSON into a std::string with Go's string escaping (optionally with
// `<` `>` `&` escaped), Go's float64 layout, raw JSON compacted or re-indented, and
// MarshalIndent's two-space layout.
//
// Threads: a Document and its Values may be read from several threads at once; any edit needs
// exclusive access to the whole Document. Free functions are thread-safe.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "base/shared_text.h"

namespace zuvo::json {

// Deepest nesting of arrays and objects accepted (Go's scanner limit); one more is an error.
inline constexpr int kMaxDepth = 10000;
// Largest input the parser takes (kTooLarge beyond): sizes are 32-bit, and a decoded string can
// be three times its source (each invalid byte becomes the three bytes of U+FFFD). Strings
// set in code must stay below this size too.
inline constexpr size_t kMaxInputBytes = size_t{1} << 30;

enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// The word Go's decoder uses for a kind in its type errors ("number", "object", ...).
std::string_view KindName(Kind k);

class Document;
class Value;

namespace internal {
struct DocState;
// One value. Allocated in its document's arena and never moved, so handles stay valid for the
// document's lifetime even while containers grow.
struct Node {
  union {
    const char* str;  // kString: decoded bytes; kNumber: the literal
    Node** items;     // kArray, kObject: the children
  };
  const char* key;  // decoded member name when this is a member of an object
  const char* raw;  // the source bytes of a parsed value; null when built or edited
  uint32_t size;    // bytes of str, or number of children
  uint32_t cap;     // room in items
  uint32_t key_len;
  uint32_t raw_len;
  Kind kind;
  uint8_t flags;  // see kFlag* in the .cc files
};
}  // namespace internal

struct Member;
class ItemRange;
class MemberRange;

// A handle to one value of a Document: cheap to copy, valid while the Document lives. A handle
// does not carry constness: every handle can edit (see "Editing" below).
//
// A missing value (Find of an absent key, At past the end, a default-constructed handle) is a
// handle with Exists() false that reads as null: IsNull() is true, Str() is "", size() is 0,
// Find and At give missing values again, so lookups chain without checks. Edits of a missing
// value do nothing.
class Value {
 public:
  Value() = default;

  bool Exists() const { return node_ != nullptr; }
  explicit operator bool() const { return Exists(); }
  // kNull for a missing value.
  Kind kind() const { return node_ ? node_->kind : Kind::kNull; }
  // True for null and for a missing value (Go decodes both the same way).
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // The boolean; false when this is not a boolean.
  bool Bool() const;
  // The decoded text of a string (valid UTF-8 when parsed); "" when this is not a string.
  std::string_view Str() const {
    return IsString() ? std::string_view(node_->str, node_->size) : std::string_view();
  }
  // A number's literal exactly as written ("1.50", "1e3"); "" when this is not a number.
  std::string_view NumberText() const {
    return IsNumber() ? std::string_view(node_->str, node_->size) : std::string_view();
  }
  // The number as Go's strconv reads its literal into an integer field: "-0" is 0; a fraction
  // or exponent ("1.0", "1e2") and values out of range fail (kInvalid), as does a non-number.
  // AsUint64 also refuses a sign, "-0" included.
  Result<int64_t> AsInt64() const;
  Result<uint64_t> AsUint64() const;
  // The number as strtod (Go's ParseFloat) reads it: nearest double, underflow gives 0, a
  // literal beyond the double range fails (kInvalid) rather than giving ±Inf.
  Result<double> AsDouble() const;

  // The exact source bytes of a parsed value (strings with their quotes and escapes as they
  // stood, containers with their inner white space), without surrounding white space. Points
  // into the Document. "" for values built or edited in code; edits below a parsed container
  // do not change that container's Raw.
  std::string_view Raw() const {
    return node_ && node_->raw ? std::string_view(node_->raw, node_->raw_len) : std::string_view();
  }

  // Arrays and objects: number of items or members (duplicates counted); 0 for other kinds.
  size_t size() const { return IsArray() || IsObject() ? node_->size : 0; }
  bool empty() const { return size() == 0; }
  // The i-th item of an array (or the value of the i-th member of an object); missing if none.
  Value At(size_t i) const;
  template <std::integral I>
  Value operator[](I i) const {
    return i < 0 ? Value() : At(static_cast<size_t>(i));
  }
  // The value of the LAST member named exactly `key` (as a decode into a Go map or struct
  // keeps it); missing when there is none or this is not an object.
  Value Find(std::string_view key) const;
  Value operator[](std::string_view key) const { return Find(key); }
  Value operator[](const char* key) const { return Find(key); }
  // Go's struct-field matching for one field named `key`: the last member whose name equals
  // `key` under Go's case folding. Implemented folding: ASCII letters case-insensitively, plus
  // U+212A KELVIN SIGN as k and U+017F LONG S as s (the only non-ASCII runes that fold to
  // ASCII); other non-ASCII bytes must match exactly.
  Value FindFold(std::string_view key) const;
  // Iteration: `for (Value v : arr.Items())`, `for (auto [key, v] : obj.Members())`. Empty for
  // other kinds. Do not edit a container while iterating over it.
  ItemRange Items() const;
  MemberRange Members() const;

  // Editing. Setters replace this value in place (the handle stays valid; handles to its old
  // children stay readable but are detached). Strings and keys are copied into the Document.
  void SetNull();
  void SetBool(bool b);
  void SetInt(int64_t n);
  void SetUint(uint64_t n);
  // Stored as Go writes the float64 ("0.3", "1e+21"). NaN and ±Inf are kept as such and make
  // any later write of this value fail, as Go's Marshal does.
  void SetDouble(double d);
  // A number given as its literal; false (and no change) when `literal` is not valid JSON
  // number syntax.
  bool SetNumber(std::string_view literal);
  void SetString(std::string_view s);
  void SetArray();   // an empty array
  void SetObject();  // an empty object
  // Replaces this value with a deep copy of `other`, which may come from any Document (or be
  // inside this very value). A missing `other` makes this null.
  void Assign(Value other);
  // Replaces this value with the JSON `text` (Parse rules); on failure nothing changes. The text
  // is copied into the Document, so Raw() works on the result.
  Result<void> SetJSON(std::string_view text);

  // Objects (on other kinds these do nothing and return a missing value):
  // Set: the member `key` as a null slot to fill: the last member of that name is reset to null
  // in its place and earlier duplicates are removed; appended when absent.
  Value Set(std::string_view key);
  // Add: appends a member even when the name exists (a duplicate).
  Value Add(std::string_view key);
  // Removes every member named `key`; returns how many.
  size_t Remove(std::string_view key);

  // Arrays (on other kinds these do nothing and return a missing value):
  Value Append();          // a new null item at the end
  Value Insert(size_t i);  // a new null item before position i (i > size(): at the end)
  void Erase(size_t i);    // removes item i (also removes member i of an object)
  void Clear();            // removes every item or member

 private:
  friend class Document;
  friend class ItemRange;
  friend class MemberRange;
  friend struct internal::DocState;
  Value(internal::Node* node, internal::DocState* doc) : node_(node), doc_(doc) {}
  void reset(Kind kind);
  Value addChild(std::string_view key, bool has_key, size_t at);

  internal::Node* node_ = nullptr;
  internal::DocState* doc_ = nullptr;
};

struct Member {
  std::string_view key;  // decoded
  Value value;
};

class ItemRange {
 public:
  class iterator {
   public:
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    Value operator*() const { return Value(*p_, doc_); }
    iterator& operator++() {
      ++p_;
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      ++p_;
      return t;
    }
    bool operator==(const iterator& o) const { return p_ == o.p_; }

   private:
    friend class ItemRange;
    iterator(internal::Node** p, internal::DocState* d) : p_(p), doc_(d) {}
    internal::Node** p_ = nullptr;
    internal::DocState* doc_ = nullptr;
  };
  iterator begin() const { return iterator(begin_, doc_); }
  iterator end() const { return iterator(end_, doc_); }
  size_t size() const { return static_cast<size_t>(end_ - begin_); }

 private:
  friend class Value;
  internal::Node** begin_ = nullptr;
  internal::Node** end_ = nullptr;
  internal::DocState* doc_ = nullptr;
};

class MemberRange {
 public:
  class iterator {
   public:
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    Member operator*() const {
      return Member{std::string_view((*p_)->key, (*p_)->key_len), Value(*p_, doc_)};
    }
    iterator& operator++() {
      ++p_;
      return *this;
    }
    iterator operator++(int) {
      iterator t = *this;
      ++p_;
      return t;
    }
    bool operator==(const iterator& o) const { return p_ == o.p_; }

   private:
    friend class MemberRange;
    iterator(internal::Node** p, internal::DocState* d) : p_(p), doc_(d) {}
    internal::Node** p_ = nullptr;
    internal::DocState* doc_ = nullptr;
  };
  iterator begin() const { return iterator(begin_, doc_); }
  iterator end() const { return iterator(end_, doc_); }
  size_t size() const { return static_cast<size_t>(end_ - begin_); }

 private:
  friend class Value;
  internal::Node** begin_ = nullptr;
  internal::Node** end_ = nullptr;
  internal::DocState* doc_ = nullptr;
};

// Owns a parsed text (or nothing, for values built in code) and every value made from it, in
// an arena freed at once. Movable; moving keeps every handle and view valid (they point into
// heap state the Document owns). Values and Raw/Str/NumberText views die with the Document.
class Document {
 public:
  // A document whose root is null; build values in it with the Value setters.
  Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

  Value Root() const;
  // The parsed text (the whole input, for ParseFirst too); "" for a built document.
  std::string_view Source() const;
  // The memory its values take beside the text: the bytes of its arena in use (room reserved
  // and never touched is not counted).
  size_t ArenaBytes() const;

 private:
  friend struct internal::DocState;
  friend SharedText SourceOf(std::shared_ptr<const Document> doc);
  explicit Document(std::unique_ptr<internal::DocState> state);
  std::unique_ptr<internal::DocState> state_;
};

// The text `doc` parsed (Source), shared with it: no copy; the bytes live as long as `doc` or any
// holder of the result. Empty for a built document.
SharedText SourceOf(std::shared_ptr<const Document> doc);

// Parses all of `text` as one JSON value (Go's json.Unmarshal): white space around it is
// allowed, anything else after it is an error, as is a leading BOM. Errors (kInvalid, or kEOF
// for input that ends early, whose text is "unexpected end of JSON input") carry the byte
// offset of the fault. The std::string&& overloads adopt the buffer without copying, and on a
// failure hand it back: `text` holds the bytes again, so a caller keeps a body that is not JSON.
Result<Document> Parse(std::string_view text);
Result<Document> Parse(std::string&& text);
Result<Document> Parse(const char* text);

// Parses the first JSON value of `text` and ignores what follows (Go's Decoder.Decode once).
// `consumed` (optional) receives the offset just past that value's last byte, leading white
// space included. Empty or all-white-space input fails with kEOF "EOF"; a value cut short with
// kEOF "unexpected EOF".
Result<Document> ParseFirst(std::string_view text, size_t* consumed = nullptr);
Result<Document> ParseFirst(std::string&& text, size_t* consumed = nullptr);
Result<Document> ParseFirst(const char* text, size_t* consumed = nullptr);

// Whether `text` is exactly one valid JSON value (Go's json.Valid).
bool Valid(std::string_view text);

// Whether two member names match under FindFold's folding (Go's struct-field matching).
bool FoldEqual(std::string_view a, std::string_view b);

// The member names of `object` that match none of `known` as a struct decode matches them
// (FoldEqual), in document order, each once; nothing when `object` is not an object.
std::vector<std::string> UnknownMembers(Value object, std::span<const std::string_view> known);

// One member of an object as OrderedMembers reads it.
struct RawMember {
  std::string key;         // decoded
  std::string_view value;  // the value's exact text in the input (no surrounding white space)
};

// The members of the JSON object `text` in document order, duplicates kept, reading member by
// member like Go's Decoder.Token: the closing brace is not required and nothing after the
// object is read, so complete members before a cut still come back. Errors: the first read
// error ("EOF" for an empty text or a cut right after a comma), or "not a JSON object" when the
// first token is another value. Views point into `text`.
Result<std::vector<RawMember>> OrderedMembers(std::string_view text);

// The members of `text` when it is exactly one valid JSON object (Parse's rules, limits
// included), in document order, duplicates kept: what a decode into a Go struct reads, without
// a copy or a tree of the text. Errors: Parse's, or "not a JSON object" for another value
// (valid or not). Views point into `text`.
Result<std::vector<RawMember>> ObjectMembers(std::string_view text);

struct WriteOptions {
  // `<` `>` `&` in strings (and in raw JSON) as \u003c \u003e \u0026, as Go's Marshal does;
  // off for what Go writes with SetEscapeHTML(false).
  bool escape_html = true;
  // Spaces per level: 0 is compact; 2 is Go's MarshalIndent(v, "", "  "): a line per item and
  // member, `"key": value`, empty `{}` and `[]` on one line. No final line feed either way.
  int indent = 0;
  // Objects written from a Value are written as a Go map: keys in byte order, a duplicated key
  // written once with its last value. Objects built with BeginObject/Key keep the call order.
  bool sort_keys = false;
  // Number literals of Values are written as Go writes the float64 they decode to (a decode
  // into `any` and back: "1.50" -> 1.5, "1e3" -> 1000); a literal out of double range fails.
  bool float_numbers = false;
};

// A streaming writer appending JSON text to a string. The first failure (NaN/Inf, invalid raw
// JSON or number literal) sticks: later calls do nothing, status() reports it, and what was
// appended so far is not valid JSON. Calls must nest properly (Key before each member value);
// misuse is a programming error. Not thread-safe.
class Writer {
 public:
  explicit Writer(std::string* out, WriteOptions options = {});

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void Null();
  void Bool(bool b);
  void Int(int64_t n);
  void Uint(uint64_t n);
  // Go's float64 form; NaN and ±Inf fail ("json: unsupported value: NaN").
  void Double(double d);
  // A number literal written as given; fails when it is not valid JSON number syntax.
  void Number(std::string_view literal);
  // `s` escaped as Go does: \" \\ \n \r \t \b \f, other bytes below 0x20 as \u00XX, U+2028 and
  // U+2029 as \u2028 \u2029, each invalid UTF-8 byte as \ufffd, `<>&` per escape_html; the rest
  // (DEL and `/` included) raw.
  void String(std::string_view s);
  // A raw JSON text (Go's RawMessage): validated, then compacted (or re-indented) with string
  // escapes kept as they stood; in escape_html mode `<>&` and U+2028/U+2029 inside are escaped.
  void Raw(std::string_view json);
  // A value of a Document: strings re-encoded from their decoded text (so `\u00e9` comes out as
  // é and `\/` as /), numbers as their literal text (see float_numbers), objects per sort_keys.
  void Write(Value v);

  bool ok() const { return !failed_; }
  Result<void> status() const;

 private:
  struct Level {
    bool object;
    bool has_items;
  };
  struct RawSink;
  void beforeValue();
  void rawKey(const char* begin, const char* end);
  void newline(size_t depth);
  void fail(Error e);
  void writeNode(const internal::Node* n);

  std::string* out_;
  WriteOptions options_;
  std::vector<Level> levels_;
  bool after_key_ = false;
  bool failed_ = false;
  Error error_;
};

// The JSON text of `v` (a missing value writes null).
Result<std::string> Write(Value v, const WriteOptions& options = {});
// Appends the JSON text of `v` to *out; on failure *out holds a partial text.
Result<void> AppendJSON(std::string* out, Value v, const WriteOptions& options = {});

// Go's json.Compact (escape_html false) or the Marshal path for a RawMessage (true): drops
// insignificant white space, keeps string escapes as they stood. Fails on invalid JSON.
Result<std::string> Compact(std::string_view raw, bool escape_html);
// Compact(raw, false) for text a parse already accepted (the Raw of a parsed value), at memory
// speed: white space outside strings dropped, every other byte kept. Appends to *out. Text that
// is not valid JSON gives an unspecified result.
void AppendCompactValid(std::string* out, std::string_view raw);

// Appends `s` as a quoted JSON string (escaping as Writer::String).
void AppendQuoted(std::string* out, std::string_view s, bool escape_html);
// Appends `d` as Go's encoding/json writes a float64: the shortest text that reads back to the
// same double, plain for 1e-6 <= |d| < 1e21 ("100000000000000000000", "0.000001"), else with an
// exponent ("1e-7", "2.5e+21"); -0 as "-0". False (nothing appended) for NaN and ±Inf.
bool AppendDouble(std::string* out, double d);

// Binds the members of a JSON object to C++ variables the way Go's json.Unmarshal fills a
// struct:
//   int64_t max_tokens = 1024;  std::string model;
//   ObjectDecoder d(body, {.disallow_unknown = true});
//   d.Field("max_tokens", &max_tokens).Field("model", &model);
//   ZUVO_TRY(d.Finish());
// Finish walks the members in document order. Each name goes to the field bound with exactly
// that name, else to one whose name matches under FindFold's folding; a later duplicate
// overwrites an earlier one. Absent members and `null` leave the variable as it was, except
// that null clears a std::vector and resets a std::optional (Go's nil slice and pointer). A
// type mismatch fails ("json: cannot unmarshal string into Go struct field model of type int64"),
// as does a number that is not whole for an integer field or out of its range. Unknown
// members are ignored, or refused with `json: unknown field "x"` when disallow_unknown. A
// null or missing `object` decodes nothing; another non-object fails. Variables written before
// a failure keep what was written. Field types: bool, std::string, int, int64_t, uint64_t,
// uint32_t, double, Value (the member's handle, null included), std::vector<T> and
// std::optional<T> of those; anything else through the callback overload, which is called
// for non-null values only.
struct DecodeOptions {
  bool disallow_unknown = false;
};

class ObjectDecoder {
 public:
  using DecodeFunc = std::function<Result<void>(Value)>;

  explicit ObjectDecoder(Value object, DecodeOptions options = {});

  template <typename T>
  ObjectDecoder& Field(std::string_view name, T* out) {
    bindings_.push_back(Binding{std::string(name), [out](Value v) { return DecodeInto(v, out); },
                                std::is_same_v<T, Value>, clearer(out)});
    return *this;
  }
  ObjectDecoder& Field(std::string_view name, DecodeFunc decode);

  [[nodiscard]] Result<void> Finish();

  // Decoding of one value into a variable, as Field does it (null is not handled here).
  static Result<void> DecodeInto(Value v, bool* out);
  static Result<void> DecodeInto(Value v, std::string* out);
  static Result<void> DecodeInto(Value v, int* out);
  static Result<void> DecodeInto(Value v, int64_t* out);
  static Result<void> DecodeInto(Value v, uint64_t* out);
  static Result<void> DecodeInto(Value v, uint32_t* out);
  static Result<void> DecodeInto(Value v, double* out);
  static Result<void> DecodeInto(Value v, Value* out);
  static Result<void> DecodeInto(Value v, SharedText* out);
  template <typename T>
  static Result<void> DecodeInto(Value v, std::vector<T>* out) {
    if (!v.IsArray()) return mismatch(v, "array");
    out->clear();
    out->reserve(v.size());
    for (Value item : v.Items()) {
      T x{};
      if (!item.IsNull()) ZUVO_TRY(DecodeInto(item, &x));
      out->push_back(std::move(x));
    }
    return {};
  }
  template <typename T>
  static Result<void> DecodeInto(Value v, std::optional<T>* out) {
    if (!out->has_value()) out->emplace();
    return DecodeInto(v, &**out);
  }

 private:
  struct Binding {
    std::string name;
    DecodeFunc decode;
    bool wants_null;
    std::function<void()> clear;  // what null does; empty: nothing
  };
  template <typename T>
  static std::function<void()> clearer(T* out) {
    if constexpr (std::is_same_v<T, Value>) {
      return nullptr;
    } else if constexpr (requires { out->clear(); } && !std::is_same_v<T, std::string> &&
                         !std::is_same_v<T, SharedText>) {
      return [out] { out->clear(); };
    } else if constexpr (requires { out->reset(); }) {
      return [out] { out->reset(); };
    } else {
      return nullptr;
    }
  }
  static tl::unexpected<Error> mismatch(Value v, std::string_view want);

  Value object_;
  DecodeOptions options_;
  std::vector<Binding> bindings_;
};

}  // namespace zuvo::json
