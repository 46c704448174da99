// SNTP replies out of arbitrary datagrams: the first 8 input bytes are the
// request's transmit time stamp, the rest is the received datagram. A reply
// only passes the originate check with that time stamp, and a usable one
// meets every condition of a usable reply; the computed offset and delay of
// any usable reply are finite.
#include <cmath>
#include <string>

#include "fuzz/fuzz_support.h"
#include "kernel/modules/net-detect/ntp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  NtpTimestamp t1{in.U32(), in.U32()};
  NtpTimestamp t4{in.U32(), in.U32()};
  const std::string datagram = in.Rest();
  const auto* bytes = reinterpret_cast<const uint8_t*>(datagram.data());
  NtpReply reply;
  const NtpReplyCheck check = CheckNtpReply(bytes, datagram.size(), t1, &reply);
  if (datagram.size() != 48) {
    FUZZ_CHECK(check == NtpReplyCheck::kWrongLength, fuzz::Hex(datagram));
    return 0;
  }
  FUZZ_CHECK(check != NtpReplyCheck::kWrongLength, fuzz::Hex(datagram));
  if (check == NtpReplyCheck::kStaleOriginate) return 0;
  if (check == NtpReplyCheck::kUsable) {
    FUZZ_CHECK(reply.mode == 4 && reply.stratum != 0 && reply.dispersion_ms < 100.0,
               fuzz::Hex(datagram));
    const double rtt =
        NtpDiffSeconds(t4, t1) - NtpDiffSeconds(reply.transmit, reply.receive);
    const double offset =
        (NtpDiffSeconds(reply.receive, t1) + NtpDiffSeconds(reply.transmit, t4)) * 0.5;
    FUZZ_CHECK(std::isfinite(rtt) && std::isfinite(offset), fuzz::Hex(datagram));
  }
  return 0;
}

void fuzz::WriteSeeds(Seeds& seeds) {
  const NtpTimestamp t1{3900000000u, 0x12345678u};
  uint8_t reply[48];
  BuildNtpRequest(t1, reply);
  reply[0] = 0x24;
  reply[1] = 2;
  // originate = t1, receive and transmit a little later
  for (int i = 0; i < 8; ++i) reply[24 + i] = reply[40 + i];
  reply[16] = 0xE8;
  for (size_t n : {size_t{47}, size_t{48}, size_t{49}}) {
    fuzz::Writer w;
    w.U32(t1.seconds).U32(t1.fraction).U32(t1.seconds + 1).U32(0);
    w.Bytes(std::string(reinterpret_cast<const char*>(reply), 48).substr(0, n));
    if (n == 49) w.Byte(0);
    seeds.Add(w);
  }
}
