/*
 * Simulates audio endpoints, streams, endpoint volumes and sessions in memory on a virtual clock,
 * and lets a caller inject faults and read back what was played. One State object, shared by
 * shared_ptr between the backend and every stream, volume and session it hands out, holds all data
 * under a single mutex; those objects keep only an endpoint id and look it up on each call. Time
 * moves only through Step, Step100ns and WaitMs, which run each started stream's periods in time
 * order. Every change that listeners should hear is queued on the State's AudioNotifier while the
 * lock is held, and is delivered later on that notifier's own thread.
 */
#include "platform/audio/memory_audio_backend.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <numbers>

#include "platform/audio/audio_notifier.h"

namespace vexo::platform::audio {
namespace {

// Units of 100 ns in one second, used to turn durations into frames as duration * rate /
// 10,000,000; a 10 ms period (100,000 units) at 48000 Hz gives 480 frames.
constexpr std::int64_t k100nsPerSecond = 10'000'000;
// Notifier topic shared by all endpoint-list listeners; volume and session listeners get one topic
// per endpoint id from the helpers below.
const char kTopicEndpoints[] = "endpoints";

std::string VolumeTopic(const std::string& id) { return "volume:" + id; }
std::string SessionTopic(const std::string& id) { return "session:" + id; }

// Integer PCM of 8, 16, 24 or 32 bits, or 32-bit float, with a positive rate and 1 to 32 channels;
// Initialize requires this, so every format a stream runs with has passed it.
bool ValidPcm(const AudioFormat& format) {
  if (format.sample_rate <= 0 || format.channels <= 0 || format.channels > 32) return false;
  if (format.is_float) return format.bits_per_sample == 32;
  return format.bits_per_sample == 8 || format.bits_per_sample == 16 ||
         format.bits_per_sample == 24 || format.bits_per_sample == 32;
}

// Byte used to fill silence: unsigned 8-bit PCM centres at 0x80, while every other accepted
// encoding is silent when all its bytes are zero, which makes a per-byte fill correct for
// multi-byte samples too.
std::uint8_t SilenceByte(const AudioFormat& format) {
  return format.bits_per_sample == 8 ? 0x80 : 0;
}

// Writes one sample (-1.0 to 1.0) in the format's encoding.
void PutSample(const AudioFormat& format, double value, std::uint8_t* out) {
  // Clamping first keeps every scaled value inside its integer range below.
  value = std::clamp(value, -1.0, 1.0);
  if (format.is_float) {
    const float f = static_cast<float>(value);
    std::memcpy(out, &f, 4);
    return;
  }
  switch (format.bits_per_sample) {
    case 8:
      // 8-bit samples are unsigned: -1.0 gives 1, 0.0 gives 128 and 1.0 gives 255.
      out[0] = static_cast<std::uint8_t>(std::lround(value * 127.0) + 128);
      break;
    case 16: {
      // memcpy writes the sample in the machine's native byte order.
      const auto s = static_cast<std::int16_t>(std::lround(value * 32767.0));
      std::memcpy(out, &s, 2);
      break;
    }
    case 24: {
      // The 24-bit case is packed by hand as the low three bytes, least significant first; -1
      // becomes FF FF FF through two's complement.
      const auto s = static_cast<std::int32_t>(std::lround(value * 8388607.0));
      out[0] = static_cast<std::uint8_t>(s);
      out[1] = static_cast<std::uint8_t>(s >> 8);
      out[2] = static_cast<std::uint8_t>(s >> 16);
      break;
    }
    // Only 32-bit integer PCM reaches this case, since ValidPcm admits no other width.
    default: {
      const auto s = static_cast<std::int32_t>(std::llround(value * 2147483647.0));
      std::memcpy(out, &s, 4);
      break;
    }
  }
}

}  // namespace

// Declared ahead so State can hold stream pointers before the class is defined.
class MemoryStream;

// Shared state of one backend; every stream, volume and session holds a shared_ptr to it, so it
// and its notifier thread live until the last of them is gone.
struct MemoryAudioBackend::State {
  struct EndpointData {
    EndpointSpec spec;
    EndpointState state = EndpointState::kActive;
    Faults faults;
    float session_volume = 1.0f;
    bool session_muted = false;
    // Every format passed to Initialize on this endpoint, recorded before the fault and format
    // checks, so failed attempts are listed too.
    std::vector<AudioFormat> attempts;
    // Bytes played by render periods, appended until TakeRendered drains them.
    std::vector<std::uint8_t> rendered;
    std::uint64_t underruns = 0;
  };

  // Guards every field of State and every MemoryStream member. Notifications are queued while it
  // is held, but listeners run on the notifier thread, so they may call back into the backend and
  // take it.
  mutable std::mutex mutex;
  AudioNotifier notifier{"audio_notify"};
  // The virtual clock; it starts from the constructor's value and advances only inside
  // RunPeriodsLocked.
  std::int64_t now_100ns = 0;
  // Sum of all WaitMs arguments.
  std::int64_t waited_ms = 0;
  // Endpoints in the order they were added.
  std::vector<EndpointData> endpoints;
  // The stored default id per flow; it may name an endpoint that is gone or inactive, or be empty,
  // and DefaultLocked falls back in that case.
  std::map<Flow, std::string> defaults;
  // Injected errors for GetDefaultEndpoint by flow and role; an entry of kOk acts as no error.
  std::map<std::pair<Flow, Role>, AudioResult> default_errors;
  std::map<Flow, AudioResult> enumerate_errors;
  // Streams that completed Initialize and are not yet destroyed, ordered by address; ended streams
  // stay here until their destructor runs.
  std::set<MemoryStream*> streams;

  // Linear search by id over endpoints in any state; nullptr if absent.
  EndpointData* FindLocked(const std::string& id) {
    for (EndpointData& data : endpoints) {
      if (data.spec.id == id) return &data;
    }
    return nullptr;
  }

  // Shares the search with the non-const overload; that overload changes nothing.
  const EndpointData* FindLocked(const std::string& id) const {
    return const_cast<State*>(this)->FindLocked(id);
  }

