// Video packets of the avertp transport (class 3):
//
//   0-11   common header; byte 0 bit 2 set for a side-information frame
//   12     kind << 6 | video wire code << 2 | the frame's two-bit index
//   13     bit 7 last packet of a NAL unit (VP8: of the frame), bit 6 key
//          frame, bit 5 last packet of the frame, bit 4 first packet of the
//          frame, bits 3-0 the frame's tag
//   14-15  video packet sequence
//   16-19  frame timestamp, ms
//   20-21  video packet sequence of the frame's first packet
//   22-    descriptor (wire code 1: layers; 3: VP8), then payload
//
// Layer descriptor (wire code 1): one byte layer << 6 | (n - 1) << 4 |
// mask, then n 16-bit sequences at which layers 1..n begin.
// VP8 descriptor (wire code 3): the payload descriptor of RFC 7741; a writer
// uses the 4-byte form X=1, S on the frame's first packet, I=1 with the
// 15-bit picture id.
//
// Threads: plain functions and values; any thread. VideoPacket points into
// the packet it was parsed from.
#ifndef VEXO_COMP_LIB_FORMAT_VIDEO_PACKET_H_
#define VEXO_COMP_LIB_FORMAT_VIDEO_PACKET_H_

#include <cstdint>

#include "comp/core/cs_packet_header.h"
#include "comp/lib_format/media_codes.h"

namespace AVE {

constexpr int kLayerDescriptorMaxLayers = 4;
constexpr int kVp8DescriptorSize = 4;

// Bytes 12 (less the kind) to 21.
struct VideoMediaHeader {
  uint8_t wire_code = 0;    // 0-15
  uint8_t frame_index = 0;  // 0-3
  bool nal_end = false;
  bool key_frame = false;
  bool frame_end = false;
  bool frame_start = false;
  uint8_t tag = 0;  // 0-15
  uint16_t packet_seq = 0;
  uint32_t timestamp_ms = 0;
  uint16_t first_seq = 0;
};

// Writes the 22-byte header of a kind-0 video packet (header.kind set to 3;
// header.flag2 as given). Gives 22, kFormatNoRoom, or kFormatBadValue for a
// field outside its bits.
int WriteVideoHeader(uint8_t* dst, int capacity, const PacketHeader& header,
                     const VideoMediaHeader& video);

struct LayerDescriptor {
  uint8_t layer = 0;        // 0-3
  uint8_t layer_count = 0;  // n, 1-4
  uint8_t mask = 0;         // 0-15
  uint16_t layer_begin[kLayerDescriptorMaxLayers] = {};
};
// Gives 1 + 2n, kFormatNoRoom, or kFormatBadValue.
int WriteLayerDescriptor(uint8_t* dst, int capacity, const LayerDescriptor& d);

struct Vp8Descriptor {
  bool start = false;  // S: the first packet of a partition
  uint8_t partition = 0;
  bool has_picture_id = false;
  uint16_t picture_id = 0;  // 7 or 15 bits
};
// The 4-byte form. Gives 4, kFormatNoRoom, or kFormatBadValue for a picture
// id above 32767.
int WriteVp8Descriptor(uint8_t* dst, int capacity, bool start, uint16_t picture_id);
// Reads any RFC 7741 descriptor; gives its size, kFormatShort when the
// bytes its flags announce are missing.
int ParseVp8Descriptor(const uint8_t* src, int length, Vp8Descriptor* out);

struct VideoPacket {
  PacketHeader header;
  uint8_t kind = 0;  // 0 or 3
  VideoMediaHeader video;
  LayerDescriptor layers;            // wire code 1
  Vp8Descriptor vp8;                 // wire code 3
  const uint8_t* payload = nullptr;  // after the descriptor
  int payload_length = 0;
};

// Parses a video media packet (class 3, kind 0 or 3). Refuses with
// kFormatShort (under 22 bytes, or a descriptor cut short),
// kFormatWrongClass, kFormatWrongType for kinds 1 and 2, and kFormatBadCode
// for a wire code above 3.
int ParseVideoPacket(const uint8_t* packet, int length, VideoPacket* out);

}  // namespace AVE

#endif  // VEXO_COMP_LIB_FORMAT_VIDEO_PACKET_H_
