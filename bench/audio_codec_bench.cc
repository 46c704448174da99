// The codec wrappers against their libraries called directly on the same
// PCM with the same settings: Opus (libopus, 48 kHz mono, 48 kbit/s), AAC-LC
// (the media library's native coder, 44.1 kHz mono, 48 kbit/s) and MP3
// (LAME and its decoder, 44.1 kHz mono, 48 kbit/s). Encoders take 10 ms
// buffers as the encoder module hands them; decoders one packet at a time.
// Wrapper and library run in interleaved rounds (ours, raw, ours, ...) so
// that they see the same load; the counters are the median microseconds per
// 20 ms of audio over the rounds.
#include <benchmark/benchmark.h>
#include <lame/lame.h>
#include <opus/opus.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "comp/audio/codec/audio_decoder.h"
#include "comp/audio/codec/audio_encoder.h"
#include "comp/core/data_buffer.h"
#include "comp/core/engine_log.h"

namespace {

using Clock = std::chrono::steady_clock;

// An odd round count gives Median a true middle value: with 21 entries per vector, index 10 of the
// sorted copy.
constexpr int kRounds = 21;
constexpr int kSeconds = 1;  // audio per round

// Takes the vector by value, so sorting leaves the caller's samples in round order. It needs at
// least one entry; every caller here passes kRounds of them. For an even count it would return the
// upper of the two middle values.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Microseconds per 20 ms of audio for one round of `f` over kSeconds.
template <typename F>
double UsPer20Ms(F&& f) {
  const auto start = Clock::now();
  f();
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  // kSeconds * 50 is the number of 20 ms periods in one round's audio. For example, 2500 µs spent
  // on 1 s of audio gives 2500 / 50 = 50 µs per 20 ms.
  return us / (kSeconds * 50.0);
}

// A voice-like signal: two tones and noise.
std::vector<int16_t> Signal(int rate) {
  // One second of mono samples: 48000 at 48 kHz, 44100 at 44.1 kHz. The fixed seed makes every
  // run, and both sides of a round, see the same samples.
  std::vector<int16_t> pcm(static_cast<size_t>(rate * kSeconds));
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0, 800);
  for (size_t i = 0; i < pcm.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    // The tones peak at 9000 together, so the noise (standard deviation 800) would have to pass
    // about 29 deviations before the sum leaves the int16 range.
    pcm[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 220 * t) +
                                  3000 * std::sin(2 * M_PI * 1330 * t) + noise(rng));
  }
  return pcm;
}

// Encoder sink: OnData gets the Collected pointer registered in Wrapper as `self` and copies the
// first plane of each buffer into `packets`. The same packets are then decoded by both the wrapper
// decoder and the raw library decoder.
struct Collected {
  static int OnData(void* self, AVE::CDataBufferImpl* b) {
    // Zero-length buffers are skipped, so no decoder is ever handed an empty packet.
    if (b->length[0] > 0) {
      static_cast<Collected*>(self)->packets.emplace_back(b->data[0], b->data[0] + b->length[0]);
    }
    return 0;
  }
  std::vector<std::vector<uint8_t>> packets;
};

void Quiet(int, const char*) {}

// Feeds the signal in 10 ms buffers.
void FeedWrapper(AVE::CAudioEncoder* enc, const std::vector<int16_t>& pcm, int rate) {
  // 10 ms of samples: 480 at 48 kHz, 441 at 44.1 kHz. The byte length is twice that for 16-bit
  // mono. Any tail shorter than a step is not fed; with one second of audio both rates divide
  // evenly.
  const int step = rate / 100;
  for (size_t at = 0; at + step <= pcm.size(); at += step) {
    AVE::CDataBufferImpl b;
    // The buffer borrows pcm's memory; pointer and length are cleared after Encode so b holds no
    // reference to pcm once it goes out of scope.
    b.data[0] = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(pcm.data() + at));
    b.length[0] = step * 2;
    enc->Encode(&b, false);
    b.data[0] = nullptr;
    b.length[0] = 0;
  }
}