  // Like FindLocked, but an endpoint that is not kActive counts as absent, which is how streams
  // and volumes see a disabled device as invalidated.
  EndpointData* ActiveLocked(const std::string& id) {
    EndpointData* data = FindLocked(id);
    return data != nullptr && data->state == EndpointState::kActive ? data : nullptr;
  }

  // The stored default if it is still active, else the first active endpoint of the flow in add
  // order, else an empty string; it does not update the stored value. With "a" stored but disabled
  // and "b" active, it returns "b".
  std::string DefaultLocked(Flow flow) {
    auto it = defaults.find(flow);
    if (it != defaults.end() && ActiveLocked(it->second) != nullptr) return it->second;
    for (const EndpointData& data : endpoints) {
      if (data.spec.flow == flow && data.state == EndpointState::kActive) return data.spec.id;
    }
    return std::string();
  }

  // A value snapshot, so a queued notification keeps the endpoint as it was when the change
  // happened.
  static Endpoint ToEndpoint(const EndpointData& data) {
    return Endpoint{data.spec.id, data.spec.name, data.spec.flow, data.state};
  }

  // The notifier holds listeners as void*; casting back is right because only
  // RegisterEndpointListener registers on this topic, with EndpointListener pointers.
  void NotifyEndpoints(std::function<void(EndpointListener*)> call) {
    notifier.Notify(kTopicEndpoints, [call = std::move(call)](void* listener) {
      call(static_cast<EndpointListener*>(listener));
    });
  }

  // Scalar and mute are captured by value, so each delivery reports that change even if later
  // changes are queued before it runs.
  void NotifyVolume(const std::string& id, float scalar, bool muted) {
    notifier.Notify(VolumeTopic(id), [scalar, muted](void* listener) {
      static_cast<VolumeListener*>(listener)->OnVolumeNotify(scalar, muted);
    });
  }

  // Session topics are registered only by MemorySession with SessionListener pointers, which makes
  // the cast inside correct.
  void NotifySession(const std::string& id, std::function<void(SessionListener*)> call) {
    notifier.Notify(SessionTopic(id), [call = std::move(call)](void* listener) {
      call(static_cast<SessionListener*>(listener));
    });
  }

  // The default of `flow` after a change of the endpoint set; notifies a move.
  void CheckDefaultLocked(Flow flow, const std::string& before) {
    const std::string after = DefaultLocked(flow);
    if (after == before) return;
    defaults[flow] = after;
    NotifyEndpoints([flow, after](EndpointListener* listener) {
      listener->OnDefaultEndpointChanged(flow, Role::kConsole, after);
    });
  }

  // Defined after MemoryStream, whose members they call.
  void EndStreamsLocked(const std::string& id);
  void RunPeriodsLocked(std::int64_t until_100ns);
};

// A stream of the in-memory device. Its members are guarded by the state's
// lock.
class MemoryStream final : public AudioStream {
 public:
  // Not yet in the state's stream set; only a successful Initialize adds it there.
  MemoryStream(std::shared_ptr<MemoryAudioBackend::State> state, std::string id)
      : state_(std::move(state)), id_(std::move(id)) {}

  // Erasing under the lock keeps RunPeriodsLocked and StreamCount from reaching a destroyed
  // stream; erasing a stream never added is a no-op.
  ~MemoryStream() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->streams.erase(this);
  }

