/*
 * Maps codec, sample-rate and frame-size values to and from the small codes the media headers
 * carry, writes and checks the 17-byte command prefix, and computes the 16-bit packet checksum.
 * The codec and rate lookups search fixed tables in which the index is the wire code. Every
 * function works only on its arguments.
 */
#include "comp/lib_format/media_codes.h"

#include "comp/core/cs_wire.h"

namespace AVE {

namespace {

// An entry's position is its audio wire code, so reordering or inserting entries changes what
// every code means on the wire.
constexpr int kAudioWireCodecs[] = {kCodecAac, kCodecSilk, kCodecOpus, 0x1005,
                                    0x1007,    0x1008,     0x1009,     kCodecMp3};
constexpr int kAudioRates[] = {8000, 16000, 32000, 44100, 48000};
constexpr int kVideoCodecsOfWire[] = {0x200D, 0x200F, 0x2011, 0x2013};

}  // namespace

const char* FormatResultText(int result) {
  switch (result) {
    case kFormatOk:
      return "ok";
    case kFormatShort:
      return "short";
    case kFormatWrongClass:
      return "wrong class";
    case kFormatWrongType:
      return "wrong type";
    case kFormatBadCode:
      return "bad code";
    case kFormatBadLength:
      return "bad length";
    case kFormatBadChecksum:
      return "bad checksum";
    case kFormatNoRoom:
      return "no room";
    case kFormatBadValue:
      return "bad value";
    default:
      // Writers return positive byte counts, so any positive value reads as success in logs.
      return result > 0 ? "ok" : "unknown";
  }
}

int AudioWireCode(int codec) {
  for (int i = 0; i < static_cast<int>(sizeof(kAudioWireCodecs) / sizeof(int)); ++i) {
    if (kAudioWireCodecs[i] == codec) return i;
  }
  return -1;
}

int AudioCodecOfWireCode(int wire_code) {
  if (wire_code < 0 || wire_code >= static_cast<int>(sizeof(kAudioWireCodecs) / sizeof(int))) {
    return -1;
  }
  return kAudioWireCodecs[wire_code];
}

int AudioRateCode(int sample_rate) {
  for (int i = 0; i < static_cast<int>(sizeof(kAudioRates) / sizeof(int)); ++i) {
    if (kAudioRates[i] == sample_rate) return i;
  }
  return -1;
}

int AudioRateOfCode(int code) {
  if (code < 0 || code >= static_cast<int>(sizeof(kAudioRates) / sizeof(int))) return -1;
  return kAudioRates[code];
}

int AudioFrameSizeCode(int samples, int sample_rate) {
  // The fixed sample counts are tested before any duration is computed, so 1024 samples gives 3
  // whatever the rate.
  if (samples == 2048) return 2;
  if (samples == 1024) return 3;
  if (samples == 1152) return 4;
  if (sample_rate <= 0 || samples <= 0) return -1;
  // The 64-bit product keeps large sample counts from overflowing. For example, 960 samples at
  // 48000 Hz gives 960000 / 48000 = 20 ms, code 0. Truncation also makes 882 at 44100 exactly 20.
  const int64_t ms = static_cast<int64_t>(samples) * 1000 / sample_rate;
  if (ms == 20) return 0;
  if (ms == 40) return 1;
  return -1;
}

int AudioFormatToCodes(const MediaFormat& format, AudioFormatCodes* out) {
  if (format.kind() != kMediaAudio) return kFormatBadCode;
  int codec = 0, rate = 0, channels = 0, samples = 0;
  format.GetAudio(&codec, &rate, &channels, &samples, nullptr, nullptr);
  const int wire = AudioWireCode(codec);
  const int rate_code = AudioRateCode(rate);
  // The rate is checked first: a rate of 0 never reaches a division.
  const int size_code = rate_code < 0 ? -1 : AudioFrameSizeCode(samples, rate);
  if (wire < 0 || rate_code < 0 || size_code < 0 || channels < 1 || channels > 2) {
    return kFormatBadCode;
  }
  out->wire_code = static_cast<uint8_t>(wire);
  out->rate_code = static_cast<uint8_t>(rate_code);
  out->stereo = channels == 2;
  out->frame_size_code = static_cast<uint8_t>(size_code);
  return kFormatOk;
}

int VideoWireCode(int codec) {
  switch (codec) {
    case 0x2010:
      return 1;
    case 0x2012:
      return 2;
    case 0x2013:
      return 3;
    default:
      return 0;
  }
}

int VideoCodecOfWireCode(int wire_code) {
  if (wire_code < 0 || wire_code > 3) return -1;
  return kVideoCodecsOfWire[wire_code];
}

int WriteCommandPrefix(uint8_t* dst, int capacity, const CommandPrefix& prefix) {
  const uint8_t kind = prefix.header.kind;
  // The class is checked before the capacity, so a wrong class is reported even for a buffer that
  // is too small.
  if (kind != kPacketAudio && kind != kPacketVideo && kind != kPacketFeedback) {
    return kFormatWrongClass;
  }
  if (capacity < kCommandPrefixSize) return kFormatNoRoom;
  EncodePacketHeader(dst, capacity, prefix.header);
  dst[12] = prefix.type;
  wire::PutU32(dst + 13, prefix.code);
  return kCommandPrefixSize;
}

int ParseCommandPrefix(const uint8_t* packet, int length, CommandPrefix* prefix) {
  // The length must exceed the header size because the type byte that follows the header is read
  // as well.
  if (length <= kPacketHeaderSize) return kFormatShort;
  DecodePacketHeader(packet, length, &prefix->header);
  prefix->type = packet[12];
  // The code is cleared before the checks, so a refused prefix never keeps a code from an earlier
  // packet.
  prefix->code = 0;
  const uint8_t kind = prefix->header.kind;
  if (kind == kPacketAudio || kind == kPacketVideo) {
    if (TypeKind(prefix->type) != kTypeCommand) return kFormatWrongType;
  } else if (kind == kPacketFeedback) {
    if (prefix->type != kDataCommandType) return kFormatWrongType;
  } else {
    return kFormatWrongClass;
  }
  // This check comes only after the class and type checks, so a 13 to 16 byte packet of a wrong
  // class reports its class, not its shortness.
  if (length < kCommandPrefixSize) return kFormatShort;
  prefix->code = wire::GetU32(packet + 13);
  return kFormatOk;
}

uint16_t PacketChecksum16(const uint8_t* bytes, int n) {
  uint32_t sum = 0;
  int i = 0;
  // Bytes pair as little-endian words: 0x01 0x02 0x03 sums to 0x0201 + 0x03 = 0x0204. Only the low
  // 16 bits of the 32-bit sum are returned.
  for (; i + 1 < n; i += 2) sum += bytes[i] + 256u * bytes[i + 1];
  if (i < n) sum += bytes[i];
  return static_cast<uint16_t>(sum);
}

}  // namespace AVE