void DecodeWrapper(AVE::CAudioDecoder* dec, const std::vector<std::vector<uint8_t>>& packets) {
  // Static, so the 23040-byte buffer is not rebuilt on the stack per call. `length` is reset to
  // its full byte size before every Decode, since the decoder may change it.
  static int16_t out[5760 * 2];
  for (const auto& p : packets) {
    int length = sizeof(out);
    dec->Decode(p.data(), static_cast<int>(p.size()), out, &length, nullptr);
    benchmark::DoNotOptimize(out);
  }
}

// The data callback is registered before Init, so every packet produced from the first Encode on
// lands in `sink`. Arguments are rate, one channel and 48000 bit/s, matching the raw encoders.
std::unique_ptr<AVE::CAudioEncoder> Wrapper(int id, int rate, Collected* sink) {
  std::unique_ptr<AVE::CAudioEncoder> enc(AVE::CreateAudioEncoder(id));
  enc->SetDataCallback({sink, &Collected::OnData});
  enc->Init(rate, 1, 48000);
  return enc;
}

void BM_Opus(benchmark::State& state) {
  AVE::SetLogCallback(&Quiet);
  const auto pcm = Signal(48000);
  Collected sink;
  auto ours = Wrapper(AVE::kEncoderOpus, 48000, &sink);
  int error = 0;
  OpusEncoder* raw = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
  opus_encoder_ctl(raw, OPUS_SET_BITRATE(48000));
  opus_encoder_ctl(raw, OPUS_SET_BANDWIDTH(OPUS_AUTO));
  opus_encoder_ctl(raw, OPUS_SET_INBAND_FEC(0));
  opus_encoder_ctl(raw, OPUS_SET_PHASE_INVERSION_DISABLED(1));
  std::unique_ptr<AVE::CAudioDecoder> dec(AVE::CAudioDecoder::Create(AVE::kDecoderOpus, 48000, 1));
  OpusDecoder* raw_dec = opus_decoder_create(48000, 1, &error);
  std::vector<double> enc_ours, enc_raw, dec_ours, dec_raw;
  uint8_t packet[3840];
  int16_t out[5760];
  // With Iterations(1) this body runs once; the rounds inside alternate wrapper encode, raw
  // encode, wrapper decode, raw decode. Both decoders decode the packets our encoder produced in
  // that round.
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      // Cleared each round so the decoders get exactly one second of packets instead of an
      // accumulating list.
      sink.packets.clear();
      enc_ours.push_back(UsPer20Ms([&] { FeedWrapper(ours.get(), pcm, 48000); }));
      enc_raw.push_back(UsPer20Ms([&] {
        // 960 samples are 20 ms at 48 kHz, so the raw encoder gets 50 whole frames per round while
        // the wrapper gets 100 buffers of 10 ms.
        for (size_t at = 0; at + 960 <= pcm.size(); at += 960) {
          benchmark::DoNotOptimize(opus_encode(raw, pcm.data() + at, 960, packet, sizeof(packet)));
        }
      }));
      dec_ours.push_back(UsPer20Ms([&] { DecodeWrapper(dec.get(), sink.packets); }));
      dec_raw.push_back(UsPer20Ms([&] {
        for (const auto& p : sink.packets) {
          benchmark::DoNotOptimize(
              opus_decode(raw_dec, p.data(), static_cast<int>(p.size()), out, 5760, 0));
        }
      }));
    }
  }
  state.counters["enc_ours_us"] = Median(enc_ours);
  state.counters["enc_libopus_us"] = Median(enc_raw);
  state.counters["dec_ours_us"] = Median(dec_ours);
  state.counters["dec_libopus_us"] = Median(dec_raw);
  opus_encoder_destroy(raw);
  opus_decoder_destroy(raw_dec);
}
BENCHMARK(BM_Opus)->Iterations(1)->Unit(benchmark::kMillisecond);

