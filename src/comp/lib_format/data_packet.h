// Data packets a sender writes in the avertp data class (4):
//
// User data (byte 12 = 1); a message is cut into packets of at most 1100
// bytes:
//   0-11   common header
//   12     1
//   13     1 on the message's last packet, else 0
//   14-15  fragment number, one per user-data packet of the sink
//   16-17  fragment number of the message's first packet
//   18-21  zero
//   22-    message bytes
//
// Network quality record (byte 12 = 0), 15 bytes: common header with the
// record counter in bytes 2-3, byte 12 = 0, bytes 13 and 14 the two values.
//
// Receiver feedback commands of the same class (byte 12 = 2) are in
// feedback.h.
// Threads: plain functions and values; any thread. UserDataPacket points
// into the packet it was parsed from; a CUserDataSplitter is used by one
// thread at a time.
#ifndef VEXO_COMP_LIB_FORMAT_DATA_PACKET_H_
#define VEXO_COMP_LIB_FORMAT_DATA_PACKET_H_

#include <cstdint>

#include "comp/core/cs_packet_header.h"
#include "comp/lib_format/media_codes.h"

namespace AVE {

constexpr uint8_t kDataTypeQuality = 0;
constexpr uint8_t kDataTypeUserData = 1;
constexpr int kQualityRecordSize = 15;

struct UserDataHead {
  bool last = false;
  uint16_t fragment = 0;
  uint16_t first_fragment = 0;
};

// Writes one user-data packet with `length` (0-1100) message bytes
// (header.kind set to 4). Gives 22 + length, kFormatNoRoom, or
// kFormatBadValue for a length outside 0-1100.
int WriteUserDataPacket(uint8_t* dst, int capacity, const PacketHeader& header,
                        const UserDataHead& head, const uint8_t* bytes, int length);

struct UserDataPacket {
  PacketHeader header;
  UserDataHead head;
  const uint8_t* bytes = nullptr;
  int length = 0;
};
// Parses a user-data packet: kFormatShort under 22 bytes, kFormatWrongClass,
// kFormatWrongType when byte 12 is not 1, kFormatBadValue when byte 13 is
// neither 0 nor 1. Bytes 18-21 are not read.
int ParseUserDataPacket(const uint8_t* packet, int length, UserDataPacket* out);

// Cuts one message into user-data packets, taking fragment numbers from
// `next_fragment` on; an empty message is one packet without bytes. The
// message must live while the splitter writes.
class CUserDataSplitter {
 public:
  CUserDataSplitter(const uint8_t* message, int length, uint16_t next_fragment);

  // Writes the next packet of the message. Gives its length; 0 once the
  // message is out; kFormatNoRoom (nothing consumed) when `capacity` is too
  // small.
  int Next(uint8_t* dst, int capacity, const PacketHeader& header);

  // The fragment number the next packet (of this or the next message) takes.
  uint16_t next_fragment() const { return next_; }

 private:
  const uint8_t* message_;
  int left_;
  bool started_ = false;
  uint16_t first_;
  uint16_t next_;
};

struct QualityRecord {
  PacketHeader header;  // the record counter in header.seq
  uint8_t type = kDataTypeQuality;
  uint8_t value_1 = 0;
  uint8_t value_2 = 0;
};
// Writes the 15 bytes with byte 12 = 0 (header.kind set to 4). Gives 15 or
// kFormatNoRoom.
int WriteQualityRecord(uint8_t* dst, int capacity, const QualityRecord& record);
// Reads a data-class record of at least 15 bytes: byte 12 as its type,
// bytes 13 and 14 as the values. kFormatShort or kFormatWrongClass.
int ParseQualityRecord(const uint8_t* packet, int length, QualityRecord* out);

}  // namespace AVE

#endif  // VEXO_COMP_LIB_FORMAT_DATA_PACKET_H_
