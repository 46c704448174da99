// The 12-byte header that begins every avertp packet, control and media alike:
//   byte 0     kind << 4 | flag3 << 3 | flag2 << 2 | flag1 << 1 | flag0
//   byte 1     version, always 0x21
//   bytes 2-3  sequence number
//   byte 4     channel id
//   bytes 5-7  session id (24 bits)
//   bytes 8-11 the sender's engine clock (ms) at sending
// all big-endian. flag3 marks a re-sent or FEC-rebuilt packet, flag0 an
// enciphered one; flag2 belongs to the packet's kind (audio: none of its
// frames is voice; video: a side-information frame). flag1 is set by the
// retransmission store on the copies it serves (retransmitter.h); a received
// media packet with it set is left out of the loss statistics (cs_channel.h).
#ifndef VEXO_COMP_CORE_CS_PACKET_HEADER_H_
#define VEXO_COMP_CORE_CS_PACKET_HEADER_H_

#include <cstdint>

namespace AVE {

enum PacketKind : uint8_t {
  kPacketFiller = 0,   // probe filler
  kPacketControl = 1,  // command or acknowledgement
  kPacketAudio = 2,
  kPacketVideo = 3,
  // Data: user data (byte 12 = 1) and network-quality records (byte 12 = 0)
  // from a sender; receiver feedback commands (byte 12 = 2) to a sender.
  kPacketFeedback = 4,
};

constexpr int kPacketHeaderSize = 12;
constexpr uint8_t kPacketVersion = 0x21;
// The session id of a connection that has none yet.
constexpr uint32_t kNoSessionId = 0xFFFFFF;

// The header as writers fill it. Writers that send through a packet channel
// leave seq, channel_id, session_id and timestamp 0 when the channel is to
// stamp them (CCSChannel::SendPacket).
struct PacketHeader {
  uint8_t kind = 0;  // 0-15
  bool flag3 = false;
  bool flag0 = false;
  uint16_t seq = 0;
  uint8_t channel_id = 0;
  uint32_t session_id = 0;  // low 24 bits used
  uint32_t timestamp = 0;
  bool flag2 = false;
};

// Writes the 12 header bytes into `dst`. Returns 12, or -1 (nothing written)
// when `capacity` is below 12.
int EncodePacketHeader(uint8_t* dst, int capacity, const PacketHeader& header);

// Reads bytes 0-11 into *header (flag1 and the version byte are not kept).
// Returns 12, or -1 (header untouched) when `length` is below 12.
int DecodePacketHeader(const uint8_t* src, int length, PacketHeader* header);

}  // namespace AVE

#endif  // VEXO_COMP_CORE_CS_PACKET_HEADER_H_
