// The sound-card device against plain PulseAudio clients, on one private
// daemon (tests/servers/pulse), runs interleaved (ours, theirs, ours, ...):
// - BM_TickInterval: intervals between engine ticks driven by the device's
//   render loop on null sink "a", beside a pa_simple playback loop that
//   writes 10 ms blocks to the same sink (intervals between its writes).
//   Goal: the same jitter (p50 and p99 in microseconds).
// - BM_ClickRoundTrip: a click pushed through the tick and found by our
//   loopback path in the capture frames' block 1, beside the same click
//   played with `pacat --latency-msec=10` and found in the sink's monitor by
//   `parec --latency-msec=10`. Goal: no slower than pacat/parec
//   (milliseconds from hand-over to detection, medians).
#include <benchmark/benchmark.h>
#include <pulse/simple.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comp/core/engine_context.h"
#include "comp/core/media_format.h"
#include "comp/device/device_impl.h"
#include "platform/audio/pulse_audio_backend.h"
#include "servers/pulse/pulse_daemon_process.h"

namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * (v.size() - 1) + 0.5));
  return v[i];
}

double Us(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// The daemon for the whole run, and our backend on it.
struct Daemon {
  pulse_test::PulseDaemonProcess process;
  std::unique_ptr<vexo::platform::audio::AudioBackend> backend;
  bool ok = false;
  Daemon() {
    ok = pulse_test::PulseDaemonProcess::Installed() && process.Start();
    if (!ok) return;
    backend = vexo::platform::audio::CreatePulseAudioBackend(process.server());
    vexo::platform::audio::SetAudioBackend(backend.get());
    setenv("PULSE_SERVER", process.server().c_str(), 1);
  }
};

Daemon& TheDaemon() {
  static Daemon daemon;
  return daemon;
}

// The engine's side: a tick sink that stamps each tick and hands the device
// 10 ms of 16 kHz mono (silence, or a click when asked).
struct Engine {
  AVE::CEngineContext context;
  AVE::ModulePort port;
  std::mutex mutex;
  std::vector<Clock::time_point> ticks;
  std::atomic<bool> click{false};
  Clock::time_point click_at;
  std::atomic<bool> heard{false};
  Clock::time_point heard_at;

  static int Tick(void* self) {
    auto* engine = static_cast<Engine*>(self);
    int16_t samples[160] = {};
    if (engine->click.exchange(false)) {
      for (int i = 0; i < 16; ++i) samples[i] = 30000;
      engine->click_at = Clock::now();
    }
    AVE::CDataFrame frame;
    frame.Assign(reinterpret_cast<const uint8_t*>(samples), sizeof(samples));
    engine->port.data.Call(&frame);
    std::lock_guard<std::mutex> lock(engine->mutex);
    engine->ticks.push_back(Clock::now());
    return 0;
  }
  // Capture frames: a click in block 1 (the looped-back playout).
  static int Captured(void* self, AVE::CDataBufferImpl* buffer) {
    auto* engine = static_cast<Engine*>(self);
    const auto* sys = reinterpret_cast<const int16_t*>(buffer->data[1]);
    for (int i = 0; sys != nullptr && i < buffer->length[1] / 2; ++i) {
      if (std::abs(static_cast<int>(sys[i])) > 8000 && !engine->heard) {
        engine->heard_at = Clock::now();
        engine->heard = true;
        break;
      }
    }
    return 0;
  }
};

std::unique_ptr<AVE::CDeviceImpl> StartDevice(Engine* engine, bool loopback) {
  auto device = std::make_unique<AVE::CDeviceImpl>();
  engine->context.AddTickSink({engine, &Engine::Tick});
  device->AttachContext(&engine->context);
  engine->port = device->GetInputPort(0);
  AVE::MediaFormat format;
  format.SetAudio(AVE::kCodecPcm16, 16000, 1, 160, nullptr, 0);
  engine->port.format.Call(&format);
  AVE::ModulePort capture;
  capture.data = {engine, &Engine::Captured};
  device->Connect(0, &capture);
  device->Initialize();
  if (loopback) device->MixSysPlayout(true, 0);
  device->Start();
  return device;
}

void Stop(AVE::CDeviceImpl* device) {
  device->Stop();
  device->Uninit();
}

std::vector<double> OurTickIntervals(double seconds) {
  Engine engine;
  auto device = StartDevice(&engine, false);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  Stop(device.get());
  std::vector<double> out;
  // The first ticks fill the buffer at once; intervals from the steady state.
  for (size_t i = 10; i < engine.ticks.size(); ++i)
    out.push_back(Us(engine.ticks[i - 1], engine.ticks[i]));
  return out;
}

std::vector<double> SimpleWriteIntervals(double seconds) {
  pa_sample_spec spec{PA_SAMPLE_S16LE, 44100, 2};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = 441 * 4 * 4;  // 40 ms, as the device asks
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = 441 * 4;
  attr.fragsize = static_cast<uint32_t>(-1);
  int error = 0;
  pa_simple* simple =
      pa_simple_new(TheDaemon().process.server().c_str(), "bench", PA_STREAM_PLAYBACK, "a", "ticks",
                    &spec, nullptr, &attr, &error);
  std::vector<double> out;
  if (simple == nullptr) return out;
  std::vector<uint8_t> block(441 * 4, 0);
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  Clock::time_point last{};
  int n = 0;
  while (Clock::now() < end) {
    pa_simple_write(simple, block.data(), block.size(), &error);
    const auto now = Clock::now();
    if (++n > 10) out.push_back(Us(last, now));
    last = now;
  }
  pa_simple_free(simple);
  return out;
}

void BM_TickInterval(benchmark::State& state) {
  if (!TheDaemon().ok) {
    state.SkipWithError("pulseaudio is not available");
    return;
  }
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round) {
      for (double d : OurTickIntervals(5)) ours.push_back(d);
      for (double d : SimpleWriteIntervals(5)) theirs.push_back(d);
    }
  }
  state.counters["tick_p50_us"] = Percentile(ours, 50);
  state.counters["tick_p99_us"] = Percentile(ours, 99);
  state.counters["pa_simple_p50_us"] = Percentile(theirs, 50);
  state.counters["pa_simple_p99_us"] = Percentile(theirs, 99);
}

