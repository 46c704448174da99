/*
 * Writes and reads the 22-byte video media header and the payload descriptor that may follow it: a
 * layer descriptor for wire code 1, a VP8 descriptor for wire code 3. ParseVideoPacket checks the
 * header, picks the descriptor by wire code, and returns the remaining payload as a pointer into
 * the packet. Writers check their values before the capacity, and parsers write their output only
 * once every check has passed.
 */
#include "comp/lib_format/video_packet.h"

#include "comp/core/cs_wire.h"

namespace AVE {

int WriteVideoHeader(uint8_t* dst, int capacity, const PacketHeader& header,
                     const VideoMediaHeader& v) {
  // Each field must fit its bit width: 4 bits for the wire code, 2 for the frame index and 4 for
  // the tag.
  if (v.wire_code > 15 || v.frame_index > 3 || v.tag > 15) return kFormatBadValue;
  if (capacity < kMediaHeaderSize) return kFormatNoRoom;
  PacketHeader h = header;
  // The class is always video, whatever kind the caller's header carries.
  h.kind = kPacketVideo;
  EncodePacketHeader(dst, capacity, h);
  // For example, wire code 3 with frame index 1 gives 3 << 2 | 1 = 0x0D.
  dst[12] = static_cast<uint8_t>(v.wire_code << 2 | v.frame_index);
  dst[13] = static_cast<uint8_t>((v.nal_end ? 0x80 : 0) | (v.key_frame ? 0x40 : 0) |
                                 (v.frame_end ? 0x20 : 0) | (v.frame_start ? 0x10 : 0) | v.tag);
  wire::PutU16(dst + 14, v.packet_seq);
  wire::PutU32(dst + 16, v.timestamp_ms);
  wire::PutU16(dst + 20, v.first_seq);
  return kMediaHeaderSize;
}

int WriteLayerDescriptor(uint8_t* dst, int capacity, const LayerDescriptor& d) {
  if (d.layer > 3 || d.layer_count < 1 || d.layer_count > kLayerDescriptorMaxLayers ||
      d.mask > 15) {
    return kFormatBadValue;
  }
  const int size = 1 + 2 * d.layer_count;
  if (capacity < size) return kFormatNoRoom;
  // The layer count is stored minus one in bits 5-4, so layer 2 of 2 layers with mask 5 gives 0x80
  // | 0x10 | 5 = 0x95, followed by 4 bytes of layer starts.
  dst[0] = static_cast<uint8_t>(d.layer << 6 | (d.layer_count - 1) << 4 | d.mask);
  for (int i = 0; i < d.layer_count; ++i) wire::PutU16(dst + 1 + 2 * i, d.layer_begin[i]);
  return size;
}

int WriteVp8Descriptor(uint8_t* dst, int capacity, bool start, uint16_t picture_id) {
  if (picture_id > 0x7FFF) return kFormatBadValue;
  if (capacity < kVp8DescriptorSize) return kFormatNoRoom;
  dst[0] = static_cast<uint8_t>(0x80 | (start ? 0x10 : 0));
  dst[1] = 0x80;
  wire::PutU16(dst + 2, static_cast<uint16_t>(0x8000 | picture_id));
  return kVp8DescriptorSize;
}

int ParseVp8Descriptor(const uint8_t* src, int length, Vp8Descriptor* out) {
  if (length < 1) return kFormatShort;
  Vp8Descriptor d;
  d.start = (src[0] & 0x10) != 0;
  d.partition = src[0] & 0x07;
  int pos = 1;
  if ((src[0] & 0x80) != 0) {
    if (length < 2) return kFormatShort;
    const uint8_t x = src[1];
    pos = 2;
    if ((x & 0x80) != 0) {  // I: picture id, 7 or 15 bits
      if (length < pos + 1) return kFormatShort;
      // The top bit of the first id byte selects the 15-bit form; 0x80 0x05 reads as id 5 over 2
      // bytes.
      if ((src[pos] & 0x80) != 0) {
        if (length < pos + 2) return kFormatShort;
        d.picture_id = wire::GetU16(src + pos) & 0x7FFF;
        pos += 2;
      } else {
        d.picture_id = src[pos];
        pos += 1;
      }
      d.has_picture_id = true;
    }
    if ((x & 0x40) != 0) ++pos;  // L: TL0PICIDX
    if ((x & 0x30) != 0) ++pos;  // T or K: TID / KEYIDX byte
    // The L, T and K bytes are skipped unread, and this one check covers them all, so a descriptor
    // cut off inside them counts as short.
    if (length < pos) return kFormatShort;
  }
  *out = d;
  return pos;
}

int ParseVideoPacket(const uint8_t* packet, int length, VideoPacket* out) {
  if (length < kMediaHeaderSize) return kFormatShort;
  PacketHeader header;
  DecodePacketHeader(packet, length, &header);
  if (header.kind != kPacketVideo) return kFormatWrongClass;
  const uint8_t kind = TypeKind(packet[12]);
  // Kind 3 is read exactly like kind 0; FEC and command packets are refused.
  if (kind != kTypeMedia && kind != kTypeBlocks) return kFormatWrongType;
  VideoMediaHeader v;
  v.wire_code = (packet[12] >> 2) & 0x0F;
  v.frame_index = packet[12] & 3;
  // Only wire codes 0-3 have a codec, so codes 4-15 are refused even though the field holds 4
  // bits.
  if (VideoCodecOfWireCode(v.wire_code) < 0) return kFormatBadCode;
  const uint8_t b13 = packet[13];
  v.nal_end = (b13 & 0x80) != 0;
  v.key_frame = (b13 & 0x40) != 0;
  v.frame_end = (b13 & 0x20) != 0;
  v.frame_start = (b13 & 0x10) != 0;
  v.tag = b13 & 0x0F;
  v.packet_seq = wire::GetU16(packet + 14);
  v.timestamp_ms = wire::GetU32(packet + 16);
  v.first_seq = wire::GetU16(packet + 20);

  const uint8_t* rest = packet + kMediaHeaderSize;
  int left = length - kMediaHeaderSize;
  LayerDescriptor layers;
  Vp8Descriptor vp8;
  if (v.wire_code == 1) {
    if (left < 1) return kFormatShort;
    layers.layer = rest[0] >> 6;
    // For example, a first byte of 0x50 means layer 1, a count of 2 and mask 0, so the descriptor
    // takes 5 bytes.
    layers.layer_count = static_cast<uint8_t>(((rest[0] >> 4) & 3) + 1);
    layers.mask = rest[0] & 0x0F;
    const int size = 1 + 2 * layers.layer_count;
    if (left < size) return kFormatShort;
    for (int i = 0; i < layers.layer_count; ++i) {
      layers.layer_begin[i] = wire::GetU16(rest + 1 + 2 * i);
    }
    rest += size;
    left -= size;
  } else if (v.wire_code == 3) {
    const int size = ParseVp8Descriptor(rest, left, &vp8);
    if (size < 0) return size;
    rest += size;
    left -= size;
  }
  // The payload points into the caller's packet and is valid only as long as that packet is.
  out->header = header;
  out->kind = kind;
  out->video = v;
  out->layers = layers;
  out->vp8 = vp8;
  out->payload = rest;
  out->payload_length = left;
  return kFormatOk;
}

}  // namespace AVE
