// Documents and values: reading, number conversion, lookups and edits.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/json/json.h"
#include "base/json/json_internal.h"

namespace zuvo::json {

using internal::DocState;
using internal::Node;

Document::Document() : state_(std::make_unique<DocState>()) {}
Document::Document(std::unique_ptr<DocState> state) : state_(std::move(state)) {}
// Moving hands over the state pointer, so the DocState keeps its address and a Value taken before
// the move still points at live nodes. The moved-from document is left with a null state_, which
// is why Root, Source and ArenaBytes test it.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Value Document::Root() const { return state_ ? Value(state_->root, state_.get()) : Value(); }
std::string_view Document::Source() const {
  return state_ ? std::string_view(state_->source) : std::string_view();
}
size_t Document::ArenaBytes() const { return state_ ? state_->arena.Used() : 0; }

SharedText SourceOf(std::shared_ptr<const Document> doc) {
  if (!doc || !doc->state_) return SharedText();
  // The address is taken before doc is moved from. The aliasing shared_ptr then points at the
  // source string but shares ownership of the whole Document, so the text lives as long as any
  // holder of it.
  const std::string* source = &doc->state_->source;
  return SharedText(std::shared_ptr<const std::string>(std::move(doc), source));
}

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

// The kind test comes first, so flags are read for a bool node only; a bool keeps its value in a
// flag bit.
bool Value::Bool() const { return IsBool() && (node_->flags & internal::kFlagTrue); }

namespace {

tl::unexpected<Error> notNumber(Value v, const char* type) {
  // A number that does not fit is quoted by its text, as in "cannot unmarshal number 1.5 into Go
  // value of type int64"; other kinds are named by kind.
  if (v.IsNumber()) {
    return Failf(Code::kInvalid, "json: cannot unmarshal number {} into Go value of type {}",
                 v.NumberText(), type);
  }
  return Failf(Code::kInvalid, "json: cannot unmarshal {} into Go value of type {}",
               KindName(v.kind()), type);
}

// strtod in the C locale, whatever the process locale is.
double strtodC(const std::string& s) {
  // Created once on first use and kept for the life of the process. A locale with a decimal comma
  // would make plain strtod stop at the '.'.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(s.c_str(), nullptr, c_locale);
}

// ASCII letters to upper case, and the two non-ASCII runes that fold to ASCII letters. Returns
// the folded byte and advances *p.
unsigned char foldNext(const unsigned char*& p, const unsigned char* end) {
  unsigned char c = *p;
  if (c < 0x80) {
    ++p;
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c;
  }
  if (c == 0xE2 && end - p >= 3 && p[1] == 0x84 && p[2] == 0xAA) {  // U+212A KELVIN SIGN
    p += 3;
    return 'K';
  }
  if (c == 0xC5 && end - p >= 2 && p[1] == 0xBF) {  // U+017F LATIN SMALL LETTER LONG S
    p += 2;
    return 'S';
  }
  ++p;
  return c;
}

}  // namespace

// Lengths are not compared up front because folded forms differ in size: the Kelvin sign takes
// three bytes and equals a one-byte "k".
bool FoldEqual(std::string_view a, std::string_view b) {
  auto* p = reinterpret_cast<const unsigned char*>(a.data());
  auto* pe = p + a.size();
  auto* q = reinterpret_cast<const unsigned char*>(b.data());
  auto* qe = q + b.size();
  while (p < pe && q < qe) {
    // Bytes >= 0x80 that do not fold compare one by one, which is exact comparison.
    if (foldNext(p, pe) != foldNext(q, qe)) return false;
  }
  // Bytes left on one side mean that one name is only a prefix of the other, so "max" does not
  // equal "max_tokens".
  return p == pe && q == qe;
}

std::vector<std::string> UnknownMembers(Value object, std::span<const std::string_view> known) {
  std::vector<std::string> out;
  if (!object.IsObject()) return out;
  for (auto [key, value] : object.Members()) {
    (void)value;
    bool found = false;
    for (std::string_view k : known) found = found || FoldEqual(key, k);
    // Known names match with folding, but repeats are dropped by exact comparison: unknown "X" and
    // "x" are both reported, while a second "x" is not. The order is that of first appearance.
    if (!found && std::find(out.begin(), out.end(), key) == out.end()) out.emplace_back(key);
  }
  return out;
}

Result<int64_t> Value::AsInt64() const {
  std::string_view t = NumberText();
  int64_t n = 0;
  if (t.empty()) return notNumber(*this, "int64");
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // from_chars stops at the first character that is no digit, so "1.0" and "1e2" leave ptr short
  // of the end and are refused; 9223372036854775808 fails through ec instead.
  if (ec != std::errc() || ptr != t.data() + t.size()) return notNumber(*this, "int64");
  return n;
}

Result<uint64_t> Value::AsUint64() const {
  std::string_view t = NumberText();
  uint64_t n = 0;
  // Any sign is refused here, so "-0" fails although AsInt64 reads it as 0.
  if (t.empty() || t[0] == '-') return notNumber(*this, "uint64");
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || ptr != t.data() + t.size()) return notNumber(*this, "uint64");
  return n;
}

