/*
 * Packs and unpacks the 12-byte big-endian header that starts every packet. Both functions check
 * only the buffer size, and reading never looks at the version byte.
 */
#include "comp/core/cs_packet_header.h"

#include "comp/core/cs_wire.h"

namespace AVE {

int EncodePacketHeader(uint8_t* dst, int capacity, const PacketHeader& header) {
  if (capacity < kPacketHeaderSize) return -1;
  // kind goes into the high nibble, and a kind above 15 loses its high bits in the cast. flag1 is
  // never set here.
  uint8_t b0 = static_cast<uint8_t>(header.kind << 4);
  if (header.flag3) b0 += 8;
  if (header.flag2) b0 |= 4;
  if (header.flag0) b0 |= 1;
  dst[0] = b0;
  dst[1] = kPacketVersion;
  wire::PutU16(dst + 2, header.seq);
  dst[4] = header.channel_id;
  wire::PutU24(dst + 5, header.session_id & 0xFFFFFF);
  wire::PutU32(dst + 8, header.timestamp);
  return kPacketHeaderSize;
}

int DecodePacketHeader(const uint8_t* src, int length, PacketHeader* header) {
  if (length < kPacketHeaderSize) return -1;
  header->kind = src[0] >> 4;
  header->flag3 = (src[0] & 0x08) != 0;
  header->flag2 = (src[0] & 0x04) != 0;
  header->flag0 = (src[0] & 0x01) != 0;
  header->seq = wire::GetU16(src + 2);
  header->channel_id = src[4];
  header->session_id = wire::GetU24(src + 5);
  header->timestamp = wire::GetU32(src + 8);
  return kPacketHeaderSize;
}

}  // namespace AVE
