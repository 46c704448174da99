// CAudioDeviceExtxxx: the external audio device. The application stands in
// for the sound card: it pushes captured audio (16-bit PCM of any length,
// 10 ms PCM, AAC or another encoded stream), pulls the audio the engine
// plays and may push what it really played as the echo reference, all
// through CAudioDataInOutput (audio_data_in_output.h).
//
// Capture: PCM pushes are cut into 10 ms blocks (converted to the capture
// target format on the main device) and queued for "cap_thread", which
// sends them on output 0 (and 3) with the echo reference on output 1;
// 10 ms, AAC and encoded frames go to output 0 at once on the pusher's
// thread. Render (main device, channel index 0, only): the mixer's frames
// arrive at the input port on the engine tick. With fetch fast
// ("ext_render_fetch_fast", default on) the thread "ae_device_external_rnd"
// runs the tick ahead of the pulls and queues the frames; without it a pull
// runs the tick itself. With "ext_capture_and_inner_render" the main device
// owns a sound-card device that plays the engine's audio, and pulls are
// refused. "ext_render_gen_ref_inner" (default on) makes the pulled audio
// the echo reference instead of the application's reference pushes.
//
// Bounds: a PCM push longer than the capture accumulator, a pull longer
// than the render accumulator and a pull whose buffer is shorter than
// samples x channels x 2 bytes are refused with an error line; nothing
// already accepted is lost and nothing is written past the buffer.
//
// Thread rules: device operations on the device proxy's worker (checked in
// debug builds). Capture pushes under capture_lock_ (the application's
// capture thread), pulls under render_lock_ (the application's render
// thread; the engine tick of a pull without fetch fast runs inside it), the
// render input port under render_lock_ (the tick's thread), reference
// pushes under reference_lock_. Start and Stop take the locks of what they
// reset. The state records change under state_lock_. Queues have their own
// locks; "cap_thread" only pops, the guard only resets the capture clock.
#ifndef VEXO_COMP_DEVICE_AUDIO_DEVICE_EXT_H_
#define VEXO_COMP_DEVICE_AUDIO_DEVICE_EXT_H_

#include <atomic>
#include <cstdint>
#include <vector>

#include "comp/audio/frame_queue.h"
#include "comp/audio/resampler.h"
#include "comp/core/engine_callback.h"
#include "comp/core/engine_thread.h"
#include "comp/core/event_loop.h"
#include "comp/core/ref_obj.h"
#include "comp/device/audio_data_in_output.h"
#include "comp/device/device.h"

namespace AVE {

class CEngineContext;

// A byte store of fixed capacity: appended at the end, consumed from the
// front. Owner-serialised.
class CByteAccumulator {
 public:
  explicit CByteAccumulator(int capacity) : bytes_(static_cast<size_t>(capacity)) {}
  int capacity() const { return static_cast<int>(bytes_.size()); }
  int size() const { return size_; }
  int free_space() const { return capacity() - size_; }
  const uint8_t* data() const { return bytes_.data(); }
  // New capacity, emptied.
  void Resize(int capacity);
  void Clear() { size_ = 0; }
  // False (nothing appended) when it does not fit.
  bool Append(const uint8_t* bytes, int n);
  bool AppendSilence(int n);
  // Copies the first n bytes out (when `out` is given) and drops them.
  void Take(uint8_t* out, int n);

 private:
  std::vector<uint8_t> bytes_;
  int size_ = 0;
};

class CAudioDeviceExtxxx : public CDevice {
 public:
  static constexpr int kAccumulatorBytes = 96000;
  static constexpr int kCaptureQueueFrames = 256;
  static constexpr int kReferenceQueueLimit = 256;

  // Reads "ext_render_fetch_fast" and "ext_render_gen_ref_inner", starts
  // the idle "ae_device_external_rnd" thread.
  CAudioDeviceExtxxx();
  ~CAudioDeviceExtxxx() override;

  int AttachContext(CEngineContext* context) override;
  ModulePort GetInputPort(int input) override;
  int Initialize() override;
  int Start() override;
  int Stop() override;
  int Uninit() override;
  // 0 capture frame rate fell to zero; 1 passed to the inner device.
  void OnEvent(int code, int64_t value1, int64_t value2) override;
  int SetDeviceMode(int value) override;
  int SetSpeakerPhoneOn(bool on) override;
  int EnableLoopback(bool on) override;
  int SetLoopbackVolume(int volume) override;
  int OnRequest(int a, int b) override;
  int SetRenderDevice(char* id) override;
  int GetRenderFps(DeviceFps* out) override;
  float GetRenderVolume() override;

  // The application's side (CAudioDataInOutput, under its locks).
  void StartCapture();
  void StopCapture();
  void StartRender();
  void StopRender();
  bool PushCapture(AudioFrame* frame);
  bool PullRender(AudioFrame* frame);
  void PushReference(AudioFrame* frame);

