#include "candidate_pairs.hpp"

#include <algorithm>

namespace trevix {

PairOrder::PairOrder(std::size_t starts, std::size_t ends, std::size_t max_first_pairs)
    : starts_(starts), ends_(ends), first_(std::min({starts, ends, max_first_pairs})) {}

std::optional<CandidatePair> PairOrder::next() {
  if (given_first_ < first_) return CandidatePair{0, given_first_++};
  if (starts_ == 0 || ends_ == 0) return std::nullopt;
  for (; sum_ <= (starts_ - 1) + (ends_ - 1); ++sum_, sum_started_ = false) {
    if (!sum_started_) {
      above_ = std::min(sum_, starts_ - 1) + 1;
      sum_started_ = true;
    }
    // Start ranks from the largest this sum allows down to the smallest.
    const std::size_t lowest = sum_ > ends_ - 1 ? sum_ - (ends_ - 1) : 0;
    while (above_ > lowest) {
      const std::size_t i = --above_, j = sum_ - i;
      if (i == 0 && j < first_) continue;  // among the first pairs
      return CandidatePair{i, j};
    }
  }
  return std::nullopt;
}

}  // namespace trevix