  // Works before Initialize; returns kDeviceInvalidated once the stream has ended or its endpoint
  // is inactive or removed.
  AudioResult GetMixFormat(AudioFormat* out) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (out == nullptr) return AudioResult::kInvalidArgument;
    auto* data = EndpointLocked();
    if (data == nullptr) return AudioResult::kDeviceInvalidated;
    if (data->faults.mix_format_error != AudioResult::kOk) return data->faults.mix_format_error;
    *out = data->spec.mix_format;
    return AudioResult::kOk;
  }

  // The exact mix format is accepted before any fault is looked at; for other valid formats the
  // injected format_support result is returned as it stands, and only kClosestMatch fills
  // `closest`, with the injected format or else the mix format.
  AudioResult IsFormatSupported(const AudioFormat& format, AudioFormat* closest) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto* data = EndpointLocked();
    if (data == nullptr) return AudioResult::kDeviceInvalidated;
    if (format == data->spec.mix_format) return AudioResult::kOk;
    if (!ValidPcm(format)) return AudioResult::kUnsupportedFormat;
    const MemoryAudioBackend::Faults& faults = data->faults;
    if (faults.format_support == AudioResult::kClosestMatch) {
      if (closest != nullptr) {
        *closest = faults.has_closest ? faults.closest : data->spec.mix_format;
      }
      return AudioResult::kClosestMatch;
    }
    return faults.format_support;
  }

  // Checks run in a fixed order, and each stops the call: already initialized, endpoint usable,
  // loopback only on render endpoints, access denied, the cpu_exceeded countdown, format validity
  // and refused rates, then the generic injected error.
  AudioResult Initialize(const AudioFormat& format, std::uint32_t flags,
                         std::int64_t buffer_duration_100ns) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (initialized_) return AudioResult::kAlreadyInitialized;
    auto* data = EndpointLocked();
    if (data == nullptr) return AudioResult::kDeviceInvalidated;
    data->attempts.push_back(format);
    MemoryAudioBackend::Faults& faults = data->faults;
    const bool loopback = (flags & kStreamLoopback) != 0;
    if (loopback && data->spec.flow != Flow::kRender) return AudioResult::kWrongEndpointType;
    if (faults.access_denied) return AudioResult::kAccessDenied;
    // Each call consumes one unit of the counter, so a value of 2 fails two calls and lets the
    // third proceed.
    if (faults.cpu_exceeded > 0) {
      --faults.cpu_exceeded;
      return AudioResult::kCpuUsageExceeded;
    }
    if (!ValidPcm(format) || faults.refused_rates.count(format.sample_rate) != 0) {
      return AudioResult::kUnsupportedFormat;
    }
    if (faults.initialize_error != AudioResult::kOk) return faults.initialize_error;

    loopback_ = loopback;
    // A loopback stream reads what its render endpoint plays, so it takes the capture role.
    capture_ = loopback || data->spec.flow == Flow::kCapture;
    format_ = format;
    frame_bytes_ = static_cast<std::uint32_t>(format.BlockAlign());
    // A period is at least one 100 ns unit and one frame, so RunPeriodsLocked always moves
    // forward; 100,000 units at 44100 Hz gives 441 frames.
    period_100ns_ = std::max<std::int64_t>(1, data->spec.period_100ns);
    period_frames_ = static_cast<std::uint32_t>(
        std::max<std::int64_t>(1, period_100ns_ * format.sample_rate / k100nsPerSecond));
    std::int64_t duration = buffer_duration_100ns;
    // With no duration given, capture buffers one second and render four periods: 10 ms periods at
    // 48000 Hz give 400,000 units, which is 1920 frames.
    if (duration <= 0) duration = capture_ ? k100nsPerSecond : 4 * period_100ns_;
    // An injected buffer size is used as given; otherwise the buffer holds at least one period.
    buffer_frames_ = faults.buffer_frames != 0
                         ? faults.buffer_frames
                         : static_cast<std::uint32_t>(std::max<std::int64_t>(
                               period_frames_, duration * format.sample_rate / k100nsPerSecond));
    initialized_ = true;
    // Joining the set only on success means periods run only for initialized streams.
    state_->streams.insert(this);
    return AudioResult::kOk;
  }

  // The event is not owned; it is set after every period and when the stream ends.
  AudioResult SetEventHandle(Event* event) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!initialized_) return AudioResult::kNotInitialized;
    event_ = event;
    return AudioResult::kOk;
  }

  AudioResult GetBufferSize(std::uint32_t* frames) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (frames == nullptr) return AudioResult::kInvalidArgument;
    if (!initialized_) return AudioResult::kNotInitialized;
    *frames = buffer_frames_;
    return AudioResult::kOk;
  }

  // For capture, frames waiting in unread packets; for render, frames queued and not yet played.
  AudioResult GetCurrentPadding(std::uint32_t* frames) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (frames == nullptr) return AudioResult::kInvalidArgument;
    AudioResult result = UsableLocked();
    if (result != AudioResult::kOk) return result;
    *frames = capture_ ? CapturedFramesLocked() : QueuedFramesLocked();
    return AudioResult::kOk;
  }

  // The injected start error is returned on every call, even when already started; a second
  // successful Start changes nothing. The first period ends one period after the current virtual
  // time.
  AudioResult Start() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    AudioResult result = UsableLocked();
    if (result != AudioResult::kOk) return result;
    // UsableLocked has just found the endpoint, so data is not null here.
    if (auto* data = EndpointLocked(); data->faults.start_error != AudioResult::kOk) {
      return data->faults.start_error;
    }
    if (started_) return AudioResult::kOk;
    started_ = true;
    next_period_100ns_ = state_->now_100ns + period_100ns_;
    // Loopback streams report no session state changes, here or in Stop.
    if (!loopback_) {
      state_->NotifySession(id_, [](SessionListener* listener) {
        listener->OnSessionStateChanged(SessionState::kActive);
      });
    }
    return AudioResult::kOk;
  }

  // Stopping keeps queued audio, packets and the clock position; a later Start schedules a fresh
  // period from the current time.
  AudioResult Stop() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    AudioResult result = UsableLocked();
    if (result != AudioResult::kOk) return result;
    if (!started_) return AudioResult::kOk;
    started_ = false;
    if (!loopback_) {
      state_->NotifySession(id_, [](SessionListener* listener) {
        listener->OnSessionStateChanged(SessionState::kInactive);
      });
    }
    return AudioResult::kOk;
  }

  // Only a stopped stream may be reset; it clears packets, queued render audio and loopback input
  // but keeps the clock position and period count.
  AudioResult Reset() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    AudioResult result = UsableLocked();
    if (result != AudioResult::kOk) return result;
    if (started_) return AudioResult::kFailed;
    packets_.clear();
    queued_.clear();
    monitor_.clear();
    return AudioResult::kOk;
  }

  AudioResult GetNextPacketSize(std::uint32_t* frames) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (frames == nullptr) return AudioResult::kInvalidArgument;
    AudioResult result = UsableLocked();
    if (result != AudioResult::kOk) return result;
    if (!capture_) return AudioResult::kWrongEndpointType;
    *frames = packets_.empty() ? 0 : packets_.front().frames;
    return AudioResult::kOk;
  }

  // The data points into the front packet, which stays queued until ReleaseCaptureBuffer; calling
  // again without releasing returns the same packet.
  AudioResult GetCaptureBuffer(CapturePacket* packet) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (packet == nullptr) return AudioResult::kInvalidArgument;
    AudioResult result = UsableLocked();
    if (result != AudioResult::kOk) return result;
    if (!capture_) return AudioResult::kWrongEndpointType;
    *packet = CapturePacket{};
    // No packet yet is success with a zeroed packet, frames 0.
    if (packets_.empty()) return AudioResult::kOk;
    Packet& front = packets_.front();
    packet->data = front.bytes.data();
    packet->frames = front.frames;
    packet->flags = front.flags;
    packet->device_position = front.position;
    packet->time_100ns = front.time_100ns;
    return AudioResult::kOk;
  }

  // Skips the initialization and endpoint checks, so a packet can still be released after the
  // stream has ended. Zero frames releases nothing; any other count must equal the whole front
  // packet.
  AudioResult ReleaseCaptureBuffer(std::uint32_t frames) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!capture_) return AudioResult::kWrongEndpointType;
    if (frames == 0) return AudioResult::kOk;
    if (packets_.empty()) return AudioResult::kBufferError;
    if (frames != packets_.front().frames) return AudioResult::kInvalidArgument;
    packets_.pop_front();
    return AudioResult::kOk;
  }

  // One buffer may be out at a time, no larger than the free space: a 1920-frame buffer with 1440
  // frames queued allows at most 480. The scratch area is zero-filled, so bytes the caller does
  // not write are zero.
  AudioResult GetRenderBuffer(std::uint32_t frames, std::uint8_t** data) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (data == nullptr) return AudioResult::kInvalidArgument;
    AudioResult result = UsableLocked();
    if (result != AudioResult::kOk) return result;
    if (capture_) return AudioResult::kWrongEndpointType;
    if (render_buffer_out_) return AudioResult::kBufferError;
    if (frames > buffer_frames_ - QueuedFramesLocked()) return AudioResult::kBufferTooLarge;
    scratch_.assign(static_cast<std::size_t>(frames) * frame_bytes_, 0);
    *data = scratch_.data();
    reserved_frames_ = frames;
    render_buffer_out_ = true;
    return AudioResult::kOk;
  }

  // Fewer frames than reserved may be released; only the first `frames` frames are queued. The
  // reservation ends before the usability check, so releasing on an invalidated device fails and
  // the buffer is gone.
  AudioResult ReleaseRenderBuffer(std::uint32_t frames, std::uint32_t flags) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!render_buffer_out_) return AudioResult::kBufferError;
    if (frames > reserved_frames_) return AudioResult::kInvalidArgument;
    render_buffer_out_ = false;
    AudioResult result = UsableLocked();
    if (result != AudioResult::kOk) return result;
    const std::size_t bytes = static_cast<std::size_t>(frames) * frame_bytes_;
    // The silent flag overwrites whatever the caller wrote with silence.
    if ((flags & kBufferSilent) != 0) std::memset(scratch_.data(), SilenceByte(format_), bytes);
    queued_.insert(queued_.end(), scratch_.begin(), scratch_.begin() + bytes);
    return AudioResult::kOk;
  }

  // The frequency is the sample rate, so positions count frames.
  AudioResult GetClockFrequency(std::uint64_t* frequency) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (frequency == nullptr) return AudioResult::kInvalidArgument;
    if (!initialized_) return AudioResult::kNotInitialized;
    *frequency = static_cast<std::uint64_t>(format_.sample_rate);
    return AudioResult::kOk;
  }

  // The position advances one whole period per period run, including render periods that underran;
  // the time is the virtual clock.
  AudioResult GetClockPosition(std::uint64_t* position, std::int64_t* time_100ns) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (position == nullptr) return AudioResult::kInvalidArgument;
    AudioResult result = UsableLocked();
    if (result != AudioResult::kOk) return result;
    *position = clock_frames_;
    if (time_100ns != nullptr) *time_100ns = state_->now_100ns;
    return AudioResult::kOk;
  }

  // State side (lock held) ---------------------------------------------------

  const std::string& id() const { return id_; }
  bool loopback() const { return loopback_; }
  bool capture() const { return capture_; }
  bool initialized() const { return initialized_; }

  // Ending is permanent: EndpointLocked returns null from now on, so calls that need the device
  // report kDeviceInvalidated even if the endpoint becomes active again. Setting the event wakes a
  // client waiting on it.
  void EndLocked() {
    ended_ = true;
    started_ = false;
    if (event_ != nullptr) event_->Set();
  }

  // The time of the next period, or false while the stream is not running.
  bool NextPeriodLocked(std::int64_t* at_100ns) const {
    if (!started_ || ended_) return false;
    *at_100ns = next_period_100ns_;
    return true;
  }

  // Runs the period due now and sets the event.
  void RunPeriodLocked() {
    const std::int64_t at = next_period_100ns_;
    next_period_100ns_ += period_100ns_;
    // Frames per period follow the exact rate over time: 11025 Hz in 10 ms
    // periods gives 110, 110, 110, 111.
    const auto frames_until = [this](std::uint64_t periods) {
      return static_cast<std::uint32_t>(static_cast<std::int64_t>(periods) * period_100ns_ *
                                        format_.sample_rate / k100nsPerSecond);
    };
    // Taking the difference of cumulative floors keeps the total after n periods equal to floor(n
    // * period * rate / 10,000,000), so rounding never drifts. This replaces the estimate
    // Initialize stored.
    period_frames_ = frames_until(periods_run_ + 1) - frames_until(periods_run_);
    ++periods_run_;
    if (loopback_) {
      LoopbackPeriodLocked(at);
    } else if (capture_) {
      CapturePeriodLocked(at);
    } else {
      RenderPeriodLocked();
    }
    if (event_ != nullptr) event_->Set();
  }

  // What a render stream on the same endpoint played, for a loopback
  // stream; other formats arrive as silence of the same length.
  void FeedMonitorLocked(const AudioFormat& format, const std::uint8_t* bytes, std::size_t frames) {
    if (format == format_) {
      monitor_.insert(monitor_.end(), bytes, bytes + frames * frame_bytes_);
    } else {
      const std::size_t ours =
          frames * static_cast<std::size_t>(format_.sample_rate) / format.sample_rate;
      monitor_.insert(monitor_.end(), ours * frame_bytes_, SilenceByte(format_));
    }
  }

 private:
  // One captured period as GetCaptureBuffer hands it out; position is the clock in frames at its
  // start.
  struct Packet {
    std::vector<std::uint8_t> bytes;
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;
    std::uint64_t position = 0;
    std::int64_t time_100ns = 0;
  };

  // Null once the stream has ended or when its endpoint is not active.
  MemoryAudioBackend::State::EndpointData* EndpointLocked() {
    return ended_ ? nullptr : state_->ActiveLocked(id_);
  }

  // The common gate of most stream calls: not initialized comes before device invalidated.
  AudioResult UsableLocked() {
    if (!initialized_) return AudioResult::kNotInitialized;
    if (EndpointLocked() == nullptr) return AudioResult::kDeviceInvalidated;
    return AudioResult::kOk;
  }

  // frame_bytes_ starts at 1, so this division is defined before Initialize sets the real frame
  // size.
  std::uint32_t QueuedFramesLocked() const {
    return static_cast<std::uint32_t>(queued_.size() / frame_bytes_);
  }

  std::uint32_t CapturedFramesLocked() const {
    std::uint32_t frames = 0;
    for (const Packet& packet : packets_) frames += packet.frames;
    return frames;
  }

  // With 480-frame packets, a 1000-frame buffer holding two packets drops the older one before
  // adding a third, since 1440 exceeds 1000 and 960 does not. A packet larger than the whole
  // buffer empties it and is still queued.
  void PushPacketLocked(Packet packet) {
    // A full buffer loses its oldest packets; the first one kept after the
    // gap says so.
    while (!packets_.empty() && CapturedFramesLocked() + packet.frames > buffer_frames_) {
      packets_.pop_front();
      if (packets_.empty()) {
        packet.flags |= kPacketDiscontinuity;
      } else {
        packets_.front().flags |= kPacketDiscontinuity;
      }
    }
    packets_.push_back(std::move(packet));
  }

  // Produces a sine at the endpoint's tone frequency; channels without a listed amplitude use
  // 0.25. tone_index_ carries the phase across periods, so the wave continues without jumps.
  void CapturePeriodLocked(std::int64_t at_100ns) {
    auto* data = EndpointLocked();
    if (data == nullptr) return;
    const MemoryAudioBackend::EndpointSpec& spec = data->spec;
    Packet packet;
    packet.frames = period_frames_;
    packet.position = clock_frames_;
    // The stamp is the period's start plus any injected offset.
    packet.time_100ns = at_100ns - period_100ns_ + data->faults.packet_time_offset_100ns;
    packet.bytes.resize(static_cast<std::size_t>(period_frames_) * frame_bytes_);
    // Sample c of frame i is written at i * frame_bytes_ + c * bytes_per_sample, an interleaved
    // layout.
    const int bytes_per_sample = format_.bits_per_sample / 8;
    const double step = 2.0 * std::numbers::pi * spec.tone_hz / format_.sample_rate;
    for (std::uint32_t i = 0; i < period_frames_; ++i) {
      const double wave = std::sin(step * static_cast<double>(tone_index_ + i));
      for (int c = 0; c < format_.channels; ++c) {
        const double amplitude = static_cast<std::size_t>(c) < spec.channel_amplitude.size()
                                     ? spec.channel_amplitude[c]
                                     : 0.25;
        PutSample(format_, amplitude * wave,
                  packet.bytes.data() + i * frame_bytes_ + c * bytes_per_sample);
      }
    }
    tone_index_ += period_frames_;
    clock_frames_ += period_frames_;
    PushPacketLocked(std::move(packet));
  }

  // Takes up to one period of what render streams fed in, pads the rest with silence and leaves
  // any surplus for the next period.
  void LoopbackPeriodLocked(std::int64_t at_100ns) {
    Packet packet;
    packet.frames = period_frames_;
    packet.position = clock_frames_;
    packet.time_100ns = at_100ns - period_100ns_;
    const std::size_t bytes = static_cast<std::size_t>(period_frames_) * frame_bytes_;
    const std::size_t take = std::min(bytes, monitor_.size());
    packet.bytes.assign(monitor_.begin(), monitor_.begin() + take);
    packet.bytes.resize(bytes, SilenceByte(format_));
    monitor_.erase(monitor_.begin(), monitor_.begin() + take);
    clock_frames_ += period_frames_;
    PushPacketLocked(std::move(packet));
  }

  // Plays up to one period from the queue. A shortfall counts one underrun and only the bytes
  // actually queued reach `rendered` and loopback streams, yet the clock still advances a whole
  // period.
  void RenderPeriodLocked() {
    auto* data = EndpointLocked();
    if (data == nullptr) return;
    const std::size_t want = static_cast<std::size_t>(period_frames_) * frame_bytes_;
    const std::size_t take = std::min(want, queued_.size());
    if (take < want) ++data->underruns;
    const std::uint8_t* played = queued_.data();
    data->rendered.insert(data->rendered.end(), played, played + take);
    for (MemoryStream* other : state_->streams) {
      if (other->loopback_ && other->id_ == id_ && other->started_) {
        other->FeedMonitorLocked(format_, played, take / frame_bytes_);
      }
    }
    // The played bytes are erased only after they have been copied to `rendered` and to every
    // loopback stream.
    queued_.erase(queued_.begin(), queued_.begin() + take);
    clock_frames_ += period_frames_;
  }

  // Shared ownership keeps State alive while this stream exists, even after the backend is
  // destroyed.
  std::shared_ptr<MemoryAudioBackend::State> state_;
  const std::string id_;
  bool initialized_ = false;
  // Set by EndLocked and never cleared.
  bool ended_ = false;
  bool started_ = false;
  bool capture_ = false;
  bool loopback_ = false;
  AudioFormat format_;
  // Bytes per frame of the initialized format.
  std::uint32_t frame_bytes_ = 1;
  std::uint32_t buffer_frames_ = 0;
  std::uint32_t period_frames_ = 0;
  // 10 ms until Initialize sets the endpoint's period.
  std::int64_t period_100ns_ = 100'000;
  std::int64_t next_period_100ns_ = 0;
  // Periods run since Initialize; Stop and Reset leave it, so frame rounding stays continuous.
  std::uint64_t periods_run_ = 0;
  std::uint64_t clock_frames_ = 0;
  // Frame index of the tone, advanced with the clock in capture periods.
  std::uint64_t tone_index_ = 0;
  Event* event_ = nullptr;
  std::deque<Packet> packets_;
  std::vector<std::uint8_t> queued_;
  std::vector<std::uint8_t> monitor_;
  std::vector<std::uint8_t> scratch_;
  // Frames granted by the outstanding GetRenderBuffer, meaningful only while render_buffer_out_ is
  // true.
  std::uint32_t reserved_frames_ = 0;
  bool render_buffer_out_ = false;
};

