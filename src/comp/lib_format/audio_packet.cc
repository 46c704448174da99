/*
 * Builds and reads the audio media packets and the audio stream-information command.
 * WriteAudioPacket checks every frame and sums the packet size before it writes a byte. It then
 * writes the common header, the type byte and the 9-byte media header, followed by either the
 * single frame as-is or a run of length-prefixed blocks. ParseAudioPacket validates one block walk
 * and records pointers into the caller's buffer; AudioBlockReader later walks that same payload to
 * hand out frames. The stream-info pair writes and reads a separate layout that follows the
 * command prefix.
 */
#include "comp/lib_format/audio_packet.h"

#include <cstring>

#include "comp/core/cs_wire.h"

namespace AVE {

namespace {

constexpr uint16_t kConfigBlock = 0x4000;

void WriteMediaHeader(uint8_t* p, const AudioMediaHeader& m) {
  wire::PutU32(p, m.timestamp_ms);
  wire::PutU16(p + 4, m.packet_seq);
  wire::PutU16(p + 6, m.frame_seq);
  // The fields share one byte: rate in bits 5-7, stereo in bit 4, frame size in bits 0-3. For
  // example, rate 3, stereo and size 5 give 0x60|0x10|0x05 = 0x75. WriteAudioPacket range-checks
  // the codes first so the fields cannot spill into each other.
  p[8] = static_cast<uint8_t>(m.rate_code << 5 | (m.stereo ? 0x10 : 0) | m.frame_size_code);
}

void ReadMediaHeader(const uint8_t* p, AudioMediaHeader* m) {
  m->timestamp_ms = wire::GetU32(p);
  m->packet_seq = wire::GetU16(p + 4);
  m->frame_seq = wire::GetU16(p + 6);
  m->rate_code = p[8] >> 5;
  m->stereo = (p[8] & 0x10) != 0;
  m->frame_size_code = p[8] & 0x0F;
}

// The length is ORed into the prefix, so it must stay within 0x3FFF or it would change the block
// kind in the top two bits. The cursor moves past the prefix and the data, so successive calls lay
// blocks end to end.
void PutBlock(uint8_t** p, uint16_t prefix, const uint8_t* data, int length) {
  wire::PutU16(*p, static_cast<uint16_t>(prefix | length));
  if (length > 0) std::memcpy(*p + 2, data, static_cast<size_t>(length));
  *p += 2 + length;
}

}  // namespace

int WriteAudioPacket(uint8_t* dst, int capacity, const AudioPacketHead& head, const uint8_t* config,
                     int config_length, const AudioFrameRef* frames, int frame_count) {
  // A null configuration counts as empty, whatever length the caller passed.
  if (config == nullptr) config_length = 0;
  if (frame_count < 1 || config_length < 0 || head.wire_code > 63 || head.media.rate_code > 7 ||
      head.media.frame_size_code > 15) {
    return kFormatBadValue;
  }
  // Blocks are used whenever there is configuration or more than one frame. One 50-byte frame
  // alone gives 22 + 50 = 72 bytes. Adding 4 configuration bytes gives 22 + (2+4) + (2+50) = 80.
  const bool blocks = config_length > 0 || frame_count > 1;
  // A kind-0 packet must carry at least one byte to be told from a cut one.
  if (!blocks && frames[0].length == 0) return kFormatBadValue;
  // The packet limit keeps every block below 16384 bytes.
  static_assert(kMediaPacketLimit < kAudioBlockMaxLength, "block lengths fit their 14 bits");
  if (config_length > kMediaPacketLimit) return kFormatNoRoom;
  int total = kMediaHeaderSize + (config_length > 0 ? 2 + config_length : 0);
  bool voice = false;
  for (int i = 0; i < frame_count; ++i) {
    const int n = frames[i].length;
    if (n < 0 || (n > 0 && frames[i].data == nullptr)) return kFormatBadValue;
    // Each frame is bounded before it is added, and the sum is checked after every frame, so the
    // running int total cannot overflow.
    if (n > kMediaPacketLimit) return kFormatNoRoom;
    total += n + (blocks ? 2 : 0);
    if (total > kMediaPacketLimit) return kFormatNoRoom;
    // The packet counts as voice if any frame is; flag2 is set only when none is.
    voice = voice || frames[i].voice;
  }
  // Capacity is compared only once the full size is known, so a refusal writes nothing into dst.
  if (total > capacity) return kFormatNoRoom;

  PacketHeader header = head.header;
  header.kind = kPacketAudio;
  header.flag2 = !voice;
  EncodePacketHeader(dst, capacity, header);
  // The kind goes in the top two bits and the wire code in the low six; wire_code was already
  // checked to be at most 63.
  dst[12] = static_cast<uint8_t>((blocks ? kTypeBlocks : kTypeMedia) << 6 | head.wire_code);
  WriteMediaHeader(dst + 13, head.media);
  uint8_t* p = dst + kMediaHeaderSize;
  if (!blocks) {
    if (frames[0].length > 0) std::memcpy(p, frames[0].data, static_cast<size_t>(frames[0].length));
    return total;
  }
  // The configuration block is written before the frames. The parser keeps the last configuration
  // block it meets.
  if (config_length > 0) PutBlock(&p, kConfigBlock, config, config_length);
  for (int i = 0; i < frame_count; ++i) PutBlock(&p, 0, frames[i].data, frames[i].length);
  return total;
}

int ParseAudioPacket(const uint8_t* packet, int length, AudioPacket* out) {
  // This one check covers everything read at fixed offsets up to byte 21.
  if (length < kMediaHeaderSize) return kFormatShort;
  PacketHeader header;
  DecodePacketHeader(packet, length, &header);
  if (header.kind != kPacketAudio) return kFormatWrongClass;
  const uint8_t kind = TypeKind(packet[12]);
  if (kind != kTypeMedia && kind != kTypeBlocks) return kFormatWrongType;
  const uint8_t wire_code = packet[12] & 0x3F;
  if (AudioCodecOfWireCode(wire_code) < 0) return kFormatBadCode;

  const uint8_t* payload = packet + kMediaHeaderSize;
  const int payload_length = length - kMediaHeaderSize;
  int frames = 0;
  const uint8_t* config = nullptr;
  int config_length = 0;
  if (kind == kTypeMedia) {
    // A kind-0 packet must have at least one byte of payload, matching what the writer produces.
    if (payload_length == 0) return kFormatShort;
    frames = 1;
  } else {
    int left = payload_length;
    const uint8_t* p = payload;
    // The loop must end exactly at the payload's end. For example, payload 00 03 a b c 40 01 x
    // holds one 3-byte frame and then a 1-byte configuration, leaving 0 bytes and giving frames =
    // 1. A single stray trailing byte is refused.
    while (left > 0) {
      if (left < 2) return kFormatBadLength;
      const uint16_t prefix = wire::GetU16(p);
      const int n = prefix & kAudioBlockMaxLength;
      // Prefix top bits 2 or 3 are refused, and so is a block longer than the bytes left after its
      // prefix.
      if ((prefix >> 14) > 1 || n > left - 2) return kFormatBadLength;
      if ((prefix >> 14) == 1) {
        config = p + 2;
        config_length = n;
      } else {
        ++frames;
      }
      p += 2 + n;
      left -= 2 + n;
    }
  }
  // *out is filled only after every check passes, so a refused packet leaves it unchanged.
  out->header = header;
  out->kind = kind;
  out->wire_code = wire_code;
  ReadMediaHeader(packet + 13, &out->media);
  out->voice = !header.flag2;
  out->payload = payload;
  out->payload_length = payload_length;
  out->frame_count = frames;
  out->config = config;
  out->config_length = config_length;
  return kFormatOk;
}

// A kind-0 payload is returned whole, once. For blocks, configuration blocks are skipped, and a
// block running past the payload ends the walk with false.
bool AudioBlockReader::NextFrame(const uint8_t** data, int* length) {
  if (kind_ == kTypeMedia) {
    if (left_ <= 0) return false;
    *data = p_;
    *length = left_;
    left_ = 0;
    return true;
  }
  while (left_ >= 2) {
    const uint16_t prefix = wire::GetU16(p_);
    const int n = prefix & kAudioBlockMaxLength;
    if (n > left_ - 2) return false;
    const uint8_t* block = p_ + 2;
    p_ += 2 + n;
    left_ -= 2 + n;
    // Top bits 0 mark a frame. Any other block has already been stepped over, and the loop moves
    // on to the next one.
    if ((prefix >> 14) == 0) {
      *data = block;
      *length = n;
      return true;
    }
  }
  return false;
}

int WriteAudioStreamInfo(uint8_t* dst, int capacity, const AudioStreamInfo& info) {
  const int config_length = info.config == nullptr ? 0 : info.config_length;
  // The configuration length must fit in the single length byte.
  if (config_length < 0 || config_length > 255) return kFormatBadValue;
  // The total is the prefix, plus 4 timestamp bytes, 1 length byte, the configuration, and 1 byte
  // each for the wire code and channel count.
  const int total = kCommandPrefixSize + 4 + 1 + config_length + 2;
  if (total > capacity) return kFormatNoRoom;
  CommandPrefix prefix;
  prefix.header = info.header;
  prefix.header.kind = kPacketAudio;
  prefix.type = kAudioCommandType;
  prefix.code = kAudioStreamInfoCommand;
  // The result is not checked here because capacity was already compared against the full total.
  WriteCommandPrefix(dst, capacity, prefix);
  uint8_t* p = dst + kCommandPrefixSize;
  wire::PutU32(p, info.timestamp_ms);
  p[4] = static_cast<uint8_t>(config_length);
  if (config_length > 0) std::memcpy(p + 5, info.config, static_cast<size_t>(config_length));
  p[5 + config_length] = info.wire_code;
  p[6 + config_length] = info.channels;
  return total;
}

int ParseAudioStreamInfo(const uint8_t* packet, int length, AudioStreamInfo* out) {
  CommandPrefix prefix;
  const int r = ParseCommandPrefix(packet, length, &prefix);
  if (r != kFormatOk) return r;
  if (prefix.header.kind != kPacketAudio) return kFormatWrongClass;
  if (prefix.code != kAudioStreamInfoCommand) return kFormatWrongType;
  // This first check ensures the timestamp and the length byte are present before p[4] is read.
  if (length < kCommandPrefixSize + 5) return kFormatShort;
  const uint8_t* p = packet + kCommandPrefixSize;
  const int config_length = p[4];
  // This check covers the configuration, the wire code and the channel byte. With L = 3, at least
  // prefix + 10 bytes are needed.
  if (length < kCommandPrefixSize + 7 + config_length) return kFormatShort;
  const uint8_t wire_code = p[5 + config_length];
  const uint8_t channels = p[6 + config_length];
  if (AudioCodecOfWireCode(wire_code) < 0 || channels < 1 || channels > 2) return kFormatBadCode;
  out->header = prefix.header;
  out->timestamp_ms = wire::GetU32(p);
  out->config = config_length > 0 ? p + 5 : nullptr;
  out->config_length = config_length;
  out->wire_code = wire_code;
  out->channels = channels;
  return kFormatOk;
}

}  // namespace AVE