double OurClickMs() {
  Engine engine;
  auto device = StartDevice(&engine, true);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  engine.click = true;
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (!engine.heard && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  Stop(device.get());
  return engine.heard ? Us(engine.click_at, engine.heard_at) / 1000 : -1;
}

pid_t Spawn(const std::vector<std::string>& args, int in_fd, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// pacat plays a click into sink "a" while parec records its monitor; the
// time from handing pacat the click to parec's first loud sample.
double PacatClickMs() {
  int rec[2], play[2];
  if (pipe(rec) != 0 || pipe(play) != 0) return -1;
  const std::string server = "--server=" + TheDaemon().process.server();
  const pid_t parec = Spawn({"/usr/bin/parec", server, "--latency-msec=10", "-d", "a.monitor",
                             "--format=s16le", "--rate=44100", "--channels=1", "--raw"},
                            -1, rec[1]);
  const pid_t pacat = Spawn({"/usr/bin/pacat", server, "--latency-msec=10", "-d", "a",
                             "--format=s16le", "--rate=44100", "--channels=1", "--raw"},
                            play[0], -1);
  close(rec[1]);
  close(play[0]);
  double result = -1;
  if (parec > 0 && pacat > 0) {
    std::atomic<bool> heard{false};
    Clock::time_point heard_at;
    std::thread reader([&] {
      int16_t samples[441];
      while (true) {
        const ssize_t n = read(rec[0], samples, sizeof(samples));
        if (n <= 0) return;
        for (ssize_t i = 0; i < n / 2; ++i) {
          if (std::abs(static_cast<int>(samples[i])) > 8000) {
            heard_at = Clock::now();
            heard = true;
            return;
          }
        }
      }
    });
    // Keep pacat fed with silence, then the click.
    std::vector<int16_t> silence(441, 0);
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::milliseconds(500)) {
      if (write(play[1], silence.data(), silence.size() * 2) < 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<int16_t> click(441, 0);
    for (int i = 0; i < 16; ++i) click[i] = 30000;
    const auto click_at = Clock::now();
    if (write(play[1], click.data(), click.size() * 2) > 0) {
      const auto deadline = Clock::now() + std::chrono::seconds(3);
      while (!heard && Clock::now() < deadline) {
        if (write(play[1], silence.data(), silence.size() * 2) < 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (parec > 0) kill(parec, SIGTERM);
    if (pacat > 0) kill(pacat, SIGTERM);
    reader.join();
    if (heard) result = Us(click_at, heard_at) / 1000;
  }
  close(rec[0]);
  close(play[1]);
  if (parec > 0) waitpid(parec, nullptr, 0);
  if (pacat > 0) waitpid(pacat, nullptr, 0);
  return result;
}

void BM_ClickRoundTrip(benchmark::State& state) {
  if (!TheDaemon().ok) {
    state.SkipWithError("pulseaudio is not available");
    return;
  }
  std::vector<double> ours, theirs;
  for (auto _ : state) {
    const double a = OurClickMs();
    const double b = PacatClickMs();
    if (a >= 0) ours.push_back(a);
    if (b >= 0) theirs.push_back(b);
  }
  state.counters["ours_ms"] = Percentile(ours, 50);
  state.counters["pacat_parec_ms"] = Percentile(theirs, 50);
  state.counters["ratio"] = theirs.empty() ? 0 : Percentile(ours, 50) / Percentile(theirs, 50);
}

}  // namespace

BENCHMARK(BM_TickInterval)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClickRoundTrip)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
