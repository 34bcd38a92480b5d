#include "candidate_pairs.hpp"

#include <algorithm>

namespace trevix {

PairOrder candidate_pairs(std::size_t starts, std::size_t ends, std::size_t max_pairs) {
  PairOrder order;
  if (starts == 0 || ends == 0) return order;
  const std::size_t first = std::min({starts, ends, max_pairs});
  for (std::size_t j = 0; j < first; ++j) order.pairs.push_back({0, j});
  order.first_count = first;

  std::size_t further = 0;
  const std::size_t last_sum = (starts - 1) + (ends - 1);
  for (std::size_t sum = 1; sum <= last_sum && further < max_pairs; ++sum) {
    // Start ranks from the largest this sum allows down to the smallest.
    const std::size_t hi = std::min(sum, starts - 1);
    const std::size_t lo = sum > ends - 1 ? sum - (ends - 1) : 0;
    for (std::size_t i = hi + 1; i-- > lo && further < max_pairs;) {
      const std::size_t j = sum - i;
      if (i == 0 && j < first) continue;
      order.pairs.push_back({i, j});
      ++further;
    }
  }
  return order;
}

}  // namespace trevix
