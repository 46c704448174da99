// One wake-up pipe of a context's worker: caller threads write one byte per
// queued command; the worker's event loop calls the handler when the read end
// becomes readable. Write, Read and Close take the wrapper's lock, never
// while they log or wait for the loop; Create runs before the worker uses
// the pipe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

struct event;
struct event_base;

namespace quic {

class PipeWrapper {
 public:
  using Handler = std::function<void()>;

  PipeWrapper() = default;
  ~PipeWrapper();
  PipeWrapper(const PipeWrapper&) = delete;
  PipeWrapper& operator=(const PipeWrapper&) = delete;

  // Makes the pipe and registers a persistent read event on `base` that runs
  // `handler` on the loop's thread. 0, or -1 (with an ERROR line) when the
  // pipe or the event cannot be made.
  int Create(event_base* base, Handler handler, size_t min_capacity = 0);
  // Bytes written; 0 (with an ERROR line) when nothing could be written.
  int Write(const void* data, int length);
  // Bytes read; 0 (with an ERROR line) when nothing could be read.
  int Read(void* buffer, int size);
  // Removes the event and closes both ends. Safe to call twice.
  void Close();

  int64_t byte_count() const;

 private:
  static void OnReadable(int fd, short what, void* arg);

  event_base* base_ = nullptr;
  event* read_event_ = nullptr;
  int write_fd_ = -1;
  int read_fd_ = -1;
  Handler handler_;
  mutable std::mutex mutex_;
  int64_t byte_count_ = 0;  // bytes written minus bytes read
};

}  // namespace quic
