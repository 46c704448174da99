#include "platform/audio/audio_backend.h"

#include <atomic>

#include "platform/audio/pulse_audio_backend.h"

namespace vexo::platform::audio {

const char* AudioResultText(AudioResult result) {
  switch (result) {
    case AudioResult::kOk:
      return "ok";
    case AudioResult::kClosestMatch:
      return "closest match";
    case AudioResult::kFailed:
      return "failed";
    case AudioResult::kInvalidArgument:
      return "invalid argument";
    case AudioResult::kNotFound:
      return "not found";
    case AudioResult::kDeviceInvalidated:
      return "device invalidated";
    case AudioResult::kServiceUnavailable:
      return "service unavailable";
    case AudioResult::kUnsupportedFormat:
      return "unsupported format";
    case AudioResult::kCpuUsageExceeded:
      return "cpu usage exceeded";
    case AudioResult::kAccessDenied:
      return "access denied";
    case AudioResult::kAlreadyInitialized:
      return "already initialized";
    case AudioResult::kNotInitialized:
      return "not initialized";
    case AudioResult::kWrongEndpointType:
      return "wrong endpoint type";
    case AudioResult::kBufferTooLarge:
      return "buffer too large";
    case AudioResult::kBufferError:
      return "buffer error";
  }
  return "unknown";
}

std::uint32_t DefaultChannelMask(std::int32_t channels) {
  // Front left, front right, front centre, low frequency, back left, back
  // right, front left of centre, front right of centre, then side left and
  // right: the order in which interleaved channels are laid out.
  static constexpr std::uint32_t kMasks[] = {0x0, 0x4, 0x3, 0x7, 0x33, 0x37, 0x3F, 0x13F, 0x63F};
  if (channels < 0) return 0;
  if (channels < static_cast<std::int32_t>(std::size(kMasks))) return kMasks[channels];
  return channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1;
}

namespace {
std::atomic<AudioBackend*> g_installed{nullptr};
}  // namespace

AudioBackend& GetAudioBackend() {
  if (AudioBackend* installed = g_installed.load(std::memory_order_acquire)) return *installed;
  // Made once and kept for the life of the process: devices on any thread
  // may still hold streams of it while the process exits.
  static AudioBackend* const default_backend = CreatePulseAudioBackend("").release();
  return *default_backend;
}

AudioBackend* SetAudioBackend(AudioBackend* backend) {
  return g_installed.exchange(backend, std::memory_order_acq_rel);
}

}  // namespace vexo::platform::audio
