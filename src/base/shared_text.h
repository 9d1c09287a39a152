// An immutable text shared without copying: a request body read once and held by the call, by
// the parse that adopted it and by the record that logs it. Copies share the bytes, and nobody
// can change them once made. It reads like a std::string_view.
//
// Threads: the bytes are immutable, so copies may be read from any thread; one SharedText
// object is used as a std::string would be.
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace zuvo {

class SharedText {
 public:
  SharedText() = default;
  // Takes the bytes of `text` over, without copying them. Implicit, as the std::string it
  // stands in for is assigned.
  SharedText(std::string text)  // NOLINT(google-explicit-constructor)
      : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text)  // NOLINT(google-explicit-constructor)
      : SharedText(std::string(text)) {}
  // Shares `text` (null reads as empty).
  explicit SharedText(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}

  std::string_view view() const { return text_ ? std::string_view(*text_) : std::string_view(); }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  const char* data() const { return view().data(); }
  size_t size() const { return text_ ? text_->size() : 0; }
  bool empty() const { return size() == 0; }
  size_t find(std::string_view s, size_t pos = 0) const { return view().find(s, pos); }
  // Lets go of the bytes (others holding them keep them).
  void clear() { text_.reset(); }

  // The bytes as a std::string, for interfaces that take one: valid while this holds them.
  const std::string& str() const { return text_ ? *text_ : empty_(); }
  // The bytes shared as a std::string; never null (an empty text gives an empty string).
  std::shared_ptr<const std::string> shared() const {
    return text_ ? text_
                 : std::shared_ptr<const std::string>(std::shared_ptr<const void>(), &empty_());
  }

  // Equal bytes. Each kind of text compared has its own overload, an exact match: with only the
  // std::string_view one, two SharedTexts compared through a conversion in either argument
  // order (C++20 tries both), which is ambiguous.
  friend bool operator==(const SharedText& a, const SharedText& b) { return a.view() == b.view(); }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const SharedText& t) { return os << t.view(); }

 private:
  static const std::string& empty_() {
    static const std::string kEmpty;
    return kEmpty;
  }
  std::shared_ptr<const std::string> text_;  // null: empty
};

}  // namespace zuvo
