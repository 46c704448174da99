// SNTP wire format of the client side: NTP time stamps from the wall clock,
// their signed difference, the 48-byte client request, and the checks that
// turn one received datagram into a usable reply or a reason to refuse it.
//
// Pure functions of their arguments (the wall clock aside); any thread.
#ifndef VEXO_KERNEL_MODULES_NET_DETECT_NTP_PACKET_H_
#define VEXO_KERNEL_MODULES_NET_DETECT_NTP_PACKET_H_

#include <cstddef>
#include <cstdint>

// Seconds since 1900-01-01 00:00 UTC and a binary fraction of a second.
struct NtpTimestamp {
  uint32_t seconds = 0;
  uint32_t fraction = 0;
};

inline bool operator==(const NtpTimestamp& a, const NtpTimestamp& b) {
  return a.seconds == b.seconds && a.fraction == b.fraction;
}

constexpr uint32_t kNtpUnixEpochOffset = 2208988800u;  // 1970 - 1900 in seconds
constexpr size_t kNtpPacketSize = 48;
constexpr uint16_t kNtpPort = 123;

// The wall clock (GetTimeOfDay) as an NTP time stamp; the seconds wrap to 32
// bits, the fraction is microseconds * 2^32 / 10^6 truncated.
NtpTimestamp NtpNow();
// From Unix seconds and microseconds, as NtpNow does.
NtpTimestamp NtpFromUnix(int64_t seconds, int64_t microseconds);

// b - a in seconds, read as a signed 32.32 fixed-point number: the seconds
// words differ as signed 32-bit values, the fractions as unsigned ones with a
// borrow of one second when b's fraction is the smaller.
double NtpDiffSeconds(const NtpTimestamp& b, const NtpTimestamp& a);

// The client request (leap 0, version 4, mode 3, stratum 0, poll 4,
// precision -6, root delay and dispersion 1.0 s) with `transmit` as its
// transmit time stamp; big-endian.
void BuildNtpRequest(const NtpTimestamp& transmit, uint8_t out[kNtpPacketSize]);

enum class NtpReplyCheck {
  kWrongLength,     // no data or not 48 bytes
  kStaleOriginate,  // the originate time stamp is not the request's transmit
  kUnusable,        // stratum 0, not mode 4, dispersion >= 100 ms or an old reference
  kUsable,
};

// Fields of a reply that passed the length and originate checks.
struct NtpReply {
  uint8_t mode = 0;
  uint8_t stratum = 0;
  double dispersion_ms = 0;  // root dispersion
  NtpTimestamp reference;
  NtpTimestamp receive;   // T2
  NtpTimestamp transmit;  // T3
};

// A reply is usable when its dispersion is below 100 ms, its stratum is not
// 0, its mode is 4 (server) and its transmit time lies less than 3600 s
// after its reference time. `out` is filled for kUnusable and kUsable.
NtpReplyCheck CheckNtpReply(const uint8_t* data, size_t length, const NtpTimestamp& request_transmit,
                            NtpReply* out);

#endif  // VEXO_KERNEL_MODULES_NET_DETECT_NTP_PACKET_H_
