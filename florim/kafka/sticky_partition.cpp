// The sticky partition of a topic's runs; see sticky_partition.h.
#include "kafka/sticky_partition.h"

#include <algorithm>

namespace florim {

std::int32_t StickyPartition::choose(Clock::time_point now, const std::vector<bool>& led) {
  const bool stillLed = current_ >= 0 && static_cast<std::size_t>(current_) < led.size() &&
                        led[static_cast<std::size_t>(current_)];
  if (stillLed && now - since_ < linger_) return current_;
  const auto count = std::count(led.begin(), led.end(), true);
  if (count == 0) return current_ = kUnassigned;
  // The n-th partition with a leader, n uniform: every one of them equally likely.
  auto n = std::uniform_int_distribution<long>(0, count - 1)(random_);
  std::size_t partition = 0;
  while (!led[partition] || n-- != 0) ++partition;
  since_ = now;
  return current_ = static_cast<std::int32_t>(partition);
}

}  // namespace florim