// AAC runs the native libavcodec coder directly: planar float input, global header on so the
// AudioSpecificConfig ends up in extradata. That config later configures both decoders.
void BM_Aac(benchmark::State& state) {
  AVE::SetLogCallback(&Quiet);
  av_log_set_level(AV_LOG_QUIET);
  const auto pcm = Signal(44100);
  Collected sink;
  auto ours = Wrapper(AVE::kEncoderAacLc, 44100, &sink);
  const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
  AVCodecContext* raw = avcodec_alloc_context3(codec);
  raw->sample_fmt = AV_SAMPLE_FMT_FLTP;
  raw->sample_rate = 44100;
  av_channel_layout_default(&raw->ch_layout, 1);
  raw->bit_rate = 48000;
  raw->profile = FF_PROFILE_AAC_LOW;
  raw->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  avcodec_open2(raw, codec, nullptr);
  AVFrame* frame = av_frame_alloc();
  frame->nb_samples = 1024;
  frame->format = AV_SAMPLE_FMT_FLTP;
  av_channel_layout_default(&frame->ch_layout, 1);
  av_frame_get_buffer(frame, 0);
  AVPacket* packet = av_packet_alloc();
  int64_t pts = 0;

  // Read after avcodec_open2, which is when the encoder fills extradata. Both decoders are
  // configured from the raw encoder's config but decode our encoder's packets.
  std::vector<uint8_t> config(raw->extradata, raw->extradata + raw->extradata_size);
  std::unique_ptr<AVE::CAudioDecoder> dec(AVE::CAudioDecoder::Create(AVE::kDecoderAac, 44100, 1));
  dec->SetConfig(config.data(), static_cast<int>(config.size()));
  const AVCodec* decoder = avcodec_find_decoder(AV_CODEC_ID_AAC);
  AVCodecContext* raw_dec = avcodec_alloc_context3(decoder);
  // The extra zeroed bytes pad the buffer past extradata_size; avcodec_free_context releases it
  // with the context.
  raw_dec->extradata = static_cast<uint8_t*>(av_mallocz(config.size() + 64));
  std::memcpy(raw_dec->extradata, config.data(), config.size());
  raw_dec->extradata_size = static_cast<int>(config.size());
  avcodec_open2(raw_dec, decoder, nullptr);
  AVFrame* decoded = av_frame_alloc();
  AVPacket* in = av_packet_alloc();

  std::vector<double> enc_ours, enc_raw, dec_ours, dec_raw;
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      sink.packets.clear();
      enc_ours.push_back(UsPer20Ms([&] { FeedWrapper(ours.get(), pcm, 44100); }));
      enc_raw.push_back(UsPer20Ms([&] {
        // 44100 / 1024 gives 43 frames per round; the last 68 samples are not encoded. pts keeps
        // counting across rounds, so the encoder sees one continuous stream.
        for (size_t at = 0; at + 1024 <= pcm.size(); at += 1024) {
          // The encoder may still reference the previous frame's buffer, so the frame is made
          // writable before it is overwritten.
          av_frame_make_writable(frame);
          float* dst = reinterpret_cast<float*>(frame->data[0]);
          // Converts int16 to float in [-1, 1) by scaling with 1/32768.
          for (int i = 0; i < 1024; ++i) dst[i] = pcm[at + i] * (1.0f / 32768.0f);
          frame->pts = pts;
          pts += 1024;
          // Drains every packet ready after this frame and drops it; only encode time is measured.
          avcodec_send_frame(raw, frame);
          while (avcodec_receive_packet(raw, packet) == 0) av_packet_unref(packet);
        }
      }));
      dec_ours.push_back(UsPer20Ms([&] { DecodeWrapper(dec.get(), sink.packets); }));
      dec_raw.push_back(UsPer20Ms([&] {
        for (auto& p : sink.packets) {
          // The zero padding libavcodec reads past a packet is appended only for this call, and
          // size excludes it. The resize back restores the packet for the next use.
          p.resize(p.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
          in->data = p.data();
          in->size = static_cast<int>(p.size()) - AV_INPUT_BUFFER_PADDING_SIZE;
          avcodec_send_packet(raw_dec, in);
          while (avcodec_receive_frame(raw_dec, decoded) == 0) av_frame_unref(decoded);
          p.resize(p.size() - AV_INPUT_BUFFER_PADDING_SIZE);
        }
      }));
    }
  }
  state.counters["enc_ours_us"] = Median(enc_ours);
  state.counters["enc_libavcodec_us"] = Median(enc_raw);
  state.counters["dec_ours_us"] = Median(dec_ours);
  state.counters["dec_libavcodec_us"] = Median(dec_raw);
  // `in` points into vector memory it does not own, so it is detached before av_packet_free.
  in->data = nullptr;
  in->size = 0;
  av_packet_free(&in);
  av_frame_free(&decoded);
  avcodec_free_context(&raw_dec);
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&raw);
}
BENCHMARK(BM_Aac)->Iterations(1)->Unit(benchmark::kMillisecond);

