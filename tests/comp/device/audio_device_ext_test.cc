// The external audio device and its in/out object: PCM pushes cut into
// 10 ms blocks, format changes, the 10 ms, AAC and encoded paths, the
// refusals, pulls with and without fetch fast, the reference, the state
// events, binding through the device proxy, and the inner sound-card device
// on a private PulseAudio daemon.
#include "comp/device/audio_device_ext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comp/core/data_buffer.h"
#include "comp/core/engine_context.h"
#include "comp/core/media_format.h"
#include "comp/device/audio_data_in_output.h"
#include "comp/device/audio_device_proxy.h"
#include "comp/device/device_test_util.h"
#include "platform/audio/pulse_audio_backend.h"
#include "servers/pulse/pulse_daemon_process.h"
#include "support/runtime_test_util.h"

namespace AVE {
namespace {

using device_test::EngineLogCapture;
using device_test::ScopedConfig;
using vexo::platform::audio::Flow;
using vexo::test::WaitUntil;

// What one output received.
struct OutputLog {
  // One delivered buffer, copied out inside the callback so the test can inspect it after the
  // device has moved on.
  struct Data {
    int length;
    uint32_t flags;
    int rate;  // from the frame's format, when it carries one
    int channels;
    int64_t dts;
    // The payload is always read as 16-bit samples, whatever the codec; for AAC or encoded frames
    // this is raw bytes, and an odd length rounds down (a 3-byte access unit gives one sample).
    std::vector<int16_t> samples;
  };
  // What OnFormat read back through GetAudio, with the codec configuration bytes copied out.
  struct Format {
    int codec;
    int rate;
    int channels;
    int samples;
    std::vector<uint8_t> config;
  };

  // Guards the three vectors below, since the callbacks can run on the device's own capture thread
  // while the test body reads through the accessors.
  std::mutex mutex;
  std::vector<Data> data;
  std::vector<Format> formats;
  std::vector<std::string> events;

  // Binds all three callbacks with this log as the self pointer, so the log has to outlive any
  // device connected to the returned port.
  ModulePort Port() {
    ModulePort port;
    port.data = {this, &OutputLog::OnData};
    port.format = {this, &OutputLog::OnFormat};
    port.control = {this, &OutputLog::OnControl};
    return port;
  }
  // Rate and channels stay 0 unless the buffer carries the format flag; the return value is always
  // 0.
  static int OnData(void* self, CDataBufferImpl* buffer) {
    auto* log = static_cast<OutputLog*>(self);
    Data d{buffer->length[0], buffer->flags, 0, 0, buffer->dts, {}};
    if ((buffer->flags & kBufferFlagFormat) != 0) {
      d.rate = static_cast<int>(buffer->mediaFormat.sampleRate);
      d.channels = static_cast<int>(buffer->mediaFormat.channels);
    }
    // Reads length/2 samples from the first plane, e.g. an 882-byte block gives 441 samples.
    const auto* s = reinterpret_cast<const int16_t*>(buffer->data[0]);
    d.samples.assign(s, s + buffer->length[0] / 2);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->data.push_back(std::move(d));
    return 0;
  }
  // When count is 0 the configuration pointer may stay null; assigning an empty range then leaves
  // config empty.
  static int OnFormat(void* self, const MediaFormat* format) {
    auto* log = static_cast<OutputLog*>(self);
    Format f{};
    const uint8_t* config = nullptr;
    int count = 0;
    format->GetAudio(&f.codec, &f.rate, &f.channels, &f.samples, &config, &count);
    f.config.assign(config, config + count);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->formats.push_back(std::move(f));
    return 0;
  }
  // Records each control as "code/value", e.g. "9/0", which is how the state-event tests compare
  // sequences.
  static int OnControl(void* self, const ModuleControl* control) {
    auto* log = static_cast<OutputLog*>(self);
    std::lock_guard<std::mutex> lock(log->mutex);
    log->events.push_back(std::to_string(control->code) + "/" + std::to_string(control->value));
    return 0;
  }
  // Returns a copy under the lock so the test can iterate while deliveries continue.
  std::vector<Data> Data_() {
    std::lock_guard<std::mutex> lock(mutex);
    return data;
  }
  size_t DataCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return data.size();
  }
  std::vector<Format> Formats() {
    std::lock_guard<std::mutex> lock(mutex);
    return formats;
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
};

// A PCM frame over the test's own samples.
struct PcmFrame {
  // The frame's buffer points into this vector, so the frame is only usable while this object
  // lives in place.
  std::vector<int16_t> samples;
  AudioFrame frame{};

  // Count is per channel: 441 samples at 44100 Hz mono make 882 bytes, and 480 stereo samples make
  // 1920 bytes with bytesPerSample 4.
  PcmFrame(int type, int count, int rate, int channels, int16_t value = 1000) {
    samples.assign(static_cast<size_t>(count * channels), value);
    frame.frameType = type;
    frame.samples = count;
    frame.bytesPerSample = 2 * channels;
    frame.channels = channels;
    frame.sampleRate = rate;
    frame.bufferLength = count * channels * 2;
    frame.buffer = reinterpret_cast<uint8_t*>(samples.data());
  }
};

// A pull request over a heap buffer of exactly `buffer_bytes`, so that the
// address sanitizer sees any write past it.
struct PullFrame {
  // Sized exactly to the requested byte count, unlike the sample count, so a pull whose frame
  // needs more than the buffer holds can be tested.
  std::unique_ptr<uint8_t[]> buffer;
  AudioFrame frame{};

