// What the avertp media packets share: the media type byte (byte 12), the
// codec, sample-rate and frame-size codes of the media headers, the 17-byte
// command prefix of media-class commands, the 16-bit packet checksum and the
// results of every parser and writer of this folder.
//
// All multi-byte numbers are big-endian. Parsers never read past the length
// they are given and refuse a short or inconsistent packet whole; writers
// write nothing past the capacity they are given and, on a refusal, leave the
// buffer's contents unspecified. Nothing allocates.
// Threads: plain functions without state; any thread.
#ifndef VEXO_COMP_LIB_FORMAT_MEDIA_CODES_H_
#define VEXO_COMP_LIB_FORMAT_MEDIA_CODES_H_

#include <cstdint>

#include "comp/core/cs_packet_header.h"
#include "comp/core/media_format.h"

namespace AVE {

// Results. Writers give the bytes written (> 0) or one of these; parsers 0
// or one of these.
enum FormatResult : int {
  kFormatOk = 0,
  kFormatShort = -1,        // fewer bytes than the packet's fields need
  kFormatWrongClass = -2,   // byte 0's class is not the one expected
  kFormatWrongType = -3,    // the type byte's kind or value is not handled
  kFormatBadCode = -4,      // a codec, rate or frame-size code outside its table
  kFormatBadLength = -5,    // a block or count that runs past the packet
  kFormatBadChecksum = -6,  // a sum or checksum that does not match
  kFormatNoRoom = -7,       // a writer's capacity or the packet limit is too small
  kFormatBadValue = -8,     // a writer's argument outside what the format carries
};

// A short text for logs ("short", "no room", ...); "unknown" for other values.
const char* FormatResultText(int result);

// Bytes of the media packets a sender writes: at most 1122 of header and
// payload (the rest of the 1152-byte buffer is headroom for encryption and
// FEC); audio and video headers take 22 of them.
constexpr int kMediaPacketLimit = 1122;
constexpr int kMediaHeaderSize = 22;
constexpr int kMediaPayloadRoom = kMediaPacketLimit - kMediaHeaderSize;  // 1100

// The kind in bits 7-6 of the type byte of audio and video packets.
enum MediaTypeKind : uint8_t {
  kTypeMedia = 0,    // one frame (audio) or the video payload
  kTypeFec = 1,      // forward error correction packet
  kTypeCommand = 2,  // command: a 32-bit command code follows
  kTypeBlocks = 3,   // audio: length-prefixed blocks; video: read as kind 0
};
inline uint8_t TypeKind(uint8_t type_byte) { return type_byte >> 6; }

// Audio wire codes (bits 5-0 of the type byte) from and to the codec code of
// a MediaFormat: AAC 0, SILK 1, Opus 2, 0x1005 3, 0x1007 4, 0x1008 5,
// 0x1009 6, MP3 7. -1 for a code outside the table.
int AudioWireCode(int codec);
int AudioCodecOfWireCode(int wire_code);

// Sample-rate codes: 8000 0, 16000 1, 32000 2, 44100 3, 48000 4; -1 for any
// other rate or code.
int AudioRateCode(int sample_rate);
int AudioRateOfCode(int code);

// The frame-size code of `samples` per frame at `sample_rate`, tested in this
// order: 2048 gives 2, 1024 gives 3, 1152 gives 4, a 20 ms frame 0, a 40 ms
// frame 1 (milliseconds by integer division). -1 for anything else, and for
// a rate of 0 or below without computing a duration.
int AudioFrameSizeCode(int samples, int sample_rate);

// The codes an audio format travels with; valid only when every field has a
// code and the format has 1 or 2 channels.
struct AudioFormatCodes {
  uint8_t wire_code = 0;
  uint8_t rate_code = 0;
  bool stereo = false;
  uint8_t frame_size_code = 0;
};
// kFormatOk, or kFormatBadCode when the format is not audio or one of its
// fields has no code (MP3 at 8 or 16 kHz, with 576 samples per frame, has
// none).
int AudioFormatToCodes(const MediaFormat& format, AudioFormatCodes* out);

// Video wire codes (bits 5-2 of the type byte): 0x2010 gives 1 (layered
// payload), 0x2012 2, 0x2013 3 (VP8), every other codec 0. A receiver maps
// 0-3 to 0x200D, 0x200F, 0x2011 and 0x2013; -1 for other wire codes.
int VideoWireCode(int codec);
int VideoCodecOfWireCode(int wire_code);

// The 17-byte prefix of a media-class command: the common header, the type
// byte (kind 2 in the audio and video classes, exactly 2 in the data class)
// and the 32-bit command code.
constexpr int kCommandPrefixSize = 17;
constexpr uint8_t kAudioCommandType = 0x80;
constexpr uint8_t kDataCommandType = 2;

struct CommandPrefix {
  PacketHeader header;
  uint8_t type = 0;
  uint32_t code = 0;
};
// Writes the 17 bytes; the class is header.kind (2, 3 or 4). Gives 17,
// kFormatNoRoom or kFormatWrongClass.
int WriteCommandPrefix(uint8_t* dst, int capacity, const CommandPrefix& prefix);

// The checks a sink makes on a received command, in this order:
//   more than 12 bytes                  else kFormatShort
//   class 2, 3 or 4                     else kFormatWrongClass
//   type kind 2 (class 2, 3) or type 2 (class 4)   else kFormatWrongType
//   more than 16 bytes                  else kFormatShort
// `*prefix` is filled as far as the packet goes (header from 13 bytes on,
// type byte too), so a caller can log the length, class and type it refused.
int ParseCommandPrefix(const uint8_t* packet, int length, CommandPrefix* prefix);

// The 16-bit packet checksum: the sum modulo 65536 of the little-endian
// 16-bit words formed by each byte pair (byte i + 256 * byte i+1), plus the
// last byte alone when n is odd. Written big-endian where it travels.
uint16_t PacketChecksum16(const uint8_t* bytes, int n);

}  // namespace AVE

#endif  // VEXO_COMP_LIB_FORMAT_MEDIA_CODES_H_
