/*
 * Remembers facts worked out about a conversation's blocks, so a later pass over unchanged text
 * need not work them out again. A BlockMemo has numbered slots, and a fact is returned only while
 * the slot's stored text equals the text asked about. Texts and results sit in one growing byte
 * area and are addressed by offset, because the area can move. BlockMemos hands a memo out by Take
 * and accepts it back by Put, within limits on bytes and conversations.
 */
#include "prune/memo.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>
#include <utility>

namespace zuvo::prune {

namespace {

// Packing starts over only past this much unused room.
constexpr size_t kMinGarbage = 64 << 10;

// Rounds up to whole pages: with 4096-byte pages, 1 gives 4096, 4097 gives 8192 and 0 stays 0.
size_t pageRound(size_t n) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

}  // namespace

BlockMemo::Pages::Pages(Pages&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      capacity_(std::exchange(o.capacity_, 0)) {}

BlockMemo::Pages& BlockMemo::Pages::operator=(Pages&& o) noexcept {
  if (this != &o) {
    Pages gone(std::move(*this));
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

BlockMemo::Pages::~Pages() {
  if (data_) ::munmap(data_, capacity_);
}

// Growing may move the mapping, which makes pointers and views into it invalid. On failure it
// throws with the old mapping still in place.
void BlockMemo::Pages::reserve(size_t n) {
  if (n <= capacity_) return;
  n = pageRound(n);
  void* p = data_ ? ::mremap(data_, capacity_, n, MREMAP_MAYMOVE)
                  : ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  capacity_ = n;
}

void BlockMemo::Pages::trim() {
  const size_t n = pageRound(size_);
  if (n >= capacity_) return;
  if (n == 0) {
    ::munmap(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
    return;
  }
  // Shrinking in place; should it fail the room is kept and still counted.
  if (::mremap(data_, capacity_, n, 0) != MAP_FAILED) capacity_ = n;
}

// b must not point into this buffer, since growing may move it before the copy. Growth at least
// doubles: with 4000 of 4096 bytes used, adding 200 asks for 8192, not 4200.
void BlockMemo::Pages::append(std::string_view b) {
  if (b.empty()) return;
  if (capacity_ - size_ < b.size()) reserve(std::max(size_ + b.size(), capacity_ * 2));
  std::memcpy(data_ + size_, b.data(), b.size());
  size_ += b.size();
}

BlockMemo::Span BlockMemo::keep(std::string_view b) {
  Span s{bytes_.size(), b.size()};
  bytes_.append(b);
  return s;
}

// The same length, address and pass count as equal text without a comparison, so a text must not
// change in place during a pass. A successful comparison is noted even in this const method, so
// lookups on one memo must not run concurrently.
bool BlockMemo::same(const Slot& s, std::string_view text) const {
  if (!s.has_text || s.text.len != text.size()) return false;
  if (s.seen_pass == pass_ && s.seen == text.data()) return true;
  if (view(s.text) != text) return false;
  s.seen = text.data();
  s.seen_pass = pass_;
  return true;
}

const BlockMemo::Slot* BlockMemo::find(size_t slot, std::string_view text) const {
  if (slot >= slots_.size() || !same(slots_[slot], text)) return nullptr;
  return &slots_[slot];
}

// A different text in a slot discards the facts held about the old one. The reference holds until
// slots_ is next resized.
BlockMemo::Slot& BlockMemo::slotFor(size_t slot, std::string_view text) {
  if (slot >= slots_.size()) slots_.resize(slot + 1);
  Slot& s = slots_[slot];
  if (same(s, text)) return s;
  drop(s.text);
  drop(s.key);
  drop(s.preview);
  drop(s.what_key);
  drop(s.what);
  s = Slot{};
  s.text = keep(text);
  s.has_text = true;
  s.seen = text.data();
  s.seen_pass = pass_;
  return s;
}

// A key is the prefix and parts, each ended by a zero byte, without the last part: that is the
// slot's text, which find has already compared. Prefix "p" with parts "a" and "hi" is stored as p,
// zero, a, zero.
bool BlockMemo::sameKey(const Slot& s, std::string_view prefix,
                        std::initializer_list<std::string_view> parts) const {
  std::string_view key = view(s.key);
  auto piece = [&key](std::string_view p) {
    if (key.size() < p.size() + 1 || key.compare(0, p.size(), p) != 0 || key[p.size()] != '\0') {
      return false;
    }
    key.remove_prefix(p.size() + 1);
    return true;
  };
  if (!piece(prefix)) return false;
  for (auto p = parts.begin(); p + 1 < parts.end(); ++p) {
    if (!piece(*p)) return false;
  }
  return key.empty();
}

std::optional<std::string> BlockMemo::ID(size_t slot, std::string_view prefix,
                                         std::initializer_list<std::string_view> parts) const {
  if (parts.size() == 0) return std::nullopt;
  const Slot* s = find(slot, *(parts.end() - 1));
  if (!s || !s->has_id || !sameKey(*s, prefix, parts)) return std::nullopt;
  std::string id;
  id.reserve(prefix.size() + sizeof s->hex);
  id.append(prefix).append(s->hex, sizeof s->hex);
  return id;
}

void BlockMemo::SetID(size_t slot, std::string_view prefix,
                      std::initializer_list<std::string_view> parts, std::string_view id) {
  if (parts.size() == 0 || id.size() != prefix.size() + 16) return;
  Slot& s = slotFor(slot, *(parts.end() - 1));
  drop(s.key);
  s.key.off = bytes_.size();
  // The length is given because a view made from the literal alone would stop at the zero byte and
  // be empty.
  constexpr std::string_view kEnd("\0", 1);
  bytes_.append(prefix);
  bytes_.append(kEnd);
  for (auto p = parts.begin(); p + 1 < parts.end(); ++p) {
    bytes_.append(*p);
    bytes_.append(kEnd);
  }
  s.key.len = bytes_.size() - s.key.off;
  std::memcpy(s.hex, id.data() + prefix.size(), sizeof s.hex);
  s.has_id = true;
}

// The view points into bytes_ and holds only until a later Set call, Reserve or Resize, which may
// move or unmap that area.
std::optional<std::string_view> BlockMemo::Preview(size_t slot, std::string_view text) const {
  const Slot* s = find(slot, text);
  if (!s || !s->has_preview) return std::nullopt;
  return view(s->preview);
}

std::string_view BlockMemo::SetPreview(size_t slot, std::string_view text,
                                       std::string_view preview) {
  Slot& s = slotFor(slot, text);
  drop(s.preview);
  s.preview = keep(preview);
  s.has_preview = true;
  return view(s.preview);
}

std::optional<std::string_view> BlockMemo::What(size_t slot, std::string_view text,
                                                std::string_view key) const {
  const Slot* s = find(slot, text);
  if (!s || !s->has_what || view(s->what_key) != key) return std::nullopt;
  return view(s->what);
}

std::string_view BlockMemo::SetWhat(size_t slot, std::string_view text, std::string_view key,
                                    std::string_view what) {
  Slot& s = slotFor(slot, text);
  drop(s.what_key);
  drop(s.what);
  s.what_key = keep(key);
  s.what = keep(what);
  s.has_what = true;
  // Taken after both keep calls, as the second may move what the first stored.
  return view(s.what);
}

std::optional<bool> BlockMemo::Marked(size_t slot, std::string_view text) const {
  const Slot* s = find(slot, text);
  if (!s || !s->has_marked) return std::nullopt;
  return s->marked;
}

void BlockMemo::SetMarked(size_t slot, std::string_view text, bool marked) {
  Slot& s = slotFor(slot, text);
  s.has_marked = true;
  s.marked = marked;
}

void BlockMemo::Reserve(size_t n) {
  n = std::min(n, kMemoMaxBytes);
  if (bytes_.capacity() - bytes_.size() < n) bytes_.reserve(bytes_.size() + n + n / 4);
}

void BlockMemo::Resize(size_t n) {
  // A new pass ends the address shortcut in same, since another text may now sit at an old
  // address.
  ++pass_;
  for (size_t i = n; i < slots_.size(); ++i) {
    drop(slots_[i].text);
    drop(slots_[i].key);
    drop(slots_[i].preview);
    drop(slots_[i].what_key);
    drop(slots_[i].what);
  }
  if (n < slots_.size()) slots_.resize(n);
  // Packing needs at least 64 KiB unused and half the area: 100 of 300 KiB is left alone, 150 of
  // 300 is packed.
  if (garbage_ < kMinGarbage || garbage_ < bytes_.size() / 2) return;
  Pages packed;
  packed.reserve(bytes_.size() - garbage_);
  auto move = [&](Span& s) {
    Span t{packed.size(), s.len};
    packed.append(view(s));
    s = t;
  };
  for (Slot& s : slots_) {
    move(s.text);
    move(s.key);
    move(s.preview);
    move(s.what_key);
    move(s.what);
  }
  // Replaced only after the last span is copied, since view reads the old area until then.
  bytes_ = std::move(packed);
  garbage_ = 0;
}

// The memo leaves the table, so the taker is its sole owner, and a second pass of the conversation
// meanwhile starts with an empty one.
std::unique_ptr<BlockMemo> BlockMemos::Take(const std::string& conversation_id) {
  MutexLock lock(mu_);
  auto it = held_.find(conversation_id);
  if (it == held_.end()) return std::make_unique<BlockMemo>();
  std::unique_ptr<BlockMemo> memo = std::move(it->second.memo);
  bytes_ -= it->second.bytes;
  held_.erase(it);
  return memo;
}

void BlockMemos::Put(const std::string& conversation_id, std::unique_ptr<BlockMemo> memo) {
  if (!memo) return;
  memo->Trim();
  // The memo, and its entry here.
  const size_t bytes = memo->bytes() + sizeof(Held) + conversation_id.size() + 4 * sizeof(void*);
  if (bytes > kMemoMaxBytes) return;
  std::vector<std::unique_ptr<BlockMemo>> gone;  // freed outside the lock
  // Declared after gone, so on return the lock is released before those memos are destroyed.
  MutexLock lock(mu_);
  if (auto it = held_.find(conversation_id); it != held_.end()) {
    // Another pass of the conversation put its own back first: the newer one stays.
    bytes_ -= it->second.bytes;
    gone.push_back(std::move(it->second.memo));
    held_.erase(it);
  }
  // This ends at the latest with an empty table, where the new entry fits by the size check above.
  // Put stamps used, so the entry put back longest ago goes first.
  while (!held_.empty() &&
         (bytes_ + bytes > kMemoMaxBytes || held_.size() >= kMemoMaxConversations)) {
    auto lru = std::min_element(held_.begin(), held_.end(), [](const auto& a, const auto& b) {
      return a.second.used < b.second.used;
    });
    bytes_ -= lru->second.bytes;
    gone.push_back(std::move(lru->second.memo));
    held_.erase(lru);
  }
  held_[conversation_id] = Held{std::move(memo), bytes, ++clock_};
  bytes_ += bytes;
}

}  // namespace zuvo::prune
