// Audio packets of the avertp transport (class 2):
//
//   0-11   common header; byte 0 bit 2 set when no frame of the packet is
//          voice
//   12     type byte: kind << 6 | audio wire code
//   13-16  timestamp of the first frame, ms
//   17-18  audio packet sequence
//   19-20  audio frame sequence of the first frame
//   21     sample-rate code << 5 | stereo << 4 | frame-size code
//   22-    payload
//
// Kind 0 carries one frame that fills the payload. Kind 3 carries blocks,
// each a 2-byte prefix and its bytes: prefix 0x0000 | n an encoded frame,
// 0x4000 | n the codec configuration (n < 16384). A writer uses kind 3 when
// the format has configuration bytes (the configuration block then comes
// first) or more than one frame goes into the packet, kind 0 otherwise.
//
// The stream information command (type 0x80, command 300) tells receivers
// the format while nothing is sent:
//   0-16 command prefix, 17-20 timestamp ms, 21 configuration length L,
//   22.. configuration, 22+L wire code, 23+L channel count (1 or 2).
//
// Threads: plain functions and values; any thread. AudioPacket points into
// the packet it was parsed from.
#ifndef VEXO_COMP_LIB_FORMAT_AUDIO_PACKET_H_
#define VEXO_COMP_LIB_FORMAT_AUDIO_PACKET_H_

#include <cstdint>

#include "comp/core/cs_packet_header.h"
#include "comp/lib_format/media_codes.h"

namespace AVE {

constexpr uint32_t kAudioStreamInfoCommand = 300;
constexpr int kAudioBlockMaxLength = 0x3FFF;

// Bytes 13-21.
struct AudioMediaHeader {
  uint32_t timestamp_ms = 0;
  uint16_t packet_seq = 0;
  uint16_t frame_seq = 0;
  uint8_t rate_code = 0;  // 0-7
  bool stereo = false;
  uint8_t frame_size_code = 0;  // 0-15
};

// What a writer puts before the payload. header.kind is set to 2 and
// header.flag2 from the frames' voice flags; the other header fields are
// written as given.
struct AudioPacketHead {
  PacketHeader header;
  uint8_t wire_code = 0;  // 0-63
  AudioMediaHeader media;
};

struct AudioFrameRef {
  const uint8_t* data = nullptr;
  int length = 0;
  bool voice = true;  // the encoder's voice flag was exactly 1
};

// Writes one audio media packet with `frame_count` frames (at least one) and
// the configuration bytes (none for a null or empty `config`). Gives the
// packet's length, or kFormatNoRoom when it exceeds `capacity` or the
// 1122-byte limit, kFormatBadValue for no frame, a negative length, a lone
// empty frame (a kind-0 packet needs a byte of payload), or a code outside
// its bits.
int WriteAudioPacket(uint8_t* dst, int capacity, const AudioPacketHead& head, const uint8_t* config,
                     int config_length, const AudioFrameRef* frames, int frame_count);

// A parsed audio media packet; its frames are read with AudioBlockReader.
struct AudioPacket {
  PacketHeader header;
  uint8_t kind = 0;  // 0 or 3
  uint8_t wire_code = 0;
  AudioMediaHeader media;
  bool voice = true;  // byte 0 bit 2 clear
  const uint8_t* payload = nullptr;
  int payload_length = 0;
  int frame_count = 0;
  // The last configuration block of the packet; null and 0 without one.
  const uint8_t* config = nullptr;
  int config_length = 0;
};

// Parses an audio media packet (class 2, kind 0 or 3). Refuses with
// kFormatShort under 22 bytes or a kind-0 packet without payload,
// kFormatWrongClass, kFormatWrongType for kinds 1 and 2, kFormatBadCode for
// a wire code outside the table, and kFormatBadLength when a block runs past
// the packet or its prefix's top bits are 10 or 11.
int ParseAudioPacket(const uint8_t* packet, int length, AudioPacket* out);

// Walks the blocks of a packet that ParseAudioPacket accepted.
class AudioBlockReader {
 public:
  explicit AudioBlockReader(const AudioPacket& packet)
      : p_(packet.payload), left_(packet.payload_length), kind_(packet.kind) {}
  // The next frame in time order; false at the end. Configuration blocks are
  // passed over.
  bool NextFrame(const uint8_t** data, int* length);

 private:
  const uint8_t* p_;
  int left_;
  uint8_t kind_;
};

struct AudioStreamInfo {
  PacketHeader header;  // kind set to 2 by the writer
  uint32_t timestamp_ms = 0;
  const uint8_t* config = nullptr;
  int config_length = 0;  // 0-255
  uint8_t wire_code = 0;
  uint8_t channels = 1;
};

// Gives 24 + config_length, kFormatNoRoom, or kFormatBadValue for a
// configuration of more than 255 bytes.
int WriteAudioStreamInfo(uint8_t* dst, int capacity, const AudioStreamInfo& info);
// Parses command 300 of class 2 (type kind 2). Refuses with the prefix's
// results, kFormatWrongType for another command code, kFormatShort when the
// configuration, code or channel byte is missing, kFormatBadCode for a wire
// code outside the table or a channel count other than 1 or 2.
int ParseAudioStreamInfo(const uint8_t* packet, int length, AudioStreamInfo* out);

}  // namespace AVE

#endif  // VEXO_COMP_LIB_FORMAT_AUDIO_PACKET_H_