Result<double> Value::AsDouble() const {
  std::string_view t = NumberText();
  // Non-finite numbers are stored with texts such as "NaN" or "-Inf", which from_chars would
  // accept, so the flag has to be tested first. The empty test guards node_ for missing values.
  if (t.empty() || (node_->flags & internal::kFlagNonFinite)) return notNumber(*this, "float64");
  double d = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec == std::errc() && ptr == t.data() + t.size()) return d;
  // from_chars reports overflow and underflow with the same code and gives no value. strtod tells
  // them apart: 1e-400 gives 0 and is returned, 1e400 gives infinity and falls through to the
  // error.
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as (signed) zero or a denormal; only overflow is an error, as in Go.
    d = strtodC(std::string(t));
    if (std::isfinite(d)) return d;
  }
  return notNumber(*this, "float64");
}

Value Value::At(size_t i) const {
  // Objects can be indexed too and give their members' values in stored order. An index past the
  // end gives a missing value, so lookups can be chained.
  if ((!IsArray() && !IsObject()) || i >= node_->size) return Value();
  return Value(node_->items[i], doc_);
}

Value Value::Find(std::string_view key) const {
  if (!IsObject()) return Value();
  // Keys are short and mostly differ in their first byte: that is looked at before memcmp.
  const size_t n = key.size();
  // Walking from the end makes the last of duplicate keys win. The test comes before the
  // decrement, so the unsigned index does not wrap on an empty object.
  for (size_t i = node_->size; i-- > 0;) {
    Node* m = node_->items[i];
    if (m->key_len == n &&
        (n == 0 || (m->key[0] == key[0] && std::memcmp(m->key, key.data(), n) == 0))) {
      return Value(m, doc_);
    }
  }
  return Value();
}

Value Value::FindFold(std::string_view key) const {
  if (!IsObject()) return Value();
  // The last folded match wins, even over an earlier exact one: in {"model":1,"Model":2} the key
  // "model" finds 2.
  for (size_t i = node_->size; i-- > 0;) {
    Node* m = node_->items[i];
    if (FoldEqual(std::string_view(m->key, m->key_len), key)) return Value(m, doc_);
  }
  return Value();
}

ItemRange Value::Items() const {
  // The range holds pointers into the item array as it is now. Children appended later are not
  // covered, and Erase or Insert can shift entries underneath it, so do not resize the container
  // while iterating.
  ItemRange r;
  if (IsArray()) {
    r.begin_ = node_->items;
    r.end_ = node_->items + node_->size;
    r.doc_ = doc_;
  }
  return r;
}

MemberRange Value::Members() const {
  MemberRange r;
  if (IsObject()) {
    r.begin_ = node_->items;
    r.end_ = node_->items + node_->size;
    r.doc_ = doc_;
  }
  return r;
}

// ---- Edits ----

void Value::reset(Kind kind) {
  // key and key_len are left alone, so a member keeps its name when its value changes kind.
  // Clearing raw keeps the old source text from being reported for the new value.
  node_->items = nullptr;
  node_->raw = nullptr;
  node_->size = node_->cap = node_->raw_len = 0;
  node_->kind = kind;
  node_->flags = 0;
}

void Value::SetNull() {
  if (node_) reset(Kind::kNull);
}
void Value::SetBool(bool b) {
  if (!node_) return;
  reset(Kind::kBool);
  // reset has zeroed the flags, so false needs no store.
  if (b) node_->flags = internal::kFlagTrue;
}

namespace {
void setNumberText(Node* n, DocState* st, std::string_view text) {
  // Call this after reset, which would otherwise set the size back to zero.
  n->str = st->Copy(text);
  n->size = static_cast<uint32_t>(text.size());
}
}  // namespace

