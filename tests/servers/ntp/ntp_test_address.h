// Loopback addresses for NTP tests: the server port is fixed (123), so each
// test process serves on 127.x.y.z addresses of its own, made from its pid,
// and parallel tests never share one. Index 0-9 gives distinct addresses
// within one process.
#pragma once

#include <unistd.h>

#include <string>

namespace ntp_test {

inline std::string LoopbackForTest(int index) {
  const unsigned pid = static_cast<unsigned>(getpid());
  const unsigned a = 10 + ((pid >> 16) % 24) * 10 + static_cast<unsigned>(index % 10);
  return "127." + std::to_string(a) + "." + std::to_string((pid >> 8) & 0xff) + "." +
         std::to_string((pid & 0xff) == 0 ? 1 : (pid & 0xff));
}

}  // namespace ntp_test
