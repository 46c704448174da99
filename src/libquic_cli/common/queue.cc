/*
 * A deque of commands under one mutex. Push enforces the capacity; PushFront does not. Pop and
 * PopN take from the front. Overflow warnings are logged after the lock is released, from values
 * copied under it.
 */
#include "libquic_cli/common/queue.h"

#include "libquic_cli/common/quic_log.h"

namespace quic {

// Capacity starts at 0, so every Push is refused until this is called.
void Queue::SetCapacity(int32_t capacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  capacity_ = capacity;
}

int32_t Queue::capacity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return capacity_;
}

size_t Queue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_.size();
}

bool Queue::Push(ClientCmd cmd) {
  size_t size;
  int32_t capacity;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    size = commands_.size();
    capacity = capacity_;
    // Compared as int64_t so a negative capacity refuses everything. With capacity 2 and 2 queued,
    // the push is refused.
    if (static_cast<int64_t>(size) < capacity) {
      commands_.push_back(std::move(cmd));
      return true;
    }
  }
  QLOG(WARNING) << "queue -- push overflow: " << size << ", " << capacity;
  return false;
}

bool Queue::PushFront(ClientCmd cmd) {
  size_t size;
  int32_t capacity;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    size = commands_.size();
    capacity = capacity_;
    commands_.push_front(std::move(cmd));
  }
  // size is the count before the push: with capacity 2 and 2 queued, this logs and the queue now
  // holds 3.
  if (static_cast<int64_t>(size) >= capacity) {
    QLOG(WARNING) << "queue -- push front overflow: " << size << ", " << capacity;
  }
  return true;
}

bool Queue::Pop(ClientCmd* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (commands_.empty()) return false;
  *out = std::move(commands_.front());
  commands_.pop_front();
  return true;
}

// With n 0 on a non-empty queue this returns true and moves nothing.
bool Queue::PopN(size_t n, std::vector<ClientCmd>* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (commands_.empty()) return false;
  for (size_t i = 0; i < n && !commands_.empty(); ++i) {
    out->push_back(std::move(commands_.front()));
    commands_.pop_front();
  }
  return true;
}

}  // namespace quic
