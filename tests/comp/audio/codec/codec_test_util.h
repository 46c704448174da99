// Shared pieces of the codec tests: an encoder's outputs collected, captured
// engine log lines, PCM fed in 10 ms buffers, speech from espeak-ng, the
// ffmpeg command line, and the container framing the tests need to hand
// streams to ffmpeg and back (ADTS for AAC, MP3 frame headers, Ogg pages).
//
// Thread rule: test-thread helpers; the log capture takes a lock because the
// engine log may be written from any thread.
#ifndef VEXO_TESTS_COMP_AUDIO_CODEC_CODEC_TEST_UTIL_H_
#define VEXO_TESTS_COMP_AUDIO_CODEC_CODEC_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "comp/audio/codec/audio_decoder.h"
#include "comp/audio/codec/audio_encoder.h"
#include "comp/core/data_buffer.h"
#include "comp/core/engine_log.h"
#include "comp/core/media_format.h"
#include "support/audio_measures.h"

namespace vexo::test::codec {

// ---- Encoder outputs ---------------------------------------------------------

struct Packet {
  std::vector<uint8_t> bytes;
  int64_t time = 0;
  int voice = 0;
};

struct AudioFormatSeen {
  int codec = 0, rate = 0, channels = 0, samples = 0;
  std::vector<uint8_t> config;
};

// Everything an encoder emitted, in order.
struct EncoderOutput {
  std::vector<Packet> packets;
  std::vector<AudioFormatSeen> formats;

  void Attach(AVE::CAudioEncoder* encoder) {
    encoder->SetDataCallback({this, &EncoderOutput::OnData});
    encoder->SetFormatCallback({this, &EncoderOutput::OnFormat});
  }
  static int OnData(void* self, AVE::CDataBufferImpl* b) {
    Packet p;
    if (b->data[0] != nullptr) p.bytes.assign(b->data[0], b->data[0] + b->length[0]);
    p.time = b->dts;
    p.voice = b->active;
    EXPECT_EQ(b->pts, b->dts);
    static_cast<EncoderOutput*>(self)->packets.push_back(std::move(p));
    return 0;
  }
  static int OnFormat(void* self, const AVE::MediaFormat* f) {
    AudioFormatSeen s;
    const uint8_t* config = nullptr;
    int count = 0;
    f->GetAudio(&s.codec, &s.rate, &s.channels, &s.samples, &config, &count);
    if (config != nullptr) s.config.assign(config, config + count);
    static_cast<EncoderOutput*>(self)->formats.push_back(s);
    return 0;
  }
  // The packets that carry bytes.
  std::vector<std::vector<uint8_t>> Payloads() const {
    std::vector<std::vector<uint8_t>> out;
    for (const Packet& p : packets) {
      if (!p.bytes.empty()) out.push_back(p.bytes);
    }
    return out;
  }
};

// ---- Engine log -----------------------------------------------------------------

// Captures the engine's log lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    Lines().clear();
    AVE::SetLogCallback(&LogCapture::Add);
  }
  ~LogCapture() { AVE::SetLogCallback(nullptr); }
  int Count(const std::string& part) const {
    std::lock_guard<std::mutex> lock(Lock());
    int n = 0;
    for (const std::string& line : Lines()) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(Lock());
    Lines().clear();
  }

 private:
  static std::mutex& Lock() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Add(int, const char* text) {
    std::lock_guard<std::mutex> lock(Lock());
    Lines().push_back(text);
  }
};

// ---- Feeding PCM ------------------------------------------------------------------

constexpr int64_t kTimeUnitsPerMs = 10000;

// Feeds interleaved `pcm` in buffers of `ms` milliseconds (the last one may
// be shorter), the first stamped `start`; voice(i) gives buffer i's voice
// flag (1 when not given).
inline void Feed(AVE::CAudioEncoder* encoder, std::span<const int16_t> pcm, int ms, bool dtx,
                 int64_t start = 0, const std::function<int(int)>& voice = nullptr) {
  const size_t step = static_cast<size_t>(encoder->sample_rate() * ms / 1000 * encoder->channels());
  int index = 0;
  for (size_t at = 0; at < pcm.size(); at += step, ++index) {
    const size_t n = std::min(step, pcm.size() - at);
    AVE::CDataBufferImpl b;
    b.data[0] = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(pcm.data() + at));
    b.length[0] = static_cast<int>(n * 2);
    b.dts = start + static_cast<int64_t>(index) * ms * kTimeUnitsPerMs;
    b.active = voice ? voice(index) : 1;
    encoder->Encode(&b, dtx);
    b.data[0] = nullptr;
    b.length[0] = 0;
  }
}

// A mono signal repeated on each channel.
inline std::vector<int16_t> Interleave(std::span<const int16_t> mono, int channels) {
  std::vector<int16_t> out;
  out.reserve(mono.size() * channels);
  for (int16_t s : mono) {
    for (int c = 0; c < channels; ++c) out.push_back(s);
  }
  return out;
}

