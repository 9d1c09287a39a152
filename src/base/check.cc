/*
 * Logs a failed check with its place and condition, adding the message only if there is one, then
 * aborts.
 */
#include "base/check.h"

#include <cstdlib>

#include "base/log.h"

namespace zuvo::internal {

void CheckFailed(const char* file, int line, const char* condition, std::string_view message) {
  if (message.empty()) {
    log::Printf("{}:{}: check failed: {}", file, line, condition);
  } else {
    log::Printf("{}:{}: check failed: {}: {}", file, line, condition, message);
  }
  std::abort();
}

}  // namespace zuvo::internal
