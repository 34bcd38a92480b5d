#pragma once
// The order in which `calculate` tries start and end candidates.

#include <cstddef>
#include <vector>

namespace trevix {

// A start and an end candidate by their ranks in the nearest-first lists.
struct CandidatePair {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const CandidatePair &) const = default;
};

struct PairOrder {
  // The nearest start candidate with the first min(starts, ends, max_pairs)
  // end candidates, then the further pairs.
  std::vector<CandidatePair> pairs;
  std::size_t first_count = 0;  // how many of `pairs` the first group holds
};

// The further pairs pass by a start candidate that leads nowhere, as the
// first group passes by such end candidates: every other pair, by the sum
// of the two ranks and, within one sum, the nearer end first, since the
// first group has already tried the nearest ends. At most `max_pairs` of
// them.
PairOrder candidate_pairs(std::size_t starts, std::size_t ends, std::size_t max_pairs);

}  // namespace trevix