  PullFrame(int count, int rate, int channels, int buffer_bytes) {
    buffer = std::make_unique<uint8_t[]>(static_cast<size_t>(buffer_bytes));
    // The 0x55 fill lets a test check afterwards that a refused pull wrote nothing.
    std::memset(buffer.get(), 0x55, static_cast<size_t>(buffer_bytes));
    frame.samples = count;
    frame.channels = channels;
    frame.sampleRate = rate;
    // The capacity given here is what the device compares against samples × channels × 2.
    frame.bufferLength = buffer_bytes;
    frame.buffer = buffer.get();
  }
  const int16_t* samples() const { return reinterpret_cast<const int16_t*>(buffer.get()); }
};

// Render: the engine's tick pushes one frame of a 1 kHz tone at the
// engine's render format into the device's input port.
struct ToneTicker {
  // Set by Make before the first tick can run; phase carries across ticks so the tone is
  // continuous between frames.
  CAudioDeviceExtxxx* device = nullptr;
  int rate = 48000;
  int channels = 2;
  int64_t phase = 0;
  std::atomic<int> ticks{0};
  std::thread::id last_thread;
  // Each tick makes rate/100 samples per channel, e.g. 480 at 48000 Hz, interleaved into 960
  // values (1920 bytes), at amplitude 8000, which is why the peak checks look for 7000 to 9000.
  static int Tick(void* self) {
    auto* t = static_cast<ToneTicker*>(self);
    const int samples = t->rate / 100;
    std::vector<int16_t> pcm(static_cast<size_t>(samples * t->channels));
    for (int i = 0; i < samples; ++i) {
      const double v = 8000.0 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(t->phase++) / t->rate);
      for (int c = 0; c < t->channels; ++c) pcm[static_cast<size_t>(i * t->channels + c)] = static_cast<int16_t>(v);
    }
    // Only data and length are filled; the format was announced earlier on the same input port by
    // Make.
    CDataBufferImpl frame;
    frame.data[0] = reinterpret_cast<uint8_t*>(pcm.data());
    frame.length[0] = static_cast<int32_t>(pcm.size() * 2);
    // The push is synchronous, so the local pcm vector only has to live until Call returns.
    t->device->GetInputPort(0).data.Call(&frame);
    t->last_thread = std::this_thread::get_id();
    // Incremented after the push and after last_thread is written, so a test that sees the count
    // has also seen the frame delivered and the thread recorded.
    ++t->ticks;
    return 0;
  }
};

class ExtDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { log_.Clear(); }
  // Unbinds the in/out object first so nothing reaches a device being stopped; resetting device_
  // makes a second call a no-op, which the loops that call TearDown themselves rely on.
  void TearDown() override {
    if (device_ != nullptr) {
      in_out_.BindDevice(nullptr);
      device_->Stop();
      device_->Uninit();
      device_.reset();
    }
  }

  // A device of channel `index`, wired, initialised, started and bound;
  // with a ticker, the engine renders its tone at the ticker's format.
  CAudioDeviceExtxxx* Make(int index, CEngineContext* context = nullptr,
                           ToneTicker* ticker = nullptr) {
    // Replaces device_, so any previous device must already have been torn down.
    device_ = std::make_unique<CAudioDeviceExtxxx>();
    device_->SetChannelIndex(index);
    ModulePort ports[4] = {out0_.Port(), out1_.Port(), out2_.Port(), out3_.Port()};
    // Device outputs 0 to 3 go to out0_ to out3_ in order.
    for (int i = 0; i < 4; ++i) device_->Connect(i, &ports[i]);
    device_->AttachContext(context);
    EXPECT_EQ(device_->Initialize(), 0);
    if (ticker != nullptr) {
      ticker->device = device_.get();
      MediaFormat engine;
      // The engine's render format at the ticker's rate with rate/100 samples per frame, i.e. 10
      // ms, matching what Tick pushes.
      engine.SetAudio(kCodecPcm16, ticker->rate, ticker->channels, ticker->rate / 100, nullptr, 0);
      device_->GetInputPort(0).format.Call(&engine);
    }
    EXPECT_EQ(device_->Start(), 0);
    // Bound only after Start, so pushes through in_out_ reach a started device.
    in_out_.BindDevice(device_.get());
    return device_.get();
  }

  EngineLogCapture log_;
  OutputLog out0_, out1_, out2_, out3_;
  // Declared before device_, so it is destroyed after the device; TearDown unbinds it before that
  // happens.
  CAudioDataInOutput in_out_;
  std::unique_ptr<CAudioDeviceExtxxx> device_;
};

TEST_F(ExtDeviceTest, PcmPushesAreCutIntoTenMillisecondBlocks) {
  struct Case {
    int index;
    int samples;
    int rate;
    int channels;
    size_t blocks;
    int block_bytes;   // as delivered
    int kept_bytes;    // left for the next push
    int format_rate;   // announced with the first block
    int format_channels;
  };
  // For 1000 samples at 44100 Hz mono: 441 samples per 10 ms give two 882-byte blocks and 118
  // samples (236 bytes) left; on channel 0 each block is converted to 320 mono samples at 32000
  // Hz, 640 bytes, while the kept bytes stay in the input format.
  const Case cases[] = {
      // Other channels deliver the input format unchanged.
      {1, 441, 44100, 1, 1, 882, 0, 44100, 1},
      {1, 1000, 44100, 1, 2, 882, 236, 44100, 1},
      {1, 480, 48000, 2, 1, 1920, 0, 48000, 2},
      // The main device converts to 32000 Hz mono ("audio_profile" high).
      {0, 1000, 44100, 1, 2, 640, 236, 32000, 1},
      {0, 960, 48000, 2, 2, 640, 0, 32000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "channel " << c.index << " " << c.samples << "@" << c.rate
                                    << "x" << c.channels);
    // Cleared directly because no device is running between iterations.
    out0_.data.clear();
    out3_.data.clear();
    Make(c.index);
    in_out_.StartCapture();
    PcmFrame pcm(kFrameTypePcm, c.samples, c.rate, c.channels);
    ASSERT_TRUE(in_out_.OnRecordAudioFrame(&pcm.frame));
    // Delivery is asynchronous, so the count is polled before the buffered bytes are checked.
    ASSERT_TRUE(WaitUntil([&] { return out0_.DataCount() >= c.blocks; }));
    EXPECT_EQ(device_->capture_buffered_bytes(), c.kept_bytes);
    const std::vector<OutputLog::Data> data = out0_.Data_();
    ASSERT_EQ(data.size(), c.blocks);
    for (size_t i = 0; i < data.size(); ++i) {
      EXPECT_EQ(data[i].length, c.block_bytes);
      // Bits 0x401 are set on every block, bit 0x100 only on the first block of the run.
      EXPECT_EQ(data[i].flags & 0x401u, 0x401u);
      EXPECT_EQ((data[i].flags & 0x100u) != 0, i == 0) << "block " << i;
    }
    EXPECT_EQ(data[0].rate, c.format_rate);
    EXPECT_EQ(data[0].channels, c.format_channels);
    // Output 3 gets the same frames and formats.
    ASSERT_TRUE(WaitUntil([&] { return out3_.DataCount() == c.blocks; }));
    const std::vector<OutputLog::Format> formats = out0_.Formats();
    ASSERT_FALSE(formats.empty());
    EXPECT_EQ(formats.back().codec, kCodecPcm16);
    EXPECT_EQ(formats.back().rate, c.format_rate);
    EXPECT_EQ(formats.back().samples, c.format_rate / 100);
    // Tears the device down here so the next case starts on a fresh device; after the last case
    // the fixture's TearDown finds device_ empty.
    TearDown();
  }
}

