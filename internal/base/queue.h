// A bounded queue for pipelines and a worker group whose first error stops the rest.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace quorvane::base {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity ? capacity : 1) {}

  // Blocks while full. Returns false when the queue is closed or stop is
  // requested, also when there would be room.
  bool Push(T value, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!notFull_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; })) return false;
    if (closed_ || stop.stop_requested()) return false;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }

  // Blocks while empty. Returns nothing once closed and drained, or when
  // stopped, also when items are left.
  std::optional<T> Pop(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait(lock, stop, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    if (items_.empty() || stop.stop_requested()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return v;
  }

  // No more pushes; poppers drain what is left.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any notEmpty_, notFull_;
  std::deque<T> items_;
  size_t capacity_;
  bool closed_ = false;
};

// Runs tasks on their own threads. The first task that fails keeps its error
// and asks the others to stop through the group's token.
class WorkerGroup {
 public:
  explicit WorkerGroup(std::stop_token parent = {});
  ~WorkerGroup();
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  // Starts the task on a thread of its own; throws std::system_error when
  // the system gives no thread.
  void Go(std::function<Status(std::stop_token)> task);
  // Waits for every task; returns the first error.
  Status Wait();
  std::stop_token Token() const { return stop_.get_token(); }
  void Stop() { stop_.request_stop(); }
  // Tasks started since the last Wait.
  size_t Started() const { return threads_.size(); }

 private:
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> parentLink_;
  std::vector<std::jthread> threads_;
  std::mutex mu_;
  std::optional<Error> first_;
};

}  // namespace quorvane::base