// Ends every stream on the endpoint, loopback streams included.
void MemoryAudioBackend::State::EndStreamsLocked(const std::string& id) {
  for (MemoryStream* stream : streams) {
    if (stream->id() == id) stream->EndLocked();
  }
}

// Each pass finds the earliest due time not after `until`, moves the clock there and runs every
// period due at that exact time; each run moves its stream one period ahead, so the loop ends. A
// period due exactly at `until` runs. From 0, with render and loopback streams on 10 ms periods, a
// 25 ms step runs both at 10 and 20 ms, render first each time.
void MemoryAudioBackend::State::RunPeriodsLocked(std::int64_t until_100ns) {
  // Period by period in time order across all streams, render streams first
  // at equal times, so that a loopback stream hears a render period in step.
  while (true) {
    std::int64_t due = 0;
    bool any = false;
    for (MemoryStream* stream : streams) {
      std::int64_t at;
      if (stream->NextPeriodLocked(&at) && at <= until_100ns && (!any || at < due)) {
        due = at;
        any = true;
      }
    }
    if (!any) break;
    now_100ns = due;
    // The first pass takes streams that are not capture, that is render streams; loopback streams
    // count as capture and run in the second.
    for (bool render_pass : {true, false}) {
      for (MemoryStream* stream : streams) {
        std::int64_t at;
        if (stream->capture() != render_pass && stream->NextPeriodLocked(&at) && at == due) {
          stream->RunPeriodLocked();
        }
      }
    }
  }
  // The clock ends at `until` even when no period ran.
  now_100ns = until_100ns;
}

