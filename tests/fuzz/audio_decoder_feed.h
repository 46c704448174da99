// What the audio decoder fuzz targets share: a decoder driven by the
// fuzzer's bytes the way the jitter buffer drives it (packets, lost frames,
// rebuilding from a later packet, configuration, resets), every output
// checked against the caller's room and the reported format, and the seed
// writer that turns an encoder's packets into such inputs.
//
// Input: one byte for the decoder's set-up, then operations: a byte whose
// low 3 bits pick decode (0-3), conceal (4), rebuild from a later packet
// (5), configuration (6) or reset (7), and for those that take bytes a
// 16-bit length and the bytes; a second 16-bit value gives the output room.
#ifndef VEXO_TESTS_FUZZ_AUDIO_DECODER_FEED_H_
#define VEXO_TESTS_FUZZ_AUDIO_DECODER_FEED_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "comp/audio/codec/audio_decoder.h"
#include "comp/audio/codec/audio_encoder.h"
#include "comp/core/data_buffer.h"
#include "comp/core/engine_log.h"
#include "fuzz/fuzz_support.h"

namespace fuzz {

enum DecoderOp : uint8_t {
  kOpDecode = 0,
  kOpConceal = 4,
  kOpRecover = 5,
  kOpConfig = 6,
  kOpReset = 7,
};

inline void AudioDecoderQuiet(int, const char*) {}

// Output room in samples, with guard samples behind it that must stay put.
constexpr int kMaxRoomSamples = 5760 * 2;
constexpr int kGuardSamples = 64;
constexpr int16_t kGuard = 0x5A5A;

inline void CheckOutput(int result, int length, int room, const AVE::AudioDecoderFormat& info,
                        const std::vector<int16_t>& out) {
  for (int i = room / 2; i < room / 2 + kGuardSamples; ++i) {
    FUZZ_CHECK(out[i] == kGuard, "nothing written beyond the room");
  }
  if (result != 0) {
    FUZZ_CHECK(length == 0, "a failed call produces nothing");
    return;
  }
  FUZZ_CHECK(length >= 0 && length <= room, "output within the room");
  FUZZ_CHECK(info.length == length, "format reports the length");
  FUZZ_CHECK(info.channels >= 1 && length % (2 * info.channels) == 0, "whole sample frames");
  FUZZ_CHECK(info.sample_rate > 0, "a rate");
}

// Runs one input against the decoder that `make` builds from the set-up
// byte.
template <typename Make>
int FeedAudioDecoder(const uint8_t* data, size_t size, Make make) {
  AVE::SetLogCallback(&AudioDecoderQuiet);
  Reader in(data, size);
  std::unique_ptr<AVE::CAudioDecoder> dec(make(in.Byte()));
  if (dec == nullptr) return 0;
  std::vector<int16_t> out(kMaxRoomSamples + kGuardSamples);
  while (!in.empty()) {
    const uint8_t op = in.Byte() & 7;
    std::string bytes;
    if (op != kOpConceal && op != kOpReset) bytes = in.Bytes(in.U16() % 2048);
    const int room = 2 * (in.U16() % (kMaxRoomSamples + 1)) & ~1;
    std::fill(out.begin(), out.end(), kGuard);
    int length = room;
    AVE::AudioDecoderFormat info;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const int n = static_cast<int>(bytes.size());
    int result = 0;
    if (op <= 3) {
      result = dec->Decode(n > 0 ? p : nullptr, n, out.data(), &length, &info);
    } else if (op == kOpConceal) {
      result = dec->ConcealLostFrame(out.data(), &length, &info);
    } else if (op == kOpRecover) {
      result = dec->RecoverLostPacket(n > 0 ? p : nullptr, n, 0, out.data(), &length, &info);
      if (result == 1) continue;  // nothing to rebuild from: nothing touched
    } else if (op == kOpConfig) {
      dec->SetConfig(n > 0 ? p : nullptr, n);
      continue;
    } else {
      dec->Reset();
      continue;
    }
    FUZZ_CHECK(result == 0 || result < 0, "0 or a failure");
    CheckOutput(result, length, room, info, out);
  }
  AVE::SetLogCallback(nullptr);
  return 0;
}

// Collects an encoder's packets.
struct SeedPackets {
  static int OnData(void* self, AVE::CDataBufferImpl* b) {
    if (b->data[0] != nullptr && b->length[0] > 0) {
      static_cast<SeedPackets*>(self)->packets.emplace_back(
          reinterpret_cast<const char*>(b->data[0]), static_cast<size_t>(b->length[0]));
    }
    return 0;
  }
  static int OnFormat(void* self, const AVE::MediaFormat* f) {
    const uint8_t* config = nullptr;
    int count = 0, codec = 0, rate = 0, channels = 0, samples = 0;
    f->GetAudio(&codec, &rate, &channels, &samples, &config, &count);
    static_cast<SeedPackets*>(self)->config.assign(reinterpret_cast<const char*>(config),
                                                   static_cast<size_t>(count));
    return 0;
  }
  std::vector<std::string> packets;
  std::string config;
};

// `frames` frames of a 440 Hz tone through a new encoder of `codec_id`, as
// one seed that starts with `setup`: the configuration (when the codec has
// one), each packet decoded, a lost frame concealed and one rebuilt.
inline std::string EncodedSeed(int codec_id, int rate, int channels, int bitrate, int ms,
                               uint8_t setup) {
  AVE::SetLogCallback(&AudioDecoderQuiet);
  SeedPackets got;
  std::unique_ptr<AVE::CAudioEncoder> enc(AVE::CreateAudioEncoder(codec_id));
  enc->SetDataCallback({&got, &SeedPackets::OnData});
  enc->SetFormatCallback({&got, &SeedPackets::OnFormat});
  enc->Init(rate, channels, bitrate);
  const int step = enc->sample_rate() / 100 * enc->channels();
  std::vector<int16_t> pcm(static_cast<size_t>(step));
  int t = 0;
  for (int i = 0; i < ms / 10; ++i) {
    for (int s = 0; s < step; ++s, ++t) {
      pcm[s] = static_cast<int16_t>(8000 * ((t / enc->channels()) % 109 < 54 ? 1 : -1));
    }
    AVE::CDataBufferImpl b;
    b.data[0] = reinterpret_cast<uint8_t*>(pcm.data());
    b.length[0] = step * 2;
    b.dts = i * 100000;
    enc->Encode(&b, false);
    b.data[0] = nullptr;
    b.length[0] = 0;
  }
  Writer w;
  w.Byte(setup);
  const uint16_t room = kMaxRoomSamples / 2;
  if (!got.config.empty())
    w.Byte(kOpConfig).U16(static_cast<uint16_t>(got.config.size())).Bytes(got.config).U16(0);
  for (size_t i = 0; i < got.packets.size(); ++i) {
    const std::string& p = got.packets[i];
    w.Byte(kOpDecode).U16(static_cast<uint16_t>(p.size())).Bytes(p).U16(room);
    if (i == 1) w.Byte(kOpConceal).U16(room);
    if (i == 2) w.Byte(kOpRecover).U16(static_cast<uint16_t>(p.size())).Bytes(p).U16(room);
  }
  w.Byte(kOpReset);
  AVE::SetLogCallback(nullptr);
  return w.bytes();
}

}  // namespace fuzz

#endif  // VEXO_TESTS_FUZZ_AUDIO_DECODER_FEED_H_
