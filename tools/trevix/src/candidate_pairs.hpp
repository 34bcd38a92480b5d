#pragma once
// The order in which `calculate` tries start and end candidates.

#include <cstddef>
#include <optional>

namespace trevix {

// A start and an end candidate by their ranks in the nearest-first lists.
struct CandidatePair {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const CandidatePair&) const = default;
};

// Every pair of `starts` start and `ends` end candidates, once each. First
// the nearest start candidate with the first min(starts, ends,
// max_first_pairs) end candidates; then the further pairs, which pass by a
// start candidate that leads nowhere as the first ones pass by such end
// candidates: by the sum of the two ranks and, within one sum, the nearer
// end first, since the first pairs have already tried the nearest ends.
class PairOrder {
 public:
  PairOrder(std::size_t starts, std::size_t ends, std::size_t max_first_pairs);

  std::size_t first_count() const { return first_; }

  // The next pair; nothing once every pair has been given.
  std::optional<CandidatePair> next();

 private:
  std::size_t starts_, ends_, first_;
  std::size_t given_first_ = 0;
  std::size_t sum_ = 1;    // of the two ranks of the further pairs being given
  std::size_t above_ = 0;  // one more than the next start rank of that sum
  bool sum_started_ = false;
};

}  // namespace trevix