TEST_F(ExtDeviceTest, ARateChangeIsLoggedAndFlagsTheNextFrame) {
  Make(1);
  in_out_.StartCapture();
  PcmFrame first(kFrameTypePcm, 441, 44100, 1);
  PcmFrame second(kFrameTypePcm, 441, 44100, 1);
  PcmFrame changed(kFrameTypePcm, 480, 48000, 1);
  ASSERT_TRUE(in_out_.OnRecordAudioFrame(&first.frame));
  ASSERT_TRUE(in_out_.OnRecordAudioFrame(&second.frame));
  // A change drops what "cap_thread" has not sent yet.
  ASSERT_TRUE(WaitUntil([&] { return out0_.DataCount() == 2; }));
  ASSERT_TRUE(in_out_.OnRecordAudioFrame(&changed.frame));
  ASSERT_TRUE(WaitUntil([&] { return out0_.DataCount() == 3; }));
  // The state line is logged once for the change from 44100 Hz mono to 48000 Hz mono.
  EXPECT_EQ(log_.Count("[INFO] Adevice external --  Record StateChanged, [44100,1]->[48000,1], stero:0"), 1);
  const std::vector<OutputLog::Data> data = out0_.Data_();
  EXPECT_NE(data[0].flags & 0x100u, 0u);
  EXPECT_EQ(data[1].flags & 0x100u, 0u);
  EXPECT_NE(data[2].flags & 0x100u, 0u);
  EXPECT_EQ(data[2].rate, 48000);
  // 480 mono samples at 48000 Hz make 960 bytes, delivered unconverted on channel 1.
  EXPECT_EQ(data[2].length, 960);
  EXPECT_EQ(log_.Count("[INFO] Adevice external[1] TYPE_PCM set format SR:48000 channels:1 samples:480 configLen:0."), 1);
}

TEST_F(ExtDeviceTest, RefusedPushesReturnFalseWithTheirLine) {
  struct Case {
    const char* name;
    int type;
    int samples;
    int rate;
    int channels;
    const char* line;
  };
  // The "too long" case is 22051 samples × 2 bytes = 44102 bytes, two more than half a second of
  // 44100 Hz mono.
  const Case cases[] = {
      {"no samples", kFrameTypePcm, 0, 44100, 1, "Capture samples <= 0"},
      {"three channels", kFrameTypePcm, 441, 44100, 3, "Capture Channels is not equal to 1 or 2."},
      {"odd rate", kFrameTypePcm, 220, 22050, 1, "Capture Sample rate is not in[8000, 16000, 24000, 32000, 44100, 48000]"},
      {"unknown type", 0x1004, 441, 44100, 1, "Audio FrameType is invalid."},
      {"short 10 ms frame", kFrameTypePcm10ms, 479, 48000, 1, "frame not 10ms length."},
      {"long 10 ms frame", kFrameTypePcm10ms, 481, 48000, 1, "frame not 10ms length."},
      {"odd AAC frame", kFrameTypeAacStream, 1000, 44100, 1, "Encode samples is not in[480, 512, 1024, 1960, 2048]"},
      // Longer than half a second: more than the capture accumulator.
      {"too long", kFrameTypePcm, 22051, 44100, 1, "Capture frame too long:44102 bytes, at most 44100."},
  };
  // One started device serves all cases; none of the refused pushes may produce output.
  Make(0);
  in_out_.StartCapture();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    PcmFrame frame(c.type, c.samples, c.rate, c.channels);
    EXPECT_FALSE(in_out_.OnRecordAudioFrame(&frame.frame));
    EXPECT_EQ(log_.Count(std::string("[ERROR] Adevice external -- ") + c.line), 1);
  }
  EXPECT_EQ(out0_.DataCount(), 0u);
}

TEST_F(ExtDeviceTest, ALongPushIsRefusedWithoutLosingWhatWasAccepted) {
  Make(1);
  in_out_.StartCapture();
  PcmFrame part(kFrameTypePcm, 300, 44100, 1);
  ASSERT_TRUE(in_out_.OnRecordAudioFrame(&part.frame));
  // 300 mono samples make 600 bytes, below the 882-byte block, so all of it stays buffered.
  ASSERT_EQ(device_->capture_buffered_bytes(), 600);
  // Half a second of this format fits the accumulator; one sample more not.
  PcmFrame too_long(kFrameTypePcm, 22051, 44100, 1);
  EXPECT_FALSE(in_out_.OnRecordAudioFrame(&too_long.frame));
  EXPECT_EQ(device_->capture_buffered_bytes(), 600);
  // Also across a format change: the old format's bytes stay.
  PcmFrame too_long_stereo(kFrameTypePcm, 24001, 48000, 2);
  EXPECT_FALSE(in_out_.OnRecordAudioFrame(&too_long_stereo.frame));
  EXPECT_EQ(device_->capture_buffered_bytes(), 600);
  // 300 + 141 = 441 samples completes one 882-byte block, leaving nothing buffered.
  PcmFrame rest(kFrameTypePcm, 141, 44100, 1);
  ASSERT_TRUE(in_out_.OnRecordAudioFrame(&rest.frame));
  ASSERT_TRUE(WaitUntil([&] { return out0_.DataCount() == 1; }));
  EXPECT_EQ(device_->capture_buffered_bytes(), 0);
}

