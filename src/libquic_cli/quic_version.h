// The library's version text and build time (yymmdd_hhmmss).
#pragma once

namespace quic {

inline constexpr char kQuicVersionText[] = "2.0.0";

const char* QuicBuildTimeText();

}  // namespace quic