void Value::SetInt(int64_t n) {
  if (!node_) return;
  reset(Kind::kNumber);
  // The longest int64 and uint64 texts have 20 characters, so to_chars cannot run out of room and
  // its error code is not looked at.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  setNumberText(node_, doc_, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}
void Value::SetUint(uint64_t n) {
  if (!node_) return;
  reset(Kind::kNumber);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  setNumberText(node_, doc_, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}
void Value::SetDouble(double d) {
  if (!node_) return;
  reset(Kind::kNumber);
  std::string text;
  // AppendDouble adds nothing for NaN and infinities. They are stored as flagged text, and the
  // error appears only when the value is written or read as a double.
  if (!AppendDouble(&text, d)) {
    node_->flags = internal::kFlagNonFinite;
    text = std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf";
  }
  setNumberText(node_, doc_, text);
}
bool Value::SetNumber(std::string_view literal) {
  // The literal is checked before reset, so a refused one such as "1." leaves the old value in
  // place.
  if (!node_ || !internal::isNumberLiteral(literal)) return false;
  reset(Kind::kNumber);
  setNumberText(node_, doc_, literal);
  return true;
}
void Value::SetString(std::string_view s) {
  if (!node_) return;
  // Copy first: `s` may point into this very node.
  const char* copy = doc_->Copy(s);
  reset(Kind::kString);
  node_->str = copy;
  node_->size = static_cast<uint32_t>(s.size());
}
void Value::SetArray() {
  // This also empties a value that is already an array.
  if (node_) reset(Kind::kArray);
}
void Value::SetObject() {
  if (node_) reset(Kind::kObject);
}

namespace {

// Copies the scalar fields of src (same key kept in dst). Strings are copied when the source
// lives in another document.
void copyScalar(const Node* src, Node* dst, DocState* st, bool same_doc) {
  dst->kind = src->kind;
  dst->flags = src->flags;
  // A container starts out empty here; deepCopy fills in its children afterwards.
  dst->size = 0;
  dst->cap = 0;
  dst->items = nullptr;
  // raw points at text held by the source document, so a copy into another document must drop it.
  dst->raw = same_doc ? src->raw : nullptr;
  dst->raw_len = same_doc ? src->raw_len : 0;
  if (src->kind == Kind::kString || src->kind == Kind::kNumber) {
    dst->str = same_doc ? src->str : st->Copy(std::string_view(src->str, src->size));
    dst->size = src->size;
  }
}

// A deep copy of src made in st, without recursion.
Node* deepCopy(const Node* src, DocState* st, bool same_doc) {
  Node* root = st->NewNode(Kind::kNull);
  copyScalar(src, root, st, same_doc);
  // Pairs of a source node and its copy whose children are still to be made. The explicit stack
  // keeps deep nesting off the call stack.
  std::vector<std::pair<const Node*, Node*>> todo;
  todo.emplace_back(src, root);
  while (!todo.empty()) {
    auto [s, d] = todo.back();
    todo.pop_back();
    if (s->kind != Kind::kArray && s->kind != Kind::kObject) continue;
    if (s->size == 0) continue;
    d->items = st->NewItems(s->size);
    d->size = d->cap = s->size;
    for (uint32_t i = 0; i < s->size; ++i) {
      const Node* sc = s->items[i];
      Node* dc = st->NewNode(Kind::kNull);
      copyScalar(sc, dc, st, same_doc);
      if (s->kind == Kind::kObject) {
        dc->key = same_doc ? sc->key : st->Copy(std::string_view(sc->key, sc->key_len));
        dc->key_len = sc->key_len;
      }
      d->items[i] = dc;
      todo.emplace_back(sc, dc);
    }
  }
  return root;
}

// Puts the content of `from` into `to`, keeping to's member name.
void moveInto(Node* from, Node* to) {
  // The copy is shallow: both nodes share one item array afterwards, so `from` must be a fresh
  // node that nobody goes on using.
  const char* key = to->key;
  uint32_t key_len = to->key_len;
  *to = *from;
  to->key = key;
  to->key_len = key_len;
}

}  // namespace

void Value::Assign(Value other) {
  if (!node_) return;
  if (!other.node_) {
    SetNull();
    return;
  }
  if (other.node_ == node_) return;
  // The copy is complete before node_ changes, so `other` may be an ancestor or a descendant of
  // this value.
  moveInto(deepCopy(other.node_, doc_, other.doc_ == doc_), node_);
}

Result<void> Value::SetJSON(std::string_view text) {
  if (!node_) return Fail(Code::kInvalid, "json: no value to set");
  if (text.size() > kMaxInputBytes) return Fail(Code::kTooLarge, "json: input over the limit");
  // The document's own copy is parsed, so whatever the nodes keep pointing to does not depend on
  // the caller's buffer. If parsing fails, moveInto is not reached and the old value stays.
  const char* copy = doc_->Copy(text);
  ZUVO_ASSIGN_OR_RETURN(Node * root,
                        internal::ParseInto(doc_, copy, copy + text.size(), false, nullptr));
  moveInto(root, node_);
  return {};
}

Value Value::addChild(std::string_view key, bool has_key, size_t at) {
  Node* c = node_;
  // Capacity goes 0, 4, 8, 16 and so on. Only the array of pointers is replaced; the nodes stay
  // where they are, so existing Value handles survive growth.
  if (c->size == c->cap) {
    uint32_t cap = c->cap < 4 ? 4 : c->cap * 2;
    Node** items = doc_->NewItems(cap);
    // An empty container may have a null item array, which must not be handed to memcpy.
    if (c->size) std::memcpy(items, c->items, c->size * sizeof(Node*));
    c->items = items;
    c->cap = cap;
  }
  // A position past the end means append.
  if (at > c->size) at = c->size;
  std::memmove(c->items + at + 1, c->items + at, (c->size - at) * sizeof(Node*));
  Node* n = doc_->NewNode(Kind::kNull);
  if (has_key) {
    n->key = doc_->Copy(key);
    n->key_len = static_cast<uint32_t>(key.size());
  }
  c->items[at] = n;
  ++c->size;
  // The source text no longer matches the children.
  c->raw = nullptr;
  c->raw_len = 0;
  return Value(n, doc_);
}

Value Value::Set(std::string_view key) {
  if (!IsObject()) return Value();
  Node* c = node_;
  Node* last = nullptr;
  // The search runs from the end like Find, so Set replaces the member that Find would return.
  for (size_t i = c->size; i-- > 0;) {
    Node* m = c->items[i];
    if (m->key_len == key.size() && std::memcmp(m->key, key.data(), key.size()) == 0) {
      last = m;
      break;
    }
  }
  if (!last) return addChild(key, true, c->size);
  // Drop the earlier duplicates, keep the last in its place.
  uint32_t w = 0;
  for (uint32_t i = 0; i < c->size; ++i) {
    Node* m = c->items[i];
    bool dup =
        m != last && m->key_len == key.size() && std::memcmp(m->key, key.data(), key.size()) == 0;
    if (!dup) c->items[w++] = m;
  }
  c->size = w;
  // Cleared even when no duplicate was dropped, because the member's value is about to change.
  c->raw = nullptr;
  c->raw_len = 0;
  Value v(last, doc_);
  // The caller gets a null value under the kept key; what it held before is dropped.
  v.reset(Kind::kNull);
  return v;
}

Value Value::Add(std::string_view key) {
  if (!IsObject()) return Value();
  // There is no search for the key, so this can create a duplicate; Find then returns the new
  // member, since it is last.
  return addChild(key, true, node_->size);
}

size_t Value::Remove(std::string_view key) {
  if (!IsObject()) return 0;
  Node* c = node_;
  uint32_t w = 0;
  for (uint32_t i = 0; i < c->size; ++i) {
    Node* m = c->items[i];
    if (m->key_len == key.size() && std::memcmp(m->key, key.data(), key.size()) == 0) continue;
    // w does not run ahead of i, so the kept members can be packed within the same array, in their
    // order.
    c->items[w++] = m;
  }
  size_t removed = c->size - w;
  if (removed) {
    c->size = w;
    c->raw = nullptr;
    c->raw_len = 0;
  }
  return removed;
}

Value Value::Append() {
  if (!IsArray()) return Value();
  return addChild({}, false, node_->size);
}

Value Value::Insert(size_t i) {
  if (!IsArray()) return Value();
  return addChild({}, false, i);
}

void Value::Erase(size_t i) {
  if ((!IsArray() && !IsObject()) || i >= node_->size) return;
  Node* c = node_;
  // Only the pointer leaves the array. The node itself is not touched, so a handle to the erased
  // child can still be read.
  std::memmove(c->items + i, c->items + i + 1, (c->size - i - 1) * sizeof(Node*));
  --c->size;
  c->raw = nullptr;
  c->raw_len = 0;
}

void Value::Clear() {
  if (!IsArray() && !IsObject()) return;
  // The item array and its capacity are kept for later additions, whereas SetArray and SetObject
  // drop them.
  node_->size = 0;
  node_->raw = nullptr;
  node_->raw_len = 0;
}

}  // namespace zuvo::json