TEST_F(ExtDeviceTest, PushesBeforeTheStartsAreRefusedAndLoggedSparingly) {
  // A bare device, never initialised, connected or started, so every push before Start is refused.
  auto device = std::make_unique<CAudioDeviceExtxxx>();
  in_out_.BindDevice(device.get());
  PcmFrame frame(kFrameTypePcm, 441, 44100, 1);
  for (int i = 0; i < 101; ++i) EXPECT_FALSE(in_out_.OnRecordAudioFrame(&frame.frame));
  // The refusal is logged only twice over 101 calls.
  EXPECT_EQ(log_.Count("[ERROR] Adevice external -- record module not started."), 2);
  ASSERT_EQ(device->Start(), 0);
  log_.Clear();
  // One counter for both: calls 102 to 201 log once, at the 200th.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(in_out_.OnRecordAudioFrame(&frame.frame));
  EXPECT_EQ(log_.Count("[ERROR] Adevice external -- not start Capture:0."), 1);
  // With no device bound, the push fails immediately.
  in_out_.BindDevice(nullptr);
  EXPECT_FALSE(in_out_.OnRecordAudioFrame(&frame.frame));
  // This device is not device_, so it is stopped and uninitialised here; the fixture's TearDown
  // skips it.
  device->Stop();
  device->Uninit();
}

TEST_F(ExtDeviceTest, TenMillisecondFramesGoOutAtOnceOverTheApplicationsBytes) {
  Make(0);
  in_out_.StartCapture();
  PcmFrame frame(kFrameTypePcm10ms, 480, 48000, 1, 77);
  // The 10 ms path gives dts 1234 from a time stamp of 1234.0, unlike the AAC and encoded paths
  // below.
  frame.frame.timeStamp = 1234.0;
  ASSERT_TRUE(in_out_.OnRecordAudioFrame(&frame.frame));
  ASSERT_TRUE(in_out_.OnRecordAudioFrame(&frame.frame));
  // Synchronous: both are there when the pushes return, unconverted.
  const std::vector<OutputLog::Data> data = out0_.Data_();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].length, 960);
  EXPECT_EQ(data[0].dts, 1234);
  EXPECT_EQ(data[0].samples[0], 77);
  const std::vector<OutputLog::Format> formats = out0_.Formats();
  // The format is announced once for two pushes of the same format.
  ASSERT_EQ(formats.size(), 1u);
  EXPECT_EQ(formats[0].rate, 48000);
  EXPECT_EQ(formats[0].samples, 480);
  EXPECT_EQ(log_.Count("[INFO] Adevice external -- TYPE_PCM_10MS index:0 set format SR:48000 channels:1 samples:480 configLen:0."), 1);
}

TEST_F(ExtDeviceTest, AacFramesWaitForTheirConfiguration) {
  Make(0);
  in_out_.StartCapture();
  // With a configuration length of 2, the first two bytes are the configuration and the remaining
  // three the access unit.
  std::vector<uint8_t> bytes = {0x12, 0x10, 0xAA, 0xBB, 0xCC};
  AudioFrame aac{};
  aac.frameType = kFrameTypeAacStream;
  aac.samples = 1024;
  aac.channels = 1;
  aac.sampleRate = 44100;
  aac.timeStamp = 2.0;
  aac.buffer = bytes.data();
  // No configuration yet: skipped, and still true.
  aac.configLength = 0;
  aac.bufferLength = 5;
  EXPECT_TRUE(in_out_.OnRecordAudioFrame(&aac));
  EXPECT_EQ(log_.Count("[ERROR] Adevice external -- skip input frame before send aac config."), 1);
  EXPECT_EQ(out0_.DataCount(), 0u);
  // A configuration longer than 64 bytes is never announced.
  std::vector<uint8_t> long_config(70, 1);
  AudioFrame long_aac = aac;
  long_aac.buffer = long_config.data();
  // 65 configuration bytes is over the 64-byte limit: the push returns true but neither a format
  // nor data goes out.
  long_aac.configLength = 65;
  long_aac.bufferLength = 70;
  EXPECT_TRUE(in_out_.OnRecordAudioFrame(&long_aac));
  EXPECT_TRUE(out0_.Formats().empty());
  EXPECT_EQ(out0_.DataCount(), 0u);
  // Two configuration bytes: announced once, the access unit follows.
  aac.configLength = 2;
  EXPECT_TRUE(in_out_.OnRecordAudioFrame(&aac));
  EXPECT_TRUE(in_out_.OnRecordAudioFrame(&aac));
  const std::vector<OutputLog::Format> formats = out0_.Formats();
  ASSERT_EQ(formats.size(), 1u);
  EXPECT_EQ(formats[0].codec, kCodecAac);
  EXPECT_EQ(formats[0].samples, 1024);
  // The announced configuration is exactly the two leading bytes; output 3 gets the same single
  // format.
  EXPECT_EQ(formats[0].config, (std::vector<uint8_t>{0x12, 0x10}));
  EXPECT_EQ(out3_.Formats().size(), 1u);
  const std::vector<OutputLog::Data> data = out0_.Data_();
  ASSERT_EQ(data.size(), 2u);
  // 5 bytes minus 2 configuration bytes leaves a 3-byte unit; a time stamp of 2.0 becomes dts
  // 20000.
  EXPECT_EQ(data[0].length, 3);
  EXPECT_EQ(data[0].dts, 20000);
  EXPECT_EQ(log_.Count("[INFO] Adevice external -- index:0 TYPE_AAC_STREAM set format SR:44100 channels:1 samples:1024 configLen:2."), 1);
  // A negative configuration length sends nothing from before the buffer.
  aac.configLength = -2;
  EXPECT_TRUE(in_out_.OnRecordAudioFrame(&aac));
  // Still true, but the data count stays at 2.
  EXPECT_EQ(out0_.DataCount(), 2u);
}