// Volume of one endpoint, looked up by id on each call and only while the endpoint is active.
class MemoryEndpointVolume final : public EndpointVolume {
 public:
  MemoryEndpointVolume(std::shared_ptr<MemoryAudioBackend::State> state, std::string id)
      : state_(std::move(state)), id_(std::move(id)) {}

  AudioResult GetMasterVolume(float* scalar) override {
    if (scalar == nullptr) return AudioResult::kInvalidArgument;
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto* data = state_->ActiveLocked(id_);
    // Check returns the injected read error for every call, setters included.
    AudioResult result = Check(data);
    if (result == AudioResult::kOk) *scalar = data->spec.volume;
    return result;
  }

  AudioResult SetMasterVolume(float scalar) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto* data = state_->ActiveLocked(id_);
    AudioResult result = Check(data);
    if (result != AudioResult::kOk) return result;
    // The stored and notified value is clamped to 0..1; listeners are told even when nothing
    // changed.
    data->spec.volume = std::clamp(scalar, 0.0f, 1.0f);
    state_->NotifyVolume(id_, data->spec.volume, data->spec.muted);
    return AudioResult::kOk;
  }

  AudioResult GetMute(bool* muted) override {
    if (muted == nullptr) return AudioResult::kInvalidArgument;
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto* data = state_->ActiveLocked(id_);
    AudioResult result = Check(data);
    if (result == AudioResult::kOk) *muted = data->spec.muted;
    return result;
  }

  AudioResult SetMute(bool muted) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto* data = state_->ActiveLocked(id_);
    AudioResult result = Check(data);
    if (result != AudioResult::kOk) return result;
    data->spec.muted = muted;
    state_->NotifyVolume(id_, data->spec.volume, data->spec.muted);
    return AudioResult::kOk;
  }

  // The state lock is not taken here: Unregister may wait for a listener that is running, and that
  // listener may itself call into the backend and take the lock. Registration does not check the
  // endpoint.
  AudioResult RegisterListener(VolumeListener* listener) override {
    if (listener == nullptr) return AudioResult::kInvalidArgument;
    state_->notifier.Register(VolumeTopic(id_), listener);
    return AudioResult::kOk;
  }

  AudioResult UnregisterListener(VolumeListener* listener) override {
    if (listener == nullptr) return AudioResult::kInvalidArgument;
    state_->notifier.Unregister(VolumeTopic(id_), listener);
    return AudioResult::kOk;
  }

 private:
  static AudioResult Check(const MemoryAudioBackend::State::EndpointData* data) {
    if (data == nullptr) return AudioResult::kDeviceInvalidated;
    return data->faults.volume_read_error;
  }

  std::shared_ptr<MemoryAudioBackend::State> state_;
  const std::string id_;
};

