// Where a run of records goes. florim's records have no key, and librdkafka's default
// partitioner sends a keyless record to its topic's sticky partition: one partition
// with a leader, chosen at random and kept for sticky.partitioning.linger.ms (10 ms),
// sooner chosen again when it loses its leader. Making that choice for every record
// costs two clock reads, a lock and four reference counts shared with the broker's
// thread per record: a quarter of a running florim's CPU went with it. A run of records
// is handed over within a small part of the interval, so the producer makes the same
// choice once per run.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

namespace florim {

class StickyPartition {
 public:
  using Clock = std::chrono::steady_clock;

  // No partition: let librdkafka's partitioner place each record (RD_KAFKA_PARTITION_UA).
  static constexpr std::int32_t kUnassigned = -1;

  StickyPartition(std::chrono::microseconds linger, std::uint64_t seed)
      : linger_(linger), random_(seed) {}

  // The partition for a run handed over at `now`, given which partitions have a leader
  // (by id); kUnassigned when none has.
  std::int32_t choose(Clock::time_point now, const std::vector<bool>& led);

 private:
  std::chrono::microseconds linger_;
  std::mt19937_64 random_;
  std::int32_t current_ = kUnassigned;
  Clock::time_point since_{};
};

}  // namespace florim