TEST_F(ExtDeviceTest, EncodedFramesAnnounceTheirFormatOnOutputZeroOnly) {
  Make(0);
  in_out_.StartCapture();
  std::vector<uint8_t> bytes(40, 9);
  AudioFrame frame{};
  frame.frameType = kFrameTypeEncoded;
  frame.samples = 960;
  frame.channels = 2;
  frame.sampleRate = 48000;
  frame.timeStamp = 0.5;
  frame.bufferLength = 40;
  frame.buffer = bytes.data();
  EXPECT_TRUE(in_out_.OnRecordAudioFrame(&frame));
  EXPECT_TRUE(in_out_.OnRecordAudioFrame(&frame));
  const std::vector<OutputLog::Format> formats = out0_.Formats();
  ASSERT_EQ(formats.size(), 1u);
  // Encoded frames are announced as Opus, once on output 0; output 3 gets no format.
  EXPECT_EQ(formats[0].codec, kCodecOpus);
  EXPECT_EQ(formats[0].samples, 960);
  EXPECT_TRUE(out3_.Formats().empty());
  const std::vector<OutputLog::Data> data = out0_.Data_();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[1].length, 40);
  // A time stamp of 0.5 becomes dts 5000, the same scale as the AAC path.
  EXPECT_EQ(data[1].dts, 5000);
}

TEST_F(ExtDeviceTest, CaptureStateEvents) {
  Make(0);
  in_out_.StartCapture();
  device_->SetCaptureMute(true);
  device_->SetCaptureMute(true);  // the same code is sent once
  device_->SetCaptureMute(false);
  // The frame rate fell to zero: failed; the next frame recovers.
  device_->OnEvent(0, 0, 0);
  EXPECT_EQ(log_.Count("[Info] Adevice external -- Capture frame is zero, set device error."), 1);
  EXPECT_EQ(device_->capture_device_state(), -1);
  PcmFrame frame(kFrameTypePcm, 441, 44100, 1);
  ASSERT_TRUE(in_out_.OnRecordAudioFrame(&frame.frame));
  EXPECT_EQ(device_->capture_device_state(), 1);
  in_out_.StopCapture();
  // Six events in all, with the repeated mute sending its code only once.
  EXPECT_EQ(out0_.Events(),
            (std::vector<std::string>{"9/0", "10/3", "9/0", "10/-1", "9/0", "10/2"}));
  EXPECT_EQ(log_.Count("[INFO] Adevice external -- stopCapture[0]."), 1);
}

int Peak(const int16_t* samples, int count) {
  int peak = 0;
  // Widening to int before abs keeps -32768 from overflowing.
  for (int i = 0; i < count; ++i) peak = std::max(peak, std::abs(static_cast<int>(samples[i])));
  return peak;
}

TEST_F(ExtDeviceTest, APullRunsTheTickAndConvertsTheEngineFormat) {
  // Turns fetch fast off for this scope, so ticks run inside each pull rather than on a thread of
  // their own.
  ScopedConfig config({"ext_render_fetch_fast=false"}, {"ext_render_fetch_fast=true"});
  CEngineContext context;
  ToneTicker ticker;
  ASSERT_EQ(context.AddTickSink({&ticker, &ToneTicker::Tick}), 0);
  // The engine renders 48 kHz stereo while the pulls ask for 44100 Hz mono, so every pull goes
  // through conversion.
  Make(0, &context, &ticker);
  in_out_.StartRender();
  for (int pull = 0; pull < 20; ++pull) {
    PullFrame frame(441, 44100, 1, 882);
    ASSERT_TRUE(in_out_.OnPlaybackAudioFrame(&frame.frame));
    EXPECT_EQ(frame.frame.frameType, kFrameTypePcm);
    EXPECT_EQ(frame.frame.bufferLength, 882);
    EXPECT_EQ(frame.frame.bytesPerSample, 2);
    // The first three pulls are not checked while the converter settles.
    if (pull > 2) {
      // Mono at the tone's level, once the converter has settled.
      const int peak = Peak(frame.samples(), 441);
      EXPECT_GT(peak, 7000);
      EXPECT_LT(peak, 9000);
    }
  }
  // One tick per 10 ms pulled, on the pulling thread.
  EXPECT_EQ(ticker.ticks.load(), 20);
  EXPECT_EQ(ticker.last_thread, std::this_thread::get_id());
  // Output 2 has what was played, in the application's format.
  ASSERT_EQ(out2_.DataCount(), 20u);
  // Output 2 carries the played audio in the pull format: 441 mono samples, 882 bytes.
  EXPECT_EQ(out2_.Data_()[0].length, 882);
}

TEST_F(ExtDeviceTest, AnEmptyQueueGivesSilenceAndADeeperTarget) {
  // No engine context and no ticker, so the render queue never fills; fetch fast is left at its
  // default, which starts the tick loop.
  Make(0);
  in_out_.StartRender();
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("TickLoop start !") == 1; }));
  std::vector<int> depths;
  for (int pull = 0; pull < 5; ++pull) {
    PullFrame frame(441, 44100, 1, 882);
    ASSERT_TRUE(in_out_.OnPlaybackAudioFrame(&frame.frame));
    EXPECT_EQ(Peak(frame.samples(), 441), 0);
    depths.push_back(device_->target_depth());
  }
  // At most 3 during the first ten fetches.
  EXPECT_EQ(depths, (std::vector<int>{1, 2, 3, 3, 3}));
  // Logged once at depth 1, then at each of the three pulls where the depth is 3.
  EXPECT_EQ(log_.Count("[Info] Adevice external --  rnd queue empty[1]"), 1);
  EXPECT_EQ(log_.Count("[Info] Adevice external --  rnd queue empty[3]"), 3);
  in_out_.StopRender();
  EXPECT_TRUE(WaitUntil([&] { return log_.Count("TickLoop stopped !") == 1; }));
}