void Silent(const char*, va_list) {}

// LAME is set to match the wrapper: 44.1 kHz mono at 48 kbit/s, no automatic ID3 tag, bit
// reservoir off.
void BM_Mp3(benchmark::State& state) {
  AVE::SetLogCallback(&Quiet);
  const auto pcm = Signal(44100);
  Collected sink;
  auto ours = Wrapper(AVE::kEncoderMp3, 44100, &sink);
  lame_t raw = lame_init();
  lame_set_in_samplerate(raw, 44100);
  lame_set_out_samplerate(raw, 44100);
  lame_set_num_channels(raw, 1);
  lame_set_mode(raw, MONO);
  lame_set_brate(raw, 48);
  lame_set_quality(raw, 5);
  lame_set_write_id3tag_automatic(raw, 0);
  lame_set_disable_reservoir(raw, 1);
  lame_init_params(raw);
  std::unique_ptr<AVE::CAudioDecoder> dec(AVE::CAudioDecoder::Create(AVE::kDecoderMp3, 44100, 1));
  hip_t raw_dec = hip_decode_init();
  hip_set_errorf(raw_dec, &Silent);
  hip_set_msgf(raw_dec, &Silent);
  hip_set_debugf(raw_dec, &Silent);
  std::vector<double> enc_ours, enc_raw, dec_ours, dec_raw;
  static uint8_t out[9120];
  static int16_t left[2304], right[2304];
  for (auto _ : state) {
    for (int r = 0; r < kRounds; ++r) {
      sink.packets.clear();
      enc_ours.push_back(UsPer20Ms([&] { FeedWrapper(ours.get(), pcm, 44100); }));
      enc_raw.push_back(UsPer20Ms([&] {
        // 1152 samples per MPEG-1 Layer III frame: 38 frames per round, with the last 324 samples
        // not encoded.
        for (size_t at = 0; at + 1152 <= pcm.size(); at += 1152) {
          benchmark::DoNotOptimize(
              lame_encode_buffer(raw, pcm.data() + at, pcm.data() + at, 1152, out, sizeof(out)));
        }
      }));
      dec_ours.push_back(UsPer20Ms([&] { DecodeWrapper(dec.get(), sink.packets); }));
      dec_raw.push_back(UsPer20Ms([&] {
        for (auto& p : sink.packets) {
          // Zeroed for each packet, so the header info filled in by the decode never carries over
          // from the previous packet.
          mp3data_struct info = {};
          benchmark::DoNotOptimize(
              hip_decode1_headers(raw_dec, p.data(), p.size(), left, right, &info));
        }
      }));
    }
  }
  state.counters["enc_ours_us"] = Median(enc_ours);
  state.counters["enc_lame_us"] = Median(enc_raw);
  state.counters["dec_ours_us"] = Median(dec_ours);
  state.counters["dec_hip_us"] = Median(dec_raw);
  hip_decode_exit(raw_dec);
  lame_close(raw);
}
BENCHMARK(BM_Mp3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
