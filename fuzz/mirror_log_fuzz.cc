// The mirror log's reader: any bytes as decisions/mirror.jsonl. Every record the index gives
// must read back under its own request id, and a record appended after them must be found,
// also by a fresh reader of the same file (unless an over-long line, which ends loading, lies
// before it).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "decisions/logs.h"
#include "decisions/mirror_log.h"

namespace {

const std::string& scratchDir() {
  static const std::string dir = [] {
    auto d = zuvo::fs::MkdirTemp("", "zuvo-mirror-fuzz-");
    if (!d) std::abort();
    return *d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zuvo;
  using namespace zuvo::decisions;
  const std::string path = fs::Join(scratchDir(), "mirror.jsonl");
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!fs::WriteFile(path, text)) std::abort();

  MirrorLog log(path);
  std::vector<std::string> ids;
  log.Each([&](const MirrorResult& m) { ids.push_back(m.request_id); });
  if (ids.size() != log.size()) std::abort();
  for (const std::string& id : ids) {
    auto got = log.Get(id);
    if (!got || got->request_id != id) std::abort();
  }
  (void)log.Get("");
  (void)log.Get(text.substr(0, 64));

  MirrorResult m;
  m.request_id = "fuzz-appended";
  m.backend = "b";
  m.status = 200;
  if (!log.Append(m)) std::abort();
  if (log.Get(m.request_id) != m) std::abort();
  log.Refresh();
  if (size >= kMaxLogLine) return 0;
  MirrorLog again(path);
  if (again.Get(m.request_id) != m) std::abort();
  if (again.size() != log.size()) std::abort();
  return 0;
}
