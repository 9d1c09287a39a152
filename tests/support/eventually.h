// Waiting in tests for something the gateway does on its own time (a record on disk, a line in a
// file). The deadline is one only a fault reaches, so a busy machine never fails a test that
// waits.
#pragma once

#include <chrono>
#include <thread>

namespace zuvo::testing {

inline constexpr std::chrono::milliseconds kEventuallyTimeout{std::chrono::seconds(60)};

// Polls `pred` every 20 ms until it holds (true) or `timeout` passes (false).
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = kEventuallyTimeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace zuvo::testing
