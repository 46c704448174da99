/*
 * Writes and reads the fixed 24-byte head of a control packet: the shared 12-byte packet header,
 * then the flags, a 24-bit command number, the request id and the two constant fields.
 */
#include "comp/core/cs_cmd_header.h"

#include "comp/core/cs_wire.h"

namespace AVE {

int EncodeCmdHead(uint8_t* dst, int capacity, uint8_t flags, uint32_t command) {
  if (capacity < kCmdHeadSize) return -1;
  PacketHeader header;
  header.kind = kPacketControl;
  // The packet header's own capacity check cannot fail here, because capacity was already checked
  // against 24.
  EncodePacketHeader(dst, capacity, header);
  dst[kCmdFlagsOffset] = flags;
  wire::PutU24(dst + kCmdNumberOffset, command & 0xFFFFFF);
  wire::PutU32(dst + kCmdRequestIdOffset, 0);
  wire::PutU16(dst + 20, kCmdResendBudgetMs);
  wire::PutU16(dst + 22, kCmdSendCount);
  return kCmdHeadSize;
}

int DecodeCmdHead(const uint8_t* src, int length, PacketHeader* packet, CmdHeader* cmd) {
  if (length < kCmdHeadSize) return -1;
  DecodePacketHeader(src, length, packet);
  cmd->flags = src[kCmdFlagsOffset];
  cmd->command = wire::GetU24(src + kCmdNumberOffset);
  cmd->request_id = wire::GetU32(src + kCmdRequestIdOffset);
  cmd->resend_budget_ms = wire::GetU16(src + 20);
  cmd->send_count = wire::GetU16(src + 22);
  return kCmdHeadSize;
}

}  // namespace AVE