// Channel `channel` of interleaved PCM.
inline std::vector<int16_t> Channel(std::span<const int16_t> pcm, int channels, int channel) {
  std::vector<int16_t> out;
  for (size_t i = channel; i < pcm.size(); i += channels) out.push_back(pcm[i]);
  return out;
}

// A 1 kHz tone at -6 dBFS.
inline std::vector<int16_t> Tone1k(int rate, int ms) {
  return audio::ToPcm16(
      audio::Tone(rate, 1000, rate * ms / 1000, audio::SineAmplitudeForDbfs(-6), 0.2));
}

// ---- Files and commands --------------------------------------------------------------

// A fresh folder under the test's temporary directory, removed at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/codec_test_XXXXXX";
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

inline void WriteBytes(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

inline std::vector<int16_t> ReadPcm(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadBytes(path);
  std::vector<int16_t> pcm(bytes.size() / 2);
  std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
  return pcm;
}

// ffmpeg decodes `input` to 16-bit PCM at `rate` and `channels`.
inline std::vector<int16_t> FfmpegDecode(const TempFolder& dir, const std::string& input, int rate,
                                         int channels) {
  const std::string out = dir.File("ffmpeg_decoded.raw");
  const std::string cmd = "ffmpeg -nostdin -v error -y -i " + input + " -f s16le -ac " +
                          std::to_string(channels) + " -ar " + std::to_string(rate) + " " + out;
  EXPECT_TRUE(Run(cmd)) << cmd;
  return ReadPcm(out);
}

// ffmpeg encodes mono 16-bit PCM at `rate` with the given output options
// (codec, container) into `output`.
inline void FfmpegEncode(const TempFolder& dir, std::span<const int16_t> pcm, int rate,
                         const std::string& options, const std::string& output) {
  const std::string in = dir.File("ffmpeg_input.raw");
  WriteBytes(in, {reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size() * 2});
  const std::string cmd = "ffmpeg -nostdin -v error -y -f s16le -ar " + std::to_string(rate) +
                          " -ac 1 -i " + in + " " + options + " " + output;
  EXPECT_TRUE(Run(cmd)) << cmd;
}

// About three seconds of espeak-ng speech at `rate`, mono (made once per
// rate and kept for the process).
inline const std::vector<int16_t>& Speech(int rate) {
  static std::map<int, std::vector<int16_t>> made;
  auto it = made.find(rate);
  if (it != made.end()) return it->second;
  TempFolder dir;
  const std::string wav = dir.File("speech.wav");
  const std::string raw = dir.File("speech.raw");
  const std::string cmd =
      "espeak-ng -s 150 -w " + wav +
      " 'The quick brown fox jumps over the lazy dog while seven wizards quietly hum.' && "
      "sox " +
      wav + " -t raw -e signed -b 16 -c 1 -r " + std::to_string(rate) + " " + raw;
  EXPECT_TRUE(Run(cmd)) << cmd;
  return made[rate] = ReadPcm(raw);
}

// ---- Decoding ------------------------------------------------------------------

// Decodes each packet in turn and joins the PCM; failed packets add nothing.
inline std::vector<int16_t> DecodeAll(AVE::CAudioDecoder* decoder,
                                      const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<int16_t> pcm;
  std::vector<int16_t> out(5760 * 2);
  for (const auto& p : packets) {
    int length = static_cast<int>(out.size() * 2);
    if (decoder->Decode(p.data(), static_cast<int>(p.size()), out.data(), &length, nullptr) == 0) {
      pcm.insert(pcm.end(), out.begin(), out.begin() + length / 2);
    }
  }
  return pcm;
}

// How well `decoded` reproduces `reference` once aligned: the delay (samples
// of `decoded` after `reference`) and the normalised correlation there.
inline audio::DelayPeak Align(std::span<const int16_t> reference, std::span<const int16_t> decoded,
                              int max_lag) {
  return audio::CrossCorrelate(reference, decoded, max_lag);
}

// Our decode and ffmpeg's of one stream of the 44.1 kHz 1 kHz tone: both
// reach `min_snr` over 30000 samples after the first 100 ms, and they agree
// with each other (correlation peak above `min_peak`). The SNRs go to the
// test's properties, with the channel count in their names.
inline void ExpectTheTwoDecodesAgree(std::span<const int16_t> ours, std::span<const int16_t> theirs,
                                     int channels, double min_snr, double min_peak) {
  const double snr_ours = audio::ToneSnrDb(ours.subspan(4410, 30000), 44100, 1000);
  const double snr_theirs = audio::ToneSnrDb(theirs.subspan(4410, 30000), 44100, 1000);
  ::testing::Test::RecordProperty("tone_snr_ours_" + std::to_string(channels),
                                  std::to_string(snr_ours));
  ::testing::Test::RecordProperty("tone_snr_ffmpeg_" + std::to_string(channels),
                                  std::to_string(snr_theirs));
  EXPECT_GT(snr_ours, min_snr);
  EXPECT_GT(snr_theirs, min_snr);
  EXPECT_GT(Align(ours.first(30000), theirs.first(30000), 3000).peak, min_peak);
}

// ---- Containers -------------------------------------------------------------------

// An AAC access unit in an ADTS frame (MPEG-4, no CRC) for the given
// AudioSpecificConfig's object type, rate index and channel configuration.
inline std::vector<uint8_t> Adts(std::span<const uint8_t> config, std::span<const uint8_t> unit) {
  const int aot = config[0] >> 3;
  const int rate_index = ((config[0] & 7) << 1) | (config[1] >> 7);
  const int channels = (config[1] >> 3) & 15;
  const int length = static_cast<int>(unit.size()) + 7;
  std::vector<uint8_t> out = {
      0xFF,
      0xF1,
      static_cast<uint8_t>(((aot - 1) << 6) | (rate_index << 2) | (channels >> 2)),
      static_cast<uint8_t>(((channels & 3) << 6) | (length >> 11)),
      static_cast<uint8_t>((length >> 3) & 0xFF),
      static_cast<uint8_t>(((length & 7) << 5) | 0x1F),
      0xFC,
  };
  out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// Splits an ADTS stream into its access units and the AudioSpecificConfig of
// its first header.
inline std::vector<std::vector<uint8_t>> SplitAdts(std::span<const uint8_t> s,
                                                   std::vector<uint8_t>* config) {
  std::vector<std::vector<uint8_t>> units;
  size_t at = 0;
  while (at + 7 <= s.size() && s[at] == 0xFF && (s[at + 1] & 0xF0) == 0xF0) {
    const bool crc = (s[at + 1] & 1) == 0;
    const int length = ((s[at + 3] & 3) << 11) | (s[at + 4] << 3) | (s[at + 5] >> 5);
    const size_t head = crc ? 9 : 7;
    if (length < static_cast<int>(head) || at + length > s.size()) break;
    if (config->empty()) {
      const int aot = (s[at + 2] >> 6) + 1;
      const int rate_index = (s[at + 2] >> 2) & 15;
      const int channels = ((s[at + 2] & 1) << 2) | (s[at + 3] >> 6);
      *config = {static_cast<uint8_t>((aot << 3) | (rate_index >> 1)),
                 static_cast<uint8_t>(((rate_index & 1) << 7) | (channels << 3))};
    }
    units.emplace_back(s.begin() + at + head, s.begin() + at + length);
    at += length;
  }
  return units;
}

// Splits an MP3 stream (MPEG-1, -2 or -2.5 layer III) into frames; skips an
// ID3v2 tag and anything that is not a frame header.
inline std::vector<std::vector<uint8_t>> SplitMp3(std::span<const uint8_t> s) {
  static const int kBitrates[2][15] = {
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}};
  static const int kRates[3] = {44100, 48000, 32000};
  std::vector<std::vector<uint8_t>> frames;
  size_t at = 0;
  if (s.size() > 10 && s[0] == 'I' && s[1] == 'D' && s[2] == '3') {
    at = 10 + ((s[6] << 21) | (s[7] << 14) | (s[8] << 7) | s[9]);
  }
  while (at + 4 <= s.size()) {
    if (s[at] != 0xFF || (s[at + 1] & 0xE6) != 0xE2) {
      ++at;
      continue;
    }
    const int version = (s[at + 1] >> 3) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    const int bitrate_index = s[at + 2] >> 4;
    const int rate_index = (s[at + 2] >> 2) & 3;
    if (version == 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) {
      ++at;
      continue;
    }
    const int rate = kRates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    const int kbps = kBitrates[version == 3 ? 0 : 1][bitrate_index];
    const int padding = (s[at + 2] >> 1) & 1;
    const int length = (version == 3 ? 144 : 72) * kbps * 1000 / rate + padding;
    if (at + length > s.size()) break;
    frames.emplace_back(s.begin() + at, s.begin() + at + length);
    at += length;
  }
  return frames;
}

// The packets of the first logical stream of an Ogg file, the two Opus
// header packets left out.
inline std::vector<std::vector<uint8_t>> OggOpusPackets(std::span<const uint8_t> s) {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> current;
  size_t at = 0;
  while (at + 27 <= s.size() && std::memcmp(&s[at], "OggS", 4) == 0) {
    const int segments = s[at + 26];
    size_t body = at + 27 + segments;
    if (body > s.size()) break;
    for (int i = 0; i < segments; ++i) {
      const int lace = s[at + 27 + i];
      if (body + lace > s.size()) return packets;
      current.insert(current.end(), s.begin() + body, s.begin() + body + lace);
      body += lace;
      if (lace < 255) {
        packets.push_back(std::move(current));
        current.clear();
      }
    }
    at = body;
  }
  if (packets.size() >= 2) packets.erase(packets.begin(), packets.begin() + 2);
  return packets;
}

}  // namespace vexo::test::codec

#endif  // VEXO_TESTS_COMP_AUDIO_CODEC_CODEC_TEST_UTIL_H_