TEST_F(ExtDeviceTest, FetchFastTicksOnItsOwnThreadAheadOfThePulls) {
  CEngineContext context;
  ToneTicker ticker;
  // The ticker produces the pull format itself, 44100 Hz mono.
  ticker.rate = 44100;
  ticker.channels = 1;
  ASSERT_EQ(context.AddTickSink({&ticker, &ToneTicker::Tick}), 0);
  Make(0, &context, &ticker);
  in_out_.StartRender();
  ASSERT_TRUE(WaitUntil([&] { return log_.Count("TickLoop start !") == 1; }));
  // The first pull finds nothing (silence, target 1) and asks for a frame;
  // from then on each pull takes the frame the previous one asked for and
  // asks for the next.
  int sounding = 0;
  for (int pull = 0; pull < 100; ++pull) {
    PullFrame frame(441, 44100, 1, 882);
    ASSERT_TRUE(in_out_.OnPlaybackAudioFrame(&frame.frame));
    sounding += Peak(frame.samples(), 441) > 7000;
    // Waiting for tick pull+1 makes each pull find the frame asked for by the one before it.
    ASSERT_TRUE(WaitUntil([&] { return ticker.ticks.load() == pull + 1; }));
  }
  // Only the first of 100 pulls is silent, and the target depth never rises above 1.
  EXPECT_EQ(sounding, 99);
  EXPECT_EQ(device_->target_depth(), 1);
  // With fetch fast on, ticks run on the device's tick loop, not on the pulling thread.
  EXPECT_NE(ticker.last_thread, std::this_thread::get_id());
}