// Session volume of one endpoint. It uses FindLocked, so it keeps working while the endpoint is
// present but inactive, and reports kDeviceInvalidated only once it is removed.
class MemorySession final : public AudioSession {
 public:
  MemorySession(std::shared_ptr<MemoryAudioBackend::State> state, std::string id)
      : state_(std::move(state)), id_(std::move(id)) {}

  AudioResult GetVolume(float* scalar) override {
    if (scalar == nullptr) return AudioResult::kInvalidArgument;
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto* data = state_->FindLocked(id_);
    if (data == nullptr) return AudioResult::kDeviceInvalidated;
    *scalar = data->session_volume;
    return AudioResult::kOk;
  }

  AudioResult SetVolume(float scalar) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto* data = state_->FindLocked(id_);
    if (data == nullptr) return AudioResult::kDeviceInvalidated;
    data->session_volume = std::clamp(scalar, 0.0f, 1.0f);
    NotifyLocked(*data);
    return AudioResult::kOk;
  }

  AudioResult GetMute(bool* muted) override {
    if (muted == nullptr) return AudioResult::kInvalidArgument;
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto* data = state_->FindLocked(id_);
    if (data == nullptr) return AudioResult::kDeviceInvalidated;
    *muted = data->session_muted;
    return AudioResult::kOk;
  }

  AudioResult SetMute(bool muted) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto* data = state_->FindLocked(id_);
    if (data == nullptr) return AudioResult::kDeviceInvalidated;
    data->session_muted = muted;
    NotifyLocked(*data);
    return AudioResult::kOk;
  }

  AudioResult RegisterListener(SessionListener* listener) override {
    if (listener == nullptr) return AudioResult::kInvalidArgument;
    state_->notifier.Register(SessionTopic(id_), listener);
    return AudioResult::kOk;
  }

  AudioResult UnregisterListener(SessionListener* listener) override {
    if (listener == nullptr) return AudioResult::kInvalidArgument;
    state_->notifier.Unregister(SessionTopic(id_), listener);
    return AudioResult::kOk;
  }

 private:
  // Copies the values before queueing, so the delivery reports this change.
  void NotifyLocked(const MemoryAudioBackend::State::EndpointData& data) {
    const float volume = data.session_volume;
    const bool muted = data.session_muted;
    state_->NotifySession(id_, [volume, muted](SessionListener* listener) {
      listener->OnSimpleVolumeChanged(volume, muted);
    });
  }

  std::shared_ptr<MemoryAudioBackend::State> state_;
  const std::string id_;
};

// Sets the starting value of the virtual clock.
MemoryAudioBackend::MemoryAudioBackend(std::int64_t start_100ns)
    : state_(std::make_shared<State>()) {
  state_->now_100ns = start_100ns;
}

// Destroying the backend leaves State to any stream, volume or session that still holds it.
MemoryAudioBackend::~MemoryAudioBackend() = default;

