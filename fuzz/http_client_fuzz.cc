// The HTTP client's reading of answers on its own HTTP/1.1 path: status lines, interim answers,
// header blocks and their limit, bodies with a length, chunked or to the end, trailers. The
// first byte names the size of the pieces the input arrives in and whether it answers a HEAD,
// so the parser also meets it split at every kind of place.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/http/http_client_h1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = (data[0] & 0x7f) + 1;
  const bool head = (data[0] & 0x80) != 0;
  std::string_view wire(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)zuvo::http::internal::H1ParseForTest(wire, head, piece);
  return 0;
}
