// Sample program: starts the main task "mt", posts tasks and timers to it and
// prints what ran, in the order it ran.
#include <cinttypes>
#include <cstdio>
#include <memory>

#include "base/thread/main_task.h"
#include "base/thread/vexo_clock.h"
#include "base/thread/vexo_thread.h"
#include "base/thread/vexo_timer.h"

namespace {

uint64_t g_start_ms = 0;

void Say(const char* what) {
  const char* thread = GetThreadName();
  std::printf("[%5" PRIu64 " ms] [%s] %s\n", GetMonotonicMs() - g_start_ms,
              thread != nullptr ? thread : "main", what);
  std::fflush(stdout);
}

// A component living on "mt" with a periodic heartbeat and a one-shot
// time-out; it signals `done` after the third heartbeat.
class Heartbeat : public CVEXOTimer {
 public:
  static constexpr uint32_t kBeat = 10001;
  static constexpr uint32_t kTimeout = 10002;

  explicit Heartbeat(EventHandle done) : done_(done) {}

  void Begin() {
    SetTimer(100, kBeat, false);
    SetTimer(250, kTimeout, true);
  }

  void OnTimer(uint32_t id) override {
    if (id == kTimeout) {
      Say("timer: one-shot time-out after 250 ms");
      return;
    }
    ++beats_;
    char text[64];
    std::snprintf(text, sizeof(text), "timer: heartbeat %d (every 100 ms)", beats_);
    Say(text);
    if (beats_ == 3) {
      KillTimer(kBeat);
      Say("timer: heartbeat stopped");
      EventSet(done_);
    }
  }

 private:
  EventHandle done_;
  int beats_ = 0;
};

}  // namespace

int main() {
  g_start_ms = GetMonotonicMs();
  VEXO::AV::MainTaskOwner mt;
  if (!mt.Start()) {
    std::fprintf(stderr, "could not start \"mt\"\n");
    return 1;
  }
  Say("started \"mt\"");

  VEXO::AV::AsyncRunOnMainTask([] { Say("task: posted with AsyncRunOnMainTask"); });
  VEXO::AV::DelayRunOnMainTask([] { Say("task: delayed by 50 ms with DelayRunOnMainTask"); }, 50);
  VEXO::AV::DispatchOnMainTask([] {
    Say("task: dispatched from main, so it was posted");
    VEXO::AV::DispatchOnMainTask([] { Say("task: dispatched on \"mt\", so it ran inline"); });
  });
  int answer = 0;
  VEXO::AV::SyncRunOnMainTask([&answer] { answer = 42; });
  char text[64];
  std::snprintf(text, sizeof(text), "SyncRunOnMainTask returned after setting %d", answer);
  Say(text);

  EventHandle done = EventCreate(true, false);
  std::unique_ptr<Heartbeat> heartbeat;
  // Timers are armed on the task thread that runs them.
  VEXO::AV::SyncRunOnMainTask([&] {
    heartbeat = std::make_unique<Heartbeat>(done);
    heartbeat->Begin();
    Say("timers armed on \"mt\"");
  });
  EventWait(done, 5000);
  VEXO::AV::SyncRunOnMainTask([&] { heartbeat.reset(); });
  EventDestroy(done);

  mt.Stop();
  Say("stopped \"mt\"");
  return 0;
}
