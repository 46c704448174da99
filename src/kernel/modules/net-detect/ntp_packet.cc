/*
 * Implements the client-side SNTP helpers declared in the header, built on big-endian 32-bit reads
 * and writes. CheckNtpReply first requires exactly 48 bytes and an originate stamp (offset 24)
 * equal to the transmit stamp the caller passed to BuildNtpRequest. Only then does it decode the
 * other fields and judge whether the reply is usable.
 */
#include "kernel/modules/net-detect/ntp_packet.h"

#include "base/thread/vexo_clock.h"

namespace {

uint32_t ReadBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void WriteBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

NtpTimestamp ReadTimestamp(const uint8_t* p) { return NtpTimestamp{ReadBe32(p), ReadBe32(p + 4)}; }

}  // namespace

NtpTimestamp NtpFromUnix(int64_t seconds, int64_t microseconds) {
  NtpTimestamp t;
  // The detour through uint64_t keeps negative Unix seconds well defined, and the sum wraps modulo
  // 2^32; Unix second 0 gives 2208988800.
  t.seconds = static_cast<uint32_t>(static_cast<uint64_t>(seconds) + kNtpUnixEpochOffset);
  // Truncating conversion; 500000 microseconds gives 0.5 * 2^32 = 2147483648.
  t.fraction = static_cast<uint32_t>(static_cast<double>(microseconds) * 4294967296.0 * 1e-6);
  return t;
}

NtpTimestamp NtpNow() {
  VexoTimeVal tv{};
  GetTimeOfDay(&tv, nullptr);
  return NtpFromUnix(tv.tv_sec, tv.tv_usec);
}

double NtpDiffSeconds(const NtpTimestamp& b, const NtpTimestamp& a) {
  // The wrapped unsigned difference read as int32 goes negative when b is earlier; seconds 5 and 7
  // give -2.
  int64_t seconds = static_cast<int32_t>(b.seconds - a.seconds);
  const uint32_t fraction = b.fraction - a.fraction;
  // Example: b = 10.25 s (fraction 0x40000000) and a = 9.5 s (0x80000000). The seconds differ by
  // 1, the fraction wraps to 0xC0000000 (0.75), and the borrow makes the result 0 + 0.75.
  if (b.fraction < a.fraction) seconds -= 1;
  return static_cast<double>(seconds) + static_cast<double>(fraction) / 4294967296.0;
}

void BuildNtpRequest(const NtpTimestamp& transmit, uint8_t out[kNtpPacketSize]) {
  // Every field not written below, such as the reference, originate and receive stamps, goes out
  // as zero.
  for (size_t i = 0; i < kNtpPacketSize; ++i) out[i] = 0;
  out[0] = 0x23;  // leap 0, version 4, mode 3
  out[1] = 0;     // stratum
  out[2] = 4;     // poll
  out[3] = 0xFA;  // precision -6
  // 0x00010000 is 1.0 in the 16.16 fixed-point format used for root delay (offset 4) and root
  // dispersion (offset 8).
  WriteBe32(out + 4, 0x00010000);
  WriteBe32(out + 8, 0x00010000);
  WriteBe32(out + 40, transmit.seconds);
  WriteBe32(out + 44, transmit.fraction);
}

NtpReplyCheck CheckNtpReply(const uint8_t* data, size_t length, const NtpTimestamp& request_transmit,
                            NtpReply* out) {
  if (data == nullptr || length != kNtpPacketSize) return NtpReplyCheck::kWrongLength;
  if (!(ReadTimestamp(data + 24) == request_transmit)) return NtpReplyCheck::kStaleOriginate;
  NtpReply r;
  r.mode = data[0] & 0x07;
  r.stratum = data[1];
  // 16.16 seconds to milliseconds; a raw 3277 gives about 50 ms.
  r.dispersion_ms = static_cast<double>(ReadBe32(data + 8)) * 1000.0 / 65536.0;
  r.reference = ReadTimestamp(data + 16);
  r.receive = ReadTimestamp(data + 32);
  r.transmit = ReadTimestamp(data + 40);
  // Filled before the usability verdict, so callers also get the fields of a kUnusable reply.
  if (out != nullptr) *out = r;
  const bool usable = r.dispersion_ms < 100.0 && r.stratum != 0 && r.mode == 4 &&
                      NtpDiffSeconds(r.transmit, r.reference) < 3600.0;
  return usable ? NtpReplyCheck::kUsable : NtpReplyCheck::kUnusable;
}
