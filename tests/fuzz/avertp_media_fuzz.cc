// The avertp media packet parsers (audio, stream information, video, user
// data, quality records) over arbitrary packets, and their writers over
// fuzzed values. A parser stays within the packet and refuses it whole or
// reads it consistently; whatever a parser accepts writes back and parses to
// the same fields; whatever a writer writes parses back to what it was given.
#include <cstring>
#include <string>
#include <vector>

#include "comp/core/engine_log.h"
#include "comp/lib_format/audio_packet.h"
#include "comp/lib_format/data_packet.h"
#include "comp/lib_format/media_codes.h"
#include "comp/lib_format/video_packet.h"
#include "fuzz/fuzz_support.h"

namespace {

// Silences engine logging during each run; the callback is reset to nullptr before returning.
void Quiet(int, const char*) {}

using Frames = std::vector<std::string>;

// Parsers and writers take unsigned byte pointers and int lengths; these adapt a std::string to
// that form.
const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
int Len(const std::string& s) { return static_cast<int>(s.size()); }
// Bytes as a string; a null pointer with length 0 is the empty string.
std::string Str(const uint8_t* p, int n) {
  // A negative n also yields the empty string.
  return n > 0 ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : "";
}

// Walks the packet with AudioBlockReader, checks that each frame lies inside [begin, begin +
// length), and copies the frames out. The copies let frames from two different buffers be compared
// by value, and the number read must equal frame_count.
Frames ReadFrames(const AVE::AudioPacket& p, const uint8_t* begin, int length) {
  Frames frames;
  AVE::AudioBlockReader reader(p);
  const uint8_t* data = nullptr;
  int n = 0;
  while (reader.NextFrame(&data, &n)) {
    FUZZ_CHECK(n >= 0 && data >= begin && data + n <= begin + length, "a frame within the packet");
    frames.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  FUZZ_CHECK(static_cast<int>(frames.size()) == p.frame_count, "the reader gives every frame");
  return frames;
}

// Compares the six audio media header fields that the writer takes from the head.
bool SameMedia(const AVE::AudioMediaHeader& a, const AVE::AudioMediaHeader& b) {
  return a.timestamp_ms == b.timestamp_ms && a.packet_seq == b.packet_seq &&
         a.frame_seq == b.frame_seq && a.rate_code == b.rate_code && a.stereo == b.stereo &&
         a.frame_size_code == b.frame_size_code;
}

// Parses the packet, rebuilds it from the parsed head, config and frames, and parses the result
// again; the header, voice flag, frames and config must all match.
void Audio(const std::string& packet) {
  const std::string what = fuzz::Hex(packet);
  AVE::AudioPacket p;
  if (AVE::ParseAudioPacket(U8(packet), Len(packet), &p) != AVE::kFormatOk) return;
  // The payload is everything after the kMediaHeaderSize-byte header.
  FUZZ_CHECK(p.payload_length == Len(packet) - AVE::kMediaHeaderSize, "payload is the rest");
  const Frames frames = ReadFrames(p, U8(packet), Len(packet));
  const std::string config = Str(p.config, p.config_length);

  AVE::AudioPacketHead head;
  head.header = p.header;
  head.wire_code = p.wire_code;
  head.media = p.media;
  std::vector<AVE::AudioFrameRef> refs;
  // Every frame is given the packet's voice flag. Written voice reflects whether any frame was
  // voice, so this reproduces p.voice on the way back.
  for (const std::string& f : frames) refs.push_back({U8(f), Len(f), p.voice});
  uint8_t out[AVE::kMediaPacketLimit];
  const int n = AVE::WriteAudioPacket(out, sizeof(out), head, U8(config), Len(config), refs.data(),
                                      static_cast<int>(refs.size()));
  // The parser may accept a packet with no frames, or with a single empty frame and no config, but
  // the writer refuses both with kFormatBadValue.
  if (frames.empty() || (frames.size() == 1 && frames[0].empty() && config.empty())) {
    FUZZ_CHECK(n == AVE::kFormatBadValue, "no frame, or one empty frame alone, is not written");
    return;
  }
  if (n == AVE::kFormatNoRoom) return;  // more than a sender writes
  FUZZ_CHECK(n > 0, "an accepted packet writes back: " + what);
  AVE::AudioPacket back;
  FUZZ_CHECK(AVE::ParseAudioPacket(out, n, &back) == AVE::kFormatOk, "rewritten packet parses");
  FUZZ_CHECK(back.wire_code == p.wire_code && back.voice == p.voice &&
                 SameMedia(back.media, p.media) && back.header.seq == p.header.seq &&
                 back.header.session_id == p.header.session_id,
             "audio round trip: " + what);
  FUZZ_CHECK(ReadFrames(back, out, n) == frames, "frames round trip: " + what);
  FUZZ_CHECK(Str(back.config, back.config_length) == config, "configuration round trip: " + what);
}

// A configuration accepted by the parser must lie inside the packet. The writer emits 24 bytes
// plus the configuration, so a 2-byte configuration gives 26.
void StreamInfo(const std::string& packet) {
  AVE::AudioStreamInfo info;
  if (AVE::ParseAudioStreamInfo(U8(packet), Len(packet), &info) != AVE::kFormatOk) return;
  FUZZ_CHECK(
      info.config_length == 0 || (info.config >= U8(packet) &&
                                  info.config + info.config_length <= U8(packet) + Len(packet)),
      "configuration within the packet");
  uint8_t out[300];
  const int n = AVE::WriteAudioStreamInfo(out, sizeof(out), info);
  FUZZ_CHECK(n == 24 + info.config_length, "stream information writes back");
  AVE::AudioStreamInfo back;
  FUZZ_CHECK(AVE::ParseAudioStreamInfo(out, n, &back) == AVE::kFormatOk &&
                 back.timestamp_ms == info.timestamp_ms && back.wire_code == info.wire_code &&
                 back.channels == info.channels && back.config_length == info.config_length &&
                 Str(back.config, back.config_length) == Str(info.config, info.config_length),
             "stream information round trip: " + fuzz::Hex(packet));
}

// The parsed payload must run from after the media header exactly to the packet's end.
void Video(const std::string& packet) {
  AVE::VideoPacket p;
  if (AVE::ParseVideoPacket(U8(packet), Len(packet), &p) != AVE::kFormatOk) return;
  FUZZ_CHECK(p.payload >= U8(packet) + AVE::kMediaHeaderSize && p.payload_length >= 0 &&
                 p.payload + p.payload_length == U8(packet) + Len(packet),
             "payload within the packet");
  uint8_t out[64];
  // Only the 22-byte header and its descriptor are written; the payload is not, so the round trip
  // compares header and descriptor fields only.
  FUZZ_CHECK(AVE::WriteVideoHeader(out, sizeof(out), p.header, p.video) == 22, "header writes");
  int n = 22;
  // Wire code 1 carries a layer descriptor. Wire code 3 carries a VP8 descriptor, rewritten only
  // with a picture id in partition 0. Other wire codes carry none.
  if (p.video.wire_code == 1) {
    n += AVE::WriteLayerDescriptor(out + n, sizeof(out) - n, p.layers);
  } else if (p.video.wire_code == 3 && p.vp8.has_picture_id && p.vp8.partition == 0) {
    n += AVE::WriteVp8Descriptor(out + n, sizeof(out) - n, p.vp8.start, p.vp8.picture_id);
  } else if (p.video.wire_code == 3) {
    return;  // a descriptor form the writer does not use
  }
  AVE::VideoPacket back;
  FUZZ_CHECK(AVE::ParseVideoPacket(out, n, &back) == AVE::kFormatOk, "rewritten video parses");
  const AVE::VideoMediaHeader &a = p.video, &b = back.video;
  FUZZ_CHECK(a.wire_code == b.wire_code && a.frame_index == b.frame_index &&
                 a.nal_end == b.nal_end && a.key_frame == b.key_frame &&
                 a.frame_end == b.frame_end && a.frame_start == b.frame_start && a.tag == b.tag &&
                 a.packet_seq == b.packet_seq && a.timestamp_ms == b.timestamp_ms &&
                 a.first_seq == b.first_seq && back.header.flag2 == p.header.flag2,
             "video header round trip: " + fuzz::Hex(packet));
  if (a.wire_code == 1) {
    FUZZ_CHECK(back.layers.layer == p.layers.layer &&
                   back.layers.layer_count == p.layers.layer_count &&
                   back.layers.mask == p.layers.mask &&
                   std::memcmp(back.layers.layer_begin, p.layers.layer_begin,
                               sizeof(p.layers.layer_begin)) == 0,
               "layer descriptor round trip");
  }
  if (a.wire_code == 3) {
    FUZZ_CHECK(back.vp8.start == p.vp8.start && back.vp8.picture_id == p.vp8.picture_id,
               "VP8 descriptor round trip");
  }
}

// User data is rewritten only when its length fits kMediaPayloadRoom; the written form is 22 bytes
// plus the data.
void Data(const std::string& packet) {
  AVE::UserDataPacket u;
  if (AVE::ParseUserDataPacket(U8(packet), Len(packet), &u) == AVE::kFormatOk &&
      u.length <= AVE::kMediaPayloadRoom) {
    uint8_t out[AVE::kMediaPacketLimit];
    const int n = AVE::WriteUserDataPacket(out, sizeof(out), u.header, u.head, u.bytes, u.length);
    AVE::UserDataPacket back;
    FUZZ_CHECK(n == 22 + u.length && AVE::ParseUserDataPacket(out, n, &back) == AVE::kFormatOk &&
                   back.head.last == u.head.last && back.head.fragment == u.head.fragment &&
                   back.head.first_fragment == u.head.first_fragment &&
                   std::memcmp(back.bytes, u.bytes, static_cast<size_t>(u.length)) == 0,
               "user data round trip");
  }
  AVE::QualityRecord q;
  // Only type-0 quality records are rewritten. The first two bytes are left out of the comparison,
  // and the other 13 must equal input bytes 2 to 14.
  if (AVE::ParseQualityRecord(U8(packet), Len(packet), &q) == AVE::kFormatOk && q.type == 0) {
    uint8_t out[15];
    FUZZ_CHECK(
        AVE::WriteQualityRecord(out, 15, q) == 15 && std::memcmp(out + 2, U8(packet) + 2, 13) == 0,
        "quality record round trip");
  }
}

// Writers over fuzzed values: what is written parses back to the values.
void WriteAndRead(fuzz::Reader& in) {
  // Fields read from the input are reduced by modulo so every value is in range: wire and rate
  // codes 0 to 7, frame size code 0 to 15.
  AVE::AudioPacketHead head;
  head.header.seq = in.U16();
  head.header.timestamp = in.U32();
  head.wire_code = in.Byte() % 8;
  head.media.timestamp_ms = in.U32();
  head.media.packet_seq = in.U16();
  head.media.frame_seq = in.U16();
  head.media.rate_code = in.Byte() % 8;
  head.media.stereo = in.Bool();
  head.media.frame_size_code = in.Byte() % 16;
  // The configuration is 0 to 79 bytes; there are 1 to 6 frames, each 0 to 399 bytes.
  const std::string config = in.Bytes(in.Byte() % 80);
  Frames frames(1 + in.Byte() % 6);
  std::vector<AVE::AudioFrameRef> refs;
  // Collects whether any frame is voice; the parsed packet's voice flag must equal it.
  bool voice = false;
  for (std::string& f : frames) {
    f = in.Bytes(in.U16() % 400);
    refs.push_back({U8(f), Len(f), in.Bool()});
    voice = voice || refs.back().voice;
  }
  uint8_t out[1152];
  // The capacity is 0 to 1152 and never exceeds out, so small values exercise the no-room refusal.
  const int capacity = in.U16() % 1153;
  const int n = AVE::WriteAudioPacket(out, capacity, head, U8(config), Len(config), refs.data(),
                                      static_cast<int>(refs.size()));
  if (n > 0) {
    FUZZ_CHECK(n <= capacity && n <= AVE::kMediaPacketLimit, "within capacity and the limit");
    AVE::AudioPacket p;
    FUZZ_CHECK(AVE::ParseAudioPacket(out, n, &p) == AVE::kFormatOk, "written audio parses");
    FUZZ_CHECK(ReadFrames(p, out, n) == frames && p.voice == voice &&
                   SameMedia(p.media, head.media) && p.wire_code == head.wire_code &&
                   Str(p.config, p.config_length) == config,
               "audio written and read back");
    // Kind 0 means a single frame without config. Two frames, or any config, give kind 3.
    FUZZ_CHECK(p.kind == ((config.empty() && frames.size() == 1) ? 0 : 3), "kind by content");
  } else if (frames.size() == 1 && frames[0].empty() && config.empty()) {
    FUZZ_CHECK(n == AVE::kFormatBadValue, "a lone empty frame is refused");
  } else {
    FUZZ_CHECK(n == AVE::kFormatNoRoom, "refused only for room");
  }

  // A message cut into user-data packets joins back.
  const std::string message = in.Bytes(in.U16() % 4000);
  // The first fragment number; each later packet numbers one higher.
  const uint16_t first = in.U16();
  AVE::CUserDataSplitter splitter(U8(message), Len(message), first);
  std::string joined;
  int packets = 0;
  // Next writes each packet into out until it returns a value of 0 or less, and packets counts the
  // packets written.
  for (int m; (m = splitter.Next(out, sizeof(out), AVE::PacketHeader())) > 0; ++packets) {
    AVE::UserDataPacket u;
    FUZZ_CHECK(AVE::ParseUserDataPacket(out, m, &u) == AVE::kFormatOk, "user data parses");
    // The cast to uint16_t lets numbering wrap: with first 65535, the second packet is fragment 0.
    FUZZ_CHECK(
        u.head.first_fragment == first && u.head.fragment == static_cast<uint16_t>(first + packets),
        "fragment numbers");
    joined.append(reinterpret_cast<const char*>(u.bytes), static_cast<size_t>(u.length));
    // last must be set on exactly the packet that completes the message.
    FUZZ_CHECK(u.head.last == (Len(joined) == Len(message)), "last marks the end");
  }
  FUZZ_CHECK(joined == message, "the message joins back");
}

}  // namespace

// The low bit of the first byte selects the writer path; otherwise the rest of the input goes as
// one packet to all four parser groups.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AVE::SetLogCallback(&Quiet);
  fuzz::Reader in(data, size);
  if ((in.Byte() & 1) != 0) {
    WriteAndRead(in);
  } else {
    const std::string packet = in.Rest();
    Audio(packet);
    StreamInfo(packet);
    Video(packet);
    Data(packet);
  }
  AVE::SetLogCallback(nullptr);
  return 0;
}

