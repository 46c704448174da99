/*
 * Thin wrappers over pipe2, fcntl and strerrorname_np that log at ERROR on failure.
 */
#include "libquic_cli/common/network_helper.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "libquic_cli/common/quic_log.h"

namespace quic {

bool CreatePipe(int fds[2], size_t min_capacity) {
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    const int err = errno;
    QLOG(ERROR) << "CreatePipe -- create pipe failed: " << err;
    // -1 in both ends, so a later CloseDescriptor on them does nothing.
    fds[0] = fds[1] = -1;
    return false;
  }
  if (min_capacity > 0) {
    const int current = fcntl(fds[1], F_GETPIPE_SZ);
    // The pipe is only ever grown. The result of F_SETPIPE_SZ is ignored.
    if (current >= 0 && static_cast<size_t>(current) < min_capacity) {
      // Limited by /proc/sys/fs/pipe-max-size; a smaller pipe still works
      // while the worker keeps up.
      fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(min_capacity));
    }
  }
  return true;
}

bool SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    QLOG(ERROR) << "SetNonBlocking failed: " << errno;
    return false;
  }
  return true;
}

void CloseDescriptor(int fd) {
  if (fd >= 0) close(fd);
}

std::string ErrorName(int err) {
  // strerrorname_np gives null for numbers it does not know, so for example 9999 comes back as
  // "9999".
  if (const char* name = strerrorname_np(err)) return name;
  return std::to_string(err);
}

}  // namespace quic
