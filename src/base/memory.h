// Estimates of the memory a value holds on the heap, for the bounds of in-memory queues and
// caches: close enough to keep them within what they promise, cheap enough to take per value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zuvo::memory {

// A string's own buffer; short ones live inside the object and cost nothing more.
inline size_t HeapBytes(const std::string& s) {
  static const size_t kInline = std::string().capacity();
  return s.capacity() > kInline ? s.capacity() + 1 : 0;
}
inline size_t HeapBytes(int64_t) { return 0; }

// A std::map node of value type V beside what its value holds: the tree's links and colour,
// then the pair.
template <typename V>
constexpr size_t MapNodeBytes() {
  return 4 * sizeof(void*) + sizeof(V);
}

// A std::map's nodes and what their keys and values hold (for values HeapBytes takes).
template <typename Map>
size_t MapBytes(const Map& m) {
  size_t n = 0;
  for (const auto& [k, v] : m) {
    n += MapNodeBytes<typename Map::value_type>() + HeapBytes(k) + HeapBytes(v);
  }
  return n;
}

}  // namespace zuvo::memory
