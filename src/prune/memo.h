// What a pass derives from a block's text that the conversation's next turn, which repeats
// nearly every block, would derive again from the same bytes: the block's hashed id and its
// preview and description as written in the report. One memo per conversation, a slot per x-ray
// block position; a slot serves only a block whose text is byte for byte the one its values were
// made from (and, for the id, the same prefix and leading parts), so a hit gives exactly what a
// miss computes. Comparing bytes costs a fraction of hashing or escaping them.
//
// A memo's bytes live in pages of their own rather than in the allocator's heap: they are about
// a request's texts, and outlive the pass and the thread that made them, so in the heap they
// would pin a thread's arena and, freed, raise the size below which the allocator keeps freed
// memory. Pages go back to the system when the memo lets them go, and a memo counts what it
// holds: its pages (trimmed to its bytes before it is kept), its slots and itself.
//
// Threads: a BlockMemo belongs to one pass at a time; BlockMemos hands each out to one pass
// and takes it back (any thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"

namespace zuvo::prune {

// All memos together keep at most this many bytes of texts and previews.
inline constexpr size_t kMemoMaxBytes = 32 << 20;
// Conversations with a memo; past this many the least recently used one goes.
inline constexpr size_t kMemoMaxConversations = 16;

class BlockMemo {
 public:
  // The hashed id HashID(prefix, parts) of the block in `slot`, whose text is the last part,
  // when the slot holds it.
  std::optional<std::string> ID(size_t slot, std::string_view prefix,
                                std::initializer_list<std::string_view> parts) const;
  // Keeps `id` (the prefix and 16 hex digits) as that id.
  void SetID(size_t slot, std::string_view prefix, std::initializer_list<std::string_view> parts,
             std::string_view id);
  // The preview made from the block's `text`, when the slot holds it. Valid until the memo
  // next changes.
  std::optional<std::string_view> Preview(size_t slot, std::string_view text) const;
  // Keeps `preview` as that preview; gives the kept copy (valid as above).
  std::string_view SetPreview(size_t slot, std::string_view text, std::string_view preview);
  // What the report calls the block whose text is `text` (DescribeWhat), made from `key`: all
  // else it was made from, when the slot holds it. Valid as above.
  std::optional<std::string_view> What(size_t slot, std::string_view text,
                                       std::string_view key) const;
  // Keeps `what` as that description; gives the kept copy (valid as above).
  std::string_view SetWhat(size_t slot, std::string_view text, std::string_view key,
                           std::string_view what);
  // Whether the block's `text` holds an omission marker, when the slot knows.
  std::optional<bool> Marked(size_t slot, std::string_view text) const;
  void SetMarked(size_t slot, std::string_view text, bool marked);
  // Starts a pass over a request of `n` blocks: the slots past them go, and when most of the
  // kept bytes are no longer used, the rest are packed anew.
  void Resize(size_t n);
  // Room for `n` more bytes of texts and previews (at most the budget), so that a first pass
  // fills one buffer.
  void Reserve(size_t n);
  // Gives back the room no byte uses yet, before the memo is kept between passes.
  void Trim() { bytes_.trim(); }
  // What the memo holds: its pages, its slots' room and itself.
  size_t bytes() const {
    return bytes_.capacity() + slots_.capacity() * sizeof(Slot) + sizeof(BlockMemo);
  }

 private:
  // A growable run of bytes in an anonymous mapping of its own.
  class Pages {
   public:
    Pages() = default;
    Pages(Pages&& o) noexcept;
    Pages& operator=(Pages&& o) noexcept;
    Pages(const Pages&) = delete;
    Pages& operator=(const Pages&) = delete;
    ~Pages();
    const char* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }
    // Room for at least `n` bytes in all.
    void reserve(size_t n);
    // Gives back the pages past the bytes held.
    void trim();
    void append(std::string_view b);

   private:
    char* data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
  };

  // A range of bytes_.
  struct Span {
    size_t off = 0, len = 0;
  };
  struct Slot {
    Span text;
    Span key;  // the prefix, then each part before the text, each followed by a zero byte
    Span preview;
    Span what_key, what;
    bool has_text = false, has_id = false, has_preview = false, has_marked = false;
    bool has_what = false;
    bool marked = false;
    // Where this pass found the text equal, so later lookups of this pass compare no bytes:
    // the pass's texts stay where they are while it runs.
    mutable const char* seen = nullptr;
    mutable uint64_t seen_pass = 0;
    char hex[16];
  };
  std::string_view view(Span s) const { return std::string_view(bytes_.data() + s.off, s.len); }
  Span keep(std::string_view b);
  void drop(Span s) { garbage_ += s.len; }
  const Slot* find(size_t slot, std::string_view text) const;
  bool same(const Slot& s, std::string_view text) const;
  // The slot for `text`, emptied first when it was made from another text.
  Slot& slotFor(size_t slot, std::string_view text);
  bool sameKey(const Slot& s, std::string_view prefix,
               std::initializer_list<std::string_view> parts) const;
  std::vector<Slot> slots_;
  Pages bytes_;         // every slot's texts, keys and previews, one after another
  size_t garbage_ = 0;  // bytes of bytes_ no slot uses
  uint64_t pass_ = 1;
};

class BlockMemos {
 public:
  // The conversation's memo (a fresh one when it has none, or another pass holds it).
  std::unique_ptr<BlockMemo> Take(const std::string& conversation_id);
  // Gives the memo back for the conversation's next pass, trimmed; one over the byte budget is
  // dropped, and the least recently used ones go to make room.
  void Put(const std::string& conversation_id, std::unique_ptr<BlockMemo> memo);

 private:
  struct Held {
    std::unique_ptr<BlockMemo> memo;
    size_t bytes = 0;
    uint64_t used = 0;
  };
  Mutex mu_;
  std::unordered_map<std::string, Held> held_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
  uint64_t clock_ GUARDED_BY(mu_) = 0;
};

}  // namespace zuvo::prune
