#include "libquic_cli/common/quic_clock.h"

#include <time.h>

namespace quic {

int64_t QuicRealClock::NowNanos() const {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace quic
