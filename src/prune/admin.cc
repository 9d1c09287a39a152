#include "prune/prune.h"

namespace zuvo::prune {

void Pruner::Register(http::Mux& /*mux*/) {}
Result<std::vector<Feedback>> Pruner::AllFeedback() const { return std::vector<Feedback>{}; }

}  // namespace zuvo::prune