// Re-adding a known id replaces its spec and makes it active, but keeps its faults, recorded
// attempts, rendered bytes and underruns; streams already ended stay ended. An empty name becomes
// the id. It becomes the flow's default only when none is stored, and no default change is
// notified.
void MemoryAudioBackend::AddEndpoint(const EndpointSpec& spec, bool notify) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  State::EndpointData* data = state_->FindLocked(spec.id);
  if (data == nullptr) {
    state_->endpoints.emplace_back();
    data = &state_->endpoints.back();
  }
  data->spec = spec;
  if (data->spec.name.empty()) data->spec.name = spec.id;
  data->state = EndpointState::kActive;
  if (state_->defaults.count(spec.flow) == 0 || state_->defaults[spec.flow].empty()) {
    state_->defaults[spec.flow] = spec.id;
  }
  if (!notify) return;
  const Endpoint endpoint = State::ToEndpoint(*data);
  // Both calls run in one delivery, so each listener sees the addition and then the state change.
  state_->NotifyEndpoints([endpoint](EndpointListener* listener) {
    listener->OnEndpointAdded(endpoint);
    listener->OnEndpointStateChanged(endpoint);
  });
}

// The default is read before erasing, so CheckDefaultLocked can see whether it moved; streams end
// and the session, endpoint-list and default notifications are queued in that order.
void MemoryAudioBackend::RemoveEndpoint(const std::string& id) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = std::find_if(state_->endpoints.begin(), state_->endpoints.end(),
                         [&](const State::EndpointData& data) { return data.spec.id == id; });
  if (it == state_->endpoints.end()) return;
  const Flow flow = it->spec.flow;
  const std::string before = state_->DefaultLocked(flow);
  Endpoint endpoint = State::ToEndpoint(*it);
  // The snapshot taken before erasing carries kNotPresent in what listeners receive.
  endpoint.state = EndpointState::kNotPresent;
  state_->endpoints.erase(it);
  state_->EndStreamsLocked(id);
  state_->NotifySession(id, [](SessionListener* listener) {
    listener->OnSessionDisconnected(DisconnectReason::kDeviceRemoved);
  });
  state_->NotifyEndpoints([endpoint](EndpointListener* listener) {
    listener->OnEndpointRemoved(endpoint);
    listener->OnEndpointStateChanged(endpoint);
  });
  state_->CheckDefaultLocked(flow, before);
}

// An unknown id or an unchanged state does nothing. Leaving kActive ends streams and disconnects
// the session; returning to kActive revives no stream. If default "a" is disabled, the default
// moves to "b" and is stored; re-enabling "a" leaves "b" as default, since "b" is still active.
void MemoryAudioBackend::SetEndpointState(const std::string& id, EndpointState state) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  State::EndpointData* data = state_->FindLocked(id);
  if (data == nullptr || data->state == state) return;
  const std::string before = state_->DefaultLocked(data->spec.flow);
  data->state = state;
  if (state != EndpointState::kActive) {
    state_->EndStreamsLocked(id);
    state_->NotifySession(id, [](SessionListener* listener) {
      listener->OnSessionDisconnected(DisconnectReason::kDeviceRemoved);
    });
  }
  const Endpoint endpoint = State::ToEndpoint(*data);
  state_->NotifyEndpoints(
      [endpoint](EndpointListener* listener) { listener->OnEndpointStateChanged(endpoint); });
  state_->CheckDefaultLocked(data->spec.flow, before);
}

// The id is not checked; an unknown or inactive id makes DefaultLocked fall back. One default is
// stored per flow for all roles, while the notification carries the given role.
void MemoryAudioBackend::SetDefaultEndpoint(Flow flow, const std::string& id, Role role) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->defaults[flow] = id;
  state_->NotifyEndpoints([flow, role, id](EndpointListener* listener) {
    listener->OnDefaultEndpointChanged(flow, role, id);
  });
}

// Storing kOk stops the injected error.
void MemoryAudioBackend::SetDefaultEndpointError(Flow flow, Role role, AudioResult error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->default_errors[{flow, role}] = error;
}

void MemoryAudioBackend::SetEnumerateError(Flow flow, AudioResult error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->enumerate_errors[flow] = error;
}

// Replaces every fault of the endpoint at once, restarting counters such as cpu_exceeded; an
// unknown id is ignored.
void MemoryAudioBackend::SetFaults(const std::string& id, const Faults& faults) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (State::EndpointData* data = state_->FindLocked(id)) data->faults = faults;
}

// Works on inactive endpoints too; listeners are told even when nothing changed.
void MemoryAudioBackend::SetEndpointVolumeExternally(const std::string& id, float scalar,
                                                     bool muted) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  State::EndpointData* data = state_->FindLocked(id);
  if (data == nullptr) return;
  data->spec.volume = std::clamp(scalar, 0.0f, 1.0f);
  data->spec.muted = muted;
  state_->NotifyVolume(id, data->spec.volume, muted);
}

void MemoryAudioBackend::SetSessionVolumeExternally(const std::string& id, float scalar,
                                                    bool muted) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  State::EndpointData* data = state_->FindLocked(id);
  if (data == nullptr) return;
  data->session_volume = std::clamp(scalar, 0.0f, 1.0f);
  data->session_muted = muted;
  const float volume = data->session_volume;
  state_->NotifySession(id, [volume, muted](SessionListener* listener) {
    listener->OnSimpleVolumeChanged(volume, muted);
  });
}

// The endpoint stays active; with end_streams its streams end anyway and report kDeviceInvalidated
// from then on.
void MemoryAudioBackend::DisconnectSession(const std::string& id, DisconnectReason reason,
                                           bool end_streams) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (end_streams) state_->EndStreamsLocked(id);
  state_->NotifySession(
      id, [reason](SessionListener* listener) { listener->OnSessionDisconnected(reason); });
}

