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

int PipeWrapper::Write(const void* data, int length) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ssize_t result = write_fd_ >= 0 ? write(write_fd_, data, length) : -1;
  if (result <= 0) {
    QLOG(ERROR) << "PipeWrapper -  write failed: " << result << ", errno: " << errno
                << ", len: " << length << ", total: " << byte_count_;
    return 0;
  }
  byte_count_ += result;
  return static_cast<int>(result);
}

int PipeWrapper::Read(void* buffer, int size) {
  std::lock_guard<std::mutex> lock(mutex_);
  const ssize_t result = read_fd_ >= 0 ? read(read_fd_, buffer, size) : -1;
  if (result <= 0) {
    QLOG(ERROR) << "PipeWrapper -  read failed: " << result << "errno:" << errno
                << ", len: " << size << ", total: " << byte_count_;
    return 0;
  }
  byte_count_ -= result;
  return static_cast<int>(result);
}

void PipeWrapper::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (read_event_ != nullptr) {
    event_free(read_event_);
    read_event_ = nullptr;
  }
  CloseDescriptor(read_fd_);
  CloseDescriptor(write_fd_);
  read_fd_ = write_fd_ = -1;
  base_ = nullptr;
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
