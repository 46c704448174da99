// The worker thread of one QUIC client context: a thread named "quic main"
// that runs a libevent event base. Start, Stop and Break may be called from
// any thread except that Stop is never called on the worker itself (it joins
// the worker). Everything registered on base() runs on the worker.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "libquic_cli/common/pipe_wrapper.h"
#include "platform/thread_check.h"

struct event_base;

namespace quic {

// Process-wide libevent set-up, done once: thread support (so that another
// thread may break a loop) and routing of libevent's own messages into the
// library log with the prefix "<libevent> ".
void EnsureLibeventSetUp();

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  event_base* base() const { return base_; }

  // Run on the worker before the event loop starts / after it has returned.
  // Set before Start.
  void SetStartHook(std::function<void()> hook) { start_hook_ = std::move(hook); }
  void SetStopHook(std::function<void()> hook) { stop_hook_ = std::move(hook); }

  // Starts the worker; 0 (also when already running) or -1 when the stop
  // pipe or the thread cannot be made.
  int Start();
  // Breaks the loop through the stop pipe and joins the worker. Nothing when
  // not running.
  void Stop();
  // Breaks the event loop after the callback that runs now (if any) returns.
  // Any thread; a break requested before the loop runs keeps it from running.
  void Break();

  // True on the worker thread while the worker exists.
  bool IsOnLoopThread() const;
  bool running() const { return running_.load(); }
  // Set at construction and once the event loop has returned; cleared by
  // Start.
  bool stopped() const { return stopped_.load(); }

 private:
  void Run();

  event_base* base_ = nullptr;
  PipeWrapper stop_pipe_;
  std::thread thread_;
  std::atomic<std::thread::id> thread_id_{};
  std::atomic<bool> running_{false};
  std::atomic<bool> stopped_{true};
  std::atomic<bool> break_requested_{false};
  std::function<void()> start_hook_;
  std::function<void()> stop_hook_;
};

// For VEXO_DCHECK_RUN_ON(&loop) (platform/thread_check.h): true on the
// loop's worker.
inline bool VexoRunsOnCurrentThread(const EventLoop* loop) { return loop->IsOnLoopThread(); }

}  // namespace quic