TEST_F(ExtDeviceTest, PullsThatDoNotFitAreRefusedWithoutWritingPastTheBuffer) {
  ScopedConfig config({"ext_render_fetch_fast=false"}, {"ext_render_fetch_fast=true"});
  Make(0);
  in_out_.StartRender();
  struct Case {
    const char* name;
    int samples;
    int rate;
    int channels;
    int buffer_bytes;
    const char* line;
  };
  // 48000 mono samples need 96000 bytes, over the 95040-byte limit; 441 samples need 882 bytes, so
  // a 441-byte buffer is too short.
  const Case cases[] = {
      {"buffer of half the frame", 441, 44100, 1, 441, "Render buffer too short:441 bytes for 882."},
      {"stereo into a mono-sized buffer", 480, 48000, 2, 960, "Render buffer too short:960 bytes for 1920."},
      {"longer than the accumulator", 48000, 48000, 1, 96000, "Render frame too long:96000 bytes, at most 95040."},
      {"no samples", 0, 44100, 1, 882, "Render samples <= 0"},
      {"three channels", 441, 44100, 3, 2646, "Render Channels is not equal to 1 or 2."},
      {"odd rate", 220, 22050, 1, 440, "Render Sample rate is not in[8000, 16000, 24000, 32000, 44100, 48000]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    PullFrame frame(c.samples, c.rate, c.channels, c.buffer_bytes);
    EXPECT_FALSE(in_out_.OnPlaybackAudioFrame(&frame.frame));
    EXPECT_EQ(log_.Count(std::string("[ERROR] Adevice external -- ") + c.line), 1);
    // Every byte of a refused pull must still be the 0x55 fill.
    for (int i = 0; i < c.buffer_bytes; ++i) ASSERT_EQ(frame.buffer[static_cast<size_t>(i)], 0x55);
  }
  // The largest pull that fits works.
  PullFrame largest(47520, 48000, 1, 95040);
  EXPECT_TRUE(in_out_.OnPlaybackAudioFrame(&largest.frame));
  EXPECT_EQ(largest.frame.bufferLength, 95040);
}

TEST_F(ExtDeviceTest, PullsOfOtherChannelsAndBeforeTheStartsAreRefused) {
  // Channel 1 with render never started: the pull is refused with its own line.
  Make(1);
  PullFrame frame(441, 44100, 1, 882);
  EXPECT_FALSE(in_out_.OnPlaybackAudioFrame(&frame.frame));
  EXPECT_EQ(log_.Count("[ERROR] Adevice external -- play back render not started."), 1);
  TearDown();
  // Channel 0 started but StartRender not called: a different refusal line.
  Make(0);
  log_.Clear();
  EXPECT_FALSE(in_out_.OnPlaybackAudioFrame(&frame.frame));
  EXPECT_EQ(log_.Count("[ERROR] Adevice external -- not start Render."), 1);
}

TEST_F(ExtDeviceTest, ApplicationReferenceOnlyWithoutTheInnerReference) {
  // With the reference made inside, the application's pushes are ignored.
  Make(0);
  in_out_.StartCapture();
  PcmFrame reference(kFrameTypePcm, 441, 44100, 1, 500);
  in_out_.OnReferenceAudioFrame(&reference.frame);
  EXPECT_EQ(device_->reference_queue_count(), 0);
  TearDown();

  // With the inner reference off for this scope, the application's reference pushes are used.
  ScopedConfig config({"ext_render_gen_ref_inner=false"}, {"ext_render_gen_ref_inner=true"});
  Make(0);
  in_out_.StartCapture();
  PcmFrame pcm_ref(kFrameTypeAacStream, 441, 44100, 1);
  in_out_.OnReferenceAudioFrame(&pcm_ref.frame);
  EXPECT_EQ(log_.Count("[ERROR] Adevice external -- Ref just support pcm."), 1);
  // 25 ms of reference: two 10 ms frames now, the rest waits.
  PcmFrame long_ref(kFrameTypePcm, 1102, 44100, 1, 500);
  in_out_.OnReferenceAudioFrame(&long_ref.frame);
  EXPECT_EQ(log_.Count("[INFO] Adevice external -- ref format changed! [44100,1]->[44100,1]"), 0);
  EXPECT_EQ(device_->reference_queue_count(), 2);
  // A capture frame takes them to output 1 at 32000 Hz mono.
  PcmFrame capture(kFrameTypePcm, 441, 44100, 1);
  // The queued reference goes out on output 1 only once a capture frame is pushed, converted to
  // 320 mono samples, 640 bytes.
  ASSERT_TRUE(in_out_.OnRecordAudioFrame(&capture.frame));
  ASSERT_TRUE(WaitUntil([&] { return out1_.DataCount() == 2; }));
  EXPECT_EQ(out1_.Data_()[0].length, 640);
  // A push longer than the accumulator makes room for itself.
  PcmFrame huge(kFrameTypePcm, 30000, 48000, 2, 500);
  in_out_.OnReferenceAudioFrame(&huge.frame);
  EXPECT_EQ(device_->reference_queue_count(), 62);
}

// The proxy binds its in/out object to the external device it creates.
TEST(ExtDeviceProxyTest, StartsRequestedBeforeBindingTakeEffectAtBinding) {
  EngineLogCapture log;
  log.Clear();
  CAudioDeviceProxy proxy;
  OutputLog out0;
  ModulePort port = out0.Port();
  proxy.Connect(0, &port);
  // Kind 4 makes the proxy create the external device, as the dynamic_cast below checks.
  proxy.SetDeviceKind(4);
  CAudioDataInOutput* in_out = proxy.GetAudioDataInOutput();
  // Capture is requested before any device exists; the push fails until the proxy has a device.
  in_out->StartCapture();
  PcmFrame frame(kFrameTypePcm, 441, 44100, 1);
  EXPECT_FALSE(in_out->OnRecordAudioFrame(&frame.frame));
  ASSERT_EQ(proxy.Initialize(), 0);
  ASSERT_NE(dynamic_cast<CAudioDeviceExtxxx*>(proxy.device()), nullptr);
  ASSERT_EQ(proxy.Start(), 0);
  // The earlier StartCapture takes effect once the proxy binds its device; the start line appears
  // asynchronously.
  ASSERT_TRUE(WaitUntil([&] { return log.Count("[INFO] Adevice external -- startCapture[0].") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return in_out->OnRecordAudioFrame(&frame.frame); }));
  ASSERT_TRUE(WaitUntil([&] { return out0.DataCount() >= 1; }));
  EXPECT_EQ(out0.Events().front(), "9/0");
  proxy.Stop();
  proxy.Uninit();
  // Uninit releases the device, and the in/out object refuses pushes again.
  EXPECT_EQ(proxy.device(), nullptr);
  EXPECT_FALSE(in_out->OnRecordAudioFrame(&frame.frame));
}

// With an inner sound-card device (on the in-memory backend, whose render
// stream plays 10 ms per step): the inner device plays and ticks the engine,
// and pulls are refused.
class ExtInnerDeviceTest : public ExtDeviceTest {
 protected:
  // Adds a render endpoint "spk" before the fixture builds any device, so the inner device finds
  // speakers.
  void SetUp() override {
    ExtDeviceTest::SetUp();
    backend_->AddEndpoint(device_test::Spec("spk", "Speakers", Flow::kRender), false);
  }
  device_test::InstalledMemoryBackend backend_;
};

TEST_F(ExtInnerDeviceTest, TheInnerDevicePlaysAndItsAudioBecomesTheReference) {
  ScopedConfig config({"ext_capture_and_inner_render=true"}, {"ext_capture_and_inner_render=false"});
  CEngineContext context;
  ToneTicker ticker;  // the engine renders 48 kHz stereo
  ASSERT_EQ(context.AddTickSink({&ticker, &ToneTicker::Tick}), 0);
  Make(0, &context, &ticker);
  ASSERT_TRUE(device_->has_inner_device());
  EXPECT_EQ(log_.Count("[INFO] Adevice external -- create only-playing inner device."), 1);
  // The inner device's render loop ticks the engine: four ticks fill its
  // 40 ms buffer.
  ASSERT_TRUE(WaitUntil([&] { return ticker.ticks.load() == 4; }));

  in_out_.StartRender();
  PullFrame frame(441, 44100, 1, 882);
  EXPECT_FALSE(in_out_.OnPlaybackAudioFrame(&frame.frame));
  // The refused pull has its samples, length and configuration length set to zero.
  EXPECT_EQ(frame.frame.samples, 0);
  EXPECT_EQ(frame.frame.bufferLength, 0);
  EXPECT_EQ(frame.frame.configLength, 0);
  EXPECT_EQ(log_.Count("[ERROR] Adevice external -- inner device Render."), 1);

  // Before capture runs nothing is kept for the reference.
  backend_->Step(10);
  ASSERT_TRUE(WaitUntil([&] { return ticker.ticks.load() == 5; }));
  EXPECT_EQ(device_->reference_queue_count(), 0);

  // While capture runs, each capture frame brings the played tone along on
  // output 1, at the capture rate, mono.
  in_out_.StartCapture();
  PcmFrame capture(kFrameTypePcm, 441, 44100, 1);
  // Each step plays 10 ms and ticks once; the capture frame pushed after it brings that audio to
  // output 1.
  for (int i = 1; i <= 10; ++i) {
    backend_->Step(10);
    ASSERT_TRUE(WaitUntil([&] { return ticker.ticks.load() == 5 + i; }));
    ASSERT_TRUE(in_out_.OnRecordAudioFrame(&capture.frame));
    ASSERT_TRUE(WaitUntil([&] { return out1_.DataCount() == static_cast<size_t>(i); }));
  }
  const std::vector<OutputLog::Data> references = out1_.Data_();
  for (size_t i = 0; i < references.size(); ++i) {
    EXPECT_EQ(references[i].length, 640);
    // The first two reference frames are not checked for the tone.
    if (i >= 2) {
      EXPECT_GT(Peak(references[i].samples.data(), 320), 7000) << "reference " << i;
    }
  }
  // The played audio also reached the speakers.
  EXPECT_FALSE(backend_->TakeRendered("spk").empty());
}


// The same on a private PulseAudio daemon: the inner device plays on the
// default null sink, at the server's pace, while capture runs.
class ExtInnerDevicePulseTest : public ExtDeviceTest {
 protected:
  void SetUp() override {
    // Skips when the daemon is missing; a failed start returns before backend_ is set, which
    // TearDown checks.
    if (!pulse_test::PulseDaemonProcess::Installed()) GTEST_SKIP() << "pulseaudio is not installed";
    ASSERT_TRUE(daemon_.Start());
    backend_ = vexo::platform::audio::CreatePulseAudioBackend(daemon_.server());
    // The previous backend is kept so TearDown can put it back.
    previous_ = vexo::platform::audio::SetAudioBackend(backend_.get());
    // The backend is installed before the base SetUp, so any device made later uses the daemon.
    ExtDeviceTest::SetUp();
  }
  void TearDown() override {
    // The device is torn down first, while the PulseAudio backend is still installed.
    ExtDeviceTest::TearDown();
    if (backend_ == nullptr) return;
    vexo::platform::audio::SetAudioBackend(previous_);
    backend_.reset();
    daemon_.Stop();
  }
  pulse_test::PulseDaemonProcess daemon_;
  std::unique_ptr<vexo::platform::audio::AudioBackend> backend_;
  vexo::platform::audio::AudioBackend* previous_ = nullptr;
  // The inner device ticks on the sink's pace until TearDown stops it, so
  // the engine and its ticker outlive the test body.
  CEngineContext context_;
  ToneTicker ticker_;
};

TEST_F(ExtInnerDevicePulseTest, TheSinkKeepsTakingTheToneWhileCaptureCarriesItAsReference) {
  ScopedConfig config({"ext_capture_and_inner_render=true"}, {"ext_capture_and_inner_render=false"});
  CEngineContext& context = context_;
  ToneTicker& ticker = ticker_;
  ASSERT_EQ(context.AddTickSink({&ticker, &ToneTicker::Tick}), 0);
  Make(0, &context, &ticker);
  ASSERT_TRUE(device_->has_inner_device());
  // Waits up to 5000 ms for four ticks, paced by the sink.
  ASSERT_TRUE(WaitUntil([&] { return ticker.ticks.load() >= 4; }, 5000));
  in_out_.StartRender();
  PullFrame pull(441, 44100, 1, 882);
  // Pulls are refused while the inner device renders.
  EXPECT_FALSE(in_out_.OnPlaybackAudioFrame(&pull.frame));
  // The sink's monitor, to hear what reached the speakers.
  vexo::platform::audio::Endpoint sink;
  ASSERT_EQ(backend_->GetDefaultEndpoint(Flow::kRender, vexo::platform::audio::Role::kConsole, &sink),
            vexo::platform::audio::AudioResult::kOk);
  std::unique_ptr<vexo::platform::audio::AudioStream> monitor;
  ASSERT_EQ(backend_->ActivateStream(sink.id, &monitor), vexo::platform::audio::AudioResult::kOk);
  vexo::platform::audio::AudioFormat mix;
  ASSERT_EQ(monitor->GetMixFormat(&mix), vexo::platform::audio::AudioResult::kOk);
  // Asks for 16-bit integer samples so Peak can read the captured packets directly.
  mix.bits_per_sample = 16;
  mix.is_float = false;
  // A loopback stream on the sink captures what was played to it.
  ASSERT_EQ(monitor->Initialize(mix, vexo::platform::audio::kStreamLoopback, 0),
            vexo::platform::audio::AudioResult::kOk);
  ASSERT_EQ(monitor->Start(), vexo::platform::audio::AudioResult::kOk);
  in_out_.StartCapture();
  PcmFrame capture(kFrameTypePcm, 441, 44100, 1);
  // Half a second of capture: the sink keeps asking for audio and each
  // capture frame brings what was played since along on output 1.
  for (int i = 1; i <= 100; ++i) {
    // Each capture frame is pushed only after a new tick, so the sink's render loop is still
    // running.
    const int before = ticker.ticks.load();
    ASSERT_TRUE(WaitUntil([&] { return ticker.ticks.load() > before; }, 3000))
        << "the render loop stopped at tick " << before << ", capture frame " << i;
    ASSERT_TRUE(in_out_.OnRecordAudioFrame(&capture.frame));
    ASSERT_TRUE(WaitUntil([&] { return out0_.DataCount() >= static_cast<size_t>(i); }, 3000))
        << "capture frame " << i;
  }
  // At least 10 reference frames must reach output 1; the last one is 640 bytes and carries the
  // tone.
  ASSERT_TRUE(WaitUntil([&] { return out1_.DataCount() >= 10; }, 3000));
  const std::vector<OutputLog::Data> references = out1_.Data_();
  EXPECT_EQ(references.back().length, 640);
  EXPECT_GT(Peak(references.back().samples.data(), 320), 7000);
  int heard = 0;
  uint32_t next = 0;
  // Drains every packet the monitor holds; each packet has frames × channels 16-bit values.
  while (monitor->GetNextPacketSize(&next) == vexo::platform::audio::AudioResult::kOk && next != 0) {
    vexo::platform::audio::CapturePacket packet;
    ASSERT_EQ(monitor->GetCaptureBuffer(&packet), vexo::platform::audio::AudioResult::kOk);
    heard = std::max(heard, Peak(reinterpret_cast<const int16_t*>(packet.data),
                                 static_cast<int>(packet.frames) * mix.channels));
    // Releases the number of frames GetNextPacketSize reported, before asking for the next packet.
    ASSERT_EQ(monitor->ReleaseCaptureBuffer(next), vexo::platform::audio::AudioResult::kOk);
  }
  EXPECT_GT(heard, 7000);
}

}  // namespace
}  // namespace AVE
