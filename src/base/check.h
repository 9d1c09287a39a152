// Invariant checks for stateful code: ZUVO_CHECK(cond) states what the code around it keeps true
// (a count that matches its entries, a bound held). A broken invariant is a bug, not input to
// handle: the check logs "file:line: check failed: cond" through base/log and aborts, where the
// state went wrong rather than wherever it shows much later.
//
// On in debug builds and where ZUVO_CHECKS_ON is defined (cmake -DZUVO_CHECKS=ON, as the build
// scripts/test makes); otherwise compiled out and the condition not evaluated, so a check may
// walk a whole structure. A condition must change nothing the code relies on.
#pragma once

#include <string_view>

#if !defined(NDEBUG) || defined(ZUVO_CHECKS_ON)
#define ZUVO_CHECKS_ENABLED 1
#else
#define ZUVO_CHECKS_ENABLED 0
#endif

namespace zuvo::internal {

// Logs the failed check and aborts.
[[noreturn]] void CheckFailed(const char* file, int line, const char* condition,
                              std::string_view message);

}  // namespace zuvo::internal

#if ZUVO_CHECKS_ENABLED
// `message` (anything a std::string_view is made from) is evaluated only when the check fails.
#define ZUVO_CHECK_MSG(cond, message) \
  ((cond) ? void() : ::zuvo::internal::CheckFailed(__FILE__, __LINE__, #cond, (message)))
#else
// Still compiled (unevaluated), so a check that no longer builds is seen in every build.
#define ZUVO_CHECK_MSG(cond, message)                  \
  (static_cast<void>(sizeof(static_cast<bool>(cond))), \
   static_cast<void>(sizeof(static_cast<std::string_view>(message))))
#endif

#define ZUVO_CHECK(cond) ZUVO_CHECK_MSG(cond, std::string_view())
