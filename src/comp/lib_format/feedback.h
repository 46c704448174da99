// Receiver feedback: the media-class commands with which the receivers of an
// avertp stream answer its sender. Each begins with the 17-byte command
// prefix (media_codes.h: header, type byte, 32-bit code):
//
//   class code
//   2     200  audio retransmission request
//   2     301  acknowledgement, first form
//   2     302  acknowledgement, second form
//   3     100  traffic status
//   3     101  viewer traffic status
//   3     200  video retransmission request
//   3     201  video request of a receiver that has no video yet
//   4     100  user-data retransmission request (always counted)
//
// Request entry (5 bytes): 16-bit sequence, request number byte, 16-bit
// credit. Counted form: count byte N after the prefix, N entries, then
// bytes a sender ignores (receivers append their loss byte). Base form
// (audio and video under protocol 0x21): as many whole entries as follow.
//
// Decoders take the whole packet, check the prefix as ParseCommandPrefix
// does and then the command's own length rules; a packet that fails is
// refused whole. Encoders write whole packets; header.kind is theirs to set.
// Threads: plain functions and values; any thread. A RetransmitRequest
// points into the packet it was decoded from.
#ifndef VEXO_COMP_LIB_FORMAT_FEEDBACK_H_
#define VEXO_COMP_LIB_FORMAT_FEEDBACK_H_

#include <cstdint>

#include "comp/core/cs_packet_header.h"
#include "comp/lib_format/media_codes.h"

namespace AVE {

enum FeedbackCommand : uint32_t {
  kCmdTrafficStatus = 100,        // class 3
  kCmdUserDataRequest = 100,      // class 4
  kCmdViewerTrafficStatus = 101,  // class 3
  kCmdRetransmitRequest = 200,    // classes 2 and 3
  kCmdVideoRequestNoVideo = 201,  // class 3
  kCmdAckFirstForm = 301,         // class 2
  kCmdAckSecondForm = 302,        // class 2
};

constexpr int kRequestEntrySize = 5;
constexpr int kMaxCountedEntries = 255;

struct RetransmitEntry {
  uint16_t seq = 0;
  uint8_t request_number = 0;
  uint16_t credit = 0;
};

struct RetransmitRequest {
  CommandPrefix prefix;
  int count = 0;
  const uint8_t* entries = nullptr;  // count * 5 bytes
  bool has_loss = false;             // a byte follows the counted entries
  uint8_t loss = 0;
  RetransmitEntry Entry(int i) const {
    const uint8_t* p = entries + kRequestEntrySize * i;
    return {static_cast<uint16_t>(p[0] << 8 | p[1]), p[2], static_cast<uint16_t>(p[3] << 8 | p[4])};
  }
};

// Counted form: kFormatShort under 18 bytes, kFormatBadLength when fewer
// than N entries follow.
int DecodeCountedRequest(const uint8_t* packet, int length, RetransmitRequest* out);
// Base form: kFormatShort under 17 bytes; a tail shorter than an entry is
// left unread.
int DecodeBaseRequest(const uint8_t* packet, int length, RetransmitRequest* out);

// `prefix` gives the header (its kind is the class), type byte and code.
// Counted form with the loss byte after the entries when `with_loss`; gives
// the length, kFormatNoRoom, or kFormatBadValue for more than 255 entries.
int EncodeCountedRequest(uint8_t* dst, int capacity, const CommandPrefix& prefix,
                         const RetransmitEntry* entries, int count, bool with_loss, uint8_t loss);
int EncodeBaseRequest(uint8_t* dst, int capacity, const CommandPrefix& prefix,
                      const RetransmitEntry* entries, int count);

// 301: audio and video acknowledgement and their 16-bit sum. At least 23
// bytes (else kFormatShort); a sum that does not match is
// kFormatBadChecksum.
struct AckFirstForm {
  CommandPrefix prefix;
  uint16_t audio = 0;
  uint16_t video = 0;
};
int DecodeAckFirstForm(const uint8_t* packet, int length, AckFirstForm* out);
// Writes 23 bytes (class 2, type 0x80, code 301).
int EncodeAckFirstForm(uint8_t* dst, int capacity, const PacketHeader& header, uint16_t audio,
                       uint16_t video);

// 302: the 16-bit packet checksum of every byte after it, then the audio,
// video and user-data acknowledgements and the next expected user-data
// sequence. At least 27 bytes; a checksum that does not match is
// kFormatBadChecksum.
struct AckSecondForm {
  CommandPrefix prefix;
  uint16_t audio = 0;
  uint16_t video = 0;
  uint16_t user_data = 0;
  uint16_t next_user_data = 0;
};
int DecodeAckSecondForm(const uint8_t* packet, int length, AckSecondForm* out);
// Writes 27 bytes (class 2, type 0x80, code 302).
int EncodeAckSecondForm(uint8_t* dst, int capacity, const AckSecondForm& ack);

// 100 of class 3. At least 29 bytes (status, bandwidth, ts); SudStatus from
// 33 bytes, else 0; level and value from 38 bytes, else 0 and -1.
struct TrafficStatus {
  CommandPrefix prefix;
  int32_t status = 0;     // 1 over-use, 0 normal, -1 under-use
  int32_t bandwidth = 0;  // kbit/s; negative = unknown
  uint32_t ts = 0;
  uint32_t sud_status = 0;
  uint8_t level = 0;
  int32_t value = -1;
};
int DecodeTrafficStatus(const uint8_t* packet, int length, TrafficStatus* out);
// Writes the 38-byte form (class 3, type 0x80, code 100).
int EncodeTrafficStatus(uint8_t* dst, int capacity, const TrafficStatus& status);

// 101 of class 3. At least 33 bytes.
struct ViewerTrafficStatus {
  CommandPrefix prefix;
  uint32_t broadcaster = 0;
  uint32_t view = 0;
  int8_t status = 0;
  int32_t bandwidth = 0;
  uint16_t value = 0;
  uint8_t lost = 0;
};
int DecodeViewerTrafficStatus(const uint8_t* packet, int length, ViewerTrafficStatus* out);
// Writes 33 bytes (class 3, type 0x80, code 101).
int EncodeViewerTrafficStatus(uint8_t* dst, int capacity, const ViewerTrafficStatus& status);

}  // namespace AVE

#endif  // VEXO_COMP_LIB_FORMAT_FEEDBACK_H_
