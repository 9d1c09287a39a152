// A text made only when it is taken: work whose result is needed only when a call ends (a
// stage's report kept in the call's record) is done after the answer has gone, not before the
// call goes upstream.
//
// Take runs the function once and gives its text; what the function holds goes with it, and a
// second Take gives "". What the function throws reaches the taker.
//
// Threads: one at a time; it may be made on one thread and taken on another.
#pragma once

#include <functional>
#include <string>
#include <utility>

namespace zuvo {

class LaterText {
 public:
  explicit LaterText(std::function<std::string()> make) : make_(std::move(make)) {}
  LaterText(const LaterText&) = delete;
  LaterText& operator=(const LaterText&) = delete;

  std::string Take() {
    if (!make_) return std::string();
    std::function<std::string()> make = std::exchange(make_, nullptr);
    return make();
  }

 private:
  std::function<std::string()> make_;
};

}  // namespace zuvo
