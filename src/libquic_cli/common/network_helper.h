// Small operating-system helpers of the QUIC client library: wake-up pipes
// for the worker thread, non-blocking descriptors and error names. Any thread
// may call them.
#pragma once

#include <cstddef>
#include <string>

namespace quic {

// Makes a pipe for wake-up bytes: fds[0] the read end, fds[1] the write end,
// both non-blocking and close-on-exec. When `min_capacity` is above the
// system's default pipe size the pipe is enlarged (best effort), so that one
// wake-up byte per queued command always fits. Logs at ERROR and returns
// false on failure.
bool CreatePipe(int fds[2], size_t min_capacity = 0);

// Switches a descriptor to non-blocking mode; logs "SetNonBlocking failed: "
// with the error at ERROR and returns false on failure.
bool SetNonBlocking(int fd);

// Closes a descriptor when it is valid (>= 0).
void CloseDescriptor(int fd);

// The symbolic name of an error number ("ECONNREFUSED"), or the number.
std::string ErrorName(int err);

}  // namespace quic