// Each seed is a 0 byte followed by one written packet, steering it to the parsers; writes that
// fail add nothing.
void fuzz::WriteSeeds(Seeds& seeds) {
  uint8_t buffer[1152];
  auto add = [&](int n) {
    if (n <= 0) return;
    Writer w;
    w.Byte(0).Bytes(std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n)));
    seeds.Add(w);
  };
  const uint8_t frame[] = {0xAA, 0xBB, 0xCC, 0xDD};
  const uint8_t config[] = {0x12, 0x10};
  AVE::AudioPacketHead head;
  head.wire_code = 2;
  head.media.rate_code = 4;
  AVE::AudioFrameRef one{frame, 4, true};
  // A single 4-byte voice frame with no config.
  add(AVE::WriteAudioPacket(buffer, sizeof(buffer), head, nullptr, 0, &one, 1));
  const AVE::AudioFrameRef three[] = {{frame, 1, false}, {frame, 2, false}, {frame, 4, true}};
  head.wire_code = 0;
  // Three frames of 1, 2 and 4 bytes, with only the last marked voice, plus a 2-byte config.
  add(AVE::WriteAudioPacket(buffer, sizeof(buffer), head, config, 2, three, 3));
  AVE::AudioStreamInfo info;
  info.config = config;
  info.config_length = 2;
  info.channels = 2;
  add(AVE::WriteAudioStreamInfo(buffer, sizeof(buffer), info));

  AVE::VideoMediaHeader v;
  v.wire_code = 3;
  v.frame_start = v.frame_end = v.nal_end = true;
  // A VP8 header and descriptor, given 4 bytes of room, plus 2 bytes from the buffer as payload.
  int n = AVE::WriteVideoHeader(buffer, sizeof(buffer), AVE::PacketHeader(), v);
  n += AVE::WriteVp8Descriptor(buffer + n, 4, true, 0x1234);
  add(n + 2);
  v.wire_code = 1;
  AVE::LayerDescriptor d;
  d.layer_count = 2;
  d.layer_begin[0] = 5;
  d.layer_begin[1] = 9;
  n = AVE::WriteVideoHeader(buffer, sizeof(buffer), AVE::PacketHeader(), v);
  // A layer descriptor with two layer starts, given 5 bytes of room, plus 3 payload bytes.
  add(n + AVE::WriteLayerDescriptor(buffer + n, 5, d) + 3);

  AVE::UserDataHead u;
  u.last = true;
  add(AVE::WriteUserDataPacket(buffer, sizeof(buffer), AVE::PacketHeader(), u, frame, 4));
  AVE::QualityRecord q;
  q.value_1 = 3;
  add(AVE::WriteQualityRecord(buffer, sizeof(buffer), q));

  // A seed for the writer path: the leading 1 selects WriteAndRead, and the values follow the
  // order in which it reads them.
  Writer w;
  w.Byte(1).U16(1).U32(2).Byte(2).U32(3).U16(4).U16(5).Byte(4).Byte(1).Byte(0);
  w.Byte(2).Bytes("\x12\x10").Byte(2).U16(3).Bytes("abc").Byte(1).U16(1).Bytes("d").Byte(0);
  w.U16(1152).U16(5).U16(7).Bytes("hello");
  seeds.Add(w);
}