  // For tests.
  int capture_device_state() const;
  int render_device_state() const;
  int target_depth() const { return target_depth_.load(); }
  int capture_queue_count() const { return capture_queue_.Count(); }
  int reference_queue_count() const { return reference_queue_.Count(); }
  int capture_buffered_bytes();
  bool has_inner_device() const { return inner_ != nullptr; }

 protected:
  void NotifyCaptureState() override;
  void NotifyRenderState() override;

 private:
  struct Format {
    int rate;
    int channels;
    int bytes_10ms;
  };

  bool RateAllowed(int rate) const;
  // True on the first call and every `every`-th after it.
  bool RateLimited(int every);
  void SetDeviceState(int kind, int state, bool notify_always);
  void ResetCaptureClock();

  bool PushPcm(const AudioFrame& frame);
  bool Push10ms(const AudioFrame& frame);
  bool PushAac(const AudioFrame& frame);
  bool PushEncoded(const AudioFrame& frame);
  // Sends one 10 ms data buffer over the application's bytes to output 0.
  void SendDirect(const uint8_t* bytes, int length, int64_t time);
  void AnnounceFormat(int codec, int rate, int channels, int samples, const uint8_t* config,
                      int config_length, bool to_output3);

  // "cap_thread".
  static void OnCaptureReady(void* self, CEventLoop::Entry* entry);
  void DeliverCapture();
  void DeliverReference();

  // Render input (the engine tick).
  static int RenderInputPush(void* self, CDataBufferImpl* frame);
  static int RenderInputFormat(void* self, const MediaFormat* format);
  static int RenderInputControl(void* self, const ModuleControl* control);
  int PushRenderFrame(CDataBufferImpl* frame);
  void QueueReference(const uint8_t* bytes, int length, int rate, int channels, int64_t time);
  void FetchBlock();

  static int TickLoopCommand(void* self);
  void TickLoop();
  static int GuardCommand(void* self);
  void GuardLoop();

  CEngineContext* context_ = nullptr;
  Callback tick_;
  CDevice* inner_ = nullptr;
  ModulePort inner_input_;
  ModulePort inner_output0_;

  // Configuration.
  bool fetch_fast_ = true;
  bool gen_ref_inner_ = true;
  int device_mode_ = 1;
  bool speakerphone_ = false;

  std::atomic<bool> module_started_{false};
  std::atomic<bool> capture_started_{false};
  std::atomic<bool> render_started_{false};
  std::atomic<int> rate_limit_counter_{0};

  // Capture (capture_lock_).
  CCritSec capture_lock_;
  Format capture_in_{44100, 1, 882};
  int last_frame_type_ = 0;
  std::atomic<int> target_rate_{32000};  // also read by "cap_thread"
  int target_channels_ = 1;
  bool format_changed_ = true;
  int aac_config_length_ = 0;
  uint8_t aac_config_[64] = {};
  bool config_sent_ = false;
  CByteAccumulator capture_acc_{kAccumulatorBytes};
  int64_t own_capture_time_ = 0;  // the time stamps without a capture clock
  CResampler capture_resampler_;
  CFrameQueue capture_queue_;

  // Reference (reference_lock_ for the pushes' format and accumulator).
  CCritSec reference_lock_;
  Format reference_in_{44100, 1, 882};
  CByteAccumulator reference_acc_{kAccumulatorBytes};
  CFrameQueue reference_queue_;
  CResampler reference_resampler_;  // "cap_thread"

  // Render (render_lock_).
  CCritSec render_lock_;
  int app_rate_ = 44100;
  int app_channels_ = 1;
  int engine_rate_ = 44100;
  int engine_channels_ = 1;
  int engine_samples_ = 441;
  CByteAccumulator render_acc_{kAccumulatorBytes};
  CResampler render_resampler_;
  CFrameQueue render_queue_;
  std::atomic<int> target_depth_{0};
  int fetch_count_ = 0;
  int steady_count_ = 0;

  // State records (state_lock_).
  mutable CCritSec state_lock_;
  DeviceSideState capture_state_;
  DeviceSideState render_state_;

  // Threads.
  CEventLoop cap_loop_{10};
  CEventLoop::Entry* capture_ready_ = nullptr;
  CCmdThread guard_thread_;
  Semaphore guard_wake_{0};
  std::atomic<bool> guard_stop_{false};
  std::atomic<int> guard_activity_{0};
  CCmdThread tick_thread_;
  Semaphore tick_wake_{0};
  std::atomic<int> tick_running_{0};  // tick loops running
  std::atomic<bool> tick_quit_{false};
};

}  // namespace AVE

#endif  // VEXO_COMP_DEVICE_AUDIO_DEVICE_EXT_H_
