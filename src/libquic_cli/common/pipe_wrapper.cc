#include "libquic_cli/common/pipe_wrapper.h"

#include <event2/event.h>
#include <unistd.h>

#include <cerrno>

#include "libquic_cli/common/network_helper.h"
#include "libquic_cli/common/quic_log.h"

namespace quic {

PipeWrapper::~PipeWrapper() { Close(); }

int PipeWrapper::Create(event_base* base, Handler handler, size_t min_capacity) {
  int fds[2];
  if (!CreatePipe(fds, min_capacity)) {
    QLOG(ERROR) << "PipeWrapper - creation pipe failed: " << errno;
    return -1;
  }
  event* ev = event_new(base, fds[0], EV_READ | EV_PERSIST, &PipeWrapper::OnReadable, this);
  if (ev == nullptr || event_add(ev, nullptr) != 0) {
    QLOG(ERROR) << "PipeWrapper - add msg event failed.";
    if (ev != nullptr) event_free(ev);
    CloseDescriptor(fds[0]);
    CloseDescriptor(fds[1]);
    return -1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  base_ = base;
  read_event_ = ev;
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  handler_ = std::move(handler);
  return 0;
}

// The log lines of Write and Read go out after the lock is released: a log
// callback may block, or call back into the library, and the lock is shared
// with every thread that posts a command.
int PipeWrapper::Write(const void* data, int length) {
  ssize_t result;
  int error;
  int64_t total;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    result = write_fd_ >= 0 ? write(write_fd_, data, length) : -1;
    error = errno;
    if (result > 0) {
      byte_count_ += result;
      return static_cast<int>(result);
    }
    total = byte_count_;
  }
  QLOG(ERROR) << "PipeWrapper -  write failed: " << result << ", errno: " << error
              << ", len: " << length << ", total: " << total;
  return 0;
}

int PipeWrapper::Read(void* buffer, int size) {
  ssize_t result;
  int error;
  int64_t total;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    result = read_fd_ >= 0 ? read(read_fd_, buffer, size) : -1;
    error = errno;
    if (result > 0) {
      byte_count_ -= result;
      return static_cast<int>(result);
    }
    total = byte_count_;
  }
  QLOG(ERROR) << "PipeWrapper -  read failed: " << result << "errno:" << error << ", len: " << size
              << ", total: " << total;
  return 0;
}

void PipeWrapper::Close() {
  event* read_event;
  int read_fd;
  int write_fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    read_event = read_event_;
    read_fd = read_fd_;
    write_fd = write_fd_;
    read_event_ = nullptr;
    read_fd_ = write_fd_ = -1;
    base_ = nullptr;
  }
  // Outside the lock: freeing the event waits for its handler if that runs
  // on the loop now, and the handler takes the lock to read.
  if (read_event != nullptr) event_free(read_event);
  CloseDescriptor(read_fd);
  CloseDescriptor(write_fd);
}

int64_t PipeWrapper::byte_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return byte_count_;
}

void PipeWrapper::OnReadable(int /*fd*/, short /*what*/, void* arg) {
  auto* self = static_cast<PipeWrapper*>(arg);
  if (self->handler_) self->handler_();
}

}  // namespace quic
