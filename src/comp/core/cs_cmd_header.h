// The command header of avertp control packets (kind 1), bytes 12-23 after
// the packet header:
//   byte 12     flags: 0x02 request (clear: acknowledgement), 0x01 the sender
//               wants an acknowledgement
//   bytes 13-15 command number
//   bytes 16-19 request id (0 from the encoders; the command sender numbers
//               requests, an acknowledgement repeats the id it answers)
//   bytes 20-21 10000 and bytes 22-23 8 in every packet this system writes
// then the command's payload from byte 24. Shared by the command formats
// (comp/lib_format) and the command exchange (cs_cmd_sender.h,
// cs_cmd_receiver.h).
#ifndef VEXO_COMP_CORE_CS_CMD_HEADER_H_
#define VEXO_COMP_CORE_CS_CMD_HEADER_H_

#include <cstdint>

#include "comp/core/cs_packet_header.h"

namespace AVE {

enum CmdFlags : uint8_t {
  kCmdFlagAckWanted = 0x01,
  kCmdFlagRequest = 0x02,
};

// Command numbers ("client" is this system, "server" the media server).
enum CmdNumber : uint32_t {
  kCmdClientHello = 11,
  kCmdServerHello = 21,
  kCmdCreateSession = 32,
  kCmdSessionInfoAddr = 42,  // session info with the external address
  kCmdSessionInfo = 43,
  kCmdSessionFailed = 44,
  kCmdHeartBeat1 = 55,
  kCmdHeartBeat2 = 66,
  kCmdHeartBeat3 = 77,
  kCmdCloseSession = 88,
  kCmdPublish = 101,
  kCmdPublishBegin = 102,
  kCmdPublishDenied = 103,
  kCmdPlay = 111,
  kCmdPlayBegin = 112,
  kCmdPlayDenied = 113,
  kCmdAck = 200,
  kCmdStreamBegin = 601,
  kCmdStreamEnd = 602,
  kCmdStreamMessage = 603,
  kCmdStreamPropertyUpdate = 604,
  kCmdSinkAbility = 701,
  kCmdRequestPoster = 703,
  kCmdMetadata = 704,
  kCmdStreamStatus = 750,
  kCmdActiveVideoPlay = 751,
  kCmdActiveAudioPlay = 752,
  kCmdAuthRequest = 760,
  kCmdAuthResponse = 761,
};

// Offsets in the packet.
constexpr int kCmdFlagsOffset = 12;
constexpr int kCmdNumberOffset = 13;
constexpr int kCmdRequestIdOffset = 16;
// The payload starts here; no control packet is shorter.
constexpr int kCmdHeadSize = 24;

// The two constant fields: the command sender's resend budget in ms and the
// number of sends over UDP within it. Nothing reads them back.
constexpr uint16_t kCmdResendBudgetMs = 10000;
constexpr uint16_t kCmdSendCount = 8;

// The acknowledgement that this system writes: the 24-byte head (flags 0,
// command 200) and result, value2, value3, all 0.
constexpr int kCmdAckSize = 36;

struct CmdHeader {
  uint8_t flags = 0;
  uint32_t command = 0;  // low 24 bits used
  uint32_t request_id = 0;
  uint16_t resend_budget_ms = 0;
  uint16_t send_count = 0;
};

// Writes the 24-byte head of a control packet: a packet header of kind 1
// whose stamped fields are 0, then `flags`, `command`, request id 0, 10000
// and 8. Returns 24, or -1 (nothing written) when `capacity` is below 24.
int EncodeCmdHead(uint8_t* dst, int capacity, uint8_t flags, uint32_t command);

// Reads bytes 0-23. Returns 24, or -1 (records untouched) when `length` is
// below 24.
int DecodeCmdHead(const uint8_t* src, int length, PacketHeader* packet, CmdHeader* cmd);

}  // namespace AVE

#endif  // VEXO_COMP_CORE_CS_CMD_HEADER_H_
