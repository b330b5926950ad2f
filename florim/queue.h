// A bounded first-in first-out queue that is safe between threads: writers wait
// while it is full, readers wait while it is empty. The scrape cycle's error queues
// are made of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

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
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // Appends only if there is room now.
  bool tryPush(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  // Waits for an item; nullopt once the queue is closed and drained.
  std::optional<T> pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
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
                         [&] { return closed_ || !items_.empty() || stop.stop_requested(); });
    return takeLocked();
  }

  // Frees every waiting writer (its item is not appended) and, once drained, every
  // waiting reader.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  bool empty() const { return size() == 0; }
  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace florim