// One millisecond is 10,000 units of 100 ns.
void MemoryAudioBackend::Step(std::int64_t ms) { Step100ns(ms * 10'000); }

void MemoryAudioBackend::Step100ns(std::int64_t delta_100ns) {
  // A zero or negative step is ignored, so the clock never goes back.
  if (delta_100ns <= 0) return;
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->RunPeriodsLocked(state_->now_100ns + delta_100ns);
}

// The state lock is not held while waiting, because delivered listeners may need it.
void MemoryAudioBackend::Flush() { state_->notifier.Flush(); }

std::vector<AudioFormat> MemoryAudioBackend::InitializeAttempts(const std::string& id) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const State::EndpointData* data = state_->FindLocked(id);
  return data != nullptr ? data->attempts : std::vector<AudioFormat>();
}

// Swapping drains the record, so the next call returns only bytes played after this one.
std::vector<std::uint8_t> MemoryAudioBackend::TakeRendered(const std::string& id) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  State::EndpointData* data = state_->FindLocked(id);
  if (data == nullptr) return {};
  std::vector<std::uint8_t> out;
  out.swap(data->rendered);
  return out;
}

std::int64_t MemoryAudioBackend::waited_ms() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->waited_ms;
}

// Counts ended streams too, since they stay in the set until destroyed.
int MemoryAudioBackend::StreamCount(const std::string& id) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  int count = 0;
  for (MemoryStream* stream : state_->streams) {
    if (stream->id() == id && stream->initialized()) ++count;
  }
  return count;
}

std::uint64_t MemoryAudioBackend::Underruns(const std::string& id) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const State::EndpointData* data = state_->FindLocked(id);
  return data != nullptr ? data->underruns : 0;
}

// An injected error is returned before `out` is cleared, so `out` is untouched on failure. Only
// active endpoints are listed, in add order.
AudioResult MemoryAudioBackend::EnumerateEndpoints(Flow flow, std::vector<Endpoint>* out) {
  if (out == nullptr) return AudioResult::kInvalidArgument;
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (auto it = state_->enumerate_errors.find(flow);
      it != state_->enumerate_errors.end() && it->second != AudioResult::kOk) {
    return it->second;
  }
  out->clear();
  for (const State::EndpointData& data : state_->endpoints) {
    if (data.spec.flow == flow && data.state == EndpointState::kActive) {
      out->push_back(State::ToEndpoint(data));
    }
  }
  return AudioResult::kOk;
}

// The role selects only the injected error; the endpoint returned is the flow's default for any
// role, and kNotFound when no active endpoint exists.
AudioResult MemoryAudioBackend::GetDefaultEndpoint(Flow flow, Role role, Endpoint* out) {
  if (out == nullptr) return AudioResult::kInvalidArgument;
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (auto it = state_->default_errors.find({flow, role});
      it != state_->default_errors.end() && it->second != AudioResult::kOk) {
    return it->second;
  }
  const std::string id = state_->DefaultLocked(flow);
  const State::EndpointData* data = id.empty() ? nullptr : state_->FindLocked(id);
  if (data == nullptr) return AudioResult::kNotFound;
  *out = State::ToEndpoint(*data);
  return AudioResult::kOk;
}

// Returns the endpoint in whatever state it is.
AudioResult MemoryAudioBackend::GetEndpoint(const std::string& id, Endpoint* out) {
  if (out == nullptr) return AudioResult::kInvalidArgument;
  std::lock_guard<std::mutex> lock(state_->mutex);
  const State::EndpointData* data = state_->FindLocked(id);
  if (data == nullptr) return AudioResult::kNotFound;
  *out = State::ToEndpoint(*data);
  return AudioResult::kOk;
}

void MemoryAudioBackend::RegisterEndpointListener(EndpointListener* listener) {
  state_->notifier.Register(kTopicEndpoints, listener);
}

void MemoryAudioBackend::UnregisterEndpointListener(EndpointListener* listener) {
  state_->notifier.Unregister(kTopicEndpoints, listener);
}

// The new stream is not initialized and not yet in the state's set; the same checks guard the two
// activations below.
AudioResult MemoryAudioBackend::ActivateStream(const std::string& id,
                                               std::unique_ptr<AudioStream>* out) {
  if (out == nullptr) return AudioResult::kInvalidArgument;
  std::lock_guard<std::mutex> lock(state_->mutex);
  const State::EndpointData* data = state_->FindLocked(id);
  if (data == nullptr) return AudioResult::kNotFound;
  if (data->state != EndpointState::kActive) return AudioResult::kDeviceInvalidated;
  if (data->faults.activate_error != AudioResult::kOk) return data->faults.activate_error;
  *out = std::make_unique<MemoryStream>(state_, id);
  return AudioResult::kOk;
}

AudioResult MemoryAudioBackend::ActivateEndpointVolume(const std::string& id,
                                                       std::unique_ptr<EndpointVolume>* out) {
  if (out == nullptr) return AudioResult::kInvalidArgument;
  std::lock_guard<std::mutex> lock(state_->mutex);
  const State::EndpointData* data = state_->FindLocked(id);
  if (data == nullptr) return AudioResult::kNotFound;
  if (data->state != EndpointState::kActive) return AudioResult::kDeviceInvalidated;
  if (data->faults.volume_error != AudioResult::kOk) return data->faults.volume_error;
  *out = std::make_unique<MemoryEndpointVolume>(state_, id);
  return AudioResult::kOk;
}

AudioResult MemoryAudioBackend::ActivateSession(const std::string& id,
                                                std::unique_ptr<AudioSession>* out) {
  if (out == nullptr) return AudioResult::kInvalidArgument;
  std::lock_guard<std::mutex> lock(state_->mutex);
  const State::EndpointData* data = state_->FindLocked(id);
  if (data == nullptr) return AudioResult::kNotFound;
  if (data->state != EndpointState::kActive) return AudioResult::kDeviceInvalidated;
  if (data->faults.session_error != AudioResult::kOk) return data->faults.session_error;
  *out = std::make_unique<MemorySession>(state_, id);
  return AudioResult::kOk;
}

std::int64_t MemoryAudioBackend::Now100ns() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->now_100ns;
}

// A wait advances the virtual clock instead of sleeping and runs the periods that fall due:
// WaitMs(25) from 0 with 10 ms periods runs those at 10 and 20 ms and leaves the clock at 25 ms.
void MemoryAudioBackend::WaitMs(std::uint32_t ms) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->waited_ms += ms;
  state_->RunPeriodsLocked(state_->now_100ns + static_cast<std::int64_t>(ms) * 10'000);
}

}  // namespace vexo::platform::audio
