// A bounded first-in first-out queue that is safe between threads: writers wait
// while it is full, readers wait while it is empty.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace florim {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room, then appends. Returns false if the queue was closed.
  bool push(T item) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || count_ < capacity_; });
    if (closed_) return false;
    append(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // Appends only if there is room now.
  bool tryPush(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || count_ >= capacity_) return false;
    append(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // Appends every item of `items` in order, waiting for room as often as needed: a
  // batch larger than the room goes in as the reader makes room. One lock and one
  // wake-up per part, where push pays them per item. Returns false if the queue was
  // closed; what was not appended by then is dropped. `items` is left moved-from.
  bool pushMany(std::vector<T>& items) {
    std::size_t next = 0;
    std::unique_lock lock(mu_);
    while (next < items.size()) {
      notFull_.wait(lock, [&] { return closed_ || count_ < capacity_; });
      if (closed_) return false;
      const std::size_t end = next + std::min(items.size() - next, capacity_ - count_);
      for (; next < end; ++next) append(std::move(items[next]));
      if (next < items.size()) notEmpty_.notify_all();  // the rest waits for the reader
    }
    lock.unlock();
    notEmpty_.notify_all();
    return true;
  }

  // Waits for an item, then moves up to `most` items (at least one), oldest first,
  // into `out`, which is cleared first. Returns false once the queue is closed and
  // drained.
  bool popMany(std::vector<T>& out, std::size_t most) {
    out.clear();
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || count_ != 0; });
    if (count_ == 0) return false;
    for (std::size_t n = std::clamp<std::size_t>(most, 1, count_); n > 0; --n)
      out.push_back(take());
    lock.unlock();
    notFull_.notify_all();
    return true;
  }

  // Waits for an item; nullopt once the queue is closed and drained.
  std::optional<T> pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || count_ != 0; });
    return takeLocked();
  }

  std::optional<T> tryPop() {
    std::lock_guard lock(mu_);
    return takeLocked();
  }

  // Waits until an item arrives, the deadline passes or a stop is requested on `stop`.
  template <class Clock, class Duration>
  std::optional<T> popUntil(std::chrono::time_point<Clock, Duration> deadline,
                            std::stop_token stop = {}) {
    // Made before the lock is taken: a stop requested already runs the callback here.
    const std::stop_callback wake(stop, [this] {
      std::lock_guard lock(mu_);
      notEmpty_.notify_all();
    });
    std::unique_lock lock(mu_);
    notEmpty_.wait_until(lock, deadline,
                         [&] { return closed_ || count_ != 0 || stop.stop_requested(); });
    return takeLocked();
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  bool empty() const { return size() == 0; }
  std::size_t capacity() const { return capacity_; }

 private:
  // The items are a ring over `slots_`, whose size is a power of two: it doubles when
  // full, up to the capacity, and is given back when it drains while larger than
  // kKeptSlots.
  // Unlike a deque it allocates nothing while items come and go within its size.
  static constexpr std::size_t kKeptSlots = 16384;

  std::size_t slot(std::size_t i) const { return (head_ + i) & (slots_.size() - 1); }

  void append(T&& item) {
    if (count_ == slots_.size()) grow();
    slots_[slot(count_)] = std::move(item);
    ++count_;
  }

  T take() {
    T item = std::move(slots_[head_]);
    head_ = slot(1);
    if (--count_ == 0) {
      head_ = 0;
      if (slots_.size() > kKeptSlots) std::vector<T>().swap(slots_);
    }
    return item;
  }

  void grow() {
    std::vector<T> bigger(slots_.empty() ? 16 : 2 * slots_.size());
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[slot(i)]);
    slots_.swap(bigger);
    head_ = 0;
  }

  std::optional<T> takeLocked() {
    if (count_ == 0) return std::nullopt;
    std::optional<T> item(take());
    notFull_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::vector<T> slots_;
  std::size_t head_ = 0;   // the oldest item's slot
  std::size_t count_ = 0;  // items in the ring
  bool closed_ = false;
};

}  // namespace florim
